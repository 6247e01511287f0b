# Units of work: small commits in sync, group and buffered durability on 1
# and 8 threads against SQLite in WAL mode with the same promise (FULL, OFF,
# NORMAL), and the net-effect reduction of 10^4 writes to one property.
pkg_check_modules(QDB_COMMIT_SQLITE REQUIRED IMPORTED_TARGET sqlite3)
qdb_add_bench(db_commit bench_db_commit.cpp LIBS PkgConfig::QDB_COMMIT_SQLITE)
