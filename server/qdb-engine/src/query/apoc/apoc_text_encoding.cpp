// A text's encodings and single characters: Base64 of its UTF-8 bytes, the
// character of a code point, the code point at a position, the byte count.
#include "query/apoc/apoc_args.h"
#include "query/apoc/apoc_bodies.h"
#include "text/base64.h"
#include "text/unicode.h"

namespace qdb::apoc {
namespace {

// The bytes as text, each maximal ill-formed subpart of UTF-8 replaced by
// one U+FFFD.
std::string repaired_utf8(std::string_view s) {
  if (utf8_valid(s)) return std::string(s);
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t b = p[i];
    std::size_t need = 0;
    // The lead bytes E0 and F0 raise lo to refuse overlong forms, ED lowers hi to refuse
    // surrogates, and F4 lowers it to refuse values above U+10FFFF.
    std::uint8_t lo = 0x80, hi = 0xBF;  // the range of the first continuation byte
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // Bytes 80 to C1 and F5 to FF cannot start a sequence; they match no branch and leave need at
    // 0.
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    std::size_t got = 0;
    // Counts the continuation bytes that fit, stopping at the first bad one or at the end of the
    // input. Only the first of them is held to lo and hi.
    while (got < need && i + 1 + got < n) {
      const std::uint8_t c = p[i + 1 + got];
      const bool ok = got == 0 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
      ++got;
    }
    // The test of need matters: a stray byte has got and need both 0 and would otherwise be copied
    // through as if complete.
    if (need > 0 && got == need) {
      out.append(s.substr(i, need + 1));
    } else {
      out += "\xEF\xBF\xBD";
    }
    // Skips the lead and the accepted bytes only, so the byte that broke the sequence is read
    // again as a possible lead. E2 82 41 becomes one U+FFFD followed by "A", while ED A0 80
    // becomes three U+FFFD.
    i += 1 + got;
  }
  return out;
}

}  // namespace

Result<Value> text_base64_encode(std::string_view name, std::vector<Value>& args) {
  if (args.size() != 1) return Unexpected(apoc_arity_error(name, 1, args.size()));
  const auto text = QDB_TRY(apoc_string_arg(name, args[0]));
  if (!text) return Value::null();
  std::string out;
  base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()), out);
  return Value::string(out);
}

// Decoded bytes need not be UTF-8, so they are repaired before they become a string value.
// Malformed Base64 is an error, and null comes only from an absent text.
Result<Value> text_base64_decode(std::string_view name, std::vector<Value>& args) {
  if (args.size() != 1) return Unexpected(apoc_arity_error(name, 1, args.size()));
  const auto text = QDB_TRY(apoc_string_arg(name, args[0]));
  if (!text) return Value::null();
  std::string bytes;
  if (!base64_decode(*text, bytes)) return Unexpected(query_error("{}(): invalid Base64 input", name));
  return Value::string(repaired_utf8(bytes));
}

Result<Value> text_code(std::string_view name, std::vector<Value>& args) {
  if (args.size() != 1) return Unexpected(apoc_arity_error(name, 1, args.size()));
  const Value& v = args[0];
  if (v.is_null()) return Value::null();
  if (!v.is(Value::Kind::Int)) {
    return Unexpected(query_error("{}() expects an integer, got {}", name, apoc_type_name(v)));
  }
  const std::int64_t c = v.as_int();
  // Numbers that are no Unicode scalar value give null, not an error. The range is tested on the
  // 64-bit integer, before the cast could cut it down to a valid-looking one.
  if (c < 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return Value::null();
  std::string out;
  append_utf8(static_cast<char32_t>(c), out);
  return Value::string(out);
}

Result<Value> text_char_at(std::string_view name, std::vector<Value>& args) {
  if (args.size() != 2) return Unexpected(apoc_arity_error(name, 2, args.size()));
  const auto text = QDB_TRY(apoc_string_arg(name, args[0]));
  if (!text) return Value::null();
  // Read after the null test, so an absent text gives null whatever the index is.
  const std::int64_t index = QDB_TRY(apoc_count_arg(name, args[1]));
  if (index < 0) return Value::null();
  std::size_t pos = 0;
  // Characters have varying byte lengths, so the text is decoded from its start up to the index.
  // The answer is the code point as a number: index 1 of "aéb" gives 233. An index past the end
  // leaves the loop and gives null.
  for (std::int64_t i = 0; pos < text->size(); ++i) {
    const char32_t c = decode_utf8(*text, pos);
    if (i == index) return Value::integer(static_cast<std::int64_t>(c));
  }
  return Value::null();
}

Result<Value> text_byte_count(std::string_view name, std::vector<Value>& args) {
  if (args.empty()) return Unexpected(query_error("{}() takes 1 or 2 arguments, got 0", name));
  const auto text = QDB_TRY(apoc_string_arg(name, args[0]));
  if (!text) return Value::null();
  // Counts UTF-8 bytes, not characters, so "é" as one code point counts 2. Arguments after the
  // first are not read.
  return Value::integer(static_cast<std::int64_t>(text->size()));
}

}  // namespace qdb::apoc
