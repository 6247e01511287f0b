#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "admin/transfer_tasks.h"
#include "app_fixtures.h"
#include "client/pool.h"
#include "client/threads.h"
#include "bolt/message.h"
#include "bolt/packstream.h"
#include "test_server.h"
#include "loopback.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

namespace fs = std::filesystem;
using J = TransferRequest::DatabaseJob;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void spit(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

struct Progress {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  ProgressFn fn() {
    return [this](std::uint64_t d, std::uint64_t t) { calls.emplace_back(d, t); };
  }
};

fs::path root(const test::TempDir& d) { return d.path(); }

std::string error_of(const TransferResult& r) { return r ? "no error: " + r->message : r.error(); }

// A server with a data folder: dumps go to its backup folder, and, as for
// a local instance, to backups/ and import/ of a chosen folder.
class Transfers : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root(dir_) / "server");
    fs::create_directories(root(dir_) / "instance/import");
    server_ = test::start_test_server([&](server::ServerSettings& s) {
      s.data_dir = (root(dir_) / "server").string();
      s.dump_root = (root(dir_) / "instance/backups").string();
      s.import_root = (root(dir_) / "instance/import").string();
    });
    ASSERT_NE(server_, nullptr);
    fs::create_directories(root(dir_) / "instance/backups");
  }
  ServerTarget target() const { return {test::bolt_url(*server_), "neo4j", "secretpass", std::nullopt}; }
  TransferJob job(TransferRequest request) const { return TransferJob{target(), "", true, std::move(request)};
  }
  TransferJob db_job(J::Kind kind, const fs::path& path) const {
    return job(TransferRequest{J{std::nullopt, kind, path.string()}});
  }
  std::int64_t count_nodes() {
    auto c = connect_target(target());
    EXPECT_TRUE(c);
    auto r = c->run("MATCH (n) RETURN count(n)", "", {}, 1);
    EXPECT_TRUE(r);
    return r ? r->rows.at(0).at(0).as_int() : -1;
  }
  void run(std::string_view statement) {
    auto c = connect_target(target());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->run(statement, "", {}, 0));
  }

  test::TempDir dir_;
  std::unique_ptr<server::BoltServer> server_;
};

// A remote backup downloads the dump in chunks, deletes it on the server
// and leaves only the finished file; restoring it brings the old contents
// back, as Bytes to a remote server and as a copy in backups/ locally.
TEST_F(Transfers, BackupThenRestoreBringsTheDataBack) {
  run("CREATE (:Kept {n: 1})");
  const fs::path file = root(dir_) / "out" / "nightly.bak";
  fs::create_directories(file.parent_path());
  Progress progress;
  auto backed = transfer_worker(db_job(J::Kind::Backup, file), progress.fn());
  ASSERT_TRUE(backed) << backed.error();
  const std::uint64_t size = fs::file_size(file);
  EXPECT_EQ(backed->message, fmt::format("Backed up {} to {}", size_text(size), file.string()));
  EXPECT_TRUE(slurp(file).starts_with(kSnapshotMagic));
  EXPECT_FALSE(fs::exists(root(dir_) / "out" / "nightly.qdb.partial"));
  ASSERT_FALSE(progress.calls.empty());
  EXPECT_EQ(progress.calls.back(), (std::pair{size, size}));
  // The dump the server wrote into its backup folder is deleted again; a
  // direct call shows where such dumps land.
  const auto server_dumps = [&] {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(root(dir_) / "server")) {
      n += e.path().extension() == ".qdb" && e.path().parent_path().filename() == "backup";
    }
    return n;
  };
  EXPECT_EQ(server_dumps(), 0u);
  {
    auto c = connect_target(target());
    ASSERT_TRUE(c);
    auto named = c->run("CALL qdb.dumpToBackup()", "", {}, 1);
    ASSERT_TRUE(named) << named.error().display();
    EXPECT_EQ(server_dumps(), 1u);
    ASSERT_TRUE(c->run("CALL qdb.dumpDelete($path)", "", {{"path", named->rows.at(0).at(0)}}, 1));
  }

  for (const bool local : {false, true}) {
    run("CREATE (:Later)");
    ASSERT_EQ(count_nodes(), 2);
    TransferJob restore = db_job(J::Kind::Restore, file);
    if (local) restore.local_folder = (root(dir_) / "instance").string();
    auto restored = transfer_worker(restore, {});
    ASSERT_TRUE(restored) << restored.error();
    EXPECT_EQ(restored->message, fmt::format("Restored {} from {}", size_text(size), file.string()));
    EXPECT_EQ(count_nodes(), 1) << local;
    // The copy handed to the local server is gone again.
    EXPECT_TRUE(fs::is_empty(root(dir_) / "instance/backups")) << local;
  }
}

// Snapshot checks come before any connection: the target here is closed.
TEST(TransferChecks, ASnapshotIsCheckedBeforeAnythingIsSent) {
  test::TempDir dir;
  const fs::path other = root(dir) / "other.qdb", short_file = root(dir) / "short.qdb", huge = root(dir) / "huge.qdb";
  spit(other, "SQLite format 3\0");
  spit(short_file, "QDB");
  spit(huge, kSnapshotMagic);
  fs::resize_file(huge, kServerInputCap);  // sparse: no disk is used
  const ServerTarget closed{"bolt://127.0.0.1:1", "u", "p", std::nullopt};
  struct Case {
    fs::path path;
    std::string error;
  };
  const Case cases[] = {
      {other, other.string() + " is not a Quarvel snapshot (.qdb)"},
      {short_file, short_file.string() + " is too short to be a Quarvel snapshot"},
      {root(dir) / "missing.qdb", "could not open " + (root(dir) / "missing.qdb").string() + ": No such file or directory"},
      {huge, fmt::format("{} is 64.0 MB, more than a server takes in one message (64.0 MB); put the file on the "
                         "server and restore or import it from a path there",
                         huge.string())},
  };
  for (const auto& c : cases) {
    TransferJob job{closed, "", true, TransferRequest{J{std::nullopt, J::Kind::Restore, c.path.string()}}};
    EXPECT_EQ(error_of(transfer_worker(job, {})), c.error);
  }
}

// Failing statements of a script are counted and the first ten kept with
// their lines; the script goes on to its end.
TEST_F(Transfers, AScriptRunsOnPastFailingStatements) {
  std::string script;
  for (int i = 0; i < 20; ++i) script += i % 5 < 3 ? fmt::format("RETURN nope{};\n", i) : "CREATE (:S);\n";
  spit(root(dir_) / "s.cypher", script);
  Progress progress;
  auto ran = transfer_worker(db_job(J::Kind::RunScript, root(dir_) / "s.cypher"), progress.fn());
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->message, fmt::format("Ran 8 statements from {}; 12 failed", (root(dir_) / "s.cypher").string()));
  ASSERT_EQ(ran->details.size(), 10u);
  EXPECT_TRUE(ran->details[0].starts_with("line 1: ")) << ran->details[0];
  EXPECT_TRUE(ran->details[3].starts_with("line 6: ")) << ran->details[3];
  EXPECT_EQ(progress.calls.back(), (std::pair{std::uint64_t{20}, std::uint64_t{20}}));
  EXPECT_EQ(count_nodes(), 8);

  spit(root(dir_) / "empty.cypher", "// nothing\n");
  EXPECT_EQ(error_of(transfer_worker(db_job(J::Kind::RunScript, root(dir_) / "empty.cypher"), {})),
            (root(dir_) / "empty.cypher").string() + " has no statements");
}

// The rows of the last statement are written as CSV or pretty JSON; the
// statements before it run first.
TEST_F(Transfers, ExportsTheLastStatementsRows) {
  const std::string query = "CREATE (:E); UNWIND [1, 2] AS i RETURN i, ['x', 'y'] AS l, 'a,b' AS s, null AS z";
  const fs::path csv = root(dir_) / "rows.csv", json = root(dir_) / "rows.json";
  auto a = transfer_worker(job(TransferRequest{TransferRequest::Export{query, csv.string(), 0}}), {});
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->message, "Exported 2 rows to " + csv.string());
  EXPECT_EQ(slurp(csv), "i,l,s,z\n1,\"[\"\"x\"\",\"\"y\"\"]\",\"a,b\",\n2,\"[\"\"x\"\",\"\"y\"\"]\",\"a,b\",\n");
  auto b = transfer_worker(job(TransferRequest{TransferRequest::Export{"RETURN 1 AS one", json.string(), 1}}), {});
  ASSERT_TRUE(b) << b.error();
  const auto doc = nlohmann::json::parse(slurp(json));
  EXPECT_EQ(doc["columns"], nlohmann::json::parse(R"(["one"])"));
  EXPECT_EQ(doc["rows"], nlohmann::json::parse(R"([{"one": 1}])"));
  EXPECT_TRUE(slurp(json).starts_with("{\n  \"columns\": [\n    \"one\"\n  ],"));
  EXPECT_EQ(count_nodes(), 1);

  // The last statement's failure comes without a line, earlier ones with it.
  const std::string last =
      error_of(transfer_worker(job(TransferRequest{TransferRequest::Export{"RETURN 1; RETURN x", csv.string(), 0}}), {}));
  EXPECT_FALSE(last.starts_with("line ") || last.starts_with("no error")) << last;
  EXPECT_TRUE(error_of(transfer_worker(job(TransferRequest{TransferRequest::Export{"RETURN x; RETURN 1", csv.string(), 0}}), {}))
                  .starts_with("line 1: "));
  EXPECT_EQ(error_of(transfer_worker(job(TransferRequest{TransferRequest::Export{" ;", csv.string(), 0}}), {})),
            "There is no query to export.");
}

TEST(Csv, FieldsAreQuotedOnlyWhenTheyMustBe) {
  struct Case {
    BoltValue value;
    std::string cell;
  };
  const Case cases[] = {
      {BoltValue::null(), ""},
      {BoltValue::string("   "), "   "},
      {BoltValue::string("two\nlines"), "\"two\nlines\""},
      {BoltValue::string("cr\r"), "\"cr\r\""},
      {BoltValue::string("say \"hi\""), "\"say \"\"hi\"\"\""},
      {BoltValue::boolean(true), "true"},
      {BoltValue::boolean(false), "false"},
      {BoltValue::integer(-9007199254740993), "-9007199254740993"},
      {BoltValue::string("a,b"), "\"a,b\""},
      {BoltValue::float64(1.5), "1.5"},
      {BoltValue::list({BoltValue::string("x"), BoltValue::string("y")}), "\"[\"\"x\"\",\"\"y\"\"]\""},
      {BoltValue::map({{"k", BoltValue::integer(1)}}), "\"{\"\"k\"\":1}\""},
  };
  for (const auto& c : cases) EXPECT_EQ(csv_cell(c.value), c.cell) << c.value.debug_string();
  std::string out;
  write_csv(out, ClientResult{});
  EXPECT_EQ(out, "\n");
  // A row holds each cell as csv_cell writes it, under quoted headers.
  ClientResult result{std::nullopt, {"a", "b,c"}, {}, false, {}};
  std::string expected = "a,\"b,c\"\n";
  for (const auto& c : cases) {
    result.rows.push_back({c.value, BoltValue::integer(7)});
    expected += c.cell + ",7\n";
  }
  out.clear();
  write_csv(out, result);
  EXPECT_EQ(out, expected);
}

TEST(TransferNames, ExtensionsAreReplacedOrAppended) {
  const std::pair<std::string, std::string> cases[] = {
      {"nightly.qdb", "nightly.qdb.partial"}, {"/b/nightly.bak", "/b/nightly.qdb.partial"},
      {"/b/nightly", "/b/nightly.qdb.partial"}, {"/b.d/.hidden", "/b.d/.hidden.qdb.partial"},
  };
  for (const auto& [path, partial] : cases) EXPECT_EQ(with_extension(path, "qdb.partial"), partial);
  EXPECT_EQ(with_extension("/d/main-instance.tar.gz", "partial"), "/d/main-instance.tar.partial");
  EXPECT_EQ(with_extension("/d/main.db", "restoring"), "/d/main.restoring");
  EXPECT_EQ(*absolute_path_text("/abs/x"), "/abs/x");
  EXPECT_EQ(*absolute_path_text("out.qdb"), (fs::current_path() / "out.qdb").string());
}

TEST(TransferRegistry, TrimsFinishedEntriesAndMatchesTheTypedName) {
  app::Transfers t;
  const TransferRequest r{J{"sales", J::Kind::Backup, "/b/x.qdb"}};
  for (int i = 0; i < 21; ++i) t.add(r);
  EXPECT_EQ(t.list.size(), 21u);  // all running: none is dropped
  for (const auto& e : std::vector<Transfer>(t.list)) t.finish(e.id, Transfer::Done{"ok", {}});
  t.add(r);
  ASSERT_EQ(t.list.size(), 20u);
  EXPECT_EQ(t.list.front().id, 3u);
  EXPECT_EQ(t.list.back().id, 22u);
  t.finish(1, Transfer::Failed{"trimmed away"});  // changes nothing
  EXPECT_EQ(t.list.front().id, 3u);
  EXPECT_TRUE(confirmation_matches(" sales\t", "sales"));
  EXPECT_FALSE(confirmation_matches("Sales", "sales"));
  EXPECT_FALSE(confirmation_matches("", "sales"));
}

// A Neo4j dump goes to a remote server through its upload messages and to
// the local one as a copy in import/; the summary lists the counts it
// answered. A target that is not empty is refused before any byte is sent.
TEST_F(Transfers, ImportsANeo4jDump) {
  const fs::path dump = QDB_APP_TEST_DIR "/../../server/qdb-engine/tests/golden/neo4j/aligned5.dump";
  const std::uint64_t size = fs::file_size(dump);
  for (const bool local : {false, true}) {
    run("MATCH (n) DETACH DELETE n");
    TransferJob j = db_job(J::Kind::ImportDump, dump);
    if (local) j.local_folder = (root(dir_) / "instance").string();
    Progress progress;
    auto done = transfer_worker(j, progress.fn());
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(done->message.starts_with(fmt::format("Imported {} from {} \u00b7 ", size_text(size), dump.string())))
        << done->message;
    EXPECT_NE(done->message.find(" nodes \u00b7 "), std::string::npos) << done->message;
    EXPECT_GT(count_nodes(), 0);
    if (local) {
      EXPECT_TRUE(fs::is_empty(root(dir_) / "instance/import"));
    } else {
      EXPECT_EQ(progress.calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{size, size}}));
    }
  }
  auto again = transfer_worker(db_job(J::Kind::ImportDump, dump), {});
  EXPECT_EQ(error_of(again), "Neo4j dump import requires an empty target database (Neo.ClientError.Request.Invalid)");
  // The server's spool files are gone either way.
  for (const auto& e : fs::directory_iterator(root(dir_) / "server")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".neo4j-upload-")) << e.path();
  }
}

// --- a scripted peer ---------------------------------------------------------

// One connection at a time, each answered by the script with the message
// number; RUN and PULL are answered together.
class Peer {
 public:
  using Reply = std::function<void(int fd, const bolt::BoltValue& request)>;
  explicit Peer(Reply reply) : reply_(std::move(reply)) {
    const test::LoopbackListener l = test::listen_on_loopback();
    EXPECT_GE(l.fd, 0);
    fd_ = l.fd;
    port_ = l.port;
    thread_ = std::jthread([this] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // Each reply is its own small send: without this they wait for
        // the client's delayed acknowledgements.
        const int one = 1;
        (void)::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        serve(c);
        ::close(c);
        ++closed;
      }
    });
  }
  ~Peer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  ServerTarget target() const { return {fmt::format("bolt://127.0.0.1:{}", port_), "u", "p", std::nullopt}; }
  std::vector<std::string> requests;  // the RUN texts, in order; read after the worker returns
  std::atomic<int> hellos{0};         // sign-ins, one per connection
  std::atomic<int> closed{0};         // connections it has closed

  static void send(int fd, std::uint8_t signature, bolt::BoltValue::List fields) {
    std::string out;
    bolt::write_chunked_message(bolt::BoltValue::structure(signature, std::move(fields)), out);
    (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  }
  static void success(int fd, bolt::BoltValue::Map meta = {}) {
    send(fd, bolt::kSuccess, {bolt::BoltValue::map(std::move(meta))});
  }
  static void record(int fd, bolt::BoltValue::List values) { send(fd, bolt::kRecord, {bolt::BoltValue::list(std::move(values))}); }

 private:
  static bool read_n(int fd, std::string& out, std::size_t n) {
    out.resize(n);
    for (std::size_t got = 0; got < n;) {
      const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  static std::optional<bolt::BoltValue> read_message(int fd) {
    std::string body, head, part;
    for (;;) {
      if (!read_n(fd, head, 2)) return std::nullopt;
      const std::size_t n = (static_cast<unsigned char>(head[0]) << 8) | static_cast<unsigned char>(head[1]);
      if (n == 0) break;
      if (!read_n(fd, part, n)) return std::nullopt;
      body += part;
    }
    bolt::PackStreamReader reader{std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size())};
    auto v = bolt::decode(reader);
    if (!v) return std::nullopt;
    return std::move(*v);
  }
  void serve(int c) {
    std::string hs;
    if (!read_n(c, hs, 20)) return;
    (void)::send(c, "\0\0\4\4", 4, MSG_NOSIGNAL);
    if (!read_message(c)) return;
    ++hellos;
    success(c, {{"server", bolt::BoltValue::string("Peer/1.0")}, {"connection_id", bolt::BoltValue::string("bolt-1")}});
    while (auto m = read_message(c)) {
      if (!m->is(bolt::BoltValue::Kind::Struct)) return;
      const auto sig = m->as_struct().signature;
      if (sig == bolt::kRun) {
        requests.push_back(m->as_struct().fields.at(0).as_string());
        if (!read_message(c)) return;  // its PULL
      } else if (sig == bolt::kReset) {
        requests.push_back("RESET");
      } else if (sig == bolt::kGoodbye) {
        return;
      }
      reply_(c, *m);
    }
  }

  Reply reply_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::jthread thread_;
};

bool is_run(const bolt::BoltValue& m, std::string_view prefix) {
  return m.as_struct().signature == bolt::kRun && m.as_struct().fields.at(0).as_string().starts_with(prefix);
}
void fields(int fd) { Peer::success(fd, {{"fields", bolt::BoltValue::list({bolt::BoltValue::string("v")})}}); }

// The server's answers that end a backup early: the dump on the server is
// deleted all the same, and nothing reaches the destination.
TEST(TransferPeer, ABackupThatEndsEarlyDeletesTheServersDump) {
  struct Case {
    std::string name;
    std::function<void(int)> chunk;  // the answer to the first dumpChunk
    std::string error;               // "{partial}" stands for the partial file
  };
  const Case cases[] = {
      {"empty first chunk",
       [](int fd) {
         fields(fd);
         Peer::record(fd, {bolt::BoltValue::bytes({})});
         Peer::success(fd);
       },
       "the server's dump ended after 0 of the 16 bytes it announced"},
      {"chunk without bytes",
       [](int fd) {
         fields(fd);
         Peer::record(fd, {bolt::BoltValue::string("not bytes")});
         Peer::success(fd);
       },
       "the server sent a chunk without data"},
      {"more than announced",
       [](int fd) {
         fields(fd);
         Peer::record(fd, {bolt::BoltValue::bytes(bolt::BoltValue::Bytes(40, 'Q'))});
         Peer::success(fd);
       },
       "the server sent more than the 16 bytes it announced"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    Peer peer([&](int fd, const bolt::BoltValue& m) {
      if (is_run(m, "CALL qdb.dumpToBackup")) {
        fields(fd);
        Peer::record(fd, {bolt::BoltValue::string("/srv/b/1.qdb"), bolt::BoltValue::integer(16)});
        Peer::success(fd);
      } else if (is_run(m, "CALL qdb.dumpChunk")) {
        c.chunk(fd);
      } else {
        fields(fd);
        Peer::success(fd);
      }
    });
    const fs::path dest = root(dir) / "b.qdb";
    TransferJob job{peer.target(), "", true, TransferRequest{J{std::nullopt, J::Kind::Backup, dest.string()}}};
    const std::string partial = (root(dir) / "b.qdb.partial").string();
    std::string expected = c.error;
    if (expected.starts_with("{partial}")) expected = partial + expected.substr(9);
    EXPECT_EQ(error_of(transfer_worker(job, {})), expected) << c.name;
    EXPECT_FALSE(fs::exists(dest)) << c.name;
    EXPECT_FALSE(fs::exists(partial)) << c.name;
    ASSERT_GE(peer.requests.size(), 2u);
    EXPECT_EQ(peer.requests.back(), "CALL qdb.dumpDelete($path)") << c.name;
  }
}

// An upload goes in the chunks the server asks for, each at the count it
// acknowledged, then finishes with the import's rows; a refused chunk ends
// it with the server's message and nothing more is sent.
TEST(TransferPeer, ADumpUploadFollowsTheServersChunks) {
  for (const bool refuse : {false, true}) {
    std::vector<std::pair<std::uint8_t, std::int64_t>> seen;  // signature, chunk offset or -1
    std::int64_t received = 0;
    Peer peer([&](int fd, const bolt::BoltValue& m) {
      const auto& s = m.as_struct();
      if (s.signature == bolt::kGoodbye || s.signature == bolt::kPull) return;
      seen.emplace_back(s.signature, s.signature == bolt::kUploadChunk ? s.fields.at(0).as_int() : -1);
      if (s.signature == bolt::kUploadBegin) {
        Peer::success(fd, {{"chunk_bytes", bolt::BoltValue::integer(256)}});
      } else if (s.signature == bolt::kUploadChunk) {
        if (refuse && received > 0) {
          Peer::send(fd, bolt::kFailure,
                     {bolt::BoltValue::map({{"code", bolt::BoltValue::string("Neo.ClientError.Request.Invalid")},
                                            {"message", bolt::BoltValue::string("disk full")}})});
          return;
        }
        received += static_cast<std::int64_t>(s.fields.at(1).as_bytes().size());
        Peer::success(fd, {{"received", bolt::BoltValue::integer(received)}});
      } else if (s.signature == bolt::kUploadFinish) {
        Peer::success(fd, {{"fields", bolt::BoltValue::list({bolt::BoltValue::string("nodes"),
                                                             bolt::BoltValue::string("relationships")})}});
        Peer::record(fd, {bolt::BoltValue::integer(12), bolt::BoltValue::integer(34)});
        Peer::success(fd);
      }
    });
    test::TempDir dir;
    const fs::path dump = root(dir) / "x.dump";
    spit(dump, std::string(600, 'D'));
    TransferJob job{peer.target(), "sales", true, TransferRequest{J{std::nullopt, J::Kind::ImportDump, dump.string()}}};
    Progress progress;
    auto done = transfer_worker(job, progress.fn());
    using Seen = std::vector<std::pair<std::uint8_t, std::int64_t>>;
    if (refuse) {
      EXPECT_EQ(error_of(done), "disk full (Neo.ClientError.Request.Invalid)");
      EXPECT_EQ(seen, (Seen{{bolt::kUploadBegin, -1}, {bolt::kUploadChunk, 0}, {bolt::kUploadChunk, 256}}));
      continue;
    }
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->message, fmt::format("Imported 600 B from {} \u00b7 12 nodes \u00b7 34 relationships", dump.string()));
    EXPECT_EQ(seen, (Seen{{bolt::kUploadBegin, -1},
                          {bolt::kUploadChunk, 0},
                          {bolt::kUploadChunk, 256},
                          {bolt::kUploadChunk, 512},
                          {bolt::kUploadFinish, -1}}));
    EXPECT_EQ(progress.calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{256, 600}, {512, 600}, {600, 600}}));
  }
}

// A script's failure mid-way is reset and the script goes on; a RESET that
// fails opens a new connection.
TEST(TransferPeer, AScriptRecoversFromFailuresAndAFailedReset) {
  int connections = 0;
  Peer peer([&](int fd, const bolt::BoltValue& m) {
    const auto sig = m.as_struct().signature;
    if (sig == bolt::kReset) {
      if (++connections == 1) {
        ::shutdown(fd, SHUT_RDWR);  // the first RESET breaks the connection
        return;
      }
      Peer::success(fd);
    } else if (is_run(m, "BAD")) {
      Peer::send(fd, bolt::kFailure,
                 {bolt::BoltValue::map({{"code", bolt::BoltValue::string("Neo.ClientError.Statement.SyntaxError")},
                                        {"message", bolt::BoltValue::string("bad")}})});
      Peer::send(fd, bolt::kIgnored, {});  // the PULL sent with it
    } else {
      fields(fd);
      Peer::success(fd);
    }
  });
  test::TempDir dir;
  spit(root(dir) / "s.cypher", "RETURN 1;\nBAD;\nRETURN 2;\nBAD;\nRETURN 3;");
  TransferJob job{peer.target(), "", true, TransferRequest{J{std::nullopt, J::Kind::RunScript, (root(dir) / "s.cypher").string()}}};
  auto ran = transfer_worker(job, {});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->message, fmt::format("Ran 3 statements from {}; 2 failed", (root(dir) / "s.cypher").string()));
  EXPECT_EQ(ran->details, (std::vector<std::string>{"line 2: bad (Neo.ClientError.Statement.SyntaxError)",
                                                    "line 4: bad (Neo.ClientError.Statement.SyntaxError)"}));
  EXPECT_EQ(peer.requests, (std::vector<std::string>{"RETURN 1", "BAD", "RESET", "RETURN 2", "BAD", "RESET", "RETURN 3"}));
}

// A backup keeps more than one chunk request on its way and reads the
// answers in order; a chunk shorter than asked has the requests after it
// asked again from where the file ends. A refusal mid-way is answered as a
// server does (everything after it IGNORED until RESET), and the
// connection is reset, the dump deleted and the connection lent again.
TEST(TransferPeer, ABackupPipelinesItsChunks) {
  const std::size_t size = 2 * kBackupChunkBytes + (1u << 20) + 5;
  std::string image(kSnapshotMagic);
  for (std::size_t i = image.size(); i < size; ++i) image.push_back(static_cast<char>(i * 13 % 251));
  struct Case {
    std::string name;
    std::int64_t announced;  // the size dumpToBackup gives; 0 for none
    std::size_t most;        // the most bytes one answer holds; 0: as asked
    std::int64_t refuse_at;  // the offset of a chunk refused; -1: none
    std::string error;       // none: the backup succeeds
  };
  const auto whole = static_cast<std::int64_t>(size);
  const auto chunk = static_cast<std::int64_t>(kBackupChunkBytes);
  const Case cases[] = {
      {"as asked", whole, 0, -1, ""},
      {"no size given", 0, 0, -1, ""},
      {"shorter answers", whole, 3u << 20, -1, ""},
      {"refused mid-way", whole, 0, chunk, "disk busy (Neo.TransientError.General.Busy)"},
      {"shorter than announced", whole + 10, 0, -1,
       fmt::format("the server's dump ended after {} of the {} bytes it announced", whole, whole + 10)},
  };
  for (const auto& c : cases) {
    std::vector<std::int64_t> offsets;
    bool failed = false;
    bool ahead = false;
    Peer peer([&](int fd, const bolt::BoltValue& m) {
      const auto sig = m.as_struct().signature;
      if (sig == bolt::kReset) {
        failed = false;
        Peer::success(fd);
      } else if (failed) {
        Peer::send(fd, bolt::kIgnored, {});
        Peer::send(fd, bolt::kIgnored, {});
      } else if (is_run(m, "CALL qdb.dumpToBackup")) {
        fields(fd);
        Peer::record(fd, {bolt::BoltValue::string("/srv/b/1.qdb"), bolt::BoltValue::integer(c.announced)});
        Peer::success(fd);
      } else if (is_run(m, "CALL qdb.dumpChunk")) {
        const auto& params = m.as_struct().fields.at(1);
        const std::int64_t at = params.map_get("offset")->as_int();
        std::size_t length = static_cast<std::size_t>(params.map_get("length")->as_int());
        offsets.push_back(at);
        // The next request comes before this one is answered.
        if (at == 0) {
          pollfd p{fd, POLLIN, 0};
          ahead = ::poll(&p, 1, 5000) == 1;
        }
        if (at == c.refuse_at) {
          failed = true;
          Peer::send(fd, bolt::kFailure,
                     {bolt::BoltValue::map({{"code", bolt::BoltValue::string("Neo.TransientError.General.Busy")},
                                            {"message", bolt::BoltValue::string("disk busy")}})});
          Peer::send(fd, bolt::kIgnored, {});
          return;
        }
        if (c.most != 0) length = std::min(length, c.most);
        const std::size_t from = std::min(static_cast<std::size_t>(at), image.size());
        const std::string part = image.substr(from, length);
        fields(fd);
        Peer::record(fd, {bolt::BoltValue::bytes(bolt::BoltValue::Bytes(part.begin(), part.end())),
                          bolt::BoltValue::integer(at), bolt::BoltValue::integer(whole)});
        Peer::success(fd);
      } else {
        fields(fd);
        Peer::success(fd);
      }
    });
    test::TempDir dir;
    const fs::path dest = root(dir) / "b.qdb";
    TransferJob job{peer.target(), "", true, TransferRequest{J{std::nullopt, J::Kind::Backup, dest.string()}}};
    job.connections = std::make_shared<ConnectionPool>();
    auto done = transfer_worker(job, {});
    if (c.error.empty()) {
      ASSERT_TRUE(done) << c.name << ": " << done.error();
      EXPECT_TRUE(slurp(dest) == image) << c.name;
      EXPECT_EQ(std::count(peer.requests.begin(), peer.requests.end(), "RESET"), 0) << c.name;
    } else {
      EXPECT_EQ(error_of(done), c.error) << c.name;
      EXPECT_FALSE(fs::exists(dest)) << c.name;
      ASSERT_GE(peer.requests.size(), 2u) << c.name;
      EXPECT_EQ(peer.requests[peer.requests.size() - 2], "RESET") << c.name;
    }
    EXPECT_FALSE(fs::exists(root(dir) / "b.qdb.partial")) << c.name;
    EXPECT_EQ(peer.requests.back(), "CALL qdb.dumpDelete($path)") << c.name;
    // Every answer was read: the connection is lent again.
    EXPECT_EQ(job.connections->idle(), 1u) << c.name;
    EXPECT_TRUE(ahead) << c.name;
    // None past the end of a known size.
    if (c.name == "as asked") {
      EXPECT_EQ(offsets, (std::vector<std::int64_t>{0, chunk, 2 * chunk}));
    }
  }
}

// Backups through a pool sign in once: the next one takes the same
// connection. A failure part-way is reported, leaves neither the file nor
// its partial, and still deletes the server's dump; a connection the
// server answered to the end is lent again, a broken one is not, and one
// the server closed while idle is replaced by a new sign-in.
TEST(TransferPeer, BackupsThroughAPoolSignInOnce) {
  // Two chunks, each a message of several Bolt chunks.
  constexpr std::int64_t kPart = 150000;
  std::string image(kSnapshotMagic);
  for (std::size_t i = image.size(); i < std::size_t{2 * kPart}; ++i) image.push_back(static_cast<char>(i * 7 % 251));
  enum class Second { Sent, Refused, Dropped };
  std::atomic<Second> second{Second::Sent};
  std::atomic<bool> close_when_idle{false};
  Peer peer([&](int fd, const bolt::BoltValue& m) {
    const auto sig = m.as_struct().signature;
    if (sig == bolt::kReset) {
      Peer::success(fd);
    } else if (is_run(m, "CALL qdb.dumpToBackup")) {
      fields(fd);
      Peer::record(fd, {bolt::BoltValue::string("/srv/b/1.qdb"), bolt::BoltValue::integer(2 * kPart)});
      Peer::success(fd);
    } else if (is_run(m, "CALL qdb.dumpChunk")) {
      const auto& params = m.as_struct().fields.at(1);
      const std::int64_t at = params.map_get("offset")->as_int();
      if (at == kPart && second == Second::Refused) {
        Peer::send(fd, bolt::kFailure,
                   {bolt::BoltValue::map({{"code", bolt::BoltValue::string("Neo.TransientError.General.Busy")},
                                          {"message", bolt::BoltValue::string("disk busy")}})});
        Peer::send(fd, bolt::kIgnored, {});
        return;
      }
      if (at == kPart && second == Second::Dropped) {
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
      const std::size_t from = std::min<std::size_t>(static_cast<std::size_t>(at), image.size());
      const std::string part = image.substr(from, std::size_t{kPart});
      fields(fd);
      // The row a server gives: the data, its offset and the total.
      Peer::record(fd, {bolt::BoltValue::bytes(bolt::BoltValue::Bytes(part.begin(), part.end())),
                        bolt::BoltValue::integer(at), bolt::BoltValue::integer(2 * kPart)});
      Peer::success(fd);
    } else {
      fields(fd);
      Peer::success(fd);
      if (close_when_idle && is_run(m, "CALL qdb.dumpDelete")) ::shutdown(fd, SHUT_RDWR);
    }
  });
  test::TempDir dir;
  const fs::path dest = root(dir) / "b.qdb";
  const fs::path partial = root(dir) / "b.qdb.partial";
  TransferJob job{peer.target(), "", true, TransferRequest{J{std::nullopt, J::Kind::Backup, dest.string()}}};
  job.connections = std::make_shared<ConnectionPool>();
  struct Step {
    std::string name;
    Second second;
    std::string error;  // none: the backup succeeds
    int hellos;         // sign-ins so far
    std::size_t idle;   // connections in the pool afterwards
  };
  const Step steps[] = {
      {"first backup", Second::Sent, "", 1, 1},
      {"second backup", Second::Sent, "", 1, 1},
      {"refused chunk", Second::Refused, "disk busy (Neo.TransientError.General.Busy)", 1, 1},
      {"after the refusal", Second::Sent, "", 1, 1},
      {"dropped connection", Second::Dropped, "Bolt connection error: failed to fill whole buffer", 1, 0},
      {"after the drop", Second::Sent, "", 2, 1},
  };
  for (const auto& step : steps) {
    fs::remove(dest);
    second = step.second;
    const std::size_t asked = peer.requests.size();
    auto done = transfer_worker(job, {});
    if (step.error.empty()) {
      ASSERT_TRUE(done) << step.name << ": " << done.error();
      EXPECT_EQ(slurp(dest), image) << step.name;
    } else {
      ASSERT_FALSE(done) << step.name;
      EXPECT_EQ(done.error(), step.error) << step.name;
      EXPECT_FALSE(fs::exists(dest)) << step.name;
    }
    EXPECT_FALSE(fs::exists(partial)) << step.name;
    EXPECT_EQ(peer.hellos, step.hellos) << step.name;
    EXPECT_EQ(job.connections->idle(), step.idle) << step.name;
    // The server's dump is deleted whenever the connection lasts.
    if (step.second != Second::Dropped) {
      ASSERT_GT(peer.requests.size(), asked) << step.name;
      EXPECT_EQ(peer.requests.back(), "CALL qdb.dumpDelete($path)") << step.name;
    }
  }
  // The server closes the idle connection: the next backup signs in anew.
  close_when_idle = true;
  fs::remove(dest);
  const int closed = peer.closed;
  ASSERT_TRUE(transfer_worker(job, {}));
  close_when_idle = false;
  EXPECT_EQ(job.connections->idle(), 1u);
  for (int i = 0; i < 500 && peer.closed == closed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_GT(peer.closed, closed);
  fs::remove(dest);
  auto again = transfer_worker(job, {});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(peer.hellos, 3);
  EXPECT_EQ(job.connections->idle(), 1u);
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
