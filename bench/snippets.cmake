# The snippet library's file, look-up and the History panel's order:
# nlohmann's parse and dump(2), a bare write and fsync, a memcmp loop and
# std::stable_sort are the references.
qdb_add_bench(snippets snippets_bench.cpp LIBS qdb-app)
