/*
 * Tests BoltClient against two kinds of server. A ScriptedPeer accepts one loopback connection on
 * its own thread and hands a PeerIo to a script, which must read and answer in the client's order:
 * handshake, HELLO, RUN, PULL. That allows exact and malformed bytes to be played, and what the
 * client sent to be compared once it has left. The BoltClientServer tests run the same client
 * against the project's server for results, plans, databases and TLS. Failures are mostly compared
 * through their display text.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <fmt/format.h>

#include "app_fixtures.h"
#include "bolt/message.h"
#include "client/bolt.h"
#include "server/bolt_server.h"
#include "test_server.h"
#include "tls_fixture.h"
#include "loopback.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

using bolt::BoltValue;
using testing::PemSet;
using namespace std::chrono_literals;

BoltValue str(std::string s) { return BoltValue::string(std::move(s)); }

// The peer's side of a socket, written plainly: what the client sends is
// read byte for byte, what it is sent is built by hand.
struct PeerIo {
  // Borrowed: PeerIo does not close it, the thread of ScriptedPeer does.
  int fd;
  std::string received;  // every byte read from the client

  // Fills out with exactly n bytes, looping because recv may return fewer than asked for. False
  // means that the client closed or the read failed; out then has its full size, but only its
  // first part was received.
  bool read_n(std::string& out, std::size_t n) {
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    // Reached only with all n bytes in hand, so the bytes of a read cut short are missing from the
    // transcript.
    received += out;
    return true;
  }
  // One chunked message, decoded; null at the end of input.
  std::optional<BoltValue> read_message() {
    std::string body, head, part;
    // A message is a run of chunks, each a two-byte size and that many bytes, closed by a size of
    // zero. The chunks 00 02 b1 71 and 00 02 91 01, then 00 00, give the body b1 71 91 01.
    for (;;) {
      if (!read_n(head, 2)) return std::nullopt;
      // Big-endian: 01 02 gives 258. The casts keep a byte of 0x80 or more from turning negative
      // where char is signed.
      const std::size_t n = (static_cast<unsigned char>(head[0]) << 8) | static_cast<unsigned char>(head[1]);
      if (n == 0) break;
      if (!read_n(part, n)) return std::nullopt;
      body += part;
    }
    bolt::PackStreamReader reader{std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())};
    auto v = bolt::decode(reader);
    // A body that does not decode gives null too, so a script cannot tell it from the end of
    // input.
    if (!v) return std::nullopt;
    return std::move(*v);
  }
  // Gives up silently once the client has gone, which some scripts expect to happen. MSG_NOSIGNAL
  // keeps such a write from ending the test process with SIGPIPE.
  void send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t r = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (r <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(r));
    }
  }
  void send(std::uint8_t signature, BoltValue::List fields = {}) {
    std::string out;
    bolt::write_chunked_message(BoltValue::structure(signature, std::move(fields)), out);
    send_raw(out);
  }
  void success(BoltValue::Map meta = {}) { send(bolt::kSuccess, {BoltValue::map(std::move(meta))}); }
  // The handshake and HELLO, answered as a 4.4 server.
  bool greet() {
    std::string hs;
    // A Bolt handshake is a 4-byte preamble and four version proposals of 4 bytes each, 20 in all.
    if (!read_n(hs, 20)) return false;
    // The length is spelled out because the literal starts with zero bytes and would otherwise
    // give an empty string. The last two bytes are the minor and the major version.
    send_raw(std::string("\0\0\4\4", 4));
    // This is the HELLO; its credentials are not looked at, so any user and password get in.
    if (!read_message()) return false;
    success({{"server", str("Peer/1.0")}, {"connection_id", str("bolt-7")}});
    return true;
  }
};

// A one-connection loopback peer that plays a script; the script sees the
// socket and the peer keeps what the client sent.
class ScriptedPeer {
 public:
  // The socket listens before the thread starts, so the port is known and a client may connect at
  // once; the connection waits in the backlog until accept. Whatever the script captures by
  // reference must outlive the peer.
  explicit ScriptedPeer(std::function<void(PeerIo&)> script) {
    const test::LoopbackListener l = test::listen_on_loopback();
    EXPECT_GE(l.fd, 0);
    listen_fd_ = l.fd;
    port_ = l.port;
    thread_ = std::jthread([this, script = std::move(script)] {
      const int c = ::accept(listen_fd_, nullptr, nullptr);
      // Also the way out when no client ever came: the destructor shuts the listener down, which
      // ends the accept.
      if (c < 0) return;
      PeerIo io{c, {}};
      script(io);
      ::shutdown(c, SHUT_WR);  // the client sees the end of what was played
      // Taken once, before the loop below. read_n goes on adding to io.received, but only the
      // appended copy of each later byte reaches received_.
      received_ = io.received;
      // Whatever the client still sends is taken in until it leaves, so its
      // GOODBYE lands in the transcript.
      std::string rest;
      while (io.read_n(rest, 1)) received_ += rest;
      ::close(c);
    });
  }
  ~ScriptedPeer() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    // The join cannot be left to the destructor of jthread: received_ is declared after thread_
    // and so is destroyed first, while the thread may still write to it. The thread runs until the
    // client leaves, so the client has to be destroyed before the peer; the tests get that by
    // declaring it later.
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
  }
  std::string address() const { return fmt::format("bolt://127.0.0.1:{}", port_); }
  // After the client has gone.
  std::string received() {
    // Joining is what makes received_ readable without a lock. It blocks while the client is still
    // connected; a second call finds nothing left to join.
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::jthread thread_;
  std::string received_;
};

ClientFallible<BoltClient> connect_to(const ScriptedPeer& peer, ClientOptions t = {}) {
  return BoltClient::connect(peer.address(), "ann", "pw", std::nullopt, t);
}

// Takes any result whose error has display(). The text for success lets one table hold both
// accepted and refused cases.
std::string error_of(const auto& r) { return r ? std::string("no error") : r.error().display(); }

TEST(BoltClientPeer, HandshakeRepliesOtherThan4xAreRefused) {
  struct Case {
    std::string reply;
    std::string error;
  };
  // The last byte is the major version and the one before it the minor: 4.4 and 4.0 are accepted,
  // 5.0 is not, and four zeros mean that no proposal suited the server. The two-byte reply breaks
  // off in the middle.
  const Case cases[] = {
      {std::string("\0\0\4\4", 4), "no error"},
      {std::string("\0\0\0\4", 4), "no error"},
      {std::string("\0\0\0\5", 4), "instance did not negotiate Bolt 4.x (reply [00, 00, 00, 05])"},
      {std::string("\0\0\0\0", 4), "instance did not negotiate Bolt 4.x (reply [00, 00, 00, 00])"},
      {std::string("\0\0", 2), "Bolt connection error: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer([&](PeerIo& io) {
      std::string hs;
      if (!io.read_n(hs, 20)) return;
      io.send_raw(c.reply);
      // Ending the script shuts down the sending side, so the client, still waiting for two more
      // bytes, meets the end of the stream.
      if (c.reply.size() < 4) return;
      // After a refused version no HELLO comes; the read returns null when the client closes, and
      // the script ends.
      if (io.read_message()) io.success({{"server", str("Peer/1.0")}});
    });
    auto client = connect_to(peer);
    EXPECT_EQ(error_of(client), c.error) << c.error;
    if (client) {
      EXPECT_EQ(client->server(), "Peer/1.0");
    }
  }
}

TEST(BoltClientPeer, AnswersNoServerSendsAreErrors) {
  struct Case {
    const char* name;
    std::function<void(PeerIo&)> after_run;  // plays the answers to RUN and PULL
    // It is 10 in each case, so a RECORD falls within the limit and its content is checked.
    std::uint64_t max_rows;
    std::string error;
  };
  // The SUCCESS to RUN, then the PULL read.
  const auto fields = [](PeerIo& io) {
    io.success({{"fields", BoltValue::list({str("x")})}});
    (void)io.read_message();
  };
  const Case cases[] = {
      {"failure without a code",
       [](PeerIo& io) { io.send(bolt::kFailure, {BoltValue::map({})}); }, 10, "the instance rejected the request"},
      {"failure with both",
       [](PeerIo& io) {
         io.send(bolt::kFailure, {BoltValue::map({{"code", str("Neo.X.Y")}, {"message", str("no such")}})});
       },
       10, "no such (Neo.X.Y)"},
      {"ignored to RUN", [](PeerIo& io) { io.send(bolt::kIgnored); }, 10, "unexpected Bolt response 0x7e to RUN"},
      {"ignored to PULL",
       [&](PeerIo& io) {
         fields(io);
         io.send_raw(test::read_bytes(QDB_SERVER_GOLDEN_DIR "ignored.bin"));
       },
       10, "unexpected Bolt response 0x7e during PULL"},
      {"record without a list",
       [&](PeerIo& io) {
         fields(io);
         io.send(bolt::kRecord, {BoltValue::integer(1)});
       },
       10, "Bolt RECORD did not contain a row"},
      {"a message that is no structure",
       [&](PeerIo& io) {
         // Built by hand because send() can only produce structures.
         std::string out;
         bolt::write_chunked_message(BoltValue::integer(5), out);
         io.send_raw(out);
       },
       10, "Bolt response was not a structure"},
      {"close mid-message", [](PeerIo& io) { io.send_raw(std::string("\0\x10\xb1\x70", 4)); }, 10,
       "Bolt connection error: failed to fill whole buffer"},
  };
  // The last case announces a chunk of 0x0010 = 16 bytes and sends two, then the script ends, so
  // the client meets the end of input inside a chunk.
  for (const auto& c : cases) {
    ScriptedPeer peer([&](PeerIo& io) {
      // greet() takes the handshake and HELLO, the further read takes RUN; after_run therefore
      // starts with the answer to RUN.
      if (!io.greet() || !io.read_message()) return;
      c.after_run(io);
    });
    auto client = connect_to(peer);
    ASSERT_TRUE(client) << client.error().display();
    EXPECT_EQ(error_of(client->run("RETURN 1", "", {}, c.max_rows)), c.error) << c.name;
  }
}

TEST(BoltClientPeer, RowsPastTheLimitAreReadButNotKept) {
  // The limit is 2. Two records fit exactly and nothing is cut; of five, the first two are kept,
  // numbers 2 and 4 counting from 0 are malformed, and number 3 comes in two chunks.
  for (const std::uint64_t records : {2u, 5u}) {
    ScriptedPeer peer([&](PeerIo& io) {
      if (!io.greet() || !io.read_message()) return;
      // The integer between the names is not a string and is left out, so the columns are x and y.
      io.success({{"fields", BoltValue::list({str("x"), BoltValue::integer(3), str("y")})}});
      (void)io.read_message();
      for (std::uint64_t i = 0; i < records; ++i) {
        if (i < 2) {
          io.send_raw(test::read_bytes(QDB_SERVER_GOLDEN_DIR "record.bin"));  // RECORD [1, "a"]
        } else if (i == 3) {
          // Skipping a row must still follow the chunk sizes up to the zero: 2 + 2 bytes, 2 + 2
          // bytes and 2 for the end make 10. Stopping after the first chunk would put the client
          // out of step.
          io.send_raw(std::string("\0\2\xb1\x71\0\2\x91\x01\0\0", 10));  // RECORD [1] in two chunks
        } else {
          io.send(bolt::kRecord, {str("malformed, and never looked at")});
        }
      }
      // The run succeeds only if the client finds this SUCCESS behind the rows it skipped.
      io.success({{"t_last", BoltValue::integer(1)}});
    });
    auto client = connect_to(peer);
    ASSERT_TRUE(client);
    auto r = client->run("RETURN 1", "", {}, 2);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->columns, (std::vector<std::string>{"x", "y"}));
    ASSERT_EQ(r->rows.size(), 2u);
    EXPECT_EQ(r->rows[1], (BoltValue::List{BoltValue::integer(1), str("a")}));
    EXPECT_EQ(r->truncated, records > 2) << records;
    EXPECT_FALSE(r->plan);
  }
}

TEST(BoltClientPeer, KeptRowsReadTheSameInEveryFraming) {
  ScriptedPeer peer([&](PeerIo& io) {
    if (!io.greet() || !io.read_message()) return;
    io.success({{"fields", BoltValue::list({str("x"), str("y")})}});
    (void)io.read_message();
    io.send_raw(test::read_bytes(QDB_SERVER_GOLDEN_DIR "record.bin"));        // one chunk
    // The body is split after 0x92, the header of a two-item list, so the row is cut apart between
    // its header and its items.
    io.send_raw(std::string("\0\3\xb1\x71\x92\0\3\x01\x81\x61\0\0", 12));  // two chunks
    // 0xb2 announces two fields: 0xc0, which is null, and then the usual row. The chunk size is 7
    // because it counts the structure header and signature as well.
    io.send_raw(std::string("\0\7\xb2\x71\xc0\x92\x01\x81\x61\0\0", 11));   // two fields: the last is the row
    const std::string bytes = test::read_bytes(QDB_SERVER_GOLDEN_DIR "record.bin");
    for (char b : bytes) {  // a byte at a time, so it is seldom whole when read
      io.send_raw(std::string_view(&b, 1));
      std::this_thread::sleep_for(1ms);
    }
    io.success({{"t_last", BoltValue::integer(1)}});
  });
  auto client = connect_to(peer);
  ASSERT_TRUE(client);
  auto r = client->run("RETURN 1", "", {}, 10);
  ASSERT_TRUE(r) << r.error().display();
  // One row for each framing above, and the loop below expects them to be equal.
  ASSERT_EQ(r->rows.size(), 4u);
  for (const auto& row : r->rows) EXPECT_EQ(row, (BoltValue::List{BoltValue::integer(1), str("a")}));
  EXPECT_FALSE(r->truncated);
}

TEST(BoltClientPeer, AReplyOverTheCapIsRefused) {
  ClientOptions t;
  // 1048576 bytes. Sixteen full chunks of 65535 make 1048560 and still fit; the seventeenth would
  // pass the cap.
  t.max_reply_bytes = 1 << 20;
  ScriptedPeer peer([&](PeerIo& io) {
    if (!io.greet() || !io.read_message()) return;
    // Full chunks without an end, past the cap; the client gives up at the
    // chunk that would pass it and drops the connection.
    const std::string chunk = std::string("\xff\xff", 2) + std::string(65535, 'x');
    // 64 chunks are about 4 MiB, well past the cap. The loop normally ends early, when sending
    // fails because the client has closed.
    for (int i = 0; i < 64; ++i) {
      if (::send(io.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) return;
    }
  });
  auto client = connect_to(peer, t);
  ASSERT_TRUE(client);
  EXPECT_EQ(error_of(client->run("RETURN 1", "", {}, 10)), "Bolt connection error: Bolt message exceeds maximum input bytes");
}

TEST(BoltClientPeer, APeerThatNeverAnswersTimesOut) {
  // The second read holds the script open. If the script returned instead, the peer would shut
  // down its side and the client would see an end of stream rather than a timeout.
  ScriptedPeer peer([&](PeerIo& io) {
    std::string hs;
    (void)io.read_n(hs, 20);
    (void)io.read_n(hs, 1);  // until the client leaves
  });
  ClientOptions t;
  t.read = 200ms;
  EXPECT_EQ(error_of(connect_to(peer, t)), "Bolt connection error: timed out waiting for the peer");
}

TEST(BoltClientPeer, ConnectGivesUpOnAListenerThatNeverAccepts) {
  // A bare listener, since ScriptedPeer would accept. No port is set, so the system picks one;
  // getsockname reads it back into addr for the connections below.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Fill the backlog: later handshakes get no answer.
  std::vector<int> fillers;
  // Non-blocking, so that each connect returns at once even when its handshake gets no answer.
  // They are more than a backlog of 0 lets in.
  for (int i = 0; i < 4; ++i) {
    const int f = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    (void)::connect(f, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(f);
  }
  ClientOptions t;
  t.connect = 300ms;
  const std::string address = fmt::format("127.0.0.1:{}", ntohs(addr.sin_port));
  auto r = BoltClient::connect(address, "u", "p", std::nullopt, t);
  // The reason is built from ETIMEDOUT, so it matches the platform's own wording. The address
  // appears as it was passed, without a scheme.
  EXPECT_EQ(error_of(r), fmt::format("could not connect to {}: {}", address, bolt::IoError::from_errno(ETIMEDOUT).message));
  // Kept open until now so that they occupy the backlog during the attempt.
  for (int f : fillers) ::close(f);
  ::close(fd);
}

// SIGPIPE stays at its default, so a write to a peer that has gone must not
// raise it.
TEST(BoltClientPeer, WritingToAPeerThatLeftIsAnError) {
  ScriptedPeer peer([&](PeerIo& io) {
    if (!io.greet()) return;
    // A linger time of zero acts when the last descriptor of the socket is closed, which
    // ScriptedPeer does after the script. Shutting down both directions ends its reading loop, so
    // that close follows soon.
    const linger hard{1, 0};  // a reset, not an orderly close
    ::setsockopt(io.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(::dup(io.fd));
    ::shutdown(io.fd, SHUT_RDWR);
  });
  auto client = connect_to(peer);
  ASSERT_TRUE(client);
  // The first write to a peer that has gone can still succeed locally; SIGPIPE threatens once the
  // reset has arrived. Hence several runs on one connection, with only the start of the error
  // compared, as the cause depends on timing.
  for (int i = 0; i < 3; ++i) {
    auto r = client->run("RETURN 1", "", {}, 10);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("Bolt connection error: ")) << r.error().display();
  }
}

// What the client sends over a whole session, byte for byte.
TEST(BoltClientPeer, SendsTheRequestsOfItsTranscript) {
  ScriptedPeer peer([&](PeerIo& io) {
    if (!io.greet() || !io.read_message()) return;
    io.success({{"fields", BoltValue::list({str("x")})}});
    (void)io.read_message();
    io.send(bolt::kRecord, {BoltValue::list({BoltValue::integer(1)})});
    io.success({});
    (void)io.read_message();
    io.success({});
  });
  {
    // The credentials, the statement, the database name and the parameter are part of the recorded
    // bytes, so changing one of them here means a different golden file. The block ends the
    // client's life before received() is called, which would otherwise wait for it without end.
    auto client = BoltClient::connect(peer.address(), "neo4j", "secretpass", std::nullopt);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->connection_id(), "bolt-7");
    ASSERT_TRUE(client->run("RETURN $x AS x", "films", {{"x", BoltValue::integer(1)}}, 10));
    ASSERT_TRUE(client->reset());
  }
  EXPECT_EQ(peer.received(), test::read_bytes(QDB_APP_TEST_DIR "/golden/bolt_client_session.bin"));
}

// The project's own server, in this process.
class BoltClientServer : public ::testing::Test {
 protected:
  static std::unique_ptr<server::BoltServer> start(std::function<void(server::ServerSettings&)> customize = {}) {
    return test::start_test_server(customize);
  }
  // Searching for the last colon also handles IPv6: [::1]:4000 gives 4000. The index follows the
  // order of local_addrs(), and at() throws if there is no such address.
  static std::string port_of(const server::BoltServer& s, std::size_t i = 0) {
    const std::string& a = s.local_addrs().at(i);
    return a.substr(a.rfind(':') + 1);
  }
};

TEST_F(BoltClientServer, RunsStatementsAndKeepsAtMostMaxRows) {
  auto srv = start();
  ASSERT_TRUE(srv);
  const std::string address = "bolt://127.0.0.1:" + port_of(*srv);
  // If the login wrongly succeeded, error_of would give "no error", which lacks the code, and the
  // check would fail.
  EXPECT_EQ(error_of(BoltClient::connect(address, "neo4j", "wrong", std::nullopt)).find("Neo.ClientError.Security.Unauthorized") !=
                std::string::npos,
            true);
  auto client = BoltClient::connect(address, "neo4j", "secretpass", std::nullopt);
  ASSERT_TRUE(client) << client.error().display();
  EXPECT_FALSE(client->connection_id().empty());
  struct Case {
    std::uint64_t max_rows;
    std::size_t rows;
    bool truncated;
  };
  // The statement yields three rows. A limit of 2 cuts one off, 3 keeps them without truncation,
  // and 0 keeps none but still reports that there were some. The runs share one connection, so
  // each also shows that the one before left it usable.
  for (const Case c : {Case{2, 2, true}, Case{3, 3, false}, Case{0, 0, true}}) {
    auto r = client->run("UNWIND range(1, $n) AS x RETURN x, toString(x) AS s", "", {{"n", BoltValue::integer(3)}}, c.max_rows);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->columns, (std::vector<std::string>{"x", "s"}));
    EXPECT_EQ(r->rows.size(), c.rows) << c.max_rows;
    EXPECT_EQ(r->truncated, c.truncated) << c.max_rows;
    if (c.rows > 1) {
      EXPECT_EQ(r->rows[1], (BoltValue::List{BoltValue::integer(2), str("2")}));
    }
  }
  // A write's summary counters come with its result; a read has none.
  auto wrote = client->run("CREATE (a:Counted {p: 1})-[:R]->(b:Counted)", "", {}, 10);
  ASSERT_TRUE(wrote) << wrote.error().display();
  // Labels are counted per node: two nodes with one label each add two. The pairs are looked up in
  // any order, and the size check below rules out extra ones.
  const std::vector<std::pair<std::string, std::int64_t>> want = {
      {"nodes-created", 2}, {"relationships-created", 1}, {"properties-set", 1}, {"labels-added", 2}};
  for (const auto& w : want) {
    EXPECT_NE(std::find(wrote->counters.begin(), wrote->counters.end(), w), wrote->counters.end()) << w.first;
  }
  EXPECT_EQ(wrote->counters.size(), want.size());
  auto read = client->run("MATCH (n:Counted) RETURN count(n)", "", {}, 10);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->counters.empty());
  auto bad = client->run("RETURN nope(", "", {}, 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, BoltClientError::Kind::Server);
  EXPECT_EQ(bad.error().display(), fmt::format("{} ({})", bad.error().message, bad.error().code));
  // After a failure a Bolt server ignores further requests until it gets a RESET, so the next run
  // depends on this one.
  EXPECT_TRUE(client->reset());
  auto after = client->run("RETURN 1 AS one", "", {}, 10);
  ASSERT_TRUE(after) << after.error().display();
  EXPECT_EQ(after->rows.at(0), BoltValue::List{BoltValue::integer(1)});
}

// Rows far larger than a chunk or the read buffer, first on a connection
// and after others, read back whole, and the connection stays in step.
TEST_F(BoltClientServer, LargeRowsReadWholeAndKeepTheConnectionInStep) {
  auto srv = start();
  ASSERT_TRUE(srv);
  auto client = BoltClient::connect("bolt://127.0.0.1:" + port_of(*srv), "neo4j", "secretpass", std::nullopt);
  ASSERT_TRUE(client) << client.error().display();
  // The small size between the large ones shows that nothing of a big row is left over for the
  // next. At no more than 65535 bytes a chunk, even 1 MiB takes at least 17 chunks.
  for (const std::size_t size : {std::size_t{1} << 20, std::size_t{3} << 20, std::size_t{100}, std::size_t{8} << 20}) {
    std::vector<std::uint8_t> bytes(size);
    // i * 131 alone repeats every 256 bytes, so a misplaced block could go unnoticed. Adding i >>
    // 12 shifts the pattern by one for each 4096 bytes: byte 0 is 0, byte 4096 is 1.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
    auto r = client->run("RETURN $b AS b, 7 AS n", "", {{"b", BoltValue::bytes(bytes)}}, 1);
    ASSERT_TRUE(r) << size << ": " << r.error().display();
    ASSERT_EQ(r->rows.size(), 1u);
    ASSERT_TRUE(r->rows[0][0].is(BoltValue::Kind::Bytes));
    EXPECT_TRUE(r->rows[0][0].as_bytes() == bytes) << size;
    // A leftover byte of the large row would be read as the start of this answer.
    auto again = client->run("RETURN 1 AS one", "", {}, 1);
    ASSERT_TRUE(again) << size << ": " << again.error().display();
  }
}

TEST_F(BoltClientServer, ReadsPlansAndDatabases) {
  auto srv = start();
  ASSERT_TRUE(srv);
  auto client = BoltClient::connect("bolt://127.0.0.1:" + port_of(*srv), "neo4j", "secretpass", std::nullopt);
  ASSERT_TRUE(client);
  auto explained = client->run("EXPLAIN UNWIND range(1, 3) AS x RETURN x", "", {}, 10);
  ASSERT_TRUE(explained) << explained.error().display();
  ASSERT_TRUE(explained->plan);
  // EXPLAIN only plans the statement, while PROFILE also runs it; so the row count of the root and
  // the rows themselves are checked for the profiled run alone.
  EXPECT_FALSE(explained->plan->profiled);
  EXPECT_FALSE(explained->plan->root.operator_type.empty());
  auto profiled = client->run("PROFILE UNWIND range(1, 3) AS x RETURN x", "", {}, 10);
  ASSERT_TRUE(profiled) << profiled.error().display();
  ASSERT_TRUE(profiled->plan);
  EXPECT_TRUE(profiled->plan->profiled);
  EXPECT_EQ(profiled->plan->root.rows, 3);
  EXPECT_EQ(profiled->rows.size(), 3u);

  auto dbs = list_databases(*client);
  ASSERT_TRUE(dbs) << dbs.error().display();
  ASSERT_FALSE(dbs->empty());
  EXPECT_TRUE(std::is_sorted(dbs->begin(), dbs->end(), [](const auto& a, const auto& b) { return a.name < b.name; }));
  const auto home = std::find_if(dbs->begin(), dbs->end(), [](const auto& d) { return d.home; });
  ASSERT_NE(home, dbs->end());
  EXPECT_TRUE(home->online);
  // The database a request names is the one it runs in.
  auto named = client->run("CREATE (:Mark) RETURN 1", home->name, {}, 10);
  ASSERT_TRUE(named) << named.error().display();
  auto missing = client->run("RETURN 1", "no_such_db", {}, 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "Neo.ClientError.Database.DatabaseNotFound");
}

// Certificates for the TLS cases: a CA, a server certificate it signed for
// localhost, 127.0.0.1 and ::1, an expired one of the same key, and a PEM
// file holding only a key.
TEST_F(BoltClientServer, TlsVerifiesTheServerItReaches) {
  const PemSet& pem = PemSet::get();
  const auto tls_server = [&](const std::string& cert) {
    return start([&](server::ServerSettings& s) {
      // A second listener on a port the system picks; it becomes address 1 in local_addrs(), which
      // v6_port below relies on.
      s.extra_binds = {"[::1]:0"};
      s.tls_cert = pem.path(cert);
      s.tls_key = pem.path("host.key");
    });
  };
  auto good = tls_server("host.crt");
  auto expired = tls_server("expired.crt");
  ASSERT_TRUE(good && expired);
  const std::string port = port_of(*good), v6_port = port_of(*good, 1), old_port = port_of(*expired);
  const std::string ca = pem.path("ca.crt");
  struct Case {
    std::string address;
    std::optional<std::string> ca_file;
    std::string error;  // empty: connects
  };
  // The +s schemes verify the certificate, +ssc does not, so the expired one passes there without
  // a CA file. Without the test CA, +s refuses even the valid server. The last name is rejected
  // for its form, before a lookup or connection could fail.
  const Case cases[] = {
      {"bolt+s://localhost:" + port, ca, ""},
      {"bolt+s://127.0.0.1:" + port, ca, ""},
      {"neo4j+s://[::1]:" + v6_port, ca, ""},
      {"bolt+ssc://127.0.0.1:" + old_port, std::nullopt, ""},
      {"bolt+s://127.0.0.1:" + old_port, ca, "TLS handshake with 127.0.0.1:" + old_port + " failed: "},
      {"bolt+s://127.0.0.1:" + port, std::nullopt, "TLS handshake with 127.0.0.1:" + port + " failed: "},
      {"bolt+s://127.0.0.1:" + port, pem.path("host.key"),
       "the CA file " + pem.path("host.key") + " contains no usable certificate"},
      {"bolt+s://127.0.0.1:" + port, pem.path("missing.pem"), "could not read the CA file " + pem.path("missing.pem") + ": "},
      {"bolt+s://under_score-.example:" + port, ca, "invalid host name for a TLS connection"},
  };
  for (const auto& c : cases) {
    auto client = BoltClient::connect(c.address, "neo4j", "secretpass", c.ca_file);
    if (c.error.empty()) {
      ASSERT_TRUE(client) << c.address << ": " << client.error().display();
      // Running a statement shows that data passes in both directions, beyond the handshake and
      // login.
      auto r = client->run("RETURN 1 AS one", "", {}, 10);
      EXPECT_TRUE(r) << c.address;
    } else {
      ASSERT_FALSE(client) << c.address;
      // Only the start is compared, because some of the expected texts end where a more detailed
      // reason follows.
      EXPECT_TRUE(client.error().display().starts_with(c.error)) << c.address << ": " << client.error().display();
    }
  }
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
