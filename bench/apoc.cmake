# The apoc.* functions against plain references: name dispatch against an
# unordered_map lookup, the JSON reader and writer against RapidJSON (header
# only), sorting against std::stable_sort, union and intersection against
# std::unordered_set.
qdb_add_bench(apoc apoc_bench.cpp)
