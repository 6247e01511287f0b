// load_hosts.h: LoadHosts, which places an http:// source of LOAD CSV (and
// of the JSON loading procedures) may reach, from QDB_LOAD_ALLOWED_HOSTS.
//
// With an empty list, any host whose every address is public: loopback,
// private, link-local and unspecified addresses (IPv4 inside IPv6 judged as
// IPv4) and the name "localhost" are refused, so a statement cannot make the
// server read its own metrics page or a service on its private network.
// With a list, only what it names: a host name (the URL's host, any letter
// case), an address, or a CIDR range of addresses, at any address kind.
// Addresses are judged as resolved, one by one, just before each is
// connected to (TcpStream::connect's check). Plain value; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "storage/ip_address.h"
#include "util/error.h"

namespace qdb::exec {

// An entry of the list: a host name (letters, digits, '-', '_', '.'), an
// address (IPv6 also in brackets), or an address and a prefix length.
bool valid_host_entry(std::string_view entry);

class LoadHosts {
 public:
  explicit LoadHosts(const std::vector<std::string>& allowed);

  // Before the host is resolved: refuses what no address can let through,
  // without a lookup. `host` is the URL's host as written (without
  // brackets), `url` the source as given; both appear in the refusal.
  Result<> admit_name(std::string_view host, std::string_view url) const;
  // One address the host resolved to.
  Result<> admit_address(std::string_view host, std::string_view url, const IpAddress& address) const;

 private:
  bool named(std::string_view host) const;

  std::vector<std::string> names_;
  std::vector<IpRange> ranges_;
};

}  // namespace qdb::exec
