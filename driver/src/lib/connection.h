// connection.h: DriverConnection, a blocking Bolt 4.4 client over plain TCP:
// address parsing, handshake, chunked framing, HELLO, RUN/PULL/DISCARD,
// BEGIN and the end of a transaction. Results are collected whole, bounded
// by a row limit and by kMaxResultBytes.
//
// A connection is used by one thread at a time and shares nothing. Every
// operation is bounded twice: each read and write by the socket time-out,
// and the whole operation by the operation limit, so a server that trickles
// bytes cannot hold the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "value/client_value.h"

namespace qdb::driver {

// The values of one result that are kept; past this the rest is discarded.
inline constexpr std::size_t kMaxResultBytes = 16u << 20;
// Rows asked for by one PULL.
inline constexpr std::int64_t kPullBatch = 100;

inline constexpr std::uint8_t kHello = 0x01, kRun = 0x10, kBegin = 0x11, kCommit = 0x12, kRollback = 0x13,
                              kDiscard = 0x2F, kPull = 0x3F, kSuccess = 0x70, kRecord = 0x71, kIgnored = 0x7E,
                              kFailure = 0x7F;

struct QueryResult {
  std::vector<std::string> fields;
  // One map per RECORD; of two columns of one name the later one's value.
  std::vector<ClientMap> records;
  ClientMap run_metadata;      // the SUCCESS that answered RUN
  ClientMap summary_metadata;  // the final SUCCESS of PULL or DISCARD ("stats" of a write)
  // Rows were left on the server (row limit or byte cap) and discarded.
  bool has_more = false;
};

struct BoltResponse {
  std::uint8_t signature = 0;  // kSuccess or kRecord
  ClientValue field;
};

// A front that signs its own callers in (the MCP endpoint) names the caller's
// address with the key it shares with the server (QDB_FORWARDED_SIGN_IN_KEY),
// so the server's sign-in back-off counts the caller's failures there and not
// at the front's own address. A server without that key ignores both.
struct ForwardedSignIn {
  std::string caller;  // the caller's address as its socket reports it
  std::string key;
};

class DriverConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // timeout bounds the connect of each address and every socket read and
  // write; operation_limit (the timeout when unset) bounds each whole
  // operation, connect and HELLO included. Zero durations are refused.
  static DriverResult<DriverConnection> connect(std::string_view uri, std::string_view user,
                                                std::string_view password, std::string_view database,
                                                std::chrono::nanoseconds timeout,
                                                std::optional<std::chrono::nanoseconds> operation_limit = {},
                                                const std::optional<ForwardedSignIn>& forwarded = std::nullopt);

  DriverConnection(DriverConnection&& o) noexcept;
  DriverConnection& operator=(DriverConnection&& o) noexcept;
  DriverConnection(const DriverConnection&) = delete;
  DriverConnection& operator=(const DriverConnection&) = delete;
  ~DriverConnection() { close(); }

  // Does not close on failure; the socket may then be mid-message, so the
  // caller closes it.
  DriverResult<QueryResult> run(std::string_view query, ClientMap parameters, std::optional<std::uint64_t> max_rows);
  // Closes the connection on failure.
  DriverResult<void> begin(bool read);
  DriverResult<ClientMap> end_transaction(std::uint8_t signature);
  void close();

  DriverResult<void> send_message(std::uint8_t signature, ClientList fields);
  DriverResult<BoltResponse> read_message();
  DriverResult<ClientMap> expect_success();

  bool in_transaction() const { return in_transaction_; }
  bool is_closed() const { return fd_ < 0; }
  const std::string& database() const { return database_; }
  std::optional<std::chrono::nanoseconds> tx_timeout;

 private:
  DriverConnection(int fd, std::string database, std::chrono::nanoseconds io_timeout,
                   std::chrono::nanoseconds operation_limit);
  // Operations set the deadline once; the building blocks called on their
  // own each start one.
  struct Operation {
    DriverConnection& c;
    bool outer;
    explicit Operation(DriverConnection& conn) : c(conn), outer(!conn.in_operation_) {
      if (outer) {
        c.deadline_ = Clock::now() + c.operation_limit_;
        c.in_operation_ = true;
      }
    }
    ~Operation() {
      if (outer) c.in_operation_ = false;
    }
  };
  DriverResult<void> write_all(std::string_view bytes);
  DriverResult<void> read_exact(char* out, std::size_t n);
  DriverResult<QueryResult> collect(QueryResult result, std::optional<std::uint64_t> max_rows);

  int fd_ = -1;
  std::string database_;
  bool in_transaction_ = false;
  std::chrono::nanoseconds io_timeout_{};
  std::chrono::nanoseconds operation_limit_{};
  Clock::time_point deadline_{};
  // Received bytes not yet consumed: one recv serves many chunk headers.
  std::string inbuf_;
  std::size_t inpos_ = 0;
  // Set by a write, cleared by the next read from the socket.
  bool request_sent_ = false;
  std::size_t last_message_bytes_ = 0;
  bool in_operation_ = false;
};

// Refuses a parameter that only a server may send: a node, relationship,
// path or unknown structure, at any depth.
DriverResult<void> find_result_only_value(const PackValue& value);

// The chunks of one message body, ended by a zero length.
std::string frame_message(std::string_view body);

// The "tx_timeout" milliseconds of a duration: at least 1, at most INT64_MAX.
std::int64_t timeout_millis(std::chrono::nanoseconds d);

// "host:port" for the resolver, or the address's error.
struct BoltAddress {
  std::string host, port;
};
DriverResult<BoltAddress> parse_bolt_uri(std::string_view uri);

// The user agent sent with HELLO.
inline constexpr std::string_view kUserAgent = "qdbdriver-cpp/0.1";

}  // namespace qdb::driver
