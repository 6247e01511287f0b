# Shortest-path kernels at concurrency 1 on a seeded weighted 1,000 x 1,000
# grid: Dijkstra and A* against the Boost Graph Library's, the hourglass
# search against our Dijkstra point to point, and Yen's k shortest paths on a
# smaller grid against igraph.
find_package(PkgConfig REQUIRED)
pkg_check_modules(IGRAPH REQUIRED IMPORTED_TARGET igraph)
qdb_add_bench(gds_paths gds_paths_bench.cpp LIBS PkgConfig::IGRAPH)
