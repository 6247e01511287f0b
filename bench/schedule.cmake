# The scheduler against plain references in the same run: one construction
# against a serial schedule-generation pass, the one-second search's makespan
# against that pass's, score_plan against a plain pass over the plan, and
# place_task against an earliest-fit placement (bench/schedule_bench.cpp).
qdb_add_bench(schedule schedule_bench.cpp)
