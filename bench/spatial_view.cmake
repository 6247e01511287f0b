# The spatial view's pure work against references doing the same job in the
# same run: WKB against GEOS's WKBReader, projection against a plain loop of
# the same trigonometry, the frame's fill against the same bands unclipped,
# and the builder's call against fmt::format of its lines
# (bench/spatial_view_bench.cpp).
pkg_check_modules(GEOS_C REQUIRED IMPORTED_TARGET geos)
qdb_add_bench(spatial_view spatial_view_bench.cpp LIBS qdb-app PkgConfig::GEOS_C)
