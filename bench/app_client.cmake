# The application's Bolt client and script splitting against plain
# references (msgpack-c, a recv loop, memchr).
find_library(QDB_MSGPACKC msgpackc REQUIRED)
qdb_add_bench(app_client app_client_bench.cpp LIBS qdb-app ${QDB_MSGPACKC})
