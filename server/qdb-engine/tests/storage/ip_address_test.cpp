// IpAddress: the kind of every range's edges (the first and last address
// inside, the neighbours outside), IPv4 carried in IPv6, and the text forms
// of addresses and ranges, malformed ones included.
#include "storage/ip_address.h"

#include <gtest/gtest.h>

#include <string>

namespace qdb {
namespace QDB_FILE_LOCAL {

TEST(IpAddress, KindsAtTheEdgesOfEachRange) {
  struct Case {
    const char* address;
    IpKind kind;
  };
  const Case cases[] = {
      {"127.0.0.1", IpKind::Loopback},         {"127.255.255.255", IpKind::Loopback},
      {"126.255.255.255", IpKind::Public},     {"128.0.0.0", IpKind::Public},
      {"0.0.0.0", IpKind::Unspecified},        {"0.255.255.255", IpKind::Unspecified},
      {"1.0.0.0", IpKind::Public},             {"10.0.0.0", IpKind::Private},
      {"10.255.255.255", IpKind::Private},     {"11.0.0.0", IpKind::Public},
      {"9.255.255.255", IpKind::Public},       {"172.16.0.0", IpKind::Private},
      {"172.31.255.255", IpKind::Private},     {"172.15.255.255", IpKind::Public},
      {"172.32.0.0", IpKind::Public},          {"192.168.0.0", IpKind::Private},
      {"192.168.255.255", IpKind::Private},    {"192.169.0.0", IpKind::Public},
      {"192.167.255.255", IpKind::Public},     {"100.64.0.0", IpKind::Private},
      {"100.127.255.255", IpKind::Private},    {"100.63.255.255", IpKind::Public},
      {"100.128.0.0", IpKind::Public},         {"169.254.0.0", IpKind::LinkLocal},
      {"169.254.255.255", IpKind::LinkLocal},  {"169.253.255.255", IpKind::Public},
      {"169.255.0.0", IpKind::Public},         {"8.8.8.8", IpKind::Public},
      {"::1", IpKind::Loopback},               {"::2", IpKind::Unspecified},
      {"::", IpKind::Unspecified},             {"fc00::", IpKind::Private},
      {"fdff:ffff::ffff", IpKind::Private},    {"fbff::1", IpKind::Public},
      {"fe80::", IpKind::LinkLocal},           {"febf:ffff::", IpKind::LinkLocal},
      {"fec0::1", IpKind::Private},            {"fe7f::1", IpKind::Public},
      {"ff02::1", IpKind::Public},             {"2001:db8::1", IpKind::Public},
      {"::ffff:127.0.0.1", IpKind::Loopback},  {"::ffff:10.9.8.7", IpKind::Private},
      {"::ffff:169.254.1.1", IpKind::LinkLocal}, {"::ffff:0.0.0.0", IpKind::Unspecified},
      {"::ffff:8.8.8.8", IpKind::Public},      {"64:ff9b::c0a8:101", IpKind::Private},
      {"64:ff9b::808:808", IpKind::Public},    {"[::1]", IpKind::Loopback},
      // Every other form that carries IPv4 is judged by what it carries.
      {"::127.0.0.1", IpKind::Loopback},       {"::10.1.2.3", IpKind::Private},
      {"::8.8.8.8", IpKind::Public},           {"::ffff:0:127.0.0.1", IpKind::Loopback},
      {"::ffff:0:8.8.8.8", IpKind::Public},    {"64:ff9b:1::7f00:1", IpKind::Loopback},
      {"64:ff9b:1:7f00:1:808:808:808", IpKind::Loopback}, {"64:ff9b:1:808:808:808:808:808", IpKind::Public},
      {"2002:7f00:1::1", IpKind::Loopback},    {"2002:a9fe:a9fe::1", IpKind::LinkLocal},
      {"2002:808:808::1", IpKind::Public},     {"2001:0:7f00:1::808:808", IpKind::Loopback},
      {"2001:0:808:808::f7f7:f7f7", IpKind::Public}, {"2001:0:808:808::80ff:fffe", IpKind::Loopback},
      {"2001:db8::5efe:7f00:1", IpKind::Loopback}, {"2001:db8::200:5efe:c0a8:101", IpKind::Private},
      {"2001:db8::5efe:808:808", IpKind::Public},
  };
  // The parse is asserted before the dereference, because reading an empty result would be
  // undefined; a failed row ends the test there.
  for (const Case& c : cases) {
    const auto a = parse_ip_address(c.address);
    ASSERT_TRUE(a) << c.address;
    EXPECT_EQ(ip_kind(*a), c.kind) << c.address << " is " << ip_kind_name(ip_kind(*a));
  }
  // Unwrapping has to give a value equal to a native IPv4 address, not just one of the same kind,
  // and it prints in dotted form.
  EXPECT_EQ(parse_ip_address("::ffff:127.0.0.1")->unmapped(), IpAddress::v4_of(127, 0, 0, 1));
  EXPECT_EQ(parse_ip_address("::ffff:127.0.0.1")->unmapped().text(), "127.0.0.1");
  EXPECT_EQ(parse_ip_address("fe80::1")->text(), "fe80::1");
}

// Parsing is strict in both functions: the whole string must match, so a trailing space, a leading
// zero as in "010", a missing closing bracket or leftover characters after the prefix length are
// refused rather than ignored.
TEST(IpAddress, TextFormsAndRanges) {
  // Only the plain forms are addresses; a resolver's looser forms
  // ("2130706433", "0x7f.1") are names, judged once resolved.
  for (const char* bad : {"", "2130706433", "0x7f.1", "127.1", "010.0.0.1", "1.2.3.4.5", "[::1", "::g", "a.example",
                          "127.0.0.1 "}) {
    EXPECT_FALSE(parse_ip_address(bad)) << bad;
  }
  // Each range is paired with one address it must contain and one it must not, so a range that
  // matches everything or nothing fails too.
  struct Case {
    const char* range;
    const char* inside;
    const char* outside;
  };
  // A range without a slash is that single address. With /12 the top four bits of the second octet
  // count: 31 is 00011111 and shares them with 16, while 32 is 00100000 and does not. The two /0
  // rows show that a range covering one whole family still excludes the other.
  const Case cases[] = {
      {"10.0.0.0/8", "10.200.1.1", "11.0.0.0"},
      {"10.1.2.3", "10.1.2.3", "10.1.2.4"},
      {"172.16.0.0/12", "172.31.0.1", "172.32.0.1"},
      {"0.0.0.0/0", "8.8.8.8", "::1"},
      {"fd00::/8", "fd12::1", "fe00::1"},
      {"::/0", "2001:db8::1", "10.0.0.1"},
      {"[::1]", "::1", "::2"},
      // IPv4 written inside IPv6 covers the IPv4 addresses, both ways.
      {"::ffff:10.0.0.0/104", "10.3.3.3", "11.0.0.0"},
      {"10.0.0.0/8", "::ffff:10.3.3.3", "::ffff:11.0.0.0"},
  };
  for (const Case& c : cases) {
    const auto r = parse_ip_range(c.range);
    ASSERT_TRUE(r) << c.range;
    EXPECT_TRUE(r->contains(*parse_ip_address(c.inside))) << c.range << " " << c.inside;
    EXPECT_FALSE(r->contains(*parse_ip_address(c.outside))) << c.range << " " << c.outside;
  }
  // Prefix lengths stop at 32 for IPv4 and 128 for IPv6. In the mapped form the first 96 bits are
  // the fixed wrapper, so /104 above amounts to an IPv4 /8, whereas /95 would cut into the wrapper
  // and has no IPv4 equivalent.
  for (const char* bad : {"10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/8x", "10.0.0.0/-1", "/8", "a.example/8",
                          "::ffff:10.0.0.0/95"}) {
    EXPECT_FALSE(parse_ip_range(bad)) << bad;
  }
}

}  // namespace
}  // namespace qdb
