#include "text/cypher_words.h"

namespace qdb {

std::optional<std::size_t> cypher_keyword_index(std::string_view word) {
  constexpr std::size_t kLongest = 6;
  if (word.empty() || word.size() > kLongest) return std::nullopt;
  std::array<char, kLongest> upper{};
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    upper[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  const std::string_view u(upper.data(), word.size());
  for (std::size_t i = 0; i < kCypherKeywords.size(); ++i) {
    if (kCypherKeywords[i] == u) return i;
  }
  return std::nullopt;
}

}  // namespace qdb
