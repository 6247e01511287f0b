# The flush, the bulk builder, the scoped chunk passes and the pending merge
# against raw pwrite + fsync, a serial pass, std::sort with a heap merge and
# std::merge.
qdb_add_bench(flush flush_bench.cpp)
