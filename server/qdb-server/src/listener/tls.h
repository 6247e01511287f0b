// tls.h: the server's TLS configuration (built once at start from the PEM
// files of QDB_TLS_CERT and QDB_TLS_KEY) and TlsStream, the byte stream of
// one TLS connection, both over OpenSSL 3.
//
// ServerTls is immutable after start and shared by every connection; a
// TlsStream belongs to its connection thread. TLS 1.3 and 1.2 only, AEAD
// suites with forward secrecy, no client certificates, no renegotiation.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "listener/stream.h"

struct ssl_ctx_st;
struct ssl_st;

namespace qdb::listener {

using SslContext = std::shared_ptr<ssl_ctx_st>;

struct ServerTls {
  SslContext config;
  bool required = true;  // plaintext connections are refused
};

// Every "CERTIFICATE" block of a PEM file, DER-encoded, in file order; other
// blocks are passed over. Errors are the PEM reader's descriptions ("I/O
// error: ...", "missing section end marker: ...", "base64 decode error: ...").
std::expected<std::vector<std::vector<std::uint8_t>>, std::string> read_pem_certificates(const std::string& path);

// The configuration of a certificate chain (leaf first) and its private key
// (PKCS#1 RSA, PKCS#8 or SEC1 EC). Errors name the file and the cause.
std::expected<ServerTls, std::string> load_tls_config(const std::string& cert_path, const std::string& key_path,
                                                      bool required);

// The OpenSSL error queue as one text (and emptied), or the fallback.
std::string take_ssl_error(std::string_view fallback);

class TlsStream final : public ByteStream {
 public:
  // Runs the server side of the handshake on the socket, which becomes
  // non-blocking; it must end before the deadline.
  static IoResult<std::unique_ptr<TlsStream>> accept(const SslContext& config, int fd,
                                                     std::optional<std::uint64_t> deadline);
  // Runs the client side of the handshake for the server name (sent as
  // SNI, and checked against the certificate when the configuration
  // verifies peers: a DNS name or an IP literal).
  static IoResult<std::unique_ptr<TlsStream>> connect(const SslContext& config, int fd, const std::string& server_name,
                                                      std::optional<std::uint64_t> deadline);
  ~TlsStream() override;

  // Records wait in a write buffer until flush() (or until it fills).
  IoResult<> write_all(std::string_view bytes) override;
  IoResult<> flush() override;
  // Sends the close_notify alert once; every error is ignored.
  void shutdown();

 protected:
  IoResult<std::size_t> read_raw(void* buf, std::size_t n) override;

 private:
  TlsStream(int fd, ssl_st* ssl) : ByteStream(fd), ssl_(ssl) {}
  static IoResult<std::unique_ptr<TlsStream>> handshake(std::unique_ptr<TlsStream> s,
                                                        std::optional<std::uint64_t> deadline);
  std::size_t next_write_length(std::string_view bytes) const;
  // Waits for what the last call asked; the error when it cannot go on.
  IoResult<> await(int ret, bool& eof);

  ssl_st* ssl_;
  bool close_sent_ = false;
};

// tls_shutdown of the connection entry: the close alert, then the socket.
inline void tls_shutdown(TlsStream& stream) { stream.shutdown(); }

}  // namespace qdb::listener
