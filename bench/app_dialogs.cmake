# The MCP audit fan-out from 16 endpoint threads against a mutex and a deque,
# the list filter over 10,000 items against ASCII tolower and std::search,
# and a 3000 x 2000 PNG against libpng writing the same rows unfiltered.
qdb_add_bench(app_dialogs app_dialogs_bench.cpp LIBS qdb-app PNG::PNG)
