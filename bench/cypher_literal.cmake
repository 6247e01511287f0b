# Cypher literals of floats against std::to_chars's shortest form.
qdb_add_bench(cypher_literal cypher_literal_bench.cpp)
