# msgpack-c's C++ API (header-only, libmsgpack-dev) is the reference of the
# storage codecs; without Boost.
qdb_add_bench(codec codec_bench.cpp)
target_compile_definitions(bench_codec PRIVATE MSGPACK_NO_BOOST MSGPACK_DEFAULT_API_VERSION=3)
