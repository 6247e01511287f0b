// json_text.h: the engine's JSON reader and writer for property values.
//
// The reader makes only Null, Bool, Int, Float, String, List and Map. An
// object becomes a Map, so member order is lost and a repeated key keeps its
// last value. Integers that do not fit 64 bits read as floats, and floats
// beyond range as infinities. Only space, tab, LF and CR count as white
// space. Nesting deeper than kMaxValueDepth is refused, which keeps the
// recursion, and every later walk of the value, off the end of the stack.
// Failures are plain messages; callers wrap them under their own names.
//
// The writer is compact (no white space anywhere) and total: non-finite
// floats are null, Bytes Base64 text, Decimals bare numbers, spatial values
// their JSON map, and the other kinds their display text as a string.
// Reading what was written need not give the same value back.
//
// Pure functions; thread-safe. Input text must be valid UTF-8, as every
// String value is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/function_ref.h"
#include "value/value.h"

namespace qdb {

// The text being read and the byte offset of the next character; depth
// counts the arrays and objects open around it.
struct JsonCursor {
  std::string_view text;
  std::size_t pos = 0;
  std::size_t depth = 0;

  bool at_end() const { return pos >= text.size(); }
};

using JsonResult = std::expected<Value, std::string>;

// One JSON text, white space allowed around the value and nothing else.
JsonResult parse_json_text(std::string_view text);

// One value at the cursor (white space before it is the caller's to skip);
// leaves the cursor just past it.
JsonResult json_to_value(JsonCursor& cur);

// A string at the cursor, which stands on its opening quotation mark.
std::expected<std::string, std::string> read_json_string(JsonCursor& cur);

// Moves past the literal when the text at the cursor begins with it.
bool match_json_literal(JsonCursor& cur, std::string_view literal);

// The four hexadecimal digits after `\u`.
std::expected<std::uint16_t, std::string> read_json_hex4(JsonCursor& cur);

// JSON Lines: each line that is not blank (Unicode White_Space) is one JSON
// text, handed to `sink` in line order; CR before LF is dropped. Stops at the
// first bad line with a Query error carrying the reader's message.
Result<void> read_json_lines(std::string_view text, FunctionRef<void(Value)> sink);

// Appends the compact JSON text of the value.
void value_to_json(const Value& v, std::string& out);
// The same, stopping with false once the text passes cap bytes (what was
// written by then stays in out).
bool value_to_json_within(const Value& v, std::string& out, std::size_t cap);
std::string value_to_json_string(const Value& v);

// Appends the text as a quoted JSON string: `"` `\` and control characters
// escaped, everything else (non-ASCII, `/`, DEL) as its own bytes.
void write_json_string(std::string_view text, std::string& out);

// The standard Base64 text (RFC 4648, `+` `/`, padded) of the bytes.
void append_base64(std::span<const std::uint8_t> bytes, std::string& out);

}  // namespace qdb
