/*
 * Parses the text of a SQL group into a shared block and finds where such a group ends in the
 * statement around it. The end is found by a scan over raw characters that does not call the SQL
 * parser, so it has to agree with the SQL grammar on quotes, bracketed names and comments. Each
 * block takes its number from a counter shared by the whole process.
 */
#include "query/sql/sql_block.h"

#include <cstring>

#include "query/sql/sql_parser.h"

namespace qdb {

// Relaxed order is enough, as the atomic increment alone keeps the numbers apart and no other data
// is handed over through it.
std::uint64_t next_sql_block_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

Result<std::shared_ptr<const SqlBlock>> parse_sql_block(std::string_view text) {
  SqlStatement stmt = QDB_TRY(parse_sql_statement(text));
  return std::shared_ptr<const SqlBlock>(std::make_shared<SqlBlock>(std::string(text), std::move(stmt)));
}

// With open_pos 0, the text { '}' } yields 6: the brace at 3 lies in a quoted run that ends at 4.
std::optional<std::size_t> find_sql_block_end(std::string_view text, std::size_t open_pos, char open, char close) {
  const std::size_t n = text.size();
  std::size_t depth = 1;
  std::size_t i = open_pos + 1;
  while (i < n) {
    const char c = text[i];
    if (c == '\'' || c == '"' || c == '`') {
      // A quoted run ends at a lone copy of its quote; a doubled one is text.
      ++i;
      for (;;) {
        const void* q = i < n ? std::memchr(text.data() + i, c, n - i) : nullptr;
        if (q == nullptr) return std::nullopt;
        i = static_cast<std::size_t>(static_cast<const char*>(q) - text.data()) + 1;
        if (i < n && text[i] == c) {
          ++i;
          continue;
        }
        break;
      }
      continue;
    }
    if (c == '[') {
      // A bracketed name runs to the next ']' and has no escapes; a bracket
      // character inside it is name text.
      const void* q = std::memchr(text.data() + i + 1, ']', n - i - 1);
      if (q == nullptr) return std::nullopt;
      i = static_cast<std::size_t>(static_cast<const char*>(q) - text.data()) + 1;
      continue;
    }
    // A line comment with no newline after it swallows the rest of the text, the closing character
    // too.
    if (c == '-' && i + 1 < n && text[i + 1] == '-') {
      const void* nl = std::memchr(text.data() + i, '\n', n - i);
      if (nl == nullptr) return std::nullopt;
      i = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      const std::size_t end = text.find("*/", i + 2);
      if (end == std::string_view::npos) return std::nullopt;
      i = end + 2;
      continue;
    }
    if (c == open) {
      ++depth;
    } else if (c == close) {
      if (--depth == 0) return i;
    }
    ++i;
  }
  return std::nullopt;
}

}  // namespace qdb
