# SQL length, instr and cos over a stored table of 1,000,000 rows, against SQLite.
qdb_add_bench(table_funcs table_funcs_bench.cpp LIBS sqlite3)
