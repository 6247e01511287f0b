# Grouping, DISTINCT and a full ORDER BY over a property of a paged label
# scan, against std containers doing the same job over the same values.
qdb_add_bench(grouping grouping_bench.cpp)
