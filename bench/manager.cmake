# The database manager per statement and per login: statement-cache hits
# (1 and 16 threads) against std::unordered_map, a Shared lease against
# std::shared_mutex, the privilege check of a statement against a cached bit
# mask, and a login against bare argon2id_verify.
pkg_check_modules(QDB_MANAGER_ARGON2 REQUIRED IMPORTED_TARGET libargon2)
qdb_add_bench(manager manager_bench.cpp LIBS PkgConfig::QDB_MANAGER_ARGON2)
