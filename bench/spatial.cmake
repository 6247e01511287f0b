# Spatial formats, predicates and charts against GEOS (its C API), CGAL's exact
# predicates and PROJ, on the same inputs in the same run.
pkg_check_modules(GEOS_C REQUIRED IMPORTED_TARGET geos)
pkg_check_modules(PROJ REQUIRED IMPORTED_TARGET proj)
find_package(CGAL REQUIRED)
qdb_add_bench(spatial spatial_bench.cpp LIBS PkgConfig::GEOS_C PkgConfig::PROJ CGAL::CGAL)
