# The schema side of the database object: index maintenance on writes,
# index backfill, the whole-database stream, the resident checkpoint and
# change capture, each against a plain container or the file system.
qdb_add_bench(db_schema bench_db_schema.cpp)
