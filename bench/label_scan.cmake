# The paged label scan against CRoaring iteration of the same ids.
qdb_add_bench(label_scan label_scan_bench.cpp LIBS roaring)
