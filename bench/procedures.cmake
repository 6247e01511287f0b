# Built-in procedures and LOAD CSV: read_csv_record over a large generated
# file against `wc -l` on the same file, qdb.dijkstra against the Boost Graph
# Library's dijkstra_shortest_paths, and qdb.pageRank against a loop over a
# compressed adjacency. Boost's graph library is header-only.
qdb_add_bench(procedures procedures_bench.cpp)
