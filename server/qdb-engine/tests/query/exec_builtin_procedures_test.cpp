// The built-in procedures through CALL: name matching and its refusals, the
// columns of every procedure, the token, schema, storage, listing,
// change-stream, index-query and replication procedures and their argument
// errors. The live graph algorithms have a test file of their own.
#include <gtest/gtest.h>

#include "changes/stream_access.h"
#include "changes/stream_files.h"
#include "exec_test_util.h"
#include "query/exec/statement_entry.h"
#include "query/parser/statement.h"
#include "query/procedures/procedure_errors.h"
#include "storage/commit_log.h"
#include "storage/fault_fs.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::iv;
using testing::sv;

// Each test gets a fixture of its own, and so a database of its own: tokens, indexes and
// constraints one test makes can't show up in the listings of another. The helpers divide the
// work: run() gives the raw result, rows() expects success, and error() expects a refusal and
// gives its text.
class BuiltinProcedures : public ::testing::Test {
 protected:
  void SetUp() override { exec::install_cypher_executor(); }
  // The executor is installed apart from any one database, so it has to be taken away by hand. The
  // two tests declared with plain TEST do without this fixture and install and remove it
  // themselves.
  void TearDown() override { install_statement_executor(nullptr); }

  Result<StatementResult> run(const std::string& text, const Params& params = {}) {
    // A query that doesn't parse or fails its checks returns here with that error, so a caller
    // sees a parse error and an execution error in the same form.
    Query q = QDB_TRY(parse_checked_query(text));
    // After fx_.begin() a statement joins the open unit and stays uncommitted. The point and
    // full-text tests depend on this: their changes must be visible inside the unit, hidden
    // outside it, and undone by the rollback. With no unit open the statement commits by itself.
    return fx_.db().unit_open() ? fx_.db().run_in_transaction(q, params) : fx_.db().run_autocommit(q, params);
  }
  // A failed statement is recorded without ending the test, and the caller gets a result with no
  // columns and no rows. An ASSERT on the row count before indexing is what stops a test at that
  // point.
  StatementResult rows(const std::string& text) {
    auto r = run(text);
    EXPECT_TRUE(r) << text << ": " << r.error().to_string();
    return r ? *r : StatementResult{};
  }
  // The error's own text (without the kind's prefix).
  std::string error(const std::string& text) {
    auto r = run(text);
    EXPECT_FALSE(r) << text;
    // A statement that succeeds against expectation gives an empty string. No expected message is
    // empty, so the comparison in the caller's table fails too and names the statement.
    return r ? std::string() : r.error().text();
  }

  // Built before SetUp and destroyed after TearDown, so the database exists for a short while on
  // both sides with no executor installed.
  testing::ExecDb fx_;
};

// Copies one column out of the rows, so the list stays usable once a temporary result is gone. A
// row too short for `col` throws from at() instead of being read past its end.
std::vector<std::string> strings(const std::vector<std::vector<Value>>& rows, std::size_t col = 0) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.emplace_back(r.at(col).as_string());
  return out;
}

TEST_F(BuiltinProcedures, NamesMatchInAnyCaseAndUnknownNamesAreRefused) {
  fx_.node({"Person"});
  EXPECT_EQ(strings(rows("CALL DB.LABELS()").rows), std::vector<std::string>{"Person"});
  // The bare call and the one with YIELD and RETURN must give the same rows, whatever the case of
  // the name.
  EXPECT_EQ(strings(rows("CALL db.Labels() YIELD label RETURN label").rows), std::vector<std::string>{"Person"});
  struct Case {
    std::string text;
    std::string message;
  };
  // The refusals treat the caller's spelling differently. An unknown name is echoed in lower case
  // (gds.compactStrings comes back as gds.compactstrings), while a known name that only a server
  // answers keeps its capitals. A suggestion appears for the gds prefix on a name that exists
  // under qdb, but not for db.labelz, though it is one letter away from db.labels.
  const std::vector<Case> cases = {
      {"CALL db.labelz()",
       "Quarvel.ClientError.Procedure.ProcedureNotFound: there is no procedure with the name `db.labelz` registered "
       "for this database"},
      {"CALL gds.compactStrings()",
       "Quarvel.ClientError.Procedure.ProcedureNotFound: there is no procedure with the name `gds.compactstrings` "
       "registered for this database; did you mean `qdb.compactstrings`?"},
      {"CALL qdb.Replication.Followers()", "`qdb.Replication.Followers` is answered by a server, not an embedded database"},
      {"CALL qdb.replication.release()", "`qdb.replication.release` is answered by a server, not an embedded database"},
      {"CALL qdb.checkpoint() YIELD walBytesReclaimed RETURN walBytesReclaimed",
       "`qdb.checkpoint` must be the whole statement, e.g. `CALL qdb.checkpoint(...)` with no trailing YIELD/RETURN"},
      {"CALL qdb.cypher.import('x') YIELD failed RETURN failed",
       "`qdb.cypher.import` must be the whole statement, e.g. `CALL qdb.cypher.import(...)` with no trailing "
       "YIELD/RETURN"},
  };
  for (const Case& c : cases) EXPECT_EQ(error(c.text), c.message) << c.text;
  // Builds the error directly, without a statement, to pin the suggestion for a second name.
  EXPECT_EQ(procedure_not_found_error("gds.dump").text(),
            "Quarvel.ClientError.Procedure.ProcedureNotFound: there is no procedure with the name `gds.dump` "
            "registered for this database; did you mean `qdb.dump`?");
}

TEST_F(BuiltinProcedures, TokenListsKeepEveryNameEverDefined) {
  EXPECT_TRUE(rows("CALL db.labels()").rows.empty());
  // B is given before A, so the expected order A, B, C can't come from the order in which the
  // labels were made.
  const NodeId a = fx_.node({"B", "A"}, {{"k", iv(1)}});
  const NodeId b = fx_.node({"C"});
  fx_.rel("R", a, b, {{"w", iv(2)}});
  // Node b was the only one with label C and one end of the only R relationship, which alone
  // carried the key w. C, R and w must still be listed below, since the lists come from the names
  // defined and not from what the graph holds now.
  fx_.delete_node(b);
  const StatementResult labels = rows("CALL db.labels()");
  EXPECT_EQ(labels.columns, std::vector<std::string>{"label"});
  // Database::label_names gives every name ever defined in byte order.
  EXPECT_EQ(strings(labels.rows), (std::vector<std::string>{"A", "B", "C"}));
  const StatementResult types = rows("CALL db.relationshipTypes()");
  EXPECT_EQ(types.columns, std::vector<std::string>{"relationshipType"});
  EXPECT_EQ(strings(types.rows), std::vector<std::string>{"R"});
  const StatementResult keys = rows("CALL db.propertyKeys()");
  EXPECT_EQ(keys.columns, std::vector<std::string>{"propertyKey"});
  EXPECT_EQ(strings(keys.rows), (std::vector<std::string>{"k", "w"}));
}

TEST_F(BuiltinProcedures, SchemaVisualizationDrawsLabelsAndDistinctPatterns) {
  const StatementResult empty = rows("CALL db.schema.visualization()");
  EXPECT_EQ(empty.columns, (std::vector<std::string>{"nodes", "relationships"}));
  // An empty graph still answers with one row, holding two empty lists, so a client can read the
  // row without a special case.
  ASSERT_EQ(empty.rows.size(), 1u);
  EXPECT_TRUE(empty.rows[0][0].as_list().empty());
  EXPECT_TRUE(empty.rows[0][1].as_list().empty());

  const NodeId p = fx_.node({"Person"});
  const NodeId q = fx_.node({"Person"});
  const NodeId c = fx_.node({"City"});
  fx_.rel("KNOWS", p, c);
  // A second KNOWS from another Person to the same City. Both have the pattern Person-KNOWS-City,
  // so the drawing must hold one relationship, not two.
  fx_.rel("KNOWS", q, c);
  const StatementResult r = rows("CALL db.schema.visualization()");
  const auto& nodes = r.rows[0][0].as_list();
  const auto& rels = r.rows[0][1].as_list();
  ASSERT_EQ(nodes.size(), 2u);
  // The labels in the order Database::label_names gives them: City, Person.
  EXPECT_EQ(nodes[1].as_map().find("_id")->as_int(), 1);
  EXPECT_EQ(nodes[1].as_map().find("name")->as_string(), "Person");
  EXPECT_EQ(nodes[1].as_map().find("_labels")->as_list()[0].as_string(), "Person");
  ASSERT_EQ(rels.size(), 1u);
  const ValueMap& rel = rels[0].as_map();
  // Ids in the drawing are its own and not those of stored nodes. They count through the labels
  // first and go on through the relationships: City 0, Person 1, KNOWS 2. So _start 1 and _end 0
  // read as Person to City.
  EXPECT_EQ(rel.find("_id")->as_int(), 2);
  EXPECT_EQ(rel.find("_start")->as_int(), 1);
  EXPECT_EQ(rel.find("_end")->as_int(), 0);
  EXPECT_EQ(rel.find("_type")->as_string(), "KNOWS");
}

TEST_F(BuiltinProcedures, CompatibilityProceduresAnswerNothing) {
  const StatementResult await = rows("CALL db.awaitIndexes(300)");
  EXPECT_TRUE(await.columns.empty());
  EXPECT_TRUE(await.rows.empty());
  EXPECT_TRUE(rows("CALL db.awaitIndex('idx', 10)").rows.empty());
  // Unlike the two await calls, this one names its columns even though it has no rows, so a
  // statement that yields them still has something to bind.
  const StatementResult jmx = rows("CALL dbms.queryJmx('*:*')");
  EXPECT_EQ(jmx.columns, (std::vector<std::string>{"name", "attributes"}));
  EXPECT_TRUE(jmx.rows.empty());
}

TEST_F(BuiltinProcedures, StorageOfAVolatileDatabase) {
  const StatementResult r = rows("CALL qdb.storage()");
  EXPECT_EQ(r.columns, (std::vector<std::string>{"engine", "format", "writtenBy", "minimumReader", "server",
                                                 "generation", "pageBytes", "livePageBytes", "logBytes",
                                                 "cacheCapacityBytes", "cacheBytes", "pinnedBytes", "cacheHitRatio"}));
  ASSERT_EQ(r.rows.size(), 1u);
  const auto& row = r.rows[0];
  EXPECT_EQ(row[0].as_string(), "resident");
  EXPECT_EQ(row[1].as_string(), "1.x");
  // Nothing is stored for this database, so the writer and the minimum reader are null rather than
  // an empty text or a made-up version.
  EXPECT_TRUE(row[2].is(Value::Kind::Null));
  EXPECT_TRUE(row[3].is(Value::Kind::Null));
  EXPECT_EQ(row[4].as_string(), "2.1.5");
  // Columns 5 to 11, generation to pinnedBytes, are integers that must be 0 and not null. The hit
  // ratio in column 12 is a float, and comparing it with 0.0 also rules out NaN, which a division
  // of zero hits by zero reads would give.
  for (std::size_t i = 5; i < 12; ++i) EXPECT_EQ(row[i].as_int(), 0) << r.columns[i];
  EXPECT_EQ(row[12].as_float(), 0.0);
}

// A stored database names its engine and format, the versions of its
// storage record and the sizes of its pages and commit log.
TEST(StorageProcedure, StoredDatabasesReportTheirEngineAndSizes) {
  exec::install_cypher_executor();
  for (const auto& [engine, name] : {std::pair{StorageEngine::Paged, "paged"}, std::pair{StorageEngine::Hybrid, "hybrid"},
                                     std::pair{StorageEngine::Resident, "resident"}}) {
    const MapEnv env;
    DatabaseOptions o = DatabaseOptions::durable("/db", env);
    o.engine = engine;
    // Each engine gets a new file system, so the path /db can be the same in every round without
    // one engine opening the files of another.
    auto db = Database::open("films", std::move(o), std::nullopt, std::make_shared<FaultFileSystem>(), env);
    ASSERT_TRUE(db) << name << ": " << db.error().to_string();
    const auto run = [&](const std::string& text) {
      auto r = (*db)->run_autocommit(*parse_checked_query(text), {});
      EXPECT_TRUE(r) << text << ": " << r.error().to_string();
      return r ? *r : StatementResult{};
    };
    // Asked once before the first write, since the procedure has to answer for a store that holds
    // nothing yet.
    const StatementResult fresh = run("CALL qdb.storage()");
    ASSERT_EQ(fresh.rows.size(), 1u);
    EXPECT_EQ(fresh.rows[0][0].as_string(), std::string_view(name));
    run("CREATE (:Person {name: 'Ann'})");
    const StatementResult r = run("CALL qdb.storage()");
    ASSERT_EQ(r.rows.size(), 1u) << name;
    const auto& row = r.rows[0];
    EXPECT_EQ(row[0].as_string(), std::string_view(name));
    // The hybrid engine keeps its graph in memory beside a property store:
    // only the paged engine has a paged store with its format and cache.
    const bool paged = engine == StorageEngine::Paged;
    EXPECT_EQ(row[1].as_string(), std::string_view(paged ? "nimbrel" : "1.x")) << name;
    EXPECT_EQ(row[4].as_string(), "2.1.5");
    EXPECT_GT(row[8].as_int(), 0) << name << ": the commit log holds the write";
    if (paged) {
      EXPECT_GT(row[9].as_int(), 0) << name << ": a paged store has a cache";
      ASSERT_TRUE(row[2].is(Value::Kind::String)) << name << ": its storage record names its writer";
      EXPECT_EQ(row[2].as_string(), row[4].as_string()) << name;
      // Live pages are a part of the pages, so the two sizes may be equal but the live one can't
      // be larger.
      EXPECT_GE(row[6].as_int(), row[7].as_int()) << name;
    } else {
      // Column 8, logBytes, is left out of the zeros on purpose: these engines log the write as
      // well, and the check above wants it greater than 0.
      for (std::size_t i : {5, 6, 7, 9, 10, 11}) EXPECT_EQ(row[i].as_int(), 0) << name << " " << r.columns[i];
    }
    // Only the range is checked, because the ratio depends on how many reads the cache served. NaN
    // fails both comparisons, so it can't pass.
    const double ratio = row[12].as_float();
    EXPECT_TRUE(ratio >= 0.0 && ratio <= 1.0) << name << ": " << ratio;
  }
  install_statement_executor(nullptr);
}

TEST_F(BuiltinProcedures, IndexAndConstraintListings) {
  // Only embIdx is given a name. The others get one from their kind, label and properties, such as
  // range_Person_age or composite_Person_last_first. The statements are not in the order of the
  // listings, so the expected order has to come from sorting. Each one must succeed, as the lists
  // below are compared whole.
  for (const char* s : {"CREATE INDEX FOR (p:Person) ON (p.name)", "CREATE INDEX FOR (p:Person) ON (p.last, p.first)",
                        "CREATE RANGE INDEX FOR (p:Person) ON (p.age)", "CREATE INDEX FOR ()-[k:KNOWS]-() ON (k.since)",
                        "CREATE VECTOR INDEX embIdx FOR (d:Doc) ON (d.emb) OPTIONS {indexConfig: {`vector.dimensions`: 2}}",
                        "CREATE CONSTRAINT FOR (p:Person) REQUIRE (p.a, p.b) IS NODE KEY",
                        "CREATE CONSTRAINT FOR (n:Customer|Account) REQUIRE n.email IS UNIQUE",
                        "CREATE CONSTRAINT FOR ()-[r:RATED]-() REQUIRE r.stars IS :: INTEGER",
                        "CREATE CONSTRAINT FOR (p:Person) REQUIRE p.id IS UNIQUE"}) {
    auto r = run(s);
    ASSERT_TRUE(r) << s << ": " << r.error().to_string();
  }
  const StatementResult idx = rows("CALL db.indexes()");
  EXPECT_EQ(idx.columns, (std::vector<std::string>{"name", "type", "entityType", "labelsOrTypes", "properties"}));
  std::vector<std::string> listed;
  for (const auto& row : idx.rows) {
    std::string props;
    // Each property is followed by a semicolon, which keeps the order within a composite index
    // visible: it must stay last;first; as declared and not be sorted.
    for (const Value& p : row[4].as_list()) props += std::string(p.as_string()) + ";";
    listed.push_back(fmt::format("{} {} {} {} {}", row[0].as_string(), row[1].as_string(), row[2].as_string(),
                                 row[3].as_list()[0].as_string(), props));
  }
  // A uniqueness constraint keeps its equality index in the catalogue, so
  // its index is listed as well.
  EXPECT_EQ(listed, (std::vector<std::string>{
                        "composite_Person_last_first RANGE NODE Person last;first;",
                        "embIdx VECTOR NODE Doc emb;",
                        "index_Account_email RANGE NODE Account email;",
                        "index_Customer_email RANGE NODE Customer email;",
                        "index_Person_id RANGE NODE Person id;",
                        "index_Person_name RANGE NODE Person name;",
                        "range_Person_age RANGE NODE Person age;",
                        "rel_index_KNOWS_since RANGE RELATIONSHIP KNOWS since;",
                    }));
  // This listing shows the same catalogue in another form, ordered by label or type and then
  // property. It tells BTREE from RANGE where db.indexes() calls both RANGE, and it leaves out the
  // vector index, so there are seven lines here against eight above. The node key on a and b
  // appears in neither.
  const StatementResult show = rows("SHOW INDEXES");
  EXPECT_EQ(show.columns, (std::vector<std::string>{"label", "property", "type"}));
  std::vector<std::string> shown;
  for (const auto& row : show.rows) {
    shown.push_back(fmt::format("{}|{}|{}", row[0].as_string(), row[1].as_string(), row[2].as_string()));
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"Account|email|BTREE", "Customer|email|BTREE", "KNOWS|since|RELATIONSHIP",
                                             "Person|age|RANGE", "Person|id|BTREE", "Person|last, first|BTREE",
                                             "Person|name|BTREE"}));

  const StatementResult cons = rows("CALL db.constraints()");
  EXPECT_EQ(cons.columns, (std::vector<std::string>{"name", "description"}));
  std::vector<std::string> described;
  for (const auto& row : cons.rows) described.push_back(fmt::format("{}: {}", row[0].as_string(), row[1].as_string()));
  // The group constraint was declared for Customer|Account but is listed as Account|Customer, in
  // its name and its description alike: the labels are sorted, so the order they were written in
  // makes no difference.
  EXPECT_EQ(described,
            (std::vector<std::string>{
                "constraint_Person_id: CONSTRAINT ON ( n:Person ) ASSERT (n.id) IS UNIQUE",
                "group_unique_Account_Customer_email: CONSTRAINT ON ( n:Account|Customer ) ASSERT (n.email) IS UNIQUE",
                "node_key_Person_a_b: CONSTRAINT ON ( n:Person ) ASSERT (n.a, n.b) IS NODE KEY",
                "rel_type_RATED_stars: CONSTRAINT ON ()-[ r:RATED ]-() ASSERT (r.stars) IS :: INTEGER",
            }));
  const StatementResult show_c = rows("SHOW CONSTRAINTS");
  std::vector<std::string> shown_c;
  for (const auto& row : show_c.rows) {
    shown_c.push_back(fmt::format("{}|{}|{}", row[0].as_string(), row[1].as_string(), row[2].as_string()));
  }
  EXPECT_EQ(shown_c, (std::vector<std::string>{"Account|Customer|email|GROUP_UNIQUE", "Person|a, b|NODE_KEY",
                                               "Person|id|UNIQUE", "RATED|stars|RELATIONSHIP_PROPERTY_TYPE(INTEGER)"}));
}

TEST_F(BuiltinProcedures, EmptyListingsStillNameTheirColumns) {
  // The columns have to be there without a single row to take them from, so that a client can
  // still draw the header of an empty table.
  EXPECT_EQ(rows("SHOW INDEXES").columns, (std::vector<std::string>{"label", "property", "type"}));
  EXPECT_TRUE(rows("SHOW CONSTRAINTS").rows.empty());
  EXPECT_TRUE(rows("CALL db.indexes()").rows.empty());
  EXPECT_EQ(rows("CALL db.constraints()").columns, (std::vector<std::string>{"name", "description"}));
}

TEST_F(BuiltinProcedures, ChangeStreamProceduresOnADatabaseWithoutAStream) {
  const StatementResult status = rows("CALL qdb.stream.status()");
  EXPECT_EQ(status.columns, (std::vector<std::string>{"enabled", "state", "epoch", "earliest", "current", "bytes",
                                                      "retentionMs", "maxBytes", "beforeValues", "failure"}));
  ASSERT_EQ(status.rows.size(), 1u);
  // The status call answers on a database with no stream, with one row that says so, where
  // current() and earliest() fail. A caller can thus ask for the state without handling an error.
  EXPECT_FALSE(status.rows[0][0].as_bool());
  EXPECT_EQ(status.rows[0][1].as_string(), "off");
  for (std::size_t i = 2; i < 10; ++i) EXPECT_TRUE(status.rows[0][i].is(Value::Kind::Null)) << status.columns[i];

  // Uses run() and not error(), because the kind of the error and its stream kind are checked as
  // well as the text.
  auto current = run("CALL qdb.stream.current()");
  ASSERT_FALSE(current);
  EXPECT_EQ(current.error().kind(), EngineError::Kind::Stream);
  EXPECT_EQ(current.error().stream_kind(), StreamErrorKind::Disabled);
  EXPECT_EQ(current.error().text(), "database 'exec' has no change stream");
  EXPECT_EQ(run("CALL qdb.stream.earliest()").error().text(), "database 'exec' has no change stream");

  struct Case {
    std::string text;
    std::string message;
  };
  const std::string id(40, '0');
  // The database has no stream, yet most of these calls are refused for their arguments, so the
  // arguments are checked first. An id of 40 characters passes and one cut to 39 is malformed.
  // Only the last call gets as far as the missing stream: its id is well formed and a null limit
  // counts as none given.
  const std::vector<Case> cases = {
      {"CALL qdb.stream.read(1)", "qdb.stream.read(from [, limit]) needs a change id string"},
      {"CALL qdb.stream.read()", "qdb.stream.read(from [, limit]) needs a change id string"},
      {"CALL qdb.stream.read('" + id + "', 0)", "qdb.stream.read limit must be a positive integer"},
      {"CALL qdb.stream.read('" + id + "', -1)", "qdb.stream.read limit must be a positive integer"},
      {"CALL qdb.stream.read('" + id + "', 2.5)", "qdb.stream.read limit must be a positive integer"},
      {"CALL qdb.stream.read('" + id.substr(1) + "')", "malformed change id"},
      {"CALL qdb.stream.read('" + id + "', null)",
       "database 'exec' has no change stream; run ALTER DATABASE exec SET CHANGE STREAM ON"},
  };
  for (const Case& c : cases) EXPECT_EQ(error(c.text), c.message) << c.text;
}

// A running stream: its status row, its two positions and the events after
// a position, which appear only once a transaction commits.
TEST(StreamProcedures, AStreamReportsItsStatusAndReadsCommittedEvents) {
  exec::install_cypher_executor();
  const MapEnv env;
  DatabaseOptions o = DatabaseOptions::durable("/db", env);
  o.change_streams = true;
  auto opened = Database::open("films", std::move(o), std::nullopt, std::make_shared<FaultFileSystem>(), env);
  ASSERT_TRUE(opened) << opened.error().to_string();
  Database& db = **opened;
  ChangeStreamOptions options;
  // Seconds and nanoseconds: 1 s and 500,000,000 ns make the 1500 that retentionMs reports below.
  // The part under a second shows that the conversion doesn't drop it.
  options.retention = std::pair<std::uint64_t, std::uint32_t>{1, 500'000'000};
  // A size beyond 32 bits, which has to come back whole in maxBytes. The shift needs the 64-bit
  // operand, as moving a plain int by 40 places is undefined.
  options.max_bytes = std::uint64_t{1} << 40;
  ASSERT_TRUE(enable_change_stream(db, options));
  const auto run = [&](const std::string& text) {
    auto q = parse_checked_query(text);
    EXPECT_TRUE(q) << text;
    auto r = db.run_autocommit(*q, {});
    EXPECT_TRUE(r) << text << ": " << r.error().to_string();
    return r ? *r : StatementResult{};
  };

  const StatementResult status = run("CALL qdb.stream.status()");
  ASSERT_EQ(status.rows.size(), 1u);
  const auto& s = status.rows[0];
  EXPECT_TRUE(s[0].as_bool());
  EXPECT_EQ(s[1].as_string(), "running");
  EXPECT_EQ(s[2].as_string().size(), 16u);
  EXPECT_EQ(s[3].as_string().size(), 40u);
  EXPECT_EQ(s[4].as_string().size(), 40u);
  EXPECT_EQ(s[6].as_int(), 1500);
  EXPECT_EQ(s[7].as_int(), std::int64_t{1} << 40);
  EXPECT_FALSE(s[8].as_bool());
  EXPECT_TRUE(s[9].is(Value::Kind::Null));

  const StatementResult current = run("CALL qdb.stream.current() YIELD id, txId RETURN id, txId");
  ASSERT_EQ(current.rows.size(), 1u);
  EXPECT_EQ(current.rows[0][0].as_string(), s[4].as_string());
  // The last 8 of the 40 characters are all f, the highest hex digit, so no id with the same first
  // 32 characters sorts after this one.
  EXPECT_EQ(current.rows[0][0].as_string().substr(32), "ffffffff");
  // The position is taken before the CREATE below, so a read from it returns just what that
  // statement commits. The same read gives nothing now.
  const std::string from(current.rows[0][0].as_string());
  EXPECT_EQ(run("CALL qdb.stream.earliest()").rows.at(0).at(0).as_string(), s[3].as_string());
  EXPECT_TRUE(run("CALL qdb.stream.read('" + from + "')").rows.empty());

  run("CREATE (:Person {name: 'Ann'}), (:Person {name: 'Bo'})");
  // next_lsn() is the number the next log record will get, so one less is the last record of the
  // CREATE. The stream is flushed up to there before the read that must find both events.
  ASSERT_TRUE(change_stream_of(db)->flush(db.commit_log()->next_lsn() - 1));
  const StatementResult read = run("CALL qdb.stream.read('" + from + "')");
  EXPECT_EQ(read.columns, (std::vector<std::string>{"id", "txId", "seq", "lastInTx", "metadata", "event"}));
  ASSERT_EQ(read.rows.size(), 2u);
  EXPECT_EQ(read.rows[0][1].as_int(), read.rows[1][1].as_int());  // one transaction
  // The two nodes of one CREATE give two events with the same txId and consecutive seq, and only
  // the second is marked as the last of its transaction. A reader can tell from that mark when it
  // holds the whole transaction.
  EXPECT_EQ(read.rows[0][2].as_int() + 1, read.rows[1][2].as_int());
  EXPECT_FALSE(read.rows[0][3].as_bool());
  EXPECT_TRUE(read.rows[1][3].as_bool());
  EXPECT_TRUE(read.rows[1][5].is(Value::Kind::Map));
  // The limit counts events and not transactions: 1 cuts this transaction after the first of its
  // two events.
  EXPECT_EQ(run("CALL qdb.stream.read('" + from + "', 1)").rows.size(), 1u);
  // The last event's id is a position after which nothing is left.
  EXPECT_TRUE(run("CALL qdb.stream.read('" + std::string(read.rows[1][0].as_string()) + "')").rows.empty());
  // Closes the database while the executor is still installed. The reference `db` must not be used
  // from here on.
  opened->reset();
  install_statement_executor(nullptr);
}

TEST_F(BuiltinProcedures, ReplicationReadChecksItsArgumentsFirst) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The arguments are checked from left to right: the start, the maximum, then the options. An
  // unknown option and a known one with a bad value, such as an empty follower, get the same
  // message, which names the option at fault.
  const std::vector<Case> cases = {
      {"CALL qdb.replication.read(-1)", "qdb.replication.read(from, max) needs a non-negative LSN"},
      {"CALL qdb.replication.read('5')", "qdb.replication.read(from, max) needs a non-negative LSN"},
      {"CALL qdb.replication.read(0, 0)", "qdb.replication.read max must be a positive integer"},
      {"CALL qdb.replication.read(0, 1, 'x')", "qdb.replication.read options are a map: {follower: 'id', waitMs: 2000}"},
      {"CALL qdb.replication.read(0, 1, {timeout: 10})",
       "qdb.replication.read does not take the option `timeout` with that value; the options are follower (text) and "
       "waitMs (milliseconds)"},
      {"CALL qdb.replication.read(0, 1, {follower: ''})",
       "qdb.replication.read does not take the option `follower` with that value; the options are follower (text) and "
       "waitMs (milliseconds)"},
  };
  for (const Case& c : cases) EXPECT_EQ(error(c.text), c.message) << c.text;
  // Arguments that pass reach the frames, which this database does not keep.
  auto r = run("CALL qdb.replication.read(0, null, {follower: 'r1', waitMs: 60000}, 'ignored')");
  ASSERT_FALSE(r);
  // A null maximum and a surplus fourth argument both pass the checks, so what stops this call is
  // the database itself and not its arguments.
  EXPECT_EQ(r.error().kind(), EngineError::Kind::Forbidden);
}

TEST_F(BuiltinProcedures, IndexQueriesCheckTheirArguments) {
  struct Case {
    std::string text;
    std::string message;
  };
  // No index exists in this test, so an error about an argument shows that the arguments are
  // checked before the index is looked up. Only the well-formed calls with 'nope' get to the
  // lookup. Arguments count from 1, a missing one is reported like one of the wrong type, 2.0 is
  // no integer, and the procedure's name is echoed as typed. The spatial call differs: it checks
  // the number of arguments first, then the type.
  const std::vector<Case> cases = {
      {"CALL db.index.geo.nearest('p', point({x: 1, y: 2}), 'three')", "db.index.geo.nearest: argument 3 must be an integer"},
      {"CALL DB.INDEX.GEO.NEAREST(1, point({x: 1, y: 2}), 3)", "DB.INDEX.GEO.NEAREST: argument 1 must be a string"},
      {"CALL db.index.geo.withinDistance('p', 5, 1.0)", "db.index.geo.withinDistance: argument 2 must be a point"},
      {"CALL db.index.geo.withinDistance('p', point({x: 1, y: 2}))",
       "db.index.geo.withinDistance: argument 3 must be a number"},
      {"CALL db.index.geo.withinDistance('p', point({x: 1, y: 2}), -1)",
       "db.index.geo.withinDistance: argument 3 must be a non-negative distance"},
      {"CALL db.index.geo.nearest('nope', point({x: 1, y: 2}), 3)", "no point index named `nope`"},
      {"CALL db.index.vector.queryNodes('v', 2, 'x')", "db.index.vector.queryNodes: argument 3 must be a list of numbers"},
      {"CALL db.index.vector.queryNodes('v', 2.0, [1])", "db.index.vector.queryNodes: argument 2 must be an integer"},
      {"CALL db.index.vector.queryNodes('nope', 2, [1])", "no vector index named `nope`"},
      {"CALL db.index.spatial.intersects('s')",
       "Spatial.InvalidArgument: db.index.spatial.intersects requires index name and spatial value"},
      {"CALL db.index.spatial.intersects('s', 1, 2)",
       "Spatial.InvalidArgument: db.index.spatial.intersects requires index name and spatial value"},
      {"CALL db.index.spatial.intersects('s', 1)", "Spatial.TypeMismatch: query must be a spatial value"},
  };
  for (const Case& c : cases) EXPECT_EQ(error(c.text), c.message) << c.text;
}

TEST_F(BuiltinProcedures, PointQueriesSeeWhatTheViewSees) {
  ASSERT_TRUE(run("CREATE POINT INDEX pidx FOR (p:P) ON (p.loc)"));
  // Five points on a line at x = 0 to 4, with i equal to x. From x = 2 the distances are 2, 1, 0,
  // 1, 2, so the nearest three are i = 2, then 1 and 3 at the same distance.
  ASSERT_TRUE(run("UNWIND range(0, 4) AS i CREATE (:P {loc: point({x: i, y: 0}), i: i})"));
  const StatementResult near = rows("CALL db.index.geo.nearest('pidx', point({x: 2, y: 0}), 3) YIELD node, distance "
                                    "RETURN node.i AS i, distance");
  ASSERT_EQ(near.rows.size(), 3u);
  EXPECT_EQ(near.rows[0][0].as_int(), 2);
  EXPECT_EQ(near.rows[1][0].as_int(), 1);  // equal distances by ascending id
  EXPECT_EQ(near.rows[2][0].as_int(), 3);
  // Asking for zero neighbours is valid and gives no rows, not an error.
  EXPECT_TRUE(rows("CALL db.index.geo.nearest('pidx', point({x: 2, y: 0}), 0)").rows.empty());
  // The limit itself is within the distance.
  EXPECT_EQ(rows("CALL db.index.geo.withinDistance('pidx', point({x: 0, y: 0}), 2)").rows.size(), 3u);

  // A reader outside an open unit sees the committed points, not the
  // unit's moves.
  fx_.begin();
  // The unit is open, so run() puts both moves into it uncommitted. Point 0 leaves the circle of
  // radius 1 around the origin and point 4 enters it.
  ASSERT_TRUE(run("MATCH (p:P {i: 0}) SET p.loc = point({x: 100, y: 0})"));
  ASSERT_TRUE(run("MATCH (p:P {i: 4}) SET p.loc = point({x: 0.5, y: 0})"));
  const ReadContext outside = fx_.outside_unit();
  const exec::TxView view = fx_.view(&outside);
  auto hits = view.point_within_distance("pidx", GeoPoint{7203, {0, 0}}, 1.0);
  ASSERT_TRUE(hits) << hits.error().to_string();
  ASSERT_EQ(hits->size(), 2u);
  // Both views find two points, so the count alone can't tell them apart; the scores do. Outside,
  // the committed points at x = 0 and 1 give 0 and 1. Had the moves leaked out, the first score
  // would be 0.5.
  EXPECT_DOUBLE_EQ((*hits)[0].score, 0.0);
  EXPECT_DOUBLE_EQ((*hits)[1].score, 1.0);
  // Inside the unit, the moved points count.
  auto inside = fx_.view().point_within_distance("pidx", GeoPoint{7203, {0, 0}}, 1.0);
  ASSERT_TRUE(inside);
  ASSERT_EQ(inside->size(), 2u);
  // Point 4, now at x = 0.5, comes first, ahead of the unmoved point at x = 1, and point 0 is gone
  // from the answer.
  EXPECT_DOUBLE_EQ((*inside)[0].score, 0.5);
  fx_.rollback();
}

TEST_F(BuiltinProcedures, VectorQueriesRankAndRefuseAWrongDimension) {
  ASSERT_TRUE(run("CREATE VECTOR INDEX v FOR (d:Doc) ON (d.emb) OPTIONS {indexConfig: {`vector.dimensions`: 2, "
                  "`vector.similarity_function`: 'euclidean'}}"));
  ASSERT_TRUE(run("CREATE (:Doc {i: 1, emb: [0.0, 0.0]}), (:Doc {i: 2, emb: [1.0, 0.0]}), (:Doc {i: 3, emb: [0.0, 1.0]})"));
  const StatementResult r = rows("CALL db.index.vector.queryNodes('v', 3, [0.1, 0.0]) YIELD node, score "
                                 "RETURN node.i AS i, score");
  ASSERT_EQ(r.rows.size(), 3u);
  // From [0.1, 0.0] the distances are 0.1 to document 1, 0.9 to document 2 and about 1.005 to
  // document 3, so the order is fixed with no ties. Nearer means a higher score.
  EXPECT_EQ(r.rows[0][0].as_int(), 1);
  EXPECT_EQ(r.rows[1][0].as_int(), 2);
  EXPECT_GE(r.rows[0][1].as_float(), r.rows[1][1].as_float());
  // A negative count is taken as a request for nothing, not refused.
  EXPECT_TRUE(rows("CALL db.index.vector.queryNodes('v', -5, [0.1, 0.0])").rows.empty());
  // A huge k reserves nothing: it only caps the answer.
  EXPECT_EQ(rows("CALL db.index.vector.queryNodes('v', 9223372036854775807, [0.1, 0.0])").rows.size(), 3u);
  // The length of the query vector is compared with that of the index, and the message gives both
  // numbers, 2 and 3.
  EXPECT_EQ(error("CALL db.index.vector.queryNodes('v', 2, [1.0, 2.0, 3.0])"),
            "vector index `v` holds vectors of 2 dimensions; the query vector has 3");
}

TEST_F(BuiltinProcedures, FulltextSearchRescoresNodesTheViewSeesChanged) {
  ASSERT_TRUE(run("CREATE FULLTEXT INDEX ON :Doc(text)"));
  ASSERT_TRUE(run("CREATE (:Doc {i: 1, text: 'red apple'}), (:Doc {i: 2, text: 'green pear'})"));
  // A search without a matching index is refused, not answered with no rows, so a mistyped label
  // doesn't look like a search that found nothing.
  EXPECT_EQ(error("SEARCH :Nope(text) FOR 'x'"), "no full-text index on :Nope(text)");
  fx_.begin();
  // Inside the unit the word 'red' now stands in both documents, while the committed text of the
  // second is still 'green pear'.
  ASSERT_TRUE(run("MATCH (d:Doc {i: 2}) SET d.text = 'red pear'"));
  const ReadContext outside = fx_.outside_unit();
  auto before = fx_.view(&outside).fulltext_query("Doc", "text", "red", std::nullopt);
  ASSERT_TRUE(before) << before.error().to_string();
  // The reader outside the unit must find only 'red apple', and the view inside it must find both.
  // The same query thus gives 1 and then 2 hits.
  EXPECT_EQ(before->size(), 1u);
  auto after = fx_.view().fulltext_query("Doc", "text", "red", std::nullopt);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), 2u);
  fx_.rollback();
}

}  // namespace
}  // namespace qdb
