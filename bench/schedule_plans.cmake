# Digests of seeded plans, one line per run, for comparing two builds of the
# solver plan for plan (bench/schedule_plans.cpp); a tool, not a benchmark.
add_executable(schedule_plans schedule_plans.cpp)
target_link_libraries(schedule_plans PRIVATE qdb-engine)
