# The node seek planner against its per-row budget, and the parallel map
# against a sequential loop doing the same projection.
qdb_add_bench(plan plan_bench.cpp)
