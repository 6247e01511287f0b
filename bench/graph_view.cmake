# The graph view's model: a plain all-pairs repulsion loop, unordered_set
# inserts of the ids and a plain distance loop are the references.
qdb_add_bench(graph_view graph_view_bench.cpp LIBS qdb-app)
