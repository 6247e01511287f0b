# The write gate under 200 writers at once against one writer alone, each
# taking a timed exclusive lease per commit as a session does.
qdb_add_bench(gate gate_bench.cpp)
