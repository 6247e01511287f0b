# A writer's wait beside long reads of several shapes that give way to it,
# against the same write with no read beside it.
qdb_add_bench(read_yield read_yield_bench.cpp)
