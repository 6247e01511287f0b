# The SQL front end: tokenizing and parsing four statement shapes against
# sqlite3_prepare_v2 of the same texts, and the lexer against a byte-class
# loop over the same megabyte.
qdb_add_bench(sql_parse sql_parse_bench.cpp LIBS sqlite3)
