# The point index's within-distance seek against a scan of every point.
qdb_add_bench(point point_bench.cpp)
