// What the sessions use to answer procedures themselves: a statement that is
// one CALL in evaluated form, YIELD resolution, and the one row a streamed
// dump or snapshot becomes.
#include <gtest/gtest.h>

#include "exec_test_util.h"
#include "query/exec/session_calls.h"
#include "query/exec/yield_resolution.h"
#include "query/parser/statement.h"

namespace qdb::exec {
namespace QDB_FILE_LOCAL {

// Parses a statement and asks single_procedure_call about it, which gives a test three outcomes:
// an error, an empty optional for a statement that is declined, or the call with its arguments
// evaluated. A parse failure leaves through QDB_TRY and looks like any other error here. The
// streaming test passes such calls on to streamed_procedure_of, while the YIELD and dump_chunk_row
// checks build their inputs by hand.
Result<std::optional<SingleProcedureCall>> call_of(const std::string& text, const Params& params = {}) {
  Query q = QDB_TRY(parse_query(text));
  return single_procedure_call(q, params);
}

TEST(SessionCalls, SingleCallsAreEvaluatedAndOthersDeclined) {
  const auto c = call_of("CALL qdb.Replication.Followers($x, 1 + 2) YIELD follower AS f", {{"x", testing::sv("a")}});
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->name, "qdb.replication.followers");
  ASSERT_EQ((*c)->args.size(), 2u);
  EXPECT_EQ((*c)->args[1].as_int(), 3);
  ASSERT_TRUE((*c)->yields);
  // Declining is a success holding an empty optional, so the result is asserted before it is
  // dereferenced.
  for (const std::string text : {"CALL p() RETURN 1", "CALL p() UNION CALL p()", "RETURN 1"}) {
    const auto d = call_of(text);
    ASSERT_TRUE(d) << text;
    EXPECT_FALSE(*d) << text;
  }
  // $x has no value here either, yet the WHERE filter is the error reported.
  const auto where = call_of("CALL p($x) YIELD a WHERE a > 1");
  ASSERT_FALSE(where);
  EXPECT_EQ(where.error().text(), "procedure `p` does not support a WHERE filter");
  EXPECT_FALSE(call_of("CALL p(n.x)"));
}

TEST(SessionCalls, YieldItemsSelectColumnsByExactName) {
  const std::vector<std::string> columns = {"follower", "lag"};
  const std::vector<YieldItem> items = {{"lag", std::nullopt}, {"follower", std::string("f")}, {"lag", std::string("l2")}};
  const auto sel = resolve_yields("qdb.replication.followers", columns, items);
  ASSERT_TRUE(sel);
  // Positions index `columns` in item order: lag is 1, follower is 0, and lag may repeat under a
  // second name.
  EXPECT_EQ(sel->positions, (std::vector<std::size_t>{1, 0, 1}));
  EXPECT_EQ(sel->names, (std::vector<std::string>{"lag", "f", "l2"}));
  const std::vector<YieldItem> wrong = {{"Follower", std::nullopt}};
  EXPECT_EQ(resolve_yields("p", columns, wrong).error().text(), "procedure `p` does not yield `Follower`");
}

TEST(SessionCalls, StreamedOutputsBecomeOneRow) {
  using R = StreamedRequest::Kind;
  using O = StreamedOutput::Kind;
  // Errors, declined statements and calls that are not streamed all collapse to nullopt.
  const auto req = [](const std::string& text) {
    auto c = call_of(text);
    return c && *c ? streamed_procedure_of(**c) : std::nullopt;
  };
  EXPECT_EQ(req("CALL qdb.dump()")->kind, R::DumpToClient);
  // Unescaped twice: the C++ literal leaves two backslashes, the query's string literal leaves
  // one.
  EXPECT_EQ(req("CALL qdb.dump('a\\\\b.dump')")->path, "a\\b.dump");
  EXPECT_EQ(req("CALL qdb.DumpToBackup()")->kind, R::DumpToBackup);
  EXPECT_EQ(req("CALL qdb.replication.snapshot('r1')")->kind, R::ReplicationSnapshot);
  EXPECT_FALSE(req("CALL qdb.dump(1)"));
  EXPECT_FALSE(req("CALL db.labels()"));

  const auto data = dump_chunk_row({R::DumpToClient, {}}, StreamedOutput{O::Data, {1, 2, 3}, {}, 0, 0, std::nullopt});
  ASSERT_TRUE(data);
  EXPECT_EQ(data->columns, std::vector<std::string>{"data"});
  EXPECT_EQ(data->rows[0][0].as_bytes().size(), 3u);
  const auto path = dump_chunk_row({R::DumpToPath, "c:\\d\\x.dump"}, StreamedOutput{O::Path, {}, {}, 0, 0, std::nullopt});
  EXPECT_EQ(path->rows[0][0].as_string(), "c:\\d\\x.dump");  // as the request gave it
  StreamedOutput backup{O::Backup, {}, {}, 0, 0, std::nullopt};
  // Unlike the path request above, the output's own path is reported, with backslashes turned into
  // slashes.
  backup.path = "b\\k\\x.dump";
  backup.bytes = 12;
  const auto b = dump_chunk_row({R::DumpToBackup, {}}, backup);
  EXPECT_EQ(b->columns, (std::vector<std::string>{"path", "bytes"}));
  EXPECT_EQ(b->rows[0][0].as_string(), "b/k/x.dump");
  EXPECT_EQ(b->rows[0][1].as_int(), 12);
  StreamedOutput snap{O::Snapshot, {}, {}, 0, 0, std::nullopt};
  snap.path = "s\\n";
  // 2^64 - 1 does not fit a signed integer; the row must hold INT64_MAX, not a wrapped -1.
  snap.bytes = ~std::uint64_t{0};
  snap.lsn = 7;
  const auto s = dump_chunk_row({R::ReplicationSnapshot, {}}, snap);
  EXPECT_EQ(s->columns, (std::vector<std::string>{"path", "bytes", "lsn", "epoch"}));
  EXPECT_EQ(s->rows[0][1].as_int(), INT64_MAX);
  EXPECT_TRUE(s->rows[0][3].is(Value::Kind::Null));
  // The epoch becomes text, 255 being ff padded to 16 hex digits; unset, it was null.
  snap.epoch = 255;
  EXPECT_EQ(dump_chunk_row({R::ReplicationSnapshot, {}}, snap)->rows[0][3].as_string(), "00000000000000ff");
  // A Snapshot output cannot answer a DumpToClient request, so the mismatch is an error, not a
  // row.
  EXPECT_EQ(dump_chunk_row({R::DumpToClient, {}}, snap).error().text(), "dump produced the wrong kind of output");
}

}  // namespace
}  // namespace qdb::exec
