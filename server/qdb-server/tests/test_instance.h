// test_instance.h: a stand-in instance for the server's tests: a manager over
// a fixed table of users, a statement runner that answers RETURN of literal
// values and of its parameters, and a raw Bolt client over a socket.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include "bolt/message.h"
#include "bolt/values.h"
#include "server/manager_access.h"
#include "session/statement_runner.h"
#include "wire_test_util.h"

namespace qdb::testing {

using bolt::BoltValue;

// Users with passwords and home databases; a user's stamp changes with its
// password, which ends its open sessions at their next message.
class TestManager : public server::ManagerAccess {
 public:
  struct User {
    std::string password;
    std::optional<std::string> home;
    std::uint64_t stamp = 1;
    bool suspended = false;
  };

  void add_user(const std::string& name, const std::string& password, std::optional<std::string> home = {}) {
    std::lock_guard lock(mu_);
    users_[name] = User{password, std::move(home), 1, false};
  }
  void change_password(const std::string& name, const std::string& password) {
    std::lock_guard lock(mu_);
    auto& u = users_.at(name);
    u.password = password;
    ++u.stamp;
  }

  Result<server::Principal> authenticate(std::string_view user, std::string_view password,
                                         std::string_view /*peer*/) override {
    std::lock_guard lock(mu_);
    auto it = users_.find(std::string(user));
    if (it == users_.end() || it->second.suspended || it->second.password != password) {
      return Unexpected(EngineError::unauthorized("invalid credentials"));
    }
    return server::Principal{it->first, it->second.stamp};
  }
  Result<std::string> home_database(const server::Principal& p) override {
    std::lock_guard lock(mu_);
    auto it = users_.find(p.user);
    if (it == users_.end() || it->second.stamp != p.credential_stamp) {
      return Unexpected(EngineError::unauthorized("session credentials expired; reconnect"));
    }
    return it->second.home.value_or("neo4j");
  }
  Result<server::SessionUser> session_user(const server::Principal& p) override {
    std::lock_guard lock(mu_);
    auto it = users_.find(p.user);
    if (it == users_.end() || it->second.suspended || it->second.stamp != p.credential_stamp) {
      return Unexpected(EngineError::unauthorized("session credentials expired; reconnect"));
    }
    return server::SessionUser{{"admin"}, false};
  }
  std::string default_database_name() const override { return "neo4j"; }
  // Every user may access every database except "secret"; only alice holds
  // execute_admin.
  Result<> require_privilege(const server::Principal& p, std::uint8_t privilege, std::string_view database,
                             std::string_view) override {
    if (privilege == server::kPrivilegeAccess && database != "secret") return {};
    if (privilege == server::kPrivilegeExecuteAdmin && p.user == "alice") return {};
    return Unexpected(EngineError::forbidden(fmt::format("permission {} denied",
                                                         privilege == 0 ? "access" : "execute_admin")));
  }
  Result<> check_requirements(const server::Principal& p, std::string_view database,
                              const Requirements&) override {
    return require_privilege(p, server::kPrivilegeAccess, database, "*");
  }
  std::optional<Result<bool>> classify_security_command(std::string_view) override { return std::nullopt; }
  Result<server::SecurityAnswer> run_security_command(const server::Principal&, std::string_view,
                                                      const ValueMap&) override {
    return Unexpected(EngineError::query("no security commands here"));
  }
  std::vector<std::string> list_databases() override { return {"neo4j", "system"}; }
  std::optional<server::DatabaseCounts> try_database_counts(const std::string& name) override {
    return server::DatabaseCounts{name, 0, 0};
  }

 private:
  std::mutex mu_;
  std::map<std::string, User> users_;
};

// One value of every kind the engine has, as a RETURN would produce them.
inline std::vector<std::pair<std::string, Value>> every_value_kind() {
  const auto node = Value::map(ValueMap({{"_id", Value::integer(1)},
                                         {"_labels", Value::list({Value::string("Person")})},
                                         {"name", Value::string("Ada")}}));
  const auto rel = Value::map(ValueMap({{"_id", Value::integer(7)},
                                        {"_start", Value::integer(1)},
                                        {"_end", Value::integer(2)},
                                        {"_type", Value::string("KNOWS")},
                                        {"since", Value::integer(2020)}}));
  const auto node2 = Value::map(ValueMap({{"_id", Value::integer(2)},
                                          {"_labels", Value::list({Value::string("Person")})},
                                          {"name", Value::string("Bob")}}));
  const auto berlin = TzId::from_name("Europe/Berlin").value();
  return {
      {"null", Value::null()},
      {"bool", Value::boolean(true)},
      {"int", Value::integer(-9007199254740993)},
      {"float", Value::float64(1.5)},
      {"string", Value::string("h\xC3\xA9llo")},
      {"bytes", Value::bytes(std::span<const std::uint8_t>(std::vector<std::uint8_t>{1, 2, 255}))},
      {"list", Value::list({Value::integer(1), Value::string("two")})},
      {"map", Value::map(ValueMap({{"k", Value::integer(1)}}))},
      {"node", node},
      {"relationship", rel},
      {"path", Value::list({node, rel, node2})},
      {"point2d", Value::point(GeoPoint{4326, {1.5, 2.5}})},
      {"point3d", Value::point(GeoPoint{9157, {1, 2, 3}})},
      {"spatial", Value::spatial(SpatialValue{SpatialDomain::Geometry, 7203, 2, SharedBytes(std::string_view("wkb"))})},
      {"datetime", Value::datetime(DateTimeVal{1704063600, 123, 3600, std::nullopt})},
      {"zoned", Value::datetime(DateTimeVal::from_instant_in_zone(1704063600, 0, berlin).value())},
      {"date", Value::date(DateVal{19723})},
      {"localtime", Value::local_time(LocalTimeVal{3'600'000'000'123})},
      {"time", Value::time(TimeVal{3'600'000'000'000, -7200})},
      {"localdatetime", Value::local_datetime(LocalDateTimeVal{1704067200, 5})},
      {"duration", Value::duration(DurationVal{14, 3, 7200, 5})},
      {"decimal", Value::decimal(DecimalVal::parse("12345678901234567890.12").value())},
      {"table", Value::table(TableVal{TableVal::OfType{"Orders"}})},
  };
}

// Answers a few fixed statements; the real executor replaces it.
//   RETURN $name ...   one row of the named parameters, in order
//   RETURN kinds       one row with every value kind
//   RETURN rows N      N rows of one integer column
//   FAIL               a Query error
class LiteralRunner final : public session::StatementRunner {
 public:
  session::StatementOutcome run(const session::StatementRequest& r) override {
    auto rows = rows_of(r);
    if (!rows) return std::unexpected(session::StatementFailure::statement(std::move(rows.error())));
    session::StatementAnswer answer;
    answer.result = std::move(*rows);
    return answer;
  }

 private:
  Result<session::ServerRows> rows_of(const session::StatementRequest& r) {
    session::ServerRows out;
    const std::string_view q = r.query;
    if (q == "RETURN kinds") {
      out.rows.emplace_back();
      for (auto& [name, value] : every_value_kind()) {
        out.columns.push_back(name);
        out.rows.back().push_back(value);
      }
      return out;
    }
    if (q.starts_with("RETURN rows ")) {
      const auto n = std::stoull(std::string(q.substr(12)));
      out.columns = {"n"};
      for (std::uint64_t i = 0; i < n; ++i) out.rows.push_back({Value::integer(static_cast<std::int64_t>(i))});
      return out;
    }
    if (q.starts_with("RETURN $")) {
      out.rows.emplace_back();
      std::size_t at = 0;
      while ((at = q.find('$', at)) != std::string_view::npos) {
        const std::size_t end = std::min(q.find_first_of(" ,", at), q.size());
        const std::string name(q.substr(at + 1, end - at - 1));
        out.columns.push_back(name);
        const Value* v = r.parameters.find(name);
        out.rows.back().push_back(v != nullptr ? *v : Value::null());
        at = end;
      }
      return out;
    }
    if (q == "RETURN 1") {
      out.columns = {"1"};
      out.rows.push_back({Value::integer(1)});
      return out;
    }
    if (q == "RETURN db") {
      out.columns = {"db", "user"};
      out.rows.push_back({Value::string(r.database), Value::string(r.user)});
      return out;
    }
    return Unexpected(EngineError::query(fmt::format("cannot run '{}' in this test instance", q)));
  }
};

// A raw Bolt client over one socket, for what drivers never send.
class RawClient {
 public:
  explicit RawClient(int fd) : fd_(fd) {}

  // Sends the magic and proposals; the server's 4-byte answer.
  std::string handshake(std::string_view proposals_hex) {
    std::string p = bolt::testing::unhex(proposals_hex);
    p.resize(16, '\0');
    bolt::testing::send_all(fd_, bolt::testing::unhex("60 60 B0 17") + p);
    return bolt::testing::hex(bolt::testing::recv_n(fd_, 4));
  }
  bool send(const BoltValue& message) {
    std::string out;
    bolt::write_chunked_message(message, out);
    return bolt::testing::send_all(fd_, out);
  }
  bool send_raw(std::string_view bytes) { return bolt::testing::send_all(fd_, bytes); }
  // The next message, or none when the connection ends first.
  std::optional<BoltValue> receive() {
    auto r = bolt::read_bolt_message(*this, UINT64_MAX);
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  // True when the server closes without sending anything more.
  bool closed() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }
  bolt::IoResult<> read_exact(void* buf, std::size_t n) {
    const auto got = bolt::testing::recv_n(fd_, n);
    if (got.size() < n) return std::unexpected(bolt::IoError::eof());
    std::memcpy(buf, got.data(), n);
    return {};
  }

 private:
  int fd_;
};

inline BoltValue msg(std::uint8_t signature, BoltValue::List fields = {}) {
  return BoltValue::structure(signature, std::move(fields));
}
inline BoltValue auth_map(const std::string& user, const std::string& password, const std::string& scheme = "basic") {
  return BoltValue::map({{"user_agent", BoltValue::string("test/1")},
                         {"scheme", BoltValue::string(scheme)},
                         {"principal", BoltValue::string(user)},
                         {"credentials", BoltValue::string(password)}});
}
inline std::uint8_t signature_of(const std::optional<BoltValue>& m) {
  return m && m->is(BoltValue::Kind::Struct) ? m->as_struct().signature : 0;
}
// The "code" and "message" of a FAILURE, joined by ": ".
inline std::string failure_text(const std::optional<BoltValue>& m) {
  if (signature_of(m) != bolt::kFailure) return "not a failure: " + (m ? m->debug_string() : std::string("none"));
  const auto& map = m->as_struct().fields.at(0);
  return map.map_get("code")->as_string() + ": " + map.map_get("message")->as_string();
}
inline const BoltValue& metadata(const std::optional<BoltValue>& m) { return m->as_struct().fields.at(0); }

// A client socket to a loopback port, with a receive time-out so no test
// hangs; -1 when the connection is refused.
inline int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// The port of a listener address "host:port".
inline int port_of(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// A raw Bolt client on its own loopback connection, closed with it.
struct LoopbackClient {
  explicit LoopbackClient(int port) : fd(connect_loopback(port)), raw(fd) {}
  ~LoopbackClient() {
    if (fd >= 0) ::close(fd);
  }
  LoopbackClient(const LoopbackClient&) = delete;
  LoopbackClient& operator=(const LoopbackClient&) = delete;
  // Bolt 4.4 with HELLO carrying the credentials.
  bool sign_in(const std::string& user = "admin", const std::string& password = "admin-password-1") {
    if (raw.handshake("00 00 04 04") != "00 00 04 04") return false;
    raw.send(msg(bolt::kHello, {auth_map(user, password)}));
    return signature_of(raw.receive()) == bolt::kSuccess;
  }
  int fd;
  RawClient raw;
};

// A value as a reader would write it: texts quoted, lists in brackets, maps
// in braces, null, true and numbers bare.
inline std::string plain_text(const BoltValue& v) {
  switch (v.kind()) {
    case BoltValue::Kind::Null: return "null";
    case BoltValue::Kind::Bool: return v.as_bool() ? "true" : "false";
    case BoltValue::Kind::Int: return std::to_string(v.as_int());
    case BoltValue::Kind::String: return "\"" + v.as_string() + "\"";
    case BoltValue::Kind::List: {
      std::string out = "[";
      for (const auto& item : v.as_list()) out += (out.size() > 1 ? ", " : "") + plain_text(item);
      return out + "]";
    }
    case BoltValue::Kind::Map: {
      std::string out = "{";
      for (const auto& e : v.as_map()) out += (out.size() > 1 ? ", " : "") + e.key + ": " + plain_text(e.value);
      return out + "}";
    }
    default: return v.debug_string();
  }
}

}  // namespace qdb::testing
