// sql_token.h: the SQL lexer. Turns the text of a SQL block, or of a column's
// CHECK or DEFAULT text, into SqlTokens with their byte spans, and gives the
// word tests (keywords, the reserved words) and the rendering of a token in
// error messages that the SQL parser shares.
// Pure functions over their arguments; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

// 16 bytes, so a megabyte of SQL writes few megabytes of tokens: the text
// is a pointer and a length, into the source or into the lexed list's own
// store where escapes were resolved, and shares its word with the value of
// a number. A token allocates nothing.
struct SqlToken {
  union {
    const char* text_data = nullptr;  // Word, Quoted, Str, Param
    std::int64_t int_value;           // Int
    double float_value;               // Float
  };
  std::uint32_t text_size = 0;
  SqlTokenKind kind = SqlTokenKind::Eof;

  bool is(SqlTokenKind k) const { return kind == k; }
  // Empty for the kinds without text.
  std::string_view text() const { return text_size == 0 ? std::string_view() : std::string_view(text_data, text_size); }
};

struct SqlSpan {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last byte
};

// Texts the lexer rebuilt (doubled quotes undone), in blocks that never
// move, so the tokens that view them survive moves of the list.
class SqlTextStore {
 public:
  // Room for n bytes, valid as long as the store.
  char* allocate(std::size_t n);

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;
  std::size_t left_ = 0;
};

// Token texts view the source, which must outlive the list, or `owned`.
struct SqlLexed {
  std::vector<SqlToken> tokens;  // ends with one Eof
  std::vector<SqlSpan> spans;    // one per token
  SqlTextStore owned;
};

// The tokens of the text, or the parse error "SQL: {}" for the first thing
// that cannot be tokenized. spans are filled only when asked for. The
// tokens view the text: it must outlive them. A text of 4 GiB or more is
// refused, as a token's length has 32 bits.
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
  return t.kind == SqlTokenKind::Word && t.text_size == keyword.size() &&
         sql_word_equals(std::string_view(t.text_data, t.text_size), keyword);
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
