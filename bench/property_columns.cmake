# Paged property columns against SQLite reading the same column of a table.
if(NOT TARGET PkgConfig::QDB_DUMP_SQLITE)
  pkg_check_modules(QDB_DUMP_SQLITE REQUIRED IMPORTED_TARGET sqlite3)
endif()
qdb_add_bench(property_columns property_columns_bench.cpp LIBS PkgConfig::QDB_DUMP_SQLITE)
