# The full-text index against SQLite FTS5 and Xapian: indexing and BM25 top 10.
qdb_add_bench(fulltext fulltext_bench.cpp LIBS sqlite3 xapian)
