#include "query/sql/sql_token.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "text/unicode.h"

namespace qdb {
namespace {

using K = SqlTokenKind;

static_assert(sizeof(SqlToken) == 16, "a megabyte of SQL should cost few megabytes of tokens");

constexpr std::array<std::string_view, 63> kReserved = {
    "ALL",    "AND",     "AS",     "ASC",    "BETWEEN", "BY",       "CASE",      "CAST",  "COLLATE", "CROSS",  "DEFAULT",
    "DELETE", "DESC",    "DISTINCT", "ELSE", "END",     "ESCAPE",   "EXCEPT",    "EXISTS", "FALSE",  "FETCH",  "FILTER",
    "FROM",   "FULL",    "GLOB",   "GROUP",  "HAVING",  "ILIKE",    "IN",        "INNER", "INSERT",  "INTERSECT", "INTO",
    "IS",     "JOIN",    "LEFT",   "LIKE",   "LIMIT",   "NATURAL",  "NOT",       "NULL",  "NULLS",   "OFFSET", "ON",
    "OR",     "ORDER",   "OUTER",  "OVER",   "REGEXP",  "RETURNING", "RIGHT",    "SELECT", "SET",   "THEN",   "TRUE",
    "UNION",  "UPDATE",  "USING",  "VALUES", "WHEN",    "WHERE",    "WINDOW",    "WITH"};

constexpr const char* kKindNames[] = {"Word",  "Quoted", "Str",     "Int",   "Float",   "Param",  "LParen",
                                      "RParen", "Comma", "Dot",     "Semicolon", "Star", "Plus",  "Minus",
                                      "Slash", "Percent", "Concat", "Eq",    "Ne",      "Lt",     "Le",
                                      "Gt",    "Ge",     "DoubleColon", "Eof"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// What a byte may start, looked up once per token instead of tested in turn.
// kPunct: a token of one byte whatever follows; kOperator: a byte that
// may start a longer operator or a comment (see operator_at).
enum ByteClass : std::uint8_t { kSpace, kWordStart, kDigit, kPunct, kOperator, kQuote, kDollar, kOther };
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> c{};
  const std::string_view punct = "(),;*+%";
  const std::string_view op = "<>=!|:-/.";
  for (int b = 0; b < 256; ++b) {
    c[b] = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_' ? kWordStart
           : b >= '0' && b <= '9'                                      ? kDigit
           : b == ' ' || b == '\t' || b == '\n' || b == '\r'           ? kSpace
           : punct.find(static_cast<char>(b)) != std::string_view::npos ? kPunct
           : op.find(static_cast<char>(b)) != std::string_view::npos    ? kOperator
           : b == '\'' || b == '"' || b == '`'                           ? kQuote
           : b == '$'                                                    ? kDollar
                                                                       : kOther;
  }
  return c;
}();
std::uint8_t byte_class(char c) { return kByteClass[static_cast<unsigned char>(c)]; }
// Letters, digits and '_': one table, one test per byte of a word.
constexpr std::array<bool, 256> kWordChar = [] {
  std::array<bool, 256> w{};
  for (int b = 0; b < 256; ++b) w[b] = kByteClass[b] == kWordStart || kByteClass[b] == kDigit;
  return w;
}();
bool is_word_char(char c) { return kWordChar[static_cast<unsigned char>(c)]; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// The length of the operator that c and then d start, and its kind; 0 for
// none, and for what starts a comment or a number.
std::size_t operator_at(char c, char d, SqlTokenKind& kind) {
  using T = SqlTokenKind;
  switch (c) {
    case '<': kind = d == '>' ? T::Ne : d == '=' ? T::Le : T::Lt; return kind == T::Lt ? 1 : 2;
    case '>': kind = d == '=' ? T::Ge : T::Gt; return kind == T::Gt ? 1 : 2;
    case '=': kind = T::Eq; return d == '=' ? 2 : 1;
    case '!': kind = T::Ne; return d == '=' ? 2 : 0;
    case '|': kind = T::Concat; return d == '|' ? 2 : 0;
    case ':': kind = T::DoubleColon; return d == ':' ? 2 : 0;
    case '-': kind = T::Minus; return d == '-' ? 0 : 1;
    case '/': kind = T::Slash; return d == '/' || d == '*' ? 0 : 1;
    case '.': kind = T::Dot; return is_digit(d) ? 0 : 1;
    default: return 0;
  }
}

// The token of each kPunct byte; Eof for every other byte.
constexpr std::array<SqlTokenKind, 256> kSingle = [] {
  std::array<SqlTokenKind, 256> k{};
  for (auto& x : k) x = SqlTokenKind::Eof;
  k['('] = SqlTokenKind::LParen;
  k[')'] = SqlTokenKind::RParen;
  k[','] = SqlTokenKind::Comma;
  k[';'] = SqlTokenKind::Semicolon;
  k['*'] = SqlTokenKind::Star;
  k['+'] = SqlTokenKind::Plus;
  k['%'] = SqlTokenKind::Percent;
  return k;
}();

// Exact powers of ten for the fast path of decimal fractions.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

EngineError lex_error(std::string message) { return EngineError::parse("SQL: " + message); }

// The UTF-8 character at i as a message shows it: its bytes, or U+FFFD
// when they are no well-formed character, so an error text is always UTF-8.
std::string character_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size() || !utf8_valid(s.substr(i, n))) return "\uFFFD";
  return std::string(s.substr(i, n));
}

// The first c in [from, end), or null: a plain loop over the first bytes,
// as most strings, names and comments are short and a call to memchr costs
// more than they do; memchr for the rest.
const char* find_char(const char* from, const char* end, char c) {
  const char* const stop = end - from > 16 ? from + 16 : end;
  for (; from < stop; ++from) {
    if (*from == c) return from;
  }
  return from == end ? nullptr : static_cast<const char*>(std::memchr(from, c, static_cast<std::size_t>(end - from)));
}

SqlToken text_token(K kind, const char* data, std::size_t size) {
  SqlToken t;
  t.text_data = data;
  t.text_size = static_cast<std::uint32_t>(size);
  t.kind = kind;
  return t;
}

SqlToken bare_token(K kind) {
  SqlToken t;
  t.kind = kind;
  return t;
}

// Names the SQL compiler generates begin with U+0001; a quoted alias or
// function name must not reach them.
Result<> check_quoted_name(std::string_view name) {
  if (!name.empty() && name[0] == '\x01') {
    return Unexpected(lex_error("a quoted name cannot begin with the character U+0001"));
  }
  return {};
}

// Spans are a separate instantiation, so the common lexing without them
// tests nothing per token.
template <bool kSpans>
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {
    // Dense SQL runs about one token per three bytes; reserving for it
    // saves the copies of regrowth on long texts.
    out_.tokens.reserve(s.size() / 3 + 2);
    if constexpr (kSpans) out_.spans.reserve(s.size() / 3 + 2);
  }

  // Flattened, so appending a token is a store, not a call.
  [[gnu::flatten]] Result<SqlLexed> run() {
    // The position is a local: a token's stores could otherwise alias the
    // members and force them back to memory at every byte.
    const char* const p = s_.data();
    const std::size_t n = s_.size();
    std::size_t i = 0;
    K kind = K::Eof;
    // One jump per token on the byte class; the rarer tokens (doubled
    // quotes, comments, long numbers, errors) are read by other().
    while (i < n) {
      // Spaces and words, the commonest bytes, are tested before the jump:
      // two well-predicted branches cost less than a mispredicted jump.
      std::uint8_t cls = byte_class(p[i]);
      if (cls == kSpace) {
        ++i;
        while (i < n && byte_class(p[i]) == kSpace) ++i;
        if (i == n) break;
        cls = byte_class(p[i]);
      }
      if (cls == kWordStart) {
        std::size_t j = i + 1;
        while (j < n && is_word_char(p[j])) ++j;
        emit(text_token(K::Word, p + i, j - i), i, j);
        i = j;
        continue;
      }
      switch (cls) {
        case kPunct:
          emit(bare_token(kSingle[static_cast<unsigned char>(p[i])]), i, i + 1);
          ++i;
          continue;
        case kDigit: {
          // A plain integer of up to 18 digits cannot overflow; anything
          // longer or followed by a letter or a digit takes number().
          std::size_t j = i;
          std::uint64_t v = 0;  // 19 digits fit unsigned; only 18 are kept
          while (j < n && j - i < 19 && is_digit(p[j])) v = v * 10 + static_cast<std::uint64_t>(p[j++] - '0');
          if (j - i > 18) break;
          if (j == n || !is_word_char(p[j])) {
            if (j == n || p[j] != '.') {
              SqlToken t = bare_token(K::Int);
              t.int_value = static_cast<std::int64_t>(v);
              emit(t, i, j);
              i = j;
              continue;
            }
            // digits.digits without an exponent, 15 digits at most: the
            // quotient of two exact doubles, rounded once, is the nearest
            // double, as from_chars would give.
            std::size_t k = j + 1;
            std::uint64_t m = v;
            while (k < n && k - i < 17 && is_digit(p[k])) m = m * 10 + static_cast<std::uint64_t>(p[k++] - '0');
            if (k - i <= 16 && (k == n || (!is_word_char(p[k]) && p[k] != '.'))) {
              SqlToken t = bare_token(K::Float);
              t.float_value = static_cast<double>(m) / kPow10[k - j - 1];
              emit(t, i, k);
              i = k;
              continue;
            }
          }
          break;
        }
        case kOperator: {
          const char d = i + 1 < n ? p[i + 1] : '\0';
          if (const std::size_t len = operator_at(p[i], d, kind); len != 0) {
            emit(bare_token(kind), i, i + len);
            i += len;
            continue;
          }
          if ((p[i] == '-' && d == '-') || (p[i] == '/' && d == '/')) {
            const char* nl = find_char(p + i + 2, p + n, '\n');
            i = nl == nullptr ? n : static_cast<std::size_t>(nl - p) + 1;
            continue;
          }
          break;
        }
        case kQuote: {
          // A run without a doubled quote is a view of the text; the
          // rest, and every error, is read by other().
          const char q = p[i];
          const char* hit = find_char(p + i + 1, p + n, q);
          if (hit == nullptr) break;
          const auto close = static_cast<std::size_t>(hit - p);
          if (close + 1 < n && p[close + 1] == q) break;
          const K k = q == '\'' ? K::Str : K::Quoted;
          if (k == K::Quoted && close > i + 1 && p[i + 1] == '\x01') break;
          emit(text_token(k, p + i + 1, close - i - 1), i, close + 1);
          i = close + 1;
          continue;
        }
        case kDollar: {
          std::size_t j = i + 1;
          while (j < n && is_word_char(p[j])) ++j;
          if (j == i + 1) break;
          emit(text_token(K::Param, p + i + 1, j - i - 1), i, j);
          i = j;
          continue;
        }
        default: break;
      }
      Result<std::size_t> next = other(i);
      if (!next) return Unexpected(std::move(next.error()));
      i = *next;
    }
    emit(bare_token(K::Eof), n, n);
    return std::move(out_);
  }

 private:
  [[gnu::always_inline]] void emit(const SqlToken& t, std::size_t begin, std::size_t end) {
    out_.tokens.push_back(t);
    if constexpr (kSpans) out_.spans.push_back(SqlSpan{begin, end});
  }

  // The token or comment at i that run() does not read itself; the offset
  // just past it.
  [[gnu::noinline]] Result<std::size_t> other(std::size_t i) {
    const std::size_t n = s_.size();
    const char c = s_[i];
    const char d = i + 1 < n ? s_[i + 1] : '\0';
    if ((c == '-' && d == '-') || (c == '/' && d == '/')) {
      const char* nl = find_char(s_.data() + i + 2, s_.data() + n, '\n');
      return nl == nullptr ? n : static_cast<std::size_t>(nl - s_.data()) + 1;
    }
    if (c == '/' && d == '*') {
      const std::size_t end = s_.find("*/", i + 2);
      if (end == std::string_view::npos) return Unexpected(lex_error("unterminated /* comment"));
      return end + 2;
    }
    if (byte_class(c) == kDigit || (c == '.' && is_digit(d))) return number(i);
    if (c == '\'' || c == '"' || c == '`') return quoted(i, c);
    if (c == '[') {
      const std::size_t close = s_.find(']', i + 1);
      if (close == std::string_view::npos) return Unexpected(lex_error("unterminated [name]"));
      const std::string_view name = s_.substr(i + 1, close - i - 1);
      QDB_TRY(check_quoted_name(name));
      emit(text_token(K::Quoted, name.data(), name.size()), i, close + 1);
      return close + 1;
    }
    if (c == '$') return Unexpected(lex_error("expected a parameter name after '$'"));
    return Unexpected(lex_error("unexpected character '" + character_at(s_, i) + "'"));
  }

  Result<std::size_t> quoted(std::size_t i, char q) {
    const std::size_t n = s_.size();
    const char* const p = s_.data();
    const K kind = q == '\'' ? K::Str : K::Quoted;
    // First the closing quote, stepping over doubled ones, then the
    // content with each doubled quote made one, written once into the store.
    std::size_t j = i + 1;
    std::size_t doubled = 0;
    for (;;) {
      const char* hit = find_char(p + j, p + n, q);
      if (hit == nullptr) {
        return Unexpected(lex_error(kind == K::Str ? "unterminated string" : "unterminated quoted name"));
      }
      j = static_cast<std::size_t>(hit - p);
      if (j + 1 < n && p[j + 1] == q) {
        ++doubled;
        j += 2;
        continue;
      }
      break;
    }
    std::string_view content = s_.substr(i + 1, j - i - 1);
    if (doubled > 0) {
      char* const buf = out_.owned.allocate(content.size() - doubled);
      char* w = buf;
      for (std::size_t k = 0; k < content.size(); ++k) {
        *w++ = content[k];
        if (content[k] == q) ++k;
      }
      content = std::string_view(buf, static_cast<std::size_t>(w - buf));
    }
    if (kind == K::Quoted) QDB_TRY(check_quoted_name(content));
    emit(text_token(kind, content.data(), content.size()), i, j + 1);
    return j + 1;
  }

  Result<std::size_t> number(std::size_t i) {
    const std::size_t n = s_.size();
    std::size_t j = i;
    while (j < n && is_digit(s_[j])) ++j;
    bool is_float = false;
    if (j < n && s_[j] == '.') {
      is_float = true;
      ++j;
      while (j < n && is_digit(s_[j])) ++j;
    }
    if (j < n && (s_[j] == 'e' || s_[j] == 'E')) {
      std::size_t k = j + 1;
      if (k < n && (s_[k] == '+' || s_[k] == '-')) ++k;
      if (k < n && is_digit(s_[k])) {
        while (k < n && is_digit(s_[k])) ++k;
        j = k;
        is_float = true;
      }
    }
    const std::string_view digits = s_.substr(i, j - i);
    if (j < n && is_word_char(s_[j])) {
      return Unexpected(lex_error("invalid number '" + sql_echo(s_.substr(i, j + 1 - i)) + "'"));
    }
    SqlToken t;
    if (is_float) {
      t.kind = K::Float;
      const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), t.float_value);
      if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) {
        // strtod reads a value past the float range as infinity and one
        // below it as zero or a subnormal, where from_chars refuses.
        const std::string copy(digits);
        t.float_value = std::strtod(copy.c_str(), nullptr);
      }
    } else {
      t.kind = K::Int;
      const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), t.int_value);
      if (r.ec != std::errc()) return Unexpected(lex_error("integer '" + sql_echo(digits) + "' is too large"));
    }
    emit(t, i, j);
    return j;
  }

  std::string_view s_;
  SqlLexed out_;
};

}  // namespace

char* SqlTextStore::allocate(std::size_t n) {
  if (n > left_) {
    // Blocks double from 4 KiB up to 1 MiB; a larger text gets its own.
    const std::size_t size = std::max(n, std::size_t{4096} << std::min<std::size_t>(blocks_.size(), 8));
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    free_ = blocks_.back().get();
    left_ = size;
  }
  char* out = free_;
  free_ += n;
  left_ -= n;
  return out;
}

Result<SqlLexed> tokenize_sql(std::string_view text, bool with_spans) {
  if (text.size() > UINT32_MAX) return Unexpected(lex_error("a SQL text must be shorter than 4 GiB"));
  if (with_spans) return Lexer<true>(text).run();
  return Lexer<false>(text).run();
}

std::optional<SqlQuotedRun> read_sql_quoted(std::string_view text, std::size_t open, char quote) {
  SqlQuotedRun run;
  std::size_t i = open + 1;
  const std::size_t n = text.size();
  for (;;) {
    const void* q = i < n ? std::memchr(text.data() + i, quote, n - i) : nullptr;
    if (q == nullptr) return std::nullopt;
    const auto j = static_cast<std::size_t>(static_cast<const char*>(q) - text.data());
    run.content.append(text.data() + i, j - i);
    if (j + 1 < n && text[j + 1] == quote) {
      run.content += quote;
      i = j + 2;
      continue;
    }
    run.end = j + 1;
    return run;
  }
}

// kReserved is sorted, so the words of one first letter stand together.
constexpr std::array<std::uint8_t, 27> kReservedByLetter = [] {
  std::array<std::uint8_t, 27> first{};
  std::size_t i = 0;
  for (int letter = 0; letter < 26; ++letter) {
    first[letter] = static_cast<std::uint8_t>(i);
    while (i < kReserved.size() && kReserved[i][0] == 'A' + letter) ++i;
  }
  first[26] = static_cast<std::uint8_t>(i);
  return first;
}();
static_assert(kReservedByLetter[26] == kReserved.size(), "kReserved must stay sorted");

bool is_sql_reserved_word(std::string_view text) {
  if (text.size() < 2 || text.size() > 9) return false;
  const char u = upper(text[0]);
  if (u < 'A' || u > 'Z') return false;
  const int letter = u - 'A';
  for (std::size_t i = kReservedByLetter[letter]; i < kReservedByLetter[letter + 1]; ++i) {
    if (sql_word_equals(text, kReserved[i])) return true;
  }
  return false;
}

std::string quote_sql_identifier(std::string_view name) {
  bool plain = name.empty() || !is_digit(name[0]);
  for (char c : name) plain = plain && is_word_char(c);
  if (plain && !is_sql_reserved_word(name)) return std::string(name);
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string sql_echo(std::string_view text) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == kSqlEchoChars) return std::string(text.substr(0, i)) + "\u2026";
    ++chars;
  }
  return std::string(text);
}

std::string render_sql_token(const SqlToken& t) {
  switch (t.kind) {
    case K::Word:
    case K::Str: return "'" + sql_echo(t.text()) + "'";
    case K::Quoted: return "\"" + sql_echo(t.text()) + "\"";
    case K::Param: return "$" + sql_echo(t.text());
    case K::Int: return std::to_string(t.int_value);
    case K::Float: {
      char buf[400];
      const auto r = std::to_chars(buf, buf + sizeof buf, t.float_value, std::chars_format::fixed);
      return std::string(buf, r.ptr);
    }
    case K::Eof: return "the end of the block";
    default: return kKindNames[static_cast<int>(t.kind)];
  }
}

}  // namespace qdb
