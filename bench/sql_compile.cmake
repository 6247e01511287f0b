# The SQL compiler: tokenizing, parsing and compiling a three-table join with
# GROUP BY against sqlite3_prepare_v2 of the same query, which also plans.
qdb_add_bench(sql_compile sql_compile_bench.cpp LIBS sqlite3)
