#include "text/base64.h"

#include <array>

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

}  // namespace

void base64_encode(std::span<const std::uint8_t> b, std::string& out) {
  const std::size_t at = out.size();
  out.resize(at + (b.size() + 2) / 3 * 4);
  char* o = out.data() + at;
  std::size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    const std::uint32_t n = (std::uint32_t{b[i]} << 16) | (std::uint32_t{b[i + 1]} << 8) | b[i + 2];
    o[0] = kBase64Alphabet[n >> 18];
    o[1] = kBase64Alphabet[(n >> 12) & 63];
    o[2] = kBase64Alphabet[(n >> 6) & 63];
    o[3] = kBase64Alphabet[n & 63];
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
  out.resize(at + text.size() / 4 * 3 + 3);
  char* o = out.data() + at;
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto* end = p + text.size();
  // Whole groups of four symbols first, the common case.
  while (end - p >= 4) {
    const std::uint32_t a = kDecode[p[0]], b = kDecode[p[1]], c = kDecode[p[2]], d = kDecode[p[3]];
    if ((a | b | c | d) >= 64) break;
    const std::uint32_t n = (a << 18) | (b << 12) | (c << 6) | d;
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
