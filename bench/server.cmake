# The running server over loopback: connection setup against a bare accept
# and close loop, a RETURN 1 round trip against a TCP ping-pong, and
# auto-commit writes (sync, and group across 8 sessions) against SQLite WAL.
qdb_add_bench(server server_bench.cpp LIBS qdb-server sqlite3)
