// The replica source client against a scripted source on loopback: the URL
// rules, the handshake and sign-in, statements with their RESET after a
// failure, the snapshot copy in chunks with its checks, and read answers.
#include "server/replica_source_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "bolt/message.h"
#include "storage/mutation_codec.h"
#include "temp_dir.h"
#include "test_instance.h"

namespace qdb::server {
namespace QDB_FILE_LOCAL {

using bolt::BoltValue;
using qdb::testing::msg;

// Each row is parsed on its own, and the whole error text is compared, so a changed word in a
// message fails here too.
TEST(ReplicaSourceUrl, Rules) {
  struct Case {
    std::string_view url;
    // The expected address if the URL parses, otherwise the expected message without its "query
    // error: " prefix. A row does not say which: a bad URL that was accepted would fail because
    // its address differs from the message.
    std::string_view address_or_error;
    bool tls = false;
    bool verify = true;
  };
  // The accepted rows cover a missing port becoming 7687, blanks around the URL, a scheme in
  // capitals, and IPv6 brackets kept in the address. "+ssc" turns TLS on with verification off,
  // "+s" with it on. In the row with credentials the expected message shows the URL without
  // "user:pw@", so a password does not end up in error text.
  const Case cases[] = {
      {"bolt://db.example:7000/films", "db.example:7000"},
      {" BOLT+SSC://db.example/films ", "db.example:7687", true, false},
      {"neo4j+s://[::1]/films", "[::1]:7687", true, true},
      {"bolt://[::1]:9000/films", "[::1]:9000"},
      {"db.example/films", "invalid replica source 'db.example/films': use bolt://host:port/<database>"},
      {"http://h/films", "invalid replica source 'http://h/films': the scheme must be bolt, bolt+s or bolt+ssc"},
      {"bolt://h:1", "invalid replica source 'bolt://h:1': name the source database after the address"},
      {"bolt://user:pw@h:1/films", "invalid replica source 'bolt://h:1/films': give host:port without credentials"},
      {"bolt://h:1/", "invalid replica source 'bolt://h:1/': name exactly one source database"},
      {"bolt://h:1/a/b", "invalid replica source 'bolt://h:1/a/b': name exactly one source database"},
  };
  for (const Case& c : cases) {
    const auto r = parse_replica_source_url(c.url);
    if (r) {
      EXPECT_EQ(r->address, c.address_or_error) << c.url;
      EXPECT_EQ(r->tls, c.tls) << c.url;
      EXPECT_EQ(r->verify, c.verify) << c.url;
      EXPECT_EQ(r->database, "films");
    } else {
      EXPECT_EQ(r.error().to_string(), "query error: " + std::string(c.address_or_error)) << c.url;
    }
  }
}

// An epoch travels as hexadecimal text and must fit 64 bits.
TEST(ReplicaSourceUrl, Epochs) {
  // Sixteen digits with leading zeros are the full width; capitals are accepted, so FF reads as
  // 255.
  const BoltValue ff = BoltValue::string("00000000000000FF");
  EXPECT_EQ(read_epoch_field(&ff).value(), 255u);
  const BoltValue plus = BoltValue::string("+a");
  EXPECT_EQ(read_epoch_field(&plus).value(), 10u);
  // A minus sign, a "0x" prefix, no digits at all, and a lone plus are refused. The last one has
  // seventeen digits and equals 2^64, one more than a 64-bit value can hold.
  for (const char* bad : {"-1", "0x10", "", "+", "10000000000000000"}) {
    const BoltValue v = BoltValue::string(bad);
    EXPECT_EQ(read_epoch_field(&v).error().to_string(), "query error: replica source sent an invalid epoch") << bad;
  }
  // A default-constructed BoltValue is null. Null gets its own message about the change stream,
  // while a value of another type or an absent field counts as a missing epoch.
  const BoltValue null;
  EXPECT_NE(read_epoch_field(&null).error().to_string().find("has no change stream"), std::string::npos);
  const BoltValue number = BoltValue::integer(3);
  EXPECT_EQ(read_epoch_field(&number).error().to_string(), "query error: replica source sent a missing epoch");
  EXPECT_EQ(read_epoch_field(nullptr).error().to_string(), "query error: replica source sent a missing epoch");
}

// A source on loopback that answers each message with what the script says
// and records what it received.
class ScriptedSource {
 public:
  using Script = std::function<std::vector<BoltValue>(const BoltValue& message)>;

  // The default version bytes are the Bolt 4.4 answer to the handshake; a test passes others to
  // have the client refuse the connection.
  explicit ScriptedSource(Script script, std::string version = bolt::testing::unhex("00 00 04 04"))
      : script_(std::move(script)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one; getsockname then reads it back
    // into the same struct for url().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 4);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The thread starts after listen, so a client may connect before accept4 runs and waits in the
    // backlog. It serves one connection and ends when that closes. The version is captured by copy
    // because the parameter is gone once the constructor returns.
    thread_ = std::thread([this, version] {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      qdb::testing::RawClient peer(fd);
      // A Bolt client opens with 20 bytes: a 4-byte magic number and four version proposals of 4
      // bytes each. The proposals are not looked at.
      if (bolt::testing::recv_n(fd, 20).size() == 20) {
        bolt::testing::send_all(fd, version);
        while (auto m = peer.receive()) {
          {
            // Recorded before it is answered, so a test that has seen the answer finds the message
            // in the log without waiting for the thread. The lock is released before the script
            // runs.
            std::lock_guard lock(mu_);
            received_.push_back(*m);
          }
          for (const BoltValue& answer : script_(*m)) peer.send(answer);
        }
      }
      ::close(fd);
    });
  }
  // Shutting the listening socket down wakes an accept4 that no client ever reached, so the join
  // can return. The descriptor is closed after the join because the thread may still be using it.
  // A connected client must be gone by now, or the join waits for it; tests declare the client
  // after the source so that it is destroyed first.
  ~ScriptedSource() {
    ::shutdown(listen_, SHUT_RDWR);
    finish();
    ::close(listen_);
  }
  std::string url() const { return fmt::format("bolt://127.0.0.1:{}/films", port_); }
  // The signatures received, RUNs shown by their statement.
  std::vector<std::string> log() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const BoltValue& m : received_) {
      const auto& s = m.as_struct();
      // HELLO shows as 0x01, GOODBYE as 0x02 and RESET as 0x0F.
      out.push_back(s.signature == bolt::kRun ? s.fields.at(0).as_string() : fmt::format("0x{:02X}", s.signature));
    }
    return out;
  }
  // Waits until the client has closed the connection.
  void finish() {
    // The check lets a test call this and the destructor call it again.
    if (thread_.joinable()) thread_.join();
  }
  std::vector<BoltValue> received() {
    // Returns a copy made under the lock, so the caller can inspect it while the thread goes on
    // appending.
    std::lock_guard lock(mu_);
    return received_;
  }

 private:
  Script script_;
  int listen_ = -1;
  int port_ = 0;
  std::thread thread_;
  // Guards received_, which the serving thread fills and the test reads.
  std::mutex mu_;
  std::vector<BoltValue> received_;
};

// The empty map carries no has_more, so after a PULL it also marks the end of the rows.
BoltValue success() { return msg(bolt::kSuccess, {BoltValue::map({})}); }
BoltValue record(BoltValue::List row) { return msg(bolt::kRecord, {BoltValue::list(std::move(row))}); }
// The client reports this as "replica source: message (code)".
BoltValue failure(const char* code, const char* message) {
  return msg(bolt::kFailure, {BoltValue::map({{"code", BoltValue::string(code)}, {"message", BoltValue::string(message)}})});
}

TEST(ReplicaSourceClient, RefusedVersionAndSignIn) {
  {
    // Four zero bytes are how a Bolt server says that it shares no version with the client.
    ScriptedSource source([](const BoltValue&) { return std::vector<BoltValue>{}; }, std::string(4, '\0'));
    auto c = ReplicaSourceClient::connect(source.url(), "rep", "pw", std::nullopt);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().to_string(), "query error: replica source sent Bolt version [00, 00, 00, 00], not 4.4");
  }
  // Every message is refused, so the first one, HELLO, already fails the sign-in.
  ScriptedSource source([](const BoltValue&) {
    return std::vector<BoltValue>{failure("Neo.ClientError.Security.Unauthorized", "invalid credentials")};
  });
  auto c = ReplicaSourceClient::connect(source.url(), "rep", "pw", std::nullopt);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().to_string(),
            "query error: replica source: invalid credentials (Neo.ClientError.Security.Unauthorized)");
  // Neither RESET nor GOODBYE after a refused HELLO.
  EXPECT_EQ(source.log(), std::vector<std::string>{"0x01"});
  const auto hello = source.received().at(0).as_struct().fields.at(0);
  EXPECT_EQ(hello.map_get("user_agent")->as_string(), "QDB-replica/2.1.5");
  EXPECT_EQ(hello.map_get("principal")->as_string(), "rep");
}

TEST(ReplicaSourceClient, FailedRunIsFollowedByReset) {
  // HELLO and RESET succeed and each RUN fails. After a FAILURE a Bolt server ignores further
  // requests until a RESET, so without one the connection would be of no use for the next
  // statement.
  ScriptedSource source([](const BoltValue& m) {
    const auto sig = m.as_struct().signature;
    if (sig == bolt::kRun) return std::vector<BoltValue>{failure("Neo.ClientError.Statement.SyntaxError", "no")};
    return std::vector<BoltValue>{success()};
  });
  auto c = ReplicaSourceClient::connect(source.url(), "rep", "pw", std::nullopt);
  ASSERT_TRUE(c) << c.error().to_string();
  const auto r = (*c)->release("f1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "query error: replica source: no (Neo.ClientError.Statement.SyntaxError)");
  // This is unique_ptr's reset, which destroys the client, and not the Bolt message. It has to
  // come before finish(), which waits for the connection to close.
  c->reset();  // GOODBYE
  source.finish();
  EXPECT_EQ(source.log(), (std::vector<std::string>{"0x01", "CALL qdb.replication.release($follower)", "0x0F", "0x02"}));
  // Every statement names the source database.
  EXPECT_EQ(source.received().at(1).as_struct().fields.at(2).map_get("db")->as_string(), "films");
}

// A source whose snapshot is `total` bytes, served in chunks of `chunk`
// (cut at the end, unless the source overruns): RUN is answered at once,
// its rows at the PULL after it.
ScriptedSource::Script snapshot_source(std::uint64_t total, std::uint64_t chunk, bool overrun,
                                       std::vector<std::int64_t>* offsets) {
  // A PULL does not repeat its statement, so the last RUN is kept for it. It is held through a
  // shared pointer because the lambda's own captures are const and std::function may copy the
  // lambda.
  auto last_run = std::make_shared<BoltValue>();
  return [=](const BoltValue& m) {
    const auto& s = m.as_struct();
    if (s.signature == bolt::kRun) {
      *last_run = m;
      return std::vector<BoltValue>{msg(bolt::kSuccess, {BoltValue::map({{"fields", BoltValue::list({})}})})};
    }
    if (s.signature != bolt::kPull) return std::vector<BoltValue>{success()};
    const auto& run = last_run->as_struct();
    const std::string q = run.fields.at(0).as_string();
    std::vector<BoltValue> out;
    if (q.starts_with("CALL qdb.replication.snapshot")) {
      // The row holds path, size, lsn and epoch; "2a" is hexadecimal for the 42 that the test
      // expects.
      out.push_back(record({BoltValue::string("/src/dump.qdb"), BoltValue::integer(static_cast<std::int64_t>(total)),
                            BoltValue::integer(41), BoltValue::string("2a")}));
    } else if (q.starts_with("CALL qdb.dumpChunk")) {
      const auto offset = static_cast<std::uint64_t>(run.fields.at(1).map_get("offset")->as_int());
      offsets->push_back(static_cast<std::int64_t>(offset));
      // Clamped to 0, since the unsigned subtraction would wrap for an offset past the end.
      const std::uint64_t left = offset < total ? total - offset : 0;
      // With total 5 and chunk 3, offset 0 yields 3 bytes and offset 3 yields the remaining 2; an
      // overrunning source sends 3 there as well. At least one byte is sent even at the end, so a
      // needless request would not pass as an empty chunk.
      out.push_back(record({BoltValue::bytes(BoltValue::Bytes(overrun ? chunk : std::max<std::uint64_t>(std::min(chunk, left), 1), 7))}));
    }
    // Other statements, such as the dump's deletion, end here with no rows.
    out.push_back(success());
    return out;
  };
}

TEST(ReplicaSourceClient, SnapshotCopiesInChunks) {
  testing::TempDir dir;
  struct Case {
    std::uint64_t total;
    std::uint64_t chunk;
    bool overrun;
    std::vector<std::int64_t> offsets;
    std::string error;
  };
  // An empty dump asks for no chunk yet must still leave a file. 20000000 bytes take a full chunk
  // of 16777216 and a second of 3222784. In the 5-byte rows the source returns less than the
  // client's chunk size, so the next offset must follow from the bytes received. The overrun is
  // caught at offset 3, where 2 bytes are left but 3 arrive.
  const Case cases[] = {
      {0, kReplicaChunkBytes, false, {}, ""},
      {20000000, kReplicaChunkBytes, false, {0, 16777216}, ""},
      {5, 3, false, {0, 3}, ""},
      {5, 3, true, {0, 3}, "query error: replica source sent a dump chunk longer than asked"},
  };
  for (const Case& k : cases) {
    // Declared before the source because the serving thread writes to it through a pointer.
    std::vector<std::int64_t> offsets;
    ScriptedSource source(snapshot_source(k.total, k.chunk, k.overrun, &offsets));
    auto c = ReplicaSourceClient::connect(source.url(), "rep", "pw", std::nullopt);
    ASSERT_TRUE(c) << c.error().to_string();
    // The cases share this path, so the size check for 5 bytes also shows that nothing is left of
    // the 20000000-byte copy before it.
    const std::string local = dir.path() + "/copy.qdb";
    const auto snap = (*c)->snapshot(local, "f1");
    c->reset();
    // The offsets have no lock; joining the thread is what makes them ready to read.
    source.finish();
    EXPECT_EQ(offsets, k.offsets) << k.total;
    // The remote dump is deleted whatever became of the copy.
    const auto log = source.log();
    EXPECT_NE(std::find(log.begin(), log.end(), "CALL qdb.dumpDelete($path)"), log.end()) << k.total;
    if (k.error.empty()) {
      ASSERT_TRUE(snap) << snap.error().to_string();
      EXPECT_EQ(snap->lsn, 41u);
      EXPECT_EQ(snap->epoch, 42u);
      struct stat st {};
      ASSERT_EQ(::stat(local.c_str(), &st), 0);
      EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), k.total);
      // The copy holds database contents, so its owner alone may read or write it. The mask drops
      // the file type bits.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else {
      ASSERT_FALSE(snap);
      EXPECT_EQ(snap.error().to_string(), k.error);
    }
  }
}

TEST(ReplicaSourceClient, ReadAnswersAreChecked) {
  // The row is captured by value because the returned script outlives this call. HELLO and RUN get
  // a plain SUCCESS, so the row first appears at the PULL of the read.
  const auto source_with = [](BoltValue::List row) {
    return [row](const BoltValue& m) {
      if (m.as_struct().signature != bolt::kPull) return std::vector<BoltValue>{success()};
      return std::vector<BoltValue>{record(row), success()};
    };
  };
  struct Case {
    BoltValue::List row;
    std::string error;
  };
  // A row is epoch, sourceLsn, lsns and frames. The first has two lsns for one frame, the second a
  // negative sourceLsn with the lists left out, and the third a text where a frame's bytes belong.
  const Case cases[] = {
      {{BoltValue::string("1"), BoltValue::integer(9), BoltValue::list({BoltValue::integer(1), BoltValue::integer(2)}),
        BoltValue::list({BoltValue::bytes({1})})},
       "query error: replica source sent a read answer without matching lsns and frames"},
      {{BoltValue::string("1"), BoltValue::integer(-1)}, "query error: replica source sent a missing or negative sourceLsn"},
      {{BoltValue::string("1"), BoltValue::integer(9), BoltValue::list({BoltValue::integer(1)}),
        BoltValue::list({BoltValue::string("x")})},
       "query error: replica source sent a frame that is not bytes"},
  };
  for (const Case& k : cases) {
    ScriptedSource source(source_with(k.row));
    auto c = ReplicaSourceClient::connect(source.url(), "rep", "pw", std::nullopt);
    ASSERT_TRUE(c) << c.error().to_string();
    const auto r = (*c)->read(5, 512, "f1", std::chrono::seconds(2));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), k.error);
    c->reset();
    const auto run = source.received().at(1).as_struct();
    const auto& params = run.fields.at(1);
    EXPECT_EQ(params.map_get("from")->as_int(), 5);
    // The wait is given in seconds and sent in milliseconds, so 2 becomes 2000.
    EXPECT_EQ(params.map_get("options")->map_get("waitMs")->as_int(), 2000);
  }
  // A well-formed answer: each frame is one transaction's mutation list.
  const std::vector<Mutation> tx = {Mutation(Mutation::CreateNode{NodeId(4)}),
                                    Mutation(Mutation::DefineLabel{"Person"})};
  // Encoded with the storage codec, so the comparison at the end shows that the client decodes a
  // frame back to equal mutations.
  const ByteBuf encoded = encode_mutations(tx);
  ScriptedSource good(source_with({BoltValue::string("00000000000000a1"), BoltValue::integer(12),
                                   BoltValue::list({BoltValue::integer(12)}),
                                   BoltValue::list({BoltValue::bytes(std::vector<std::uint8_t>(encoded.begin(),
                                                                                               encoded.end()))})}));
  auto g = ReplicaSourceClient::connect(good.url(), "rep", "pw", std::nullopt);
  ASSERT_TRUE(g) << g.error().to_string();
  const auto answer = (*g)->read(11, 512, "f1", std::chrono::seconds(0));
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(answer->epoch, 0xa1u);
  EXPECT_EQ(answer->source_lsn, 12u);
  ASSERT_EQ(answer->frames.size(), 1u);
  // Each lsn is paired with the frame at the same position.
  EXPECT_EQ(answer->frames[0].first, 12u);
  EXPECT_EQ(answer->frames[0].second, tx);

  // An empty answer set.
  ScriptedSource none([](const BoltValue&) { return std::vector<BoltValue>{success()}; });
  // Sign-in works with the same bare SUCCESS; for the read it means a result that ended without a
  // record.
  auto c = ReplicaSourceClient::connect(none.url(), "rep", "pw", std::nullopt);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->read(0, 1, "f", {}).error().to_string(), "query error: replica source sent an empty read answer");
}

// Plain bolt:// is only for a source on this machine: a loopback peer
// passes, anything else (here a local socket pair) does not.
TEST(ReplicaSourceClient, PlainConnectionsStayOnThisMachine) {
  const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes a connection that fits the backlog, so the connect below succeeds with no
  // accept and no second thread.
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ASSERT_EQ(::connect(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_TRUE(peer_is_loopback(tcp));
  int pair[2];
  // These sockets are local too but have no IP address, so being on the same machine is not enough
  // to pass.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_FALSE(peer_is_loopback(pair[0]));
  for (int fd : {tcp, listener, pair[0], pair[1]}) ::close(fd);
}

TEST(ReplicaSourceClient, ConnectorNeedsAUser) {
  // With neither variable set, making the connector still succeeds and the error comes when it is
  // called. The expected text is about the settings, so nothing has to listen on the port in the
  // URL.
  const MapEnv env;
  const auto connector = replica_source_connector(env);
  EXPECT_EQ(connector("bolt://127.0.0.1:1/films").error().to_string(),
            "query error: set QDB_REPLICA_SOURCE_USER and QDB_REPLICA_SOURCE_PASSWORD to the source instance's "
            "replication user");
}

}  // namespace
}  // namespace qdb::server
