# Spatial formats, predicates and charts against GEOS (its C API), CGAL's exact
# predicates and PROJ, on the same inputs in the same run.
pkg_check_modules(GEOS_C REQUIRED IMPORTED_TARGET geos)
pkg_check_modules(PROJ REQUIRED IMPORTED_TARGET proj)
find_package(CGAL REQUIRED)
qdb_add_bench(spatial spatial_bench.cpp LIBS PkgConfig::GEOS_C PkgConfig::PROJ CGAL::CGAL)
# Every loop starts on a 64-byte line, so the two sides of a pair are not
# timed at whatever alignment the link gave each: the plain determinant's
# unchanged loop took 3.8 µs in one link and 5.0 µs in another.
target_compile_options(bench_spatial PRIVATE -falign-loops=64)
