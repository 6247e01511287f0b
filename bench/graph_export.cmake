# The graph export, the spatial hit test and an idle end of frame: writing
# the same elements with fmt::format_to, a plain distance loop and the
# instance-list compare alone are the references.
qdb_add_bench(graph_export graph_export_bench.cpp LIBS qdb-app)
