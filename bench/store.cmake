# The in-memory graph store, property tables, value cache and snapshot reads
# against plain std:: containers, a locked LRU and pread.
qdb_add_bench(store store_bench.cpp)
