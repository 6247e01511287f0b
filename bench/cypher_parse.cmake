# Parsing a corpus of Cypher statements against SQLite preparing SQL of the
# same token count, and copying a cached statement against parsing it.
qdb_add_bench(cypher_parse cypher_parse_bench.cpp LIBS sqlite3)
