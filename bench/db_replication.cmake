# Replication apply: applying a source's transactions on a replica against
# committing the same transactions locally.
qdb_add_bench(db_replication bench_db_replication.cpp)
