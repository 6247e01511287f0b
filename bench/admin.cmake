# The statements the server answers itself: the recognisers every RUN passes
# through, on a 1 MB statement against memcpy of its bytes and on a 200-byte
# MATCH; and the spooling of an uploaded dump against write(2) of 1 MiB blocks.
qdb_add_bench(admin admin_bench.cpp LIBS qdb-server)
