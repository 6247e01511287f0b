# The application core (log flood, supervisor) and its log pane against plain
# references.
qdb_add_bench(app_core app_core_bench.cpp LIBS qdb-app)
