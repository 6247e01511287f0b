# qdb.restore of one dump into a durable PAGED and a RESIDENT database against
# the streaming snapshot reader over the same file.
qdb_add_bench(db_restore bench_db_restore.cpp)
