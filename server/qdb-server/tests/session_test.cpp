/*
 * Runs real sessions over socket pairs and checks every byte-level answer they give, from
 * handshake to GOODBYE. The fixture's start() puts one session on its own thread at the server end
 * of a pair and hands the test a client for the other end. The test then sends messages and reads
 * the answers in order, so each answer must be taken before the next one can be judged. User
 * manager, server state and budgets are shared between both threads, while the session's final
 * result may be read only once finish() has joined the thread. Anything a session must see from
 * its first message is set before start() or in its customize callback.
 */
#include "session/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "test_instance.h"

namespace qdb::session {
namespace QDB_FILE_LOCAL {

using bolt::BoltValue;
using qdb::testing::auth_map;
using qdb::testing::failure_text;
using qdb::testing::metadata;
using qdb::testing::msg;
using qdb::testing::RawClient;
using qdb::testing::signature_of;

constexpr std::string_view k54 = "00 04 04 05";
constexpr std::string_view k53 = "00 00 03 05";
constexpr std::string_view k51 = "00 00 01 05";
constexpr std::string_view k50 = "00 00 00 05";
constexpr std::string_view k44 = "00 00 04 04";

// A plain socket stream that counts its writes.
class CountingStream final : public listener::ByteStream {
 public:
  // The counter belongs to the fixture and is held by reference, so it has to outlive the stream
  // on the session thread.
  CountingStream(int fd, std::atomic<int>& writes) : ByteStream(fd), plain_(fd), writes_(writes) {}
  IoResult<> write_all(std::string_view bytes) override {
    // Counted before the bytes leave: a client that has received an answer is then sure to find
    // its write in the count.
    ++writes_;
    return plain_.write_all(bytes);
  }
  // Nothing is buffered here, since write_all hands its bytes straight on, so there is nothing to
  // flush and nothing to count.
  IoResult<> flush() override { return {}; }

 protected:
  // Returns what one recv gives, which may be fewer than n bytes; 0 means the peer has ended its
  // side.
  IoResult<std::size_t> read_raw(void* buf, std::size_t n) override {
    for (;;) {
      // Only a read with a deadline waits for readiness first, because recv alone would block past
      // it. Without a deadline the blocking recv is enough.
      if (deadline()) {
        if (auto w = wait_ready(false); !w) return std::unexpected(std::move(w.error()));
      }
      const ssize_t r = ::recv(fd(), buf, n, 0);
      if (r >= 0) return static_cast<std::size_t>(r);
      // A read interrupted by a signal goes round again and passes the deadline check once more,
      // so interruptions cannot stretch the wait.
      if (errno != EINTR) return std::unexpected(bolt::IoError::from_errno(errno));
    }
  }

 private:
  listener::PlainStream plain_;
  std::atomic<int>& writes_;
};

// One session on its own thread over a socket pair, as a connection thread
// would run it.
class SessionTest : public ::testing::Test {
 protected:
  // Builds a new manager and a new state, so metrics start from zero. Alice has the home database
  // films and bob has none. One test calls this again for each of its cases, which is allowed only
  // while no session thread is running.
  void SetUp() override {
    manager = std::make_shared<qdb::testing::TestManager>();
    manager->add_user("alice", "secret-1", "films");
    manager->add_user("bob", "secret-2");
    state = server::ServerState::from_settings(server::ServerSettings::defaults(), listener::mono_now());
  }
  void TearDown() override {
    // Covers tests that return early on a failed ASSERT or never call finish(). The thread uses
    // the fixture's members, and destroying a std::thread that is still joinable ends the process.
    if (thread.joinable()) thread.join();
  }

  // Starts the session; the client is ready for its handshake.
  RawClient& start(std::function<void(Session&)> customize = {}) {
    // The callback is captured by copy because start() returns before the thread may have run it.
    // What the callback itself refers to, such as a test's rollback counter, must live until the
    // thread is joined. Starting again before finish() would assign over a joinable thread and
    // terminate the process.
    thread = std::thread([this, customize] {
      Session s("qdb-1", manager, "127.0.0.1:7687");
      s.server_state = state;
      s.runner = std::make_shared<qdb::testing::LiteralRunner>();
      // Runs after the defaults are in place, so it can replace the runner or the state, and
      // before the first byte is read.
      if (customize) customize(s);
      listener::PlainStream plain(pair.server);
      CountingStream counting(pair.server, writes);
      // Both streams stand on the same descriptor, but the session is given only one, so the count
      // stays at 0 unless count_writes was set.
      listener::ByteStream& stream = count_writes ? static_cast<listener::ByteStream&>(counting) : plain;
      listener::Transport t(listener::TransportKind::Bolt, stream, nullptr);
      // Written on the session thread, so it is read only after the join. The shutdown that
      // follows lets the client see the end of the stream although the pair still holds the
      // descriptor open.
      result = s.run_loop(t);
      ::shutdown(pair.server, SHUT_RDWR);
    });
    client.emplace(pair.client);
    return *client;
  }
  // Handshake and sign-in; the version's way of authenticating.
  RawClient& signed_in(std::string_view version = k54, const std::string& user = "alice",
                       const std::string& password = "secret-1") {
    auto& c = start();
    // Four zero bytes are the server's answer when it shares no version with the client.
    EXPECT_NE(c.handshake(version), "00 00 00 00");
    // From 5.1 on HELLO carries no credentials and LOGON signs in; 4.4 and 5.0 sign in with HELLO
    // alone. A new version constant from 5.1 upwards has to be added here, or its credentials
    // would go into HELLO and be ignored.
    const bool logon = version == k54 || version == k53 || version == k51;
    c.send(msg(bolt::kHello, {logon ? BoltValue::map({}) : auth_map(user, password)}));
    EXPECT_EQ(signature_of(c.receive()), bolt::kSuccess);
    if (logon) {
      c.send(msg(bolt::kLogon, {auth_map(user, password)}));
      EXPECT_EQ(signature_of(c.receive()), bolt::kSuccess);
    }
    // Every sign-in answer has been read by now, so the caller's next receive() belongs to the
    // caller's own message.
    return c;
  }
  void finish() {
    // Blocks until the session's loop has returned, so the test must first have given it a reason
    // to end, such as GOODBYE or a refusal. After the join the result and the final metrics can be
    // read without a race.
    thread.join();
  }

  // Serves one connection. A test that needs another one finishes the first session and swaps in a
  // fresh pair before it calls start() again.
  bolt::testing::SocketPair pair;
  // Set before start: the session's stream counts its writes in `writes`.
  bool count_writes = false;
  std::atomic<int> writes{0};
  std::shared_ptr<qdb::testing::TestManager> manager;
  std::shared_ptr<server::ServerState> state;
  std::thread thread;
  std::optional<RawClient> client;
  IoResult<> result;
};

TEST_F(SessionTest, Bolt44HelloRunPullGoodbye) {
  auto& c = start();
  EXPECT_EQ(c.handshake(k44), "00 00 04 04");
  c.send(msg(bolt::kHello, {auth_map("alice", "secret-1")}));
  auto hello = c.receive();
  ASSERT_EQ(signature_of(hello), bolt::kSuccess);
  EXPECT_EQ(*metadata(hello).map_get("server"), BoltValue::string("QDB/2.1.5"));
  EXPECT_EQ(*metadata(hello).map_get("connection_id"), BoltValue::string("qdb-1"));
  c.send(msg(bolt::kRun, {BoltValue::string("RETURN db"), BoltValue::map({}), BoltValue::map({})}));
  auto run = c.receive();
  ASSERT_EQ(signature_of(run), bolt::kSuccess);
  EXPECT_EQ(*metadata(run).map_get("fields"), BoltValue::list({BoltValue::string("db"), BoltValue::string("user")}));
  EXPECT_NE(metadata(run).map_get("t_first"), nullptr);
  // A qid is given only to results inside a transaction; this RUN stands alone.
  EXPECT_EQ(metadata(run).map_get("qid"), nullptr);
  c.send(msg(bolt::kPull, {BoltValue::map({{"n", BoltValue::integer(-1)}})}));
  auto record = c.receive();
  ASSERT_EQ(signature_of(record), bolt::kRecord);
  // The user's home database serves when RUN names none.
  EXPECT_EQ(record->as_struct().fields[0], BoltValue::list({BoltValue::string("films"), BoltValue::string("alice")}));
  auto summary = c.receive();
  ASSERT_EQ(signature_of(summary), bolt::kSuccess);
  EXPECT_EQ(*metadata(summary).map_get("has_more"), BoltValue::boolean(false));
  EXPECT_EQ(*metadata(summary).map_get("db"), BoltValue::string("films"));
  // The bookmark comes with the last summary, once the statement is complete, and not with the
  // answer to RUN.
  EXPECT_EQ(*metadata(summary).map_get("bookmark"), BoltValue::string("qdb:1"));
  c.send(msg(bolt::kGoodbye));
  EXPECT_TRUE(c.closed());
  finish();
  EXPECT_TRUE(result);
  // Checked after finish(), when the session can no longer change the counts: one statement ran
  // and it streamed one row.
  EXPECT_EQ(state->metrics.statements_ok.load(), 1u);
  EXPECT_EQ(state->metrics.rows_streamed.load(), 1u);
}

// Gives a message's framed bytes, so that several can be joined and sent in a single write.
std::string chunked(const BoltValue& message) {
  std::string out;
  bolt::write_chunked_message(message, out);
  return out;
}

// A driver sends RUN and PULL together: their answers leave in one write.
// Sent one at a time, each answer leaves as it is made.
TEST_F(SessionTest, PipelinedMessagesAreAnsweredInOneWrite) {
  count_writes = true;
  auto& c = signed_in();
  const BoltValue run = msg(bolt::kRun, {BoltValue::string("RETURN db"), BoltValue::map({}), BoltValue::map({})});
  const BoltValue pull = msg(bolt::kPull, {BoltValue::map({{"n", BoltValue::integer(-1)}})});
  // The three answers to RUN and PULL: SUCCESS for RUN, then the one RECORD and the SUCCESS that
  // closes PULL.
  const auto answers = [&] {
    EXPECT_EQ(signature_of(c.receive()), bolt::kSuccess);
    EXPECT_EQ(signature_of(c.receive()), bolt::kRecord);
    EXPECT_EQ(signature_of(c.receive()), bolt::kSuccess);
  };
  // Handshake and sign-in have already been counted, so the test compares differences and not
  // totals.
  int before = writes.load();
  // Joined into one send, so PULL is already waiting when RUN is answered, and that is what lets
  // the session hold RUN's answer back.
  ASSERT_TRUE(c.send_raw(chunked(run) + chunked(pull)));
  answers();
  EXPECT_EQ(writes.load() - before, 1);

  before = writes.load();
  ASSERT_TRUE(c.send(run));
  EXPECT_EQ(signature_of(c.receive()), bolt::kSuccess);
  ASSERT_TRUE(c.send(pull));
  EXPECT_EQ(signature_of(c.receive()), bolt::kRecord);
  EXPECT_EQ(signature_of(c.receive()), bolt::kSuccess);
  // One write for RUN's SUCCESS and one for PULL, whose RECORD and summary leave together.
  EXPECT_EQ(writes.load() - before, 2);
  c.send(msg(bolt::kGoodbye));
  EXPECT_TRUE(c.closed());
  finish();
  EXPECT_TRUE(result);
}

// The answer a session ends on still leaves when a message it will never
// read came with the one it answers.
TEST_F(SessionTest, AnAnswerHeldForAPipelinedMessageLeavesWhenTheSessionEnds) {
  auto& c = start();
  ASSERT_EQ(c.handshake(k44), "00 00 04 04");
  const BoltValue run = msg(bolt::kRun, {BoltValue::string("RETURN 1"), BoltValue::map({}), BoltValue::map({})});
  // The wrong password ends the session at HELLO, with the RUN behind it still unread. A session
  // that held its answer for the sake of that waiting message would lose the FAILURE on the way
  // out.
  ASSERT_TRUE(c.send_raw(chunked(msg(bolt::kHello, {auth_map("alice", "wrong")})) + chunked(run)));
  EXPECT_EQ(failure_text(c.receive()), "Neo.ClientError.Security.Unauthorized: invalid credentials");
  EXPECT_TRUE(c.closed());
  finish();
}

// However the sign-in goes wrong, be it a wrong password, an unknown user, missing or mistyped
// credentials, an extra field or no map at all, the client reads the same text and the connection
// closes.
TEST_F(SessionTest, RefusedCredentialsCloseTheConnection) {
  struct Case {
    std::string_view version;
    BoltValue::List fields;
  };
  const Case cases[] = {
      {k44, {auth_map("alice", "wrong")}},
      {k44, {auth_map("nobody", "secret-1")}},
      {k44, {auth_map("alice", "secret-1", "Basic")}},
      {k44, {BoltValue::map({{"scheme", BoltValue::string("basic")}, {"principal", BoltValue::string("alice")}})}},
      {k44, {BoltValue::map({{"scheme", BoltValue::string("basic")},
                             {"principal", BoltValue::string("alice")},
                             {"credentials", BoltValue::integer(1)}})}},
      {k44, {auth_map("alice", "secret-1"), BoltValue::map({})}},
      {k50, {BoltValue::string("not a map")}},
  };
  std::uint64_t failures = 0;
  for (const auto& c : cases) {
    // Each case gets its own state, so its failure count starts from zero. The previous round has
    // already joined its thread, which makes replacing the manager and the state possible.
    SetUp();
    bolt::testing::SocketPair fresh;
    std::swap(pair.server, fresh.server);
    std::swap(pair.client, fresh.client);
    auto& client = start();
    ASSERT_NE(client.handshake(c.version), "00 00 00 00");
    client.send(msg(bolt::kHello, c.fields));
    EXPECT_EQ(failure_text(client.receive()), "Neo.ClientError.Security.Unauthorized: invalid credentials");
    EXPECT_TRUE(client.closed());
    finish();
    // A refused sign-in is an orderly end for the session, not an I/O error.
    EXPECT_TRUE(result);
    failures += state->metrics.auth_failures.load();
  }
  // One failure counted per case, 7 in all; a malformed HELLO counts just as a wrong password
  // does.
  EXPECT_EQ(failures, std::size(cases));
}

TEST_F(SessionTest, Bolt51SignsInWithLogonOnly) {
  auto& c = start();
  EXPECT_EQ(c.handshake(k54), "00 00 04 05");
  // Credentials in HELLO are not read on 5.1 and later.
  c.send(msg(bolt::kHello, {auth_map("alice", "secret-1")}));
  // SUCCESS here means only that HELLO was accepted. The RUN that follows proves that the valid
  // credentials in it signed nobody in.
  EXPECT_EQ(signature_of(c.receive()), bolt::kSuccess);
  c.send(msg(bolt::kRun, {BoltValue::string("RETURN 1")}));
  EXPECT_EQ(failure_text(c.receive()),
            "Neo.ClientError.Security.Unauthorized: authenticate before sending other messages");
  EXPECT_TRUE(c.closed());
  finish();
}

TEST_F(SessionTest, LogoffThenLogonAsAnotherUser) {
  auto& c = signed_in(k54);
  c.send(msg(bolt::kLogoff));
  EXPECT_EQ(signature_of(c.receive()), bolt::kSuccess);
  c.send(msg(bolt::kLogon, {auth_map("bob", "secret-2")}));
  EXPECT_EQ(signature_of(c.receive()), bolt::kSuccess);
  c.send(msg(bolt::kRun, {BoltValue::string("RETURN db")}));
  EXPECT_EQ(signature_of(c.receive()), bolt::kSuccess);
  c.send(msg(bolt::kPull, {BoltValue::map({})}));
  auto record = c.receive();
  ASSERT_EQ(signature_of(record), bolt::kRecord);
  // The second column of the row is the user, so this shows that the statement ran as bob and kept
  // nothing of alice's sign-in.
  EXPECT_EQ(record->as_struct().fields[0].as_list()[1], BoltValue::string("bob"));
  EXPECT_EQ(signature_of(c.receive()), bolt::kSuccess);
  c.send(msg(bolt::kGoodbye));
  EXPECT_TRUE(c.closed());
}

// The sign-in after LOGOFF has a greeting's time from the LOGOFF, not what
// was left of the first one.
TEST_F(SessionTest, LogonAfterLogoffGetsAFreshGreetingTime) {
  // Set before the session starts, so the first greeting runs under the same 300 ms as the second.
  state->greeting_nanos = 300'000'000;
  auto& c = signed_in(k54);
  // 400 ms is longer than the 300 ms greeting, so the first deadline has passed when LOGOFF
  // arrives. A LOGON still measured against it would time out.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  c.send(msg(bolt::kLogoff));
  EXPECT_EQ(signature_of(c.receive()), bolt::kSuccess);
  c.send(msg(bolt::kLogon, {auth_map("bob", "secret-2")}));
  EXPECT_EQ(signature_of(c.receive()), bolt::kSuccess);
  c.send(msg(bolt::kGoodbye));
  EXPECT_TRUE(c.closed());
}

TEST_F(SessionTest, AuthenticationMessagesOnAnAuthenticatedConnection) {
  auto& c = signed_in(k50);
  // On 5.0 the user is already signed in by HELLO. The LOGON is refused even with the right
  // password, and unlike a failed statement this closes the connection.
  c.send(msg(bolt::kLogon, {auth_map("alice", "secret-1")}));
  EXPECT_EQ(failure_text(c.receive()),
            "Neo.ClientError.Request.Invalid: authentication message is invalid in this connection state");
  EXPECT_TRUE(c.closed());
  finish();
  EXPECT_TRUE(result);
}

TEST_F(SessionTest, FailedStateAnswersIgnoredUntilReset) {
  auto& c = signed_in(k54);
  c.send(msg(bolt::kRun, {BoltValue::string("FAIL")}));
  EXPECT_EQ(failure_text(c.receive()),
            "Neo.ClientError.Statement.SyntaxError: query error: cannot run 'FAIL' in this test instance");
  // The statement sent is one that would succeed, so IGNORED can only come from the failed state
  // and not from the message itself.
  for (auto sig : {bolt::kPull, bolt::kRun, bolt::kBegin}) {
    c.send(msg(sig, {BoltValue::string("RETURN 1")}));
    EXPECT_EQ(signature_of(c.receive()), bolt::kIgnored);
  }
  c.send(msg(bolt::kReset));
  auto reset = c.receive();
  ASSERT_EQ(signature_of(reset), bolt::kSuccess);
  EXPECT_TRUE(metadata(reset).as_map().empty());
  c.send(msg(bolt::kRun, {BoltValue::string("RETURN 1")}));
  EXPECT_EQ(signature_of(c.receive()), bolt::kSuccess);
  c.send(msg(bolt::kGoodbye));
  EXPECT_TRUE(c.closed());
  finish();
  // Only the statement that failed is counted; the three ignored messages add nothing.
  EXPECT_EQ(state->metrics.statements_error.load(), 1u);
}

TEST_F(SessionTest, TelemetryAndUnsupportedSignatures) {
  {
    // The block ends with finish(), so the first session is joined before the second one takes
    // over the fixture.
    auto& c = signed_in(k54);
    c.send(msg(bolt::kTelemetry, {BoltValue::integer(0)}));
    auto t = c.receive();
    ASSERT_EQ(signature_of(t), bolt::kSuccess);
    EXPECT_TRUE(metadata(t).as_map().empty());
    // No message has this signature. It fails the session but does not close the connection, so
    // the RUN after it is IGNORED.
    c.send(msg(0x07));
    EXPECT_EQ(failure_text(c.receive()), "Neo.ClientError.Request.Invalid: unsupported message signature 0x07");
    // The connection stays, failed.
    c.send(msg(bolt::kRun, {BoltValue::string("RETURN 1")}));
    EXPECT_EQ(signature_of(c.receive()), bolt::kIgnored);
    c.send(msg(bolt::kGoodbye));
    EXPECT_TRUE(c.closed());
    finish();
  }
  bolt::testing::SocketPair fresh;
  std::swap(pair.server, fresh.server);
  std::swap(pair.client, fresh.client);
  // The same TELEMETRY that 5.4 accepts is an unsupported signature on 5.3, so what a session
  // accepts depends on the version agreed in the handshake.
  auto& c = signed_in(k53);
  c.send(msg(bolt::kTelemetry, {BoltValue::integer(0)}));
  EXPECT_EQ(failure_text(c.receive()), "Neo.ClientError.Request.Invalid: unsupported message signature 0x54");
  c.send(msg(bolt::kGoodbye));
  EXPECT_TRUE(c.closed());
}

TEST_F(SessionTest, NonStructValues) {
  auto& c = signed_in(k44);
  // A well-formed value that is not a message. The framing is still in step, so the session only
  // enters the failed state and can go on reading.
  c.send(BoltValue::integer(5));
  EXPECT_EQ(failure_text(c.receive()), "Neo.ClientError.Request.Invalid: expected a message struct");
  c.send(msg(bolt::kPull));
  EXPECT_EQ(signature_of(c.receive()), bolt::kIgnored);
  c.send(msg(bolt::kGoodbye));
  EXPECT_TRUE(c.closed());
}

TEST_F(SessionTest, MessagesBeforeAuthenticationEndTheConnection) {
  auto& c = start();
  c.handshake(k44);
  // RESET clears a failure once signed in, but before that it is refused like any other message
  // and ends the connection.
  c.send(msg(bolt::kReset));
  EXPECT_EQ(failure_text(c.receive()),
            "Neo.ClientError.Security.Unauthorized: authenticate before sending other messages");
  EXPECT_TRUE(c.closed());
}

TEST_F(SessionTest, ChangedPasswordEndsTheSessionsRights) {
  auto& c = signed_in(k54);
  // Changed from the test's thread while the session is live. The session holds no message of its
  // own about it and must find out when it next needs the user's rights.
  manager->change_password("alice", "secret-3");
  // Giving work up is still served...
  c.send(msg(bolt::kRollback));
  // The answer is about the missing transaction and not about the credentials, which shows that
  // ROLLBACK got past the rights check.
  EXPECT_EQ(failure_text(c.receive()),
            "Neo.ClientError.Transaction.TransactionNotFound: no open transaction to roll back");
  c.send(msg(bolt::kReset));
  EXPECT_EQ(signature_of(c.receive()), bolt::kSuccess);
  // ...running anything new is not.
  c.send(msg(bolt::kRun, {BoltValue::string("RETURN 1")}));
  EXPECT_EQ(failure_text(c.receive()),
            "Neo.ClientError.Security.Unauthorized: unauthorized: session credentials expired; reconnect");
  c.send(msg(bolt::kGoodbye));
  EXPECT_TRUE(c.closed());
}

TEST_F(SessionTest, PullPagesAndDiscard) {
  auto& c = signed_in(k54);
  c.send(msg(bolt::kRun, {BoltValue::string("RETURN rows 10")}));
  EXPECT_EQ(signature_of(c.receive()), bolt::kSuccess);
  std::size_t records = 0;
  // Three pages of 3 out of 10 rows leave one row over, so has_more is true after each of them.
  for (int page = 0; page < 3; ++page) {
    c.send(msg(bolt::kPull, {BoltValue::map({{"n", BoltValue::integer(3)}})}));
    for (int i = 0; i < 3; ++i) records += signature_of(c.receive()) == bolt::kRecord;
    auto more = c.receive();
    EXPECT_EQ(*metadata(more).map_get("has_more"), BoltValue::boolean(true));
  }
  // Drops the tenth row without sending it, which is why the streamed count stays at 9.
  c.send(msg(bolt::kDiscard, {BoltValue::map({{"n", BoltValue::integer(-1)}})}));
  auto done = c.receive();
  EXPECT_EQ(*metadata(done).map_get("has_more"), BoltValue::boolean(false));
  EXPECT_EQ(records, 9u);
  // The result is already used up, yet the failure names n: the row count is checked before the
  // result is looked for.
  c.send(msg(bolt::kPull, {BoltValue::map({{"n", BoltValue::integer(0)}})}));
  EXPECT_EQ(failure_text(c.receive()),
            "Quarvel.ClientError.Request.Invalid: n must be a positive row count, or -1 for all remaining rows");
  c.send(msg(bolt::kGoodbye));
  EXPECT_TRUE(c.closed());
  finish();
  EXPECT_EQ(state->metrics.rows_streamed.load(), 9u);
}

// Before authentication a message is capped and the greeting has one
// deadline, so an idle or trickling client cannot hold its slot.
TEST_F(SessionTest, GreetingIsBoundedInSizeAndTime) {
  {
    auto& c = start();
    c.handshake(k44);
    // The 70,000 bytes of padding pass the 65,536 allowed before sign-in, so the message is
    // refused for its size before its content matters.
    c.send(msg(bolt::kHello, {BoltValue::map({{"pad", BoltValue::string(std::string(70000, 'p'))}})}));
    EXPECT_EQ(failure_text(c.receive()),
              "Neo.ClientError.Request.Invalid: Bolt message exceeds maximum input bytes (the limit is 65536 bytes)");
    EXPECT_TRUE(c.closed());
    finish();
    // Unlike refused credentials, an oversize greeting ends the loop with an error, although the
    // client was sent a FAILURE as well.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Bolt message exceeds maximum input bytes");
  }
  bolt::testing::SocketPair fresh;
  std::swap(pair.server, fresh.server);
  std::swap(pair.client, fresh.client);
  // Replaces the greeting's deadline with one 300 ms away, set on the session thread just before
  // its loop begins.
  auto& c = start([](Session& s) { s.greeting_deadline = listener::mono_now() + 300'000'000; });
  c.handshake(k44);
  // A trickle of chunk bytes, each well inside any per-read limit.
  const auto started = listener::mono_now();
  // Each send is a complete chunk, a length of 1 and one byte, but the empty chunk that ends a
  // message never comes. Eight sends 60 ms apart take 480 ms, which outlasts the 300 ms deadline,
  // and a failed send stops the loop early. The explicit length of 3 is needed because the literal
  // begins with a zero byte.
  for (int i = 0; i < 8 && c.send_raw(std::string("\x00\x01\x01", 3)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  EXPECT_TRUE(c.closed());
  finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, bolt::IoErrorKind::TimedOut);
  // A wide bound for slow machines; it only has to show that the trickle did not extend the
  // deadline each time.
  EXPECT_LT(listener::mono_now() - started, 3'000'000'000u);
}

// A write transaction that has written, holding its database's admission.
struct RecordingTx final : OpenTransaction {
  // Belongs to the test and is raised on the session thread, so the test must join that thread
  // before the counter goes out of scope.
  std::atomic<int>* rolled;
  bool fail;
  RecordingTx(std::atomic<int>* r, bool f) : rolled(r), fail(f) {}
  bool holds_admission() const override { return true; }
  Result<> rollback() override {
    // Counted before the failure is returned, so a rollback that fails is still seen as one
    // attempt.
    ++*rolled;
    if (fail) return Unexpected(EngineError::io("disk gone"));
    return {};
  }
  // Tests that send RUN inside the transaction expect SUCCESS, so their answers come from the
  // session's runner and not from here.
  StatementOutcome run(const StatementRequest&) override {
    return std::unexpected(StatementFailure::statement(EngineError::query("not in this test")));
  }
};

// A write transaction opened the way BEGIN opens one.
void open_write_transaction(Session& s, std::atomic<int>* rolled, bool fail = false) {
  // Runs inside the customize callback, so the transaction is already open when the client shakes
  // hands. No BEGIN is sent by these tests.
  s.tx_database = "films";
  s.tx_started = listener::mono_now();
  s.tx_database_handle = std::make_unique<RecordingTx>(rolled, fail);
  // The control is created without a time limit; a test that wants a deadline puts its own in
  // place afterwards.
  s.attach_transaction(QueryControl::create(std::nullopt));
}

class RollbackTest : public SessionTest {
 protected:
  void rollback_once(bool fail) {
    std::atomic<int> rolled{0};
    auto& c = start([&](Session& s) { open_write_transaction(s, &rolled, fail); });
    c.handshake(k44);
    c.send(msg(bolt::kHello, {auth_map("alice", "secret-1")}));
    ASSERT_EQ(signature_of(c.receive()), bolt::kSuccess);
    c.send(msg(bolt::kRollback));
    const auto answer = c.receive();
    if (fail) {
      EXPECT_EQ(failure_text(answer), "Neo.ClientError.Transaction.TransactionRollbackFailed: io error: disk gone");
      // The failed rollback leaves the session in the failed state, where the second ROLLBACK
      // would only be IGNORED. RESET makes it answer for itself.
      c.send(msg(bolt::kReset));
      EXPECT_EQ(signature_of(c.receive()), bolt::kSuccess);
    } else {
      EXPECT_EQ(signature_of(answer), bolt::kSuccess);
    }
    // Nothing of the transaction is left, whatever the rollback answered.
    c.send(msg(bolt::kRollback));
    EXPECT_EQ(failure_text(c.receive()),
              "Neo.ClientError.Transaction.TransactionNotFound: no open transaction to roll back");
    c.send(msg(bolt::kGoodbye));
    finish();
    // Neither the RESET nor the second ROLLBACK nor the end of the session reached the transaction
    // again, and a failed rollback is counted as rolled back too.
    EXPECT_EQ(rolled.load(), 1);
    EXPECT_EQ(state->metrics.transactions_active.load(), 0u);
    EXPECT_EQ(state->metrics.transactions_rolled_back.load(), 1u);
  }
};

TEST_F(RollbackTest, WriteTransaction) { rollback_once(false); }
TEST_F(RollbackTest, FailedRollbackStillEndsTheTransaction) { rollback_once(true); }

TEST_F(SessionTest, ResultsInsideATransactionAreKeptByQid) {
  std::atomic<int> rolled{0};
  auto& c = start([&](Session& s) { open_write_transaction(s, &rolled); });
  c.handshake(k44);
  c.send(msg(bolt::kHello, {auth_map("alice", "secret-1")}));
  ASSERT_EQ(signature_of(c.receive()), bolt::kSuccess);
  // The RUN with qid i returns i + 1 rows, so the number of records tells which result a PULL was
  // served from.
  for (int i = 0; i < 3; ++i) {
    c.send(msg(bolt::kRun, {BoltValue::string(fmt::format("RETURN rows {}", i + 1)), BoltValue::map({}),
                            BoltValue::map({{"db", BoltValue::string("films")}})}));
    const auto run = c.receive();
    ASSERT_EQ(signature_of(run), bolt::kSuccess) << failure_text(run);
    EXPECT_EQ(metadata(run).map_get("qid")->as_int(), i);
  }
  const auto pull = [&](std::int64_t qid) {
    c.send(msg(bolt::kPull, {BoltValue::map({{"n", BoltValue::integer(-1)}, {"qid", BoltValue::integer(qid)}})}));
    int records = 0;
    // The loop also takes the first answer that is not a RECORD, so the closing summary does not
    // remain for the next pull.
    for (auto m = c.receive(); signature_of(m) == bolt::kRecord; m = c.receive()) ++records;
    return records;
  };
  EXPECT_EQ(pull(0), 1);
  // With qid 2 the last RUN gives 3 records. Pulling qid 1 afterwards shows that finishing other
  // results leaves an open one in place.
  EXPECT_EQ(pull(-1), 3);  // the last answered RUN
  EXPECT_EQ(pull(1), 2);
  // Another database inside the transaction is refused.
  c.send(msg(bolt::kRun, {BoltValue::string("RETURN 1"), BoltValue::map({}),
                          BoltValue::map({{"db", BoltValue::string("other")}})}));
  EXPECT_EQ(failure_text(c.receive()),
            "Neo.ClientError.Statement.SemanticError: cannot switch database inside a transaction");
  c.send(msg(bolt::kGoodbye));
  finish();
}

TEST_F(SessionTest, RefusalsBeforeTheStatementRuns) {
  auto& c = signed_in(k44);
  struct Case {
    BoltValue extra;
    std::string_view failure;
  };
  const Case cases[] = {
      {BoltValue::map({{"imp_user", BoltValue::string("bob")}}),
       "Neo.ClientError.Security.Forbidden: impersonation (imp_user) is not supported; sign in as that user"},
      {BoltValue::map({{"db", BoltValue::string("secret")}}),
       "Neo.ClientError.Security.Forbidden: forbidden: permission access denied"},
  };
  for (const Case& k : cases) {
    c.send(msg(bolt::kRun, {BoltValue::string("RETURN 1"), BoltValue::map({}), k.extra}));
    EXPECT_EQ(failure_text(c.receive()), k.failure);
    // Each refusal puts the session in the failed state, so without RESET the next case would read
    // IGNORED in place of its own failure.
    c.send(msg(bolt::kReset));
    EXPECT_EQ(signature_of(c.receive()), bolt::kSuccess);
  }
  c.send(msg(bolt::kGoodbye));
  finish();
}

// A result beyond the cap is refused rather than held: 600 references to
// one shared 1 MiB text count as 600 MiB.
TEST_F(SessionTest, OversizeResultIsRefused) {
  // Rows of distinct 4 KiB texts, or of one 1 MiB text shared by every row:
  // the shared text is held once, so only the first passes 1 MiB.
  struct Texts final : StatementRunner {
    StatementOutcome run(const StatementRequest& r) override {
      const Value shared = Value::string(std::string(1 << 20, 'x'));
      StatementAnswer a;
      a.result.columns = {"v"};
      // 600 distinct texts of 4,096 bytes make 2,457,600 bytes and pass the cap of 2,097,152. The
      // shared text is 1,048,576 bytes and passes only if it is counted once, since two counted
      // copies would already fill the cap.
      for (int i = 0; i < 600; ++i) {
        a.result.rows.push_back({r.query == "RETURN distinct" ? Value::string(std::string(4096, char('a' + i % 26)))
                                                              : shared});
      }
      return a;
    }
  };
  auto& c = start([](Session& s) {
    s.runner = std::make_shared<Texts>();
    // 2 << 20 is the 2097152 that the failure text must quote.
    s.max_result_bytes = 2 << 20;
  });
  c.handshake(k44);
  c.send(msg(bolt::kHello, {auth_map("alice", "secret-1")}));
  ASSERT_EQ(signature_of(c.receive()), bolt::kSuccess);
  c.send(msg(bolt::kRun, {BoltValue::string("RETURN distinct")}));
  const std::string failure = failure_text(c.receive());
  EXPECT_TRUE(failure.starts_with("Neo.DatabaseError.Statement.ExecutionFailed: the result holds ")) << failure;
  EXPECT_NE(failure.find("more than the 2097152 one result may hold"), std::string::npos) << failure;
  c.send(msg(bolt::kReset));
  EXPECT_EQ(signature_of(c.receive()), bolt::kSuccess);
  c.send(msg(bolt::kRun, {BoltValue::string("RETURN shared")}));
  EXPECT_EQ(signature_of(c.receive()), bolt::kSuccess);
  c.send(msg(bolt::kGoodbye));
  finish();
}

// A write transaction that holds the other writers of its database off is
// rolled back once its client has been silent past the idle limit or the
// transaction's deadline, then and not when the client next speaks; the
// next message hears why, and after RESET the session works as before.
TEST_F(SessionTest, ASilentWriteTransactionIsRolledBackAndItsClientToldWhy) {
  struct Case {
    const char* name;
    // The two limits are set far apart in each case so that only one can fire: 200 ms idle with no
    // deadline, or a 200 ms deadline with 30 s of idle time.
    std::uint64_t idle_nanos;
    std::optional<std::uint64_t> deadline_nanos;
    std::string failure;
  };
  const Case cases[] = {
      {"idle limit", 200'000'000, std::nullopt,
       "Quarvel.ClientError.Transaction.TimedOut: the write transaction waited longer than "
       "QDB_WRITE_TX_IDLE_TIMEOUT_MS (200 ms) for its next message, holding the other writers of its database off, "
       "and was rolled back; nothing it wrote was committed"},
      {"deadline", 30'000'000'000, 200'000'000,
       "Quarvel.ClientError.Transaction.TimedOut: the statement exceeded its time limit of 200 ms and was stopped"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    bolt::testing::SocketPair fresh;
    std::swap(pair.server, fresh.server);
    std::swap(pair.client, fresh.client);
    std::atomic<int> rolled{0};
    state = server::ServerState::from_settings(server::ServerSettings::defaults(), listener::mono_now());
    state->write_tx_idle_nanos = k.idle_nanos;
    auto& c = start([&](Session& s) {
      open_write_transaction(s, &rolled);
      // Replaces the control attached a line earlier, so it has to come after
      // open_write_transaction.
      if (k.deadline_nanos) s.tx_control = std::make_shared<QueryControl>(Clock::system(), *k.deadline_nanos);
    });
    c.handshake(k44);
    c.send(msg(bolt::kHello, {auth_map("alice", "secret-1")}));
    ASSERT_EQ(signature_of(c.receive()), bolt::kSuccess);
    // Waits up to 10 s without sending a byte, so a rollback seen here was started by the
    // session's own clock.
    for (int i = 0; i < 1000 && rolled.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(rolled.load(), 1) << "rolled back only when the client spoke";
    EXPECT_EQ(state->metrics.transactions_active.load(), 0u);
    EXPECT_EQ(state->metrics.transactions_rolled_back.load(), 1u);
    // This RUN is not executed; it only collects the reason for the rollback. The session is then
    // failed, so PULL is IGNORED until RESET.
    c.send(msg(bolt::kRun, {BoltValue::string("RETURN 1")}));
    EXPECT_EQ(failure_text(c.receive()), k.failure);
    c.send(msg(bolt::kPull, {BoltValue::map({{"n", BoltValue::integer(-1)}})}));
    EXPECT_EQ(signature_of(c.receive()), bolt::kIgnored);
    c.send(msg(bolt::kReset));
    EXPECT_EQ(signature_of(c.receive()), bolt::kSuccess);
    c.send(msg(bolt::kRun, {BoltValue::string("RETURN 1")}));
    EXPECT_EQ(signature_of(c.receive()), bolt::kSuccess);
    c.send(msg(bolt::kGoodbye));
    finish();
    EXPECT_TRUE(result);
    EXPECT_EQ(rolled.load(), 1);
  }
}

// A message half sent when the limit passes leaves the connection out of
// step: the transaction is rolled back and the connection closed.
TEST_F(SessionTest, AWriteTransactionsHalfSentMessageClosesTheConnection) {
  std::atomic<int> rolled{0};
  state->write_tx_idle_nanos = 200'000'000;
  auto& c = start([&](Session& s) { open_write_transaction(s, &rolled); });
  c.handshake(k44);
  c.send(msg(bolt::kHello, {auth_map("alice", "secret-1")}));
  ASSERT_EQ(signature_of(c.receive()), bolt::kSuccess);
  // The header announces 16 bytes but only two follow, the start of a RUN message. The session is
  // left waiting in the middle of a chunk, where no later byte could be taken as the start of a
  // new message.
  ASSERT_TRUE(c.send_raw(std::string("\x00\x10\xB1\x10", 4)));
  EXPECT_TRUE(c.closed());
  finish();
  EXPECT_TRUE(result);
  EXPECT_EQ(rolled.load(), 1);
}

// Every way a held result ends gives its bytes back to the server's budget
// of held results.
struct Release {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores
  // and must differ from the others.
  const char* name;
  bool in_transaction;
  std::vector<BoltValue> messages;  // each answered once
  // True when the messages, or the dropped connection, end the session by themselves, so the test
  // sends no GOODBYE of its own.
  bool ends_session;
};

class HeldResultTest : public SessionTest, public ::testing::WithParamInterface<Release> {};

TEST_P(HeldResultTest, GivesItsBytesBack) {
  const Release& c = GetParam();
  // Set before start(), with 64 MiB of room so that the budget itself refuses nothing in these
  // cases.
  state->results_memory = std::make_shared<ByteBudget>(64 << 20, "QDB_RESULTS_MAX_MEMORY");
  std::atomic<int> rolled{0};
  auto& client = start([&](Session& s) {
    if (c.in_transaction) open_write_transaction(s, &rolled);
  });
  client.handshake(k44);
  client.send(msg(bolt::kHello, {auth_map("alice", "secret-1")}));
  ASSERT_EQ(signature_of(client.receive()), bolt::kSuccess);
  // Inside a transaction two results are held at once, so ending it has to release both and not
  // just the latest.
  for (int i = 0; i < (c.in_transaction ? 2 : 1); ++i) {
    client.send(msg(bolt::kRun, {BoltValue::string("RETURN rows 1000")}));
    ASSERT_EQ(signature_of(client.receive()), bolt::kSuccess);
  }
  // A thousand rows of one integer: at least their arrays.
  EXPECT_GE(state->results_memory->used(), (c.in_transaction ? 2 : 1) * 1000 * sizeof(Value));
  for (const BoltValue& m : c.messages) {
    client.send(m);
    // PULL is answered by any number of RECORDs and one closing message, so it is read to the
    // first answer that is not a RECORD. After a ROLLBACK that is the very first one. GOODBYE gets
    // no answer, and waiting for one would read the end of the stream.
    if (m.as_struct().signature == bolt::kPull) {
      while (signature_of(client.receive()) == bolt::kRecord) {
      }
    } else if (m.as_struct().signature != bolt::kGoodbye) {
      (void)client.receive();
    }
  }
  if (c.ends_session) {
    // With no messages to send, the client end is shut down to play a dropped connection.
    if (c.messages.empty()) ::shutdown(pair.client, SHUT_RDWR);
    finish();
    // The release happens as the session ends, so the budget is read only after the join.
    EXPECT_EQ(state->results_memory->used(), 0u);
  } else {
    // Read while the session is still running. It holds only because the bytes are given back
    // before the last answer is sent; releasing them after the send would make this check race.
    EXPECT_EQ(state->results_memory->used(), 0u);
    client.send(msg(bolt::kGoodbye));
    finish();
  }
  EXPECT_EQ(state->messages_memory->used(), 0u);
}

BoltValue pull_n(std::int64_t n) { return msg(bolt::kPull, {BoltValue::map({{"n", BoltValue::integer(n)}})}); }

// The result has 1,000 rows, so PullInPages takes 600 and then the remaining 400, and the second
// page is what ends it.
INSTANTIATE_TEST_SUITE_P(
    Releases, HeldResultTest,
    ::testing::Values(Release{"PullToTheEnd", false, {pull_n(-1)}, false},
                      Release{"PullInPages", false, {pull_n(600), pull_n(600)}, false},
                      Release{"Discard", false, {msg(bolt::kDiscard, {BoltValue::map({})})}, false},
                      Release{"Reset", false, {msg(bolt::kReset)}, false},
                      Release{"FailedStatement", false, {msg(bolt::kRun, {BoltValue::string("FAIL")}), msg(bolt::kReset)}, false},
                      Release{"TransactionEnd", true, {msg(bolt::kRollback), pull_n(-1)}, false},
                      Release{"Goodbye", false, {msg(bolt::kGoodbye)}, true},
                      Release{"ConnectionDrop", false, {}, true}),
    [](const ::testing::TestParamInfo<Release>& i) { return std::string(i.param.name); });

// A message whose memory the budget of messages cannot hold is refused with
// a FAILURE naming the budget, and the connection goes on: refused while it
// is decoded, or while its parameters take the engine's form.
struct Refusal {
  const char* name;
  // The budget in bytes, which decides the stage at which the message is refused.
  std::uint64_t limit;
};

class MessageBudgetTest : public SessionTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(MessageBudgetTest, RefusesAndGoesOn) {
  // 20,000 integers: about 800 KB decoded, 320 KB more as parameters.
  auto budget = std::make_shared<ByteBudget>(GetParam().limit, "QDB_MESSAGES_MAX_MEMORY");
  // The test keeps its own share of the budget so that it can fill it up and check it after the
  // session has gone.
  state->messages_memory = budget;
  auto& c = start();
  c.handshake(k44);
  c.send(msg(bolt::kHello, {auth_map("alice", "secret-1")}));
  ASSERT_EQ(signature_of(c.receive()), bolt::kSuccess);
  c.send(msg(bolt::kRun, {BoltValue::string("RETURN $xs"),
                          BoltValue::map({{"xs", BoltValue::list(BoltValue::List(20'000, BoltValue::integer(7)))}})}));
  EXPECT_EQ(failure_text(c.receive()), "Neo.ClientError.Request.Invalid: " + bolt::over_budget_text(*budget));
  // With the budget used up elsewhere, small messages still get through.
  const std::uint64_t elsewhere = budget->limit() - budget->used();
  // Takes all that is left, so the budget stands at its limit while RESET and a short RUN are
  // handled.
  ASSERT_TRUE(budget->try_take(elsewhere));
  c.send(msg(bolt::kReset));
  EXPECT_EQ(signature_of(c.receive()), bolt::kSuccess);
  c.send(msg(bolt::kRun, {BoltValue::string("RETURN 1")}));
  EXPECT_EQ(signature_of(c.receive()), bolt::kSuccess);
  c.send(msg(bolt::kGoodbye));
  finish();
  budget->give_back(elsewhere);
  // Only the test's own part was given back, so zero shows that the session returned everything,
  // including what the refused message had taken before it was turned down.
  EXPECT_EQ(budget->used(), 0u);
}

// 256 KiB is less than the roughly 800 KB the decoded list needs, so decoding stops. 1 MiB holds
// that, but not the further 320 KB for the parameters, so the refusal comes one stage later.
INSTANTIATE_TEST_SUITE_P(Refusals, MessageBudgetTest,
                         ::testing::Values(Refusal{"WhileDecoding", 256 << 10}, Refusal{"AsParameters", 1 << 20}),
                         [](const ::testing::TestParamInfo<Refusal>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qdb::session
