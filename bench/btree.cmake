# The index tree against LMDB, SQLite, std::map and RocksDB's SstFileWriter
# (librocksdb-dev, a benchmark reference only).
qdb_add_bench(btree btree_bench.cpp LIBS lmdb sqlite3 rocksdb)
