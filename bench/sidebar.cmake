# The Snippets panel's filtering in one frame over 100 collections and 2,000
# snippets, with a new filter and with an unchanged one, against a plain
# string_view::find walk over the same fields.
qdb_add_bench(sidebar sidebar_bench.cpp LIBS qdb-app)
