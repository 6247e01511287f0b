// The frames a source sends its read replicas, and the SHOW listings of the
// full-text, vector, point and spatial index declarations.
#include <gtest/gtest.h>

#include "changes/stream_access.h"
#include "db/database.h"
#include "db/schema.h"
#include "db_test_util.h"
#include "exec_test_util.h"
#include "query/exec/index_listings.h"
#include "query/exec/replication_frames.h"
#include "storage/commit_log.h"
#include "storage/fault_fs.h"
#include "storage/mutation_codec.h"

namespace qdb::exec {
namespace QDB_FILE_LOCAL {

using testing::ExecDb;
using testing::sv;

// Drives the replication reader against a durable database on a fault file system, and the index
// listings against an ExecDb that each test fills itself. The reader tests share one pattern: turn
// replication and the change stream on, note the newest log position, write nodes while recording
// each commit's position, flush the stream, then read from the noted position. The listing tests
// declare indexes out of order and compare whole tables. Both helpers here turn result cells into
// text so that those tables can be written as plain strings.
std::vector<std::string> texts(const std::vector<Value>& row) {
  std::vector<std::string> out;
  for (const Value& v : row) out.push_back(v.is(Value::Kind::String) ? std::string(v.as_string()) : v.to_text());
  return out;
}

// Column names are left out, and an integer 4 and a string "4" come out alike, so tests that care
// about either check it separately.
std::vector<std::vector<std::string>> rows_of(const ProcedureOutput& out) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& r : out.rows) rows.push_back(texts(r));
  return rows;
}

class ReplicationFramesTest : public ::testing::Test {
 protected:
  // The option only makes change streams possible: after this, replication is still disabled and
  // no stream exists, which the refusal test relies on. A failed open leaves db_ null, and gtest
  // then skips the test body.
  void SetUp() override {
    const MapEnv env;
    DatabaseOptions o = DatabaseOptions::durable("/db", env);
    o.change_streams = true;
    auto db = Database::open("films", std::move(o), std::nullopt, fs_, env);
    ASSERT_TRUE(db) << db.error().to_string();
    db_ = std::move(*db);
  }
  // The log reports the position it will hand out next, so one less is the newest commit. Read
  // straight after a write, it is that write's own position.
  std::uint64_t last_lsn() { return db_->commit_log()->next_lsn() - 1; }

  std::shared_ptr<FaultFileSystem> fs_ = std::make_shared<FaultFileSystem>();
  std::unique_ptr<Database> db_;
};

TEST_F(ReplicationFramesTest, RefusalsComeInTheirOrder) {
  // Both conditions are unmet here, so the Forbidden answer shows that the replication setting is
  // checked before the stream.
  const auto off = read_replication_frames(*db_, 0, 10);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().kind(), EngineError::Kind::Forbidden);
  testing::change_settings(*db_, [](DatabaseSettings& s) { s.replication_enabled = true; });
  const auto no_stream = read_replication_frames(*db_, 0, 10);
  ASSERT_FALSE(no_stream);
  EXPECT_EQ(no_stream.error().kind(), EngineError::Kind::Stream);
  EXPECT_NE(no_stream.error().to_string().find(
                "database 'films' has no change stream; run ALTER DATABASE films SET CHANGE STREAM ON"),
            std::string::npos);
}

// Transactions of 3 MiB each: an answer stops short of the byte cap, and
// asking again from its last frame goes on without a gap; a transaction
// larger than the cap still comes, alone.
TEST_F(ReplicationFramesTest, AnAnswerCarriesAtMostTheByteCap) {
  testing::change_settings(*db_, [](DatabaseSettings& s) { s.replication_enabled = true; });
  ASSERT_TRUE(enable_change_stream(*db_, ChangeStreamOptions{}));
  // Taken after the stream is enabled, so whatever enabling may log is not counted among the
  // expected transactions.
  const std::uint64_t start = last_lsn();
  std::vector<std::uint64_t> lsns;
  for (int i = 0; i < 12; ++i) {
    const std::string text(3 << 20, static_cast<char>('a' + i));
    ASSERT_TRUE(db_->create_node({"Blob"}, {{"text", sv(text)}}));
    lsns.push_back(last_lsn());
  }
  // The text alone exceeds the cap by 100 bytes, so no answer can hold this frame within it.
  ASSERT_TRUE(db_->create_node({"Blob"}, {{"text", sv(std::string(kMaxReplicationFrameBytes + 100, 'z'))}}));
  lsns.push_back(last_lsn());
  ASSERT_TRUE(change_stream_of(*db_)->flush(last_lsn()));

  std::vector<std::uint64_t> got;
  std::uint64_t at = start;
  // Ten answers at most: a reader that stops advancing fails the final comparison instead of
  // looping forever.
  for (int answer = 0; answer < 10 && got.size() < lsns.size(); ++answer) {
    // The frame limit of 4096 is far above the 13 transactions written, so only the byte cap can
    // cut an answer short.
    const auto r = read_replication_frames(*db_, at, 4096);
    ASSERT_TRUE(r) << r.error().to_string();
    const auto& frames = r->output.rows[0][3].as_list();
    // Also guards the dereference of last_position below, which is unset when an answer has no
    // frames.
    ASSERT_FALSE(frames.empty());
    std::size_t bytes = 0;
    for (const Value& f : frames) bytes += f.as_bytes().size();
    if (frames.size() > 1) {
      EXPECT_LE(bytes, kMaxReplicationFrameBytes) << "answer " << answer;
    }
    for (const Value& l : r->output.rows[0][2].as_list()) got.push_back(static_cast<std::uint64_t>(l.as_int()));
    // The position is exclusive, so passing the last one received resumes at the next transaction.
    // A skipped, repeated or reordered frame would make got differ from lsns.
    at = *r->last_position;
  }
  EXPECT_EQ(got, lsns);
}

TEST_F(ReplicationFramesTest, FramesAfterThePositionUpToTheLimit) {
  testing::change_settings(*db_, [](DatabaseSettings& s) { s.replication_enabled = true; });
  ASSERT_TRUE(enable_change_stream(*db_, ChangeStreamOptions{}));
  const std::uint64_t start = last_lsn();
  std::vector<std::uint64_t> lsns;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(db_->create_node({"Person"}, {{"name", sv("p" + std::to_string(i))}}));
    lsns.push_back(last_lsn());
  }
  ASSERT_TRUE(change_stream_of(*db_)->flush(last_lsn()));

  const auto two = read_replication_frames(*db_, start, 2);
  ASSERT_TRUE(two) << two.error().to_string();
  ASSERT_EQ(two->output.columns, (std::vector<std::string>{"epoch", "sourceLsn", "lsns", "frames"}));
  ASSERT_EQ(two->output.rows.size(), 1u);
  const auto& row = two->output.rows[0];
  EXPECT_EQ(row[0].as_string().size(), 16u);
  // sourceLsn is the source's newest commit, the fifth here, even though the limit let only two
  // frames through.
  EXPECT_EQ(row[1].as_int(), static_cast<std::int64_t>(lsns.back()));
  ASSERT_EQ(row[2].as_list().size(), 2u);
  EXPECT_EQ(row[2].as_list()[0].as_int(), static_cast<std::int64_t>(lsns[0]));
  EXPECT_EQ(row[2].as_list()[1].as_int(), static_cast<std::int64_t>(lsns[1]));
  EXPECT_EQ(two->last_position, lsns[1]);
  // Each frame decodes back to its transaction's mutations.
  const auto frame = row[3].as_list()[0].as_bytes();
  const auto decoded = decode_mutations(frame);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_FALSE(decoded->empty());

  // Being caught up is a success: one row with empty lists and no last position. The largest
  // possible position is accepted too, although adding one to it would wrap to zero.
  const auto latest = read_replication_frames(*db_, last_lsn(), 10);
  ASSERT_TRUE(latest);
  EXPECT_TRUE(latest->output.rows[0][2].as_list().empty());
  EXPECT_TRUE(latest->output.rows[0][3].as_list().empty());
  EXPECT_FALSE(latest->last_position);
  EXPECT_TRUE(read_replication_frames(*db_, std::numeric_limits<std::uint64_t>::max(), 10));
}

// An encoding of no mutations decodes to an empty list, which callers must be able to tell apart
// from a refused input.
TEST(MutationFrames, DecodingRefusesCountsBeyondTheBytes) {
  const std::uint8_t lying[] = {0x7F, 0x01};
  EXPECT_FALSE(decode_mutations(lying));
  const ByteBuf empty = encode_mutations({});
  const auto none = decode_mutations(std::span<const std::uint8_t>(empty.data(), empty.size()));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(IndexListings, EmptyCataloguesGiveTheColumns) {
  ExecDb db;
  EXPECT_EQ(list_fulltext_indexes(db.view()).columns, (std::vector<std::string>{"label", "property", "language"}));
  EXPECT_EQ(list_vector_indexes(db.view()).columns,
            (std::vector<std::string>{"name", "label", "property", "dimensions", "similarityFunction"}));
  EXPECT_TRUE(list_point_indexes(db.view()).rows.empty());
  EXPECT_EQ(list_spatial_indexes(db.view()).columns, (std::vector<std::string>{"name", "label", "property"}));
}

TEST(IndexListings, RowsSortByteWiseWithNames) {
  ExecDb db;
  Database& d = db.view().database();
  ASSERT_TRUE(d.schema().create_fulltext_index("Doc", "body", std::string("english")));
  ASSERT_TRUE(d.schema().create_fulltext_index("Doc", "body2", std::nullopt));
  ASSERT_TRUE(d.schema().create_fulltext_index("Doc", "abstract", std::nullopt));
  // Equal labels are ordered by property, and "body" precedes "body2" as its prefix. A declaration
  // without a language shows an empty string.
  EXPECT_EQ(rows_of(list_fulltext_indexes(db.view())),
            (std::vector<std::vector<std::string>>{
                {"Doc", "abstract", ""}, {"Doc", "body", "english"}, {"Doc", "body2", ""}}));

  ASSERT_TRUE(d.schema().create_point_index("b", "City", "loc"));
  ASSERT_TRUE(d.schema().create_point_index("a", "City", "loc"));
  ASSERT_TRUE(d.schema().create_point_index("Z", "City", "loc"));
  // Byte order puts the capital "Z" before "a"; a sort ignoring case would put it last.
  EXPECT_EQ(rows_of(list_point_indexes(db.view())),
            (std::vector<std::vector<std::string>>{{"Z", "City", "loc"}, {"a", "City", "loc"}, {"b", "City", "loc"}}));

  ASSERT_TRUE(d.schema().create_vector_index("v2", "Item", "emb", 8, 1));
  ASSERT_TRUE(d.schema().create_vector_index("v1", "Item", "emb", 4, 0));
  const ProcedureOutput v = list_vector_indexes(db.view());
  EXPECT_EQ(rows_of(v), (std::vector<std::vector<std::string>>{{"v1", "Item", "emb", "4", "cosine"},
                                                              {"v2", "Item", "emb", "8", "euclidean"}}));
  // The text comparison above cannot tell a number from its digits, so the kind of the dimensions
  // cell is checked here.
  EXPECT_TRUE(v.rows[0][3].is(Value::Kind::Int));

  // A label id the token dictionary does not hold shows as "?".
  const ProcedureOutput s = spatial_index_listing(
      db.view(), {{"shapes", {LabelId(4000), *db.view().prop_key_id("loc")}}, {"areas", {*db.view().label_id("City"), PropKeyId(4001)}}});
  // A missing property key shows as "?" just like a missing label. The rows are sorted by index
  // name, although "shapes" was passed first.
  EXPECT_EQ(rows_of(s),
            (std::vector<std::vector<std::string>>{{"areas", "City", "?"}, {"shapes", "?", "loc"}}));
}

TEST(IndexListings, ManyVectorIndexesSortLikeFew) {
  ExecDb db;
  Database& d = db.view().database();
  // 21 declarations, created in reverse: the merge sort's order.
  for (int i = 20; i >= 0; --i) {
    // Zero padding makes byte order match numeric order: without it, "v10" would sort before "v2".
    ASSERT_TRUE(d.schema().create_vector_index(fmt::format("v{:02}", i), "Item", "emb", 4, 0));
  }
  const ProcedureOutput v = list_vector_indexes(db.view());
  ASSERT_EQ(v.rows.size(), 21u);
  for (int i = 0; i <= 20; ++i) EXPECT_EQ(v.rows[i][0].as_string(), fmt::format("v{:02}", i));
}

}  // namespace
}  // namespace qdb::exec
