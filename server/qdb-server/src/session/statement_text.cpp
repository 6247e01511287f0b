/*
 * Cuts a statement's text into words, option entries and a trimmed body, all returned as views
 * into the caller's text, which must outlive them. Case folding covers ASCII letters only, so
 * other bytes must match exactly, while white space is judged per decoded code point.
 * StatementPrefix trims first, then copies and folds at most kBytes bytes.
 */
#include "session/statement_text.h"

#include <algorithm>

#include <fmt/format.h>

#include "text/unicode.h"

namespace qdb::session {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool istarts_with(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    if (lower(text[i]) != lower_prefix[i]) return false;
  }
  return true;
}

std::string_view next_word(std::string_view text, std::size_t& pos) {
  std::size_t begin = pos;
  while (begin < text.size()) {
    std::size_t next = begin;
    // decode_utf8 moves next past one code point; begin follows only over white space, so the
    // word's first character is not consumed.
    if (!is_white_space(decode_utf8(text, next))) break;
    begin = next;
  }
  std::size_t end = begin;
  while (end < text.size()) {
    std::size_t next = end;
    if (is_white_space(decode_utf8(text, next))) break;
    end = next;
  }
  pos = end;
  return text.substr(begin, end - begin);
}

std::string_view trim_quotes(std::string_view text) {
  while (!text.empty() && (text.front() == '\'' || text.front() == '"')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\'' || text.back() == '"')) text.remove_suffix(1);
  return text;
}

Parsed<std::vector<OptionEntry>> option_entries(std::string_view text, std::string_view map_message) {
  text = trim_white_space(text);
  // The size test comes first: front() and back() need a non-empty text, and size() - 2 below must
  // not wrap.
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return std::unexpected(std::string(map_message));
  std::vector<OptionEntry> out;
  std::string_view inside = text.substr(1, text.size() - 2);
  for (;;) {
    const std::size_t comma = inside.find(',');
    const std::string_view entry = trim_white_space(inside.substr(0, comma));
    if (!entry.empty()) {
      const std::size_t colon = entry.find(':');
      if (colon == std::string_view::npos) {
        return std::unexpected(fmt::format("expected key: value in OPTIONS, got '{}'", entry));
      }
      // Only the first colon splits, so "a: 'b:c'" gives key a and value b:c.
      out.push_back({trim_white_space(entry.substr(0, colon)), trim_quotes(trim_white_space(entry.substr(colon + 1)))});
    }
    if (comma == std::string_view::npos) break;
    inside.remove_prefix(comma + 1);
  }
  return out;
}

std::string_view trim_statement(std::string_view text) {
  text = trim_white_space(text);
  while (text.ends_with(';')) text.remove_suffix(1);
  // Removing semicolons can expose white space: "RETURN 1 ;" becomes "RETURN 1 " and needs this
  // second trim.
  return trim_white_space(text);
}

StatementPrefix::StatementPrefix(std::string_view query) : statement_(trim_statement(query)) {
  // view() ends here, so a tested prefix longer than kBytes can never match.
  size_ = std::min(statement_.size(), kBytes);
  std::transform(statement_.begin(), statement_.begin() + static_cast<std::ptrdiff_t>(size_), bytes_.begin(), lower);
}

}  // namespace qdb::session
