# The MCP endpoint against its references: a tools/call read-cypher against
# the same work through the client library (with the Argon2 verify of its
# login timed beside), the request-body parse against RapidJSON, and
# search-docs against string_view::find over the same pages.
qdb_add_bench(mcp mcp_bench.cpp LIBS qdb-mcp argon2)
target_include_directories(bench_mcp PRIVATE ${PROJECT_SOURCE_DIR}/driver/tests)
target_compile_definitions(bench_mcp PRIVATE QDB_TEST_SERVER="$<TARGET_FILE:qdb-test-server>")
add_dependencies(bench_mcp qdb-test-server)
