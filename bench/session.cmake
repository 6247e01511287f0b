# Bolt sessions over loopback: PULL of held and of deferred rows against
# msgpack-c + write(2), sync COMMIT against SQLite FULL, and a dump into the
# backup folder against dd.
qdb_add_bench(session session_bench.cpp LIBS qdb-server sqlite3)
target_compile_definitions(bench_session PRIVATE MSGPACK_NO_BOOST MSGPACK_DEFAULT_API_VERSION=3)
