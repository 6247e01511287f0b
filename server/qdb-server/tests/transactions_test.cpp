// Explicit transactions, pulling and streamed dumps through the running
// server, driven by a raw Bolt client for what drivers never send: PULL by
// qid in any order, COMMIT and ROLLBACK without a transaction, a second
// BEGIN, the gate a write transaction holds from its first write on, read
// transactions beside writers, statements stopped when their client hangs
// up or sends RESET, results produced while pulled, rights rechecked at
// PULL, and dumps into the backup folder.
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "manager/database_handle.h"
#include "server/bolt_server.h"
#include "store/versions.h"
#include "temp_dir.h"
#include "test_instance.h"

namespace qdb::server {
namespace QDB_FILE_LOCAL {

using bolt::BoltValue;
using qdb::testing::failure_text;
using qdb::testing::metadata;
using qdb::testing::msg;
using qdb::testing::signature_of;
using Client = qdb::testing::LoopbackClient;
using qdb::testing::port_of;

BoltValue extra(BoltValue::Map entries = {}) { return BoltValue::map(std::move(entries)); }

// The records of one PULL answer and its closing SUCCESS (or FAILURE).
struct Pulled {
  std::vector<std::int64_t> values;  // the first column of each record
  std::optional<BoltValue> end;
  bool has_more() const { return end && end->as_struct().fields.at(0).map_get("has_more")->as_bool(); }
  std::string text(std::string_view key) const {
    const BoltValue* v = end->as_struct().fields.at(0).map_get(key);
    return v == nullptr ? "" : v->is(BoltValue::Kind::String) ? v->as_string() : v->debug_string();
  }
};

class TransactionsTest : public ::testing::Test {
 protected:
  void start(std::function<void(ServerSettings&)> customize = {}) {
    ServerSettings s = ServerSettings::defaults();
    s.bind = "127.0.0.1:0";
    s.initial_user = "admin";
    s.initial_password = "admin-password-1";
    s.data_dir = dir.path();
    if (customize) customize(s);
    auto started = BoltServer::start(s, true);
    ASSERT_TRUE(started) << started.error().to_string();
    server = std::move(*started);
    port = port_of(server->local_addrs().front());
  }
  // Snapshot reads off: a plain read of 100 rows or more is produced as it
  // is pulled.
  void start_streaming_reads() {
    start([](ServerSettings& s) {
      s.snapshot_reads = false;
      s.stream_min_rows = 100;
    });
  }
  void TearDown() override {
    if (server) (void)server->stop(std::chrono::seconds(2));
  }
  metrics::Metrics& counters() { return server->state()->metrics; }

  // RUN; its SUCCESS or FAILURE.
  static std::optional<BoltValue> run(Client& c, const std::string& query, BoltValue::Map ex = {}) {
    c.raw.send(msg(bolt::kRun, {BoltValue::string(query), BoltValue::map({}), extra(std::move(ex))}));
    return c.raw.receive();
  }
  static Pulled pull(Client& c, std::int64_t n = -1, std::int64_t qid = -1, bool discard = false) {
    c.raw.send(msg(discard ? bolt::kDiscard : bolt::kPull,
                   {BoltValue::map({{"n", BoltValue::integer(n)}, {"qid", BoltValue::integer(qid)}})}));
    return pulled(c);
  }
  // The answer to a PULL already sent.
  static Pulled pulled(Client& c) {
    Pulled out;
    for (;;) {
      auto m = c.raw.receive();
      if (signature_of(m) != bolt::kRecord) {
        out.end = std::move(m);
        return out;
      }
      const auto& row = m->as_struct().fields.at(0).as_list();
      out.values.push_back(!row.empty() && row[0].is(BoltValue::Kind::Int) ? row[0].as_int() : -1);
    }
  }
  // RUN and PULL of everything; the first column of each record.
  static std::vector<std::int64_t> rows(Client& c, const std::string& query) {
    const auto answer = run(c, query);
    EXPECT_EQ(signature_of(answer), bolt::kSuccess) << query << ": " << failure_text(answer);
    const Pulled p = pull(c);
    EXPECT_EQ(signature_of(p.end), bolt::kSuccess) << query << ": " << failure_text(p.end);
    return p.values;
  }
  // A complete graph of ten nodes: a variable-length match over it runs for
  // hours.
  static void make_dense_graph(Client& c) {
    EXPECT_EQ(rows(c, "UNWIND range(1, 10) AS i CREATE (:V {i: i}) RETURN i").size(), 10u);
    EXPECT_EQ(rows(c, "MATCH (a:V), (b:V) WHERE a <> b CREATE (a)-[:E]->(b) RETURN 1").size(), 90u);
  }
  // A writer on a connection of its own creating a node every 2 ms until
  // it goes out of scope.
  struct BackToBackWriter {
    explicit BackToBackWriter(int port)
        : thread([port](std::stop_token stop) {
            Client w(port);
            if (!w.sign_in()) return;
            while (!stop.stop_requested()) {
              (void)rows(w, "CREATE (:N) RETURN 1");
              std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
          }) {}
    std::jthread thread;
  };
  static std::optional<BoltValue> begin(Client& c, BoltValue::Map ex = {}) {
    c.raw.send(msg(bolt::kBegin, {extra(std::move(ex))}));
    return c.raw.receive();
  }
  static std::optional<BoltValue> commit(Client& c) {
    c.raw.send(msg(bolt::kCommit));
    return c.raw.receive();
  }
  static void reset(Client& c) {
    c.raw.send(msg(bolt::kReset));
    ASSERT_EQ(signature_of(c.raw.receive()), bolt::kSuccess);
  }

  qdb::testing::TempDir dir;
  std::unique_ptr<BoltServer> server;
  int port = 0;
};

TEST_F(TransactionsTest, ResultsArePulledByQidInAnyOrder) {
  start();
  Client c(port);
  ASSERT_TRUE(c.sign_in());
  ASSERT_EQ(signature_of(begin(c)), bolt::kSuccess);
  const auto a = run(c, "UNWIND range(1, 3) AS i RETURN i");
  ASSERT_EQ(signature_of(a), bolt::kSuccess) << failure_text(a);
  EXPECT_EQ(metadata(a).map_get("qid")->as_int(), 0);
  const auto b = run(c, "UNWIND range(10, 13) AS i RETURN i");
  EXPECT_EQ(metadata(b).map_get("qid")->as_int(), 1);

  Pulled p = pull(c, 2, 1);
  EXPECT_EQ(p.values, (std::vector<std::int64_t>{10, 11}));
  EXPECT_TRUE(p.has_more());
  p = pull(c, -1, 0);
  EXPECT_EQ(p.values, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_FALSE(p.has_more());
  // qid -1 is the last RUN answered, parked meanwhile with its cursor.
  p = pull(c, -1, -1);
  EXPECT_EQ(p.values, (std::vector<std::int64_t>{12, 13}));
  EXPECT_FALSE(p.has_more());
  EXPECT_EQ(failure_text(pull(c, -1, 0).end), "Quarvel.ClientError.Request.Invalid: no open result has that qid");
  reset(c);
  EXPECT_EQ(signature_of(begin(c)), bolt::kSuccess);
  EXPECT_EQ(failure_text(pull(c, 0).end),
            "Quarvel.ClientError.Request.Invalid: n must be a positive row count, or -1 for all remaining rows");
}

TEST_F(TransactionsTest, CommitRollbackAndBeginOutOfTurn) {
  start();
  Client c(port);
  ASSERT_TRUE(c.sign_in());
  EXPECT_EQ(failure_text(commit(c)), "Neo.ClientError.Transaction.TransactionNotFound: no open transaction to commit");
  reset(c);
  c.raw.send(msg(bolt::kRollback));
  EXPECT_EQ(failure_text(c.raw.receive()),
            "Neo.ClientError.Transaction.TransactionNotFound: no open transaction to roll back");
  reset(c);
  ASSERT_EQ(signature_of(begin(c)), bolt::kSuccess);
  ASSERT_EQ(signature_of(run(c, "CREATE (:Kept)")), bolt::kSuccess);
  (void)pull(c);
  EXPECT_EQ(failure_text(begin(c)),
            "Neo.ClientError.Transaction.TransactionStartFailed: a transaction is already open on this session");
  // The open transaction was left as it was; RESET rolls it back.
  reset(c);
  EXPECT_EQ(rows(c, "MATCH (k:Kept) RETURN count(k)"), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(counters().transactions_rolled_back.load(), 1u);
  EXPECT_EQ(counters().transactions_active.load(), 0u);
  EXPECT_EQ(failure_text(begin(c, {{"db", BoltValue::string("nope")}})),
            "Neo.ClientError.Database.DatabaseNotFound: database 'nope' not found");
}

TEST_F(TransactionsTest, BookmarksRiseWithResultsAndCommits) {
  start();
  Client c(port);
  ASSERT_TRUE(c.sign_in());
  std::vector<std::string> marks;
  (void)run(c, "RETURN 1");
  marks.push_back(pull(c).text("bookmark"));
  ASSERT_EQ(signature_of(begin(c)), bolt::kSuccess);
  (void)run(c, "CREATE (:B)");
  marks.push_back(pull(c).text("bookmark"));
  auto done = commit(c);
  ASSERT_EQ(signature_of(done), bolt::kSuccess) << failure_text(done);
  marks.push_back(metadata(done).map_get("bookmark")->as_string());
  ASSERT_EQ(signature_of(begin(c, {{"mode", BoltValue::string("r")}})), bolt::kSuccess);
  done = commit(c);
  marks.push_back(metadata(done).map_get("bookmark")->as_string());
  EXPECT_EQ(marks, (std::vector<std::string>{"qdb:1", "qdb:2", "qdb:3", "qdb:4"}));
  EXPECT_EQ(counters().transactions_committed.load(), 2u);
  EXPECT_EQ(rows(c, "MATCH (b:B) RETURN count(b)"), (std::vector<std::int64_t>{1}));
}

TEST_F(TransactionsTest, AWriteTransactionHoldsTheGateAReadOneDoesNot) {
  start();
  Client writer(port);
  Client other(port);
  Client reader(port);
  ASSERT_TRUE(writer.sign_in());
  ASSERT_TRUE(other.sign_in());
  ASSERT_TRUE(reader.sign_in());
  EXPECT_EQ(rows(writer, "UNWIND range(1, 3) AS i CREATE (:N) RETURN i").size(), 3u);
  // A read transaction pins its snapshot and leaves the gate free.
  ASSERT_EQ(signature_of(begin(reader, {{"mode", BoltValue::string("r")}})), bolt::kSuccess);
  ASSERT_EQ(signature_of(begin(writer)), bolt::kSuccess);
  ASSERT_EQ(signature_of(run(writer, "CREATE (:N)")), bolt::kSuccess);
  (void)pull(writer);
  // Another writer begins and reads, but its first write waits at the gate
  // until its own deadline.
  ASSERT_EQ(signature_of(begin(other, {{"tx_timeout", BoltValue::integer(200)}})), bolt::kSuccess);
  EXPECT_EQ(rows(other, "MATCH (n:N) RETURN count(n)"), (std::vector<std::int64_t>{3}));
  EXPECT_EQ(failure_text(run(other, "CREATE (:N)")),
            "Quarvel.ClientError.Transaction.TimedOut: the statement exceeded its time limit of 200 ms and was stopped");
  reset(other);
  // The reader is not held up and sees neither the open unit nor, after the
  // commit, the commit.
  EXPECT_EQ(rows(reader, "MATCH (n:N) RETURN count(n)"), (std::vector<std::int64_t>{3}));
  ASSERT_EQ(signature_of(commit(writer)), bolt::kSuccess);
  EXPECT_EQ(rows(reader, "MATCH (n:N) RETURN count(n)"), (std::vector<std::int64_t>{3}));
  ASSERT_EQ(signature_of(commit(reader)), bolt::kSuccess);
  EXPECT_EQ(rows(reader, "MATCH (n:N) RETURN count(n)"), (std::vector<std::int64_t>{4}));
  // A write in a read transaction is refused; the transaction stays open.
  ASSERT_EQ(signature_of(begin(reader, {{"mode", BoltValue::string("r")}})), bolt::kSuccess);
  EXPECT_EQ(failure_text(run(reader, "CREATE (:N)")),
            "Neo.ClientError.Statement.SyntaxError: query error: write query is not allowed in read-only execution");
}

// Elapsed milliseconds since `from`.
std::int64_t millis_since(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from).count();
}

// A read transaction keeps the old versions its snapshot needs at no cost
// to writers: with them close to the cap a write is not made to pause for
// the reader (it used to sleep seven times its own length there, holding
// the gate); once they pass the cap the reader's snapshot is given up, the
// memory with it, and the reader's next read says why; it begins again.
// (How near a write beside such a snapshot comes to one alone is
// bench/snapshot_cap_writes_bench.cpp's figure.)
TEST_F(TransactionsTest, AReadTransactionNearTheVersionCapCostsWritersNoPause) {
  constexpr std::uint64_t kCap = std::uint64_t{4} << 20;
  start([&](ServerSettings& s) { s.snapshot_max_bytes = kCap; });
  Client writer(port);
  Client reader(port);
  ASSERT_TRUE(writer.sign_in());
  ASSERT_TRUE(reader.sign_in());
  const std::string db_name = server->manager()->shared_engine()->default_database_name();
  const auto version_bytes = [&] {
    const auto& engine = server->manager()->shared_engine();
    auto db = engine->lookup(db_name);
    EXPECT_TRUE(db);
    return db ? engine->handle(db_name)->read_database(*db)->versions().bytes() : 0;
  };
  // A write that takes a while to run and keeps almost nothing for readers.
  std::int64_t rows_of_slow = 1'000'000;
  const auto slow_write = [&] {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(rows(writer, fmt::format("UNWIND range(1, {}) AS x WITH count(x) AS c CREATE (:Slow {{c: c}}) RETURN 1",
                                       rows_of_slow)),
              (std::vector<std::int64_t>{1}));
    return millis_since(started);
  };
  // The least of three: the machine's load only ever adds to a run.
  const auto least_of_three = [&] { return std::min({slow_write(), slow_write(), slow_write()}); };
  for (int i = 0; i < 4 && slow_write() < 150; ++i) rows_of_slow *= 2;
  const std::int64_t alone = least_of_three();
  ASSERT_EQ(signature_of(begin(reader, {{"mode", BoltValue::string("r")}})), bolt::kSuccess);
  EXPECT_EQ(rows(reader, "MATCH (n:Fill) RETURN count(n)"), (std::vector<std::int64_t>{0}));
  // Old versions up to nine tenths of the cap, in steps of a few percent.
  while (version_bytes() < kCap / 10 * 9) {
    const std::uint64_t before = version_bytes();
    ASSERT_EQ(rows(writer, "UNWIND range(1, 300) AS i CREATE (:Fill {i: i}) RETURN count(*)").size(), 1u);
    ASSERT_GT(version_bytes(), before) << "the reader was given up below the cap";
  }
  // The pause made each of them take eight times its length at least.
  const std::int64_t beside = least_of_three();
  EXPECT_LT(beside, 4 * alone + 100) << "a write of " << alone << " ms alone took " << beside
                                     << " ms beside a read snapshot near the cap";
  EXPECT_EQ(rows(reader, "MATCH (n:Fill) RETURN count(n)"), (std::vector<std::int64_t>{0}));
  // Past the cap: the snapshot goes, and with it what it kept.
  for (int i = 0; i < 100 && version_bytes() > 0; ++i) {
    ASSERT_EQ(rows(writer, "UNWIND range(1, 300) AS i CREATE (:Fill {i: i}) RETURN count(*)").size(), 1u);
    EXPECT_LE(version_bytes(), kCap);
  }
  EXPECT_EQ(version_bytes(), 0u);
  EXPECT_EQ(failure_text(run(reader, "MATCH (n:Fill) RETURN count(n)")),
            fmt::format("Quarvel.TransientError.Transaction.SnapshotTooOld: snapshot too old: the old versions kept "
                        "for this read transaction passed QDB_SNAPSHOT_MAX_BYTES ({} bytes) while others wrote, so "
                        "its snapshot was given up; begin the transaction again",
                        kCap));
  reset(reader);
  ASSERT_EQ(signature_of(begin(reader, {{"mode", BoltValue::string("r")}})), bolt::kSuccess);
  const auto filled = rows(writer, "MATCH (n:Fill) RETURN count(n)");
  EXPECT_EQ(rows(reader, "MATCH (n:Fill) RETURN count(n)"), filled);
  ASSERT_EQ(signature_of(commit(reader)), bolt::kSuccess);
}

// An editor begins, writes one node and falls silent, holding the gate: past
// the idle limit the server rolls it back by itself, so a writer waiting at
// the gate gets in before the editor speaks again; the editor's next message
// hears why, and after RESET it writes and commits as before.
TEST_F(TransactionsTest, ASilentWriteTransactionGivesWayToWaitingWriters) {
  start([](ServerSettings& s) { s.write_tx_idle_timeout = DurationSetting{0, 300'000'000}; });
  Client editor(port);
  Client admin(port);
  ASSERT_TRUE(editor.sign_in());
  ASSERT_TRUE(admin.sign_in());
  ASSERT_EQ(signature_of(begin(editor)), bolt::kSuccess);
  ASSERT_EQ(signature_of(run(editor, "CREATE (:Draft) RETURN 1")), bolt::kSuccess);
  EXPECT_EQ(pull(editor).values, (std::vector<std::int64_t>{1}));
  // Waits at the gate the editor holds, then goes on without the editor.
  EXPECT_EQ(rows(admin, "CREATE (:After) RETURN 1"), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(rows(admin, "MATCH (d:Draft) RETURN count(d)"), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(counters().transactions_active.load(), 0u);
  const std::string why =
      "Quarvel.ClientError.Transaction.TimedOut: the write transaction waited longer than "
      "QDB_WRITE_TX_IDLE_TIMEOUT_MS (300 ms) for its next message, holding the other writers of its database off, "
      "and was rolled back; nothing it wrote was committed";
  EXPECT_EQ(failure_text(commit(editor)), why);
  reset(editor);
  ASSERT_EQ(signature_of(begin(editor)), bolt::kSuccess);
  EXPECT_EQ(rows(editor, "CREATE (:Draft) RETURN 1"), (std::vector<std::int64_t>{1}));
  ASSERT_EQ(signature_of(commit(editor)), bolt::kSuccess);
  EXPECT_EQ(rows(admin, "MATCH (d:Draft) RETURN count(d)"), (std::vector<std::int64_t>{1}));
  // A transaction's own deadline ends a silent one the same way, and says so.
  ASSERT_EQ(signature_of(begin(editor, {{"tx_timeout", BoltValue::integer(150)}})), bolt::kSuccess);
  EXPECT_EQ(rows(editor, "CREATE (:Draft) RETURN 1"), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(rows(admin, "CREATE (:After) RETURN 1"), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(failure_text(run(editor, "CREATE (:Draft)")),
            "Quarvel.ClientError.Transaction.TimedOut: the statement exceeded its time limit of 150 ms and was stopped");
  reset(editor);
  EXPECT_EQ(rows(admin, "MATCH (d:Draft) RETURN count(d)"), (std::vector<std::int64_t>{1}));
}

// A user who may not write keeps a transaction open and reads in it: the
// administrator's writes go on beside it, and its own write is refused by
// its rights at once, not queued behind the writer holding the gate.
TEST_F(TransactionsTest, ARightlessTransactionHoldsNoWriter) {
  start();
  Client admin(port);
  ASSERT_TRUE(admin.sign_in());
  (void)rows(admin, "CREATE USER idler SET PASSWORD 'idler-password-1' CHANGE NOT REQUIRED");
  Client idler(port);
  ASSERT_TRUE(idler.sign_in("idler", "idler-password-1"));
  ASSERT_EQ(signature_of(begin(idler, {{"tx_timeout", BoltValue::integer(20000)}})), bolt::kSuccess);
  EXPECT_EQ(rows(idler, "RETURN 1"), (std::vector<std::int64_t>{1}));

  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(rows(admin, "CREATE (:N) RETURN 1"), (std::vector<std::int64_t>{1}));
  ASSERT_EQ(signature_of(begin(admin)), bolt::kSuccess);
  EXPECT_EQ(rows(admin, "CREATE (:N) RETURN 2"), (std::vector<std::int64_t>{2}));
  ASSERT_EQ(signature_of(commit(admin)), bolt::kSuccess);
  const std::int64_t write_ms = millis_since(started);
  std::printf("two administrator writes beside an open rightless transaction: %lld ms\n",
              static_cast<long long>(write_ms));
  EXPECT_LT(write_ms, 2000);
  EXPECT_EQ(rows(idler, "RETURN 1"), (std::vector<std::int64_t>{1}));

  ASSERT_EQ(signature_of(begin(admin)), bolt::kSuccess);
  EXPECT_EQ(rows(admin, "CREATE (:N) RETURN 3"), (std::vector<std::int64_t>{3}));
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_text(run(idler, "CREATE (:N)")),
            "Neo.ClientError.Security.Forbidden: forbidden: permission write denied");
  EXPECT_LT(millis_since(started), 2000);
  ASSERT_EQ(signature_of(commit(admin)), bolt::kSuccess);
  reset(idler);
  EXPECT_EQ(rows(admin, "MATCH (n:N) RETURN count(n)"), (std::vector<std::int64_t>{3}));
}

// A transaction that read before its first write writes on the latest
// state: a commit made meanwhile by another session is seen, not lost.
TEST_F(TransactionsTest, AFirstWriteSeesCommitsMadeWhileTheTransactionRead) {
  start();
  Client a(port);
  Client b(port);
  ASSERT_TRUE(a.sign_in());
  ASSERT_TRUE(b.sign_in());
  EXPECT_EQ(rows(a, "UNWIND range(1, 3) AS i CREATE (:N) RETURN i").size(), 3u);
  ASSERT_EQ(signature_of(begin(a)), bolt::kSuccess);
  EXPECT_EQ(rows(a, "MATCH (n:N) RETURN count(n)"), (std::vector<std::int64_t>{3}));
  EXPECT_EQ(rows(b, "CREATE (:N) RETURN 1"), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(rows(a, "CREATE (:N) WITH 1 AS one MATCH (n:N) RETURN count(n)"), (std::vector<std::int64_t>{5}));
  // Now b waits for a's end.
  ASSERT_EQ(signature_of(begin(b, {{"tx_timeout", BoltValue::integer(200)}})), bolt::kSuccess);
  EXPECT_TRUE(failure_text(run(b, "CREATE (:N)")).starts_with("Quarvel.ClientError.Transaction.TimedOut: "));
  reset(b);
  ASSERT_EQ(signature_of(commit(a)), bolt::kSuccess);
  EXPECT_EQ(rows(b, "MATCH (n:N) RETURN count(n)"), (std::vector<std::int64_t>{5}));
}

// A statement that runs until stopped, holding little memory.
constexpr std::string_view kEndless =
    "UNWIND range(1, 100000) AS a UNWIND range(1, 100000) AS b WITH a WHERE a < 0 RETURN a";

// The id under which a listing (CALL dbms.listQueries() or SHOW
// TRANSACTIONS) shows the statement text, if it does.
std::optional<std::string> listed_id(Client& c, std::string_view text, std::string_view listing = "CALL dbms.listQueries()") {
  c.raw.send(msg(bolt::kRun, {BoltValue::string(std::string(listing)), BoltValue::map({}), extra()}));
  EXPECT_EQ(signature_of(c.raw.receive()), bolt::kSuccess);
  c.raw.send(msg(bolt::kPull, {BoltValue::map({{"n", BoltValue::integer(-1)}})}));
  std::optional<std::string> found;
  for (;;) {
    auto m = c.raw.receive();
    if (signature_of(m) != bolt::kRecord) break;
    const auto& row = m->as_struct().fields.at(0).as_list();
    if (row.size() > 3 && row[3].is(BoltValue::Kind::String) && row[3].as_string() == text) {
      found = row[0].as_string();
    }
  }
  return found;
}

bool listed(Client& c, std::string_view text) { return listed_id(c, text).has_value(); }

// Polls the listing every 20 ms for up to `limit`; the milliseconds until
// it showed `want`, or -1.
std::int64_t until_listed(Client& c, std::string_view text, bool want, std::chrono::milliseconds limit) {
  const auto started = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - started < limit) {
    if (listed(c, text) == want) return millis_since(started);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

constexpr std::string_view kSlowMatch = "MATCH (a:V)-[:E*1..14]->(b:V) WHERE b.i < 0 RETURN a.i";

// An HTTP server on loopback serving one body at every path, counting the
// requests for each.
class CsvHttpServer {
 public:
  explicit CsvHttpServer(std::string body) : body_(std::move(body)) {
    server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      {
        const std::lock_guard lock(lock_);
        ++requests_[req.path];
      }
      res.set_content(body_, "text/csv");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~CsvHttpServer() { server_.stop(); }
  std::string base() const { return fmt::format("http://127.0.0.1:{}/", port_); }
  std::string url() const { return base() + "one.csv"; }
  int requests(const std::string& path = "/one.csv") const {
    const std::lock_guard lock(lock_);
    const auto it = requests_.find(path);
    return it == requests_.end() ? 0 : it->second;
  }
  // Requests for every path.
  std::map<std::string, int> all_requests() const {
    const std::lock_guard lock(lock_);
    return requests_;
  }

 private:
  std::string body_;
  httplib::Server server_;
  int port_ = 0;
  mutable std::mutex lock_;
  std::map<std::string, int> requests_;
  std::jthread thread_;
};

// Polls `done` every half millisecond until it holds or `limit` passes;
// whether it held.
template <class F>
bool holds_within(std::chrono::steady_clock::duration limit, F done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return true;
}

// How late past its spared time a read may give way here: the scheduling of
// a loaded two-core machine under a sanitizer. The read would hold the write
// for hours otherwise. (How fast writes get through beside such reads is
// bench/long_read_writes_bench.cpp's figure.)
constexpr std::chrono::milliseconds kGiveWayMargin{1000};

// A slow variable-length read runs, outside a transaction, in a read
// transaction, after a procedure that only reads, beside a file LOAD CSV,
// beside an http:// one, and after an http:// LOAD CSV and an
// apoc.load.json whose URLs are computed per row (each URL fetched once,
// however often the read starts again). Each write comes while an attempt
// of the read holds the database, well past the times a read gives way
// before its spared attempt: the read gives way to it, once, within the
// time that attempt is spared and the margin, and the write is answered;
// the read, stopped, answers Terminated.
TEST_F(TransactionsTest, ALongReadLeavesAnAdministratorsWriteFree) {
  const qdb::testing::TempDir files;
  const std::string import = files.path();
  { std::ofstream(import + "/one.csv") << "1\n"; }
  CsvHttpServer remote("1\n");
  start([&](ServerSettings& s) {
    s.query_max_memory = std::uint64_t{256} << 20;
    s.import_root = import;
    s.load_allowed_hosts = {"127.0.0.1"};
  });
  Client admin(port);
  Client reader(port);
  ASSERT_TRUE(admin.sign_in());
  ASSERT_TRUE(reader.sign_in());
  make_dense_graph(admin);
  const auto& engine = server->manager()->shared_engine();
  const auto db = engine->lookup(engine->default_database_name());
  ASSERT_TRUE(db);
  const std::string slow(kSlowMatch);
  const struct {
    std::string query;
    bool in_transaction;
  } cases[] = {
      {slow, false},
      {slow, true},
      {"CALL db.labels() YIELD label WITH label " + slow, false},
      {"LOAD CSV FROM 'file:///one.csv' AS r WITH r " + slow, false},
      {"LOAD CSV FROM '" + remote.url() + "' AS r WITH r " + slow, false},
      {"UNWIND range(1, 3) AS i LOAD CSV FROM '" + remote.base() + "' + toString(i) + '.csv' AS r "
       "WITH count(r) AS c " + slow, false},
      {"UNWIND range(1, 3) AS i CALL apoc.load.json('" + remote.base() + "j' + toString(i) + '.json') "
       "YIELD value WITH count(value) AS c " + slow, false},
  };
  constexpr int kWrites = 3 * kReadYields;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + (c.in_transaction ? " (in a read transaction)" : ""));
    if (c.in_transaction) {
      ASSERT_EQ(signature_of(begin(reader, {{"mode", BoltValue::string("r")}})), bolt::kSuccess);
    }
    // Only this read gives way meanwhile: the count is its own.
    const std::uint64_t yields = read_yields();
    reader.raw.send(msg(bolt::kRun, {BoltValue::string(c.query), BoltValue::map({}), extra()}));
    reader.raw.send(msg(bolt::kPull, {BoltValue::map({{"n", BoltValue::integer(-1)}})}));
    ASSERT_GE(until_listed(admin, c.query, true, std::chrono::seconds(5)), 0);
    for (int i = 0; i < kWrites; ++i) {
      ASSERT_TRUE(holds_within(std::chrono::seconds(10), [&] { return (*db)->yielding_readers() > 0; }))
          << "the read holds the database no more before write " << i;
      const std::uint64_t before = read_yields();
      const std::chrono::milliseconds spared = read_spared(static_cast<int>(before - yields));
      admin.raw.send(msg(bolt::kRun, {BoltValue::string("CREATE (:N) RETURN 1"), BoltValue::map({}), extra()}));
      admin.raw.send(msg(bolt::kPull, {BoltValue::map({{"n", BoltValue::integer(-1)}})}));
      if (!holds_within(spared + kGiveWayMargin, [&] { return read_yields() > before; })) {
        ADD_FAILURE() << "write " << i << " waited more than " << (spared + kGiveWayMargin).count()
                      << " ms for the read to give way";
        reader.raw.send(msg(bolt::kReset));  // lets the write in
        return;
      }
      EXPECT_EQ(signature_of(admin.raw.receive()), bolt::kSuccess);
      EXPECT_EQ(pulled(admin).values, (std::vector<std::int64_t>{1}));
    }
    EXPECT_EQ(read_yields() - yields, static_cast<std::uint64_t>(kWrites));
    EXPECT_TRUE(listed(admin, c.query)) << "the read ended";
    reader.raw.send(msg(bolt::kReset));
    EXPECT_TRUE(failure_text(reader.raw.receive()).starts_with("Quarvel.ClientError.Transaction.Terminated: "));
    EXPECT_EQ(signature_of(reader.raw.receive()), bolt::kIgnored);
    EXPECT_EQ(signature_of(reader.raw.receive()), bolt::kSuccess);
  }
  EXPECT_EQ(rows(admin, "MATCH (n:N) RETURN count(n)"),
            (std::vector<std::int64_t>{static_cast<std::int64_t>(std::size(cases)) * kWrites}));
  EXPECT_EQ(remote.all_requests(), (std::map<std::string, int>{{"/one.csv", 1},
                                                                {"/1.csv", 1},
                                                                {"/2.csv", 1},
                                                                {"/3.csv", 1},
                                                                {"/j1.json", 1},
                                                                {"/j2.json", 1},
                                                                {"/j3.json", 1}}));
}

// Reads over an http:// source, each long enough to give way to a writer
// committing beside it, answer from the one body each fetched: one request
// per statement, the sum of the body's numbers in every answer.
TEST_F(TransactionsTest, AReadOverHttpThatGaveWayFetchedItsSourceOnce) {
  CsvHttpServer remote("1\n2\n3\n");
  start([](ServerSettings& s) { s.load_allowed_hosts = {"127.0.0.1"}; });
  Client admin(port);
  Client reader(port);
  ASSERT_TRUE(admin.sign_in());
  ASSERT_TRUE(reader.sign_in());
  make_dense_graph(admin);
  const std::string query = "LOAD CSV FROM $url AS r WITH sum(toInteger(r[0])) AS s "
                            "MATCH (a:V)-[:E*1..4]->(b:V) WITH s, count(*) AS paths RETURN s";
  const auto answer = [&] {
    reader.raw.send(msg(bolt::kRun, {BoltValue::string(query),
                                     BoltValue::map({{"url", BoltValue::string(remote.url())}}), extra()}));
    EXPECT_EQ(signature_of(reader.raw.receive()), bolt::kSuccess);
    return pull(reader).values;
  };
  const std::uint64_t yields = read_yields();
  std::optional<BackToBackWriter> writer(std::in_place, port);
  constexpr int kReads = 10;
  for (int i = 0; i < kReads; ++i) EXPECT_EQ(answer(), (std::vector<std::int64_t>{6}));
  writer.reset();
  std::printf("reads over http that gave way to a writer: %llu\n",
              static_cast<unsigned long long>(read_yields() - yields));
  EXPECT_GT(read_yields(), yields);
  EXPECT_EQ(remote.requests(), kReads);
}

// The remote bodies a read keeps for its attempts count toward its memory
// budget: a read over many 1 MiB bodies, each URL computed per row, fails
// with the budget's error once they pass it, having fetched each URL it
// reached once, and the server answers the next statement.
TEST_F(TransactionsTest, RemoteBodiesAReadKeepsCountTowardItsMemoryBudget) {
  // Few long records: the rows held beside the kept bodies count too, and
  // many short ones would pass the budget within the first body.
  std::string body;
  while (body.size() < (std::size_t{1} << 20)) body += std::string(65535, 'x') + "\n";
  CsvHttpServer remote(body);
  start([](ServerSettings& s) {
    s.query_max_memory = std::uint64_t{16} << 20;
    s.load_allowed_hosts = {"127.0.0.1"};
  });
  Client reader(port);
  ASSERT_TRUE(reader.sign_in());
  const auto answer =
      run(reader, "UNWIND range(1, 64) AS i LOAD CSV FROM '" + remote.base() + "' + toString(i) + '.csv' AS r "
                  "RETURN count(r)");
  std::string failure = failure_text(answer);
  if (signature_of(answer) == bolt::kSuccess) failure = failure_text(pull(reader).end);
  EXPECT_NE(failure.find("QDB_QUERY_MAX_MEMORY"), std::string::npos) << failure;
  const std::map<std::string, int> requests = remote.all_requests();
  EXPECT_GT(requests.size(), 1u);
  EXPECT_LT(requests.size(), 64u);
  for (const auto& [path, n] : requests) EXPECT_EQ(n, 1) << path;
  reset(reader);
  EXPECT_EQ(rows(reader, "RETURN 7"), (std::vector<std::int64_t>{7}));
}

// Exports in reads long enough to give way to a writer committing beside
// them: once each answers, its target holds one whole file, the one of the
// attempt that answered (its node and relationship counts are the file's
// lines; the writer adds nodes between attempts), and nothing is staged
// beside it. A read that fails, or is stopped by RESET, after its export
// leaves neither its target nor a staged file.
TEST_F(TransactionsTest, AnExportInAReadThatGaveWayIsPublishedOnceWhole) {
  const qdb::testing::TempDir files;
  const std::filesystem::path import = files.path();
  start([&](ServerSettings& s) { s.import_root = import.string(); });
  Client admin(port);
  Client reader(port);
  ASSERT_TRUE(admin.sign_in());
  ASSERT_TRUE(reader.sign_in());
  make_dense_graph(admin);
  const auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(import)) names.push_back(e.path().filename().string());
    std::ranges::sort(names);
    return names;
  };
  const auto lines_of = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(text.ends_with('\n'));
    return static_cast<std::int64_t>(std::ranges::count(text, '\n'));
  };
  const std::uint64_t yields = read_yields();
  std::optional<BackToBackWriter> writer(std::in_place, port);
  constexpr int kReads = 3;
  std::vector<std::string> written;
  for (int i = 0; i < kReads; ++i) {
    const std::string name = fmt::format("out{}.json", i);
    const std::vector<std::int64_t> answer =
        rows(reader, "CALL apoc.export.json.all('" + name + "', {}) YIELD nodes, relationships "
                     "MATCH (a:V)-[:E*1..5]->(b:V) WITH nodes, relationships, count(*) AS paths "
                     "RETURN nodes + relationships");
    ASSERT_EQ(answer.size(), 1u);
    EXPECT_EQ(lines_of(import / name), answer[0]) << name;
    written.push_back(name);
    EXPECT_EQ(entries(), written);
  }
  std::printf("exports in reads that gave way to a writer: %llu\n",
              static_cast<unsigned long long>(read_yields() - yields));
  EXPECT_GT(read_yields(), yields);

  const auto failed = run(reader, "CALL apoc.export.json.all('failed.json', {}) YIELD nodes RETURN nodes / 0");
  EXPECT_NE(failure_text(failed).find("by zero"), std::string::npos) << failure_text(failed);
  reset(reader);
  EXPECT_EQ(entries(), written);

  const std::string stopped =
      "CALL apoc.export.json.all('stopped.json', {}) YIELD nodes WITH nodes " + std::string(kSlowMatch);
  const std::uint64_t before = read_yields();
  reader.raw.send(msg(bolt::kRun, {BoltValue::string(stopped), BoltValue::map({}), extra()}));
  reader.raw.send(msg(bolt::kPull, {BoltValue::map({{"n", BoltValue::integer(-1)}})}));
  ASSERT_GE(until_listed(admin, stopped, true, std::chrono::seconds(5)), 0);
  for (int i = 0; i < 250 && read_yields() - before < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(read_yields() - before, 2u);
  writer.reset();
  reader.raw.send(msg(bolt::kReset));
  EXPECT_TRUE(failure_text(reader.raw.receive()).starts_with("Quarvel.ClientError.Transaction.Terminated: "));
  EXPECT_EQ(signature_of(reader.raw.receive()), bolt::kIgnored);
  EXPECT_EQ(signature_of(reader.raw.receive()), bolt::kSuccess);
  ASSERT_GE(until_listed(admin, stopped, false, std::chrono::seconds(1)), 0);
  EXPECT_EQ(entries(), written);
}

// A read that gave way to writers answers as one whole version: a count
// over the dense graph while other nodes are created beside it, and in a
// read transaction the version it pinned, not the writes made after BEGIN.
TEST_F(TransactionsTest, AReadThatGaveWayAnswersOneWholeVersion) {
  start();
  Client admin(port);
  Client reader(port);
  ASSERT_TRUE(admin.sign_in());
  ASSERT_TRUE(reader.sign_in());
  make_dense_graph(admin);
  const std::string count =
      "MATCH (a:V)-[:E*1..4]->(b:V) WITH count(*) AS paths OPTIONAL MATCH (n:N) WITH paths, count(n) AS ns RETURN paths + ns";
  const std::vector<std::int64_t> first = rows(reader, count);
  ASSERT_EQ(first.size(), 1u);
  const std::int64_t paths = first[0];
  ASSERT_GT(paths, 10 * 9 * 9 * 9);
  ASSERT_EQ(signature_of(begin(reader, {{"mode", BoltValue::string("r")}})), bolt::kSuccess);
  ASSERT_EQ(rows(reader, count), (std::vector<std::int64_t>{paths}));
  const std::uint64_t yields = read_yields();
  std::optional<BackToBackWriter> writer(std::in_place, port);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(rows(reader, count), (std::vector<std::int64_t>{paths}));
  ASSERT_EQ(signature_of(commit(reader)), bolt::kSuccess);
  // Outside the transaction each answer counts the created nodes of one
  // version: never fewer than were committed before it began.
  Client probe(port);
  ASSERT_TRUE(probe.sign_in());
  for (int i = 0; i < 20; ++i) {
    const std::int64_t before = rows(probe, "MATCH (n:N) RETURN count(n)").at(0);
    const std::int64_t answer = rows(reader, count).at(0);
    const std::int64_t after = rows(probe, "MATCH (n:N) RETURN count(n)").at(0);
    EXPECT_GE(answer, paths + before);
    EXPECT_LE(answer, paths + after);
  }
  writer.reset();
  std::printf("reads that gave way to a writer: %llu\n", static_cast<unsigned long long>(read_yields() - yields));
  EXPECT_GT(read_yields(), yields);
}

// The client of a running statement hangs up: the statement is stopped and
// leaves the listing at once (a second is the goal; CI gets three). Twice,
// the watcher idle in between, so a later watch wakes it as the first did.
TEST_F(TransactionsTest, AStatementOfAClosedConnectionStops) {
  start();
  Client admin(port);
  ASSERT_TRUE(admin.sign_in());
  for (std::uint64_t round = 1; round <= 2; ++round) {
    {
      Client gone(port);
      ASSERT_TRUE(gone.sign_in());
      gone.raw.send(msg(bolt::kRun, {BoltValue::string(std::string(kEndless)), BoltValue::map({}), extra()}));
      gone.raw.send(msg(bolt::kPull, {BoltValue::map({{"n", BoltValue::integer(-1)}})}));
      ASSERT_GE(until_listed(admin, kEndless, true, std::chrono::seconds(5)), 0);
    }
    const std::int64_t gone_ms = until_listed(admin, kEndless, false, std::chrono::seconds(3));
    std::printf("statement of a closed connection left the listing after %lld ms\n", static_cast<long long>(gone_ms));
    EXPECT_GE(gone_ms, 0);
    EXPECT_GE(server->state()->watch->stopped(), round);
    std::this_thread::sleep_for(3 * server::StatementWatch::kInterval);
  }
}

// RESET behind a running statement stops it: the statement fails as
// terminated, its PULL is ignored, RESET succeeds and the session goes on.
TEST_F(TransactionsTest, ResetStopsTheRunningStatement) {
  start();
  Client admin(port);
  Client c(port);
  ASSERT_TRUE(admin.sign_in());
  ASSERT_TRUE(c.sign_in());
  c.raw.send(msg(bolt::kRun, {BoltValue::string(std::string(kEndless)), BoltValue::map({}), extra()}));
  c.raw.send(msg(bolt::kPull, {BoltValue::map({{"n", BoltValue::integer(-1)}})}));
  ASSERT_GE(until_listed(admin, kEndless, true, std::chrono::seconds(5)), 0);
  const auto started = std::chrono::steady_clock::now();
  c.raw.send(msg(bolt::kReset));
  EXPECT_TRUE(failure_text(c.raw.receive()).starts_with("Quarvel.ClientError.Transaction.Terminated: "));
  const std::int64_t stop_ms = millis_since(started);
  std::printf("statement stopped %lld ms after its RESET\n", static_cast<long long>(stop_ms));
  EXPECT_LT(stop_ms, 3000);
  EXPECT_EQ(signature_of(c.raw.receive()), bolt::kIgnored);
  EXPECT_EQ(signature_of(c.raw.receive()), bolt::kSuccess);
  EXPECT_EQ(rows(c, "RETURN 1"), (std::vector<std::int64_t>{1}));
  EXPECT_FALSE(listed(admin, kEndless));
}

TEST_F(TransactionsTest, ATimedOutTransactionIsRolledBack) {
  start();
  Client c(port);
  ASSERT_TRUE(c.sign_in());
  // A read transaction idle past its limit: COMMIT refuses.
  ASSERT_EQ(signature_of(begin(c, {{"mode", BoltValue::string("r")}, {"tx_timeout", BoltValue::integer(100)}})),
            bolt::kSuccess);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(failure_text(commit(c)),
            "Quarvel.ClientError.Transaction.TimedOut: the statement exceeded its time limit of 100 ms and was stopped");
  reset(c);
  // A write transaction's statement running past the limit.
  ASSERT_EQ(signature_of(begin(c, {{"tx_timeout", BoltValue::integer(150)}})), bolt::kSuccess);
  ASSERT_EQ(signature_of(run(c, "CREATE (:Late)")), bolt::kSuccess);
  (void)pull(c);
  EXPECT_TRUE(failure_text(run(c, "UNWIND range(1, 100000) AS a UNWIND range(1, 100000) AS b WITH a WHERE a < 0 "
                                  "RETURN a"))
                  .starts_with("Quarvel.ClientError.Transaction.TimedOut: "));
  reset(c);
  EXPECT_EQ(rows(c, "MATCH (l:Late) RETURN count(l)"), (std::vector<std::int64_t>{0}));
  EXPECT_EQ(counters().transactions_active.load(), 0u);
}

// With snapshot reads off, a large plain read is produced page by page; a
// writer admitted meanwhile makes it read the rest first, so the client
// still sees the database as it was at RUN.
TEST_F(TransactionsTest, DeferredResultsPageAndSurviveAWriter) {
  start_streaming_reads();
  Client c(port);
  Client w(port);
  ASSERT_TRUE(c.sign_in());
  ASSERT_TRUE(w.sign_in());
  EXPECT_EQ(rows(w, "UNWIND range(1, 1000) AS i CREATE (:D {i: i}) RETURN count(*)"), (std::vector<std::int64_t>{1000}));
  ASSERT_EQ(signature_of(run(c, "MATCH (d:D) RETURN d.i AS i")), bolt::kSuccess);
  EXPECT_EQ(counters().results_deferred.load(), 1u);
  Pulled p = pull(c, 300);
  EXPECT_EQ(p.values.size(), 300u);
  EXPECT_TRUE(p.has_more());
  EXPECT_EQ(rows(w, "MATCH (d:D) SET d.i = -1 RETURN count(*)"), (std::vector<std::int64_t>{1000}));
  p = pull(c);
  ASSERT_EQ(p.values.size(), 700u) << failure_text(p.end);
  EXPECT_TRUE(std::ranges::none_of(p.values, [](std::int64_t v) { return v == -1; }));
  EXPECT_FALSE(p.has_more());
  // DISCARD of a part, then of the rest.
  ASSERT_EQ(signature_of(run(c, "MATCH (d:D) RETURN d.i AS i")), bolt::kSuccess);
  EXPECT_TRUE(pull(c, 10, -1, true).has_more());
  p = pull(c, -1, -1, true);
  EXPECT_TRUE(p.values.empty());
  EXPECT_FALSE(p.has_more());
  // Below the threshold a result is held whole.
  ASSERT_EQ(signature_of(run(c, "UNWIND range(1, 50) AS i RETURN i")), bolt::kSuccess);
  EXPECT_EQ(pull(c).values.size(), 50u);
  EXPECT_EQ(counters().results_deferred.load(), 2u);
}

// A read produced as it is pulled runs until its rows are all pulled or
// discarded: meanwhile another session lists it and may stop it, which its
// next PULL reports as terminated; pulled to its end, discarded, or dropped
// by the next RUN, it leaves the listing.
TEST_F(TransactionsTest, AResultReadAsPulledIsListedAndStoppableUntilConsumed) {
  start_streaming_reads();
  Client admin(port);
  Client c(port);
  ASSERT_TRUE(admin.sign_in());
  ASSERT_TRUE(c.sign_in());
  EXPECT_EQ(rows(admin, "UNWIND range(1, 1000) AS i CREATE (:D {i: i}) RETURN count(*)"),
            (std::vector<std::int64_t>{1000}));
  const std::string read = "MATCH (d:D) RETURN d.i AS i";
  const auto open_read = [&] {
    EXPECT_EQ(signature_of(run(c, read)), bolt::kSuccess);
    const Pulled first = pull(c, 10);
    EXPECT_EQ(first.values.size(), 10u);
    EXPECT_TRUE(first.has_more());
  };

  open_read();
  EXPECT_EQ(counters().results_deferred.load(), 1u);
  const std::optional<std::string> id = listed_id(admin, read, "SHOW TRANSACTIONS");
  ASSERT_TRUE(id) << "a result being pulled is not listed";
  ASSERT_EQ(signature_of(run(admin, fmt::format("TERMINATE TRANSACTION '{}'", *id))), bolt::kSuccess);
  const Pulled stopped_answer = pull(admin);
  ASSERT_EQ(stopped_answer.values.size(), 1u);
  const Pulled after = pull(c);
  EXPECT_TRUE(after.values.empty());
  EXPECT_TRUE(failure_text(after.end).starts_with("Quarvel.ClientError.Transaction.Terminated: "))
      << failure_text(after.end);
  reset(c);
  EXPECT_FALSE(listed(admin, read));

  open_read();
  EXPECT_TRUE(listed(admin, read));
  const Pulled rest = pull(c);
  EXPECT_EQ(rest.values.size(), 990u) << failure_text(rest.end);
  EXPECT_FALSE(rest.has_more());
  EXPECT_FALSE(listed(admin, read));

  open_read();
  EXPECT_TRUE(listed(admin, read));
  EXPECT_FALSE(pull(c, -1, -1, true).has_more());
  EXPECT_FALSE(listed(admin, read));

  open_read();
  EXPECT_EQ(rows(c, "RETURN 1"), (std::vector<std::int64_t>{1}));
  EXPECT_FALSE(listed(admin, read));
}

// PULL checks the rights RUN recorded once more: a role revoked between RUN
// and PULL stops the rows.
TEST_F(TransactionsTest, PullRechecksTheStatementsRights) {
  start();
  Client admin(port);
  ASSERT_TRUE(admin.sign_in());
  for (const char* q : {"CREATE USER ann SET PASSWORD 'ann-password-1' CHANGE NOT REQUIRED",
                        "GRANT ROLE reader TO ann"}) {
    ASSERT_EQ(signature_of(run(admin, q)), bolt::kSuccess) << q;
    (void)pull(admin);
  }
  (void)rows(admin, "CREATE (:Film {t: 'x'})");
  Client ann(port);
  ASSERT_TRUE(ann.sign_in("ann", "ann-password-1"));
  ASSERT_EQ(signature_of(run(ann, "MATCH (f:Film) RETURN count(f)")), bolt::kSuccess);
  ASSERT_EQ(signature_of(run(admin, "REVOKE ROLE reader FROM ann")), bolt::kSuccess);
  (void)pull(admin);
  const Pulled p = pull(ann);
  EXPECT_TRUE(p.values.empty());
  EXPECT_TRUE(failure_text(p.end).starts_with("Neo.ClientError.Security.Forbidden: forbidden: permission "))
      << failure_text(p.end);
}

TEST_F(TransactionsTest, DumpsStreamIntoTheBackupFolder) {
  start();
  Client c(port);
  ASSERT_TRUE(c.sign_in());
  (void)rows(c, "UNWIND range(1, 3000) AS i CREATE (:P {i: i})");
  const auto answer = run(c, "CALL qdb.dumpToBackup()");
  ASSERT_EQ(signature_of(answer), bolt::kSuccess) << failure_text(answer);
  c.raw.send(msg(bolt::kPull, {BoltValue::map({})}));
  const auto record = c.raw.receive();
  ASSERT_EQ(signature_of(record), bolt::kRecord) << failure_text(record);
  const auto& row = record->as_struct().fields.at(0).as_list();
  const std::string path = row.at(0).as_string();
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  EXPECT_EQ(row.at(1).as_int(), static_cast<std::int64_t>(std::filesystem::file_size(path)));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(std::filesystem::path(path).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(signature_of(c.raw.receive()), bolt::kSuccess);
  // The dump returned as data.
  ASSERT_EQ(signature_of(run(c, "CALL qdb.dump()")), bolt::kSuccess);
  c.raw.send(msg(bolt::kPull, {BoltValue::map({})}));
  const auto data = c.raw.receive();
  ASSERT_EQ(signature_of(data), bolt::kRecord) << failure_text(data);
  EXPECT_GT(data->as_struct().fields.at(0).as_list().at(0).as_bytes().size(), 3000u);
}

}  // namespace
}  // namespace qdb::server
