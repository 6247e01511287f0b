// replica_source_client.h: the Bolt client through which a read replica
// follows a source database on another instance: a small synchronous Bolt
// 4.4 client over TCP or TLS that calls the source's replication procedures
// and checks every answer field by field. Every surprise is an EngineError
// with a fixed text; answers are capped, so a hostile source cannot make
// the replica hold unbounded memory or write past what it announced.
//
// A client is used by one thread at a time; the connector shares nothing.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bolt/packstream.h"
#include "listener/stream.h"
#include "manager/replica_source.h"
#include "util/env.h"

namespace qdb::server {

// The largest answer message read from a source: a full dump chunk and its
// framing fit with room to spare.
inline constexpr std::uint64_t kReplicaMaxAnswerBytes = 64ull << 20;
inline constexpr std::uint64_t kReplicaChunkBytes = 16777216;

struct ReplicaSourceUrl {
  bool tls = false;
  bool verify = true;  // "+s"; "+ssc" accepts any certificate
  std::string address;  // host:port, the default port 7687 added
  std::string database;
};
// Query "invalid replica source '{}': {}" with the URL (credentials left
// out) and the reason.
Result<ReplicaSourceUrl> parse_replica_source_url(std::string_view url);

// The epoch of a source answer: hexadecimal text; null is a source without
// a change stream.
Result<std::uint64_t> read_epoch_field(const bolt::BoltValue* value);

// Whether the socket's peer is this machine: 127.0.0.0/8, ::1, or an IPv4
// loopback address mapped into IPv6.
bool peer_is_loopback(int fd);

class ReplicaSourceClient final : public ReplicaSource {
 public:
  // Plain bolt:// reaches only a source on this machine (a loopback peer)
  // unless `allow_plaintext`: nothing is sent before that is checked.
  static Result<std::unique_ptr<ReplicaSourceClient>> connect(std::string_view url, const std::string& user,
                                                              const std::string& password,
                                                              const std::optional<std::string>& ca_file,
                                                              bool allow_plaintext = false);
  // GOODBYE, the TLS close alert, then the socket is shut down and closed.
  ~ReplicaSourceClient() override;

  Result<ReplicaSnapshot> snapshot(const std::string& local_path, std::string_view follower) override;
  Result<ReplicaReadAnswer> read(std::uint64_t from, std::uint64_t max, std::string_view follower,
                                 std::chrono::nanoseconds wait) override;
  Result<> release(std::string_view follower) override;

  // One auto-commit statement: its rows.
  Result<std::vector<bolt::BoltValue::List>> run(std::string_view statement, bolt::BoltValue params);

 private:
  ReplicaSourceClient() = default;
  Result<> send(const bolt::BoltValue& message);
  Result<bolt::BoltValue> read_message();
  Result<bolt::BoltValue> expect_success(std::string_view what);
  void reset();
  Result<> fetch_dump_chunks(const std::string& local_path, std::uint64_t total, const std::string& remote_path);
  void set_timeout(std::uint64_t seconds);

  std::string database_;
  int fd_ = -1;
  std::unique_ptr<listener::ByteStream> stream_;
  std::uint64_t timeout_seconds_ = 60;
};

// Reads QDB_REPLICA_SOURCE_USER, _PASSWORD and _CA_FILE at every call;
// the environment outlives the connector. `allow_plaintext` is the setting
// QDB_REPLICA_SOURCE_ALLOW_PLAINTEXT.
ReplicaSourceConnector replica_source_connector(const Env& env = Env::process(), bool allow_plaintext = false);

}  // namespace qdb::server
