// apoc.export.json.all, apoc.export.cypher.all and apoc.load.json: export
// texts of two small graphs, a Cypher export run into an empty database
// giving the same text, files beneath the import root, and JSON sources
// served by a tiny HTTP server on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "db/database.h"
#include "query/control/attempt_keep.h"
#include "query/control/query_control.h"
#include "query/exec/import_settings.h"
#include "query/exec/statement_entry.h"
#include "query/parser/statement.h"
#include "temp_dir.h"
#include "util/env.h"

namespace qdb::exec {
namespace QDB_FILE_LOCAL {

// Answers every connection with `response`, then closes it.
class OneAnswerServer {
 public:
  // Listens before the thread starts, so a client may connect as soon as the constructor returns:
  // the connection waits in the backlog until it is accepted.
  explicit OneAnswerServer(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port lets the kernel choose a free one, so several servers can live in one test;
    // getsockname then tells which it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        const int c = ::accept(fd_, nullptr, nullptr);
        // Also the way out at the end: the destructor's shutdown makes a waiting accept fail.
        if (c < 0) return;
        std::string req;
        char buf[4096];
        // Searches all that was received so far, because the blank line that ends the headers may
        // be split over two reads. If the client closes early the answer is sent all the same, and
        // MSG_NOSIGNAL turns a broken connection into an error instead of a signal that ends the
        // process.
        while (req.find("\r\n\r\n") == std::string::npos) {
          const ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, static_cast<std::size_t>(n));
        }
        (void)::send(c, response_.data(), response_.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  // A stop request alone wouldn't wake a thread blocked in accept; shutting the socket down does.
  // The join follows when thread_ is destroyed.
  ~OneAnswerServer() {
    thread_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  // The path is arbitrary, as the server sends the same answer whatever is asked for.
  std::string url() const { return fmt::format("http://127.0.0.1:{}/data.json", port_); }

 private:
  std::string response_;
  int fd_ = -1;
  int port_ = 0;
  // Declared last so that it is destroyed, and thereby joined, first: the thread reads response_
  // and fd_ until it ends.
  std::jthread thread_;
};

// Each test gets a temporary import root and a database that open() can replace. The root outlives
// the database, so a file exported from one can be loaded into the next.
class Interchange : public ::testing::Test {
 protected:
  void SetUp() override {
    install_cypher_executor();
    open({});
  }
  void TearDown() override {
    // The database goes before the settings its statements were run with.
    db_.reset();
    install_import_settings(std::nullopt);
  }
  // Starts over with an empty database and default settings, keeping the files beneath the root.
  // The customize function runs after the defaults are set, so it can override them, and nothing
  // of an earlier open() carries over; an empty function leaves the defaults.
  void open(std::function<void(ImportSettings&)> customize) {
    db_.reset();
    ImportSettings s;
    s.root = root_.path();
    // The address OneAnswerServer listens on, so its URLs are allowed unless a test says
    // otherwise.
    s.allowed_hosts = {"127.0.0.1"};
    if (customize) customize(s);
    install_import_settings(std::move(s));
    auto db = Database::open_with_options("x", DatabaseOptions::is_volatile(MapEnv()), posix_file_system(), MapEnv());
    ASSERT_TRUE(db) << db.error().to_string();
    db_ = std::move(*db);
  }
  Result<StatementResult> run(const std::string& text, const Params& p = {}) {
    Query q = QDB_TRY(parse_checked_query(text));
    return db_->run_autocommit(q, p);
  }
  // The first column of every row, or the error.
  std::string column(const std::string& text, const Params& p = {}) {
    // Three rows 1, 2 and 3 give "1\n2\n3". Errors come back as text too, so one comparison covers
    // an expected answer and an expected failure.
    auto r = run(text, p);
    if (!r) return r.error().to_string();
    std::string out;
    for (const auto& row : r->rows) out += (out.empty() ? "" : "\n") + row.at(0).to_text();
    return out;
  }
  // The export text is the last column, data, of the only row read. EXPECT_TRUE is used because
  // ASSERT_TRUE can't leave a function that returns a value; a failure is recorded and gives an
  // empty string.
  std::string streamed(const std::string& format) {
    auto r = run("CALL apoc.export." + format + ".all(null, {stream: true})");
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? std::string(r->rows.at(0).back().as_string()) : std::string();
  }
  // Binary, so the bytes are compared as written. A file that can't be opened reads as empty.
  std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
  }

  testing::TempDir root_;
  std::unique_ptr<Database> db_;
};

TEST_F(Interchange, ExportTextsOfTwoGraphs) {
  EXPECT_EQ(streamed("json"), "");
  EXPECT_EQ(streamed("cypher"), "");
  // Picks names and values that need care: a quote in a text, a backtick in a type, a whole-number
  // float, and a property called _id beside the record's own id.
  ASSERT_TRUE(run("CREATE (a:Person {name: 'O\\'Brien', score: 1.0, _id: 'kept', tags: ['x']}), (b), "
                  "(a)-[:`KNO``WS` {since: 2000}]->(b)"));
  // Nodes and relationships are numbered apart, so both kinds have an id "0". The float 1.0 is
  // written as 1 here, while the Cypher text below keeps 1.0 and with it the type.
  EXPECT_EQ(streamed("json"),
            "{\"id\":\"0\",\"labels\":[\"Person\"],\"properties\":{\"_id\":\"kept\",\"name\":\"O'Brien\",\"score\":1,"
            "\"tags\":[\"x\"]},\"type\":\"node\"}\n"
            "{\"id\":\"1\",\"labels\":[],\"properties\":{},\"type\":\"node\"}\n"
            "{\"end\":{\"id\":\"1\"},\"id\":\"0\",\"label\":\"KNO`WS\",\"properties\":{\"since\":2000},\"start\":{\"id\":"
            "\"0\"},\"type\":\"relationship\"}\n");
  // It is all one CREATE, so the relationship can name n0 and n1, which are bound earlier in the
  // same statement.
  EXPECT_EQ(streamed("cypher"),
            "CREATE (n0:`Person` {`_id`:'kept',`name`:'O\\'Brien',`score`:1.0,`tags`:['x']}),\n"
            "(n1 {}),\n"
            "(n0)-[:`KNO``WS` {`since`:2000}]->(n1);\n");
  auto row = run("CALL apoc.export.json.all(null, {stream: true})");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->columns, (std::vector<std::string>{"file", "source", "format", "nodes", "relationships",
                                                    "properties", "rows", "data"}));
  // Four properties on the first node and one on the relationship make 5; two nodes and one
  // relationship make 3 rows.
  EXPECT_EQ(row->rows.at(0).at(5), Value::integer(5));
  EXPECT_EQ(row->rows.at(0).at(6), Value::integer(3));
}

TEST_F(Interchange, CypherExportRunsBackToTheSameText) {
  // Covers a date, a point, an escaped tab, a negative float, a node with two labels and a
  // relationship from a node to itself.
  ASSERT_TRUE(run("CREATE (a:A:B {n: 1, d: date('2024-01-05'), p: point({x: 1.5, y: 2})}), (b:C {s: 'tab\\there'}), "
                  "(a)-[:R {w: -0.5}]->(b), (b)-[:S]->(b)"));
  const std::string text = streamed("cypher");
  ASSERT_FALSE(text.empty());
  // The text must run in an empty database: nodes left from the first one would be in the second
  // export as well.
  open({});
  ASSERT_TRUE(run(text)) << text;
  EXPECT_EQ(streamed("cypher"), text);
}

TEST_F(Interchange, BytesFailOnlyTheCypherExport) {
  ASSERT_TRUE(run("CREATE (:X {b: $b})", {{"b", Value::bytes(std::vector<std::uint8_t>{1, 2})}}));
  EXPECT_EQ(column("CALL apoc.export.cypher.all(null, {stream: true})"),
            "query error: Cypher export cannot represent bytes or non-finite numbers");
  // JSON carries the bytes 1 and 2 as the Base64 text AQI=.
  EXPECT_NE(streamed("json").find("\"b\":\"AQI=\""), std::string::npos);
}

// A run that gives way and starts again: an export made only by an attempt
// that gave way is not published when the answering attempt made none (it
// would be a file the answer never wrote, of data it did not read), and
// nothing is left staged; one the answering attempt made is published once.
TEST_F(Interchange, AnExportOfAnAttemptThatGaveWayAloneIsNotPublished) {
  ASSERT_TRUE(run("CREATE (:A)"));
  // Sorted because a directory is listed in no fixed order. A staged file left beneath the root
  // would show up here too.
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(root_.path())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto control = QueryControl::create(std::nullopt);
  const ControlInstall installed(control);
  {
    AttemptKeep keep;
    control->set_attempt_keep(&keep);
    ASSERT_TRUE(run("CALL apoc.export.json.all('early.json', {})"));
    // Exported again after next_attempt(). An existing file fails an export, so the second one
    // succeeds only because this one wasn't yet published under its name.
    ASSERT_TRUE(run("CALL apoc.export.json.all('both.json', {})"));
    keep.next_attempt();
    ASSERT_TRUE(run("CALL apoc.export.json.all('both.json', {})"));
    // Publishes what the last attempt exported: both.json, and not early.json, which only the
    // first attempt made.
    ASSERT_TRUE(keep.finish());
    // The control outlives this block and the keep doesn't, so the pointer is taken back before
    // the keep is destroyed.
    control->set_attempt_keep(nullptr);
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"both.json"}));
  EXPECT_EQ(slurp(root_ / "both.json"), "{\"id\":\"0\",\"labels\":[\"A\"],\"properties\":{},\"type\":\"node\"}\n");
}

TEST_F(Interchange, ExportFilesBeneathTheRootOnly) {
  ASSERT_TRUE(run("CREATE (:A)"));
  EXPECT_EQ(column("CALL apoc.export.json.all('out.json', {}) YIELD file RETURN file"), "\"out.json\"");
  const std::string first = slurp(root_ / "out.json");
  EXPECT_EQ(first, "{\"id\":\"0\",\"labels\":[\"A\"],\"properties\":{},\"type\":\"node\"}\n");
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "out.json").c_str(), &st), 0);
  // Readable and writable by the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Changes the graph, so that an export that did overwrite the file would leave a different text
  // and fail the comparison with the first.
  ASSERT_TRUE(run("CREATE (:B)"));
  // An existing file fails the export and stays as it was.
  EXPECT_NE(column("CALL apoc.export.json.all('out.json', {})").find("cannot write 'out.json': the file already exists"),
            std::string::npos);
  EXPECT_EQ(slurp(root_ / "out.json"), first);
  testing::TempDir outside;
  std::filesystem::create_directory(outside / "d");
  std::filesystem::create_symlink(outside / "d", root_ / "link");
  // Opening a fifo to write normally blocks until something reads it, so an export that simply
  // opened the path would hang here instead of failing.
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  // A step up, a path into another directory, a way out through a symbolic link, a file that isn't
  // a regular one, and a name with a NUL byte. The length 3 is needed for the last, as the string
  // would otherwise end at the NUL.
  for (const std::string& path : {std::string("../x.json"), outside / "d/x.json", std::string("link/x.json"),
                                  std::string("fifo"), std::string("x\0y", 3)}) {
    // The path goes in as a parameter, so it reaches the procedure unchanged, with no Cypher
    // quoting in between.
    const std::string r = column("CALL apoc.export.cypher.all($f, {})", {{"f", Value::string(path)}});
    EXPECT_NE(r.find("cannot write"), std::string::npos) << path << ": " << r;
  }
  // Shows that the link wasn't followed, which the error text alone wouldn't prove.
  EXPECT_TRUE(std::filesystem::is_empty(outside / "d"));
  // Nothing but the first export and the fifo is left beneath the root.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(root_.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fifo", "link", "out.json"}));
  EXPECT_EQ(column("CALL apoc.export.json.all(null, {})"), "query error: provide an export filename or {stream:true}");
  // The filename is missing here as well, but the error names the option: options are checked
  // first.
  EXPECT_EQ(column("CALL apoc.export.json.all(null, {batchSize: 1})"),
            "query error: unsupported configuration option `batchSize`");
  EXPECT_EQ(column("CALL apoc.export.csv.all(null, {})"), "query error: unknown interchange procedure `apoc.export.csv.all`");
}

TEST_F(Interchange, LoadJsonFromFilesAndHttp) {
  // Each temporary stream closes at the end of its statement, so the files are complete before the
  // first load.
  std::ofstream(root_ / "list.json") << "[{\"a\": 1}, {\"a\": 2}, {\"a\": 3}]";
  std::ofstream(root_ / "one.json") << "{\"a\": {\"b\": [1, 2]}}";
  // The byte FF never occurs in UTF-8, so this isn't valid JSON text although its quotes match.
  std::ofstream(root_ / "bad.json", std::ios::binary) << "\"\xFF\"";
  // An array gives one row per element, an object a single row.
  EXPECT_EQ(column("CALL apoc.load.json('list.json') YIELD value RETURN value.a"), "1\n2\n3");
  EXPECT_EQ(column("CALL apoc.load.json('one.json', '', {}) YIELD value RETURN value.a.b"), "[1, 2]");
  EXPECT_EQ(column("CALL apoc.load.json('one.json', null)"), "query error: JSONPath is not supported; omit path");
  // rfind from position 0 tests for a prefix: only the kind of error is pinned, not its wording.
  EXPECT_EQ(column("CALL apoc.load.json('bad.json')").rfind("io error: ", 0), 0u);
  EXPECT_NE(column("CALL apoc.load.json('../x.json')").find("leads out of the import root"), std::string::npos);

  OneAnswerServer ok("HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n[{\"x\": true}]");
  EXPECT_EQ(column("CALL apoc.load.json($u) YIELD value RETURN value.x", {{"u", Value::string(ok.url())}}), "true");
  // The chunks of 5 and 4 bytes are well formed and join to [1, 2, 3], so it is the encoding alone
  // that is refused.
  OneAnswerServer chunked(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n[1, 2\r\n4\r\n, 3]\r\n0\r\n\r\n");
  // The shared HTTP opener reads only answers with a length, and says so in
  // the procedure's name.
  EXPECT_EQ(column("CALL apoc.load.json($u)", {{"u", Value::string(chunked.url())}}),
            "query error: apoc.load.json cannot read a chunked HTTP response; serve the file with a Content-Length or "
            "load it by path");
  OneAnswerServer missing("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(column("CALL apoc.load.json($u)", {{"u", Value::string(missing.url())}}),
            "query error: apoc.load.json HTTP request failed: HTTP/1.1 404 Not Found");
  EXPECT_EQ(column("CALL apoc.load.json('http://[::1/x')"),
            "query error: apoc.load.json: an http:// URL has an unclosed [ in its host");
  // Two brackets around 5,000 spaces are an empty JSON array of 5,002 bytes, so only the size can
  // make it fail against the limit of 1,000.
  const std::string big(5000, ' ');
  OneAnswerServer oversized("HTTP/1.1 200 OK\r\nContent-Length: 5002\r\n\r\n[" + big + "]");
  open([](ImportSettings& s) { s.max_bytes = 1000; });
  const std::string too_big = column("CALL apoc.load.json($u)", {{"u", Value::string(oversized.url())}});
  EXPECT_EQ(too_big.rfind("query error: apoc.load.json: '", 0), 0u) << too_big;
  EXPECT_NE(too_big.find("1000"), std::string::npos) << too_big;
  // Starts from the defaults again, so the small limit is gone and the host is the only reason
  // left to refuse a server that answered before.
  open([](ImportSettings& s) { s.allowed_hosts = {"files.example"}; });
  EXPECT_NE(column("CALL apoc.load.json($u)", {{"u", Value::string(ok.url())}}).find("not in QDB_LOAD_ALLOWED_HOSTS"),
            std::string::npos);
}

TEST_F(Interchange, JsonExportReadsBackThroughImport) {
  ASSERT_TRUE(run("CREATE (a:A:B {n: 1, s: 'x', l: [1, 2]}), (b {f: 0.5}), (a)-[:R {w: 2}]->(b), (b)-[:S]->(b)"));
  ASSERT_TRUE(run("CALL apoc.export.json.all('g.json', {})"));
  const std::string first = slurp(root_ / "g.json");
  // Only the database is new; g.json is still beneath the root.
  open({});
  // Two nodes, two relationships, the five properties n, s, l, f and w, and four records read.
  EXPECT_EQ(column("CALL apoc.import.json('g.json', {}) YIELD nodes, relationships, properties, rows, done "
                   "RETURN [nodes, relationships, properties, rows, done]"),
            "[2, 2, 5, 4, true]");
  // Equal to the byte, so labels, values, ids and the order of the records all came through the
  // import.
  EXPECT_EQ(streamed("json"), first);
}

TEST_F(Interchange, ImportJsonRecords) {
  struct Case {
    const char* what;
    std::string text;
    // Compared as a prefix, so "query error: " is enough where the rest of the message is left
    // open.
    std::string result;  // [nodes, relationships, rows] or the error
  };
  const std::string node_a = R"({"type":"node","id":"a","labels":["L"],"properties":{"k":1}})";
  // Has neither labels nor properties: both may be left out.
  const std::string node_b = R"({"type":"node","id":"b"})";
  const std::string rel = R"({"type":"relationship","label":"R","start":{"id":"a"},"end":{"id":"b"}})";
  // The counts show that a relationship may come before the nodes it names, and that blank lines
  // and CRLF endings add no records. The failing cases mostly put a good node first, so there is
  // something to undo.
  const std::vector<Case> cases = {
      {"empty", "", "[0, 0, 0]"},
      {"one object", node_a, "[1, 0, 1]"},
      {"relationship first", "[" + rel + "," + node_a + "," + node_b + "]", "[2, 1, 3]"},
      {"JSON Lines with a blank line", node_a + "\n\n" + node_b + "\r\n" + rel + "\n", "[2, 1, 3]"},
      {"a bad line", node_a + "\nnot json\n", "query error: "},
      {"duplicate id", "[" + node_a + "," + node_a + "]", "query error: duplicate JSON node id"},
      {"unknown endpoint", "[" + node_a + "," + rel + "]", "query error: relationship references an unknown imported node"},
      {"capital type", R"({"type":"Node","id":"a"})", "query error: JSON record type must be node or relationship"},
      {"no type", R"({"id":"a"})", "query error: JSON record needs type"},
      {"no id", R"({"type":"node"})", "query error: JSON node needs id"},
      {"no label", R"([{"type":"node","id":"a"},{"type":"relationship","start":{"id":"a"},"end":{"id":"a"}}])",
       "query error: relationship type label is missing"},
      {"no end", R"([{"type":"node","id":"a"},{"type":"relationship","label":"R","start":{"id":"a"}}])",
       "query error: relationship endpoint is missing"},
  };
  for (const Case& c : cases) {
    // A new database for each case, so neither the counts nor the check for leftovers sees nodes
    // of the case before.
    open({});
    std::ofstream(root_ / "in.json", std::ios::binary | std::ios::trunc) << c.text;
    const std::string got =
        column("CALL apoc.import.json('in.json') YIELD nodes, relationships, rows RETURN [nodes, relationships, rows]");
    EXPECT_TRUE(got.starts_with(c.result)) << c.what << ": " << got;
    // A failed import leaves nothing behind, not even the good node that came before the bad
    // record.
    if (!c.result.starts_with('[')) {
      EXPECT_EQ(column("MATCH (n) RETURN count(n)"), "0") << c.what;
    }
  }
  // in.json still holds the last case, which fails by itself; the error about the option shows
  // that it is checked before the records.
  EXPECT_EQ(column("CALL apoc.import.json('in.json', {batchSize: 10})"),
            "query error: unsupported configuration option `batchSize`");
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::exec
