/*
 * Tests how the app runs a local server, from pure functions up to a live one. A StartRequest
 * becomes server settings and bind addresses; a supervisor then starts the server through a
 * launcher and reports back through an event channel carrying phases, addresses, connection counts
 * and log lines. ServerStatus folds those phases into the state a GUI shows. The Supervisor
 * fixture collects events as they arrive, and the same fixture runs first over a socket test
 * server and then over the embedded one. The live tests use real loopback ports, threads and
 * timeouts.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app_fixtures.h"
#include "local/local.h"
#include "local/log_sinks.h"
#include "local/server_launch.h"
#include "socket_server.h"
#include "loopback.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using namespace std::chrono_literals;
using P = ServerPhase;
using S = ServerStatus;

std::vector<ServerPhase> all_phases() {
  // The Failed message holds quotes and a tab so that the golden file also covers the escaping in
  // debug_text.
  return {P{P::Start{}}, P{P::Ready{1700000000123}}, P{P::Stop{}}, P{P::Stopped{}}, P{P::Failed{"port \"7687\"\tbusy"}}};
}
std::vector<ServerStatus> all_statuses() {
  return {S{S::Stopped{}}, S{S::Starting{}}, S{S::Running{42}}, S{S::Stopping{}}, S{S::Error{"boom"}}};
}

// The whole transition table, refusals with their texts, against a file.
TEST(ServerStatusTable, AllTwentyFivePairs) {
  std::string out;
  // Five statuses, each tried with five phases, give 25 lines with the status in the outer loop.
  // The file is compared byte for byte, so reordering either list above, or adding to it, means
  // changing the file too.
  for (const auto& s : all_statuses()) {
    for (const auto& p : all_phases()) {
      auto next = s.apply_phase(p);
      out += fmt::format("{} + {} -> {}\n", s.debug_text(), p.debug_text(),
                         next ? next->debug_text() : "refused: " + next.error());
    }
  }
  EXPECT_EQ(out, test::read_bytes(QDB_APP_TEST_DIR "/golden/server_phases.txt"));
}

TEST(ServerStatusTable, DebugFormsEscapeText) {
  EXPECT_EQ((P{P::Failed{std::string("a\"b\\c\nd\re\0f\x1b" "g", 13)}}).debug_text(),
            "Failed { message: \"a\\\"b\\\\c\\nd\\re\\0f\\u{1b}g\" }");
  EXPECT_EQ((S{S::Error{"caf\u00e9"}}).debug_text(), "Error { message: \"caf\u00e9\" }");
}

// A listener on 127.0.0.1 and a port the kernel picks, held by the test.
struct HeldPort {
  HeldPort() {
    const test::LoopbackListener l = test::listen_on_loopback();
    fd = l.fd;
    port = l.port;
  }
  // A test that wants the port free closes fd itself and must then set it to -1. Otherwise this
  // would close the same number again, which by then may belong to another socket. Closing -1 just
  // fails and does no harm.
  ~HeldPort() { ::close(fd); }
  int fd;
  std::uint16_t port;
};

StartRequest request(std::uint16_t port, std::string password = "generated-password-20") {
  StartRequest r;
  r.instance.bolt_port = port;
  // The two ports must differ or server_settings refuses the request. Adding one to 65535 does not
  // fit in 16 bits, so that port is paired with 1.
  r.instance.mcp_port = port == 65535 ? 1 : port + 1;
  r.data_folder = "/data/instances/local";
  r.password = std::move(password);
  return r;
}

// The third host plays the Docker bridge. On Linux the whole 127 range is loopback, so a second
// address can be bound without Docker being installed.
const BindHosts kTestHosts{"127.0.0.1", "127.0.0.1", "127.0.0.2"};

TEST(ServerSettingsOfInstance, CarryTheInstanceAndKeepDefaults) {
  auto r = request(7687);
  // The spaces must arrive unchanged: the user name is passed on as typed. A name made of nothing
  // but spaces is refused in the next test.
  r.instance.user = "  ann ";
  r.instance.database = "films";
  r.instance.durability = InstanceDurability::Group;
  auto s = server_settings(r, kTestHosts);
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->bind, "127.0.0.1:7687");
  EXPECT_TRUE(s->extra_binds.empty());
  EXPECT_EQ(s->data_dir, "/data/instances/local");
  EXPECT_EQ(s->initial_user, "  ann ");
  EXPECT_EQ(s->initial_password, "generated-password-20");
  EXPECT_EQ(s->initial_database, "films");
  EXPECT_EQ(s->durability, server::Durability::Group);
  // Server-side dumps and file imports stay inside the instance's folder.
  EXPECT_EQ(s->dump_root, "/data/instances/local/backups");
  EXPECT_EQ(s->import_root, "/data/instances/local/import");
  // Settings the instance says nothing about are compared with the server's own defaults rather
  // than with numbers written here, so a changed default does not break this test.
  const auto d = server::ServerSettings::defaults();
  EXPECT_EQ(s->max_connections, d.max_connections);
  EXPECT_EQ(s->metrics_bind, d.metrics_bind);
}

TEST(ServerSettingsOfInstance, RefuseWhatCannotStart) {
  // Eleven characters in 22 bytes. Its refusal proves that the password rule counts characters; a
  // count of bytes would let it through. One more é makes twelve, and that is accepted.
  const std::string two_byte_11 = [] {
    std::string s;
    for (int i = 0; i < 11; ++i) s += "\u00e9";
    return s;
  }();
  struct Case {
    std::string name;
    StartRequest r;
    std::string error;
  };
  // The length rule is tried with Network access, so these cases switch it on and change nothing
  // else in a valid request.
  auto network = [](std::string pw) {
    auto r = request(7687, std::move(pw));
    r.instance.access = InstanceAccess::Network;
    return r;
  };
  auto blank_user = request(7687);
  blank_user.instance.user = "   ";
  auto same_ports = request(7687);
  same_ports.instance.mcp_port = 7687;
  const Case cases[] = {
      {"blank user", blank_user, "The user name cannot be empty."},
      {"same ports", same_ports, "The Bolt and MCP ports must differ."},
      {"11 two-byte characters", network(two_byte_11), std::string(kNetworkPasswordRule)},
      {"12 two-byte characters", network(two_byte_11 + "\u00e9"), ""},
      {"11 ASCII characters", network("abcdefghijk"), std::string(kNetworkPasswordRule)},
      {"no password", request(7687, ""), "The server needs a password to start."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = server_settings(c.r, kTestHosts);
    if (c.error.empty()) {
      EXPECT_TRUE(s.has_value());
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error(), c.error);
    }
  }
}

TEST(ServerSettingsOfInstance, BindAddressesFollowTheAccess) {
  EXPECT_EQ(bind_addresses(InstanceAccess::Network, 7687).primary, "0.0.0.0:7687");
  EXPECT_EQ(bind_addresses(InstanceAccess::ThisComputer, 7687).primary, "127.0.0.1:7687");
  auto docker = bind_addresses(InstanceAccess::ThisComputerAndDocker, 7687, kTestHosts);
  EXPECT_EQ(docker.primary, "127.0.0.1:7687");
  EXPECT_EQ(docker.further, std::vector<std::string>{"127.0.0.2:7687"});
  // No bridge on this machine: loopback only.
  auto none = bind_addresses(InstanceAccess::ThisComputerAndDocker, 7687, BindHosts{"127.0.0.1", "", "192.0.2.1"});
  EXPECT_TRUE(none.further.empty());
}

TEST(FreePort, SkipsTakenPortsAndStopsAtTheTop) {
  HeldPort held;
  // The search begins at the given port itself. That one is held by the test, so the answer must
  // be higher, and it may lie at most 200 above.
  auto found = find_free_port(held.port);
  ASSERT_TRUE(found.has_value());
  EXPECT_GT(*found, held.port);
  EXPECT_LE(*found, held.port + 200);
  // 65535 is the only candidate from 65535.
  auto top = find_free_port(65535);
  // Another program may hold 65535, so finding nothing is accepted too. What must not happen is a
  // wrap round to a low port.
  EXPECT_TRUE(!top || *top == 65535);
}

TEST(LogSinks, RecordsBecomeLines) {
  // The casts choose which kind of value the field holds: text, unsigned, bool or signed. Each
  // kind is printed its own way, so one of each is here.
  const log::LogField fields[] = {{"addr", "127.0.0.1:7687"}, {"conns", std::uint64_t{3}}, {"tls", false},
                                  {"delta", std::int64_t{-2}}};
  log::LogRecord rec{"qdb", "Bolt server listening", fields, "", log::LogLevel::Info};
  EXPECT_EQ(log_line_from_record(rec, 5),
            (LogLine{"Bolt server listening  addr=127.0.0.1:7687  conns=3  tls=false  delta=-2", 5, LogSource::Server,
                     LogLevel::Info}));
  // Critical has no level of its own in the app's log and is shown as Error.
  const std::pair<log::LogLevel, LogLevel> levels[] = {{log::LogLevel::Debug, LogLevel::Debug},
                                                       {log::LogLevel::Warn, LogLevel::Warn},
                                                       {log::LogLevel::Error, LogLevel::Error},
                                                       {log::LogLevel::Critical, LogLevel::Error}};
  for (auto [from, to] : levels) {
    rec.level = from;
    EXPECT_EQ(log_line_from_record(rec, 0).level, to);
  }
}

TEST(LogSinks, ADroppedReceiverIsRemovedAndTheRestKeepOrder) {
  auto [a_tx, a_rx] = make_event_channel();
  // Held by pointer so the test can destroy this receiver halfway through. A receiver from a
  // structured binding would live until the end of the test.
  auto b = std::make_unique<EventChannel::Receiver>();
  auto [b_tx, b_rx] = make_event_channel();
  *b = std::move(b_rx);
  int a_notified = 0, b_notified = 0;
  std::vector<LogSinkEntry> sinks;
  sinks.push_back({a_tx, [&] { ++a_notified; }});
  sinks.push_back({b_tx, [&] { ++b_notified; }});
  broadcast_log_line(sinks, LogLine{"one"});
  b.reset();
  broadcast_log_line(sinks, LogLine{"two"});
  broadcast_log_line(sinks, LogLine{"three"});
  // b heard "one" and was then destroyed. Its entry is dropped during a later broadcast, without
  // calling its notifier, so b_notified stays at 1 while a gets all three lines in order.
  EXPECT_EQ(sinks.size(), 1u);
  EXPECT_EQ(a_notified, 3);
  EXPECT_EQ(b_notified, 1);
  auto got = a_rx.take_all();
  ASSERT_EQ(got.items.size(), 3u);
  EXPECT_EQ(std::get<LogLine>(got.items[2].event).text, "three");
}

TEST(EventChannel, CapsPendingLogLinesButNeverPhases) {
  auto [tx, rx] = make_event_channel();
  // Five lines more than the channel keeps while nobody reads. They are counted in `dropped`,
  // while the phase sent afterwards still gets in, which makes the batch one larger than the
  // limit. Losing a phase would leave the status wrong; a lost log line would not.
  for (std::size_t i = 0; i < kPendingLogLimit + 5; ++i) tx.send(ServerEvent{LogLine{fmt::format("{}", i)}});
  tx.send(ServerEvent{P{P::Stopped{}}});
  auto batch = rx.take_all();
  EXPECT_EQ(batch.items.size(), kPendingLogLimit + 1);
  EXPECT_EQ(batch.dropped, 5u);
  EXPECT_TRUE(std::holds_alternative<ServerPhase>(batch.items.back().event));
  // Draining makes room again.
  tx.send(ServerEvent{LogLine{"after"}});
  auto next = rx.take_all();
  EXPECT_EQ(next.items.size(), 1u);
  EXPECT_EQ(next.dropped, 0u);
}

// The supervisor over a server that binds real sockets on 127.0.0.1.
class Supervisor : public ::testing::Test {
 protected:
  // Overridden by the fixture for the embedded server. SetUp may call it because the object is
  // complete by then; from the constructor the override would not be reached.
  virtual ServerLauncher launcher() const { return &test::SocketServer::start; }
  void SetUp() override {
    auto h = spawn_server_supervisor([this] { ++notified_; }, launcher(), kTestHosts);
    ASSERT_TRUE(h.has_value());
    handle_ = std::move(*h);
  }
  // Events until `done` holds for one of them, or a few seconds pass.
  template <class Pred>
  bool wait_for(Pred done, std::chrono::milliseconds limit = 5000ms) {
    // Looks just at events that arrive from now on. Those taken by an earlier wait are in events_
    // and are not offered to `done` again, so waiting for something already collected runs into
    // the time limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      bool hit = false;
      for (auto& e : handle_.events().take_all().items) {
        // The event is stored before `done` runs, because some predicates ignore their argument
        // and call last_count(), which reads events_. The whole batch is kept even after a hit, so
        // events_ may end with events later than the one waited for.
        events_.push_back(e);
        hit = hit || done(e);
      }
      if (hit) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
  // The index is the position in the phase variant: 0 Start, 1 Ready, 2 Stop, 3 Stopped, 4 Failed.
  // Reordering the variant changes what the numbers in the tests mean.
  static bool is_phase(const ServerEvent& e, std::size_t index) {
    auto* p = std::get_if<ServerPhase>(&e.event);
    return p && p->phase.index() == index;
  }
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& e : events_) {
      // Five characters drop the time in Ready and the message in Failed, which vary from run to
      // run. Stop stays whole and Stopped becomes "Stopp", so the two can still be told apart.
      if (auto* p = std::get_if<ServerPhase>(&e.event)) out.push_back(p->debug_text().substr(0, 5));
    }
    return out;
  }
  std::vector<std::string> server_lines() const {
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (auto* l = std::get_if<LogLine>(&e.event); l && l->source == LogSource::Server) out.push_back(l->text);
    }
    return out;
  }
  std::optional<std::uint64_t> last_count() const {
    // Empty until a first count arrives, which differs from a count of 0. Later events overwrite
    // earlier ones, so the newest count wins.
    std::optional<std::uint64_t> c;
    for (const auto& e : events_) {
      if (auto* n = std::get_if<ServerEvent::Connections>(&e.event)) c = n->count;
    }
    return c;
  }
  static int connect_to(const std::string& addr) {
    const auto colon = addr.rfind(':');
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(addr.substr(colon + 1))));
    ::inet_pton(AF_INET, addr.substr(0, colon).c_str(), &a.sin_addr);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // EXPECT is used because ASSERT cannot return from a function that has a result. The caller
    // owns the descriptor and closes it.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }

  // Atomic because the supervisor may call the notifier from its own thread. Declared before
  // handle_, so it is destroyed after it and the notifier does not touch a dead counter.
  std::atomic<int> notified_{0};
  ServerHandle handle_;
  std::vector<ServerEvent> events_;
};

TEST_F(Supervisor, StartsReportsAddressesCountsAndStops) {
  HeldPort free_later;
  // Binding and releasing a listener is how the test learns a port that is free for the server to
  // take.
  const std::uint16_t port = free_later.port;
  ::close(free_later.fd);
  free_later.fd = -1;
  auto r = request(port);
  r.instance.access = InstanceAccess::ThisComputerAndDocker;
  r.instance.durability = InstanceDurability::Group;
  handle_.start(r);
  handle_.start(r);  // dropped: a server runs
  ASSERT_TRUE(wait_for([](const ServerEvent& e) { return is_phase(e, 1); }));
  std::vector<std::string> addrs;
  // Reads the events collected so far, so Listening has to be reported no later than the batch
  // that brought Ready.
  for (const auto& e : events_) {
    if (auto* l = std::get_if<ServerEvent::Listening>(&e.event)) addrs = l->addresses;
  }
  EXPECT_EQ(addrs, (std::vector<std::string>{fmt::format("127.0.0.1:{}", port), fmt::format("127.0.0.2:{}", port)}));
  // The server's own log line arrives as a line of source server; the
  // durability reached the server as "group".
  EXPECT_EQ(server_lines(), std::vector<std::string>{fmt::format("Bolt server listening  addr=127.0.0.1:{}  durability=group", port)});

  const int c1 = connect_to(addrs[0]);
  const int c2 = connect_to(addrs[1]);
  ASSERT_TRUE(wait_for([&](const ServerEvent&) { return last_count() == 2u; }));
  // Two clients that leave within the drain: Stop, Stopped, then 0.
  handle_.stop();
  // Gives the stop time to begin while both clients are still connected. They then leave by
  // themselves, which is why the server's last line says closed=0.
  std::this_thread::sleep_for(100ms);
  ::close(c1);
  ::close(c2);
  ASSERT_TRUE(wait_for([](const ServerEvent& e) { return is_phase(e, 3); }));
  // The predicate never holds, so this simply collects for 50 ms more. The count of 0 can arrive
  // after Stopped, and the next check needs it.
  wait_for([](const ServerEvent&) { return false; }, 50ms);
  EXPECT_EQ(last_count(), 0u);
  EXPECT_EQ(phases(), (std::vector<std::string>{"Start", "Ready", "Stop", "Stopp"}));
  EXPECT_EQ(server_lines().back(), "Bolt server stopped  closed=0");
  EXPECT_GT(notified_.load(), 5);

  // The status a GUI would keep follows the phases without a refusal.
  ServerStatus status;
  // Replays the collected phases in order through the transition table, so an order that the table
  // refuses fails here even if each phase looked right alone.
  for (const auto& e : events_) {
    if (auto* p = std::get_if<ServerPhase>(&e.event)) {
      auto next = status.apply_phase(*p);
      ASSERT_TRUE(next.has_value()) << next.error();
      status = *next;
    }
  }
  EXPECT_TRUE(std::holds_alternative<ServerStatus::Stopped>(status.state));
}

TEST_F(Supervisor, StartFailuresEndInFailedWithTheirTexts) {
  HeldPort held;
  handle_.start(request(held.port));
  ASSERT_TRUE(wait_for([](const ServerEvent& e) { return is_phase(e, 4); }));
  // Reading back() requires Failed to be the last event of a failed start, with nothing reported
  // after it.
  EXPECT_EQ(std::get<P::Failed>(std::get<ServerPhase>(events_.back().event).phase).message,
            "The Bolt port is already in use by another program.");
  // Eleven characters, one short of the network rule, so the settings are refused. The second
  // Start also shows that the supervisor still takes requests after a failed one.
  auto network = request(held.port + 1, "abcdefghijk");
  network.instance.access = InstanceAccess::Network;
  handle_.start(network);
  ASSERT_TRUE(wait_for([](const ServerEvent& e) { return is_phase(e, 4); }));
  EXPECT_EQ(std::get<P::Failed>(std::get<ServerPhase>(events_.back().event).phase).message, kNetworkPasswordRule);
  EXPECT_EQ(phases(), (std::vector<std::string>{"Start", "Faile", "Start", "Faile"}));
  // Stop with no server: nothing at all.
  handle_.stop();
  // Accepts whatever event comes, so the wait must run its full 700 ms in silence.
  EXPECT_FALSE(wait_for([](const ServerEvent&) { return true; }, 700ms));
}

TEST_F(Supervisor, QuitStopsARunningServerAndReportsSyncFailures) {
  HeldPort free_later;
  const std::uint16_t port = free_later.port;
  ::close(free_later.fd);
  free_later.fd = -1;
  handle_.start(request(port));
  ASSERT_TRUE(wait_for([](const ServerEvent& e) { return is_phase(e, 1); }));
  const int c = connect_to(fmt::format("127.0.0.1:{}", port));
  ASSERT_TRUE(wait_for([&](const ServerEvent&) { return last_count() == 1u; }));
  // A static flag shared by all tests in the process. It is cleared again after shutdown, or later
  // servers would report failed syncs too.
  test::SocketServer::fail_sync = true;
  // Take the receiver out first: shutdown joins, and the events stay queued.
  auto events = std::move(handle_.events());
  const auto began = std::chrono::steady_clock::now();
  // shutdown blocks this thread while the client is still connected, so a second thread has to
  // close the client during the drain.
  std::thread closer([c] {
    std::this_thread::sleep_for(200ms);
    ::close(c);
  });
  handle_.shutdown();
  closer.join();
  test::SocketServer::fail_sync = false;
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  std::vector<std::string> app_errors;
  std::vector<std::string> tail;
  for (auto& e : events.take_all().items) {
    if (auto* l = std::get_if<LogLine>(&e.event); l && l->source == LogSource::App) app_errors.push_back(l->text);
    // Start and Ready were already moved into events_ by the waits above, so what is left in the
    // queue is the shutdown alone.
    if (auto* p = std::get_if<ServerPhase>(&e.event)) tail.push_back(p->debug_text());
  }
  EXPECT_EQ(app_errors, std::vector<std::string>{"quarvel: commit log sync failed: disk full"});
  EXPECT_EQ(tail, (std::vector<std::string>{"Stop", "Stopped"}));
  // The port is free again.
  EXPECT_TRUE(find_free_port(port) == port);
}

}  // namespace
}  // namespace qdb::app

namespace qdb::app {
namespace QDB_FILE_LOCAL {

TEST(LogSinks, ASupervisorsSinkGoesWithItsReceiver) {
  std::size_t before = 0;
  // Sinks of receivers that earlier tests dropped go with this line.
  log::log_event(log::LogLevel::Warn, "clearing", {});
  {
    auto h = spawn_server_supervisor({}, &test::SocketServer::start, kTestHosts);
    ASSERT_TRUE(h.has_value());
    // Taken while this supervisor's sink is registered. The line logged before the block matters:
    // a dead sink is removed when a line is broadcast, so leftovers from earlier tests would
    // otherwise vanish later and spoil the difference of one.
    before = log_sink_count();
    log::log_event(log::LogLevel::Warn, "still heard", {});
    auto got = h->events().take_all();
    ASSERT_EQ(got.items.size(), 1u);
    // The time is copied from the received line because the test cannot know it; the other fields
    // are compared for real.
    EXPECT_EQ(std::get<LogLine>(got.items[0].event), (LogLine{"still heard", std::get<LogLine>(got.items[0].event).time_ms,
                                                              LogSource::Server, LogLevel::Warn}));
  }
  // Destroying the supervisor is not enough to shrink the list. This broadcast is what finds the
  // receiver gone and removes its sink.
  log::log_event(log::LogLevel::Warn, "nobody listens", {});
  EXPECT_EQ(log_sink_count(), before - 1);
}

}  // namespace
}  // namespace qdb::app

namespace qdb::app {
namespace QDB_FILE_LOCAL {

// The same supervisor over the embedded Bolt server itself.
class RealSupervisor : public Supervisor {
 protected:
  // Replacing the launcher is all it takes to run the inherited helpers against the real server.
  ServerLauncher launcher() const override { return embedded_server_launcher(); }
  test::TempDir data_;
};

TEST_F(RealSupervisor, StartsCountsConnectionsAndStopsTheEmbeddedServer) {
  HeldPort held;
  auto taken = request(held.port);
  taken.data_folder = data_ / "taken";
  std::filesystem::create_directories(taken.data_folder);
  handle_.start(taken);
  ASSERT_TRUE(wait_for([](const ServerEvent& e) { return is_phase(e, 4); }));
  EXPECT_EQ(std::get<P::Failed>(std::get<ServerPhase>(events_.back().event).phase).message,
            "The Bolt port is already in use by another program.");

  // The port that was just refused is released and used again, so the second start differs from
  // the first in the port being free, apart from its own data folder.
  const std::uint16_t port = held.port;
  ::close(held.fd);
  held.fd = -1;
  auto r = request(port);
  r.data_folder = data_ / "local";
  std::filesystem::create_directories(r.data_folder);
  handle_.start(r);
  // Opening a real database takes longer than binding a test socket, hence 20 seconds in place of
  // the default five.
  ASSERT_TRUE(wait_for([](const ServerEvent& e) { return is_phase(e, 1); }, 20000ms));
  std::vector<std::string> addrs;
  for (const auto& e : events_) {
    if (auto* l = std::get_if<ServerEvent::Listening>(&e.event)) addrs = l->addresses;
  }
  ASSERT_EQ(addrs, (std::vector<std::string>{fmt::format("127.0.0.1:{}", port)}));
  const int c1 = connect_to(addrs[0]);
  const int c2 = connect_to(addrs[0]);
  ASSERT_TRUE(wait_for([&](const ServerEvent&) { return last_count() == 2u; }));
  ::close(c1);
  ::close(c2);
  handle_.stop();
  ASSERT_TRUE(wait_for([](const ServerEvent& e) { return is_phase(e, 3); }, 20000ms));
  EXPECT_EQ(phases(), (std::vector<std::string>{"Start", "Faile", "Start", "Ready", "Stop", "Stopp"}));
}

// The node and neo4j-driver of the server's driver tests.
std::string node_modules() {
  // The first variable that is set wins: QDB_NPM_CACHE, then XDG_CACHE_HOME, then HOME. getenv
  // returns null for an unset name, and a std::string must not be built from null, so a missing
  // HOME becomes empty text.
  if (const char* d = std::getenv("QDB_NPM_CACHE")) return std::string(d) + "/node_modules";
  if (const char* x = std::getenv("XDG_CACHE_HOME")) return std::string(x) + "/qdbcorvane/npm/node_modules";
  return std::string(std::getenv("HOME") ? std::getenv("HOME") : "") + "/.cache/qdbcorvane/npm/node_modules";
}

bool driver_available() {
  // system returns 0 when node ran and succeeded. If node is missing, the folder is not looked at.
  return std::system("node --version > /dev/null 2>&1") == 0 && std::filesystem::exists(node_modules() + "/neo4j-driver");
}

TEST_F(RealSupervisor, CountsDriverClientsAndStopsWithTwoOpen) {
  if (!driver_available()) GTEST_SKIP() << "node or neo4j-driver is missing; run scripts/install-deps.sh";
  // Starts from a port derived from the process id, so test runs side by side seldom compete for
  // one. Process 45123 gives 30000 + 5123 = 35123. The result stays below 50000, so it fits in 16
  // bits.
  auto port = find_free_port(static_cast<std::uint16_t>(30000 + ::getpid() % 20000));
  ASSERT_TRUE(port.has_value());
  auto r = request(*port);
  // Not created beforehand, unlike in the test above: the start has to make this folder and the
  // two inside it.
  r.data_folder = data_ / "local";
  handle_.start(r);
  ASSERT_TRUE(wait_for([](const ServerEvent& e) { return is_phase(e, 1); }, 20000ms));
  // The dump and import folders were made, private to the user.
  for (const char* sub : {"backups", "import"}) {
    const auto perms = std::filesystem::status(r.data_folder + "/" + sub).permissions();
    // Masking with perms::all leaves the nine rwx bits, so special bits such as set-group-id do
    // not disturb the comparison with 0700.
    EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all) << sub;
  }
  const std::string cmd = fmt::format("NODE_PATH='{}' node '{}/driver/app_client.cjs' hold 2 bolt://127.0.0.1:{} {} '{}'",
                                      node_modules(), QDB_APP_TEST_DIR, *port, r.instance.user, r.password);
  // popen returns at once, so the client runs beside the test. Mode "w" makes the test hold the
  // client's standard input until pclose closes it and waits for the client to exit.
  FILE* client = ::popen(cmd.c_str(), "w");
  ASSERT_NE(client, nullptr);
  // EXPECT rather than ASSERT, so that after a failure the server is still stopped and pclose
  // still collects the client.
  EXPECT_TRUE(wait_for([&](const ServerEvent&) { return last_count() == 2u; }, 20000ms)) << "count " << last_count().value_or(0);
  // Stopping with both still open: they are closed after the drain.
  handle_.stop();
  EXPECT_TRUE(wait_for([](const ServerEvent& e) { return is_phase(e, 3); }, 20000ms));
  EXPECT_EQ(last_count(), 0u);
  ::pclose(client);
  EXPECT_EQ(phases(), (std::vector<std::string>{"Start", "Ready", "Stop", "Stopp"}));
}

}  // namespace
}  // namespace qdb::app
