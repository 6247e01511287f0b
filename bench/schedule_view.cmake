# The schedule view's pure work against references doing the same job in the
# same run: extraction against the cell texts alone, bar layout against a
# sort, natural order against glibc's strverscmp, number texts against
# fmt's fixed form (bench/schedule_view_bench.cpp).
qdb_add_bench(schedule_view schedule_view_bench.cpp LIBS qdb-app)
