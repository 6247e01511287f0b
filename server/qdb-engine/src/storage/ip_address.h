// ip_address.h: IpAddress, one IPv4 or IPv6 address as bytes, with its text
// forms, the ranges it may fall in, and the kind of place it reaches
// (loopback, private, link-local...), so what LOAD CSV connects to can be
// judged by the address itself rather than by the name that led there.
// Plain values; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qdb {

struct IpAddress {
  bool v6 = false;
  // IPv4 in the first 4 bytes, the rest zero.
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4_of(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddress ip;
    ip.bytes = {a, b, c, d};
    return ip;
  }
  // An IPv6 address that carries an IPv4 one (::ffff:a.b.c.d, and the
  // translation prefix 64:ff9b::/96) as that IPv4 address; others as they
  // are. Both forms reach the IPv4 host.
  IpAddress unmapped() const;
  // "127.0.0.1", "::1".
  std::string text() const;
  bool operator==(const IpAddress&) const = default;
};

// A literal address: dotted IPv4 ("10.0.0.7") or IPv6 ("fe80::1"), the
// IPv6 one also in brackets. Strict: no short or numeric IPv4 forms.
std::optional<IpAddress> parse_ip_address(std::string_view text);

// An address and a prefix length: "10.0.0.0/8", "fd00::/8"; a bare
// address is its own /32 or /128.
struct IpRange {
  IpAddress network;
  unsigned prefix = 0;
  bool contains(const IpAddress& a) const;
};
std::optional<IpRange> parse_ip_range(std::string_view text);

// Where an address leads. Public is everything not named here.
enum class IpKind : std::uint8_t { Public, Loopback, Private, LinkLocal, Unspecified };
// 127/8 and ::1; 10/8, 172.16/12, 192.168/16, 100.64/10 (carrier NAT),
// fc00::/7 and fec0::/10; 169.254/16 and fe80::/10; 0/8 and :: (which
// reach the local host). An IPv6 address that carries an IPv4 one in any
// tunnel or translation form (mapped, compatible, translated, NAT64, 6to4,
// Teredo, ISATAP) takes the kind of that IPv4 address when it is not public.
IpKind ip_kind(const IpAddress& a);
// "loopback", "private", "link-local", "unspecified"; "public".
const char* ip_kind_name(IpKind k);

}  // namespace qdb
