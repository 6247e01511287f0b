/*
 * Acts as a Bolt 4.4 client of another instance, to copy its database and then follow its changes.
 * Connecting parses the URL, opens the socket, wraps it in TLS when asked, agrees on the version
 * and signs in. After that the procedure calls go through run, which sends RUN and PULL and
 * collects the rows; the snapshot, chunk and change requests check the fields they use before
 * trusting them. One connection carries one request at a time, so an answer belongs to the request
 * sent last, and a failed request needs a RESET before the next.
 */
#include "server/replica_source_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "bolt/message.h"
#include "changes/change_id.h"
#include "listener/tls.h"
#include "storage/mutation_codec.h"

namespace qdb::server {

using bolt::BoltValue;

namespace {

constexpr std::uint64_t kConnectNanos = 5'000'000'000;
// Applies while snapshot waits for its procedure's answer; the chunk downloads that follow are
// back on kTimeoutSeconds.
constexpr std::uint64_t kSnapshotTimeoutSeconds = 3600;
constexpr std::uint64_t kTimeoutSeconds = 60;

EngineError sent(std::string_view what) { return EngineError::query(fmt::format("replica source sent {}", what)); }
EngineError connection_error(const bolt::IoError& e) {
  return EngineError::query(fmt::format("replica source connection: {}", e.message));
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The URL as it may be quoted: user information left out.
std::string shown_url(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t start = scheme_end + 3;
  const std::size_t slash = url.find('/', start);
  const std::string_view authority = url.substr(start, slash == std::string_view::npos ? url.npos : slash - start);
  // The last '@' ends the user information, so a password that itself contains '@' is dropped
  // whole: u:p@q@h:1 is shown as h:1.
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

// Bolt integers are signed, so a negative one is refused before the cast; -1 would otherwise
// become 18446744073709551615. A null pointer, which at gives for a row that is too short, is
// reported the same way.
Result<std::uint64_t> read_count_field(const BoltValue* v, std::string_view name) {
  if (v == nullptr || !v->is(BoltValue::Kind::Int) || v->as_int() < 0) {
    return Unexpected(sent(fmt::format("a missing or negative {}", name)));
  }
  return static_cast<std::uint64_t>(v->as_int());
}

// The pointer refers into the row, so it is valid only while that row lives and is not changed.
const BoltValue* at(const BoltValue::List& row, std::size_t i) { return i < row.size() ? &row[i] : nullptr; }

// The message must be a structure, which read_message has checked. A text or code that is absent
// or not a string is left empty in the result, so a malformed FAILURE still yields an error.
std::string failure_message(const BoltValue& message) {
  std::string text, code;
  const auto& fields = message.as_struct().fields;
  if (!fields.empty() && fields[0].is(BoltValue::Kind::Map)) {
    if (const BoltValue* m = fields[0].map_get("message"); m != nullptr && m->is(BoltValue::Kind::String)) {
      text = m->as_string();
    }
    if (const BoltValue* c = fields[0].map_get("code"); c != nullptr && c->is(BoltValue::Kind::String)) {
      code = c->as_string();
    }
  }
  return fmt::format("replica source: {} ({})", text, code);
}

// A TCP connection to the first resolved address that answers in time.
Result<int> connect_tcp(const std::string& address) {
  std::string host, port;
  // The address comes from parse_replica_source_url, which adds a port to a host written without
  // one. Brackets mark where an IPv6 host ends, since its own colons would make the split
  // ambiguous; they are not passed to the resolver.
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    const auto colon = address.rfind(':');
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  // With the family left at zero, IPv4 and IPv6 addresses are both tried, in the order the
  // resolver gives them.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Unexpected(EngineError::query(fmt::format("could not resolve replica source {}: {}", address, ::gai_strerror(rc))));
  }
  // Holds the reason the latest attempt failed; when several addresses fail, the error names only
  // the last reason.
  std::string last = "no addresses";
  int connected = -1;
  // Each address has its own 5 second limit, so three that stay silent take up to 15 seconds
  // before the call fails. The list is freed only after the loop, because the current entry points
  // into it.
  for (addrinfo* a = found; a != nullptr && connected < 0; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last = bolt::IoError::from_errno(errno).message;
      continue;
    }
    int err = 0;
    // The socket is non-blocking, so a connect that cannot finish at once returns EINPROGRESS and
    // poll can bound the wait; a blocking connect would wait as long as the system chooses.
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        const int r = ::poll(&p, 1, static_cast<int>(kConnectNanos / 1'000'000));
        // A writable socket means only that the attempt has ended. SO_ERROR tells how: it puts 0
        // in err for a connection, or the error number for a refusal.
        socklen_t len = sizeof err;
        if (r <= 0) {
          err = ETIMEDOUT;
        } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
          err = errno;
        }
      }
    }
    if (err != 0) {
      last = bolt::IoError::from_errno(err).message;
      ::close(fd);
      continue;
    }
    connected = fd;
  }
  ::freeaddrinfo(found);
  if (connected < 0) {
    return Unexpected(EngineError::query(fmt::format("could not connect to replica source {}: {}", address, last)));
  }
  // Blocking mode is restored once connected, because the send timeout that set_timeout installs
  // has an effect only on blocking sends.
  const int flags = ::fcntl(connected, F_GETFL);
  (void)::fcntl(connected, F_SETFL, flags & ~O_NONBLOCK);
  // Requests are small and each waits for its answer, so they are sent at once instead of being
  // held back to be merged with later data.
  const int one = 1;
  (void)::setsockopt(connected, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return connected;
}

Result<listener::SslContext> client_tls(bool verify, const std::optional<std::string>& ca_file) {
  listener::SslContext ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  // TLS 1.2 is the oldest version accepted, whether or not certificates are verified.
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    return Unexpected(EngineError::query(fmt::format("TLS configuration: {}", listener::take_ssl_error("no context"))));
  }
  if (!verify) {
    // "+ssc": any certificate; the handshake's signatures are still checked.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    return ctx;
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  std::string trimmed = ca_file.value_or("");
  while (!trimmed.empty() && is_space(trimmed.back())) trimmed.pop_back();
  while (!trimmed.empty() && is_space(trimmed.front())) trimmed.erase(0, 1);
  // A missing or blank file name means the system's default certificate authorities.
  if (trimmed.empty()) {
    SSL_CTX_set_default_verify_paths(ctx.get());
    return ctx;
  }
  auto certs = listener::read_pem_certificates(*ca_file);
  if (!certs) {
    return Unexpected(EngineError::query(fmt::format("could not read {}: {}", "QDB_REPLICA_SOURCE_CA_FILE", certs.error())));
  }
  // The new context's store starts empty and the default paths are not loaded on this branch, so
  // only the authorities in the given file are trusted.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  int usable = 0;
  for (const auto& der : *certs) {
    // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a copy and not the
    // buffer's own pointer.
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr) continue;
    // The store takes its own reference to the certificate, so the one held here must be freed
    // whether or not adding it worked.
    if (X509_STORE_add_cert(store, cert) == 1) ++usable;
    X509_free(cert);
  }
  // Entries that cannot be parsed are skipped one by one, but a file that gives none is an error
  // here; otherwise it would show up later as a failed handshake with a less telling message.
  if (usable == 0) {
    return Unexpected(EngineError::query(fmt::format("{} contains no usable certificate", "QDB_REPLICA_SOURCE_CA_FILE")));
  }
  return ctx;
}


Result<> check_free_space(const std::string& local_path, std::uint64_t bytes) {
  const std::size_t slash = local_path.rfind('/');
  // The directory is asked because the file itself need not exist yet: "a/b" gives "a", "/b" gives
  // "/" and a bare "b" gives ".".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : local_path.substr(0, slash);
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) != 0) return Unexpected(EngineError::io_errno(errno, dir));
  // A snapshot that cannot fit is refused before anything is copied, so it
  // never fills the disk half way.
  const unsigned __int128 free_bytes = static_cast<unsigned __int128>(fs.f_bavail) * fs.f_frsize;
  // The product is taken in 128 bits so a huge file system cannot overflow it. Inside this branch
  // it is below a 64-bit size, so narrowing it for the message loses nothing.
  if (free_bytes < bytes) {
    return Unexpected(EngineError::io(fmt::format(
        "the source's snapshot of {} bytes does not fit in {}: {} bytes are free", bytes, dir,
        static_cast<std::uint64_t>(free_bytes))));
  }
  return {};
}

}  // namespace

// Every refusal quotes the URL through shown_url, so credentials written into it by mistake do not
// end up in the error text.
Result<ReplicaSourceUrl> parse_replica_source_url(std::string_view url) {
  const auto refuse = [&](std::string_view why) {
    return Unexpected(EngineError::query(fmt::format("invalid replica source '{}': {}", shown_url(url), why)));
  };
  std::string_view text = url;
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos) return refuse("use bolt://host:port/<database>");
  const std::string scheme = ascii_lower(text.substr(0, sep));
  ReplicaSourceUrl out;
  // The plain schemes keep the defaults of ReplicaSourceUrl; connect later decides whether an
  // unencrypted connection is acceptable.
  if (scheme == "bolt" || scheme == "neo4j") {
  } else if (scheme == "bolt+s" || scheme == "neo4j+s") {
    out.tls = true;
  } else if (scheme == "bolt+ssc" || scheme == "neo4j+ssc") {
    // The "+ssc" forms encrypt but accept any certificate, so they do not prove which host
    // answered.
    out.tls = true;
    out.verify = false;
  } else {
    return refuse("the scheme must be bolt, bolt+s or bolt+ssc");
  }
  const std::string_view rest = text.substr(sep + 3);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return refuse("name the source database after the address");
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view database = rest.substr(slash + 1);
  // Credentials come from the settings and not from the URL, so an '@' before the first slash is
  // refused rather than ignored.
  if (authority.empty() || authority.find_first_of("@?") != std::string_view::npos) {
    return refuse("give host:port without credentials");
  }
  if (database.empty() || database.find('/') != std::string_view::npos) return refuse("name exactly one source database");
  out.address = std::string(authority);
  const bool bracketed = authority.front() == '[';
  // Bolt's default port is added when none is written: "h" becomes "h:7687" and "h:7000" stays.
  // For a bracketed host the colons inside say nothing, so a closing bracket at the very end is
  // the sign that no port follows.
  if ((bracketed && authority.back() == ']') || (!bracketed && authority.find(':') == std::string_view::npos)) {
    out.address += ":7687";
  }
  out.database = std::string(database);
  return out;
}

// Judges the address the socket is really connected to, not the host name in the URL, which could
// resolve to anything. A failed getpeername or another address family counts as not loopback,
// which leads connect to refuse plaintext unless it is allowed.
bool peer_is_loopback(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) return true;
    // An IPv4 peer on an IPv6 socket appears as ::ffff:a.b.c.d; its four IPv4 bytes start at index
    // 12, so 127 there is loopback too.
    return IN6_IS_ADDR_V4MAPPED(&a->sin6_addr) && a->sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

Result<std::uint64_t> read_epoch_field(const BoltValue* v) {
  // An explicit Null is told apart from an absent field: the first means the source has no change
  // stream, which its operator can turn on, the second a malformed answer.
  if (v != nullptr && v->is(BoltValue::Kind::Null)) {
    return Unexpected(EngineError::query(
        "the source database has no change stream; run ALTER DATABASE \u2026 SET CHANGE STREAM ON on the source"));
  }
  if (v == nullptr || !v->is(BoltValue::Kind::String)) return Unexpected(sent("a missing epoch"));
  const std::optional<std::uint64_t> epoch = parse_hex_number(v->as_string(), 64);
  if (!epoch) return Unexpected(sent("an invalid epoch"));
  return *epoch;
}

Result<std::unique_ptr<ReplicaSourceClient>> ReplicaSourceClient::connect(std::string_view url, const std::string& user,
                                                                          const std::string& password,
                                                                          const std::optional<std::string>& ca_file,
                                                                          bool allow_plaintext) {
  const ReplicaSourceUrl parsed = QDB_TRY(parse_replica_source_url(url));
  const int fd = QDB_TRY(connect_tcp(parsed.address));
  std::unique_ptr<ReplicaSourceClient> c(new ReplicaSourceClient());
  // From here the client owns the socket, so each early return below closes it through the
  // destructor. The stream is built on the same descriptor.
  c->fd_ = fd;
  // The password and every frame would cross the network in the clear.
  if (!parsed.tls && !allow_plaintext && !peer_is_loopback(fd)) {
    return Unexpected(EngineError::forbidden(fmt::format(
        "replica source {} is not on this machine, and plain bolt:// would send the replication password and data "
        "in the clear; use bolt+s://, or set QDB_REPLICA_SOURCE_ALLOW_PLAINTEXT=true",
        parsed.address)));
  }
  c->database_ = parsed.database;
  if (parsed.tls) {
    // The handshake is given the host alone, without brackets or port.
    std::string name;
    if (parsed.address.starts_with('[')) {
      name = parsed.address.substr(1, parsed.address.find(']') - 1);
    } else {
      name = parsed.address.substr(0, parsed.address.rfind(':'));
    }
    if (name.empty() || name.find_first_of(" /\\@") != std::string::npos) {
      return Unexpected(EngineError::query("invalid host name for a TLS replica source"));
    }
    const listener::SslContext ctx = QDB_TRY(client_tls(parsed.verify, ca_file));
    auto tls = listener::TlsStream::connect(ctx, fd, name, listener::mono_now() + kTimeoutSeconds * 1'000'000'000);
    if (!tls) {
      return Unexpected(EngineError::query(
          fmt::format("TLS handshake with replica source {} failed: {}", parsed.address, tls.error().message)));
    }
    c->stream_ = std::move(*tls);
  } else {
    c->stream_ = std::make_unique<listener::PlainStream>(fd);
  }
  c->set_timeout(kTimeoutSeconds);

  // The one proposal 4.4, then three empty ones.
  std::string handshake("\x60\x60\xB0\x17\x00\x00\x04\x04", 8);
  handshake.append(12, '\0');
  if (auto w = c->stream_->write_all(handshake); !w) return Unexpected(connection_error(w.error()));
  if (auto f = c->stream_->flush(); !f) return Unexpected(connection_error(f.error()));
  unsigned char version[4];
  c->stream_->set_deadline(listener::mono_now() + c->timeout_seconds_ * 1'000'000'000);
  if (auto r = c->stream_->read_exact(version, 4); !r) return Unexpected(connection_error(r.error()));
  // The major version is the last byte and the minor the one before it. Four zero bytes are how a
  // Bolt server says that no proposal suits it, and they are refused here as well.
  if (version[0] != 0 || version[1] != 0 || version[2] != 4 || version[3] != 4) {
    return Unexpected(sent(fmt::format("Bolt version [{:02x}, {:02x}, {:02x}, {:02x}], not 4.4", version[0],
                                       version[1], version[2], version[3])));
  }
  // HELLO carries the password, so it must stay after the plaintext check and the TLS handshake.
  QDB_TRY(c->send(BoltValue::structure(
      bolt::kHello, {BoltValue::map({{"user_agent", BoltValue::string("QDB-replica/2.1.5")},
                                     {"scheme", BoltValue::string("basic")},
                                     {"principal", BoltValue::string(user)},
                                     {"credentials", BoltValue::string(password)}})})));
  // With the stream gone the destructor skips its farewell, but it still closes the socket.
  if (auto ok = c->expect_success("HELLO"); !ok) {
    // A refused sign-in closes without GOODBYE.
    c->stream_.reset();
    return Unexpected(std::move(ok.error()));
  }
  return c;
}

ReplicaSourceClient::~ReplicaSourceClient() {
  // A stream exists only once the connection got past its TLS or plaintext setup; before that
  // there is only the socket to close. The farewell's result is ignored, as the connection ends
  // either way.
  if (stream_) {
    (void)send(BoltValue::structure(bolt::kGoodbye, {}));
    // The TLS closing message needs the open socket, so it goes out before the stream is dropped
    // and the descriptor closed.
    if (auto* tls = dynamic_cast<listener::TlsStream*>(stream_.get())) tls->shutdown();
    stream_.reset();
  }
  if (fd_ >= 0) {
    (void)::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
}

// Sets the limit in both directions: sends through the socket option at once, reads through the
// deadline that read_message computes from timeout_seconds_. fd_ must already be set.
void ReplicaSourceClient::set_timeout(std::uint64_t seconds) {
  timeout_seconds_ = seconds;
  const timeval tv{static_cast<time_t>(seconds), 0};
  (void)::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Result<> ReplicaSourceClient::send(const BoltValue& message) {
  std::string out;
  bolt::write_chunked_message(message, out);
  if (auto w = stream_->write_all(out); !w) return Unexpected(connection_error(w.error()));
  if (auto f = stream_->flush(); !f) return Unexpected(connection_error(f.error()));
  return {};
}

Result<BoltValue> ReplicaSourceClient::read_message() {
  // The deadline is renewed for each message, so a long run of records may take longer in total
  // than the timeout as long as no single message does.
  stream_->set_deadline(listener::mono_now() + timeout_seconds_ * 1'000'000'000);
  auto m = bolt::read_bolt_message(*stream_, kReplicaMaxAnswerBytes);
  if (!m) return Unexpected(connection_error(m.error()));
  // Callers use as_struct on the result without checking again, so anything else must be stopped
  // here.
  if (!m->is(BoltValue::Kind::Struct)) return Unexpected(sent("a response that is not a structure"));
  return std::move(*m);
}

// Reads exactly one message. It does not reset the connection after a FAILURE; a caller that goes
// on using the connection must do that, as run does.
Result<BoltValue> ReplicaSourceClient::expect_success(std::string_view what) {
  BoltValue m = QDB_TRY(read_message());
  const std::uint8_t sig = m.as_struct().signature;
  if (sig == bolt::kSuccess) return m;
  if (sig == bolt::kFailure) return Unexpected(EngineError::query(failure_message(m)));
  return Unexpected(sent(fmt::format("unexpected response 0x{:02x} to {}", sig, what)));
}

void ReplicaSourceClient::reset() {
  // After a FAILURE a Bolt server ignores requests until it gets RESET, so without this the next
  // call would fail as well. The answer has to be read, or it would be taken for the answer to the
  // next request; its content does not matter.
  if (send(BoltValue::structure(bolt::kReset, {}))) (void)read_message();
}

// Collects the whole result in memory before returning, so callers keep results small, as by
// asking for a dump chunk by chunk. The database name goes with each statement.
Result<std::vector<BoltValue::List>> ReplicaSourceClient::run(std::string_view statement, BoltValue params) {
  QDB_TRY(send(BoltValue::structure(bolt::kRun, {BoltValue::string(std::string(statement)), std::move(params),
                                                 BoltValue::map({{"db", BoltValue::string(database_)}})})));
  // The first error is the one returned; whatever happens during the reset is dropped.
  if (auto ok = expect_success("RUN"); !ok) {
    reset();
    return Unexpected(std::move(ok.error()));
  }
  // An n of -1 asks for all rows at once, so one PULL is answered by records followed by a single
  // SUCCESS or FAILURE.
  QDB_TRY(send(BoltValue::structure(bolt::kPull, {BoltValue::map({{"n", BoltValue::integer(-1)}})})));
  std::vector<BoltValue::List> rows;
  for (;;) {
    BoltValue m = QDB_TRY(read_message());
    auto& s = m.as_struct();
    switch (s.signature) {
      case bolt::kRecord:
        // The row is the RECORD's last field and is moved out, not copied, since a dump chunk can
        // be large.
        if (s.fields.empty() || !s.fields.back().is(BoltValue::Kind::List)) {
          return Unexpected(sent("a RECORD without a row"));
        }
        rows.push_back(std::move(s.fields.back().as_list()));
        break;
      case bolt::kSuccess:
        // SUCCESS ends the result; a statement without rows gives an empty list, which callers
        // that need a row must check for.
        return rows;
      case bolt::kFailure: {
        const std::string text = failure_message(m);
        reset();
        return Unexpected(EngineError::query(text));
      }
      default:
        return Unexpected(sent(fmt::format("unexpected response 0x{:02x} to PULL", s.signature)));
    }
  }
}

Result<ReplicaSnapshot> ReplicaSourceClient::snapshot(const std::string& local_path, std::string_view follower) {
  set_timeout(kSnapshotTimeoutSeconds);
  auto rows = run("CALL qdb.replication.snapshot($follower)",
                  BoltValue::map({{"follower", BoltValue::string(std::string(follower))}}));
  // The normal timeout is restored before the outcome is looked at, so a failed snapshot call does
  // not leave the hour in force.
  set_timeout(kTimeoutSeconds);
  if (!rows) return Unexpected(std::move(rows.error()));
  if (rows->empty()) return Unexpected(sent("an empty snapshot answer"));
  const BoltValue::List& row = rows->front();
  const BoltValue* path = at(row, 0);
  if (path == nullptr || !path->is(BoltValue::Kind::String)) return Unexpected(sent("a missing path"));
  const std::uint64_t bytes = QDB_TRY(read_count_field(at(row, 1), "bytes"));
  const std::uint64_t lsn = QDB_TRY(read_count_field(at(row, 2), "lsn"));
  const std::uint64_t epoch = QDB_TRY(read_epoch_field(at(row, 3)));
  const std::string remote = path->as_string();
  // Lack of space and a failed download land in the same variable instead of returning at once, so
  // that the source is asked to delete its dump in either case. The result of that request is
  // ignored and the copy's own error is reported afterwards.
  Result<> copied = check_free_space(local_path, bytes);
  if (copied) copied = fetch_dump_chunks(local_path, bytes, remote);
  (void)run("CALL qdb.dumpDelete($path)", BoltValue::map({{"path", BoltValue::string(remote)}}));
  if (!copied) return Unexpected(std::move(copied.error()));
  return ReplicaSnapshot{lsn, epoch};
}

Result<> ReplicaSourceClient::fetch_dump_chunks(const std::string& local_path, std::uint64_t total,
                                                const std::string& remote_path) {
  // The system call reads the path as a C string, so a zero byte would cut it short and open
  // another file.
  if (local_path.find('\0') != std::string::npos) return Unexpected(EngineError::io("path contains a NUL byte"));
  // Only this process reads the copy: it holds a whole database.
  const int fd = ::open(local_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected(EngineError::io_errno(errno, local_path));
  // Closes the file on each way out, including the returns hidden in QDB_TRY.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The source chooses how long a chunk is, up to the limit, and the next offset follows from what
  // arrived. If 1000 bytes are announced and 600 come first, the next request starts at 600 and
  // may bring at most 400. A total of 0 leaves an empty file.
  for (std::uint64_t written = 0; written < total;) {
    const std::uint64_t asked = std::min(kReplicaChunkBytes, total - written);
    auto rows = QDB_TRY(run("CALL qdb.dumpChunk($path, $offset, $length)",
                            BoltValue::map({{"path", BoltValue::string(remote_path)},
                                            {"offset", BoltValue::integer(static_cast<std::int64_t>(written))},
                                            {"length", BoltValue::integer(static_cast<std::int64_t>(kReplicaChunkBytes))}})));
    const BoltValue* chunk = rows.empty() ? nullptr : at(rows.front(), 0);
    // An empty chunk is an error because it would not advance the offset and the loop would repeat
    // forever.
    if (chunk == nullptr || !chunk->is(BoltValue::Kind::Bytes) || chunk->as_bytes().empty()) {
      return Unexpected(sent("an empty dump chunk"));
    }
    // More than asked, or past the announced size, is a source that does
    // not keep to its word: nothing of it is written.
    if (chunk->as_bytes().size() > asked) return Unexpected(sent("a dump chunk longer than asked"));
    const auto& data = chunk->as_bytes();
    // write may take only part of the buffer, so it is repeated from where it stopped; an
    // interrupted call wrote nothing and is simply tried again.
    for (std::size_t off = 0; off < data.size();) {
      const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Unexpected(EngineError::io_errno(errno, local_path));
      if (n == 0) return Unexpected(EngineError::io("failed to write whole buffer"));
      off += static_cast<std::size_t>(n);
    }
    written += data.size();
  }
  // Success is reported only once the data has been flushed to the device, so write errors that
  // the system noticed late still fail the copy.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return Unexpected(EngineError::io_errno(errno, local_path));
  }
  return {};
}

Result<ReplicaReadAnswer> ReplicaSourceClient::read(std::uint64_t from, std::uint64_t max, std::string_view follower,
                                                    std::chrono::nanoseconds wait) {
  // Bolt integers are signed 64-bit, so larger values are held at the maximum; a plain cast would
  // turn them negative.
  const auto capped = [](std::uint64_t v) { return static_cast<std::int64_t>(std::min<std::uint64_t>(v, INT64_MAX)); };
  // A negative wait becomes 0 and fractions of a millisecond are cut off, so 1.9 ms is sent as 1.
  // Time the source spends holding back its answer counts against the read deadline, so the wait
  // should stay well below the timeout.
  const auto wait_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));
  auto rows = QDB_TRY(run("CALL qdb.replication.read($from, $max, $options)",
                          BoltValue::map({{"from", BoltValue::integer(capped(from))},
                                          {"max", BoltValue::integer(capped(max))},
                                          {"options", BoltValue::map({{"follower", BoltValue::string(std::string(follower))},
                                                                      {"waitMs", BoltValue::integer(capped(wait_ms))}})}})));
  if (rows.empty()) return Unexpected(sent("an empty read answer"));
  const BoltValue::List& row = rows.front();
  ReplicaReadAnswer answer;
  answer.epoch = QDB_TRY(read_epoch_field(at(row, 0)));
  answer.source_lsn = QDB_TRY(read_count_field(at(row, 1), "sourceLsn"));
  // The two lists are matched by index, so a difference in length would leave a frame without its
  // number or read past the end of the shorter list.
  if (row.size() < 4 || !row[2].is(BoltValue::Kind::List) || !row[3].is(BoltValue::Kind::List) ||
      row[2].as_list().size() != row[3].as_list().size()) {
    return Unexpected(sent("a read answer without matching lsns and frames"));
  }
  const auto& lsns = row[2].as_list();
  const auto& frames = row[3].as_list();
  for (std::size_t i = 0; i < lsns.size(); ++i) {
    // One bad number or frame fails the whole answer, so a caller never receives part of a batch.
    // An answer with two empty lists is valid and gives no frames.
    const std::uint64_t lsn = QDB_TRY(read_count_field(&lsns[i], "lsn"));
    if (!frames[i].is(BoltValue::Kind::Bytes)) return Unexpected(sent("a frame that is not bytes"));
    // One frame is one transaction's mutations as the source's log holds them.
    std::vector<Mutation> decoded = QDB_TRY(decode_mutations(frames[i].as_bytes()));
    answer.frames.emplace_back(lsn, std::move(decoded));
  }
  return answer;
}

Result<> ReplicaSourceClient::release(std::string_view follower) {
  QDB_TRY(run("CALL qdb.replication.release($follower)",
              BoltValue::map({{"follower", BoltValue::string(std::string(follower))}})));
  return {};
}

ReplicaSourceConnector replica_source_connector(const Env& env, bool allow_plaintext) {
  // The environment is captured by reference and must outlive the connector. User, password and
  // certificate file are looked up on each call, not when the connector is made.
  return [&env, allow_plaintext](std::string_view url) -> Result<std::unique_ptr<ReplicaSource>> {
    const std::string user = env.get("QDB_REPLICA_SOURCE_USER").value_or("");
    const std::string password = env.get("QDB_REPLICA_SOURCE_PASSWORD").value_or("");
    // Checked before any connection is opened. An empty password is let through, and the source
    // decides whether to accept it.
    if (user.empty()) {
      return Unexpected(EngineError::query(fmt::format("set {} and {} to the source instance's replication user",
                                                       "QDB_REPLICA_SOURCE_USER", "QDB_REPLICA_SOURCE_PASSWORD")));
    }
    auto client = QDB_TRY(
        ReplicaSourceClient::connect(url, user, password, env.get("QDB_REPLICA_SOURCE_CA_FILE"), allow_plaintext));
    return std::unique_ptr<ReplicaSource>(std::move(client));
  };
}

}  // namespace qdb::server
