#include <openssl/crypto.h>

#include <fmt/format.h>

#include "session/session.h"

namespace qdb::session {

namespace {

// What a trusted front may name as its caller's address: an IPv4 or IPv6
// address as text, nothing longer.
bool address_text(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (const char c : s) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' ||
                    c == ':' || c == '[' || c == ']' || c == '%';
    if (!ok) return false;
  }
  return true;
}

// "host:port" or "[v6]:port" without the port: a client takes a new port
// for every connection, so failed logins are counted per host.
std::string_view peer_host(std::string_view peer) {
  const std::size_t colon = peer.rfind(':');
  if (colon == std::string_view::npos || (peer.front() != '[' && peer.find(':') != colon)) return peer;
  return peer.substr(0, colon);
}

// The user name and password of a basic-scheme map; none for anything else.
std::optional<std::pair<std::string, std::string>> basic_credentials(const BoltValue::List& fields) {
  if (fields.size() != 1 || !fields[0].is(BoltValue::Kind::Map)) return std::nullopt;
  const auto& map = fields[0];
  const BoltValue* scheme = map.map_get("scheme");
  if (scheme == nullptr || !scheme->is(BoltValue::Kind::String) || scheme->as_string() != "basic") return std::nullopt;
  const BoltValue* principal = map.map_get("principal");
  const BoltValue* credentials = map.map_get("credentials");
  if (principal == nullptr || !principal->is(BoltValue::Kind::String) || credentials == nullptr ||
      !credentials->is(BoltValue::Kind::String)) {
    return std::nullopt;
  }
  return std::pair{principal->as_string(), credentials->as_string()};
}

// Where the sign-in back-off counts this sign-in: the peer's host; or,
// when the map presents the server's forwarding key, the caller address the
// front names, marked as reached through that front, so the front's callers
// share no back-off with the front's own host. Without the key the name is
// ignored: a client cannot choose where its failures are counted.
std::string sign_in_place(const BoltValue::List& fields, std::string_view host, const std::optional<std::string>& key) {
  if (!key || fields.size() != 1 || !fields[0].is(BoltValue::Kind::Map)) return std::string(host);
  const BoltValue* caller = fields[0].map_get("qdb_forwarded_for");
  const BoltValue* given = fields[0].map_get("qdb_forward_key");
  if (caller == nullptr || given == nullptr || !caller->is(BoltValue::Kind::String) ||
      !given->is(BoltValue::Kind::String) || !address_text(caller->as_string())) {
    return std::string(host);
  }
  const std::string& g = given->as_string();
  if (g.size() != key->size() || CRYPTO_memcmp(g.data(), key->data(), g.size()) != 0) return std::string(host);
  return fmt::format("{} via {}", caller->as_string(), host);
}

}  // namespace

IoResult<Session::AuthOutcome> Session::authenticate(Transport& t, const BoltValue::List& fields) {
  // A connection displaced while its credentials were on the way has its
  // socket shut down already: nothing to answer.
  if (slot_id && !server_state->slots.signing_in(*slot_id)) return AuthOutcome::Refused;
  std::optional<server::Principal> accepted;
  if (auto creds = basic_credentials(fields)) {
    // Every cause of a refusal looks the same to the client.
    const std::string place = sign_in_place(fields, peer_host(peer), server_state->forwarded_sign_in_key);
    if (auto p = manager->authenticate(creds->first, creds->second, place)) accepted = std::move(*p);
  }
  if (!accepted) {
    server_state->metrics.auth_failures.fetch_add(1, std::memory_order_relaxed);
    if (auto w = send_failure(t, status::kUnauthorized, "invalid credentials"); !w) {
      return std::unexpected(std::move(w.error()));
    }
    return AuthOutcome::Refused;
  }
  if (slot_id) {
    const bool admin = manager->is_administrator(*accepted);
    if (auto refusal = server_state->slots.sign_in(*slot_id, accepted->user, admin)) {
      if (auto w = send_failure(t, status::kForbidden, *refusal); !w) return std::unexpected(std::move(w.error()));
      return AuthOutcome::Refused;
    }
  }
  user = accepted->user;
  // A failed home lookup does not refuse the sign-in: the default serves.
  auto home = manager->home_database(*accepted);
  home_database = home ? std::move(*home) : manager->default_database_name();
  principal = std::move(accepted);
  authenticated = true;
  return AuthOutcome::Authenticated;
}

}  // namespace qdb::session
