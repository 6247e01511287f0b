# The commit log and snapshots against raw pwrite/fdatasync, SQLite in WAL
# mode (libsqlite3-dev), XXH64, memcpy and cp + fsync.
qdb_add_bench(wal wal_bench.cpp LIBS sqlite3 PkgConfig::XXHASH)
