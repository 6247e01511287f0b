# The graph-algorithm procedure frame against bare scans in the same run:
# gds.graph.project's projection build and gds.graph.project.estimate, each
# against walking every node id and element map through the same view.
qdb_add_bench(gds_frame gds_frame_bench.cpp)
