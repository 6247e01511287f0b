#include "text/base64.h"

#include <array>
#include <bit>
#include <cstring>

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
  // Room for the eight-byte stores of the fast path, trimmed at the end.
  out.resize(at + text.size() / 4 * 3 + 8);
  char* o = out.data() + at;
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto* end = p + text.size();
  // Whole groups of four symbols first, the common case.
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
