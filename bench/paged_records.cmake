# Paged property records, adjacency lists and bulk-build runs.
qdb_add_bench(paged_records paged_records_bench.cpp)
