#include "text/base64.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace qdb {
namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0-63 for a symbol, kSkip for the white space that is passed over, kEnd for
// `=`, kBad for everything else.
constexpr std::uint8_t kSkip = 64;
constexpr std::uint8_t kEnd = 65;
constexpr std::uint8_t kBad = 66;

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& e : t) e = kBad;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<std::uint8_t>(kBase64Alphabet[i])] = i;
  for (const char c : {'\t', '\n', '\r', ' '}) t[static_cast<std::uint8_t>(c)] = kSkip;
  t['='] = kEnd;
  return t;
}

constexpr std::array<std::uint8_t, 256> kDecode = make_decode_table();

// Two symbols per 12 bits, in memory order, so three bytes take two lookups.
constexpr std::array<std::uint16_t, 4096> make_pair_table() {
  std::array<std::uint16_t, 4096> t{};
  for (std::size_t i = 0; i < 4096; ++i) {
    const auto first = static_cast<std::uint8_t>(kBase64Alphabet[i >> 6]);
    const auto second = static_cast<std::uint8_t>(kBase64Alphabet[i & 63]);
    t[i] = static_cast<std::uint16_t>(first | second << 8);
  }
  return t;
}
constexpr std::array<std::uint16_t, 4096> kPairs16 = make_pair_table();

// A symbol's six bits already at their place in a group's 24 bits, or
// kBadBits for anything but a symbol, so a group of four takes four lookups
// and one test.
constexpr std::uint32_t kBadBits = 1u << 24;
constexpr std::array<std::uint32_t, 256> make_shifted_table(int shift) {
  std::array<std::uint32_t, 256> t{};
  for (std::size_t i = 0; i < 256; ++i) t[i] = kDecode[i] < 64 ? std::uint32_t{kDecode[i]} << shift : kBadBits;
  return t;
}
constexpr std::array<std::uint32_t, 256> kAt18 = make_shifted_table(18);
constexpr std::array<std::uint32_t, 256> kAt12 = make_shifted_table(12);
constexpr std::array<std::uint32_t, 256> kAt6 = make_shifted_table(6);
constexpr std::array<std::uint32_t, 256> kAt0 = make_shifted_table(0);

// The fast paths read and write words in little-endian order.
static_assert(std::endian::native == std::endian::little);

#if defined(__x86_64__)
// Sixteen symbols at a time into twelve bytes, while 16 symbols can be read
// and 16 bytes written. Stops at the first block holding anything but a
// symbol (white space, padding, a bad byte), which the scalar paths handle.
// SSSE3 is checked at run time, since the build targets plain x86-64.
//
// A byte is a symbol when the classes its low nibble allows meet the class
// of its high nibble (one bit per high nibble 2..7); the high nibble also
// gives the offset to its sextet, with '/' the one exception in its row.
__attribute__((target("ssse3"))) std::size_t decode_blocks_ssse3(const std::uint8_t*& in, const std::uint8_t* end,
                                                                  char* out) {
  const std::uint8_t* p = in;
  char* o = out;
  const __m128i low_classes = _mm_setr_epi8(0x2A, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3E, 0x3C, 0x15,
                                            0x14, 0x14, 0x14, 0x15);
  const __m128i high_class = _mm_setr_epi8(0, 0, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i high_offset = _mm_setr_epi8(0, 0, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i slash = _mm_set1_epi8('/');
  const __m128i slash_offset = _mm_set1_epi8(-3);
  const __m128i pack_pairs = _mm_set1_epi32(0x01400140);
  const __m128i pack_quads = _mm_set1_epi32(0x00011000);
  const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hi = _mm_and_si128(_mm_srli_epi32(x, 4), nibble);
    const __m128i lo = _mm_and_si128(x, nibble);
    const __m128i classes = _mm_and_si128(_mm_shuffle_epi8(low_classes, lo), _mm_shuffle_epi8(high_class, hi));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(classes, _mm_setzero_si128())) != 0) break;
    const __m128i offset = _mm_add_epi8(_mm_shuffle_epi8(high_offset, hi),
                                        _mm_and_si128(_mm_cmpeq_epi8(x, slash), slash_offset));
    const __m128i sextets = _mm_add_epi8(x, offset);
    // Pairs of sextets into 12 bits, pairs of those into 24, then the three
    // bytes of each group in memory order.
    const __m128i groups = _mm_madd_epi16(_mm_maddubs_epi16(sextets, pack_pairs), pack_quads);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(groups, order));
    o += 12;
    p += 16;
  }
  in = p;
  return static_cast<std::size_t>(o - out);
}

bool has_ssse3() {
  static const bool yes = __builtin_cpu_supports("ssse3");
  return yes;
}
#endif

}  // namespace

void base64_encode(std::span<const std::uint8_t> b, std::string& out) {
  const std::size_t at = out.size();
  out.resize(at + (b.size() + 2) / 3 * 4);
  char* o = out.data() + at;
  std::size_t i = 0;
  // Six bytes at a time from one eight-byte load, while eight can be read.
  for (; i + 8 <= b.size(); i += 6) {
    std::uint64_t w;
    std::memcpy(&w, b.data() + i, 8);
    w = __builtin_bswap64(w);
    const std::uint16_t c0 = kPairs16[(w >> 52) & 4095], c1 = kPairs16[(w >> 40) & 4095];
    const std::uint16_t c2 = kPairs16[(w >> 28) & 4095], c3 = kPairs16[(w >> 16) & 4095];
    const std::uint64_t out8 = std::uint64_t{c0} | std::uint64_t{c1} << 16 | std::uint64_t{c2} << 32 |
                               std::uint64_t{c3} << 48;
    std::memcpy(o, &out8, 8);
    o += 8;
  }
  for (; i + 3 <= b.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{b[i]} << 16) | (std::uint32_t{b[i + 1]} << 8) | b[i + 2];
    std::memcpy(o, &kPairs16[n >> 12], 2);
    std::memcpy(o + 2, &kPairs16[n & 4095], 2);
    o += 4;
  }
  if (i < b.size()) {
    const bool two = i + 1 < b.size();
    const std::uint32_t n = (std::uint32_t{b[i]} << 16) | (two ? std::uint32_t{b[i + 1]} << 8 : 0);
    o[0] = kBase64Alphabet[n >> 18];
    o[1] = kBase64Alphabet[(n >> 12) & 63];
    o[2] = two ? kBase64Alphabet[(n >> 6) & 63] : '=';
    o[3] = '=';
  }
}

bool base64_decode(std::string_view text, std::string& out) {
  const std::size_t at = out.size();
  // Room for the 16-byte stores of the fast paths, trimmed at the end.
  out.resize(at + text.size() / 4 * 3 + 16);
  char* o = out.data() + at;
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto* end = p + text.size();
  // Whole groups of four symbols first, the common case.
#if defined(__x86_64__)
  if (has_ssse3()) o += decode_blocks_ssse3(p, end, o);
#endif
  // Two groups at a time, six bytes written by one eight-byte store.
  while (end - p >= 8) {
    const std::uint32_t n = kAt18[p[0]] | kAt12[p[1]] | kAt6[p[2]] | kAt0[p[3]];
    const std::uint32_t m = kAt18[p[4]] | kAt12[p[5]] | kAt6[p[6]] | kAt0[p[7]];
    if ((n | m) & kBadBits) break;
    const std::uint64_t w = __builtin_bswap64((std::uint64_t{n} << 40) | (std::uint64_t{m} << 16));
    std::memcpy(o, &w, 8);
    o += 6;
    p += 8;
  }
  while (end - p >= 4) {
    const std::uint32_t n = kAt18[p[0]] | kAt12[p[1]] | kAt6[p[2]] | kAt0[p[3]];
    if (n & kBadBits) break;
    o[0] = static_cast<char>(n >> 16);
    o[1] = static_cast<char>(n >> 8);
    o[2] = static_cast<char>(n);
    o += 3;
    p += 4;
  }
  std::uint32_t bits = 0;
  int held = 0;
  for (; p < end; ++p) {
    const std::uint8_t s = kDecode[*p];
    if (s == kSkip) continue;
    if (s == kEnd) break;
    if (s == kBad) {
      out.resize(at);
      return false;
    }
    bits = (bits << 6) | s;
    held += 6;
    if (held >= 8) {
      held -= 8;
      *o++ = static_cast<char>(bits >> held);
      bits &= (1u << held) - 1;
    }
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return true;
}

}  // namespace qdb
