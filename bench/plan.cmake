# The node seek planner against its per-row budget and against SQLite
# preparing the same predicate, and the parallel map
# against a sequential loop doing the same projection.
qdb_add_bench(plan plan_bench.cpp LIBS sqlite3)
