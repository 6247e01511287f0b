# Appending relationships to a hub of a paged graph: the time per append at a
# high degree against a low one, and against appends to a std::vector.
qdb_add_bench(adjacency_append adjacency_append_bench.cpp)
