// The Bolt client library and the MCP rendering against references in the
// same run: PackStream encode and decode of a result batch against
// msgpack-cxx; the UTF-8 check against simdjson's; RETURN 1 over RUN + PULL
// against one bare loopback ping-pong (with the server's CPU time per round
// trip beside it, server_us); chunk reassembly against memcpy of the
// same bytes; format_rows of 1000 x 10 against nlohmann-json dumping the
// same rows.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include <benchmark/benchmark.h>
#include <msgpack.hpp>
#include <simdjson.h>

#include "bench_ratio.h"
#include "driver_test_util.h"
#include "format.h"
#include "lib/chunks.h"
#include "lib/connection.h"

namespace {

using namespace qdb::driver;

// The number is the largest ours/ref time ratio aimed at: with 1.5, a reference pass of 2 ms
// allows ours 3 ms. The name is the part before the slash in the names the two benchmarks register
// under, so a rename has to be made in all three places.
QDB_BENCH_GOAL("client_pack_encode", 1.5, "msgpack-cxx");
QDB_BENCH_GOAL("client_pack_decode", 1.5, "msgpack-cxx");
QDB_BENCH_GOAL("client_utf8", 4.0, "simdjson::validate_utf8");
QDB_BENCH_GOAL("client_return1_p50", 3.0, "loopback TCP ping-pong");
// Throughput at least half of memcpy's: at most twice its time.
QDB_BENCH_GOAL("client_chunks_1m", 2.0, "memcpy");
QDB_BENCH_GOAL("mcp_format_rows", 1.5, "nlohmann-json dump");

// ---- PackStream: 100 result rows ----

PackValue batch() {
  // The fixed seed and the order of the draws (name, born, id, score, active) are shared with
  // msgpack_batch. Adding, dropping or moving a draw on one side alone gives the two libraries
  // different data to work on.
  std::mt19937_64 rng(7);
  PackValue::List records;
  for (int i = 0; i < 100; ++i) {
    // The cast to a signed type comes before the minus, since negating the unsigned remainder
    // would wrap. A remainder of 1234 becomes -1234, and the range is -39999 to 0.
    PackValue::Map person{{"name", PackValue::string("person-" + std::to_string(rng() % 100000))},
                          {"born", PackValue::integer(-static_cast<std::int64_t>(rng() % 40000))}};
    PackValue::List tags{PackValue::string("alpha"), PackValue::string("beta-" + std::to_string(i))};
    // A braced list is evaluated left to right, so id, score and active are drawn in that order,
    // after the two draws for person above.
    records.push_back(PackValue::structure(
        0x71, {PackValue::list({PackValue::integer(static_cast<std::int64_t>(rng() % 1000000)),
                                PackValue::map(std::move(person)), PackValue::float64(static_cast<double>(rng() % 1000) / 7.0),
                                PackValue::boolean((rng() & 1) != 0), PackValue::list(std::move(tags))})}));
  }
  return PackValue::list(std::move(records));
}

// The same tree as msgpack's value: a 2-element array stands for a structure.
msgpack::object msgpack_batch(msgpack::zone& z) {
  std::mt19937_64 rng(7);
  std::vector<msgpack::object> records;
  for (int i = 0; i < 100; ++i) {
    const std::string name = "person-" + std::to_string(rng() % 100000);
    const std::int64_t born = -static_cast<std::int64_t>(rng() % 40000);
    // Passing the zone makes msgpack copy the characters into it, so these temporary strings may
    // die at once. Plain numbers and booleans sit inside the object itself and need no zone.
    std::vector<msgpack::object> tags{msgpack::object(std::string("alpha"), z),
                                      msgpack::object("beta-" + std::to_string(i), z)};
    // std::map sorts by key, so msgpack packs born before name, whatever order they are written in
    // here.
    std::map<std::string, msgpack::object> person{{"name", msgpack::object(name, z)}, {"born", msgpack::object(born)}};
    const auto id = static_cast<std::int64_t>(rng() % 1000000);
    const double score = static_cast<double>(rng() % 1000) / 7.0;
    const bool active = (rng() & 1) != 0;
    std::vector<msgpack::object> values{msgpack::object(id), msgpack::object(person, z), msgpack::object(score),
                                        msgpack::object(active), msgpack::object(tags, z)};
    std::vector<msgpack::object> rec{msgpack::object(0x71), msgpack::object(values, z)};
    records.emplace_back(rec, z);
  }
  // The returned object points into z for its strings, arrays and maps, so the caller's zone must
  // outlive it.
  return msgpack::object(records, z);
}

void client_pack_encode_ours(benchmark::State& state) {
  const PackValue b = batch();
  std::string out;
  for (auto _ : state) {
    // Emptying the string rather than making a new one lets later passes reuse its memory, so the
    // loop measures encoding more than allocation. The sbuffer of the reference is reused the same
    // way.
    out.clear();
    b.encode(out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(client_pack_encode_ours)->Name("client_pack_encode/ours");

void client_pack_encode_ref(benchmark::State& state) {
  msgpack::zone z;
  const msgpack::object b = msgpack_batch(z);
  msgpack::sbuffer buf;
  for (auto _ : state) {
    buf.clear();
    msgpack::pack(buf, b);
    benchmark::DoNotOptimize(buf.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(client_pack_encode_ref)->Name("client_pack_encode/ref");

void client_pack_decode_ours(benchmark::State& state) {
  std::string bytes;
  // The tree is built and encoded once, before the loop, so only decoding is timed.
  batch().encode(bytes);
  for (auto _ : state) {
    // A new reader for each pass starts again at the first byte.
    PackReader r(bytes);
    auto v = PackValue::decode(r);
    // The decoded tree is destroyed at the end of each pass, inside the timing. The reference's
    // object_handle likewise frees its zone there, so both sides pay for building and for freeing.
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(client_pack_decode_ours)->Name("client_pack_decode/ours");

void client_pack_decode_ref(benchmark::State& state) {
  msgpack::zone z;
  msgpack::sbuffer buf;
  msgpack::pack(buf, msgpack_batch(z));
  for (auto _ : state) {
    // Strings copied out of the input, as a value that outlives its message must.
    msgpack::object_handle oh =
        msgpack::unpack(buf.data(), buf.size(), [](msgpack::type::object_type, std::size_t, void*) { return false; });
    benchmark::DoNotOptimize(oh.get());
  }
}
BENCHMARK(client_pack_decode_ref)->Name("client_pack_decode/ref");

// ---- UTF-8: 64 KiB of mostly-ASCII text with some multi-byte characters ----

const std::string& text64k() {
  static const std::string t = [] {
    std::string s;
    std::mt19937 rng(3);
    const char* pieces[] = {"hello world ", "grüße ", "日本語 ", "naïve café ", "\xF0\x9F\x98\x80 ", "plain ascii text "};
    while (s.size() < 65536) s += pieces[rng() % 6];
    while (!valid_utf8(s)) s.pop_back();
    // Pieces are added whole until the size reaches 65536, so the text can run slightly past it:
    // the longest piece has 17 bytes, which gives at most 65535 + 17 = 65552. The byte rates below
    // therefore use t.size() and not a fixed 64 KiB.
    return s;
  }();
  return t;
}

void client_utf8_ours(benchmark::State& state) {
  const std::string& t = text64k();
  // The text is valid throughout, so a check finds no bad byte to stop at early and has to cover
  // the whole of it.
  for (auto _ : state) benchmark::DoNotOptimize(valid_utf8(t));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}
BENCHMARK(client_utf8_ours)->Name("client_utf8/ours");

void client_utf8_ref(benchmark::State& state) {
  const std::string& t = text64k();
  for (auto _ : state) benchmark::DoNotOptimize(simdjson::validate_utf8(t.data(), t.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * t.size()));
}
BENCHMARK(client_utf8_ref)->Name("client_utf8/ref");

// ---- RETURN 1: RUN + PULL against the project's server, p50 ----

constexpr int kRoundTrips = 200;

double median(std::vector<double>& v) {
  // nth_element reorders v in place, which does no harm here because the callers overwrite every
  // entry in the next pass. With 200 samples this picks index 100, the upper of the two middle
  // values. v must not be empty.
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// The CPU time the server's threads have used so far, in nanoseconds: the
// first field of each thread's schedstat.
double server_cpu_nanos(pid_t pid) {
  double total = 0;
  // With an error code, a directory that can't be opened gives an empty range instead of an
  // exception, and the total is then 0.
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    std::FILE* f = std::fopen((task.path() / "schedstat").c_str(), "r");
    // A thread can end between the listing and the open; it is left out of the sum.
    if (f == nullptr) continue;
    unsigned long long ns = 0;
    if (std::fscanf(f, "%llu", &ns) == 1) total += static_cast<double>(ns);
    std::fclose(f);
  }
  return total;
}

void client_return1_p50_ours(benchmark::State& state) {
  // Being static, the server starts on the first call and is shared by any later repetition, so
  // its startup is not part of the measured time.
  static qdb::driver::testing::TestServer server;
  auto conn = DriverConnection::connect(server.uri(), "neo4j", "secretpass", "", std::chrono::seconds(30));
  if (!conn) {
    state.SkipWithError(conn.error().describe().c_str());
    return;
  }
  std::vector<double> lat(kRoundTrips);
  // The server's own share of a round trip, beside the latency.
  const double cpu_before = server_cpu_nanos(server.pid());
  for (auto _ : state) {
    for (auto& l : lat) {
      const auto t0 = std::chrono::steady_clock::now();
      auto r = conn->run("RETURN 1", {}, 1);
      l = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      benchmark::DoNotOptimize(r);
    }
    // Manual time is given in seconds. Each iteration reports the median of its 200 round trips,
    // so a few slow ones do not move the result.
    state.SetIterationTime(median(lat));
  }
  // Nanoseconds to microseconds, then per round trip. With 20 iterations there are 20 * 200 = 4000
  // trips, so 80,000,000 ns of CPU time would show as 20 us.
  state.counters["server_us"] = (server_cpu_nanos(server.pid()) - cpu_before) / 1000.0 /
                                static_cast<double>(state.iterations() * kRoundTrips);
}
BENCHMARK(client_return1_p50_ours)->Name("client_return1_p50/ours")->Iterations(20)->UseManualTime()->Unit(benchmark::kMicrosecond);

// One exchange over a loopback TCP connection to an echo thread, as RUN and
// its PULL go out together and their answers come back together.
void client_return1_p50_ref(benchmark::State& state) {
  // The echo loop ends when recv returns 0, which happens once the client closes its socket at the
  // end of the benchmark.
  qdb::driver::testing::ScriptedServer echo([](int fd) {
    char buf[64];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0 || !qdb::driver::testing::send_all(fd, std::string_view(buf, static_cast<std::size_t>(n)))) return;
    }
  });
  auto addr = parse_bolt_uri(echo.uri()).value();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(addr.port)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  // Turns off Nagle's algorithm, so a small message is sent at once and not held back to be merged
  // with later ones.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<double> lat(kRoundTrips);
  char ping[64] = {}, pong[64];
  for (auto _ : state) {
    for (auto& l : lat) {
      const auto t0 = std::chrono::steady_clock::now();
      ::send(fd, ping, sizeof ping, MSG_NOSIGNAL);
      // TCP keeps no message boundaries and the echo may arrive in pieces, so the round trip
      // counts as done only when all 64 bytes are back.
      qdb::driver::testing::recv_exact(fd, pong, sizeof pong);
      l = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    state.SetIterationTime(median(lat));
  }
  ::close(fd);
}
BENCHMARK(client_return1_p50_ref)->Name("client_return1_p50/ref")->Iterations(20)->UseManualTime()->Unit(benchmark::kMicrosecond);

// ---- Chunk reassembly of a 1 MiB message ----

const std::string& framed_1m() {
  // Built once and shared by both sides. The chunk headers make the frame longer than the 1 MiB
  // message inside it.
  static const std::string f = frame_message(std::string(1u << 20, 'x'));
  return f;
}

void client_chunks_1m_ours(benchmark::State& state) {
  const std::string& f = framed_1m();
  std::string body;
  for (auto _ : state) {
    // Back to the start of the frame for each pass. The callback below plays the socket: it hands
    // over the next n bytes and moves at forward. It has no end check of its own and relies on the
    // reassembly stopping at the frame's end marker.
    std::size_t at = 0;
    auto ok = reassemble_chunks(
        [&](char* out, std::size_t n) -> DriverResult<void> {
          std::memcpy(out, f.data() + at, n);
          at += n;
          return {};
        },
        body);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(body.data());
  }
  // Counts the message's bytes without the framing, the same figure as the reference, so the two
  // rates compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (1u << 20)));
}
BENCHMARK(client_chunks_1m_ours)->Name("client_chunks_1m/ours");

void client_chunks_1m_ref(benchmark::State& state) {
  const std::string& f = framed_1m();
  std::string body(1u << 20, '\0');
  for (auto _ : state) {
    // Copies the first 1 MiB of the frame, headers included. Only the amount matters here, and the
    // frame is long enough for it.
    std::memcpy(body.data(), f.data(), body.size());
    benchmark::DoNotOptimize(body.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (1u << 20)));
}
BENCHMARK(client_chunks_1m_ref)->Name("client_chunks_1m/ref");

// ---- format_rows: 1000 rows of 10 columns ----

QueryResult rows_1000x10() {
  QueryResult r;
  for (int c = 0; c < 10; ++c) r.fields.push_back("col" + std::to_string(c));
  std::mt19937_64 rng(11);
  for (int i = 0; i < 1000; ++i) {
    ClientMap row;
    for (int c = 0; c < 10; ++c) {
      // Ten columns over four kinds: 0, 4 and 8 are integers, 1, 5 and 9 strings, 2 and 6 doubles,
      // 3 and 7 booleans. A new kind here also needs a branch in mcp_format_rows_ref.
      switch (c % 4) {
        case 0: row.emplace(r.fields[c], static_cast<std::int64_t>(rng() % 1000000)); break;
        case 1: row.emplace(r.fields[c], ClientValue::from_str("name-" + std::to_string(rng() % 100000))); break;
        case 2: row.emplace(r.fields[c], static_cast<double>(rng() % 10000) / 7.0); break;
        default: row.emplace(r.fields[c], (rng() & 1) != 0); break;
      }
    }
    r.records.push_back(std::move(row));
  }
  return r;
}

void mcp_format_rows_ours(benchmark::State& state) {
  const QueryResult r = rows_1000x10();
  qdb::mcp::McpConfig config;
  // 1 GiB, far more than 10,000 short cells need, so that the budget does not limit the output.
  config.byte_budget = 1u << 30;
  for (auto _ : state) {
    auto [json, n] = qdb::mcp::format_rows(config, r, false, false);
    benchmark::DoNotOptimize(n);
    // Turning the result into text is part of the timing, to match the dump in the reference.
    std::string text = qdb::mcp::compact(json);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(mcp_format_rows_ours)->Name("mcp_format_rows/ours");

// The same rows built as nlohmann objects and dumped.
void mcp_format_rows_ref(benchmark::State& state) {
  const QueryResult r = rows_1000x10();
  for (auto _ : state) {
    qdb::mcp::Json rows = qdb::mcp::Json::array();
    for (const auto& rec : r.records) {
      qdb::mcp::Json row = qdb::mcp::Json::object();
      for (const auto& name : r.fields) {
        // at() throws for a missing key, but every row was filled for every field. The last branch
        // below takes whatever is left to be a boolean, which holds for the four kinds
        // rows_1000x10 makes.
        const auto& v = rec.at(name);
        if (const auto* i = v.get_if<std::int64_t>()) row[name] = *i;
        else if (const auto* s = v.get_if<std::string>()) row[name] = *s;
        else if (const auto* d = v.get_if<double>()) row[name] = *d;
        else row[name] = *v.get_if<bool>();
      }
      rows.push_back(std::move(row));
    }
    std::string text = rows.dump();
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(mcp_format_rows_ref)->Name("mcp_format_rows/ref");

}  // namespace
