#include "query/lexer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

#include "query/sql/sql_block.h"
#include "text/cypher_words.h"
#include "text/unicode.h"
#include "util/huge_alloc.h"
#include "value/settings.h"

namespace qdb {
namespace {

using K = Token::Kind;

// Byte classes, so the hot loop decides on one table load.
enum : std::uint8_t { kOther, kSpace, kWordStart, kDigit, kSingle };

constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> c{};
  c[' '] = c['\t'] = c['\n'] = c['\r'] = kSpace;
  for (int ch = 'a'; ch <= 'z'; ++ch) c[ch] = kWordStart;
  for (int ch = 'A'; ch <= 'Z'; ++ch) c[ch] = kWordStart;
  c['_'] = kWordStart;
  for (int ch = '0'; ch <= '9'; ++ch) c[ch] = kDigit;
  for (char ch : std::string_view("()[]{}:,.;%*+-|")) c[static_cast<unsigned char>(ch)] = kSingle;
  return c;
}
constexpr auto kClass = make_classes();

constexpr std::array<K, 256> make_singles() {
  std::array<K, 256> s{};
  s['('] = K::LParen;
  s[')'] = K::RParen;
  s['['] = K::LBracket;
  s[']'] = K::RBracket;
  s['{'] = K::LBrace;
  s['}'] = K::RBrace;
  s[':'] = K::Colon;
  s[','] = K::Comma;
  s['.'] = K::Dot;
  s[';'] = K::Semicolon;
  s['%'] = K::Percent;
  s['*'] = K::Star;
  s['+'] = K::Plus;
  s['-'] = K::Dash;
  s['|'] = K::Pipe;
  return s;
}
constexpr auto kSingles = make_singles();

bool is_word_char(char c) {
  const auto k = kClass[static_cast<unsigned char>(c)];
  return k == kWordStart || k == kDigit;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The white space skipped between SQL and its brace: form feed counts here.
bool is_sql_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Keywords are found by one probe of a small table. A word of two to six
// bytes is packed, byte i at bit 8i, with bit 5 of every byte cleared and its
// length in the top byte: that upper-cases the letters, and maps digits to
// 0x10-0x19 and '_' to itself, none of which a keyword holds, so a key equals
// a keyword's only when the word spells it in some letter case.
constexpr std::size_t kKeywordLongest = 6;
constexpr std::uint64_t kCaseBits = 0x2020202020202020ull;

constexpr std::uint64_t keyword_key(std::uint64_t bytes, std::size_t len) {
  return (bytes & ((std::uint64_t{1} << (8 * len)) - 1) & ~kCaseBits) | (std::uint64_t{len} << 56);
}

constexpr std::uint64_t keyword_key(std::string_view word) {
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < word.size(); ++i) bytes |= std::uint64_t{static_cast<unsigned char>(word[i])} << (8 * i);
  return keyword_key(bytes, word.size());
}

constexpr std::size_t kKeywordSlotBits = 5;

constexpr std::size_t keyword_slot(std::uint64_t key, std::uint64_t multiplier) {
  return static_cast<std::size_t>((key * multiplier) >> (64 - kKeywordSlotBits));
}

// The first multiplier of a fixed sequence that gives every keyword a slot
// of its own.
constexpr std::uint64_t kKeywordMultiplier = [] {
  std::uint64_t m = 0x9E3779B97F4A7C15ull;
  for (;;) {
    std::array<bool, std::size_t{1} << kKeywordSlotBits> used{};
    bool distinct = true;
    for (const auto w : kCypherKeywords) {
      const std::size_t slot = keyword_slot(keyword_key(w), m);
      distinct = distinct && !used[slot];
      used[slot] = true;
    }
    if (distinct) return m;
    m += 0x5851F42D4C957F2Aull;  // even step from an odd start: stays odd
  }
}();

struct KeywordSlot {
  std::uint64_t key = 0;  // 0 for an empty slot: no word packs to it
  K kind = K::Ident;
};

constexpr auto kKeywordSlots = [] {
  std::array<KeywordSlot, std::size_t{1} << kKeywordSlotBits> slots{};
  for (std::size_t i = 0; i < kCypherKeywords.size(); ++i) {
    static_assert(std::size(kKeywordKinds) == kCypherKeywords.size());
    const std::uint64_t key = keyword_key(kCypherKeywords[i]);
    slots[keyword_slot(key, kKeywordMultiplier)] = {key, kKeywordKinds[i]};
  }
  return slots;
}();

// The length of the leading run of ASCII bytes, eight at a time.
std::size_t ascii_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i + 8 <= s.size()) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if ((w & 0x8080808080808080ull) != 0) break;
    i += 8;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

class CypherLexer {
 public:
  explicit CypherLexer(std::string_view text) : s_(text), n_(text.size()) {}

  Result<std::vector<Token>> run() {
    // Tokens hold text copied from here, and strings become values, which
    // must be well-formed UTF-8.
    if (const std::size_t ascii = ascii_prefix(s_); !utf8_valid(s_.substr(ascii))) {
      error_offset_ = first_invalid_utf8(ascii);
      return Unexpected(parse_error("statement text is not valid UTF-8"));
    }
    // Dense statements run at a token per two or three bytes. Reserving for
    // that spares moving every token on regrowth; pages never written to
    // cost nothing, and a statement of a megabyte fills tens of them, so
    // they fault a huge page at a time.
    out_.reserve(n_ / 2 + 2);
    advise_huge_pages(out_.data(), out_.capacity() * sizeof(Token));
    while (i_ < n_) {
      const char c = s_[i_];
      const std::size_t start = i_;
      const std::size_t before = out_.size();
      switch (kClass[static_cast<unsigned char>(c)]) {
        case kSpace: ++i_; continue;
        case kSingle:
          out_.emplace_back(kSingles[static_cast<unsigned char>(c)]).offset_ = offset_of(start);
          ++i_;
          continue;
        case kWordStart: QDB_TRY(stamp(start, before, word())); continue;
        case kDigit: QDB_TRY(stamp(start, before, number())); continue;
        default: QDB_TRY(stamp(start, before, other())); continue;
      }
    }
    out_.emplace_back(K::Eof).offset_ = offset_of(n_);
    return std::move(out_);
  }

  // Where the fault lies when run() fails: the start of the token being read.
  std::size_t error_offset() const { return error_offset_; }

 private:
  char at(std::size_t i) const { return i < n_ ? s_[i] : '\0'; }

  // Statements are far below 4 GiB (the wire caps messages well before);
  // past that, offsets saturate rather than wrap.
  static std::uint32_t offset_of(std::size_t pos) {
    return pos > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(pos);
  }

  // Stamps the token a reader pushed with its start (a comment pushes
  // none), or notes where the reader failed.
  Result<> stamp(std::size_t start, std::size_t before, Result<> read) {
    if (!read) {
      error_offset_ = start;
      return read;
    }
    if (out_.size() > before) out_.back().offset_ = offset_of(start);
    return {};
  }

  // The start of the first character that is not well-formed UTF-8.
  std::size_t first_invalid_utf8(std::size_t from) const {
    std::size_t p = from;
    while (p < n_) {
      const auto lead = static_cast<unsigned char>(s_[p]);
      const std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      if (p + len > n_ || !utf8_valid(s_.substr(p, len))) return p;
      p += len;
    }
    return p;
  }

  // Tokens are built where they will stay: moving a token moves its text,
  // which for short texts is a copy.
  void push_text(K k, std::string_view text) { out_.emplace_back(k).text_.assign(text.data(), text.size()); }
  void push_text(K k, std::string&& text) { out_.emplace_back(k).text_ = std::move(text); }
  bool after_name_dot() const { return !out_.empty() && (out_.back().is(K::Colon) || out_.back().is(K::Dot)); }

  Result<> other() {
    const char c = s_[i_];
    switch (c) {
      case '/':
        if (at(i_ + 1) == '/') {
          const void* nl = std::memchr(s_.data() + i_, '\n', n_ - i_);
          i_ = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - s_.data()) : n_;
        } else {
          out_.emplace_back(K::Slash);
          ++i_;
        }
        return {};
      case '<':
        if (at(i_ + 1) == '>') return two(K::Ne);
        if (at(i_ + 1) == '=') return two(K::Le);
        return one(K::Lt);
      case '>':
        if (at(i_ + 1) == '=') return two(K::Ge);
        return one(K::Gt);
      case '=':
        if (at(i_ + 1) == '~') return two(K::RegexMatch);
        return one(K::Eq);
      case '"':
      case '\'': return string(c);
      case '`': return quoted_name();
      case '$': return param();
      default: {
        std::size_t p = i_;
        decode_utf8(s_, p);
        return Unexpected(parse_error("unexpected character '{}'", s_.substr(i_, p - i_)));
      }
    }
  }

  Result<> one(K k) {
    out_.emplace_back(k);
    i_ += 1;
    return {};
  }
  Result<> two(K k) {
    out_.emplace_back(k);
    i_ += 2;
    return {};
  }

  Result<> string(char quote) {
    // Built in its token: on failure the whole output is dropped.
    std::string& text = out_.emplace_back(K::Str).text_;
    std::size_t i = i_ + 1;
    for (;;) {
      // Copy the plain run up to the next quote or backslash in one go.
      std::size_t j = i;
      while (j < n_ && s_[j] != quote && s_[j] != '\\') ++j;
      text.append(s_.data() + i, j - i);
      if (j >= n_) return Unexpected(parse_error("unterminated string literal"));
      if (s_[j] == quote) {
        i_ = j + 1;
        return {};
      }
      // A backslash.
      if (j + 1 >= n_) return Unexpected(parse_error("unterminated string literal"));
      const char e = s_[j + 1];
      i = j + 2;
      switch (e) {
        case 'n': text += '\n'; break;
        case 'r': text += '\r'; break;
        case 't': text += '\t'; break;
        case 'u': {
          const std::uint32_t unit = QDB_TRY(hex4(i));
          i += 4;
          if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return Unexpected(parse_error("invalid \\u escape '\\u{:04X}'", unit));
          }
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (at(i) != '\\' || at(i + 1) != 'u') {
              return Unexpected(parse_error("\\u{:04X} high surrogate not followed by a low surrogate", unit));
            }
            const std::uint32_t low = QDB_TRY(hex4(i + 2));
            if (low < 0xDC00 || low > 0xDFFF) {
              return Unexpected(parse_error("\\u{:04X} high surrogate not followed by a low surrogate", unit));
            }
            i += 6;
            append_utf8(static_cast<char32_t>((unit - 0xD800) * 0x400 + (low - 0xDC00) + 0x10000), text);
          } else {
            append_utf8(static_cast<char32_t>(unit), text);
          }
          break;
        }
        default: {
          // Any other escaped character stands for itself, whole.
          std::size_t p = j + 1;
          decode_utf8(s_, p);
          text.append(s_.data() + j + 1, p - (j + 1));
          i = p;
          break;
        }
      }
    }
  }

  // The four characters after \u at pos, as one UTF-16 code unit.
  Result<std::uint32_t> hex4(std::size_t pos) const {
    if (pos + 4 > n_ || (pos + 4 < n_ && (static_cast<unsigned char>(s_[pos + 4]) & 0xC0) == 0x80)) {
      return Unexpected(parse_error("\\u escape needs 4 hex digits"));
    }
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int h = hex_value(s_[pos + k]);
      if (h < 0) return Unexpected(parse_error("invalid \\u escape '\\u{}'", s_.substr(pos, 4)));
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    return v;
  }

  Result<> quoted_name() {
    std::string name;
    std::size_t i = i_ + 1;
    for (;;) {
      const void* q = i < n_ ? std::memchr(s_.data() + i, '`', n_ - i) : nullptr;
      if (q == nullptr) return Unexpected(parse_error("unterminated backtick-quoted identifier"));
      const auto j = static_cast<std::size_t>(static_cast<const char*>(q) - s_.data());
      name.append(s_.data() + i, j - i);
      // A doubled backtick is one backtick of the name, as quote_identifier writes it.
      if (at(j + 1) == '`') {
        name += '`';
        i = j + 2;
        continue;
      }
      i_ = j + 1;
      break;
    }
    // A name beginning with U+0001 is read here; the parser refuses it
    // wherever it would name a variable or a function, the engine's own
    // names (expect_identifier), and takes it as a key.
    push_text(K::Ident, std::move(name));
    return {};
  }

  Result<> param() {
    std::size_t j = i_ + 1;
    while (j < n_ && is_word_char(s_[j])) ++j;
    if (j == i_ + 1) return Unexpected(parse_error("expected parameter name after '$'"));
    push_text(K::Param, s_.substr(i_ + 1, j - i_ - 1));
    i_ = j;
    return {};
  }

  Result<> number() {
    std::size_t j = i_;
    bool is_float = false;
    for (;;) {
      if (j < n_ && is_digit(s_[j])) {
        ++j;
      } else if (at(j) == '.' && is_digit(at(j + 1))) {
        is_float = true;
        j += 2;
      } else if ((at(j) == 'e' || at(j) == 'E') &&
                 (is_digit(at(j + 1)) || ((at(j + 1) == '+' || at(j + 1) == '-') && is_digit(at(j + 2))))) {
        is_float = true;
        j += is_digit(at(j + 1)) ? 1 : 2;
        while (j < n_ && is_digit(s_[j])) ++j;
        break;
      } else {
        break;
      }
    }
    const std::string_view t = s_.substr(i_, j - i_);
    i_ = j;
    if (!is_float) {
      std::int64_t v = 0;
      // Eighteen digits or fewer cannot overflow: add them up directly.
      if (t.size() <= 18) {
        for (const char d : t) v = v * 10 + (d - '0');
        out_.emplace_back(K::Int).int_ = v;
        return {};
      }
      const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
      if (r.ec != std::errc() || r.ptr != t.data() + t.size()) {
        // One past the largest is the smallest integer under a unary minus,
        // which only the parser can tell from a binary one.
        const std::size_t lead = std::min(t.find_first_not_of('0'), t.size());
        if (t.substr(lead) == "9223372036854775808") {
          push_text(K::MinIntMagnitude, t);
          return {};
        }
        return Unexpected(parse_error("invalid integer literal '{}'", t));
      }
      out_.emplace_back(K::Int).int_ = v;
      return {};
    }
    // from_chars: the same digits give the same double whatever the locale.
    double v = 0;
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    if (r.ptr != t.data() + t.size() || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) {
      return Unexpected(parse_error("invalid float literal '{}'", t));
    }
    if (r.ec == std::errc::result_out_of_range) v = overflows(t) ? std::numeric_limits<double>::infinity() : 0.0;
    out_.emplace_back(K::Float).float_ = v;
    return {};
  }

  // Whether an out-of-range decimal text lies above the doubles (rather
  // than below them): its decimal magnitude is positive.
  static bool overflows(std::string_view t) {
    std::size_t k = 0;
    std::int64_t magnitude = 0;
    bool seen_nonzero = false;
    std::int64_t leading_fraction_zeros = 0;
    std::int64_t int_digits = 0;
    while (k < t.size() && is_digit(t[k])) {
      if (t[k] != '0' || seen_nonzero) {
        seen_nonzero = true;
        ++int_digits;
      }
      ++k;
    }
    if (k < t.size() && t[k] == '.') {
      ++k;
      while (k < t.size() && is_digit(t[k])) {
        if (!seen_nonzero) {
          if (t[k] == '0') {
            ++leading_fraction_zeros;
          } else {
            seen_nonzero = true;
          }
        }
        ++k;
      }
    }
    std::int64_t exp = 0;
    if (k < t.size() && (t[k] == 'e' || t[k] == 'E')) {
      ++k;
      const bool neg = t[k] == '-';
      if (t[k] == '+' || t[k] == '-') ++k;
      // Saturate: beyond a few thousand the direction is all that matters.
      for (; k < t.size(); ++k) exp = std::min<std::int64_t>(exp * 10 + (t[k] - '0'), 1'000'000);
      if (neg) exp = -exp;
    }
    magnitude = int_digits > 0 ? int_digits - 1 + exp : exp - leading_fraction_zeros - 1;
    return magnitude > 0;
  }

  Result<> word() {
    std::size_t j = i_ + 1;
    while (j < n_ && is_word_char(s_[j])) ++j;
    const std::string_view w = s_.substr(i_, j - i_);
    if (w.size() == 3 && iequals(w, "sql") && !after_name_dot() && j < n_) {
      if (const auto brace = sql_block_brace(j)) {
        const auto end = find_sql_block_end(s_, *brace, '{', '}');
        if (!end) return Unexpected(parse_error("unterminated SQL {{ \u2026 }} block"));
        push_text(K::Sql, s_.substr(*brace + 1, *end - *brace - 1));
        i_ = *end + 1;
        return {};
      }
    } else if (w.size() == 5 && (iequals(w, "using") || iequals(w, "check")) && !after_name_dot() && j < n_) {
      std::size_t p = j;
      while (p < n_ && is_sql_space(s_[p])) ++p;
      if (p < n_ && s_[p] == '(') {
        const bool check = ascii_upper(w[0]) == 'C';
        const auto end = find_sql_block_end(s_, p, '(', ')');
        if (!end) {
          return Unexpected(parse_error("unterminated {} (\u2026)", check ? "CHECK" : "USING"));
        }
        out_.push_back(Token::sql_expr(std::string(s_.substr(p + 1, *end - p - 1)),
                                       check ? Token::SqlExprKind::Check : Token::SqlExprKind::Using));
        i_ = *end + 1;
        return {};
      }
    }
    if (const K k = keyword_at(i_, w.size()); k != K::Ident) {
      out_.emplace_back(k);
    } else {
      push_text(K::Ident, w);
    }
    i_ = j;
    return {};
  }

  // The keyword kind the word of `len` bytes at `at` spells, or Ident.
  K keyword_at(std::size_t at, std::size_t len) const {
    static_assert(std::endian::native == std::endian::little, "keys pack byte i at bit 8i");
    if (len < 2 || len > kKeywordLongest) return K::Ident;
    std::uint64_t bytes = 0;
    // Eight bytes at once where the text has them; the key masks off those
    // past the word.
    if (at + 8 <= n_) {
      std::memcpy(&bytes, s_.data() + at, 8);
    } else {
      std::memcpy(&bytes, s_.data() + at, len);
    }
    const std::uint64_t key = keyword_key(bytes, len);
    const KeywordSlot& slot = kKeywordSlots[keyword_slot(key, kKeywordMultiplier)];
    return slot.key == key ? slot.kind : K::Ident;
  }

  // The position of the brace when the word SQL before pos opens a SQL
  // block; none when the braces hold something else (a map projection).
  std::optional<std::size_t> sql_block_brace(std::size_t pos) const {
    std::size_t p = pos;
    while (p < n_ && is_sql_space(s_[p])) ++p;
    if (p >= n_ || s_[p] != '{') return std::nullopt;
    const std::size_t brace = p;
    ++p;
    while (p < n_ && is_sql_space(s_[p])) ++p;
    if (p < n_ && s_[p] == '(') return brace;
    std::size_t q = p;
    while (q < n_ && is_word_char(s_[q])) ++q;
    const std::string_view run = s_.substr(p, q - p);
    static constexpr std::string_view kStarts[] = {"SELECT", "WITH", "VALUES", "INSERT", "UPDATE", "DELETE", "REPLACE"};
    bool starts = false;
    for (const auto w : kStarts) starts = starts || iequals(run, w);
    if (!starts) return std::nullopt;
    while (q < n_ && is_sql_space(s_[q])) ++q;
    if (q < n_ && s_[q] == ':') return std::nullopt;
    return brace;
  }

  std::string_view s_;
  std::size_t n_;
  std::size_t i_ = 0;
  std::size_t error_offset_ = 0;
  std::vector<Token> out_;
};

Result<std::vector<Token>> lex_cypher(std::string_view text) { return CypherLexer(text).run(); }

Result<std::vector<Token>> lex_cypher(std::string_view text, std::size_t& error_offset) {
  CypherLexer lexer(text);
  auto tokens = lexer.run();
  if (!tokens) error_offset = lexer.error_offset();
  return tokens;
}

}  // namespace qdb
