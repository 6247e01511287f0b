/*
 * Speaks Bolt to one server over a non-blocking socket: connect resolves and dials the address,
 * shakes hands and signs in with HELLO, after which run, begin and end_transaction send requests
 * and read their answers. Requests pass through request_frame, which encodes and chunks them, to
 * write_all; answers come up through read_exact and reassemble_chunks to read_message, which turns
 * a FAILURE into an error. Waiting happens in wait_for, under both the I/O time-out and the
 * deadline set by the outermost Operation. Answers arrive in the order of the requests, so those
 * of one request must be read to the end before the next is sent.
 */
#include "lib/connection.h"
#include "lib/chunks.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace qdb::driver {
namespace {

using std::chrono::nanoseconds;

// Yields the value of a DriverResult, or returns its error from the enclosing function. It is a
// GNU statement expression, so it can stand inside a larger expression; inside a lambda it would
// return from the lambda only.
#define QDB_DTRY(e)                                         \
  ({                                                        \
    auto r_ = (e);                                          \
    if (!r_) return std::unexpected(std::move(r_.error())); \
    std::move(*r_);                                         \
  })
// The form for a DriverResult<void>, which has no value to move out. It also serves where the
// value is not wanted, as with the HELLO answer in connect.
#define QDB_DCHECK(e)                                       \
  do {                                                      \
    auto r_ = (e);                                          \
    if (!r_) return std::unexpected(std::move(r_.error())); \
  } while (0)

// Goes out raw, without chunk framing, before any message. connect accepts a single four-byte
// answer to it, so a change here needs a matching change to that comparison.
constexpr unsigned char kHandshake[20] = {0x60, 0x60, 0xB0, 0x17, 0, 0, 4, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
static_assert(kUserAgent.size() == 17);

// The code is a parameter, not read from errno here, because a close on the way to the error may
// overwrite errno.
std::unexpected<DriverError> io_error(int code) {
  return std::unexpected(DriverError::io(code, std::strerror(code)));
}
std::unexpected<DriverError> io_error(int code, std::string text) {
  return std::unexpected(DriverError::io(code, std::move(text)));
}

// Rounds up, so that 1 ns left becomes 1 ms; rounded down it would be 0, and poll would return at
// once and the caller spin until the deadline. The lower clamp keeps out negative values, which
// poll takes as no limit at all, and the upper one keeps the count within an int.
int poll_millis(nanoseconds left) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::clamp<std::int64_t>(ms, 0, 1'000'000'000));
}

// Waits for the socket within both limits: the I/O time-out reports as
// EAGAIN (what SO_RCVTIMEO gives), the operation's deadline as ETIMEDOUT.
DriverResult<void> wait_for(int fd, short events, nanoseconds io_timeout,
                            DriverConnection::Clock::time_point deadline) {
  for (;;) {
    // The remaining time is worked out afresh on each pass, so signals that interrupt poll cannot
    // push the deadline back. The I/O time-out does start over after such an interruption.
    const auto now = DriverConnection::Clock::now();
    if (now >= deadline) return io_error(ETIMEDOUT, "operation did not finish within its time limit");
    const nanoseconds left = deadline - now;
    // Picks which limit poll waits for, and so which error a time-out gives. With a 5 s I/O
    // time-out and 30 s left, 5 s of silence gives EAGAIN; with 2 s left, poll waits those 2 s and
    // the loop comes round to the deadline check, which gives ETIMEDOUT.
    const bool io_first = io_timeout < left;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, poll_millis(io_first ? io_timeout : left));
    // An error or hang-up on the socket also counts as ready. The send, recv or getsockopt that
    // follows the wait is what reports it.
    if (n > 0) return {};
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return io_error(errno);
    if (io_first) return io_error(EAGAIN, "socket read or write timed out");
  }
}

// On success the caller owns the descriptor, which stays non-blocking; on failure it has been
// closed here.
DriverResult<int> connect_one(const addrinfo* ai, nanoseconds timeout, DriverConnection::Clock::time_point deadline) {
  const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return io_error(errno);
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    // A non-blocking connect normally answers EINPROGRESS and finishes in the background, so only
    // other codes are failures at this point.
    if (errno != EINPROGRESS) {
      // Saved first, because close may change errno.
      const int e = errno;
      ::close(fd);
      return io_error(e);
    }
    auto waited = wait_for(fd, POLLOUT, timeout, deadline);
    if (!waited) {
      ::close(fd);
      // A connect that ran out of time is a time-out of the connect itself.
      if (waited.error().is_timeout()) return io_error(ETIMEDOUT, "connect timed out");
      return std::unexpected(std::move(waited.error()));
    }
    // Writable means only that the connect attempt has ended, not that it succeeded. SO_ERROR
    // holds its outcome, for instance ECONNREFUSED, and 0 means connected.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
      ::close(fd);
      return io_error(err);
    }
  }
  return fd;
}

DriverResult<void> set_options(int fd, nanoseconds timeout) {
  timeval tv{};
  // Splits the duration into whole seconds and microseconds: 1.5 s becomes tv_sec 1 and tv_usec
  // 500000.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000'000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1'000'000'000 / 1000);
  // A duration under a microsecond, such as 999 ns, divides down to zero in both parts, which the
  // socket options read as no time-out. One microsecond is the least that still counts as a limit.
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  const int one = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    return io_error(errno);
  }
  return {};
}

// A value that is not a string is not counted as empty, so drop_empty_db leaves it in place.
bool is_db_empty(const ClientValue& v) {
  const auto* s = v.get_if<std::string>();
  return s != nullptr && s->empty();
}

// A database name is never sent empty: an empty one means the home database.
void drop_empty_db(std::uint8_t signature, ClientList& fields) {
  // BEGIN carries its settings map as the first field, RUN as the third, after the query and the
  // parameters. Other requests leave the pointer null and pass unchanged.
  ClientValue* extra = nullptr;
  if (signature == kBegin && !fields.empty()) extra = &fields[0];
  if (signature == kRun && fields.size() > 2) extra = &fields[2];
  if (extra == nullptr) return;
  if (auto* m = std::get_if<ClientMap>(&extra->rep())) {
    const auto it = m->find("db");
    if (it != m->end() && is_db_empty(it->second)) m->erase(it);
  }
}

// A missing flag, or one that is not a boolean, counts as false, which makes collect treat the
// result as finished.
bool has_more_flag(const ClientMap& m) {
  const auto it = m.find("has_more");
  const bool* b = it == m.end() ? nullptr : it->second.get_if<bool>();
  return b != nullptr && *b;
}

// The row count for PULL and DISCARD, where -1 stands for all remaining rows.
ClientMap pull_map(std::int64_t n) { return ClientMap{{"n", n}}; }

// One message's chunked frame; the empty-database rule applied first.
DriverResult<std::string> request_frame(std::uint8_t signature, ClientList fields) {
  // Has to run before the encoding, after which the map could no longer be edited. The list is
  // this function's own copy, so the caller's fields are untouched.
  drop_empty_db(signature, fields);
  const std::string body = QDB_DTRY(encode_message(ClientStruct{signature, std::move(fields)}));
  return frame_message(body);
}


// The request that follows RUN: PULL of the first batch, or DISCARD when no
// row is wanted at all.
DriverResult<std::string> first_pull(std::optional<std::uint64_t> max_rows) {
  // A limit of 0 gives DISCARD of everything, 30 gives PULL 30, and both 250 and no limit give
  // PULL 100. The minimum is taken while still unsigned, so a huge limit cannot turn negative in
  // the cast below.
  if (max_rows && *max_rows == 0) return request_frame(kDiscard, {pull_map(-1)});
  const std::uint64_t n = max_rows ? std::min<std::uint64_t>(*max_rows, kPullBatch) : kPullBatch;
  return request_frame(kPull, {pull_map(static_cast<std::int64_t>(n))});
}

}  // namespace

std::string frame_message(std::string_view body) {
  std::string frame;
  // Two bytes of header for each chunk and two for the end mark. A 70000-byte body needs 70000 + 2
  // * 2 + 2 = 70006 bytes; a body that is an exact multiple of 65535 reserves one header too many,
  // which does no harm.
  frame.reserve(body.size() + 2 * (body.size() / 65535 + 1) + 2);
  for (std::size_t at = 0; at < body.size();) {
    // A chunk's length travels in two bytes, high byte first, so 65535 is the largest. A body of
    // 70000 bytes becomes chunks of 65535 (FF FF) and 4465 (11 71).
    const std::size_t n = std::min<std::size_t>(body.size() - at, 65535);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xFF);
    frame.append(body, at, n);
    at += n;
  }
  // The zero length that ends the message. An empty body gives these two bytes alone, which
  // reassemble_chunks skips as a no-op.
  frame.append(2, '\0');
  return frame;
}

std::int64_t timeout_millis(nanoseconds d) {
  // Cuts off fractions: 1.9 ms gives 1. Anything under a millisecond, and a negative duration too,
  // is raised to 1.
  const std::int64_t ms = d.count() / 1'000'000;
  return ms <= 0 ? 1 : ms;
}

DriverResult<BoltAddress> parse_bolt_uri(std::string_view uri) {
  constexpr std::string_view kScheme = "bolt://";
  if (!uri.starts_with(kScheme)) return protocol_error("expected bolt://host:port; TLS is not built in");
  if (uri == kScheme) return protocol_error("invalid Bolt URI");
  std::string_view auth = uri.substr(kScheme.size());
  if (auth.ends_with('/')) auth.remove_suffix(1);
  if (auth.empty() || auth.find_first_of("#/?@") != std::string_view::npos) return protocol_error("invalid Bolt URI");
  BoltAddress a;
  if (auth.front() == '[') {
    const std::size_t close = auth.find(']');
    if (close == std::string_view::npos) return protocol_error("invalid Bolt URI");
    // The resolver wants the bare IPv6 literal.
    a.host = std::string(auth.substr(1, close - 1));
    // After the closing bracket there may be nothing, which gives the default port, or a colon and
    // a port, as in "[::1]:7688".
    const std::string_view rest = auth.substr(close + 1);
    if (rest.empty()) {
      a.port = "7687";
    } else if (rest.front() == ':') {
      a.port = std::string(rest.substr(1));
    } else {
      return protocol_error("invalid Bolt URI");
    }
  } else {
    // The last colon parts host from port, so an IPv6 literal has to be written in brackets. With
    // no colon the host is the whole text, because substr accepts npos as its length.
    const std::size_t colon = auth.rfind(':');
    a.host = std::string(auth.substr(0, colon));
    a.port = colon == std::string_view::npos ? "7687" : std::string(auth.substr(colon + 1));
  }
  if (a.host.empty()) return protocol_error("invalid Bolt URI");
  // The order of the tests matters: std::stoi throws on an empty text and on a number too large
  // for int, and the length and digit tests rule out both. "99999" passes those and fails the
  // range; "host:" fails on its empty port.
  const bool numeric = !a.port.empty() && a.port.size() <= 5 &&
                       std::all_of(a.port.begin(), a.port.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                       std::stoi(a.port) <= 65535;
  if (!numeric) return protocol_error(fmt::format("invalid Bolt port '{}'", a.port));
  return a;
}

// Takes ownership of an already connected descriptor, which close or the destructor gives back.
DriverConnection::DriverConnection(int fd, std::string database, nanoseconds io_timeout, nanoseconds operation_limit)
    : fd_(fd), database_(std::move(database)), io_timeout_(io_timeout), operation_limit_(operation_limit) {}

// Leaves -1 in the source, so its destructor does not close the socket that now belongs here. The
// buffer moves together with its position, or bytes already received would be lost or read twice.
// An Operation refers to the object it was started on, so a connection may be moved only between
// operations.
DriverConnection::DriverConnection(DriverConnection&& o) noexcept
    : tx_timeout(o.tx_timeout),
      fd_(std::exchange(o.fd_, -1)),
      database_(std::move(o.database_)),
      in_transaction_(std::exchange(o.in_transaction_, false)),
      io_timeout_(o.io_timeout_),
      operation_limit_(o.operation_limit_),
      deadline_(o.deadline_),
      inbuf_(std::move(o.inbuf_)),
      inpos_(std::exchange(o.inpos_, 0)),
      last_message_bytes_(o.last_message_bytes_) {}

DriverConnection& DriverConnection::operator=(DriverConnection&& o) noexcept {
  if (this != &o) {
    // The socket held so far is closed before its number is overwritten, or it would leak. The
    // self-assignment test above keeps this from closing the very socket that is to be kept.
    close();
    tx_timeout = o.tx_timeout;
    fd_ = std::exchange(o.fd_, -1);
    database_ = std::move(o.database_);
    in_transaction_ = std::exchange(o.in_transaction_, false);
    io_timeout_ = o.io_timeout_;
    operation_limit_ = o.operation_limit_;
    deadline_ = o.deadline_;
    inbuf_ = std::move(o.inbuf_);
    inpos_ = std::exchange(o.inpos_, 0);
  }
  return *this;
}

DriverResult<DriverConnection> DriverConnection::connect(std::string_view uri, std::string_view user,
                                                         std::string_view password, std::string_view database,
                                                         nanoseconds timeout, std::optional<nanoseconds> limit,
                                                         const std::optional<ForwardedSignIn>& forwarded) {
  const BoltAddress address = QDB_DTRY(parse_bolt_uri(uri));
  // SO_RCVTIMEO of zero would wait for ever.
  if (timeout <= nanoseconds::zero() || (limit && *limit <= nanoseconds::zero())) {
    return io_error(EINVAL, "cannot set a 0 duration timeout");
  }
  const nanoseconds operation_limit = limit.value_or(timeout);
  // The clock starts before the name is resolved, so time spent in the resolver is charged to the
  // limit as well.
  const auto deadline = Clock::now() + operation_limit;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The port is known to be digits by now, so the resolver need not look up a service name.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found);
  if (rc != 0) {
    // Only EAI_SYSTEM leaves its cause in errno. The other resolver codes are not errno values and
    // are reported as ENOENT, with the resolver's own text.
    return io_error(rc == EAI_SYSTEM ? errno : ENOENT,
                    fmt::format("cannot resolve '{}': {}", address.host, ::gai_strerror(rc)));
  }
  // This error stands if the list is empty. Otherwise the addresses are tried in the resolver's
  // order until one connects, and the error of the last one tried is returned. Each gets the full
  // time-out, but all share one deadline.
  DriverResult<int> fd = io_error(ENOENT, "no address");
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    fd = connect_one(ai, timeout, deadline);
    if (fd) break;
  }
  ::freeaddrinfo(found);
  if (!fd) return std::unexpected(std::move(fd.error()));
  // Until the DriverConnection below owns it, the descriptor is a bare number and must be closed
  // by hand. From then on the destructor closes it on each early return.
  if (auto ok = set_options(*fd, timeout); !ok) {
    ::close(*fd);
    return std::unexpected(std::move(ok.error()));
  }

  DriverConnection c(*fd, std::string(database), timeout, operation_limit);
  // Set by hand instead of through an Operation, because the deadline must include the time
  // already spent on dialling. With in_operation_ true, the Operation inside send_message and
  // read_message leaves this deadline alone.
  c.deadline_ = deadline;
  c.in_operation_ = true;
  QDB_DCHECK(c.write_all(std::string_view(reinterpret_cast<const char*>(kHandshake), sizeof kHandshake)));
  char version[4];
  // The answer to the handshake is four bare bytes, not a chunked message, so it is read without
  // read_message.
  QDB_DCHECK(c.read_exact(version, 4));
  if (std::memcmp(version, "\x00\x00\x04\x04", 4) != 0) return protocol_error("server did not select Bolt 4.4");
  ClientMap hello{{"user_agent", ClientValue::from_str(kUserAgent)},
                  {"scheme", ClientValue::from_str("basic")},
                  {"principal", ClientValue::from_str(user)},
                  {"credentials", ClientValue::from_str(password)}};
  // Both entries are added together or not at all.
  if (forwarded) {
    hello.emplace("qdb_forwarded_for", ClientValue::from_str(forwarded->caller));
    hello.emplace("qdb_forward_key", ClientValue::from_str(forwarded->key));
  }
  QDB_DCHECK(c.send_message(kHello, {std::move(hello)}));
  QDB_DCHECK(c.expect_success());
  // Cleared so that the next call on the connection starts a deadline of its own.
  c.in_operation_ = false;
  return c;
}

void DriverConnection::close() {
  // Reset even when the socket is already closed; calling close a second time is harmless. The
  // descriptor becomes -1 at the end, so a number the system may have reused is not closed again.
  in_transaction_ = false;
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  fd_ = -1;
}

DriverResult<void> DriverConnection::write_all(std::string_view bytes) {
  if (fd_ < 0) return protocol_error("driver is closed");
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE that
    // could end the process. MSG_DONTWAIT leaves the waiting to wait_for, where the deadline is
    // known.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      // The kernel may take only part of the bytes, so the view shrinks and the loop sends the
      // rest.
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return io_error(EIO, "failed to write whole buffer");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return io_error(errno);
    QDB_DCHECK(wait_for(fd_, POLLOUT, io_timeout_, deadline_));
  }
  // Tells the next read_exact to poll before its first recv. It changes the number of system
  // calls, not the result.
  request_sent_ = true;
  return {};
}

DriverResult<void> DriverConnection::read_exact(char* out, std::size_t n) {
  if (fd_ < 0) return protocol_error("driver is closed");
  while (n > 0) {
    // Buffered bytes are older than anything still in the socket, so they are used up first, even
    // for a large read; otherwise the stream would come out of order.
    if (inpos_ < inbuf_.size()) {
      const std::size_t take = std::min(n, inbuf_.size() - inpos_);
      std::memcpy(out, inbuf_.data() + inpos_, take);
      inpos_ += take;
      out += take;
      n -= take;
      continue;
    }
    // Large bodies go straight to their place; small reads are buffered.
    constexpr std::size_t kBuffer = 64 * 1024;
    // Decided anew on each pass, as n shrinks. With 500 bytes buffered and 100000 wanted, 500 are
    // copied and the other 99500 go direct; once 60000 of those have arrived, the last 39500 go
    // through the buffer.
    const bool direct = n >= kBuffer;
    // Right after a request its answer cannot be there yet: wait first,
    // rather than spend a read on finding nothing.
    if (std::exchange(request_sent_, false)) QDB_DCHECK(wait_for(fd_, POLLIN, io_timeout_, deadline_));
    ssize_t got = 0;
    if (direct) {
      got = ::recv(fd_, out, n, MSG_DONTWAIT);
    } else {
      // Received into without clearing the 64 KiB first.
      inpos_ = 0;
      // The lambda's result becomes the buffer's size. A failed recv gives 0, so with inpos_ at 0
      // the buffer is plainly empty and no stale bytes can be read from it.
      inbuf_.resize_and_overwrite(kBuffer, [&](char* p, std::size_t) {
        got = ::recv(fd_, p, kBuffer, MSG_DONTWAIT);
        return got > 0 ? static_cast<std::size_t>(got) : 0;
      });
    }
    if (got > 0) {
      if (direct) {
        out += got;
        n -= static_cast<std::size_t>(got);
      }
      continue;
    }
    // Zero bytes mean that the server closed its side while part of an answer was still due.
    if (got == 0) return io_error(EPIPE, "failed to fill whole buffer");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return io_error(errno);
    QDB_DCHECK(wait_for(fd_, POLLIN, io_timeout_, deadline_));
  }
  return {};
}

DriverResult<void> DriverConnection::send_message(std::uint8_t signature, ClientList fields) {
  // Starts a deadline when called on its own; within begin, end_transaction or run it joins the
  // one already running.
  Operation op(*this);
  return write_all(QDB_DTRY(request_frame(signature, std::move(fields))));
}

DriverResult<BoltResponse> DriverConnection::read_message() {
  if (fd_ < 0) return protocol_error("driver is closed");
  Operation op(*this);
  std::string body;
  QDB_DCHECK(reassemble_chunks([this](char* out, std::size_t n) { return read_exact(out, n); }, body));
  // Kept for collect, which counts it against kMaxResultBytes as the size of a row.
  last_message_bytes_ = body.size();
  ClientValue v = QDB_DTRY(decode_message(body));
  auto* s = std::get_if<ClientStruct>(&v.rep());
  if (s == nullptr) return protocol_error("unexpected Bolt response");
  // The three answers understood here, SUCCESS, RECORD and FAILURE, carry one field apiece. Any
  // other signature, kIgnored included, ends as a protocol error.
  if (s->fields.size() != 1) return protocol_error("invalid Bolt response");
  if (s->signature == kSuccess || s->signature == kRecord) return BoltResponse{s->signature, std::move(s->fields[0])};
  if (s->signature != kFailure) return protocol_error("unexpected Bolt response");
  ClientMap meta = QDB_DTRY(expect_map(std::move(s->fields[0])));
  // These defaults stand when the server's code or message is missing or is not a string.
  DriverError::Database db{"DatabaseError", "Database failure", {}};
  if (auto it = meta.find("code"); it != meta.end() && it->second.get_if<std::string>()) {
    db.code = *it->second.get_if<std::string>();
  }
  if (auto it = meta.find("message"); it != meta.end() && it->second.get_if<std::string>()) {
    db.message = *it->second.get_if<std::string>();
  }
  // Moved last, because the look-ups above still read from it. The metadata keeps its own code and
  // message entries.
  db.metadata = std::move(meta);
  return std::unexpected(DriverError{std::move(db)});
}

DriverResult<ClientMap> DriverConnection::expect_success() {
  BoltResponse r = QDB_DTRY(read_message());
  // A FAILURE has already become an error in read_message, so what is left here is either a RECORD
  // or the SUCCESS wanted.
  if (r.signature == kRecord) return protocol_error("expected SUCCESS");
  return expect_map(std::move(r.field));
}

DriverResult<void> find_result_only_value(const PackValue& value) {
  switch (value.kind()) {
    case PackValue::Kind::List:
      for (const auto& item : std::get<PackValue::List>(value.rep())) QDB_DCHECK(find_result_only_value(item));
      return {};
    case PackValue::Kind::Map:
      for (const auto& [k, v] : std::get<PackValue::Map>(value.rep())) QDB_DCHECK(find_result_only_value(v));
      return {};
    case PackValue::Kind::Struct: {
      const auto& s = std::get<PackStruct>(value.rep());
      switch (s.signature) {
        // The tags of the date, time, duration and point structures. Their fields are searched
        // too, since a structure may hold further values. Nodes (0x4E), paths (0x50) and
        // relationships (0x52, 0x72) fall to the default and are refused.
        case 0x44: case 0x45: case 0x46: case 0x54: case 0x58: case 0x59: case 0x64: case 0x66: case 0x74:
          for (const auto& f : s.fields) QDB_DCHECK(find_result_only_value(f));
          return {};
        default:
          return protocol_error("graph entities and unknown structures are result-only; pass properties or an ID");
      }
    }
    default: return {};
  }
}

DriverResult<QueryResult> DriverConnection::run(std::string_view query, ClientMap parameters,
                                                std::optional<std::uint64_t> max_rows) {
  // Checked before anything is sent, so a refused parameter leaves the connection as it was and
  // still usable.
  for (const auto& [k, v] : parameters) {
    const PackValue wire = QDB_DTRY(v.to_wire(0));
    QDB_DCHECK(find_result_only_value(wire));
  }
  Operation op(*this);
  ClientMap extra;
  // Within a transaction the map stays empty: the database and the time-out were already given
  // with BEGIN.
  if (!in_transaction_) {
    extra.emplace("db", ClientValue::from_str(database_));
    if (tx_timeout) extra.emplace("tx_timeout", timeout_millis(*tx_timeout));
  }
  // RUN and the first PULL go out in one write: a refused RUN leaves the
  // connection to be closed anyway (no RESET is sent), so nothing is lost
  // by not waiting, and a statement costs one round trip instead of two.
  std::string frames = QDB_DTRY(request_frame(kRun, {ClientValue::from_str(query), std::move(parameters), std::move(extra)}));
  frames += QDB_DTRY(first_pull(max_rows));
  QDB_DCHECK(write_all(frames));
  QueryResult result;
  // The first answer belongs to RUN. Those to the PULL or DISCARD sent along with it are left for
  // collect.
  result.run_metadata = QDB_DTRY(expect_success());
  const auto it = result.run_metadata.find("fields");
  const auto* names = it == result.run_metadata.end() ? nullptr : it->second.get_if<ClientList>();
  if (names == nullptr) return protocol_error("missing fields");
  // Kept in the server's order, because collect matches values to names by position.
  for (const auto& n : *names) {
    const auto* s = n.get_if<std::string>();
    if (s == nullptr) return protocol_error("invalid field name");
    result.fields.push_back(*s);
  }
  return collect(std::move(result), max_rows);
}

// Pulls in batches so that no more than a batch arrives past either bound;
// past them the rest is discarded (not ended: an auto-commit write keeps
// its effect).
DriverResult<QueryResult> DriverConnection::collect(QueryResult result, std::optional<std::uint64_t> max_rows) {
  std::size_t bytes = 0;
  // The rows to ask for next: with a limit of 250 the PULLs ask for 100, 100 and 50. Called only
  // when full() is false, so the subtraction cannot go below zero.
  const auto wanted = [&]() -> std::int64_t {
    if (!max_rows) return kPullBatch;
    return static_cast<std::int64_t>(std::min<std::uint64_t>(*max_rows - result.records.size(), kPullBatch));
  };
  const auto full = [&] {
    // The bytes are added after a row is accepted, so the row that crosses kMaxResultBytes is
    // still kept and the ones after it are dropped. The row limit is exact.
    return (max_rows && result.records.size() >= *max_rows) || bytes >= kMaxResultBytes;
  };
  // The first PULL (or DISCARD) went out with the RUN.
  bool discarding = max_rows && *max_rows == 0;
  for (;;) {
    BoltResponse r = QDB_DTRY(read_message());
    if (r.signature == kRecord) {
      auto* values = std::get_if<ClientList>(&r.field.rep());
      if (values == nullptr) return protocol_error("invalid RECORD");
      // Also guards the loop below, which uses one index for both lists.
      if (values->size() != result.fields.size()) return protocol_error("record width mismatch");
      // Rows past either bound (a server may send more than it was asked
      // for) are dropped as they come, so memory stays bounded.
      if (full()) {
        result.has_more = true;
        continue;
      }
      ClientMap row;
      for (std::size_t i = 0; i < values->size(); ++i) {
        row.insert_or_assign(result.fields[i], std::move((*values)[i]));
      }
      // The message body's size stands for the row's values.
      bytes += last_message_bytes_;
      result.records.push_back(std::move(row));
      continue;
    }
    // Not a RECORD, so this is the SUCCESS that closes one PULL or DISCARD.
    ClientMap summary = QDB_DTRY(expect_map(std::move(r.field)));
    if (!has_more_flag(summary)) {
      result.summary_metadata = std::move(summary);
      return result;
    }
    // The answer to a DISCARD ends the result even if it claims more rows, so the loop cannot go
    // on asking.
    if (discarding) {
      result.summary_metadata = std::move(summary);
      return result;
    }
    // The batch is over and the server has more rows. If a bound is reached, one DISCARD of all
    // the rest follows and its summary becomes the result's; otherwise the next batch is pulled.
    discarding = full();
    if (discarding) result.has_more = true;  // the server holds further rows
    QDB_DCHECK(send_message(discarding ? kDiscard : kPull, {pull_map(discarding ? -1 : wanted())}));
  }
}

DriverResult<void> DriverConnection::begin(bool read) {
  if (in_transaction_) return protocol_error("transaction already open");
  Operation op(*this);
  ClientMap m{{"db", ClientValue::from_str(database_)}, {"mode", ClientValue::from_str(read ? "r" : "w")}};
  if (tx_timeout) m.emplace("tx_timeout", timeout_millis(*tx_timeout));
  auto sent = send_message(kBegin, {std::move(m)});
  // A failed send and a failed answer share the path below. After either, the state of the
  // exchange is unknown, so the connection is closed rather than used again.
  auto ok = sent ? expect_success() : DriverResult<ClientMap>(std::unexpected(std::move(sent.error())));
  if (!ok) {
    close();
    return std::unexpected(std::move(ok.error()));
  }
  // Set only once the server has confirmed, so a failed BEGIN does not leave an open transaction
  // on record.
  in_transaction_ = true;
  return {};
}

// Commit and rollback differ only in the signature passed in. On success the server's metadata is
// returned and the connection can begin anew; on failure close() also clears the transaction flag.
DriverResult<ClientMap> DriverConnection::end_transaction(std::uint8_t signature) {
  if (!in_transaction_) return protocol_error("no transaction");
  Operation op(*this);
  auto sent = send_message(signature, {});
  auto ok = sent ? expect_success() : DriverResult<ClientMap>(std::unexpected(std::move(sent.error())));
  if (!ok) {
    close();
    return std::unexpected(std::move(ok.error()));
  }
  in_transaction_ = false;
  return ok;
}

}  // namespace qdb::driver
