#include "listener/tls.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

namespace qdb::listener {

namespace {

constexpr std::size_t kMaxPemSection = 10u * 1024 * 1024;
// Records queued before a send. Each send wakes the reader, and a reader on
// this host takes its turn on the same processor: at 64 KiB its wakeups and
// reads of a bulk reply cost a sixth more than at 128.
constexpr std::size_t kWriteBuffer = 128 * 1024;
// The plaintext of one full TLS record.
constexpr std::size_t kFullRecord = 16 * 1024;
// The most one SSL_write takes: it writes all its records before it returns,
// so this bounds what a wrong guess of next_write_length can slow.
constexpr std::size_t kMaxWriteCall = 16 * kFullRecord;

struct PemBlock {
  std::string label;
  std::vector<std::uint8_t> der;
};

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(const std::string& text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
  if (ctx == nullptr) return std::unexpected("base64 decode error: out of memory");
  EVP_DecodeInit(ctx);
  int n = 0;
  int tail = 0;
  const int r = EVP_DecodeUpdate(ctx, out.data(), &n, reinterpret_cast<const unsigned char*>(text.data()),
                                 static_cast<int>(text.size()));
  const int f = r < 0 ? -1 : EVP_DecodeFinal(ctx, out.data() + n, &tail);
  EVP_ENCODE_CTX_free(ctx);
  if (r < 0 || f < 0) return std::unexpected("base64 decode error: invalid base64 text");
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

// Walks the PEM blocks of a file in order, reading it through a buffer of
// 8192 bytes. visit returns false to stop early.
std::expected<void, std::string> walk_pem(const std::string& path, const std::function<bool(PemBlock&)>& visit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return std::unexpected(fmt::format("I/O error: {} (os error {})", std::strerror(err), err));
  }
  std::string line;
  std::optional<std::string> label;
  std::string body;
  char buf[8192];
  bool done = false;
  std::expected<void, std::string> result;

  const auto on_line = [&](std::string_view l) -> bool {
    while (!l.empty() && (l.back() == '\r' || l.back() == ' ' || l.back() == '\t')) l.remove_suffix(1);
    if (!label) {
      if (l.starts_with("-----BEGIN ")) {
        if (!l.ends_with("-----") || l.size() < 16) {
          result = std::unexpected(fmt::format("illegal section start: {}", l));
          return false;
        }
        label = std::string(l.substr(11, l.size() - 16));
        body.clear();
      }
      return true;
    }
    if (l.starts_with("-----END ")) {
      if (l != fmt::format("-----END {}-----", *label)) {
        result = std::unexpected(fmt::format("missing section end marker: -----END {}-----", *label));
        return false;
      }
      auto der = base64_decode(body);
      if (!der) {
        result = std::unexpected(der.error());
        return false;
      }
      PemBlock block{std::move(*label), std::move(*der)};
      label.reset();
      if (!visit(block)) {
        done = true;
        return false;
      }
      return true;
    }
    body.append(l);
    if (body.size() > kMaxPemSection) {
      result = std::unexpected(std::string("PEM section exceeds maximum allowed size of 10 MB"));
      return false;
    }
    return true;
  };

  bool go = true;
  while (go) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      result = std::unexpected(fmt::format("I/O error: {} (os error {})", std::strerror(err), err));
      break;
    }
    if (n == 0) {
      if (!line.empty()) go = on_line(line);
      line.clear();
      break;
    }
    for (ssize_t i = 0; i < n && go; ++i) {
      if (buf[i] == '\n') {
        go = on_line(line);
        line.clear();
      } else {
        line += buf[i];
        // A line without end inside or outside a section: bounded like a section.
        if (line.size() > kMaxPemSection) {
          result = std::unexpected(std::string("PEM section exceeds maximum allowed size of 10 MB"));
          go = false;
        }
      }
    }
  }
  ::close(fd);
  if (!result) return result;
  if (!done && label) return std::unexpected(fmt::format("missing section end marker: -----END {}-----", *label));
  return {};
}

bool is_key_label(std::string_view label) {
  return label == "RSA PRIVATE KEY" || label == "PRIVATE KEY" || label == "EC PRIVATE KEY";
}

}  // namespace

std::string take_ssl_error(std::string_view fallback) {
  std::string out;
  while (const unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string(fallback) : out;
}

std::expected<std::vector<std::vector<std::uint8_t>>, std::string> read_pem_certificates(const std::string& path) {
  std::vector<std::vector<std::uint8_t>> certs;
  auto r = walk_pem(path, [&](PemBlock& b) {
    if (b.label == "CERTIFICATE") certs.push_back(std::move(b.der));
    return true;
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return certs;
}

std::expected<ServerTls, std::string> load_tls_config(const std::string& cert_path, const std::string& key_path,
                                                      bool required) {
  auto chain = read_pem_certificates(cert_path);
  if (!chain) return std::unexpected(fmt::format("cannot read TLS certificate {}: {}", cert_path, chain.error()));
  if (chain->empty()) return std::unexpected(fmt::format("TLS certificate file {} contains no certificate", cert_path));

  std::optional<PemBlock> key;
  auto kr = walk_pem(key_path, [&](PemBlock& b) {
    if (!is_key_label(b.label)) return true;
    key = std::move(b);
    return false;
  });
  if (!kr) return std::unexpected(fmt::format("cannot read TLS private key {}: {}", key_path, kr.error()));
  if (!key) return std::unexpected(fmt::format("cannot read TLS private key {}: no items found", key_path));

  ERR_clear_error();
  SslContext ctx(SSL_CTX_new_ex(nullptr, nullptr, TLS_server_method()), SSL_CTX_free);
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(ctx.get(), "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256") != 1 ||
      SSL_CTX_set_cipher_list(ctx.get(),
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
                              "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305") != 1 ||
      SSL_CTX_set1_groups_list(ctx.get(), "X25519:P-256:P-384") != 1) {
    return std::unexpected(fmt::format("TLS configuration: {}", take_ssl_error("cannot set up the protocol versions")));
  }
  SSL_CTX_set_options(ctx.get(), SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // No partial writes: one SSL_write then takes many records, where it would
  // return after each, and a call per record cost a twentieth of a bulk write.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

  const auto unusable = [](std::string_view why) {
    return std::unexpected(fmt::format("TLS certificate and key are not usable together: {}", take_ssl_error(why)));
  };
  for (std::size_t i = 0; i < chain->size(); ++i) {
    const unsigned char* p = (*chain)[i].data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>((*chain)[i].size()));
    if (cert == nullptr) return unusable("a certificate does not parse");
    const int ok = i == 0 ? SSL_CTX_use_certificate(ctx.get(), cert) : SSL_CTX_add1_chain_cert(ctx.get(), cert);
    X509_free(cert);
    if (ok != 1) return unusable("a certificate is not usable");
  }
  const unsigned char* p = key->der.data();
  EVP_PKEY* pkey = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key->der.size()));
  if (pkey == nullptr) return unusable("the private key does not parse");
  const int ok = SSL_CTX_use_PrivateKey(ctx.get(), pkey);
  EVP_PKEY_free(pkey);
  if (ok != 1) return unusable("the private key is not usable");
  if (SSL_CTX_check_private_key(ctx.get()) != 1) return unusable("the private key does not match the certificate");
  return ServerTls{std::move(ctx), required};
}

// ---- TlsStream ----

namespace {

// The write side of a connection. Records gather in `queued` and leave in
// few sends, at a flush or when the next record would overflow the buffer,
// which then leaves in the same sendmsg: every send wakes the peer, and a
// send per 16 KiB record costs more than copying the records together.
struct RecordSink {
  int fd = -1;
  std::vector<char> buf;  // the queued records are buf[head, tail)
  std::size_t head = 0;
  std::size_t tail = 0;
  const char* last_record = nullptr;  // where OpenSSL built the last record

  std::size_t queued() const { return tail - head; }
};

// Sends the queue, then extra, until both are out or the socket would block.
// Returns the bytes of extra sent, or -1 with errno set. Sent with
// MSG_NOSIGNAL, so a peer gone mid-write fails this connection with EPIPE
// instead of raising SIGPIPE in the whole process.
ssize_t drain(RecordSink& s, const char* extra, std::size_t n) {
  std::size_t done = 0;
  for (;;) {
    iovec iov[2];
    int count = 0;
    if (s.head < s.tail) iov[count++] = {s.buf.data() + s.head, s.queued()};
    if (done < n) iov[count++] = {const_cast<char*>(extra + done), n - done};
    if (count == 0) break;
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t r = ::sendmsg(s.fd, &m, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return -1;
    }
    auto sent = static_cast<std::size_t>(r);
    const std::size_t from_queue = std::min(sent, s.queued());
    s.head += from_queue;
    done += sent - from_queue;
  }
  if (s.head == s.tail) s.head = s.tail = 0;
  return static_cast<ssize_t>(done);
}

// Out of line and never specialised, so the compiler cannot turn a copy of
// a known size into its own rep movs.
[[gnu::noipa]] void copy_piece(char* to, const char* from, std::size_t n) { std::memcpy(to, from, n); }

// Appends in pieces of 2 KiB: glibc copies those with vector moves, while
// at record sizes it uses rep movsb, which some processors (AMD Zen 3) run
// over ten times slower when the destination lies just past the source
// modulo 4 KiB, as it does for a fixed share of record and buffer places.
void queue(RecordSink& s, const char* data, std::size_t n) {
  constexpr std::size_t kPiece = 2048;
  if (s.tail + n > s.buf.size()) {
    // The unsent bytes move to the front; the buffer grows only when that is
    // not room enough, doubling up to what a full queue and the record that
    // overflows it need, so connections with short replies stay small.
    if (s.queued() != 0) std::memmove(s.buf.data(), s.buf.data() + s.head, s.queued());
    s.tail -= s.head;
    s.head = 0;
    if (s.tail + n > s.buf.size()) {
      s.buf.resize(std::max(s.tail + n, std::min(2 * s.buf.size(), kWriteBuffer + 2 * kFullRecord)));
    }
  }
  for (std::size_t i = 0; i < n; i += kPiece) copy_piece(s.buf.data() + s.tail + i, data + i, std::min(kPiece, n - i));
  s.tail += n;
}

// Takes a whole record or none (asking for a retry). Errors return -1 with
// errno set, as the socket BIO does, so a failed write reads the same.
int sink_write(BIO* b, const char* data, int size) {
  auto& s = *static_cast<RecordSink*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (size <= 0) return 0;
  const auto n = static_cast<std::size_t>(size);
  s.last_record = data;
  if (s.queued() + n <= kWriteBuffer) {
    queue(s, data, n);
    return size;
  }
  const ssize_t put = drain(s, data, n);
  if (put < 0) return -1;
  // A socket that takes none of the record: it waits for the socket rather
  // than be copied.
  if (put == 0) {
    BIO_set_retry_write(b);
    return -1;
  }
  queue(s, data + put, n - static_cast<std::size_t>(put));
  return size;
}

long sink_ctrl(BIO* b, int cmd, long, void*) {
  auto& s = *static_cast<RecordSink*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      BIO_clear_retry_flags(b);
      if (drain(s, nullptr, 0) < 0) return 0;
      if (s.queued() != 0) {
        BIO_set_retry_write(b);
        return 0;
      }
      return 1;
    case BIO_CTRL_WPENDING:
      return static_cast<long>(s.queued());
    default:
      return 0;
  }
}

int sink_destroy(BIO* b) {
  delete static_cast<RecordSink*>(BIO_get_data(b));
  BIO_set_data(b, nullptr);
  return 1;
}

const BIO_METHOD* sink_method() {
  static BIO_METHOD* const method = [] {
    const int index = BIO_get_new_index();
    BIO_METHOD* m = index < 0 ? nullptr : BIO_meth_new(index | BIO_TYPE_SOURCE_SINK, "qdb record sink");
    if (m != nullptr &&
        (BIO_meth_set_write(m, sink_write) != 1 || BIO_meth_set_ctrl(m, sink_ctrl) != 1 ||
         BIO_meth_set_destroy(m, sink_destroy) != 1)) {
      BIO_meth_free(m);
      m = nullptr;
    }
    return m;
  }();
  return method;
}

// A new connection over the socket, which becomes non-blocking: reads come
// straight from the socket, writes go through the record sink.
IoResult<SSL*> new_connection(const SslContext& config, int fd) {
  ERR_clear_error();
  const BIO_METHOD* method = sink_method();
  SSL* ssl = SSL_new(config.get());
  BIO* sock = BIO_new_socket(fd, BIO_NOCLOSE);
  BIO* out = method == nullptr ? nullptr : BIO_new(method);
  if (ssl == nullptr || sock == nullptr || out == nullptr) {
    if (ssl != nullptr) SSL_free(ssl);
    BIO_free(sock);
    BIO_free(out);
    return std::unexpected(IoError::other(take_ssl_error("cannot create a TLS connection")));
  }
  auto* sink = new RecordSink;
  sink->fd = fd;
  BIO_set_data(out, sink);
  BIO_set_init(out, 1);
  SSL_set_bio(ssl, sock, out);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    SSL_free(ssl);
    return std::unexpected(IoError::from_errno(errno));
  }
  return ssl;
}

}  // namespace

IoResult<std::unique_ptr<TlsStream>> TlsStream::handshake(std::unique_ptr<TlsStream> s,
                                                          std::optional<std::uint64_t> deadline) {
  s->set_deadline(deadline);
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(s->ssl_);
    if (r == 1) break;
    bool eof = false;
    if (auto w = s->await(r, eof); !w) return std::unexpected(std::move(w.error()));
    if (eof) return std::unexpected(IoError::eof("the peer closed the connection during the TLS handshake"));
  }
  if (auto f = s->flush(); !f) return std::unexpected(std::move(f.error()));
  s->set_deadline(std::nullopt);
  return s;
}

IoResult<std::unique_ptr<TlsStream>> TlsStream::accept(const SslContext& config, int fd,
                                                       std::optional<std::uint64_t> deadline) {
  auto made = new_connection(config, fd);
  if (!made) return std::unexpected(std::move(made.error()));
  SSL* ssl = *made;
  std::unique_ptr<TlsStream> s(new TlsStream(fd, ssl));
  SSL_set_accept_state(ssl);
  return handshake(std::move(s), deadline);
}

IoResult<std::unique_ptr<TlsStream>> TlsStream::connect(const SslContext& config, int fd,
                                                        const std::string& server_name,
                                                        std::optional<std::uint64_t> deadline) {
  auto made = new_connection(config, fd);
  if (!made) return std::unexpected(std::move(made.error()));
  SSL* ssl = *made;
  std::unique_ptr<TlsStream> s(new TlsStream(fd, ssl));
  SSL_set_connect_state(ssl);
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(server_name.c_str());
  if (ip != nullptr) {
    ASN1_OCTET_STRING_free(ip);
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server_name.c_str()) != 1) {
      return std::unexpected(IoError::other(take_ssl_error("invalid server address")));
    }
  } else if (SSL_set_tlsext_host_name(ssl, server_name.c_str()) != 1 || SSL_set1_host(ssl, server_name.c_str()) != 1) {
    return std::unexpected(IoError::other(take_ssl_error("invalid server name")));
  }
  return handshake(std::move(s), deadline);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

IoResult<> TlsStream::await(int ret, bool& eof) {
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_WANT_READ:
      return wait_ready(false);
    case SSL_ERROR_WANT_WRITE:
      return wait_ready(true);
    case SSL_ERROR_ZERO_RETURN:
      eof = true;
      return {};
    case SSL_ERROR_SYSCALL: {
      const int err = errno;
      if (ERR_peek_error() == 0 && (ret == 0 || err == 0 || err == ECONNRESET || err == EPIPE)) {
        // The peer went away without a close alert.
        eof = true;
        return {};
      }
      if (ERR_peek_error() == 0) return std::unexpected(IoError::from_errno(err));
      return std::unexpected(IoError::other(take_ssl_error("TLS error")));
    }
    default:
      return std::unexpected(IoError::other(take_ssl_error("TLS error")));
  }
}

IoResult<std::size_t> TlsStream::read_raw(void* buf, std::size_t n) {
  for (;;) {
    ERR_clear_error();
    std::size_t got = 0;
    const int r = SSL_read_ex(ssl_, buf, n, &got);
    if (r == 1) return got;
    bool eof = false;
    if (auto w = await(r, eof); !w) return std::unexpected(std::move(w.error()));
    if (eof) return 0;
  }
}

// The length of the next SSL_write. OpenSSL copies each record's plaintext
// into its record buffer, and on some processors (AMD Zen 3) memcpy at
// record sizes runs over ten times slower when the destination lies just
// past the source modulo 4 KiB (rep movsb). Full records carry 16 KiB, so
// the distance holds for every record of a long write; when it is short, a
// first piece of half a page moves the rest out of the slow band. The record
// buffer's place is learnt from the sink (by one record when none has been
// written yet); a wrong guess slows one call of at most kMaxWriteCall.
std::size_t TlsStream::next_write_length(std::string_view bytes) const {
  if (bytes.size() <= kFullRecord) return bytes.size();
  const auto* sink = static_cast<const RecordSink*>(BIO_get_data(SSL_get_wbio(ssl_)));
  if (sink->last_record == nullptr) return kFullRecord;
  // The plaintext lies 5 to 13 bytes (record header, explicit nonce) into
  // the record; the slow band is where it lands 1 to 31 bytes past the
  // source, so a window of 64 around the record start covers both.
  const auto distance = (reinterpret_cast<std::uintptr_t>(sink->last_record) + 16 -
                         reinterpret_cast<std::uintptr_t>(bytes.data())) % 4096;
  return distance < 64 ? 2048 : std::min(bytes.size(), kMaxWriteCall);
}

IoResult<> TlsStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // Fixed across retries: OpenSSL wants a repeated write no shorter.
    const std::size_t n = next_write_length(bytes);
    for (;;) {
      ERR_clear_error();
      std::size_t put = 0;
      const int r = SSL_write_ex(ssl_, bytes.data(), n, &put);
      if (r == 1) {
        bytes.remove_prefix(put);
        break;
      }
      bool eof = false;
      // Writes wait for the peer without the read deadline.
      const auto saved = deadline();
      set_deadline(std::nullopt);
      auto w = await(r, eof);
      set_deadline(saved);
      if (!w) return w;
      if (eof) return std::unexpected(IoError::other("failed to write whole buffer"));
    }
  }
  return {};
}

IoResult<> TlsStream::flush() {
  BIO* out = SSL_get_wbio(ssl_);
  for (;;) {
    if (BIO_flush(out) > 0) return {};
    if (!BIO_should_retry(out)) return std::unexpected(IoError::from_errno(errno != 0 ? errno : EPIPE));
    const auto saved = deadline();
    set_deadline(std::nullopt);
    auto w = wait_ready(true);
    set_deadline(saved);
    if (!w) return w;
  }
}

void TlsStream::shutdown() {
  if (close_sent_) return;
  close_sent_ = true;
  // One attempt to queue and push the alert, bounded so a peer that stopped
  // reading cannot hold the thread.
  set_deadline(mono_now() + 1'000'000'000);
  for (int i = 0; i < 4; ++i) {
    ERR_clear_error();
    const int r = SSL_shutdown(ssl_);
    if (r >= 0) break;
    const int e = SSL_get_error(ssl_, r);
    if (e != SSL_ERROR_WANT_WRITE || !wait_ready(true)) break;
  }
  BIO* out = SSL_get_wbio(ssl_);
  for (int i = 0; i < 4 && BIO_flush(out) <= 0 && BIO_should_retry(out) && wait_ready(true); ++i) {
  }
  ERR_clear_error();
}

}  // namespace qdb::listener
