# Change streams and subscriptions against raw write + fdatasync, their own
# unseeked reads, smaller commits and std::map.
qdb_add_bench(stream stream_bench.cpp)
