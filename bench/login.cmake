# Sign-in latency over loopback while 8 clients guess passwords, against the
# same sign-in with nobody guessing.
qdb_add_bench(login login_bench.cpp LIBS qdb-server)
