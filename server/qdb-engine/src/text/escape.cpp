/*
 * Appends readable forms of text and bytes to a string the caller owns, keeping what it already
 * holds. Quoting alternates between copying a run of plain ASCII in one step and decoding the
 * single character that stopped the run, which is then escaped or copied unchanged.
 */
#include "text/escape.h"

#include <algorithm>

#include "text/unicode.h"

namespace qdb {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool needs_code_escape(char32_t c) {
  switch (general_category(c)) {
    case GeneralCategory::Cc:
    case GeneralCategory::Cf:
    case GeneralCategory::Cs:
    case GeneralCategory::Co:
    case GeneralCategory::Cn:
    case GeneralCategory::Zl:
    case GeneralCategory::Zp: return true;
    case GeneralCategory::Zs: return c != U' ';
    // Grapheme extenders, such as combining accents, would otherwise join the character shown
    // before them.
    default: return is_grapheme_extend(c);
  }
}

void append_code_escape(char32_t c, std::string& out) {
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kHexDigits[c & 0xF];
    c >>= 4;
  } while (c != 0);
  out += "\\u{";
  while (n > 0) out += buf[--n];
  out += '}';
}

}  // namespace

void append_quoted_text(std::string_view s, std::string& out) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t pos = 0;
  while (pos < s.size()) {
    // Printable ASCII other than the two escaped characters goes out in runs.
    std::size_t run = pos;
    while (run < s.size()) {
      const auto b = static_cast<unsigned char>(s[run]);
      if (b < 0x20 || b >= 0x7F || b == '"' || b == '\\') break;
      ++run;
    }
    out.append(s.data() + pos, run - pos);
    pos = run;
    if (pos == s.size()) break;
    // decode_utf8 moves pos past the character, so its first byte is remembered for copying the
    // original bytes.
    const std::size_t start = pos;
    const char32_t c = decode_utf8(s, pos);
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      default:
        if (needs_code_escape(c)) {
          append_code_escape(c, out);
        } else {
          out.append(s.data() + start, std::min(pos, s.size()) - start);
        }
    }
  }
  out += '"';
}

void append_hex_lower(std::span<const std::uint8_t> bytes, std::string& out) {
  out.reserve(out.size() + 2 * bytes.size());
  for (std::uint8_t b : bytes) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0xF];
  }
}

}  // namespace qdb
