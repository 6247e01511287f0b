# The database object: loads, 1- and 2-hop reads per engine against SQLite,
# single mutations and property hits against std:: containers, replay
# against the recovery scan.
qdb_add_bench(db db_bench.cpp LIBS sqlite3)
