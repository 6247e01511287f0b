# Buffered commits of 8 writers with the periodic commit-log sync thread
# against the same commits without it.
qdb_add_bench(db_sync db_sync_bench.cpp)
