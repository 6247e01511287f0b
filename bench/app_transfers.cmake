# The application's transfers (instance archives, remote backups, row
# exports) against GNU tar, a dump on the server itself, fmt and nlohmann.
qdb_add_bench(app_transfers app_transfers_bench.cpp LIBS qdb-app)
