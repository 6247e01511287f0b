# The vector index against hnswlib (header-only) on the same vectors and
# parameters.
qdb_add_bench(vector vector_bench.cpp)
