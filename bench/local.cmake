# The local server's plumbing: a log flood through the server's sink, the
# event channel and the log store against a std::mutex + std::deque queue;
# a supervised start and stop against the same server started and stopped
# directly.
qdb_add_bench(local local_bench.cpp LIBS qdb-app)
target_include_directories(bench_local PRIVATE ${CMAKE_SOURCE_DIR}/src/tests)
