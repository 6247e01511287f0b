# A whole window frame on llvmpipe against ImGui's demo window; the benchmark
# starts its own Xvfb when there is no display.
pkg_check_modules(BENCH_GLFW REQUIRED IMPORTED_TARGET glfw3)
find_package(OpenGL REQUIRED)
qdb_add_bench(window window_bench.cpp LIBS qdb-app PkgConfig::BENCH_GLFW OpenGL::GL)
