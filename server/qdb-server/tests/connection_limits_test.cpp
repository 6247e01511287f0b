// The real server (qdb-test-server) under clients that try to take it over:
// one account holding many idle sign-ins, sockets that never speak, idle
// sessions, password guessers on many connections, and guesses at one user
// name from several source addresses. Raw Bolt clients over loopback; a
// client binds 127.0.0.2 to come from another address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "server_process.h"
#include "temp_dir.h"
#include "test_instance.h"

namespace qdb::server {
namespace QDB_FILE_LOCAL {

using bolt::BoltValue;
using qdb::testing::auth_map;
using qdb::testing::failure_text;
using qdb::testing::msg;
using qdb::testing::RawClient;
using qdb::testing::signature_of;

constexpr const char* kAdminPassword = "admin-password-1";

// A client socket to the loopback port from the source address; -1 when
// the connection is refused.
int connect_from(const char* source, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

struct Conn {
  explicit Conn(int port, const char* source = "127.0.0.1") : fd(connect_from(source, port)), raw(fd) {}
  ~Conn() {
    if (fd >= 0) ::close(fd);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  // Bolt 4.4 with the credentials in HELLO: the answer, or none when the
  // server closed first.
  std::optional<BoltValue> hello(const std::string& user, const std::string& password) {
    if (raw.handshake("00 00 04 04") != "00 00 04 04") return std::nullopt;
    raw.send(msg(bolt::kHello, {auth_map(user, password)}));
    return raw.receive();
  }
  bool sign_in(const std::string& user, const std::string& password) {
    return signature_of(hello(user, password)) == bolt::kSuccess;
  }
  // RUN and PULL; the FAILURE text, or empty on success.
  std::string run(const std::string& query) {
    raw.send(msg(bolt::kRun, {BoltValue::string(query), BoltValue::map({}), BoltValue::map({})}));
    raw.send(msg(bolt::kPull, {BoltValue::map({{"n", BoltValue::integer(-1)}})}));
    auto answer = raw.receive();
    if (signature_of(answer) != bolt::kSuccess) return failure_text(answer);
    while (signature_of(answer = raw.receive()) == bolt::kRecord) {
    }
    return signature_of(answer) == bolt::kSuccess ? "" : failure_text(answer);
  }
  // Whether the server closes the connection within the time.
  bool closed_within(std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
    char c;
    return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
  }
  int fd;
  RawClient raw;
};

class ConnectionLimitsTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> settings) {
    std::vector<std::string> args = {"--data", root_.path() + "/data", "--user", "admin", "--password", kAdminPassword};
    for (auto& s : settings) {
      args.emplace_back("--set");
      args.push_back(std::move(s));
    }
    server_ = std::make_unique<qdb::testing::ServerProcess>(QDB_TEST_SERVER, args, root_.path() + "/server.log");
    ASSERT_NE(server_->port(), 0) << "qdb-test-server did not start";
    port_ = server_->port();
  }
  // Users with passwords "{name}-password-1" and no roles but PUBLIC.
  void create_users(std::initializer_list<const char*> names) {
    Conn admin(port_);
    ASSERT_TRUE(admin.sign_in("admin", kAdminPassword));
    for (const char* n : names) {
      EXPECT_EQ(admin.run(fmt::format("CREATE USER {} SET PASSWORD '{}-password-1' CHANGE NOT REQUIRED", n, n)), "");
    }
  }

  qdb::testing::TempDir root_;
  std::unique_ptr<qdb::testing::ServerProcess> server_;
  int port_ = 0;
};

// 32 slots, 4 of them reserved: one account is held to its cap, the
// general slots to the others, and the administrator still gets in.
TEST_F(ConnectionLimitsTest, OneAccountCannotTakeEverySlot) {
  start({"QDB_MAX_CONNECTIONS=32", "QDB_MAX_CONNECTIONS_PER_USER=20"});
  create_users({"ann", "bob"});
  std::vector<std::unique_ptr<Conn>> held;
  const auto open_as = [&](const std::string& user) {
    held.push_back(std::make_unique<Conn>(port_));
    return held.back()->hello(user, user + "-password-1");
  };
  for (int i = 0; i < 20; ++i) ASSERT_EQ(signature_of(open_as("ann")), bolt::kSuccess) << i;
  EXPECT_EQ(failure_text(open_as("ann")),
            "Neo.ClientError.Security.Forbidden: user 'ann' already holds 20 connections, the most one user may "
            "hold (QDB_MAX_CONNECTIONS_PER_USER)");
  EXPECT_TRUE(held.back()->closed_within(std::chrono::seconds(5)));
  held.pop_back();
  for (int i = 0; i < 8; ++i) ASSERT_EQ(signature_of(open_as("bob")), bolt::kSuccess) << i;
  // 28 signed in: the rest is the administrators'.
  EXPECT_EQ(failure_text(open_as("bob")),
            "Neo.ClientError.Security.Forbidden: the last 4 of 32 connections are reserved for administrators "
            "(QDB_ADMIN_RESERVED_CONNECTIONS)");
  EXPECT_TRUE(held.back()->closed_within(std::chrono::seconds(5)));
  held.pop_back();
  for (int i = 0; i < 4; ++i) {
    Conn& admin = *held.emplace_back(std::make_unique<Conn>(port_));
    ASSERT_TRUE(admin.sign_in("admin", kAdminPassword)) << i;
    EXPECT_EQ(admin.run("RETURN 1"), "");
  }
  // One of ann's ends: bob may take its slot.
  held.erase(held.begin());
  for (int i = 0; i < 100; ++i) {
    Conn bob(port_);
    if (bob.sign_in("bob", "bob-password-1")) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "bob never got the slot ann gave back";
}

// LOGOFF and the end of a connection both give the user's slot back; a
// refused sign-in takes none.
TEST_F(ConnectionLimitsTest, EveryWayOutGivesTheUsersSlotBack) {
  start({"QDB_MAX_CONNECTIONS_PER_USER=2"});
  create_users({"ann"});
  const auto logon = [](Conn& c) {
    c.raw.send(msg(bolt::kLogon, {auth_map("ann", "ann-password-1")}));
    return c.raw.receive();
  };
  Conn bolt54(port_);
  ASSERT_EQ(bolt54.raw.handshake("00 04 04 05"), "00 00 04 05");
  bolt54.raw.send(msg(bolt::kHello, {BoltValue::map({{"user_agent", BoltValue::string("test/1")}})}));
  ASSERT_EQ(signature_of(bolt54.raw.receive()), bolt::kSuccess);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(signature_of(logon(bolt54)), bolt::kSuccess) << i;
    bolt54.raw.send(msg(bolt::kLogoff));
    ASSERT_EQ(signature_of(bolt54.raw.receive()), bolt::kSuccess) << i;
  }
  auto first = std::make_unique<Conn>(port_);
  ASSERT_TRUE(first->sign_in("ann", "ann-password-1"));
  Conn second(port_);
  ASSERT_TRUE(second.sign_in("ann", "ann-password-1"));
  {
    Conn refused(port_);
    EXPECT_EQ(signature_of(refused.hello("ann", "ann-password-1")), bolt::kFailure);
  }
  EXPECT_EQ(signature_of(logon(bolt54)), bolt::kFailure);
  EXPECT_TRUE(bolt54.closed_within(std::chrono::seconds(5)));
  first.reset();
  for (int i = 0; i < 100; ++i) {
    Conn again(port_);
    if (again.sign_in("ann", "ann-password-1")) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "the slot of a closed connection was not given back";
}

// Silent sockets fill every slot: a newcomer displaces the oldest of them,
// so the administrator and another user sign in; the rest are dropped at
// their sign-in deadline.
TEST_F(ConnectionLimitsTest, SilentSocketsKeepNoOneOut) {
  start({"QDB_MAX_CONNECTIONS=32", "QDB_GREETING_TIMEOUT_MS=1500"});
  create_users({"ann"});
  std::vector<std::unique_ptr<Conn>> silent;
  for (int i = 0; i < 40; ++i) {
    silent.push_back(std::make_unique<Conn>(port_));
    // Some stop in the middle of the handshake.
    if (i % 4 == 0) {
      ASSERT_TRUE(silent.back()->raw.send_raw(bolt::testing::unhex("60 60")));
    }
  }
  const auto began = std::chrono::steady_clock::now();
  Conn admin(port_);
  EXPECT_TRUE(admin.sign_in("admin", kAdminPassword));
  Conn ann(port_);
  EXPECT_TRUE(ann.sign_in("ann", "ann-password-1"));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
  for (auto& s : silent) EXPECT_TRUE(s->closed_within(std::chrono::seconds(5)));
  EXPECT_EQ(admin.run("RETURN 1"), "");
  EXPECT_EQ(ann.run("RETURN 1"), "");
}

// With an idle limit, a signed-in connection that says nothing is closed;
// one inside a transaction is not.
TEST_F(ConnectionLimitsTest, IdleLimitClosesIdleSignedInConnections) {
  start({"QDB_IDLE_TIMEOUT_MS=300"});
  Conn idle(port_);
  ASSERT_TRUE(idle.sign_in("admin", kAdminPassword));
  Conn in_tx(port_);
  ASSERT_TRUE(in_tx.sign_in("admin", kAdminPassword));
  in_tx.raw.send(msg(bolt::kBegin, {BoltValue::map({})}));
  ASSERT_EQ(signature_of(in_tx.raw.receive()), bolt::kSuccess);
  EXPECT_TRUE(idle.closed_within(std::chrono::seconds(5)));
  EXPECT_FALSE(in_tx.closed_within(std::chrono::milliseconds(600)));
  EXPECT_EQ(in_tx.run("RETURN 1"), "");
}

// Guessers from everywhere (a fresh address and name each time, so no
// back-off holds them) do not hold up a real sign-in: the checks run side
// by side. The speed goal is in the benchmark; this bounds it generously.
TEST_F(ConnectionLimitsTest, GuessersDoNotHoldUpARealSignIn) {
  start({});
  std::atomic<bool> stop{false};
  std::atomic<int> guesses{0};
  std::vector<std::thread> guessers;
  for (int g = 0; g < 8; ++g) {
    guessers.emplace_back([&, g] {
      for (int i = 0; !stop.load(); ++i) {
        const std::string source = fmt::format("127.1.{}.{}", g, i % 250 + 1);
        Conn c(port_, source.c_str());
        (void)c.hello(fmt::format("guess-{}-{}", g, i), "wrong");
        ++guesses;
      }
    });
  }
  while (guesses.load() < 16) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (int i = 0; i < 5; ++i) {
    const auto began = std::chrono::steady_clock::now();
    Conn c(port_);
    EXPECT_TRUE(c.sign_in("admin", kAdminPassword));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
  }
  stop = true;
  for (auto& t : guessers) t.join();
}

// Failures at one user name from one address hold that name back from that
// address alone, for a bounded time: the name from another address and
// another name from the same one get in at once.
TEST_F(ConnectionLimitsTest, BackOffHoldsOnlyTheGuessedNameAtTheGuessingAddress) {
  start({});
  create_users({"ann"});
  for (int i = 0; i < 3; ++i) {
    Conn guess(port_, "127.0.0.1");
    EXPECT_EQ(failure_text(guess.hello("ann", "wrong")), "Neo.ClientError.Security.Unauthorized: invalid credentials");
  }
  {
    Conn same(port_, "127.0.0.1");
    EXPECT_EQ(failure_text(same.hello("ann", "ann-password-1")),
              "Neo.ClientError.Security.Unauthorized: invalid credentials");
  }
  Conn elsewhere(port_, "127.0.0.2");
  EXPECT_TRUE(elsewhere.sign_in("ann", "ann-password-1"));
  Conn admin(port_, "127.0.0.1");
  EXPECT_TRUE(admin.sign_in("admin", kAdminPassword));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Conn later(port_, "127.0.0.1");
  EXPECT_TRUE(later.sign_in("ann", "ann-password-1"));
}

}  // namespace
}  // namespace qdb::server
