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

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word_char(char c) { return is_letter(c) || is_digit(c) || c == '_'; }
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

  Result<SqlLexed> run() {
    while (i_ < n_) {
      const char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++i_;
        continue;
      }
      const char d = i_ + 1 < n_ ? s_[i_ + 1] : '\0';
      if ((c == '-' && d == '-') || (c == '/' && d == '/')) {
        const void* nl = std::memchr(s_.data() + i_, '\n', n_ - i_);
        i_ = nl == nullptr ? n_ : static_cast<std::size_t>(static_cast<const char*>(nl) - s_.data()) + 1;
        continue;
      }
      if (c == '/' && d == '*') {
        const std::size_t end = s_.find("*/", i_ + 2);
        if (end == std::string_view::npos) return Unexpected(lex_error("unterminated /* comment"));
        i_ = end + 2;
        continue;
      }
      start_ = i_;
      if (is_letter(c) || c == '_') {
        std::size_t j = i_ + 1;
        while (j < n_ && is_word_char(s_[j])) ++j;
        push_text(K::Word, s_.substr(i_, j - i_), j);
        continue;
      }
      if (is_digit(c) || (c == '.' && is_digit(d))) {
        QDB_TRY(number());
        continue;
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
        continue;
      }
      if (c == '[') {
        const std::size_t close = s_.find(']', i_ + 1);
        if (close == std::string_view::npos) return Unexpected(lex_error("unterminated [name]"));
        const std::string_view name = s_.substr(i_ + 1, close - i_ - 1);
        QDB_TRY(check_quoted_name(name));
        push_text(K::Quoted, name, close + 1);
        continue;
      }
      if (c == '$') {
        std::size_t j = i_ + 1;
        while (j < n_ && is_word_char(s_[j])) ++j;
        if (j == i_ + 1) return Unexpected(lex_error("expected a parameter name after '$'"));
        push_text(K::Param, s_.substr(i_ + 1, j - i_ - 1), j);
        continue;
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
        continue;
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
    start_ = n_;
    push(K::Eof, n_);
    return std::move(out_);
  }

 private:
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
      // strtod, not from_chars: a value past the float range reads as infinity.
      const std::string copy(digits);
      t.kind = K::Float;
      t.float_value = std::strtod(copy.c_str(), nullptr);
    } else {
      t.kind = K::Int;
      const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), t.int_value);
      if (r.ec != std::errc()) return Unexpected(lex_error("integer '" + sql_echo(digits) + "' is too large"));
    }
    push_token(t, j);
    return {};
  }

  void push(K k, std::size_t end) {
    SqlToken t;
    t.kind = k;
    push_token(t, end);
  }
  void push_text(K k, std::string_view text, std::size_t end) {
    SqlToken t;
    t.kind = k;
    t.text = text;
    push_token(t, end);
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

bool sql_word_equals(std::string_view text, std::string_view keyword) {
  if (text.size() != keyword.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (upper(text[i]) != upper(keyword[i])) return false;
  }
  return true;
}

bool is_sql_keyword(const SqlToken& t, std::string_view keyword) {
  return t.kind == K::Word && sql_word_equals(t.text, keyword);
}

bool is_sql_reserved_word(std::string_view text) {
  if (text.size() < 2 || text.size() > 9) return false;
  for (std::string_view w : kReserved) {
    if (w.size() == text.size() && sql_word_equals(text, w)) return true;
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
