# The scheduler's own case (skills, windows, targets, travel, set-ups) as a
# time-indexed MIP solved by CBC in the same run (bench/schedule_mip_bench.cpp);
# CBC is Debian's coinor-cbc, which the install script brings.
qdb_add_bench(schedule_mip schedule_mip_bench.cpp)
