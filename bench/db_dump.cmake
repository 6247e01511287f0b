# Streamed dumps against SQLite's online backup API of the same data, with
# the dump's peak memory.
if(NOT TARGET PkgConfig::QDB_DUMP_SQLITE)
  pkg_check_modules(QDB_DUMP_SQLITE REQUIRED IMPORTED_TARGET sqlite3)
endif()
qdb_add_bench(db_dump bench_db_dump.cpp LIBS PkgConfig::QDB_DUMP_SQLITE)
