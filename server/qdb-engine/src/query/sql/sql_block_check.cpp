#include "query/sql/sql_block_check.h"

#include <string>

namespace qdb {
namespace {

// Parentheses and WITH lists nested deeper than this are not read.
constexpr int kMaxNesting = 32;

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Every ASCII white space: the SQL lexer refuses form feed and vertical tab,
// but a classification that stopped at them would read no verb at all.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Past white space and comments; an unterminated comment runs to the end.
std::size_t skip_blank(std::string_view t, std::size_t i) {
  for (;;) {
    while (i < t.size() && blank(t[i])) ++i;
    if (t.substr(i, 2) == "--" || t.substr(i, 2) == "//") {
      const auto nl = t.find('\n', i);
      i = nl == std::string_view::npos ? t.size() : nl + 1;
    } else if (t.substr(i, 2) == "/*") {
      const auto end = t.find("*/", i + 2);
      i = end == std::string_view::npos ? t.size() : end + 2;
    } else {
      return i;
    }
  }
}

// The word at i, upper-cased, and i past it.
std::string take_word(std::string_view t, std::size_t& i) {
  std::string w;
  while (i < t.size() && word_char(t[i])) w += ascii_upper(t[i++]);
  return w;
}

// Past a quoted run at i (a doubled quote stands for itself); false when
// there is none or it does not end.
bool skip_quoted(std::string_view t, std::size_t& i) {
  if (i >= t.size() || (t[i] != '"' && t[i] != '`' && t[i] != '\'')) return false;
  const char q = t[i];
  for (std::size_t j = i + 1; j < t.size(); ++j) {
    if (t[j] != q) continue;
    if (j + 1 < t.size() && t[j + 1] == q) {
      ++j;
      continue;
    }
    i = j + 1;
    return true;
  }
  return false;
}

// Past the parenthesised run opening at i; false when it does not close.
bool skip_parens(std::string_view t, std::size_t& i) {
  const auto end = find_sql_block_end(t, i, '(', ')');
  if (!end) return false;
  i = *end + 1;
  return true;
}

// Whether a second statement follows a ';' outside quotes and comments (one
// block holds one statement, trailing semicolons allowed).
bool second_statement(std::string_view t) {
  bool after_semicolon = false;
  for (std::size_t i = skip_blank(t, 0); i < t.size(); i = skip_blank(t, i)) {
    if (t[i] == ';') {
      after_semicolon = true;
      ++i;
      continue;
    }
    if (after_semicolon) return true;
    if (!skip_quoted(t, i)) ++i;
  }
  return false;
}

SqlStatementHead head_of(std::string_view t, int depth) {
  using Kind = SqlStatementHead::Kind;
  SqlStatementHead out;
  if (depth > kMaxNesting) return out;
  std::size_t i = skip_blank(t, 0);
  // A parenthesised query, or a WITH list's statement, reads as its own head.
  if (i < t.size() && t[i] == '(') return head_of(t.substr(i + 1), depth + 1);
  out.verb = take_word(t, i);
  if (out.verb == "WITH") {
    // Each entry: name [(columns)] AS [MATERIALIZED] (query).
    for (;;) {
      i = skip_blank(t, i);
      if (!skip_quoted(t, i) && take_word(t, i).empty()) return out;
      i = skip_blank(t, i);
      if (i < t.size() && t[i] == '(') {
        if (!skip_parens(t, i)) return out;
        i = skip_blank(t, i);
      }
      if (take_word(t, i) != "AS") return out;
      i = skip_blank(t, i);
      std::size_t at = i;
      if (take_word(t, at) == "MATERIALIZED") i = skip_blank(t, at);
      if (i >= t.size() || t[i] != '(') return out;
      const std::size_t open = i;
      if (!skip_parens(t, i)) return out;
      if (head_of(t.substr(open + 1, i - open - 2), depth + 1).kind != Kind::Query) return out;
      i = skip_blank(t, i);
      if (i >= t.size() || t[i] != ',') break;
      ++i;
    }
    return head_of(t.substr(i), depth + 1);
  }
  if (out.verb == "INSERT" || out.verb == "REPLACE" || out.verb == "UPDATE" || out.verb == "DELETE") {
    out.kind = Kind::Change;
  } else if (out.verb == "SELECT" || out.verb == "VALUES") {
    out.kind = Kind::Query;
  }
  return out;
}

}  // namespace

SqlStatementHead sql_statement_head(std::string_view text) {
  SqlStatementHead head = head_of(text, 0);
  if (head.kind == SqlStatementHead::Kind::Query && second_statement(text)) head.kind = SqlStatementHead::Kind::Unknown;
  return head;
}

bool sql_block_changes_table(const SqlBlock& block) {
  return sql_statement_head(block.text).kind != SqlStatementHead::Kind::Query;
}

Result<std::shared_ptr<const SqlBlock>> check_sql_block_kind(std::string_view text, SqlBlockKind kind) {
  auto block = QDB_TRY(parse_sql_block(text));
  const SqlStatementHead head = sql_statement_head(text);
  if (head.kind == SqlStatementHead::Kind::Change) {
    const char* kind_words = kind == SqlBlockKind::Value    ? "SQL"
                             : kind == SqlBlockKind::Exists ? "EXISTS SQL"
                                                            : "COLLECT SQL";
    return Unexpected(parse_error("SQL: {} changes a table, so it runs in CALL (c) SQL {{ \u2026 }}, not in {} {{ \u2026 }}",
                                  head.verb, kind_words));
  }
  return block;
}

}  // namespace qdb
