# The graph-algorithm procedure frame against bare scans in the same run:
# gds.graph.project's projection build and gds.graph.project.estimate, each
# against walking every node id and element map through the same view; the
# arc build against igraph's igraph_create; a mutate mode's copy of a
# projection against memcpy of the array it changes.
find_package(PkgConfig REQUIRED)
pkg_check_modules(IGRAPH REQUIRED IMPORTED_TARGET igraph)
qdb_add_bench(gds_frame gds_frame_bench.cpp LIBS PkgConfig::IGRAPH)
