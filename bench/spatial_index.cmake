# The spatial index against R-trees (Boost.Geometry, libspatialindex) and
# std::map, intersects against GEOS, GeoJSON text against RapidJSON.
pkg_check_modules(GEOS_C REQUIRED IMPORTED_TARGET geos)
find_package(RapidJSON REQUIRED)
find_library(QDB_SPATIALINDEX_LIB spatialindex REQUIRED)
qdb_add_bench(spatial_index spatial_index_bench.cpp LIBS PkgConfig::GEOS_C ${QDB_SPATIALINDEX_LIB})
