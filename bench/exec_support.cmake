# Cypher execution support: relationship expansion, variable-length and
# shortest paths, grouping and top-k against plain C++ (and SQLite for
# grouping) doing the same job in the same run.
qdb_add_bench(exec_support exec_support_bench.cpp LIBS sqlite3)
