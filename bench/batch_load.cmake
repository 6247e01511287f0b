# CALL { ... } IN TRANSACTIONS loading relationships from CSV, the ends matched
# on the query workers, against the same load on one query thread.
qdb_add_bench(batch_load batch_load_bench.cpp)
