// The Bolt wire layer against its references in the same run: PackStream
// encoding and decoding of a result batch against msgpack-c doing the same
// with its own value tree; WebSocket unmasking against memcpy of the same
// bytes; the server's TLS stream writing a bulk reply against the AES-128-GCM
// encryption that `openssl speed -evp aes-128-gcm` measures.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <msgpack.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "bench_ratio.h"
#include "bolt/packstream.h"
#include "listener/tls.h"
#include "listener/websocket.h"

namespace {

using qdb::bolt::BoltValue;

QDB_BENCH_GOAL("packstream_encode", 1.3, "msgpack-c");
QDB_BENCH_GOAL("packstream_decode", 1.3, "msgpack-c");
// Throughput at least half of memcpy's: at most twice its time.
QDB_BENCH_GOAL("websocket_unmask_64k", 2.0, "memcpy");
// Throughput at least 0.7 of the cipher's alone: at most 1/0.7 of its time.
QDB_BENCH_GOAL("tls_write_1m", 1.43, "openssl speed -evp aes-128-gcm");

// ---- PackStream: a batch of 100 result rows ----

struct Row {
  std::int64_t id;
  std::string name;
  double score;
  bool active;
  std::vector<std::string> tags;
  std::int64_t born;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> r = [] {
    std::mt19937_64 rng(7);
    std::vector<Row> out;
    for (int i = 0; i < 100; ++i) {
      out.push_back(Row{static_cast<std::int64_t>(rng() % 1000000), "person-" + std::to_string(rng() % 100000),
                        static_cast<double>(rng() % 1000) / 7.0, (rng() & 1) != 0,
                        {"alpha", "beta-" + std::to_string(i)}, -static_cast<std::int64_t>(rng() % 40000)});
    }
    return out;
  }();
  return r;
}

// Each row as a RECORD: a list of the values, the tags a list, the person a map.
BoltValue bolt_batch() {
  BoltValue::List records;
  for (const auto& r : rows()) {
    BoltValue::List tags;
    for (const auto& t : r.tags) tags.push_back(BoltValue::string(t));
    BoltValue::Map person;
    person.push_back({"name", BoltValue::string(r.name)});
    person.push_back({"born", BoltValue::integer(r.born)});
    records.push_back(BoltValue::structure(
        0x71, {BoltValue::list({BoltValue::integer(r.id), BoltValue::map(std::move(person)), BoltValue::float64(r.score),
                                BoltValue::boolean(r.active), BoltValue::list(std::move(tags))})}));
  }
  return BoltValue::list(std::move(records));
}

// The same tree as msgpack's own value: a 2-element array stands for the
// structure (signature and fields).
msgpack::object msgpack_batch(msgpack::zone& z) {
  std::vector<msgpack::object> records;
  for (const auto& r : rows()) {
    std::vector<msgpack::object> tags;
    for (const auto& t : r.tags) tags.emplace_back(t, z);
    std::map<std::string, msgpack::object> person{{"name", msgpack::object(r.name, z)},
                                                  {"born", msgpack::object(r.born)}};
    std::vector<msgpack::object> values{msgpack::object(r.id), msgpack::object(person, z), msgpack::object(r.score),
                                        msgpack::object(r.active), msgpack::object(tags, z)};
    std::vector<msgpack::object> rec{msgpack::object(0x71), msgpack::object(values, z)};
    records.emplace_back(rec, z);
  }
  return msgpack::object(records, z);
}

void packstream_encode_ours(benchmark::State& state) {
  const BoltValue batch = bolt_batch();
  std::string out;
  for (auto _ : state) {
    out.clear();
    qdb::bolt::encode(batch, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(packstream_encode_ours)->Name("packstream_encode/ours");

void packstream_encode_ref(benchmark::State& state) {
  msgpack::zone z;
  const msgpack::object batch = msgpack_batch(z);
  msgpack::sbuffer buf;
  for (auto _ : state) {
    buf.clear();
    msgpack::pack(buf, batch);
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(packstream_encode_ref)->Name("packstream_encode/ref");

void packstream_decode_ours(benchmark::State& state) {
  std::string bytes;
  qdb::bolt::encode(bolt_batch(), bytes);
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  for (auto _ : state) {
    qdb::bolt::PackStreamReader r{std::span(p, bytes.size())};
    auto v = qdb::bolt::decode(r);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(packstream_decode_ours)->Name("packstream_decode/ours");

void packstream_decode_ref(benchmark::State& state) {
  msgpack::zone z;
  msgpack::sbuffer buf;
  msgpack::pack(buf, msgpack_batch(z));
  for (auto _ : state) {
    // Strings copied out of the input, as a value that outlives its message must.
    msgpack::object_handle oh = msgpack::unpack(buf.data(), buf.size(), [](msgpack::type::object_type, std::size_t, void*) { return false; });
    benchmark::DoNotOptimize(oh.get());
  }
}
BENCHMARK(packstream_decode_ref)->Name("packstream_decode/ref");

// ---- WebSocket unmasking ----

void websocket_unmask_64k_ours(benchmark::State& state) {
  std::vector<std::uint8_t> data(65536, 0x5A);
  const std::uint8_t key[4] = {0x37, 0xFA, 0x21, 0x3D};
  for (auto _ : state) {
    qdb::listener::ws_unmask(data.data(), data.size(), key);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(websocket_unmask_64k_ours)->Name("websocket_unmask_64k/ours");

void websocket_unmask_64k_ref(benchmark::State& state) {
  std::vector<std::uint8_t> src(65536, 0x5A);
  std::vector<std::uint8_t> dst(65536);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}
BENCHMARK(websocket_unmask_64k_ref)->Name("websocket_unmask_64k/ref");

// ---- TLS ----

// A throwaway EC certificate and key, written where load_tls_config reads.
struct TlsFiles {
  std::filesystem::path dir;
  TlsFiles() {
    dir = std::filesystem::temp_directory_path() / ("qdb-bench-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_sign(cert, key, EVP_sha256());
    FILE* c = std::fopen((dir / "cert.pem").c_str(), "w");
    PEM_write_X509(c, cert);
    std::fclose(c);
    FILE* k = std::fopen((dir / "key.pem").c_str(), "w");
    PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(k);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  ~TlsFiles() { std::filesystem::remove_all(dir); }
};

// The server's stream writes 1 MiB replies to a client that reads the raw
// records and throws them away; the client offers only AES-128-GCM, the
// cipher of the reference.
void tls_write_1m_ours(benchmark::State& state) {
  TlsFiles files;
  auto config = qdb::listener::load_tls_config((files.dir / "cert.pem").string(), (files.dir / "key.pem").string(), true);
  if (!config) {
    state.SkipWithError(config.error().c_str());
    return;
  }
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  std::thread client([&] {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256");
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fds[1]);
    SSL_connect(ssl);
    // After the handshake: drain the encrypted records as they come.
    std::vector<char> sink(1 << 16);
    while (::recv(fds[1], sink.data(), sink.size(), 0) > 0) {
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  });
  auto stream = qdb::listener::TlsStream::accept(config->config, fds[0], std::nullopt);
  if (!stream) {
    state.SkipWithError(stream.error().message.c_str());
    ::shutdown(fds[0], SHUT_RDWR);
    client.join();
    return;
  }
  const std::string reply(1 << 20, 'r');
  for (auto _ : state) {
    if (!(*stream)->write_all(reply)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
  ::shutdown(fds[0], SHUT_RDWR);
  client.join();
  stream->reset();
  ::close(fds[0]);
  ::close(fds[1]);
}
BENCHMARK(tls_write_1m_ours)->Name("tls_write_1m/ours")->UseRealTime();

// What `openssl speed -evp aes-128-gcm` times: EVP encryption of 16 KiB
// blocks, here the same 1 MiB per iteration.
void tls_write_1m_ref(benchmark::State& state) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const unsigned char key[16] = {1};
  const unsigned char iv[12] = {2};
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, iv);
  std::vector<unsigned char> in(16384, 'r');
  std::vector<unsigned char> out(16384 + 16);
  for (auto _ : state) {
    for (int i = 0; i < 64; ++i) {
      int n = 0;
      EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (1 << 20)));
  EVP_CIPHER_CTX_free(ctx);
}
BENCHMARK(tls_write_1m_ref)->Name("tls_write_1m/ref")->UseRealTime();

}  // namespace
