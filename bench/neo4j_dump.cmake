# Neo4j dump import and path expansion: reading a dump against plain
# ZSTD_decompressStream / inflate of the same file, a two-million-entity
# import against creating the decoded graph directly, and
# apoc.path.subgraphNodes against a plain BFS over the same view. Stores come
# from the engine tests' store builder.
pkg_check_modules(NEO4J_BENCH_ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(NEO4J_BENCH_ZLIB REQUIRED IMPORTED_TARGET zlib)
qdb_add_bench(neo4j_dump neo4j_dump_bench.cpp ${PROJECT_SOURCE_DIR}/server/qdb-engine/tests/support/neo4j_store_builder.cpp
              LIBS PkgConfig::NEO4J_BENCH_ZSTD PkgConfig::NEO4J_BENCH_ZLIB)
target_include_directories(bench_neo4j_dump PRIVATE ${PROJECT_SOURCE_DIR}/server/qdb-engine/tests/support)
