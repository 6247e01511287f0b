# Cypher expressions: evaluation against SQLite, the sort order against
# std::sort of doubles, query-control polls, =~ against PCRE2.
qdb_add_bench(expr expr_bench.cpp LIBS sqlite3 pcre2-8)
