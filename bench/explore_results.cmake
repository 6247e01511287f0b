# The Explore view's result preparation and its filtered log pane: RapidJSON's
# PrettyWriter and ICU's lower-casing with std::search are the references.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
qdb_add_bench(explore_results explore_results_bench.cpp LIBS qdb-app PkgConfig::ICU_UC)
