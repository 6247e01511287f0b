# The application's PNG writer and font atlas: zlib's crc32, libpng at level 6
# and a bare ImFontAtlas::Build are the references.
find_package(PNG REQUIRED)
find_package(ZLIB REQUIRED)
qdb_add_bench(app app_bench.cpp LIBS qdb-app PNG::PNG ZLIB::ZLIB)
