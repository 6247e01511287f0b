#include "query/sql/sql_token.h"

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "text/unicode.h"

namespace qdb {
namespace {

using K = SqlTokenKind;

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
enum ByteClass : std::uint8_t { kSpace, kWordStart, kDigit, kPunct, kOperator, kQuote, kOther };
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
                                                                       : kOther;
  }
  return c;
}();
std::uint8_t byte_class(char c) { return kByteClass[static_cast<unsigned char>(c)]; }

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
bool is_word_char(char c) { return byte_class(c) == kWordStart || byte_class(c) == kDigit; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

EngineError lex_error(std::string message) { return EngineError::parse("SQL: " + message); }

// The UTF-8 character at i as a message shows it: its bytes, or U+FFFD
// when they are no well-formed character, so an error text is always UTF-8.
std::string character_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size() || !utf8_valid(s.substr(i, n))) return "\uFFFD";
  return std::string(s.substr(i, n));
}

class Lexer {
 public:
  Lexer(std::string_view s, bool spans) : s_(s), n_(s.size()), with_spans_(spans) {
    // Dense SQL runs about one token per three bytes; reserving for it
    // saves the copies of regrowth on long texts.
    out_.tokens.reserve(n_ / 3 + 2);
    if (spans) out_.spans.reserve(n_ / 3 + 2);
  }

  // Flattened, so appending a token is a store, not a call.
  [[gnu::flatten]] Result<SqlLexed> run() {
    // The position is a local: a token's stores could otherwise alias the
    // members and force them back to memory at every byte.
    const char* const p = s_.data();
    const std::size_t n = n_;
    std::size_t i = 0;
    K kind = K::Eof;
    // One jump per token on the byte class; the rarer tokens (quotes,
    // parameters, comments, floats, errors) are read by other().
    while (i < n) {
      switch (byte_class(p[i])) {
        case kSpace: ++i; continue;
        case kWordStart: {
          std::size_t j = i + 1;
          while (j < n && is_word_char(p[j])) ++j;
          SqlToken& t = out_.tokens.emplace_back();
          t.kind = K::Word;
          t.text = std::string_view(p + i, j - i);
          if (with_spans_) out_.spans.push_back(SqlSpan{i, j});
          i = j;
          continue;
        }
        case kPunct:
          out_.tokens.emplace_back().kind = kSingle[static_cast<unsigned char>(p[i])];
          if (with_spans_) out_.spans.push_back(SqlSpan{i, i + 1});
          ++i;
          continue;
        case kDigit: {
          // A plain integer of up to 18 digits cannot overflow; anything
          // longer or followed by '.', a letter or a digit takes number().
          std::size_t j = i;
          std::uint64_t v = 0;  // 19 digits fit unsigned; only 18 are kept
          while (j < n && j - i < 19 && is_digit(p[j])) v = v * 10 + static_cast<std::uint64_t>(p[j++] - '0');
          if (j - i <= 18 && (j == n || (p[j] != '.' && !is_word_char(p[j])))) {
            SqlToken& t = out_.tokens.emplace_back();
            t.kind = K::Int;
            t.int_value = static_cast<std::int64_t>(v);
            if (with_spans_) out_.spans.push_back(SqlSpan{i, j});
            i = j;
            continue;
          }
          break;
        }
        case kOperator:
          if (const std::size_t len = operator_at(p[i], i + 1 < n ? p[i + 1] : '\0', kind); len != 0) {
            out_.tokens.emplace_back().kind = kind;
            if (with_spans_) out_.spans.push_back(SqlSpan{i, i + len});
            i += len;
            continue;
          }
          break;
        case kQuote: {
          // A run without a doubled quote is a view of the text; the
          // rest, and every error, is read by other().
          const char q = p[i];
          const void* hit = std::memchr(p + i + 1, q, n - i - 1);
          if (hit == nullptr) break;
          const auto close = static_cast<std::size_t>(static_cast<const char*>(hit) - p);
          if (close + 1 < n && p[close + 1] == q) break;
          const K k = q == '\'' ? K::Str : K::Quoted;
          if (k == K::Quoted && close > i + 1 && p[i + 1] == '\x01') break;
          SqlToken& t = out_.tokens.emplace_back();
          t.kind = k;
          t.text = std::string_view(p + i + 1, close - i - 1);
          if (with_spans_) out_.spans.push_back(SqlSpan{i, close + 1});
          i = close + 1;
          continue;
        }
        default: break;
      }
      i_ = i;
      QDB_TRY(other());
      i = i_;
    }
    start_ = n_;
    push(K::Eof, n_);
    return std::move(out_);
  }

 private:
  // The token at i_ that run() does not read itself; moves i_ past it.
  [[gnu::noinline, gnu::flatten]] Result<> other() {
    {
      const char c = s_[i_];
      const std::uint8_t cls = byte_class(c);
      const char d = i_ + 1 < n_ ? s_[i_ + 1] : '\0';
      if ((c == '-' && d == '-') || (c == '/' && d == '/')) {
        const void* nl = std::memchr(s_.data() + i_, '\n', n_ - i_);
        i_ = nl == nullptr ? n_ : static_cast<std::size_t>(static_cast<const char*>(nl) - s_.data()) + 1;
        return {};
      }
      if (c == '/' && d == '*') {
        const std::size_t end = s_.find("*/", i_ + 2);
        if (end == std::string_view::npos) return Unexpected(lex_error("unterminated /* comment"));
        i_ = end + 2;
        return {};
      }
      start_ = i_;
      if (cls == kDigit || (c == '.' && is_digit(d))) {
        QDB_TRY(number());
        return {};
      }
      if (c == '\'' || c == '"' || c == '`') {
        const K kind = c == '\'' ? K::Str : K::Quoted;
        const void* q = std::memchr(s_.data() + i_ + 1, c, n_ - i_ - 1);
        if (q == nullptr) return Unexpected(lex_error(kind == K::Str ? "unterminated string" : "unterminated quoted name"));
        const auto close = static_cast<std::size_t>(static_cast<const char*>(q) - s_.data());
        std::string_view content;
        std::size_t end = close + 1;
        if (close + 1 < n_ && s_[close + 1] == c) {
          // A doubled quote: the content is rebuilt and kept with the tokens.
          auto run = read_sql_quoted(s_, i_, c);
          if (!run) return Unexpected(lex_error(kind == K::Str ? "unterminated string" : "unterminated quoted name"));
          content = out_.owned.emplace_back(std::move(run->content));
          end = run->end;
        } else {
          content = s_.substr(i_ + 1, close - i_ - 1);
        }
        if (kind == K::Quoted) QDB_TRY(check_quoted_name(content));
        push_text(kind, content, end);
        return {};
      }
      if (c == '[') {
        const std::size_t close = s_.find(']', i_ + 1);
        if (close == std::string_view::npos) return Unexpected(lex_error("unterminated [name]"));
        const std::string_view name = s_.substr(i_ + 1, close - i_ - 1);
        QDB_TRY(check_quoted_name(name));
        push_text(K::Quoted, name, close + 1);
        return {};
      }
      if (c == '$') {
        std::size_t j = i_ + 1;
        while (j < n_ && is_word_char(s_[j])) ++j;
        if (j == i_ + 1) return Unexpected(lex_error("expected a parameter name after '$'"));
        push_text(K::Param, s_.substr(i_ + 1, j - i_ - 1), j);
        return {};
      }
      K two = K::Eof;
      if (c == '<' && d == '>') two = K::Ne;
      else if (c == '<' && d == '=') two = K::Le;
      else if (c == '>' && d == '=') two = K::Ge;
      else if (c == '!' && d == '=') two = K::Ne;
      else if (c == '=' && d == '=') two = K::Eq;
      else if (c == '|' && d == '|') two = K::Concat;
      else if (c == ':' && d == ':') two = K::DoubleColon;
      if (two != K::Eof) {
        push(two, i_ + 2);
        return {};
      }
      K one = K::Eof;
      switch (c) {
        case '(': one = K::LParen; break;
        case ')': one = K::RParen; break;
        case ',': one = K::Comma; break;
        case '.': one = K::Dot; break;
        case ';': one = K::Semicolon; break;
        case '*': one = K::Star; break;
        case '+': one = K::Plus; break;
        case '-': one = K::Minus; break;
        case '/': one = K::Slash; break;
        case '%': one = K::Percent; break;
        case '=': one = K::Eq; break;
        case '<': one = K::Lt; break;
        case '>': one = K::Gt; break;
        default: break;
      }
      if (one == K::Eof) {
        return Unexpected(lex_error("unexpected character '" + character_at(s_, i_) + "'"));
      }
      push(one, i_ + 1);
    }
    return {};
  }

  // Names the SQL compiler generates begin with U+0001; a quoted alias or
  // function name must not reach them.
  static Result<> check_quoted_name(std::string_view name) {
    if (!name.empty() && name[0] == '\x01') {
      return Unexpected(lex_error("a quoted name cannot begin with the character U+0001"));
    }
    return {};
  }

  Result<> number() {
    std::size_t j = i_;
    while (j < n_ && is_digit(s_[j])) ++j;
    bool is_float = false;
    if (j < n_ && s_[j] == '.') {
      is_float = true;
      ++j;
      while (j < n_ && is_digit(s_[j])) ++j;
    }
    if (j < n_ && (s_[j] == 'e' || s_[j] == 'E')) {
      std::size_t k = j + 1;
      if (k < n_ && (s_[k] == '+' || s_[k] == '-')) ++k;
      if (k < n_ && is_digit(s_[k])) {
        while (k < n_ && is_digit(s_[k])) ++k;
        j = k;
        is_float = true;
      }
    }
    const std::string_view digits = s_.substr(i_, j - i_);
    if (j < n_ && is_word_char(s_[j])) {
      return Unexpected(lex_error("invalid number '" + sql_echo(s_.substr(i_, j + 1 - i_)) + "'"));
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
    push_token(t, j);
    return {};
  }

  // Inline and built in place: one store per field, as the lexer's time
  // is mostly the writing of tokens.
  [[gnu::always_inline]] void push(K k, std::size_t end) { push_text(k, std::string_view(), end); }
  [[gnu::always_inline]] void push_text(K k, std::string_view text, std::size_t end) {
    SqlToken& t = out_.tokens.emplace_back();
    t.kind = k;
    t.text = text;
    if (with_spans_) out_.spans.push_back(SqlSpan{start_, end});
    i_ = end;
  }
  void push_token(const SqlToken& t, std::size_t end) {
    out_.tokens.push_back(t);
    if (with_spans_) out_.spans.push_back(SqlSpan{start_, end});
    i_ = end;
  }

  std::string_view s_;
  std::size_t n_;
  bool with_spans_;
  std::size_t i_ = 0;
  std::size_t start_ = 0;
  SqlLexed out_;
};

}  // namespace

Result<SqlLexed> tokenize_sql(std::string_view text, bool with_spans) { return Lexer(text, with_spans).run(); }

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
    case K::Str: return "'" + sql_echo(t.text) + "'";
    case K::Quoted: return "\"" + sql_echo(t.text) + "\"";
    case K::Param: return "$" + sql_echo(t.text);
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
