/*
 * Turns an address as typed into a TLS mode plus "host:port", or into a message for the user.
 * parse_bolt_url trims the text, takes off the scheme and then the closing slashes, refuses
 * characters a plain address cannot hold, and only then reads brackets, host and port; each step
 * relies on the ones before it. check_bolt_url runs the same parse and writes the result back as
 * text. No state is kept and no host is looked up.
 */
#include "client/bolt_url.h"

#include <algorithm>

namespace qdb::app {
namespace {

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
           return l(x) == l(y);
         });
}

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// A decimal port from 1 to 65535.
bool valid_port(std::string_view port) {
  // At most five digits get through, so the sum below reaches 99999 at the highest and cannot
  // overflow. Leading zeros count towards the five: "00080" is port 80, "000080" is refused.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  std::uint32_t n = 0;
  for (char c : port) n = n * 10 + static_cast<std::uint32_t>(c - '0');
  return n >= 1 && n <= 65535;
}

}  // namespace

Fallible<BoltAddress> parse_bolt_url(std::string_view text) {
  text = trim(text);
  BoltAddress out;
  std::string_view address = text;
  if (const auto sep = text.find("://"); sep != std::string_view::npos) {
    const std::string_view scheme = text.substr(0, sep);
    address = text.substr(sep + 3);
    if (equals_ascii_ci(scheme, "bolt") || equals_ascii_ci(scheme, "neo4j")) {
      out.tls = TlsMode::None;
    } else if (equals_ascii_ci(scheme, "bolt+s") || equals_ascii_ci(scheme, "neo4j+s")) {
      out.tls = TlsMode::Verified;
    } else if (equals_ascii_ci(scheme, "bolt+ssc") || equals_ascii_ci(scheme, "neo4j+ssc")) {
      out.tls = TlsMode::AnyCertificate;
    } else {
      return fail("use a bolt://, bolt+s:// or bolt+ssc:// address");
    }
  }
  while (!address.empty() && address.back() == '/') address.remove_suffix(1);
  if (address.empty()) return fail("enter a Bolt instance address");
  // Closing slashes are already gone, so "host/" gets past this while "host/db" is refused.
  if (address.find_first_of("/?#@") != std::string_view::npos) {
    return fail("use a plain bolt://host:port address without credentials or a path");
  }
  if (address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return fail("invalid bracketed IPv6 address");
    if (close + 1 < address.size() && address[close + 1] != ':') return fail("invalid IPv6 Bolt address");
    // Checked here rather than at connect, so no form stores an address that
    // can never be reached.
    if (close == 1 || (close + 1 < address.size() && !valid_port(address.substr(close + 2)))) {
      return fail("invalid Bolt host or port");
    }
    // Nothing after the bracket means no port was given: "[::1]" becomes "[::1]:7687", while
    // "[::1]:" was refused above for its empty port.
    out.address = close + 1 == address.size() ? std::string(address) + ":7687" : std::string(address);
    return out;
  }
  // Outside brackets the colons decide: none is a bare host, one splits host from port, and more
  // are taken for an unbracketed IPv6 address, whose port could not be told apart.
  const auto colons = std::count(address.begin(), address.end(), ':');
  if (colons == 0) {
    out.address = std::string(address) + ":7687";
  } else if (colons == 1) {
    const auto colon = address.find(':');
    const std::string_view host = address.substr(0, colon);
    const std::string_view port = address.substr(colon + 1);
    if (host.empty() || !valid_port(port)) return fail("invalid Bolt host or port");
    out.address = std::string(address);
  } else {
    return fail("wrap IPv6 addresses in [brackets]");
  }
  return out;
}

// The neo4j schemes come back as their bolt counterparts and the port is written out. Its own
// output, passed in again, gives the same text.
Fallible<std::string> check_bolt_url(std::string_view text) {
  auto parsed = parse_bolt_url(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const char* scheme = parsed->tls == TlsMode::Verified ? "bolt+s" : parsed->tls == TlsMode::AnyCertificate ? "bolt+ssc" : "bolt";
  return std::string(scheme) + "://" + parsed->address;
}

}  // namespace qdb::app
