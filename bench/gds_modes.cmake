# The orderings behind algorithm results and the schedule's write-back
# against plain references in the same run: similarity pairs, neighbour
# lists and distributions against std::stable_sort of the same keys, the
# placement relationships against Cypher UNWIND ... CREATE of the same rows
# (bench/gds_modes_bench.cpp).
qdb_add_bench(gds_modes gds_modes_bench.cpp)
