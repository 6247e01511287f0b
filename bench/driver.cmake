# The Bolt client library and the MCP rendering against their references:
# msgpack-cxx, simdjson's UTF-8 check, a loopback ping-pong, memcpy and
# nlohmann-json.
find_package(simdjson QUIET)
qdb_add_bench(driver driver_bench.cpp LIBS qdb-mcp)
if(simdjson_FOUND)
  target_link_libraries(bench_driver PRIVATE simdjson::simdjson)
else()
  target_link_libraries(bench_driver PRIVATE simdjson)
endif()
target_include_directories(bench_driver PRIVATE ${PROJECT_SOURCE_DIR}/driver/tests)
target_compile_definitions(bench_driver PRIVATE MSGPACK_NO_BOOST MSGPACK_DEFAULT_API_VERSION=3
  QDB_TEST_SERVER="$<TARGET_FILE:qdb-test-server>")
add_dependencies(bench_driver qdb-test-server)
