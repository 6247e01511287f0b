# Shortest-path kernels at concurrency 1 on a seeded weighted 1,000 x 1,000
# grid: Dijkstra against the Boost Graph Library's, and the hourglass search
# against our Dijkstra point to point.
qdb_add_bench(gds_paths gds_paths_bench.cpp)
