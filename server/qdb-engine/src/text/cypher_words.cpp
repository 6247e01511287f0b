#include "text/cypher_words.h"

#include <cstdint>

namespace qdb {
namespace {

constexpr std::size_t kLongest = 6;

// A word of at most six letters, upper-cased, packed with its length into
// one integer: the lookup is then fourteen integer compares.
constexpr std::uint64_t pack_upper(std::string_view word) {
  std::uint64_t key = static_cast<std::uint64_t>(word.size()) << 56;
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    const char u = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    key |= static_cast<std::uint64_t>(static_cast<unsigned char>(u)) << (8 * i);
  }
  return key;
}

constexpr auto kKeys = [] {
  std::array<std::uint64_t, kCypherKeywords.size()> keys{};
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = pack_upper(kCypherKeywords[i]);
  return keys;
}();

}  // namespace

std::optional<std::size_t> cypher_keyword_index(std::string_view word) {
  if (word.empty() || word.size() > kLongest) return std::nullopt;
  const std::uint64_t key = pack_upper(word);
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    if (kKeys[i] == key) return i;
  }
  return std::nullopt;
}

}  // namespace qdb
