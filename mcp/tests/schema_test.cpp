/*
 * Checks how a graph's schema is read over a driver connection and turned into the JSON given to a
 * caller. get_schema fills a SchemaResults with metadata, index and constraint rows, and
 * schema_answer converts that into the answer. The SchemaAnswer tests build such results by hand
 * and need no connection. The GetSchema tests run the real call, first against a scripted server
 * that fails it, then against a real server. Most comparisons use compact() text, so the order of
 * members is checked along with their values.
 */
#include "schema.h"

#include <gtest/gtest.h>

#include "driver_test_util.h"
#include "format.h"

namespace qdb::mcp {
namespace QDB_FILE_LOCAL {

using namespace std::chrono_literals;
using namespace driver;
using driver::testing::framed;
using driver::testing::read_framed;
using driver::testing::send_all;

ClientValue t(const char* s) { return ClientValue::from_str(s); }
ClientValue i(std::int64_t v) { return ClientValue::integer(v); }
// Despite the name, yes(false) builds a false boolean, which PropertyTexts needs to show that a
// flag set to false adds no word.
ClientValue yes(bool v = true) { return ClientValue::boolean(v); }
ClientValue list(std::vector<ClientValue> items) { return ClientValue(ClientList(std::move(items))); }
ClientValue map(ClientMap m) { return ClientValue(std::move(m)); }

// Mirrors the shape of the metadata result: a single record whose "value" column holds one map,
// keyed by label or relationship type. Index and constraint rows stay empty.
SchemaResults with_meta(ClientMap meta) {
  SchemaResults r;
  r.metadata.fields = {"value"};
  r.metadata.records.push_back({{"value", map(std::move(meta))}});
  return r;
}

TEST(SchemaAnswer, EmptyDatabaseKeepsMemberOrder) {
  // There is not even a metadata record here, and the answer still has all its sections, so a
  // reader can rely on them. "database" is the exception: it appears between "patterns" and
  // "indexes" only when a name is given.
  const SchemaResults none;
  EXPECT_EQ(compact(schema_answer(none, "")), R"({"nodes":{},"relationships":{},"patterns":[],"indexes":[],"constraints":[]})");
  EXPECT_EQ(compact(schema_answer(none, "films")),
            R"({"nodes":{},"relationships":{},"patterns":[],"database":"films","indexes":[],"constraints":[]})");
  // A metadata value of another kind is read as empty metadata.
  SchemaResults odd;
  odd.metadata.records.push_back({{"value", i(7)}});
  EXPECT_EQ(compact(schema_answer(odd, "")), compact(schema_answer(none, "")));
}

TEST(SchemaAnswer, MetadataEntries) {
  struct Case {
    const char* what;
    ClientMap meta;
    const char* nodes;
    const char* relationships;
    const char* patterns;
  };
  // Only the exact text "relationship" files an entry under relationships; any other type, or
  // none, makes it a node. A count has to be an integer, so 3.0 is read as 0. In the last case
  // KNOWS, VISITS and WORKS_AT have the direction "out" and give patterns, while "in", "OUT" and a
  // missing direction give none. For VISITS the label 4 is dropped, leaving "(:City|Town)", and an
  // empty label list gives "()".
  const Case cases[] = {
      {"node without properties", {{"A", map({{"type", t("node")}, {"count", i(3)}})}}, R"({"A":{"count":3,"properties":{}}})",
       "{}", "[]"},
      {"float count", {{"A", map({{"type", t("node")}, {"count", ClientValue::float64(3.0)}})}},
       R"({"A":{"count":0,"properties":{}}})", "{}", "[]"},
      {"capital R is a label", {{"R", map({{"type", t("Relationship")}, {"count", i(1)}})}},
       R"({"R":{"count":1,"properties":{}}})", "{}", "[]"},
      {"relationship reads only count and properties",
       {{"KNOWS", map({{"type", t("relationship")},
                       {"count", i(2)},
                       {"labels", list({t("X")})},
                       {"properties", map({{"since", map({{"type", t("INTEGER")}})}})}})}},
       "{}", R"({"KNOWS":{"count":2,"properties":{"since":"INTEGER"}}})", "[]"},
      {"labels without text", {{"A", map({{"labels", list({i(1)})}})}}, R"({"A":{"count":0,"properties":{}}})", "{}",
       "[]"},
      {"also labelled keeps texts in order",
       {{"A", map({{"labels", list({t("Z"), i(1), t("B")})}})}},
       R"({"A":{"count":0,"properties":{},"also_labelled":["Z","B"]}})", "{}", "[]"},
      {"entries that are not maps are skipped", {{"A", i(1)}, {"B", map({})}}, R"({"B":{"count":0,"properties":{}}})",
       "{}", "[]"},
      {"outgoing patterns only",
       {{"Person",
         map({{"type", t("node")},
              {"relationships",
               map({{"KNOWS", map({{"direction", t("out")}, {"labels", list({t("Person")})}})},
                    {"LIVES_IN", map({{"direction", t("in")}, {"labels", list({t("City")})}})},
                    {"NEAR", map({{"direction", t("OUT")}, {"labels", list({t("City")})}})},
                    {"OWNS", map({{"labels", list({t("Car")})}})},
                    {"VISITS", map({{"direction", t("out")}, {"labels", list({t("City"), i(4), t("Town")})}})},
                    {"WORKS_AT", map({{"direction", t("out")}, {"labels", list({})}})}})}})}},
       R"({"Person":{"count":0,"properties":{}}})", "{}",
       R"j(["(:Person)-[:KNOWS]->(:Person)","(:Person)-[:VISITS]->(:City|Town)","(:Person)-[:WORKS_AT]->()"])j"},
  };
  for (const auto& c : cases) {
    // The maps hold one or two entries each, so a case exercises one rule and `what` names it in a
    // failure.
    const Json answer = schema_answer(with_meta(c.meta), "");
    EXPECT_EQ(compact(answer["nodes"]), c.nodes) << c.what;
    EXPECT_EQ(compact(answer["relationships"]), c.relationships) << c.what;
    EXPECT_EQ(compact(answer["patterns"]), c.patterns) << c.what;
  }
}

TEST(SchemaAnswer, PropertyTexts) {
  // A flag counts only as a boolean true: the text "true" on "b" adds nothing, nor does the false
  // on "a". A type that is not text is read as empty, so "c" becomes " unique" with the separating
  // space still in front. An entry that is not a map, such as "d", becomes null and is not
  // skipped.
  const ClientMap props{
      {"a", map({{"type", t("STRING")}, {"indexed", yes()}, {"unique", yes(false)}, {"existence", yes()}})},
      {"b", map({{"type", t("INTEGER")}, {"indexed", t("true")}})},
      {"c", map({{"type", i(5)}, {"unique", yes()}})},
      {"d", t("STRING")},
      {"e", map({{"type", t("FLOAT")}, {"existence", yes()}, {"unique", yes()}, {"indexed", yes()}})},
  };
  // The words follow a fixed order, indexed, unique, required, whatever the order in the map: "e"
  // lists existence first and still ends in "required".
  EXPECT_EQ(compact(property_texts(props)),
            R"({"a":"STRING indexed required","b":"INTEGER","c":" unique","d":null,"e":"FLOAT indexed unique required"})");
}

TEST(SchemaAnswer, IndexAndConstraintRows) {
  // "on" is built as a colon, the labels joined with "|", and the properties in brackets. The
  // empty second row yields ":()" and empty texts, so a missing column does not fail the call. In
  // the third, the number among the labels is dropped and the entity is only lower-cased, not
  // checked against known values.
  const std::vector<ClientMap> indexes{
      {{"name", t("person_name")},
       {"type", t("RANGE")},
       {"labelsOrTypes", list({t("Person")})},
       {"properties", list({t("name"), t("age")})},
       {"entityType", t("NODE")}},
      {},
      {{"name", i(1)}, {"labelsOrTypes", list({t("A"), i(2), t("B")})}, {"entityType", t("Relationship_X")}},
  };
  EXPECT_EQ(compact(index_entries(indexes)),
            R"j([{"name":"person_name","type":"RANGE","on":":Person(name, age)","entity":"node"},)j"
            R"j({"name":"","type":"","on":":()","entity":""},)j"
            R"j({"name":"","type":"","on":":A|B()","entity":"relationship_x"}])j");
  // Unlike index rows, a constraint row is passed on with its own column names and values. Its
  // members come out in alphabetical order, not in the order written here.
  const std::vector<ClientMap> constraints{
      {{"type", t("UNIQUENESS")}, {"name", t("u")}, {"labelsOrTypes", list({t("Person")})}},
  };
  EXPECT_EQ(compact(constraint_entries(constraints)), R"([{"labelsOrTypes":["Person"],"name":"u","type":"UNIQUENESS"}])");
  // Shows that schema_answer puts the rows through the same two functions, so the details pinned
  // above hold for the whole answer.
  SchemaResults r;
  r.indexes.records = indexes;
  r.constraints.records = constraints;
  const Json answer = schema_answer(r, "films");
  EXPECT_EQ(answer["indexes"], index_entries(indexes));
  EXPECT_EQ(answer["constraints"], constraint_entries(constraints));
}

std::string body_of(const PackValue& v) {
  std::string out;
  v.encode(out);
  return out;
}
// Builds a whole server message: a structure with the given tag and one map as its only field,
// framed for the wire.
std::string reply(std::uint8_t tag, PackValue::Map m) {
  return framed(body_of(PackValue::structure(tag, {PackValue::map(std::move(m))})));
}

// A server that accepts BEGIN and fails the first statement; records the
// BEGIN and every statement it receives until the client goes away.
TEST(GetSchema, FailingMetadataStatementStopsTheCall) {
  // Declared outside the block because the server's handler writes to it by reference. It is
  // compared only after the connection and then the server have been destroyed, in that order.
  std::vector<std::string> seen;
  {
    driver::testing::ScriptedServer server([&](int fd) {
      // A Bolt client opens with 20 bytes: a four-byte preamble and four version proposals of four
      // bytes each. The reply picks version 4.4.
      char hs[20];
      if (!driver::testing::recv_exact(fd, hs, 20) || !send_all(fd, driver::testing::unhex("00 00 04 04"))) return;
      // Once set it stays set, like a Bolt session in the failed state: later messages are
      // answered with 0x7E, ignored, where earlier ones got 0x70, success.
      bool failed = false;
      for (;;) {
        const std::string msg = read_framed(fd);
        if (msg.empty()) return;
        PackReader r(msg);
        auto v = PackValue::decode(r);
        const auto& st = std::get<PackStruct>(v->rep());
        // The first field of a RUN message is the statement text. It is recorded before the
        // failure check, so a statement sent after the failed one would show up in `seen` too.
        if (st.signature == kRun) seen.push_back(std::get<std::string>(st.fields[0].rep()));
        if (st.signature == kBegin) seen.push_back("BEGIN");
        if (st.signature == kRun && !failed) {
          failed = true;
          if (!send_all(fd, reply(0x7F, {{"code", PackValue::string("Neo.ClientError.Procedure.ProcedureNotFound")},
                                          {"message", PackValue::string("no such procedure")}})))
            return;
          continue;
        }
        if (!send_all(fd, failed ? reply(0x7E, {}) : reply(0x70, {}))) return;
      }
    });
    auto conn = DriverConnection::connect(server.uri(), "alice", "pw", "", 30s, 60s);
    ASSERT_TRUE(conn.has_value()) << conn.error().describe();
    auto r = get_schema(*conn);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ToolError::Kind::Database);
    EXPECT_EQ(r.error().text(), "Neo.ClientError.Procedure.ProcedureNotFound: no such procedure");
    // After a failure the connection is given up with its transaction still open on it.
    // AgainstTheServer checks the opposite for a call that succeeds.
    EXPECT_TRUE(conn->is_closed());
  }
  // The exact list matters: a third entry would mean that the index or constraint statement was
  // still sent after the metadata had failed.
  EXPECT_EQ(seen, (std::vector<std::string>{"BEGIN", std::string(kSchemaMetaStatement)}));
}

// Against the project's own server: the index and constraint listings have
// the columns the answer reads, and the whole call describes the graph
// without leaving a transaction open.
TEST(GetSchema, AgainstTheServer) {
  driver::testing::TestServer server;
  ASSERT_NE(server.port(), 0);
  // Each call opens a session of its own, which the last step needs to look at the graph from
  // outside the first one.
  const auto connect = [&] { return DriverConnection::connect(server.uri(), "neo4j", "secretpass", "", 30s, 60s); };
  auto conn = connect();
  ASSERT_TRUE(conn.has_value()) << conn.error().describe();
  // These statements fix the numbers expected below: two Person nodes, one KNOWS relationship, an
  // index on name and a constraint on key.
  for (const char* statement : {"CREATE (:Person {name: 'a'})-[:KNOWS]->(:Person {name: 'b'})",
                                "CREATE INDEX person_name FOR (p:Person) ON (p.name)",
                                "CREATE CONSTRAINT person_key FOR (p:Person) REQUIRE p.key IS UNIQUE"}) {
    auto r = conn->run(statement, {}, 10);
    ASSERT_TRUE(r.has_value()) << statement << ": " << r.error().describe();
  }
  SchemaResults rows;
  // Runs the two listing statements on their own, each into its member of `rows`. The metadata
  // stays empty, so `answer` is used only for its index and constraint sections.
  for (auto [statement, out] : {std::pair{kSchemaIndexStatement, &rows.indexes},
                                std::pair{kSchemaConstraintStatement, &rows.constraints}}) {
    auto r = conn->run(statement, {}, kSchemaRowLimit);
    ASSERT_TRUE(r.has_value()) << statement << ": " << r.error().describe();
    *out = std::move(*r);
  }
  const Json answer = schema_answer(rows, "");
  bool index_found = false;
  for (const auto& e : answer["indexes"]) {
    // Searches all rows and does not expect a position or a number, as the server may list further
    // indexes beside the one created here.
    index_found = index_found || (e["type"] == "RANGE" && e["on"] == ":Person(name)" && e["entity"] == "node");
  }
  EXPECT_TRUE(index_found) << compact(answer);
  bool constraint_found = false;
  for (const auto& e : answer["constraints"]) {
    // Constraint rows keep the server's own columns, so one may be missing. value() then gives
    // null, which simply does not match, where indexing a constant object needs the member to
    // exist.
    constraint_found = constraint_found || (e.value("label", Json()) == "Person" && e.value("property", Json()) == "key");
  }
  EXPECT_TRUE(constraint_found) << compact(answer);

  auto schema = get_schema(*conn);
  ASSERT_TRUE(schema.has_value()) << schema.error().text();
  EXPECT_FALSE(conn->is_closed());
  const Json full = schema_answer(*schema, "");
  EXPECT_EQ(full["nodes"]["Person"]["count"], 2) << compact(full);
  EXPECT_TRUE(full["nodes"]["Person"]["properties"].contains("name")) << compact(full);
  EXPECT_EQ(full["relationships"]["KNOWS"]["count"], 1) << compact(full);
  EXPECT_EQ(compact(full["patterns"]), R"j(["(:Person)-[:KNOWS]->(:Person)"])j") << compact(full);
  // get_schema gathers these rows itself, so they have to equal those fetched separately above.
  // Nothing may change the schema between the two.
  EXPECT_EQ(full["indexes"], answer["indexes"]) << compact(full);
  EXPECT_EQ(full["constraints"], answer["constraints"]) << compact(full);
  // The call's read transaction is gone: a new session sees the same two nodes.
  auto again = connect();
  ASSERT_TRUE(again.has_value()) << again.error().describe();
  auto count = again->run("MATCH (n) RETURN count(n) AS c", {}, 1);
  ASSERT_TRUE(count.has_value()) << count.error().describe();
  EXPECT_EQ(count->records.at(0).at("c"), ClientValue::integer(2));
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::mcp
