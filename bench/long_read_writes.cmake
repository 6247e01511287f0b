# An administrator's writes through the running server beside long reads
# that give way to them, against the same writes with no read running.
pkg_check_modules(QDB_LONG_READ_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
qdb_add_bench(long_read_writes long_read_writes_bench.cpp LIBS qdb-server PkgConfig::QDB_LONG_READ_HTTPLIB)
