# The table store's row reads, scans and writes against SQLite (prepared
# statements, a STRICT WITHOUT ROWID table, synchronous=OFF).
qdb_add_bench(table_store table_store_bench.cpp LIBS sqlite3)
