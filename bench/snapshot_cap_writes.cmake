# A write through the running server beside a read transaction whose
# snapshot holds old versions near their cap, against the same write with
# no read transaction open.
qdb_add_bench(snapshot_cap_writes snapshot_cap_writes_bench.cpp LIBS qdb-server)
