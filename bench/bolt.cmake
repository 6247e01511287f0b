# The Bolt wire layer against msgpack-c, memcpy and OpenSSL's cipher alone.
qdb_add_bench(bolt bolt_bench.cpp LIBS qdb-server)
target_compile_definitions(bench_bolt PRIVATE MSGPACK_NO_BOOST MSGPACK_DEFAULT_API_VERSION=3)
