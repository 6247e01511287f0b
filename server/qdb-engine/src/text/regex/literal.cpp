#include "text/regex/literal.h"

#include <array>
#include <cstdint>
#include <cstring>


namespace qdb {
namespace {

// A rough rank of how often each byte turns up in text; lower is rarer.
constexpr std::array<std::uint8_t, 256> kFrequency = [] {
  std::array<std::uint8_t, 256> f{};
  for (auto& v : f) v = 20;                                // controls and the like
  for (int b = 0x80; b < 0x100; ++b) f[b] = 90;             // parts of non-ASCII characters
  for (int b = '!'; b <= '~'; ++b) f[b] = 60;               // punctuation
  for (int b = '0'; b <= '9'; ++b) f[b] = 110;
  for (int b = 'A'; b <= 'Z'; ++b) f[b] = 105;
  for (int b = 'a'; b <= 'z'; ++b) f[b] = 150;
  const char* common = " etaoinsrhldcumfpgwyb";             // most common first
  for (int k = 0; common[k] != '\0'; ++k) f[static_cast<unsigned char>(common[k])] = static_cast<std::uint8_t>(255 - 4 * k);
  for (char c : {'x', 'j', 'q', 'z'}) f[static_cast<unsigned char>(c)] = 100;
  f['\n'] = 170, f[','] = 160, f['.'] = 160, f['\''] = 120, f['"'] = 120, f['-'] = 120;
  return f;
}();

}  // namespace

std::uint8_t byte_frequency(unsigned char b) { return kFrequency[b]; }

std::size_t rarest_byte(std::string_view needle) {
  std::size_t best = 0;
  for (std::size_t k = 1; k < needle.size(); ++k) {
    if (kFrequency[static_cast<unsigned char>(needle[k])] < kFrequency[static_cast<unsigned char>(needle[best])]) {
      best = k;
    }
  }
  return best;
}

std::size_t find_literal(std::string_view hay, std::size_t from, std::string_view needle, std::size_t rare) {
  const std::size_t n = needle.size();
  if (from > hay.size() || hay.size() - from < n) return SIZE_MAX;
  if (n == 0) return from;
  const char* base = hay.data();
  if (hay.size() - from < kShortHay) {
    return find_pair(base, from, hay.size() - n, needle, rare, pair_byte(needle, rare));
  }
  // The rare byte of the last possible candidate sits at hay.size() - n + rare.
  const char* p = base + from + rare;
  const char* last = base + hay.size() - n + rare;
  std::size_t misses = 0;
  while (p <= last) {
    const auto* hit = static_cast<const char*>(std::memchr(p, needle[rare], static_cast<std::size_t>(last - p) + 1));
    if (hit == nullptr) return SIZE_MAX;
    const char* cand = hit - rare;
    if (std::memcmp(cand, needle.data(), n) == 0) return static_cast<std::size_t>(cand - base);
    p = hit + 1;
    if (++misses == 64) {
      // The byte is common here after all: let memmem's own scan work.
      const std::size_t at = static_cast<std::size_t>(p - base) - rare;
      const void* m = ::memmem(base + at, hay.size() - at, needle.data(), n);
      return m == nullptr ? SIZE_MAX : static_cast<std::size_t>(static_cast<const char*>(m) - base);
    }
  }
  return SIZE_MAX;
}

}  // namespace qdb
