# SQL writes of CALL (c) SQL { } blocks (UPDATE per input row, INSERT with and
# without a CHECK, an upsert), ALTER COLUMN TYPE over 1M rows and keyset
# pages of sql.page, against SQLite doing the same work.
qdb_add_bench(sql_write sql_write_bench.cpp LIBS sqlite3)
