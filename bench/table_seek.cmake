# The hidden table seeks and a table turned into a list, against SQLite.
qdb_add_bench(table_seek table_seek_bench.cpp LIBS sqlite3)
