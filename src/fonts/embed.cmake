# Writes a C++ source holding one file's bytes as an array, so the executable
# carries the file. Run as: cmake -DIN=<file> -DOUT=<source> -DNAME=<symbol> -P embed.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR bytes "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
# Sixty-four bytes a line keep the generated file readable in a diff viewer.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){64})" "\\1\n" body "${body}")
file(WRITE "${OUT}.part"
  "// Generated from ${IN} by embed.cmake; do not edit.\n"
  "#include <cstddef>\n"
  "extern const unsigned char ${NAME}[];\n"
  "extern const std::size_t ${NAME}_size;\n"
  "alignas(16) const unsigned char ${NAME}[] = {\n${body}\n};\n"
  "const std::size_t ${NAME}_size = ${bytes};\n")
file(RENAME "${OUT}.part" "${OUT}")
