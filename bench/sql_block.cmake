# A SQL block run once per row through its cached plan, against plain Cypher.
qdb_add_bench(sql_block sql_block_bench.cpp)
