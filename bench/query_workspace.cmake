# The query workspace's text services, result JSON, graph collection and
# parameter reader: memmem, ICU lower-casing with std::search, RapidJSON's
# PrettyWriter, an unordered_map dedupe, nlohmann::json and
# std::partial_sort are the references.
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json REQUIRED)
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
qdb_add_bench(query_workspace query_workspace_bench.cpp LIBS qdb-app PkgConfig::ICU_UC nlohmann_json::nlohmann_json)
