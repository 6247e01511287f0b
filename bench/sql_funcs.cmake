# The SQL function library: LIKE and GLOB against fnmatch(3), REGEXP against
# PCRE2's JIT, INTERSECT's set operation against std::unordered_set.
qdb_add_bench(sql_funcs sql_funcs_bench.cpp LIBS pcre2-8)
