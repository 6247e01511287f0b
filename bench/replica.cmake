# A read replica's follower: its apply rate and catch-up against applying
# the same frames directly, and commit-to-visible against the source's own
# change stream.
qdb_add_bench(replica replica_bench.cpp)
