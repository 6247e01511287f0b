# Graph-algorithm kernels at concurrency 1 against single-threaded references
# on the procedures bench's seeded graph: weakly connected components against
# the Boost Graph Library and igraph, the adjacency view against building
# Boost's compressed_sparse_row_graph, triangle counts against igraph, the
# per-node run-control check against the statement's poll, and
# apoc.meta.stats against a plain label and type scan. Each pair also prints
# its peak resident growth per relationship.
find_package(PkgConfig REQUIRED)
pkg_check_modules(IGRAPH REQUIRED IMPORTED_TARGET igraph)
qdb_add_bench(gds_algorithms gds_algorithms_bench.cpp LIBS PkgConfig::IGRAPH)
