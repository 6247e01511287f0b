# The paged graph against the in-memory graph store, a std::vector of
# records, LMDB point gets and SQLite in-memory inserts.
qdb_add_bench(pgraph pgraph_bench.cpp LIBS lmdb sqlite3)
