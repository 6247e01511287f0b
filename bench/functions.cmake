# The scalar functions against plain references: replace and split against
# memmem, toUpper against a byte table, round against a to_chars round trip,
# cosine against a dot loop, live PageRank against a CSR version.
qdb_add_bench(functions functions_bench.cpp)
