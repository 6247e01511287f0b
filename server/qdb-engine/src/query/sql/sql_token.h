// sql_token.h: the SQL lexer. Turns the text of a SQL block, or of a column's
// CHECK or DEFAULT text, into SqlTokens with their byte spans, and gives the
// word tests (keywords, the reserved words) and the rendering of a token in
// error messages that the SQL parser shares.
// Pure functions over their arguments; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace qdb {

// The order is fixed: messages name tokens by these variants.
enum class SqlTokenKind : std::uint8_t {
  Word,    // a bare word as written; keywords are words
  Quoted,  // a name in "", `` or [], without its quotes
  Str,     // a single-quoted string, escapes resolved
  Int,     // never negative: a minus sign is a token of its own
  Float,
  Param,  // $name, without the $
  LParen,
  RParen,
  Comma,
  Dot,
  Semicolon,
  Star,
  Plus,
  Minus,
  Slash,
  Percent,
  Concat,  // ||
  Eq,      // = or ==
  Ne,      // <> or !=
  Lt,
  Le,
  Gt,
  Ge,
  DoubleColon,
  Eof,
};

// 32 bytes: the text is a view, into the source or into the lexed list's
// own storage where escapes were resolved, so a token allocates nothing.
struct SqlToken {
  SqlTokenKind kind = SqlTokenKind::Eof;
  std::string_view text;  // Word, Quoted, Str, Param
  union {
    std::int64_t int_value = 0;
    double float_value;
  };

  bool is(SqlTokenKind k) const { return kind == k; }
};

struct SqlSpan {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last byte
};

// Token texts view the source, which must outlive the list, or `owned`.
struct SqlLexed {
  std::vector<SqlToken> tokens;  // ends with one Eof
  std::vector<SqlSpan> spans;    // one per token
  std::deque<std::string> owned;  // texts whose doubled quotes were undone
};

// The tokens of the text, or the parse error "SQL: {}" for the first thing
// that cannot be tokenized. spans are filled only when asked for. The
// tokens view the text: it must outlive them.
Result<SqlLexed> tokenize_sql(std::string_view text, bool with_spans = false);

// A quoted run starting at the opening quote at `open` (', " or `): its
// content with each doubled quote turned into one, and the offset just past
// the closing quote. None when the text ends first.
struct SqlQuotedRun {
  std::string content;
  std::size_t end = 0;
};
std::optional<SqlQuotedRun> read_sql_quoted(std::string_view text, std::size_t open, char quote);

// The name as SQL text must write it: bare when it is a plain identifier and
// not a reserved word, else in double quotes with inner ones doubled.
std::string quote_sql_identifier(std::string_view name);

// Whether a Word of this text is the keyword (ASCII case-insensitive, same
// length, no other folding). Allocates nothing. Inline: the parser tests
// every word against many keywords, and with the keyword a literal most
// tests end at the length or the first letter.
constexpr char sql_ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
[[gnu::always_inline]] inline bool sql_word_equals(std::string_view text, std::string_view keyword) {
  if (text.size() != keyword.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (sql_ascii_upper(text[i]) != sql_ascii_upper(keyword[i])) return false;
  }
  return true;
}
[[gnu::always_inline]] inline bool is_sql_keyword(const SqlToken& t, std::string_view keyword) {
  return t.kind == SqlTokenKind::Word && sql_word_equals(t.text, keyword);
}
// One of the 63 words that cannot stand bare as a name.
bool is_sql_reserved_word(std::string_view text);

// The token as an error message names it: 'word', "quoted", 42, $p, the end
// of the block, or the variant name. Texts past kSqlEchoChars characters are
// cut and end in "…", so a huge token does not come back whole.
inline constexpr std::size_t kSqlEchoChars = 64;
std::string render_sql_token(const SqlToken& t);
// At most kSqlEchoChars characters of the text, then "…" when cut.
std::string sql_echo(std::string_view text);

}  // namespace qdb
