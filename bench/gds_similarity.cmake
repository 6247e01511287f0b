# Similarity kernels at concurrency 1: node similarity (JACCARD, topK 10) on a
# seeded bipartite graph of 1M relationships against igraph's
# igraph_similarity_jaccard_pairs over the same candidate pairs, and KNN's
# sampled descent (recall against exact mode, share of exact mode's
# comparisons) beside hnswlib on the same vectors.
find_package(PkgConfig REQUIRED)
pkg_check_modules(IGRAPH REQUIRED IMPORTED_TARGET igraph)
qdb_add_bench(gds_similarity gds_similarity_bench.cpp LIBS PkgConfig::IGRAPH)
