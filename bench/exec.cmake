# Cypher execution: the ORDER BY sort against std::stable_sort, and queries of
# the graph benchmark's set at 1, 2 and 8 query threads against the same work
# written directly over std containers.
qdb_add_bench(exec exec_bench.cpp)
