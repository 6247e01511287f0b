/*
 * Sorts the allow-list into names and address ranges, then judges a source in two steps:
 * admit_name before the host is looked up, admit_address for an address it resolved to. While both
 * lists are empty the rule is "public addresses only"; a single entry of either sort replaces it
 * with "only what is listed". No method changes the lists after construction, so the const checks
 * read them without a lock.
 */
#include "query/exec/load_hosts.h"

#include "util/ascii.h"

#include <algorithm>

namespace qdb::exec {
namespace {

bool host_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

// "localhost" and the names beneath it (RFC 6761) stand for this machine
// whatever a resolver makes of them.
bool is_localhost(std::string_view host) {
  // One trailing dot is dropped first, so "LocalHost." is compared as "localhost".
  const std::string h = ascii_lower(host.ends_with('.') ? host.substr(0, host.size() - 1) : host);
  return h == "localhost" || h.ends_with(".localhost");
}

EngineError refused(std::string_view url, std::string_view host, bool literal, IpKind kind) {
  const char* name = ip_kind_name(kind);
  const char* article = name[0] == 'u' ? "an" : "a";
  return query_error("LOAD CSV from {} refused: {} {} {} {} address; allow it with QDB_LOAD_ALLOWED_HOSTS", url, host,
                     literal ? "is" : "resolves to", article, name);
}

EngineError not_listed(std::string_view host) {
  return query_error("LOAD CSV: host '{}' is not in QDB_LOAD_ALLOWED_HOSTS", host);
}

}  // namespace

bool valid_host_entry(std::string_view entry) {
  if (entry.empty()) return false;
  // Ranges come first because ':' and '/' in an IPv6 address or a prefix length would fail the
  // host name test below.
  if (parse_ip_range(entry)) return true;
  return std::ranges::all_of(entry, host_name_char);
}

LoadHosts::LoadHosts(const std::vector<std::string>& allowed) {
  for (const std::string& entry : allowed) {
    if (auto range = parse_ip_range(entry)) {
      ranges_.push_back(*range);
    } else {
      // Lowered once here; named() then lowers only the host it is asked about.
      names_.push_back(ascii_lower(entry));
    }
  }
}

bool LoadHosts::named(std::string_view host) const { return std::ranges::find(names_, ascii_lower(host)) != names_.end(); }

Result<> LoadHosts::admit_name(std::string_view host, std::string_view url) const {
  if (names_.empty() && ranges_.empty()) {
    if (is_localhost(host)) return Unexpected(refused(url, host, true, IpKind::Loopback));
    return {};
  }
  if (named(host) || !ranges_.empty()) return {};
  return Unexpected(not_listed(host));
}

Result<> LoadHosts::admit_address(std::string_view host, std::string_view url, const IpAddress& address) const {
  if (names_.empty() && ranges_.empty()) {
    const IpKind kind = ip_kind(address);
    if (kind == IpKind::Public) return {};
    return Unexpected(refused(url, host, parse_ip_address(host).has_value(), kind));
  }
  // A listed name admits its addresses of whatever kind, private ones included, without a look at
  // the ranges.
  if (named(host)) return {};
  if (std::ranges::any_of(ranges_, [&](const IpRange& r) { return r.contains(address); })) return {};
  return Unexpected(not_listed(host));
}

}  // namespace qdb::exec
