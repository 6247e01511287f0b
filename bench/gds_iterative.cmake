# The iterative graph-algorithm kernels (PageRank, betweenness, strongly
# connected components, label propagation, Louvain, Leiden) at concurrency 1
# against igraph and the Boost Graph Library, and PageRank on 4 workers
# against its serial run.
find_package(PkgConfig REQUIRED)
pkg_check_modules(IGRAPH REQUIRED IMPORTED_TARGET igraph)
qdb_add_bench(gds_iterative gds_iterative_bench.cpp LIBS PkgConfig::IGRAPH)
