#include "text/unicode.h"

#include <algorithm>
#include <cstdint>
#include <bit>
#include <cstring>
#include <string>

#include "text/unicode_data.h"

namespace qdb {

namespace {

bool in_ranges(std::span<const unicode_data::CodeRange> ranges, char32_t c) {
  // The first range that ends at or after c; c has the property when it starts there too.
  const auto it = std::lower_bound(ranges.begin(), ranges.end(), c,
                                   [](const unicode_data::CodeRange& r, char32_t x) { return r.last < x; });
  return it != ranges.end() && it->first <= c;
}

char32_t mapped(std::span<const unicode_data::CaseMapping> map, char32_t c) {
  const auto it = std::lower_bound(map.begin(), map.end(), c,
                                   [](const unicode_data::CaseMapping& m, char32_t x) { return m.from < x; });
  return it != map.end() && it->from == c ? it->to : c;
}

}  // namespace

std::string_view unicode_version() { return unicode_data::kVersion; }

GeneralCategory general_category(char32_t c) {
  if (c > 0x10FFFF) return GeneralCategory::Cn;
  const auto runs = unicode_data::general_category_runs;
  // The last run starting at or before c; the first run starts at U+0000.
  const std::uint32_t key = (static_cast<std::uint32_t>(c) << 5) | 0x1F;
  const auto it = std::upper_bound(runs.begin(), runs.end(), key);
  return static_cast<GeneralCategory>(*(it - 1) & 0x1F);
}

std::string_view general_category_name(GeneralCategory gc) {
  static constexpr std::string_view kNames[] = {
      "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl", "No", "Pc", "Pd", "Ps", "Pe",
      "Pi", "Pf", "Po", "Sm", "Sc", "Sk", "So", "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co", "Cn",
  };
  const auto i = static_cast<std::size_t>(gc);
  return i < std::size(kNames) ? kNames[i] : "Cn";
}

bool is_grapheme_extend(char32_t c) {
  // Nothing below U+0300 extends a grapheme; most text stops here.
  return c >= 0x300 && in_ranges(unicode_data::grapheme_extend_ranges, c);
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return in_ranges(unicode_data::alphabetic_ranges, c);
}

bool is_uppercase(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return in_ranges(unicode_data::uppercase_ranges, c);
}

bool is_lowercase(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return in_ranges(unicode_data::lowercase_ranges, c);
}

char32_t simple_lowercase(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  return mapped(unicode_data::lowercase_mapping, c);
}

char32_t simple_uppercase(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z' ? c - 32 : c;
  return mapped(unicode_data::uppercase_mapping, c);
}

bool is_cased(char32_t c) {
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return in_ranges(unicode_data::cased_ranges, c);
}

bool is_case_ignorable(char32_t c) {
  return in_ranges(unicode_data::case_ignorable_ranges, c);
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9');
  return in_ranges(unicode_data::alphanumeric_ranges, c);
}

namespace {

// A character's full mapping from `special` when it has one, else its simple one.
void append_full_case(char32_t c, std::span<const unicode_data::FullCaseMapping> special, char32_t (*simple)(char32_t),
                      std::string& out) {
  if (c >= 0x80) {
    const auto it = std::lower_bound(special.begin(), special.end(), c,
                                     [](const unicode_data::FullCaseMapping& m, char32_t x) { return m.from < x; });
    if (it != special.end() && it->from == c) {
      for (char32_t to : it->to) {
        if (to != 0) append_utf8(to, out);
      }
      return;
    }
  }
  append_utf8(simple(c), out);
}

}  // namespace

void append_full_lowercase(char32_t c, std::string& out) {
  append_full_case(c, unicode_data::special_lowercase, simple_lowercase, out);
}

void append_full_uppercase(char32_t c, std::string& out) {
  append_full_case(c, unicode_data::special_uppercase, simple_uppercase, out);
}

void append_uppercase_text(std::string_view text, std::string& out) {
  out.reserve(out.size() + text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(b >= 'a' && b <= 'z' ? static_cast<char>(b - 32) : static_cast<char>(b));
      ++i;
      continue;
    }
    append_full_uppercase(decode_utf8(text, i), out);
  }
}

namespace {

constexpr char32_t kCapitalSigma = 0x3A3;
constexpr char32_t kFinalSigma = 0x3C2;

// Final_Sigma: some cased character before the sigma with only
// case-ignorable ones between, and no such cased character after it. A
// character that is both cased and case-ignorable counts as cased first.
bool is_final_sigma(std::string_view s, std::size_t start, std::size_t end) {
  bool before = false;
  for (std::size_t i = start; i > 0;) {
    std::size_t b = i - 1;
    while (b > 0 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
    std::size_t next = b;
    const char32_t c = decode_utf8(s, next);
    if (is_cased(c)) {
      before = true;
      break;
    }
    if (!is_case_ignorable(c)) break;
    i = b;
  }
  if (!before) return false;
  for (std::size_t i = end; i < s.size();) {
    const char32_t c = decode_utf8(s, i);
    if (is_cased(c)) return false;
    if (!is_case_ignorable(c)) break;
  }
  return true;
}

}  // namespace

void append_lowercase_text(std::string_view text, std::string& out) {
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      out += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + 32 : byte);
      ++i;
      continue;
    }
    const std::size_t start = i;
    const char32_t c = decode_utf8(text, i);
    if (c == kCapitalSigma && is_final_sigma(text, start, i)) {
      append_utf8(kFinalSigma, out);
    } else {
      append_full_lowercase(c, out);
    }
  }
}

namespace {

// Sequence by sequence from p, which starts one.
bool utf8_valid_from(const unsigned char* p, const unsigned char* end) {
  while (p < end) {
    // Text is mostly ASCII: sixteen bytes at a time while no high bit is set.
    while (end - p >= 16) {
      std::uint64_t a;
      std::uint64_t b;
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + 8, 8);
      if (((a | b) & 0x8080808080808080ULL) != 0) break;
      p += 16;
    }
    if (p == end) break;
    const unsigned c = *p;
    if (c < 0x80) {
      // The rest of an ASCII run byte by byte, not through the block test.
      do {
        ++p;
      } while (p < end && *p < 0x80);
      continue;
    }
    // Two-byte sequences (accented Latin, Greek, Cyrillic ...) in one step.
    if (c >= 0xC2 && c <= 0xDF) {
      if (end - p < 2 || (p[1] & 0xC0) != 0x80) return false;
      p += 2;
      continue;
    }
    std::size_t n;
    char32_t cp;
    char32_t min;
    if ((c & 0xE0) == 0xC0) {
      n = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < n) return false;
    for (std::size_t i = 1; i < n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += n;
  }
  return true;
}

}  // namespace

// ASCII mixed with two-byte sequences (accented Latin, Greek, Cyrillic ...)
// is checked eight bytes at a time, with no branch on which kind comes next
// (in such text they alternate too often to be foreseen): every lead byte
// C2..DF must be followed by a continuation byte and every continuation byte
// preceded by one. A word holding a lead of a longer sequence hands the rest
// to the sequence-by-sequence check.
bool utf8_valid(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  if constexpr (std::endian::native != std::endian::little) return utf8_valid_from(p, end);
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::uint64_t carry = 0;  // 0x80 while the last word ended in a lead byte
  std::uint64_t bad = 0;
  // One word, its bytes past the text's end zero (they read as ASCII);
  // false when a longer sequence's lead is in it.
  auto word = [&](std::uint64_t w) {
    const std::uint64_t b7 = w & kHigh;
    const std::uint64_t b6 = (w << 1) & kHigh;
    const std::uint64_t b5 = (w << 2) & kHigh;
    if ((b7 & b6 & b5) != 0) return false;
    const std::uint64_t lead = b7 & b6;  // C0..DF
    const std::uint64_t cont = b7 & ~b6;  // 80..BF
    // Leads C0 and C1 would spell a character that one byte holds.
    const std::uint64_t wide = ((w & 0x1E1E1E1E1E1E1E1EULL) + 0x7E7E7E7E7E7E7E7EULL) & kHigh;
    bad |= (lead & ~wide) | (((lead << 8) | carry) ^ cont);
    carry = (lead >> 56) & 0x80;
    return true;
  };
  auto rest = [&] { return bad == 0 && utf8_valid_from(p - (carry != 0 ? 1 : 0), end); };
  for (; end - p >= 8; p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (!word(w)) return rest();
  }
  if (p < end) {
    // The tail: the text's last eight bytes shifted past those already
    // checked, or a short text copied whole.
    const auto n = static_cast<unsigned>(end - p);
    std::uint64_t w = 0;
    if (bytes.size() >= 8) {
      std::memcpy(&w, end - 8, 8);
      w >>= 8 * (8 - n);
    } else {
      for (unsigned i = 0; i < n; ++i) w |= std::uint64_t{p[i]} << (8 * i);
    }
    if (!word(w)) return rest();
  }
  return bad == 0 && carry == 0;
}

char32_t decode_utf8(std::string_view s, std::size_t& pos) {
  const auto c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) {
    ++pos;
    return c;
  }
  // Callers pass valid UTF-8; a malformed or truncated sequence still yields
  // U+FFFD and one byte of progress, never a read past the end.
  const std::size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (n == 0 || s.size() - pos < n) {
    ++pos;
    return 0xFFFD;
  }
  char32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  pos += n;
  return cp;
}

void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (char ch : s) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  return n;
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  return in_ranges(unicode_data::white_space_ranges, c);
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_white_space(decode_utf8(s, next))) break;
    begin = next;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t next = start;
    if (!is_white_space(decode_utf8(s, next))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace qdb
