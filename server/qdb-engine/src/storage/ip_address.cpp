#include "storage/ip_address.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

namespace qdb {
namespace {

bool starts_with_bytes(const IpAddress& a, std::initializer_list<std::uint8_t> prefix) {
  return std::equal(prefix.begin(), prefix.end(), a.bytes.begin());
}

bool in_v4(const IpAddress& a, std::uint8_t b0, std::uint8_t b1, unsigned prefix) {
  return IpRange{IpAddress::v4_of(b0, b1, 0, 0), prefix}.contains(a);
}

}  // namespace

IpAddress IpAddress::unmapped() const {
  if (!v6) return *this;
  const bool mapped = starts_with_bytes(*this, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff});
  const bool translated = starts_with_bytes(*this, {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0});
  if (!mapped && !translated) return *this;
  return v4_of(bytes[12], bytes[13], bytes[14], bytes[15]);
}

std::string IpAddress::text() const {
  char out[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), out, sizeof out);
  return out;
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string s(text);
  IpAddress a;
  if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) return a;
  a.v6 = true;
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

bool IpRange::contains(const IpAddress& a) const {
  const IpAddress x = a.unmapped();
  const IpAddress n = network.unmapped();
  if (x.v6 != n.v6) return false;
  unsigned left = prefix;
  for (std::size_t i = 0; left > 0; ++i) {
    const unsigned bits = std::min(left, 8u);
    const auto mask = static_cast<std::uint8_t>(0xFF << (8 - bits));
    if ((x.bytes[i] & mask) != (n.bytes[i] & mask)) return false;
    left -= bits;
  }
  return true;
}

std::optional<IpRange> parse_ip_range(std::string_view text) {
  const std::size_t slash = text.find('/');
  const auto network = parse_ip_address(text.substr(0, slash));
  if (!network) return std::nullopt;
  // A mapped network is written as IPv6 but compared as IPv4.
  const IpAddress plain = network->unmapped();
  const unsigned width = plain.v6 ? 128 : 32;
  if (slash == std::string_view::npos) return IpRange{plain, width};
  const std::string_view digits = text.substr(slash + 1);
  unsigned prefix = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  const unsigned shift = network->v6 && !plain.v6 ? 96 : 0;
  if (prefix < shift || prefix - shift > width) return std::nullopt;
  return IpRange{plain, prefix - shift};
}

namespace {

IpKind v4_kind(const IpAddress& a) {
  if (a.bytes[0] == 127) return IpKind::Loopback;
  if (a.bytes[0] == 0) return IpKind::Unspecified;
  if (a.bytes[0] == 10 || in_v4(a, 172, 16, 12) || in_v4(a, 192, 168, 16) || in_v4(a, 100, 64, 10)) {
    return IpKind::Private;
  }
  if (in_v4(a, 169, 254, 16)) return IpKind::LinkLocal;
  return IpKind::Public;
}

IpAddress v4_at(const IpAddress& a, std::initializer_list<std::size_t> at, std::uint8_t flip = 0) {
  IpAddress v4;
  std::size_t i = 0;
  for (const std::size_t k : at) v4.bytes[i++] = static_cast<std::uint8_t>(a.bytes[k] ^ flip);
  return v4;
}

// Every IPv4 address an IPv6 one carries, in any form some tunnel or
// translator delivers to that IPv4 host: IPv4-compatible (::a.b.c.d),
// IPv4-translated (::ffff:0:a.b.c.d), the local-use translation prefix
// 64:ff9b:1::/48 at each prefix length it may be run with, 6to4 (2002::/16),
// Teredo (2001::/32: its server, and its client stored inverted) and an
// ISATAP interface identifier (…:0:5efe:a.b.c.d, also 200:5efe). The mapped
// and the well-known translation forms are unmapped() already.
std::vector<IpAddress> embedded_v4(const IpAddress& a) {
  std::vector<IpAddress> out;
  if (starts_with_bytes(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) ||
      starts_with_bytes(a, {0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0})) {
    out.push_back(v4_at(a, {12, 13, 14, 15}));
  }
  if (starts_with_bytes(a, {0, 0x64, 0xff, 0x9b, 0, 1})) {
    // The /96 form first, the usual one; then /48, /56, /64, /72 and /80,
    // which skip the reserved octet 8.
    out.push_back(v4_at(a, {12, 13, 14, 15}));
    out.push_back(v4_at(a, {6, 7, 9, 10}));
    out.push_back(v4_at(a, {7, 9, 10, 11}));
    out.push_back(v4_at(a, {9, 10, 11, 12}));
    out.push_back(v4_at(a, {10, 11, 12, 13}));
    out.push_back(v4_at(a, {11, 12, 13, 14}));
  }
  if (starts_with_bytes(a, {0x20, 0x02})) out.push_back(v4_at(a, {2, 3, 4, 5}));
  if (starts_with_bytes(a, {0x20, 0x01, 0, 0})) {
    out.push_back(v4_at(a, {4, 5, 6, 7}));
    out.push_back(v4_at(a, {12, 13, 14, 15}, 0xff));
  }
  if ((a.bytes[8] == 0 || a.bytes[8] == 2) && a.bytes[9] == 0 && a.bytes[10] == 0x5e && a.bytes[11] == 0xfe) {
    out.push_back(v4_at(a, {12, 13, 14, 15}));
  }
  return out;
}

}  // namespace

IpKind ip_kind(const IpAddress& address) {
  const IpAddress a = address.unmapped();
  if (!a.v6) return v4_kind(a);
  static constexpr std::array<std::uint8_t, 16> kZero{};
  std::array<std::uint8_t, 16> one{};
  one[15] = 1;
  if (a.bytes == kZero) return IpKind::Unspecified;
  if (a.bytes == one) return IpKind::Loopback;
  if ((a.bytes[0] & 0xFE) == 0xFC) return IpKind::Private;                       // fc00::/7
  if (a.bytes[0] == 0xFE && (a.bytes[1] & 0xC0) == 0xC0) return IpKind::Private;  // fec0::/10
  if (a.bytes[0] == 0xFE && (a.bytes[1] & 0xC0) == 0x80) return IpKind::LinkLocal;  // fe80::/10
  // An address that reaches a refused IPv4 host through a tunnel or a
  // translator is refused as that host.
  for (const IpAddress& v4 : embedded_v4(a)) {
    if (const IpKind k = v4_kind(v4); k != IpKind::Public) return k;
  }
  return IpKind::Public;
}

const char* ip_kind_name(IpKind k) {
  switch (k) {
    case IpKind::Public:
      return "public";
    case IpKind::Loopback:
      return "loopback";
    case IpKind::Private:
      return "private";
    case IpKind::LinkLocal:
      return "link-local";
    case IpKind::Unspecified:
      return "unspecified";
  }
  return "public";
}

}  // namespace qdb
