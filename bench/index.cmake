# The index sets against std:: containers of the same keys, LMDB and SQLite.
qdb_add_bench(index index_bench.cpp LIBS lmdb sqlite3)
