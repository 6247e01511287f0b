// bolt.h: the application's Bolt client: one synchronous Bolt 4.4
// connection over TCP or TLS, opened by a worker thread for one job, used
// for a few auto-commit statements and closed when dropped. The codec and
// the framing are the server's (bolt/packstream.h, bolt/message.h), the
// streams its listener's.
//
// A BoltClient belongs to the thread that opened it; nothing is locked.
// Replies are capped (kMaxReplyBytes), and rows past a run's max_rows are
// read and dropped, so no server can make the process hold unbounded memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bolt/packstream.h"
#include "client/plan.h"

namespace qdb::listener {
class ByteStream;
}

namespace qdb::app {

class SocketRegistry;
using bolt::BoltValue;

// A Bolt server to connect to, as a worker thread takes it.
struct ServerTarget {
  std::string endpoint;  // a Bolt URL: "bolt://127.0.0.1:7687"
  std::string user;
  std::string password;
  std::optional<std::string> ca_file;  // a certificate-authority file for TLS

  bool operator==(const ServerTarget&) const = default;
};

// The largest reply message the client reads: far beyond any row a view can
// show, small enough that a hostile server cannot exhaust memory.
inline constexpr std::uint64_t kMaxReplyBytes = 256ull << 20;
inline constexpr std::string_view kUserAgent = "qdbcorvane/0.5.3";

struct BoltClientError {
  enum class Kind : std::uint8_t { Address, Connection, Protocol, Server };
  Kind kind = Kind::Connection;
  std::string text;     // Address, Connection, Protocol
  std::string code;     // Server
  std::string message;  // Server

  static BoltClientError address(std::string t) { return {Kind::Address, std::move(t), {}, {}}; }
  static BoltClientError connection(std::string t) { return {Kind::Connection, std::move(t), {}, {}}; }
  static BoltClientError protocol(std::string t) { return {Kind::Protocol, std::move(t), {}, {}}; }
  static BoltClientError server(std::string code, std::string message) {
    return {Kind::Server, {}, std::move(code), std::move(message)};
  }
  // What the user is shown: the text, or for a server failure "{message}
  // ({code})", the message alone without a code.
  std::string display() const;
  bool operator==(const BoltClientError&) const = default;
};

template <class T = void>
using ClientFallible = std::expected<T, BoltClientError>;

// Parameters of a statement, sent as one map in this order.
using BoltParams = std::vector<std::pair<std::string, BoltValue>>;

struct ClientResult {
  std::optional<Plan> plan;
  std::vector<std::string> columns;  // RUN SUCCESS "fields"
  std::vector<BoltValue::List> rows;
  bool truncated = false;  // more records came than max_rows
  // The summary's write counters ("nodes-created", …) that are not 0, in
  // the order the server sent them.
  std::vector<std::pair<std::string, std::int64_t>> counters;
};

struct DatabaseInfo {
  std::string name;
  bool online = true;
  bool home = false;
  bool operator==(const DatabaseInfo&) const = default;
};

// The waits of a connection and its reply cap; tests shorten them.
struct ClientOptions {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds read{30000};
  std::chrono::milliseconds write{30000};
  std::uint64_t max_reply_bytes = kMaxReplyBytes;
  // Where the socket is known while open, so quitting can shut it down.
  SocketRegistry* sockets = nullptr;
};

// One reply of a result read from the stream. A RECORD whose one field is a
// list has that list decoded straight into `row` (true); any other message
// is decoded whole into `message` (false). A message held whole in the
// stream's buffer as one chunk is decoded where it lies; otherwise its
// chunks are gathered into `scratch`, whose space is kept for the next,
// under max_bytes in all, the stream's deadline set `timeout` ahead (none:
// no limit).
ClientFallible<bool> read_result_reply(listener::ByteStream& stream, std::uint64_t max_bytes,
                                       std::optional<std::chrono::milliseconds> timeout, std::string& scratch,
                                       BoltValue::List& row, BoltValue& message);

// failure_error of a FAILURE's metadata: its "code" (empty when absent) and
// "message" ("the instance rejected the request" when absent).
BoltClientError failure_error(const BoltValue& metadata);
// The text of the first entry with the key of a Map; none otherwise.
std::optional<std::string> map_text(const BoltValue& map, std::string_view key);

class BoltClient {
 public:
  // Parses the address, connects (TCP, then TLS by the scheme), runs the
  // Bolt handshake and HELLO. A failure leaves nothing open.
  static ClientFallible<BoltClient> connect(std::string_view address, const std::string& user,
                                            const std::string& password, const std::optional<std::string>& ca_file,
                                            const ClientOptions& options = {});

  BoltClient(BoltClient&& other) noexcept;
  BoltClient& operator=(BoltClient&& other) noexcept;
  // GOODBYE, the TLS close alert, then the socket shut down and closed;
  // every error ignored.
  ~BoltClient();

  const std::string& server() const { return server_; }
  const std::string& connection_id() const { return connection_id_; }
  int socket() const { return fd_; }

  // RUN with the parameters and the database ("" for the server's
  // default), one PULL of every record; keeps the first max_rows rows.
  ClientFallible<ClientResult> run(std::string_view query, std::string_view database, const BoltParams& params,
                                   std::uint64_t max_rows);
  ClientFallible<> reset();
  // run in two halves, so that the next statement can be on its way while
  // the caller works on this one's result: send_run writes RUN and PULL,
  // read_run reads their answers. Each send_run is read once, in order.
  ClientFallible<> send_run(std::string_view query, std::string_view database, const BoltParams& params);
  ClientFallible<ClientResult> read_run(std::uint64_t max_rows);
  // read_run of a result whose first row is one Bytes value (a chunk of a
  // file): its bytes where they lie in the connection's own buffer, valid
  // until its next read, rather than copied into a value. None when the
  // result has no row or the row is anything else.
  ClientFallible<std::optional<std::span<const std::uint8_t>>> read_run_bytes();
  // read_run of an answer no longer wanted: the RUN's and the PULL's
  // replies passed over whatever they are (records, success, failure or
  // IGNORED), so the answers after it stay in step.
  ClientFallible<> discard_run();

  // A Neo4j dump sent through the server's own upload messages. Begin names
  // the target ("" for the home database) and the total size, and answers
  // the largest chunk the server takes; each chunk, sent at the bytes
  // received so far, answers the new count; finish runs the server's
  // import and answers its result as run does; abort drops the upload.
  ClientFallible<std::uint64_t> upload_begin(std::string_view database, std::uint64_t total_bytes);
  ClientFallible<std::uint64_t> upload_chunk(std::uint64_t offset, std::span<const std::uint8_t> data);
  ClientFallible<ClientResult> upload_finish(std::uint64_t max_rows);
  ClientFallible<> upload_abort();

  // For a script's connection, whose statements may run for as long as they
  // like: reads wait without limit, and TCP keepalive ends a wait on a peer
  // that has gone away. Writes keep their time-out.
  void wait_without_read_timeout();

  // For a connection taken up again by another job: the job's waits and
  // reply cap, TCP keepalive off. The socket registry stays the one it was
  // opened with.
  void set_waits(const ClientOptions& options);
  // Nothing unread and nothing arriving: the server has neither sent
  // anything unasked nor closed the connection. A connection idle between
  // jobs that is not quiet is not used again.
  bool quiet() const;

 private:
  BoltClient() = default;
  void close();
  ClientFallible<> write_message(const BoltValue& message);
  // Chunked messages, sent together.
  ClientFallible<> write_bytes(std::string_view chunked);
  ClientFallible<BoltValue> read_message();
  // A record past the row limit is only counted: the message's bytes are
  // read under the cap and, when they open a RECORD, dropped undecoded.
  // True for such a record; anything else is decoded into `message`.
  ClientFallible<bool> skip_record(BoltValue& message);
  ClientFallible<BoltValue::List> expect_success(std::string_view request);
  // The answer to a request sent with a PULL behind it: the request's
  // SUCCESS (its "fields" the columns), then the records and the PULL's
  // summary. A refused request has its PULL answered IGNORED, which is
  // read before the failure is returned.
  ClientFallible<ClientResult> read_pulled_result(std::string_view request, std::uint64_t max_rows);
  // The integer entry of a SUCCESS's metadata.
  ClientFallible<std::uint64_t> success_count(std::string_view request, std::string_view key);

  int fd_ = -1;
  std::unique_ptr<listener::ByteStream> stream_;
  std::optional<std::chrono::milliseconds> read_timeout_;
  std::chrono::milliseconds write_timeout_{30000};
  std::uint64_t max_reply_bytes_ = kMaxReplyBytes;
  SocketRegistry* sockets_ = nullptr;
  // Every chunk of one message into `into`, under the reply cap, the read
  // deadline set ahead.
  ClientFallible<> gather_message(std::string& into);

  std::string skip_buffer_;  // reused by skip_record and read_result_reply
  std::string bytes_buffer_;  // read_run_bytes's row, reused
  BoltValue::Bytes bytes_value_;  // its row when not in the plain form
  std::string server_;
  std::string connection_id_;
};

// connect of a target's endpoint, user, password and CA file.
ClientFallible<BoltClient> connect_target(const ServerTarget& target, const ClientOptions& options = {});

// SHOW DATABASES, sorted by name.
ClientFallible<std::vector<DatabaseInfo>> list_databases(BoltClient& client);

}  // namespace qdb::app
