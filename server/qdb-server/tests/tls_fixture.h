// tls_fixture.h: PEM sets made by the openssl command at test time (nothing
// secret is committed), and a TLS client over a blocking socket.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

namespace qdb::testing {

// A folder of PEM files:
//   rsa.crt/rsa.key      RSA certificate, PKCS#1 key
//   ec.crt/ec.key        EC certificate, SEC1 key
//   p8.crt/p8.key        EC certificate, PKCS#8 key
//   combined.pem         rsa.crt followed by rsa.key
//   ca.crt               a CA; leaf.crt/leaf.key signed by it
//   chain.pem            leaf, CA, rsa.crt and a certificate request
//   two_keys.key         ec.key then rsa.key
//   host.crt/host.key    signed by the CA for localhost, 127.0.0.1 and ::1
//   expired.crt          the same, with host.key, expired in 2020
class PemSet {
 public:
  static const PemSet& get() {
    static PemSet set;
    return set;
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  ~PemSet() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  PemSet() {
    dir_ = std::filesystem::temp_directory_path() / ("qdb-pem-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    const std::string d = dir_.string();
    const std::string subj = " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1";
    run("openssl genrsa -traditional -out " + d + "/rsa.key 2048");
    run("openssl req -x509 -new -key " + d + "/rsa.key -days 2 -out " + d + "/rsa.crt" + subj);
    run("openssl ecparam -name prime256v1 -genkey -noout -out " + d + "/ec.key");
    run("openssl req -x509 -new -key " + d + "/ec.key -days 2 -out " + d + "/ec.crt" + subj);
    run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + d + "/p8.key");
    run("openssl req -x509 -new -key " + d + "/p8.key -days 2 -out " + d + "/p8.crt" + subj);
    run("openssl ecparam -name prime256v1 -genkey -noout -out " + d + "/ca.key");
    run("openssl req -x509 -new -key " + d + "/ca.key -days 2 -out " + d + "/ca.crt -subj /CN=qdb-test-ca");
    run("openssl ecparam -name prime256v1 -genkey -noout -out " + d + "/leaf.key");
    run("openssl req -new -key " + d + "/leaf.key -out " + d + "/leaf.csr" + subj);
    run("openssl x509 -req -in " + d + "/leaf.csr -CA " + d + "/ca.crt -CAkey " + d + "/ca.key -CAcreateserial -days 2 -copy_extensions copy -out " + d + "/leaf.crt");
    run("openssl ecparam -name prime256v1 -genkey -noout -out " + d + "/host.key");
    run("openssl req -new -key " + d + "/host.key -out " + d + "/host.csr -subj /CN=localhost"
        " -addext subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1");
    run("openssl x509 -req -in " + d + "/host.csr -CA " + d + "/ca.crt -CAkey " + d + "/ca.key -CAcreateserial -days 2 -copy_extensions copy -out " + d + "/host.crt");
    // Only the CA command takes a validity in the past.
    std::filesystem::create_directories(dir_ / "ca-db");
    std::ofstream(dir_ / "ca-db" / "index.txt");
    std::ofstream(dir_ / "ca-db" / "serial") << "01\n";
    std::ofstream(dir_ / "ca.cnf") << "[ca]\ndefault_ca = d\n[d]\ndatabase = " << d << "/ca-db/index.txt\nserial = " << d
                                   << "/ca-db/serial\nnew_certs_dir = " << d
                                   << "/ca-db\ndefault_md = sha256\npolicy = p\ncopy_extensions = copy\n[p]\ncommonName = supplied\n";
    run("openssl ca -batch -config " + d + "/ca.cnf -cert " + d + "/ca.crt -keyfile " + d + "/ca.key -in " + d +
        "/host.csr -out " + d + "/expired.crt -startdate 20200101000000Z -enddate 20200102000000Z -notext");
    concat("combined.pem", {"rsa.crt", "rsa.key"});
    concat("chain.pem", {"leaf.crt", "ca.crt", "rsa.crt", "leaf.csr"});
    concat("two_keys.key", {"ec.key", "rsa.key"});
  }
  static void run(const std::string& cmd) {
    const int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
    if (rc != 0) ADD_FAILURE() << "command failed: " << cmd;
  }
  void concat(const std::string& out, std::initializer_list<std::string> parts) const {
    std::ofstream o(dir_ / out);
    for (const auto& p : parts) {
      std::ifstream i(dir_ / p);
      o << i.rdbuf();
    }
  }
  std::filesystem::path dir_;
};

// A TLS client session over a connected socket; verifies against ca when given.
class TlsClient {
 public:
  explicit TlsClient(int fd, const std::string& ca = {}) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ca.empty()) {
      SSL_CTX_load_verify_locations(ctx_, ca.c_str(), nullptr);
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd);
    if (!ca.empty()) SSL_set1_host(ssl_, "127.0.0.1");
  }
  ~TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  bool handshake() { return SSL_connect(ssl_) == 1; }
  bool send(std::string_view bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }
  std::string recv_n(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      const int r = SSL_read(ssl_, out.data() + got, static_cast<int>(n - got));
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
  }
  // Whether the peer's close alert arrives (rather than a bare close).
  bool close_notify_received() {
    char c;
    const int r = SSL_read(ssl_, &c, 1);
    return r <= 0 && SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN;
  }
  SSL* ssl() { return ssl_; }

 private:
  SSL_CTX* ctx_;
  SSL* ssl_;
};

}  // namespace qdb::testing
