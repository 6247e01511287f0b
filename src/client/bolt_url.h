// bolt_url.h: the Bolt addresses users type into the connection form,
// checked and brought to one normal form before anything connects. Pure
// functions; safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "files/json.h"

namespace qdb::app {

enum class TlsMode : std::uint8_t { None, Verified, AnyCertificate };

struct BoltAddress {
  TlsMode tls = TlsMode::None;
  std::string address;  // "host:port"; an IPv6 host keeps its brackets
  bool operator==(const BoltAddress&) const = default;
};

// bolt://, bolt+s://, bolt+ssc:// (or their neo4j forms, any case) or a bare
// address; port 7687 when none is given. No credentials, paths, queries.
Fallible<BoltAddress> parse_bolt_url(std::string_view text);
// "{scheme}://{host:port}" with the canonical scheme bolt, bolt+s or
// bolt+ssc.
Fallible<std::string> check_bolt_url(std::string_view text);

}  // namespace qdb::app
