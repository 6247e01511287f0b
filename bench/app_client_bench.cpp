// The application's Bolt client and its script splitter against plain
// references:
//   record_decoding  1000 RECORD messages of 10 mixed values each read by
//                    the client's result reader from a stream over memory
//                    against msgpack-c unpacking the same rows (goal 1.5);
//   discarded_rows   a run with max_rows 0 over loopback, a fake server
//                    sending 1000 such records, against a recv loop taking
//                    the same bytes (goal: half its throughput, a time ratio
//                    of at most 2);
//   split            split_statements over 10 MB of statements against a
//                    memchr(';') loop (goal 4).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <msgpack.h>

#include "bench_ratio.h"
#include "bolt/message.h"
#include "client/bolt.h"
#include "client/query.h"
#include "listener/stream.h"

namespace {

using qdb::bolt::BoltValue;
namespace bolt = qdb::bolt;

QDB_BENCH_GOAL("record_decoding", 1.5, "msgpack-c");
QDB_BENCH_GOAL("discarded_rows", 2.0, "a recv loop");
QDB_BENCH_GOAL("split", 4.0, "a memchr(';') loop");

constexpr int kRows = 1000;

// The ten values here and the ones packed by hand in msgpack_rows must stay the same in type,
// order and content, or the two decoders would be timed on different work. The largest integer,
// for i = 999, is 99,900,000 and still fits an int.
BoltValue::List row_of(int i) {
  return {BoltValue::integer(i),
          BoltValue::integer(i * 100000),
          BoltValue::float64(i * 0.5),
          BoltValue::string(fmt::format("name-{}", i)),
          BoltValue::boolean(i % 2 == 0),
          BoltValue::null(),
          BoltValue::list({BoltValue::integer(1), BoltValue::integer(2), BoltValue::integer(3)}),
          BoltValue::map({{"k", BoltValue::integer(i)}, {"s", BoltValue::string("v")}}),
          BoltValue::string("a somewhat longer text value of the row"),
          BoltValue::float64(-1.25)};
}

// Each row becomes one RECORD structure whose single field is the list of values. The framed
// messages are appended back to back, so the result can serve both as the content of a
// MemoryStream and as the reply of a FakePeer.
std::string chunked_records() {
  std::string out;
  for (int i = 0; i < kRows; ++i) bolt::write_chunked_message(BoltValue::structure(bolt::kRecord, {BoltValue::list(row_of(i))}), out);
  return out;
}

std::string msgpack_rows() {
  msgpack_sbuffer buf;
  msgpack_sbuffer_init(&buf);
  msgpack_packer pk;
  msgpack_packer_init(&pk, &buf, msgpack_sbuffer_write);
  for (int i = 0; i < kRows; ++i) {
    // The count is written ahead of the values, so it has to equal the number of values packed
    // below. With a wrong count the unpacker would take the rows apart at the wrong places.
    msgpack_pack_array(&pk, 10);
    msgpack_pack_int64(&pk, i);
    msgpack_pack_int64(&pk, i * 100000);
    msgpack_pack_double(&pk, i * 0.5);
    const std::string name = fmt::format("name-{}", i);
    // A string takes two calls, the header with its length and then the bytes; both must give the
    // same size.
    msgpack_pack_str(&pk, name.size());
    msgpack_pack_str_body(&pk, name.data(), name.size());
    if (i % 2 == 0) {
      msgpack_pack_true(&pk);
    } else {
      msgpack_pack_false(&pk);
    }
    msgpack_pack_nil(&pk);
    msgpack_pack_array(&pk, 3);
    for (int v = 1; v <= 3; ++v) msgpack_pack_int64(&pk, v);
    // A map of 2 is followed by four objects, key and value in turn: k, i, s, "v".
    msgpack_pack_map(&pk, 2);
    msgpack_pack_str(&pk, 1);
    msgpack_pack_str_body(&pk, "k", 1);
    msgpack_pack_int64(&pk, i);
    msgpack_pack_str(&pk, 1);
    msgpack_pack_str_body(&pk, "s", 1);
    msgpack_pack_str(&pk, 1);
    msgpack_pack_str_body(&pk, "v", 1);
    const std::string_view longer = "a somewhat longer text value of the row";
    msgpack_pack_str(&pk, longer.size());
    msgpack_pack_str_body(&pk, longer.data(), longer.size());
    msgpack_pack_double(&pk, -1.25);
  }
  // The bytes are copied out first because destroying the buffer frees them.
  std::string out(buf.data, buf.size);
  msgpack_sbuffer_destroy(&buf);
  return out;
}

// The bytes as a socket stream would deliver them, a buffer's worth per read.
class MemoryStream final : public qdb::listener::ByteStream {
 public:
  // There is no descriptor behind this stream, hence the -1. Only a view is kept, so the string
  // passed in must outlive the stream.
  explicit MemoryStream(std::string_view bytes) : ByteStream(-1), bytes_(bytes) {}
  bolt::IoResult<> write_all(std::string_view) override { return {}; }
  bolt::IoResult<> flush() override { return {}; }

 protected:
  // Hands out the smaller of what is asked for and what is left, then moves the view past it. Once
  // everything is consumed it returns 0, as a read at the end of a stream does.
  bolt::IoResult<std::size_t> read_raw(void* buf, std::size_t n) override {
    n = std::min(n, bytes_.size());
    std::memcpy(buf, bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
};

void BM_record_decoding_ours(benchmark::State& state) {
  const std::string bytes = chunked_records();
  std::string scratch;
  for (auto _ : state) {
    // Reading uses the stream up, so every iteration needs a new one over the same bytes; scratch
    // is kept across records and iterations.
    MemoryStream stream(bytes);
    for (int i = 0; i < kRows; ++i) {
      BoltValue::List row;
      BoltValue message;
      auto r = qdb::app::read_result_reply(stream, qdb::app::kMaxReplyBytes, std::nullopt, scratch, row, message);
      // Both a failed read and a reply that is not a row end the benchmark, since a time taken
      // over fewer rows would mean nothing.
      if (!r || !*r) {
        state.SkipWithError("a record was not read as a row");
        return;
      }
      benchmark::DoNotOptimize(row);
    }
  }
}

void BM_record_decoding_ref(benchmark::State& state) {
  const std::string bytes = msgpack_rows();
  msgpack_unpacked result;
  msgpack_unpacked_init(&result);
  for (auto _ : state) {
    std::size_t off = 0;
    // Each call moves off past one row, so the loop ends when the 1000 rows are used up. The same
    // result object is reused for every row.
    while (msgpack_unpack_next(&result, bytes.data(), bytes.size(), &off) == MSGPACK_UNPACK_SUCCESS) {
      benchmark::DoNotOptimize(result.data);
    }
  }
  msgpack_unpacked_destroy(&result);
}

// A loopback peer answering every request with the same bytes: a Bolt
// server (handshake, HELLO, then per RUN and PULL the records), or for the
// reference a sender of those bytes per one-byte request.
class FakePeer {
 public:
  // The port is left at 0 so that the kernel picks a free one, which getsockname then reads back.
  // The thread starts last, when the socket is listening and the members it reads are set; a
  // client may connect before accept is reached, as the backlog holds it.
  FakePeer(bool bolt, std::string records) : records_(std::move(records)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    (void)::listen(listen_, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, bolt] { bolt ? serve_bolt() : serve_raw(); });
  }
  // The shutdown wakes a thread still waiting in accept. A thread already serving leaves its loop
  // only when its connection ends, so the client side must be closed before this runs or the join
  // would wait forever.
  ~FakePeer() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  std::uint16_t port() const { return port_; }

 private:
  static bool read_n(int fd, std::size_t n) {
    char buf[4096];
    while (n > 0) {
      const ssize_t r = ::recv(fd, buf, std::min(n, sizeof buf), 0);
      if (r <= 0) return false;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  // Skips one chunked message without looking at its content: chunks are read until one of length
  // zero. The length is big-endian, so the header bytes 1 and 44 announce 300 bytes.
  static bool read_message(int fd) {
    for (;;) {
      unsigned char h[2];
      // MSG_WAITALL keeps a header whose two bytes arrive separately from being taken as the end
      // of the connection.
      if (::recv(fd, h, 2, MSG_WAITALL) != 2) return false;
      const std::size_t n = (h[0] << 8) | h[1];
      if (n == 0) return true;
      if (!read_n(fd, n)) return false;
    }
  }
  static void send_all(int fd, std::string_view b) {
    while (!b.empty()) {
      // One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns writing to a
      // closed connection into an error return instead of a SIGPIPE that would end the process.
      const ssize_t r = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
      if (r <= 0) return;
      b.remove_prefix(static_cast<std::size_t>(r));
    }
  }
  void serve_bolt() {
    const int c = ::accept(listen_, nullptr, nullptr);
    if (c < 0) return;
    const int one = 1;
    (void)::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Both replies are encoded once, before serving, so that a timed run costs the peer nothing
    // but sending.
    std::string success, fields;
    bolt::write_chunked_message(BoltValue::structure(bolt::kSuccess, {BoltValue::map({})}), success);
    bolt::write_chunked_message(
        BoltValue::structure(bolt::kSuccess, {BoltValue::map({{"fields", BoltValue::list({BoltValue::string("x")})}})}),
        fields);
    // The Bolt handshake is 20 bytes: a 4-byte preamble and four version proposals of 4 bytes
    // each. The proposals are not examined; the answer is fixed at version 4.4.
    if (read_n(c, 20)) {
      // The length is given explicitly because the literal begins with a zero byte, at which the
      // plain constructor would stop and yield an empty string.
      send_all(c, std::string("\0\0\4\4", 4));
      if (read_message(c)) send_all(c, success);
      while (read_message(c)) {  // RUN
        send_all(c, fields);
        if (!read_message(c)) break;  // PULL
        send_all(c, records_);
        send_all(c, success);
      }
    }
    ::close(c);
  }
  void serve_raw() {
    const int c = ::accept(listen_, nullptr, nullptr);
    if (c < 0) return;
    char one;
    while (::recv(c, &one, 1, 0) == 1) send_all(c, records_);
    ::close(c);
  }

  std::string records_;
  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

void BM_discarded_rows_ours(benchmark::State& state) {
  FakePeer peer(true, chunked_records());
  // Declared after peer and therefore destroyed before it, which the join in the peer's destructor
  // relies on.
  auto client = qdb::app::BoltClient::connect(fmt::format("127.0.0.1:{}", peer.port()), "u", "p", std::nullopt);
  if (!client) {
    state.SkipWithError(client.error().display().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = client->run("RETURN 1", "", {}, 0);
    benchmark::DoNotOptimize(r);
  }
  // Counts the record bytes only, as the reference does, so the two throughputs can be compared
  // directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(chunked_records().size()));
}

void BM_discarded_rows_ref(benchmark::State& state) {
  const std::string records = chunked_records();
  FakePeer peer(false, records);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(peer.port());
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  std::string buf(65536, '\0');
  for (auto _ : state) {
    (void)::send(fd, "x", 1, MSG_NOSIGNAL);
    std::size_t got = 0;
    // TCP delivers the reply in pieces of any size. Counting up to the full length leaves nothing
    // unread that the next iteration would mistake for its own reply.
    while (got < records.size()) {
      const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    benchmark::DoNotOptimize(got);
  }
  ::close(fd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(records.size()));
}

std::string ten_megabytes() {
  std::string s;
  for (int i = 0; s.size() < (10u << 20); ++i) {
    // Doubled braces are fmt's escape for a single one. Each round holds five semicolons, in a
    // string, a line comment, a quoted name, a block comment and at the end, and only the last one
    // ends a statement.
    s += fmt::format("MATCH (n:Person {{name: 'p{}; quoted'}}) // a comment; here\nRETURN n.`odd;name`, /* c; */ n.born;\n", i);
  }
  return s;
}

void BM_split_ours(benchmark::State& state) {
  const std::string text = ten_megabytes();
  for (auto _ : state) {
    auto r = qdb::app::split_statements(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

// Cuts at every semicolon, so it yields five pieces per round of the text where there is one
// statement. It measures a bare scan and is not a correct splitter.
void BM_split_ref(benchmark::State& state) {
  const std::string text = ten_megabytes();
  for (auto _ : state) {
    std::vector<std::string_view> parts;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
      const char* semi = static_cast<const char*>(std::memchr(p, ';', static_cast<std::size_t>(end - p)));
      // Without a further semicolon the rest becomes the last piece, here the final newline, and p
      // then passes end and stops the loop.
      if (semi == nullptr) semi = end;
      parts.emplace_back(p, static_cast<std::size_t>(semi - p));
      p = semi + 1;
    }
    benchmark::DoNotOptimize(parts);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}

BENCHMARK(BM_record_decoding_ours)->Name("record_decoding/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_record_decoding_ref)->Name("record_decoding/ref")->Unit(benchmark::kMicrosecond);
// Wall time is used because much of the work happens in the peer's thread and in waiting for the
// socket, which this thread's CPU time would not show.
BENCHMARK(BM_discarded_rows_ours)->Name("discarded_rows/ours")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_discarded_rows_ref)->Name("discarded_rows/ref")->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_split_ours)->Name("split/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_split_ref)->Name("split/ref")->Unit(benchmark::kMillisecond);

}  // namespace
