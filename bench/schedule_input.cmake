# The scheduler's input readers against plain references in the same run:
# the map form's per-pair expressions against a C++ lambda, the graph form's
# candidate filter against std::includes (bench/schedule_input_bench.cpp).
qdb_add_bench(schedule_input schedule_input_bench.cpp)
