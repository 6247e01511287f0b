/*
 * Speaks the client side of Bolt 4.x over a plain or TLS socket: it resolves and connects,
 * negotiates the version, logs in with HELLO, then exchanges chunked messages. The connection
 * carries no request identifiers, so answers are matched to requests purely by order, and the
 * answers to one request must be read off before those to the next. A query is sent as RUN and
 * PULL together and therefore owes two summaries, which the different result readers consume in
 * their own ways. Failures travel as returned errors whose kind matters: a server refusal leaves
 * the stream usable and in step, while I/O and protocol errors give no such promise.
 */
#include "client/bolt.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include <fmt/format.h>

#include "bolt/message.h"
#include "client/bolt_url.h"
#include "client/threads.h"
#include "listener/stream.h"
#include "listener/tls.h"
#include "text/unicode.h"

namespace qdb::app {
namespace {

using Kind = BoltValue::Kind;

// Converts to the nanoseconds that listener::mono_now() deadlines are added up in: 5000 ms gives
// 5'000'000'000. The cast is to an unsigned type, so a negative duration would turn into a huge
// one; callers pass zero or more.
std::uint64_t nanos(std::chrono::milliseconds ms) { return static_cast<std::uint64_t>(ms.count()) * 1'000'000; }

// Malformed and oversized messages pass through here as well as socket errors, so they all get the
// connection kind. The readers that test for Kind::Server then do not wait for a second answer
// after one of them.
BoltClientError io_failure(const bolt::IoError& e) {
  return BoltClientError::connection(fmt::format("Bolt connection error: {}", e.message));
}

// The host part of "host:port": between the brackets of an IPv6 literal,
// else before the last colon.
std::pair<std::string, std::string> split_host_port(const std::string& address) {
  // "[::1]:7687" has its bracket at index 4, so the host is the three characters from index 1,
  // "::1", and the port starts two past the bracket, after the colon.
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    return {address.substr(1, close - 1), address.substr(close + 2)};
  }
  // The last colon is the separator: "db.local:7687" gives "db.local" and "7687".
  const auto colon = address.rfind(':');
  return {address.substr(0, colon), address.substr(colon + 1)};
}

// Expects the host without brackets, as split_host_port returns it. BoltClient::connect uses it to
// let addresses past the host name check, which an IPv6 literal would fail on its colons.
bool is_ip_literal(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// A host name a certificate can be checked against: dot-separated labels of
// letters, digits, hyphens and underscores, none empty or over 63 bytes,
// no label starting or ending with a hyphen.
bool is_dns_name(std::string_view host) {
  // One trailing dot marks a fully qualified name and is dropped before the length is checked. A
  // second one is left in place and fails as an empty label.
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  // The bound includes host.size() so that the empty label after a final dot is still examined.
  // After the last label dot equals host.size(), start becomes one more than that, and the loop
  // ends.
  while (start <= host.size()) {
    const std::size_t dot = std::min(host.find('.', start), host.size());
    const std::string_view label = host.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      if (!ok) return false;
    }
    start = dot + 1;
  }
  return true;
}

// One connect with a time-out; the errno of the failure, 0 on success.
int connect_with_timeout(int fd, const addrinfo& a, std::chrono::milliseconds timeout) {
  // The socket must already be non-blocking, or this call could wait far longer than the time-out.
  // An immediate success, as can happen on the local machine, needs no polling.
  if (::connect(fd, a.ai_addr, a.ai_addrlen) == 0) return 0;
  int err = errno;
  if (err != EINPROGRESS) return err;
  // A fixed end point rather than a fresh time-out per poll, so that repeated interruptions by
  // signals cannot stretch the wait.
  const std::uint64_t deadline = listener::mono_now() + nanos(timeout);
  for (;;) {
    const std::uint64_t now = listener::mono_now();
    if (now >= deadline) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    // Rounds up to whole milliseconds: with 400'000 ns left poll gets 1, not 0. Rounding down
    // would make the loop spin without sleeping during the last millisecond.
    const int r = ::poll(&p, 1, static_cast<int>((deadline - now + 999'999) / 1'000'000));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno;
    // A poll that times out goes back to the deadline test, which alone decides when to give up.
    if (r == 0) continue;
    // The socket turns writable when the attempt ends, whether it worked or not. SO_ERROR holds
    // the outcome, 0 for a made connection, so err is overwritten and returned as it is.
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
  }
}

// Returns a connected, blocking descriptor that the caller must close. On failure nothing stays
// open, and the error text carries the reason of the last address tried.
ClientFallible<int> open_socket(const std::string& address, std::chrono::milliseconds timeout) {
  const auto [host, port] = split_host_port(address);
  addrinfo hints{};
  // Without a socket type getaddrinfo would list the same address once per type, and the loop
  // would try each of them. The family stays open, so IPv4 and IPv6 results are both tried.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return std::unexpected(BoltClientError::connection(fmt::format("could not resolve {}: {}", address, ::gai_strerror(rc))));
  }
  std::string last = "no addresses resolved";
  int connected = -1;
  // Addresses are tried in the resolver's order until one connects. The time-out applies to each
  // address anew, so two unreachable ones with 5 s may take 10 s together.
  for (addrinfo* a = found; a != nullptr && connected < 0; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last = bolt::IoError::from_errno(errno).message;
      continue;
    }
    if (const int err = connect_with_timeout(fd, *a, timeout); err != 0) {
      last = bolt::IoError::from_errno(err).message;
      ::close(fd);
      continue;
    }
    connected = fd;
  }
  ::freeaddrinfo(found);
  if (connected < 0) return std::unexpected(BoltClientError::connection(fmt::format("could not connect to {}: {}", address, last)));
  // Non-blocking mode was needed just for the timed connect. SO_SNDTIMEO, which BoltClient sets
  // later, has an effect on blocking calls alone.
  const int flags = ::fcntl(connected, F_GETFL);
  (void)::fcntl(connected, F_SETFL, flags & ~O_NONBLOCK);
  // Turns off Nagle's algorithm, so a small request leaves at once instead of waiting for the
  // acknowledgement of earlier data.
  const int one = 1;
  (void)::setsockopt(connected, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return connected;
}

// Builds the context for one connection. The two outcomes that matter are whether the peer's
// certificate is verified at all and, if so, against which roots: the system's, or those of
// ca_file in their place. TlsMode::None is handled by the caller, which then makes no context.
ClientFallible<listener::SslContext> tls_context(TlsMode mode, const std::optional<std::string>& ca_file) {
  listener::SslContext ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    return std::unexpected(BoltClientError::connection(fmt::format("TLS configuration: {}", listener::take_ssl_error("no context"))));
  }
  if (mode == TlsMode::AnyCertificate) {
    // Any certificate is taken as it is; the handshake's signatures are
    // still checked, so the session is at least with the key's holder.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    return ctx;
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // A ca_file of nothing but white space counts as not given, so a blank setting falls back to the
  // system's roots instead of failing to open a file.
  if (!ca_file || trim_white_space(*ca_file).empty()) {
    // The system's roots (ca-certificates).
    SSL_CTX_set_default_verify_paths(ctx.get());
    return ctx;
  }
  auto certs = listener::read_pem_certificates(*ca_file);
  if (!certs) {
    return std::unexpected(BoltClientError::connection(fmt::format("could not read the CA file {}: {}", *ca_file, certs.error())));
  }
  // The default paths are not loaded on this branch, so certificates from the file are the sole
  // roots: a server signed by a public authority is refused unless that authority is in the file.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  int usable = 0;
  for (const auto& der : *certs) {
    // d2i_X509 moves the pointer it is given past the parsed bytes, hence the separate variable.
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // An entry that does not parse is passed over, so one bad certificate does not spoil a bundle.
    // The count below still rejects a file in which none could be used.
    if (cert == nullptr) continue;
    if (X509_STORE_add_cert(store, cert) == 1) ++usable;
    // The store holds its own reference after a successful add, so ours is released whether or not
    // the add worked.
    X509_free(cert);
  }
  if (usable == 0) {
    return std::unexpected(BoltClientError::connection(fmt::format("the CA file {} contains no usable certificate", *ca_file)));
  }
  return ctx;
}

// Formats the four version bytes for the negotiation error, for example "[00, 00, 04, 04]".
std::string hex_list(const unsigned char (&b)[4]) {
  return fmt::format("[{:02x}, {:02x}, {:02x}, {:02x}]", b[0], b[1], b[2], b[3]);
}

}  // namespace

// Server errors are built from message and code, the other kinds from text. With both parts it
// reads "message (code)"; without a code the empty brackets are left out.
std::string BoltClientError::display() const {
  if (kind != Kind::Server) return text;
  if (code.empty()) return message;
  return fmt::format("{} ({})", message, code);
}

// A value that is not a map, a missing key and a value that is not a string all give nullopt.
// Callers can therefore hand over a null value when the server sent no metadata, and supply their
// default with value_or.
std::optional<std::string> map_text(const BoltValue& map, std::string_view key) {
  if (!map.is(Kind::Map)) return std::nullopt;
  const BoltValue* v = map.map_get(key);
  if (v == nullptr || !v->is(Kind::String)) return std::nullopt;
  return v->as_string();
}

// Turns the metadata of a FAILURE into a server error. Null or incomplete metadata still gives a
// readable message and an empty code, which display() then omits.
BoltClientError failure_error(const BoltValue& metadata) {
  return BoltClientError::server(map_text(metadata, "code").value_or(""),
                                 map_text(metadata, "message").value_or("the instance rejected the request"));
}

// The address and the TLS settings are checked before a socket is opened, so mistakes in them are
// reported without touching the network. After that each step relies on the one before: socket,
// optional TLS handshake, version negotiation, HELLO. The client is returned once HELLO has
// succeeded; an error on the way destroys the half-made one and with it the socket.
ClientFallible<BoltClient> BoltClient::connect(std::string_view address, const std::string& user,
                                               const std::string& password, const std::optional<std::string>& ca_file,
                                               const ClientOptions& options) {
  auto parsed = parse_bolt_url(address);
  if (!parsed) return std::unexpected(BoltClientError::address(std::move(parsed.error())));
  std::string server_name;
  if (parsed->tls != TlsMode::None) {
    server_name = split_host_port(parsed->address).first;
    if (!is_ip_literal(server_name) && !is_dns_name(server_name)) {
      return std::unexpected(BoltClientError::address("invalid host name for a TLS connection"));
    }
  }
  std::optional<listener::SslContext> ctx;
  if (parsed->tls != TlsMode::None) {
    auto made = tls_context(parsed->tls, ca_file);
    if (!made) return std::unexpected(std::move(made.error()));
    ctx = std::move(*made);
  }
  auto opened = open_socket(parsed->address, options.connect);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const int fd = *opened;
  BoltClient c;  // from here on its destructor closes the socket
  c.fd_ = fd;
  c.read_timeout_ = options.read;
  c.write_timeout_ = options.write;
  c.max_reply_bytes_ = options.max_reply_bytes;
  c.sockets_ = options.sockets;
  // Registered as soon as the descriptor has an owner, so the slow steps that follow, handshake
  // and login, are covered too. close() takes it out again.
  if (c.sockets_ != nullptr) c.sockets_->add(fd);
  // Splits milliseconds into seconds and microseconds: 1500 ms becomes 1 s and 500'000 us.
  const timeval tv{static_cast<time_t>(options.write.count() / 1000),
                   static_cast<suseconds_t>(options.write.count() % 1000 * 1000)};
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (ctx) {
    // The TLS handshake runs against the read time-out, since it mostly waits for the peer.
    auto tls = listener::TlsStream::connect(*ctx, fd, server_name, listener::mono_now() + nanos(options.read));
    if (!tls) {
      return std::unexpected(BoltClientError::connection(
          fmt::format("TLS handshake with {} failed: {}", parsed->address, tls.error().message)));
    }
    c.stream_ = std::move(*tls);
  } else {
    c.stream_ = std::make_unique<listener::PlainStream>(fd);
  }
  // The magic, the one proposal 4.4, three empty ones.
  std::string handshake("\x60\x60\xB0\x17\x00\x00\x04\x04", 8);
  handshake.append(12, '\0');
  c.stream_->set_deadline(listener::mono_now() + nanos(c.write_timeout_));
  if (auto w = c.stream_->write_all(handshake); !w) return std::unexpected(io_failure(w.error()));
  if (auto f = c.stream_->flush(); !f) return std::unexpected(io_failure(f.error()));
  unsigned char version[4];
  c.stream_->set_deadline(listener::mono_now() + nanos(*c.read_timeout_));
  if (auto r = c.stream_->read_exact(version, 4); !r) return std::unexpected(io_failure(r.error()));
  // The last byte of the reply is the major version and the one before it the minor: 00 00 04 04
  // is 4.4 and 00 00 00 04 is 4.0. A server that accepts no proposal answers with four zeros and
  // is refused below.
  const bool v44 = version[0] == 0 && version[1] == 0 && version[2] == 4 && version[3] == 4;
  const bool v40 = version[0] == 0 && version[1] == 0 && version[2] == 0 && version[3] == 4;
  if (!v44 && !v40) {
    return std::unexpected(BoltClientError::protocol(fmt::format("instance did not negotiate Bolt 4.x (reply {})", hex_list(version))));
  }
  auto sent = c.write_message(BoltValue::structure(
      bolt::kHello, {BoltValue::map({{"user_agent", BoltValue::string(std::string(kUserAgent))},
                                     {"scheme", BoltValue::string("basic")},
                                     {"principal", BoltValue::string(user)},
                                     {"credentials", BoltValue::string(password)}})}));
  if (!sent) return std::unexpected(std::move(sent.error()));
  auto fields = c.expect_success("HELLO");
  if (!fields) return std::unexpected(std::move(fields.error()));
  // A SUCCESS without fields is accepted; the null value then leads to the defaults below.
  const BoltValue meta = fields->empty() ? BoltValue::null() : (*fields)[0];
  // server_ also serves as the sign that login succeeded: close() sends GOODBYE when it is not
  // empty. A connection that fails earlier is thus dropped without a farewell the server could not
  // place.
  c.server_ = map_text(meta, "server").value_or("QDB");
  c.connection_id_ = map_text(meta, "connection_id").value_or("");
  return c;
}

// The members start with their defaults and the assignment calls close() on them first, so those
// defaults must describe a client that has nothing open.
BoltClient::BoltClient(BoltClient&& other) noexcept { *this = std::move(other); }

BoltClient& BoltClient::operator=(BoltClient&& other) noexcept {
  if (this != &other) {
    // Ends the connection this object held before, GOODBYE included, since its descriptor is about
    // to be overwritten.
    close();
    // The source is left with -1 and no stream, so its destructor closes nothing. The registration
    // in sockets_ goes by descriptor number and stays valid across the move.
    fd_ = std::exchange(other.fd_, -1);
    stream_ = std::move(other.stream_);
    read_timeout_ = other.read_timeout_;
    write_timeout_ = other.write_timeout_;
    max_reply_bytes_ = other.max_reply_bytes_;
    sockets_ = other.sockets_;
    server_ = std::move(other.server_);
    connection_id_ = std::move(other.connection_id_);
  }
  return *this;
}

BoltClient::~BoltClient() { close(); }

// Ends in the order the layers need: GOODBYE while the stream can still write, then the TLS
// shutdown, then the stream, and the descriptor last. It can be called again without effect, as
// stream_ is empty and fd_ is -1 by then. Errors of the farewell are ignored because the
// connection ends either way.
void BoltClient::close() {
  if (stream_ && !server_.empty()) (void)write_message(BoltValue::structure(bolt::kGoodbye, {}));
  if (auto* tls = dynamic_cast<listener::TlsStream*>(stream_.get())) tls->shutdown();
  stream_.reset();
  if (fd_ >= 0) {
    // Removed before ::close, because the system may give the same number to a new socket at once,
    // and the registry would then point at a stranger's connection.
    if (sockets_ != nullptr) sockets_->remove(fd_);
    (void)::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
  }
}

// For answers that may take any length of time. Reads get no deadline from here on, so keepalive
// takes over the job of noticing a dead peer: the first probe after 60 idle seconds, then six at
// 10 s intervals, 60 + 60 = 120 s. set_waits() undoes both.
void BoltClient::wait_without_read_timeout() {
  read_timeout_.reset();
  const int one = 1;
  // A peer that vanishes without a reset (a machine switched off) is found
  // within about two minutes.
  const int idle = 60, interval = 10, count = 6;
  (void)::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  (void)::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  (void)::setsockopt(fd_, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

void BoltClient::set_waits(const ClientOptions& options) {
  read_timeout_ = options.read;
  write_timeout_ = options.write;
  max_reply_bytes_ = options.max_reply_bytes;
  // Without a socket the new limits are still stored; there is just no descriptor to apply them
  // to.
  if (fd_ < 0) return;
  const timeval tv{static_cast<time_t>(options.write.count() / 1000),
                   static_cast<suseconds_t>(options.write.count() % 1000 * 1000)};
  (void)::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const int off = 0;
  (void)::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &off, sizeof off);
}

// Tells whether an idle connection can take a new request: nothing is left over in the buffer and
// the socket reports no event. Unread data would be taken for the next answer, and a closed or
// broken connection shows up as an event too. A failing poll gives -1 and so counts as not quiet.
bool BoltClient::quiet() const {
  if (fd_ < 0 || !stream_ || stream_->buffered() != 0) return false;
  pollfd p{fd_, static_cast<short>(POLLIN | POLLRDHUP), 0};
  const int n = ::poll(&p, 1, 0);
  return n == 0;
}

ClientFallible<> BoltClient::write_message(const BoltValue& message) {
  std::string out;
  bolt::write_chunked_message(message, out);
  return write_bytes(out);
}

ClientFallible<> BoltClient::write_bytes(std::string_view out) {
  // One deadline spans the write and the flush together, and starts anew with each call.
  stream_->set_deadline(listener::mono_now() + nanos(write_timeout_));
  if (auto w = stream_->write_all(out); !w) return std::unexpected(io_failure(w.error()));
  if (auto f = stream_->flush(); !f) return std::unexpected(io_failure(f.error()));
  return {};
}

// Reads one whole message under one deadline, or with no limit once the read time-out has been
// removed. The check for a structure is what lets callers use as_struct() without testing again.
ClientFallible<BoltValue> BoltClient::read_message() {
  stream_->set_deadline(read_timeout_ ? std::optional(listener::mono_now() + nanos(*read_timeout_)) : std::nullopt);
  auto m = bolt::read_bolt_message(*stream_, max_reply_bytes_);
  if (!m) return std::unexpected(io_failure(m.error()));
  if (!m->is(Kind::Struct)) return std::unexpected(BoltClientError::protocol("Bolt response was not a structure"));
  return std::move(*m);
}

namespace {

// True means a record whose values are now in row; false means another message, now in message.
// The argument that does not apply is left untouched. A record with a field count other than one
// is not recognised here and comes back as a message, which read_pulled_result handles in its own
// case.
ClientFallible<bool> decode_reply(std::span<const std::uint8_t> bytes, BoltValue::List& row, BoltValue& message) {
  bolt::PackStreamReader reader{bytes};
  // B1 71: a RECORD of one field, read without the structure around it.
  const bool record = bytes.size() >= 2 && bytes[0] == 0xB1 && bytes[1] == bolt::kRecord;
  if (record) reader.position = 2;
  auto v = bolt::decode(reader);
  if (!v) return std::unexpected(io_failure(bolt::IoError::invalid_data(std::move(v.error()))));
  if (record) {
    if (!v->is(Kind::List)) return std::unexpected(BoltClientError::protocol("Bolt RECORD did not contain a row"));
    row = std::move(v->as_list());
    return true;
  }
  if (!v->is(Kind::Struct)) return std::unexpected(BoltClientError::protocol("Bolt response was not a structure"));
  message = std::move(*v);
  return false;
}

}  // namespace

// Reads one reply of a result by one of two routes. A message lying whole in the stream's buffer
// as a single chunk is decoded where it is; anything else is gathered chunk by chunk into scratch,
// whose space is reused between calls. The results are those of decode_reply.
ClientFallible<bool> read_result_reply(listener::ByteStream& stream, std::uint64_t max_bytes,
                                       std::optional<std::chrono::milliseconds> timeout, std::string& scratch,
                                       BoltValue::List& row, BoltValue& message) {
  if (const std::string_view b = stream.buffered_bytes(); b.size() >= 4) {
    const auto* u = reinterpret_cast<const std::uint8_t*>(b.data());
    const std::size_t n = (std::size_t{u[0]} << 8) | u[1];
    // A message takes n + 4 bytes: two of length, n of body, and the 00 00 that ends it. With 00
    // 05 in front, nine bytes must be buffered and the last two be zero. If the test fails nothing
    // has been consumed, so the slow route starts at the same first byte.
    if (n > 0 && n <= max_bytes && b.size() >= n + 4 && u[n + 2] == 0 && u[n + 3] == 0) {
      auto decoded = decode_reply(std::span(u + 2, n), row, message);
      // Consumed after decoding, as the span points into the stream's own buffer. It happens on a
      // decoding error as well, which leaves the stream at the next message.
      stream.consume(n + 4);
      return decoded;
    }
  }
  stream.set_deadline(timeout ? std::optional(listener::mono_now() + nanos(*timeout)) : std::nullopt);
  scratch.clear();
  for (;;) {
    unsigned char head[2];
    if (auto r = stream.read_exact(head, 2); !r) return std::unexpected(io_failure(r.error()));
    const std::size_t n = (std::size_t{head[0]} << 8) | head[1];
    // A chunk of length zero ends the message.
    if (n == 0) break;
    // Checked before the chunk is read or its space taken.
    if (scratch.size() + n > max_bytes) {
      return std::unexpected(io_failure(bolt::IoError::invalid_data("Bolt message exceeds maximum input bytes")));
    }
    const std::size_t had = scratch.size();
    bolt::IoResult<> r;
    // The size is given back explicitly: when the string grows, GCC 12's
    // library passes its new capacity, not the size asked for.
    scratch.resize_and_overwrite(had + n, [&](char* p, std::size_t) {
      r = stream.read_exact(p + had, n);
      // After a failed read the string is cut back to what it held before, so no unwritten bytes
      // become part of it. The error itself leaves the lambda through r.
      return r ? had + n : had;
    });
    if (!r) return std::unexpected(io_failure(r.error()));
  }
  return decode_reply(std::span(reinterpret_cast<const std::uint8_t*>(scratch.data()), scratch.size()), row, message);
}

// Passes over one record without decoding its values and returns true, or returns false with the
// decoded message that was not a record. On false the message is known to be a structure.
ClientFallible<bool> BoltClient::skip_record(BoltValue& message) {
  // A record held whole in the read buffer as one chunk is passed over
  // where it lies: the common case of a discarded result. Nothing waits, so
  // the read deadline is left as it is.
  if (const std::string_view b = stream_->buffered_bytes(); b.size() >= 4) {
    const auto* u = reinterpret_cast<const std::uint8_t*>(b.data());
    const std::size_t n = (std::size_t{u[0]} << 8) | u[1];
    // n must be at least 2 for the marker and signature to lie inside the body. Masking with 0xF0
    // accepts a record of any field count, since the low four bits of the marker hold that count.
    if (n >= 2 && b.size() >= n + 4 && u[n + 2] == 0 && u[n + 3] == 0 && (u[2] & 0xF0) == 0xB0 && u[3] == bolt::kRecord) {
      stream_->consume(n + 4);
      return true;
    }
  }
  if (auto g = gather_message(skip_buffer_); !g) return std::unexpected(std::move(g.error()));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(skip_buffer_.data());
  if (skip_buffer_.size() >= 2 && (bytes[0] & 0xF0) == 0xB0 && bytes[1] == bolt::kRecord) return true;
  bolt::PackStreamReader reader{std::span(bytes, skip_buffer_.size())};
  auto v = bolt::decode(reader);
  if (!v) return std::unexpected(io_failure(bolt::IoError::invalid_data(std::move(v.error()))));
  if (!v->is(Kind::Struct)) return std::unexpected(BoltClientError::protocol("Bolt response was not a structure"));
  message = std::move(*v);
  return false;
}

// Takes exactly one message off the stream. FAILURE becomes a server error, and anything else that
// is not SUCCESS, IGNORED included, a protocol error. After a failed RUN the answer to its PULL is
// still to come, and the caller has to read it. The request name serves the error text alone.
ClientFallible<BoltValue::List> BoltClient::expect_success(std::string_view request) {
  auto m = read_message();
  if (!m) return std::unexpected(std::move(m.error()));
  bolt::BoltStruct& s = m->as_struct();
  if (s.signature == bolt::kSuccess) return std::move(s.fields);
  if (s.signature == bolt::kFailure) return std::unexpected(failure_error(s.fields.empty() ? BoltValue::null() : s.fields[0]));
  return std::unexpected(BoltClientError::protocol(fmt::format("unexpected Bolt response 0x{:02x} to {}", s.signature, request)));
}

// The two halves can also be called apart. Whoever calls send_run must then take its answers with
// read_run, read_run_bytes or discard_run, once per request and in the order sent.
ClientFallible<ClientResult> BoltClient::run(std::string_view query, std::string_view database, const BoltParams& params,
                                             std::uint64_t max_rows) {
  if (auto sent = send_run(query, database, params); !sent) return std::unexpected(std::move(sent.error()));
  return read_run(max_rows);
}

ClientFallible<ClientResult> BoltClient::read_run(std::uint64_t max_rows) { return read_pulled_result("RUN", max_rows); }

// Joins the chunks of one message in into, replacing its former content, and leaves the decoding
// to the caller. The size limit applies to the joined message, not to the single chunk.
ClientFallible<> BoltClient::gather_message(std::string& into) {
  stream_->set_deadline(read_timeout_ ? std::optional(listener::mono_now() + nanos(*read_timeout_)) : std::nullopt);
  into.clear();
  for (;;) {
    unsigned char head[2];
    if (auto r = stream_->read_exact(head, 2); !r) return std::unexpected(io_failure(r.error()));
    const std::size_t n = (std::size_t{head[0]} << 8) | head[1];
    if (n == 0) return {};
    // Checked before the chunk is read or its space taken.
    if (into.size() + n > max_reply_bytes_) {
      return std::unexpected(io_failure(bolt::IoError::invalid_data("Bolt message exceeds maximum input bytes")));
    }
    const std::size_t had = into.size();
    bolt::IoResult<> r;
    into.resize_and_overwrite(had + n, [&](char* p, std::size_t) {
      r = stream_->read_exact(p + had, n);
      return r ? had + n : had;
    });
    if (!r) return std::unexpected(io_failure(r.error()));
  }
}

// Reads a result whose first record starts with a Bytes value and returns a view of those bytes,
// or nullopt when there is no record or its first value is of another type. The view points into
// bytes_buffer_ or bytes_value_ and holds until the next call. This is also why bytes_buffer_ is
// separate from skip_buffer_, which skip_record overwrites while the view is in use.
ClientFallible<std::optional<std::span<const std::uint8_t>>> BoltClient::read_run_bytes() {
  using Out = std::optional<std::span<const std::uint8_t>>;
  auto run_fields = expect_success("RUN");
  if (!run_fields) {
    // A refused RUN still leaves the IGNORED of its PULL on the way; it is read here and dropped.
    // After other errors nothing further can be relied on to arrive, so no read is tried.
    if (run_fields.error().kind == BoltClientError::Kind::Server) (void)read_message();
    return std::unexpected(std::move(run_fields.error()));
  }
  if (auto g = gather_message(bytes_buffer_); !g) return std::unexpected(std::move(g.error()));
  const auto* b = reinterpret_cast<const std::uint8_t*>(bytes_buffer_.data());
  const std::size_t size = bytes_buffer_.size();
  Out out;
  BoltValue m;
  if (size >= 2 && b[0] == 0xB1 && b[1] == bolt::kRecord) {
    // B1 71, a list of up to 15 values whose first is Bytes: the plain
    // form of a chunk's row, its bytes taken where they lie once the values
    // after them decode to the message's end.
    std::size_t head = 0, length = 0;
    // The low four bits of the list marker are the count: 0x93 is a list of three. Longer lists
    // use another marker, give 0 here and go through the general decoder.
    const std::size_t values = size >= 3 && (b[2] & 0xF0) == 0x90 ? (b[2] & 0x0F) : 0;
    if (values >= 1 && size >= 4) {
      if (b[3] == 0xCC && size >= 5) {
        head = 5;
        length = b[4];
      } else if (b[3] == 0xCD && size >= 6) {
        head = 6;
        length = (std::size_t{b[4]} << 8) | b[5];
      } else if (b[3] == 0xCE && size >= 8) {
        head = 8;
        length = (std::size_t{b[4]} << 24) | (std::size_t{b[5]} << 16) | (std::size_t{b[6]} << 8) | b[7];
      }
    }
    // Compared as length <= size - head, since the length comes from the peer and must not reach
    // past the message. B1 71 91 CC 03 and three bytes give head 5, length 3 and size 8, which
    // just fits.
    bool plain = head > 0 && length <= size - head;
    if (plain) {
      bolt::PackStreamReader rest{std::span(b, size)};
      rest.position = head + length;
      // The remaining values are decoded only to prove the message well formed; their content is
      // dropped. The end must fall exactly on size, or the general path judges the message
      // instead.
      for (std::size_t i = 1; i < values && plain; ++i) plain = bolt::decode(rest).has_value();
      plain = plain && rest.position == size;
    }
    if (plain) {
      out = std::span(b + head, length);
    } else {
      BoltValue::List row;
      auto decoded = decode_reply(std::span(b, size), row, m);
      if (!decoded) return std::unexpected(std::move(decoded.error()));
      if (!row.empty() && row[0].is(Kind::Bytes)) {
        // row is local to this block, so the bytes are kept in a member that outlives the return.
        bytes_value_ = row[0].as_bytes();
        out = std::span<const std::uint8_t>(bytes_value_.data(), bytes_value_.size());
      }
    }
    // Further records are passed over; the summary ends the result.
    for (;;) {
      auto skipped = skip_record(m);
      if (!skipped) return std::unexpected(std::move(skipped.error()));
      if (!*skipped) break;
    }
  } else {
    bolt::PackStreamReader reader{std::span(b, size)};
    auto v = bolt::decode(reader);
    if (!v) return std::unexpected(io_failure(bolt::IoError::invalid_data(std::move(v.error()))));
    if (!v->is(Kind::Struct)) return std::unexpected(BoltClientError::protocol("Bolt response was not a structure"));
    m = std::move(*v);
  }
  // m is a structure on both paths: skip_record checks it before returning false, and the other
  // branch checks it itself.
  const bolt::BoltStruct& s = m.as_struct();
  switch (s.signature) {
    case bolt::kSuccess: return out;
    case bolt::kFailure: return std::unexpected(failure_error(s.fields.empty() ? BoltValue::null() : s.fields[0]));
    default:
      return std::unexpected(BoltClientError::protocol(fmt::format("unexpected Bolt response 0x{:02x} during PULL", s.signature)));
  }
}

// Reads a request's answers to their end and drops them. Two messages that are not records end it:
// the reply to RUN and the summary of PULL. A refused query counts the same way, with FAILURE and
// then IGNORED, so a server error is not reported here; the stream is in step afterwards in both
// cases.
ClientFallible<> BoltClient::discard_run() {
  for (int summaries = 0; summaries < 2;) {
    BoltValue m;
    auto skipped = skip_record(m);
    if (!skipped) return std::unexpected(std::move(skipped.error()));
    if (!*skipped) ++summaries;
  }
  return {};
}

// Only sends; the answers remain to be read. An empty database name leaves "db" out, so the choice
// is the server's. The n of -1 in PULL asks for all records at once, so no second PULL is needed.
ClientFallible<> BoltClient::send_run(std::string_view query, std::string_view database, const BoltParams& params) {
  BoltValue::Map param_map;
  param_map.reserve(params.size());
  for (const auto& [name, value] : params) param_map.push_back({name, value});
  BoltValue::Map extra;
  if (!database.empty()) extra.push_back({"db", BoltValue::string(std::string(database))});
  // RUN and PULL go out together: one round trip instead of two. A refused
  // RUN has its PULL answered IGNORED, which is read before the failure is
  // returned so the next request's answers stay in step.
  std::string requests;
  bolt::write_chunked_message(BoltValue::structure(bolt::kRun, {BoltValue::string(std::string(query)),
                                                                BoltValue::map(std::move(param_map)),
                                                                BoltValue::map(std::move(extra))}),
                              requests);
  bolt::write_chunked_message(BoltValue::structure(bolt::kPull, {BoltValue::map({{"n", BoltValue::integer(-1)}})}),
                              requests);
  return write_bytes(requests);
}

// Reads the answers to a request followed by a PULL, for queries and finished uploads alike. At
// most max_rows rows are kept, but the stream is read to the summary in any case, so that the
// connection can take another request.
ClientFallible<ClientResult> BoltClient::read_pulled_result(std::string_view request, std::uint64_t max_rows) {
  auto run_fields = expect_success(request);
  if (!run_fields) {
    if (run_fields.error().kind == BoltClientError::Kind::Server) (void)read_message();
    return std::unexpected(std::move(run_fields.error()));
  }
  ClientResult result;
  if (!run_fields->empty()) {
    if (const BoltValue* f = (*run_fields)[0].map_get("fields"); f != nullptr && f->is(Kind::List)) {
      for (const auto& c : f->as_list()) {
        if (c.is(Kind::String)) result.columns.push_back(c.as_string());
      }
    }
  }
  std::uint64_t records = 0;
  for (;;) {
    BoltValue m;
    // Once enough rows are held, further records are counted but not decoded. With max_rows 2 and
    // five records, two are decoded and three skipped.
    if (result.rows.size() >= max_rows) {
      auto skipped = skip_record(m);
      if (!skipped) return std::unexpected(std::move(skipped.error()));
      if (*skipped) {
        ++records;
        continue;
      }
    } else {
      BoltValue::List row;
      auto read = read_result_reply(*stream_, max_reply_bytes_, read_timeout_, skip_buffer_, row, m);
      if (!read) return std::unexpected(std::move(read.error()));
      if (*read) {
        ++records;
        result.rows.push_back(std::move(row));
        continue;
      }
    }
    bolt::BoltStruct& s = m.as_struct();
    switch (s.signature) {
      // A record whose field count is not one arrives here as a decoded structure; its row is
      // taken from the last field.
      case bolt::kRecord:
        ++records;
        if (result.rows.size() < max_rows) {
          if (s.fields.empty() || !s.fields.back().is(Kind::List)) {
            return std::unexpected(BoltClientError::protocol("Bolt RECORD did not contain a row"));
          }
          result.rows.push_back(std::move(s.fields.back().as_list()));
        }
        break;
      case bolt::kSuccess:
        if (!s.fields.empty() && s.fields[0].is(Kind::Map)) {
          result.plan = plan_from_summary(s.fields[0].as_map());
          for (const auto& e : s.fields[0].as_map()) {
            if (e.key != "stats" || !e.value.is(Kind::Map)) continue;
            for (const auto& c : e.value.as_map()) {
              // Counters of zero are left out, so the list holds just what the query changed.
              if (c.value.is(Kind::Int) && c.value.as_int() != 0) result.counters.emplace_back(c.key, c.value.as_int());
            }
          }
        }
        // records counts skipped rows too, so a result of exactly max_rows rows is not marked as
        // truncated: 2 > 2 is false, 5 > 2 is true.
        result.truncated = records > max_rows;
        return result;
      case bolt::kFailure:
        return std::unexpected(failure_error(s.fields.empty() ? BoltValue::null() : s.fields[0]));
      default:
        return std::unexpected(BoltClientError::protocol(fmt::format("unexpected Bolt response 0x{:02x} during PULL", s.signature)));
    }
  }
}

// For requests answered by one SUCCESS that carries a number. Zero is accepted; a missing,
// non-integer or negative value is a protocol error, so the cast to unsigned at the end cannot
// wrap.
ClientFallible<std::uint64_t> BoltClient::success_count(std::string_view request, std::string_view key) {
  auto fields = expect_success(request);
  if (!fields) return std::unexpected(std::move(fields.error()));
  const BoltValue* v = fields->empty() ? nullptr : (*fields)[0].map_get(key);
  if (v == nullptr || !v->is(Kind::Int) || v->as_int() < 0) {
    return std::unexpected(BoltClientError::protocol(fmt::format("the answer to {} has no \"{}\"", request, key)));
  }
  return static_cast<std::uint64_t>(v->as_int());
}

// Announces the total size and returns the server's "chunk_bytes".
ClientFallible<std::uint64_t> BoltClient::upload_begin(std::string_view database, std::uint64_t total_bytes) {
  auto w = write_message(BoltValue::structure(
      bolt::kUploadBegin,
      {BoltValue::string(std::string(database)), BoltValue::integer(static_cast<std::int64_t>(total_bytes))}));
  if (!w) return std::unexpected(std::move(w.error()));
  return success_count("upload begin", "chunk_bytes");
}

// Sends one piece and waits for its answer before returning, so one chunk at a time is under way.
// The result is the server's "received" count as sent; comparing it with the offset is left to the
// caller. The length field has 32 bits, so data must be shorter than 4 GiB.
ClientFallible<std::uint64_t> BoltClient::upload_chunk(std::uint64_t offset, std::span<const std::uint8_t> data) {
  // Encoded in place: the chunk is not copied into a value first.
  std::string body;
  // 16 bytes cover the largest framing: 2 for the structure header, up to 9 for the offset, and 5
  // for the Bytes marker and length.
  body.reserve(data.size() + 16);
  bolt::encode_struct_header(bolt::kUploadChunk, 2, body);
  bolt::encode_int(static_cast<std::int64_t>(offset), body);
  // Bytes: a marker for an 8-, 16- or 32-bit length, big-endian.
  const auto n = static_cast<std::uint32_t>(data.size());
  // Takes the shortest form that holds the length. For 300 bytes, 0x012C, the width is 2, the
  // marker 0xCD, and the loop shifts by 8 and then 0 to write 01 2C.
  const int width = n <= 0xFF ? 1 : n <= 0xFFFF ? 2 : 4;
  body += static_cast<char>(width == 1 ? 0xCC : width == 2 ? 0xCD : 0xCE);
  for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) body += static_cast<char>((n >> shift) & 0xFF);
  body.append(reinterpret_cast<const char*>(data.data()), data.size());
  std::string out;
  bolt::append_chunks(body, out);
  if (auto sent = write_bytes(out); !sent) return std::unexpected(std::move(sent.error()));
  return success_count("upload chunk", "received");
}

ClientFallible<ClientResult> BoltClient::upload_finish(std::uint64_t max_rows) {
  // The finish is answered as the import's RUN, so its PULL goes with it.
  std::string requests;
  bolt::write_chunked_message(BoltValue::structure(bolt::kUploadFinish, {}), requests);
  bolt::write_chunked_message(BoltValue::structure(bolt::kPull, {BoltValue::map({{"n", BoltValue::integer(-1)}})}),
                              requests);
  if (auto w = write_bytes(requests); !w) return std::unexpected(std::move(w.error()));
  return read_pulled_result("upload finish", max_rows);
}

// Waits for the server's confirmation, so the reply cannot be mistaken for the answer to the next
// request.
ClientFallible<> BoltClient::upload_abort() {
  if (auto w = write_message(BoltValue::structure(bolt::kUploadAbort, {})); !w) return std::unexpected(std::move(w.error()));
  auto ok = expect_success("upload abort");
  if (!ok) return std::unexpected(std::move(ok.error()));
  return {};
}

// After a FAILURE a Bolt server ignores requests until a RESET succeeds. The next message read is
// taken as the answer to it, so replies still outstanding must be read off first.
ClientFallible<> BoltClient::reset() {
  if (auto w = write_message(BoltValue::structure(bolt::kReset, {})); !w) return std::unexpected(std::move(w.error()));
  auto ok = expect_success("RESET");
  if (!ok) return std::unexpected(std::move(ok.error()));
  return {};
}

ClientFallible<BoltClient> connect_target(const ServerTarget& target, const ClientOptions& options) {
  return BoltClient::connect(target.endpoint, target.user, target.password, target.ca_file, options);
}

ClientFallible<std::vector<DatabaseInfo>> list_databases(BoltClient& client) {
  // Asks for at most 1000 rows; databases beyond that are not listed.
  auto r = client.run("SHOW DATABASES", "", {}, 1000);
  if (!r) return std::unexpected(std::move(r.error()));
  const auto column = [&](std::string_view name) -> std::optional<std::size_t> {
    const auto it = std::find(r->columns.begin(), r->columns.end(), name);
    if (it == r->columns.end()) return std::nullopt;
    return static_cast<std::size_t>(it - r->columns.begin());
  };
  // Columns are found by name, so their order does not matter. Without a "name" column the first
  // one is used; the other two are optional, and without them online keeps its default and home is
  // false.
  const std::size_t name_col = column("name").value_or(0);
  const auto status_col = column("currentStatus");
  const auto home_col = column("home");
  std::vector<DatabaseInfo> out;
  for (const auto& row : r->rows) {
    // A row too short for the name column, or with a name that is not a string, is left out
    // instead of failing the whole list.
    if (name_col >= row.size() || !row[name_col].is(Kind::String)) continue;
    DatabaseInfo d;
    d.name = row[name_col].as_string();
    if (status_col && *status_col < row.size() && row[*status_col].is(Kind::String)) {
      std::string s = row[*status_col].as_string();
      for (char& ch : s) {
        // Lowers ASCII letters by their fixed distance of 32, 'O' (79) to 'o' (111), independent
        // of the locale, so "ONLINE" and "Online" both match.
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
      }
      d.online = s == "online";
    }
    d.home = home_col && *home_col < row.size() && row[*home_col].is(Kind::Bool) && row[*home_col].as_bool();
    out.push_back(std::move(d));
  }
  // Orders by byte value, so upper-case names come before lower-case ones; rows with equal names
  // keep the server's order.
  std::stable_sort(out.begin(), out.end(), [](const DatabaseInfo& a, const DatabaseInfo& b) { return a.name < b.name; });
  return out;
}

}  // namespace qdb::app
