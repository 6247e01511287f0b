// A real sign-in (connect, Bolt handshake, HELLO with the right password)
// over 127.0.0.1 while 8 clients guess passwords on connections of their
// own, against the same sign-in with nobody guessing. Each guess comes from
// a fresh loopback address under a fresh user name, as from a botnet, so no
// back-off holds the guessers and every guess costs a full Argon2 check:
// what is measured is how much their checks delay everyone else's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_ratio.h"
#include "bolt_bench_client.h"
#include "bolt/message.h"
#include "log/log.h"

namespace {

namespace bolt = qdb::bolt;
using qdb::bolt::BoltValue;
using qdb::bench::handshake_bytes;
using qdb::bench::FdReader;
using qdb::bench::send_all;

QDB_BENCH_GOAL("sign_in_8_guessers", 2.0, "the same sign-in with no guessers");

constexpr int kGuessers = 8;

// A connection from the loopback source address; -1 when refused.
int connect_from(const std::string& source, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One sign-in on a fresh connection; the answer's signature (0: closed).
std::uint8_t sign_in(int fd, const std::string& user, const std::string& password) {
  send_all(fd, handshake_bytes());
  char v[4];
  FdReader r{fd};
  if (!r.read_exact(v, 4)) return 0;
  std::string out;
  bolt::write_chunked_message(
      BoltValue::structure(bolt::kHello, {BoltValue::map({{"user_agent", BoltValue::string("bench/1")},
                                                          {"scheme", BoltValue::string("basic")},
                                                          {"principal", BoltValue::string(user)},
                                                          {"credentials", BoltValue::string(password)}})}),
      out);
  send_all(fd, out);
  auto m = bolt::read_bolt_message(r, UINT64_MAX);
  return m ? m->as_struct().signature : 0;
}

qdb::bench::BenchServer& login_server() {
  static qdb::bench::BenchServer s("login", "0");
  return s;
}

void real_sign_ins(benchmark::State& state) {
  const int port = login_server().port;
  for (auto _ : state) {
    const int fd = connect_from("127.0.0.1", port);
    if (fd < 0 || sign_in(fd, "admin", "bench-password") != bolt::kSuccess) std::abort();
    ::close(fd);
  }
}

void BM_sign_in_guessed_ours(benchmark::State& state) {
  const int port = login_server().port;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> guesses{0};
  std::vector<std::thread> guessers;
  for (int g = 0; g < kGuessers; ++g) {
    guessers.emplace_back([&, g] {
      for (std::uint32_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        const std::string source = fmt::format("127.{}.{}.{}", 10 + g, i / 250 % 250, i % 250 + 1);
        const int fd = connect_from(source, port);
        if (fd < 0) continue;
        (void)sign_in(fd, fmt::format("guess-{}-{}", g, i), "wrong");
        ::close(fd);
        guesses.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  // The guessers are under way before the first measured sign-in.
  while (guesses.load() < 2 * kGuessers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::uint64_t before = guesses.load();
  real_sign_ins(state);
  state.counters["guesses"] = static_cast<double>(guesses.load() - before);
  stop = true;
  for (auto& t : guessers) t.join();
}
// A sign-in takes tens of milliseconds: a second of them gives a steady mean.
BENCHMARK(BM_sign_in_guessed_ours)
    ->Name("sign_in_8_guessers/ours")
    ->UseRealTime()
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond);

void BM_sign_in_guessed_ref(benchmark::State& state) { real_sign_ins(state); }
BENCHMARK(BM_sign_in_guessed_ref)
    ->Name("sign_in_8_guessers/ref")
    ->UseRealTime()
    ->MinTime(1.0)
    ->Unit(benchmark::kMillisecond);

const int quiet = [] {
  qdb::log::set_log_sink([](const qdb::log::LogRecord&) {});
  return 0;
}();

}  // namespace
