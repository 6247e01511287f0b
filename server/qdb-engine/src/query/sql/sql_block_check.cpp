#include "query/sql/sql_block_check.h"

#include <string>

namespace qdb {
namespace {

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The first word of the statement, upper-cased, past white space, comments
// and opening parentheses.
std::string statement_word(std::string_view t) {
  std::size_t i = 0;
  for (;;) {
    while (i < t.size() &&
           (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r' || t[i] == '\f' || t[i] == '(')) {
      ++i;
    }
    if (t.substr(i, 2) == "--") {
      const auto nl = t.find('\n', i);
      i = nl == std::string_view::npos ? t.size() : nl + 1;
    } else if (t.substr(i, 2) == "/*") {
      const auto end = t.find("*/", i + 2);
      i = end == std::string_view::npos ? t.size() : end + 2;
    } else {
      break;
    }
  }
  std::string w;
  while (i < t.size() && ((t[i] >= 'a' && t[i] <= 'z') || (t[i] >= 'A' && t[i] <= 'Z') || t[i] == '_')) {
    w += ascii_upper(t[i++]);
  }
  return w;
}

bool changes_table(const std::string& word) {
  return word == "INSERT" || word == "REPLACE" || word == "UPDATE" || word == "DELETE";
}

}  // namespace

bool sql_block_changes_table(const SqlBlock& block) { return changes_table(statement_word(block.text)); }

Result<std::shared_ptr<const SqlBlock>> check_sql_block_kind(std::string_view text, SqlBlockKind kind) {
  auto block = QDB_TRY(parse_sql_block(text));
  const std::string word = statement_word(text);
  if (changes_table(word)) {
    const char* kind_words = kind == SqlBlockKind::Value    ? "SQL"
                             : kind == SqlBlockKind::Exists ? "EXISTS SQL"
                                                            : "COLLECT SQL";
    return Unexpected(parse_error(
        "SQL: {} changes a table, so it runs in CALL (c) SQL {{ \u2026 }}, not in {} {{ \u2026 }}", word, kind_words));
  }
  return block;
}

}  // namespace qdb
