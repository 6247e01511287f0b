#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "app_fixtures.h"
#include "client/bolt.h"
#include "client/threads.h"
#include "loopback.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using namespace std::chrono_literals;

TEST(SizeText, UsesTheLargestUnitUpToGigabytes) {
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {0, "0 B"},           {1023, "1023 B"},       {1024, "1.0 KB"},          {1536, "1.5 KB"},
      {1048575, "1024.0 KB"}, {3ull << 30, "3.0 GB"}, {5ull << 40, "5120.0 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(size_text(bytes), text) << bytes;
}

TEST(ProgressThrottle, LetsTheFirstAndTheFinalReportThrough) {
  test::FixedClock clock(0);
  clock.set_mono_ms(5);
  ProgressThrottle throttle(clock);
  struct Step {
    std::uint64_t at_ms, done, total;
    bool reported;
  };
  const Step steps[] = {
      {5, 0, 10, true},     // the first, at once
      {30, 1, 10, false},   // within 100 ms of it
      {55, 10, 10, true},   // the final one always
      {154, 11, 20, false}, // 99 ms after the last report
      {155, 12, 20, true},
  };
  for (const auto& s : steps) {
    clock.set_mono_ms(s.at_ms);
    EXPECT_EQ(throttle.should_report(s.done, s.total), s.reported) << s.at_ms;
  }
}

// A listener that takes connections into its backlog and never answers: a
// client's handshake waits on it until the read time-out.
struct SilentListener {
  int fd = -1;
  std::uint16_t port = 0;
  SilentListener() {
    const test::LoopbackListener l = test::listen_on_loopback(8);
    EXPECT_GE(l.fd, 0);
    fd = l.fd;
    port = l.port;
  }
  ~SilentListener() { ::close(fd); }
};

TEST(WorkerThreads, QuittingCutsTheirConnectionsAndJoinsThem) {
  SilentListener peer;
  WorkerThreads workers;
  std::atomic<int> ended{0};
  std::vector<std::string> errors(3);
  for (int i = 0; i < 3; ++i) {
    workers.spawn(kQueryThreadName, [&, i, sockets = workers.shared_sockets()] {
      ClientOptions options;  // the 30-second read time-out
      options.sockets = sockets.get();
      auto c = BoltClient::connect(fmt::format("bolt://127.0.0.1:{}", peer.port), "u", "p", std::nullopt, options);
      errors[i] = c ? "connected" : c.error().display();
      ++ended;
    });
  }
  std::this_thread::sleep_for(200ms);  // let them reach their handshake reads
  EXPECT_EQ(workers.running(), 3u);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(workers.stop(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(ended.load(), 3);
  for (const auto& e : errors) EXPECT_TRUE(e.starts_with("Bolt connection error: ")) << e;
  // A connection made after quitting is cut at once.
  ClientOptions late;
  late.sockets = &workers.sockets();
  auto c = BoltClient::connect(fmt::format("bolt://127.0.0.1:{}", peer.port), "u", "p", std::nullopt, late);
  EXPECT_FALSE(c);
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
