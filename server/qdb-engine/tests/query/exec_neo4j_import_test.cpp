// qdb.neo4j.import: dumps from the test store builder, given as bytes or as
// files beneath the import root, into empty and non-empty databases.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "db/database.h"
#include "neo4j_store_builder.h"
#include "query/exec/import_settings.h"
#include "query/exec/statement_entry.h"
#include "query/parser/statement.h"
#include "store/graph.h"
#include "temp_dir.h"
#include "util/env.h"

namespace qdb::exec {
namespace QDB_FILE_LOCAL {

using test::Neo4jProperty;

// Packs the built stores as a tar and then gzips it, the form most tests here import. The
// Zstandard test wraps the same tar differently.
std::vector<std::uint8_t> dump_of(const test::Neo4jGraphDesc& g) {
  return test::gzip_of(test::tar_of(test::build_neo4j_stores(g, {})));
}

// Three nodes (Neo4j ids 0, 5 and 1000), a self-loop and two parallel
// relationships; five properties in all.
test::Neo4jGraphDesc sample() {
  test::Neo4jGraphDesc g;
  // Ids 0, 5 and 1000 leave gaps. Node 1000 has neither labels nor properties, so a lookup of it
  // must give an empty label list.
  g.nodes = {{0, {"Person"}, {Neo4jProperty{"name", Value::string("ada")}, Neo4jProperty{"id", Value::integer(7)}}, false},
             {5, {"Person", "Admin"}, {Neo4jProperty{"name", Value::string("bob")}, Neo4jProperty{"age", Value::integer(40)}}, false},
             {1000, {}, {}, false}};
  // Only the first KNOWS carries w, which tells the two parallel relationships apart. With two
  // properties on each of the first two nodes, that makes 2 + 2 + 1 = 5.
  g.relationships = {{0, 1000, "KNOWS", {Neo4jProperty{"w", Value::float64(0.5)}}},
                     {1000, 1000, "SELF", {}},
                     {0, 1000, "KNOWS", {}}};
  return g;
}

// Gives each test a fresh in-memory database and two separate temporary directories, one as the
// import root and one for uploads.
class Neo4jImport : public ::testing::Test {
 protected:
  void SetUp() override {
    install_cypher_executor();
    ImportSettings settings;
    settings.root = root_.path();
    settings.upload_directory = uploads_.path();
    // The settings are installed through a free function, not passed to the database, so they
    // outlive the fixture unless TearDown clears them.
    install_import_settings(std::move(settings));
    auto db = Database::open_with_options("n4", DatabaseOptions::is_volatile(MapEnv()), posix_file_system(), MapEnv());
    ASSERT_TRUE(db) << db.error().to_string();
    db_ = std::move(*db);
  }
  void TearDown() override {
    db_.reset();
    install_import_settings(std::nullopt);
  }

  // A parse error comes back the same way as an execution error. Statements always auto-commit
  // here, so a test with an open unit must call run_in_transaction itself.
  Result<StatementResult> run(const std::string& text, const Params& p = {}) {
    Query q = QDB_TRY(parse_checked_query(text));
    return db_->run_autocommit(q, p);
  }
  // Flattens the first row to its values joined by ", ", or gives the error text, so one string
  // comparison covers both outcomes. Strings keep their quotes, as in "bob", 40. A result without
  // rows throws at at(0).
  std::string row_or_error(const std::string& text, const Params& p = {}) {
    auto r = run(text, p);
    if (!r) return r.error().to_string();
    std::string out;
    for (const Value& v : r->rows.at(0)) out += (out.empty() ? "" : ", ") + v.to_text();
    return out;
  }
  // The parameter's type picks the source: a bytes value is the dump itself, while a string, as in
  // import_path, names a file.
  std::string import_bytes(const std::vector<std::uint8_t>& dump) {
    return row_or_error("CALL qdb.neo4j.import($d)", {{"d", Value::bytes(dump)}});
  }
  std::string import_path(const std::string& path) {
    return row_or_error("CALL qdb.neo4j.import($p)", {{"p", Value::string(path)}});
  }
  // Nodes are counted before relationships are matched, so neither count multiplies the other.
  // OPTIONAL MATCH keeps the row when there are no relationships, giving "1, 0" for a lone node.
  std::string counts() {
    return row_or_error("MATCH (n) WITH count(n) AS n OPTIONAL MATCH ()-[r]->() RETURN n, count(r)");
  }
  void write(const std::string& path, const std::vector<std::uint8_t>& b) {
    // The temporary stream closes at the end of this statement, so the bytes are flushed before an
    // import opens the file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }

  testing::TempDir root_;
  testing::TempDir uploads_;
  std::unique_ptr<Database> db_;
};

TEST_F(Neo4jImport, ImportsTheGraphWithNewIds) {
  // After the store version come the nodes, relationships and properties imported: 3, 3 and 5 for
  // the sample.
  EXPECT_EQ(import_bytes(dump_of(sample())), "\"SF4.3.0\", 3, 3, 5, false, true");
  EXPECT_EQ(counts(), "3, 3");
  // Both parallel relationships must survive, hence 2. The one without w yields null, which sum
  // skips, leaving 0.5.
  EXPECT_EQ(row_or_error("MATCH (a {name: 'ada'})-[k:KNOWS]->(z) RETURN count(k), labels(z), sum(k.w)"), "2, [], 0.5");
  EXPECT_EQ(row_or_error("MATCH (z)-[:SELF]->(z) RETURN count(z)"), "1");
  EXPECT_EQ(row_or_error("MATCH (b:Admin) RETURN b.name, b.age, labels(b)"), "\"bob\", 40, [\"Person\", \"Admin\"]");
  // The property named id is data; the node ids are the target's own.
  EXPECT_EQ(row_or_error("MATCH (a {name: 'ada'}) RETURN a.id"), "7");
  // A second import into the now non-empty database is refused.
  EXPECT_EQ(import_bytes(dump_of(sample())),
            "query error: Neo4j dump import requires an empty target database; create a new database first");
  // Unchanged counts show that the refused import added nothing.
  EXPECT_EQ(counts(), "3, 3");
}

TEST_F(Neo4jImport, ChecksArgumentsFirst) {
  EXPECT_EQ(row_or_error("CALL qdb.neo4j.import()"), "query error: expected 1..=1 arguments, got 0");
  EXPECT_EQ(row_or_error("CALL qdb.neo4j.import('a', 'b')"), "query error: expected 1..=1 arguments, got 2");
  for (const char* arg : {"null", "1"}) {
    EXPECT_EQ(row_or_error(std::string("CALL qdb.neo4j.import(") + arg + ")"),
              "query error: qdb.neo4j.import expects a server-side file path or dump bytes");
  }
  // With a node present, the same bad argument 1 now reports the non-empty target, so that check
  // comes before the one on the argument's type.
  ASSERT_TRUE(run("CREATE (:Keep)"));
  EXPECT_EQ(row_or_error("CALL qdb.neo4j.import(1)"),
            "query error: Neo4j dump import requires an empty target database; create a new database first");
  EXPECT_EQ(counts(), "1, 0");
}

TEST_F(Neo4jImport, AnEmptyStoreGivesOneRow) {
  test::Neo4jGraphDesc none;
  // Zero counts still come back as a row, so a caller can read the result without a special case.
  EXPECT_EQ(import_bytes(dump_of(none)), "\"SF4.3.0\", 0, 0, 0, false, true");
}

TEST_F(Neo4jImport, AFailingWriteLeavesNothing) {
  ASSERT_TRUE(run("CREATE CONSTRAINT FOR (n:Person) REQUIRE n.name IS UNIQUE"));
  test::Neo4jGraphDesc g = sample();
  // Renames the second Person to "ada", the name the first already holds, so the import breaks the
  // unique constraint.
  g.nodes[1].properties[0] = Neo4jProperty{"name", Value::string("ada")};
  const std::string r = import_bytes(dump_of(g));
  EXPECT_NE(r.find("ada"), std::string::npos) << r;
  // Nodes that did not conflict must be gone too: the import is all or nothing.
  EXPECT_EQ(counts(), "0, 0");
}

TEST_F(Neo4jImport, ReadsFilesBeneathTheRootOnly) {
  write(root_ / "g.dump", dump_of(sample()));
  EXPECT_EQ(import_path("g.dump"), "\"SF4.3.0\", 3, 3, 5, false, true");
  // Import requires an empty target, so without this the paths below would be refused for the
  // wrong reason.
  ASSERT_TRUE(run("MATCH (n) DETACH DELETE n"));
  // Hostile paths: each refused, nothing read or written.
  testing::TempDir outside;
  // The outside file is a valid dump, so only its location can cause the refusal.
  write(outside / "o.dump", dump_of(sample()));
  std::filesystem::create_symlink(outside / "o.dump", root_ / "link.dump");
  // A plain blocking open of a FIFO for reading waits for a writer, so an import that tried it
  // would hang here.
  ASSERT_EQ(::mkfifo((root_ / "fifo.dump").c_str(), 0600), 0);
  // The explicit length 7 keeps the NUL and the "mp" after it in the string; without it the path
  // would end at "g.du".
  for (const std::string& path : {std::string("../o.dump"), outside / "o.dump", std::string("link.dump"),
                                  std::string("fifo.dump"), std::string("g.du\0mp", 7), std::string("missing.dump")}) {
    const std::string r = import_path(path);
    EXPECT_NE(r.find("qdb.neo4j.import: cannot open"), std::string::npos) << path << ": " << r;
    EXPECT_EQ(counts(), "0, 0") << path;
  }
  // A spooled upload in the upload directory is read by its absolute path.
  write(uploads_ / ".neo4j-upload-1-0.dump", dump_of(sample()));
  // Unlike the absolute path refused above, this one lies in the configured upload directory. The
  // refusals left the database empty, so the import can proceed.
  EXPECT_EQ(import_path(uploads_ / ".neo4j-upload-1-0.dump"), "\"SF4.3.0\", 3, 3, 5, false, true");
}

TEST_F(Neo4jImport, DecodeErrorsComeUnchanged) {
  std::vector<std::uint8_t> dump = dump_of(sample());
  // The first half keeps the gzip header, so the format is recognised and the failure comes from
  // decompression. The three bytes below match no known format.
  dump.resize(dump.size() / 2);
  // rfind with position 0 tests for a prefix, leaving the rest of the decoder's message open.
  EXPECT_EQ(import_bytes(dump).rfind("io error: gzip", 0), 0u) << import_bytes(dump);
  EXPECT_EQ(import_bytes({1, 2, 3}),
            "query error: Neo4j dump: not a supported Neo4j .dump (expected gzip, Zstandard, DGV1 or DZV1)");
  EXPECT_EQ(counts(), "0, 0");
}

TEST_F(Neo4jImport, JoinsALargerStatementAndAnExplicitTransaction) {
  // The procedure's columns feed a later RETURN: 3 nodes + 3 relationships = 6.
  EXPECT_EQ(row_or_error("CALL qdb.neo4j.import($d) YIELD nodes, relationships RETURN nodes + relationships AS n",
                         {{"d", Value::bytes(dump_of(sample()))}}),
            "6");
  ASSERT_TRUE(run("MATCH (n) DETACH DELETE n"));
  ASSERT_TRUE(db_->begin_unit());
  auto q = parse_checked_query("CALL qdb.neo4j.import($d)");
  ASSERT_TRUE(q);
  // Runs in the open unit, so the imported nodes are visible in the graph before any commit and
  // the rollback must remove them all.
  auto imported = db_->run_in_transaction(*q, {{"d", Value::bytes(dump_of(sample()))}});
  ASSERT_TRUE(imported) << imported.error().to_string();
  EXPECT_EQ(db_->graph().node_count(), 3u);
  ASSERT_TRUE(db_->rollback_unit());
  EXPECT_EQ(counts(), "0, 0");
}

TEST_F(Neo4jImport, ATruncatedZstandardFrameIsAnIoError) {
  std::vector<std::uint8_t> z = test::zstd_dump_of(test::tar_of(test::build_neo4j_stores(sample(), {})));
  // Drops only the tail, so the frame is still recognised as Zstandard and the error names that
  // format.
  z.resize(z.size() - 6);
  EXPECT_EQ(import_bytes(z).rfind("io error: Zstandard", 0), 0u) << import_bytes(z);
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::exec
