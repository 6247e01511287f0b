// literal.h: finding a literal byte string fast, for patterns that are one or
// begin with one. memchr looks for the needle's rarest byte (by the byte
// frequencies of ordinary text) and a candidate is then compared whole; when
// the rare byte turns out common in this text, memmem takes over. Short texts
// (a row's value) are scanned sixteen places at a time for the rare byte and
// one other together, without a library call per candidate.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qdb {

// A rough rank of how often the byte turns up in ordinary text; lower is rarer.
std::uint8_t byte_frequency(unsigned char b);

// The index in needle of the byte to look for (the first of the rarest).
std::size_t rarest_byte(std::string_view needle);

// The first position at or after from where needle occurs, or SIZE_MAX.
// rare is rarest_byte(needle).
std::size_t find_literal(std::string_view hay, std::size_t from, std::string_view needle, std::size_t rare);

// Below this many bytes a library call per candidate costs more than
// looking at every start (find_pair).
constexpr std::size_t kShortHay = 256;

// The index of the needle's second byte to look for beside rare.
inline std::size_t pair_byte(std::string_view needle, std::size_t rare) {
  return rare == needle.size() - 1 ? 0 : needle.size() - 1;
}

// The first start in [from, last] (every start up to last leaves the whole
// needle inside base) where the needle occurs, or SIZE_MAX: sixteen starts
// at a time are tested on the bytes at rare and other together, so a byte
// common in this text costs little as long as the pair is not. For short
// texts (a row's value), inline, without a library call per candidate.
inline std::size_t find_pair(const char* base, std::size_t from, std::size_t last, std::string_view needle,
                             std::size_t rare, std::size_t other) {
  const std::size_t n = needle.size();
  const char r = needle[rare];
  const char o = needle[other];
  // With at most two bytes the pair is the whole needle.
  const bool whole = n <= 2;
  if (from > last) return SIZE_MAX;
  std::size_t p = from;
#if defined(__SSE2__)
  if (last - from >= 15) {
    const __m128i rv = _mm_set1_epi8(r);
    const __m128i ov = _mm_set1_epi8(o);
    // The starts of one block; its last load ends at p + 15 + max(rare, other) <= last + n - 1.
    const auto block = [&](std::size_t at) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + at + rare));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + at + other));
      return static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, rv), _mm_cmpeq_epi8(b, ov))));
    };
    for (;;) {
      // The last block overlaps the one before; the starts already tested are masked off.
      const std::size_t at = last - p >= 15 ? p : last - 15;
      unsigned mask = block(at) >> (p - at);
      while (mask != 0) {
        const std::size_t cand = p + static_cast<std::size_t>(__builtin_ctz(mask));
        if (whole || std::memcmp(base + cand, needle.data(), n) == 0) return cand;
        mask &= mask - 1;
      }
      if (at + 15 >= last) return SIZE_MAX;
      p = at + 16;
    }
  }
#endif
  for (; p <= last; ++p) {
    if (base[p + rare] == r && base[p + other] == o && (whole || std::memcmp(base + p, needle.data(), n) == 0)) {
      return p;
    }
  }
  return SIZE_MAX;
}

}  // namespace qdb
