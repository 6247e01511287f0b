#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "db/checkpoint.h"
#include "db/database.h"
#include "db_test_util.h"
#include "storage/mutation_codec.h"
#include "storage/snapshot.h"
#include "storage/snapshot_writer.h"
#include "codec_samples.h"
#include "temp_dir.h"
#include "index/constraint_registry.h"
#include "index/fulltext_index.h"
#include "index/rel_index.h"
#include "store/bits.h"
#include "db/dumps.h"
#include "db/schema.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::iv;
using testing::node_image;
using testing::sv;
using testing::TempDir;

class DumpStreamTest : public ::testing::TestWithParam<StorageEngine> {
 protected:
  TempDir tmp_;
};

// The stream rebuilds the database from empty with the same ids, tokens,
// data and schema; nothing is emitted for a deleted id.
TEST_P(DumpStreamTest, TheStreamRebuildsTheSameDatabase) {
  std::vector<Mutation> stream;
  NodeId n0, n2;
  RelId r;
  {
    auto db = testing::must_open(tmp_ / "a", GetParam());
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->dumps().all_mutations()->empty());
    n0 = *db->create_node({"B"}, {{"k", iv(1)}});
    const NodeId n1 = *db->create_node({"A"}, {});
    n2 = *db->create_node({"C", "A"}, {{"k", iv(2)}, {"s", sv("x")}});
    ASSERT_TRUE(db->delete_node(n1));
    r = *db->create_rel("R", n0, n2, {{"w", iv(5)}});
    const LabelId a = *db->label_id("A");
    const PropKeyId k = *db->prop_key_id("k");
    ASSERT_TRUE(db->record_mutation(Mutation(Mutation::CreateNodeKeyConstraint{a, {k}})));
    ASSERT_TRUE(db->record_mutation(Mutation(Mutation::CreateUniqueConstraint{a, k})));
    ASSERT_TRUE(db->schema().create_fulltext_index("A", "s", std::nullopt));
    ASSERT_TRUE(db->schema().create_rel_index("R", "w"));
    auto all = db->dumps().all_mutations();
    ASSERT_TRUE(all) << all.error().to_string();
    stream = std::move(*all);
  }
  ASSERT_GE(stream.size(), 3u);
  EXPECT_EQ(stream[0], Mutation(Mutation::DefineLabel{"B"}));
  EXPECT_EQ(stream[1], Mutation(Mutation::DefineLabel{"A"}));
  EXPECT_EQ(stream[2], Mutation(Mutation::DefineLabel{"C"}));
  std::vector<std::size_t> kinds;
  for (const Mutation& m : stream) kinds.push_back(m.index());
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Mutation(Mutation::CreateNode{NodeId(0)}).index()), 2);
  const auto unique_at = std::find(kinds.begin(), kinds.end(), 15u);
  const auto node_key_at = std::find(kinds.begin(), kinds.end(), 21u);
  EXPECT_LT(unique_at, node_key_at);

  const std::string dir = tmp_ / "b";
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  ASSERT_TRUE(write_snapshot_tmp(*posix_file_system(), dir + "/snapshot.qdb", stream, 0));
  auto db = testing::must_open(dir, GetParam());
  ASSERT_TRUE(db);
  EXPECT_EQ(db->label_names(), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(*db->label_id("B"), LabelId(0));
  EXPECT_EQ((*node_image(*db, n0)).props.at("k"), iv(1));
  EXPECT_EQ((*node_image(*db, n2)).labels, (std::vector<std::string>{"A", "C"}));
  EXPECT_FALSE(db->node_labels(NodeId(1)));
  EXPECT_EQ(db->rel_record(r)->target, n2);
  EXPECT_TRUE(db->constraints().has_unique(*db->label_id("A"), *db->prop_key_id("k")));
  EXPECT_TRUE(db->fulltext_indexes().has_fulltext_index(*db->label_id("A"), *db->prop_key_id("s")));
  EXPECT_TRUE(db->rel_indexes().has_rel_index(*db->rel_type_id("R"), *db->prop_key_id("w")));
  auto again = db->dumps().all_mutations();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, stream);
}

// What a sink took, as bytes: a mutation given one by one is encoded here.
struct TakenStream {
  std::string bytes;
  std::uint64_t count = 0;
  std::uint64_t batches = 0;  // the encoded hand-overs
};

MutationSink taking_sink(TakenStream& out, bool encoded) {
  auto one = [&out](Mutation m) -> Result<> {
    ByteBuf b;
    encode_mutation(b, m);
    out.bytes.append(reinterpret_cast<const char*>(b.data()), b.size());
    ++out.count;
    return {};
  };
  if (!encoded) return MutationSink(one);
  return MutationSink(one, [&out](std::span<const std::uint8_t> bytes, std::uint64_t count) -> Result<> {
    out.bytes.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    out.count += count;
    ++out.batches;
    return {};
  });
}

// Read ahead on workers, the stream is the one read in order, for a sink
// that takes encoded batches and one that does not, over more batches than
// the workers hold at once, with deleted ids, values that go one by one
// and a schema; a resident checkpoint written from it is the image of that
// stream.
TEST_P(DumpStreamTest, ReadingAheadGivesTheStreamInOrder) {
  auto db = testing::must_open(tmp_ / "a", GetParam());
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->schema().create_index("A", "k"));
  ASSERT_TRUE(db->begin_unit());
  std::vector<NodeId> nodes;
  const std::string long_text(5000, 'l');
  for (std::int64_t i = 0; i < 20'500; ++i) {
    PropertyList props = {{"k", iv(i)}};
    if (i % 7 == 0) props.emplace_back("s", sv("text-" + std::to_string(i)));
    if (i % 4099 == 5) props.emplace_back("long", sv(long_text));
    if (i % 5003 == 9) props.emplace_back("list", Value::list({iv(i), sv("x")}));
    if (i == 12'345) props.emplace_back("at", testing::spatial_point(1, 2));
    auto n = db->create_node(i % 3 == 0 ? std::vector<std::string>{"A", "B"} : std::vector<std::string>{"A"}, props);
    ASSERT_TRUE(n) << n.error().to_string();
    nodes.push_back(*n);
  }
  for (std::size_t i = 1; i < 3000; ++i) {
    ASSERT_TRUE(db->create_rel("R", nodes[i - 1], nodes[i], i % 2 ? PropertyList{{"w", iv(1)}} : PropertyList{}));
  }
  ASSERT_TRUE(db->commit_unit());
  for (std::size_t i = 0; i < nodes.size(); i += 997) ASSERT_TRUE(db->delete_node(nodes[i]));

  const DatabaseAccessor reach = [&](const std::function<Result<>(Database&)>& step) { return step(*db); };
  for (const bool encoded : {true, false}) {
    auto view = db->dumps().begin_dump_view(false);
    ASSERT_TRUE(view && *view);
    TakenStream plain;
    TakenStream ahead;
    ASSERT_TRUE(Dumps::stream_dump_view(reach, **view, taking_sink(plain, encoded)));
    const auto read = db->dumps().stream_dump_view_ahead(**view, taking_sink(ahead, encoded), encoded ? 4 : 1);
    db->dumps().end_read_snapshot(**view);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(ahead.count, plain.count) << encoded;
    EXPECT_TRUE(ahead.bytes == plain.bytes) << encoded;
    EXPECT_EQ(ahead.batches, plain.batches) << encoded;
    if (encoded && GetParam() == StorageEngine::Resident) {
      EXPECT_GE(ahead.batches, 24u);
    }
  }

  if (GetParam() != StorageEngine::Resident) return;
  const auto all = db->dumps().all_mutations();
  ASSERT_TRUE(all);
  ASSERT_TRUE(db->checkpoints().checkpoint());
  const auto file = posix_file_system()->read_file(tmp_ / "a/snapshot.qdb");
  ASSERT_TRUE(file);
  const auto parsed = parse_snapshot_bytes(*file);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_TRUE(*file == encode_mutations(*all, parsed->watermark));
}

INSTANTIATE_TEST_SUITE_P(Engines, DumpStreamTest,
                         ::testing::Values(StorageEngine::Resident, StorageEngine::Hybrid, StorageEngine::Paged),
                         [](const auto& info) { return std::string(testing::engine_env_name(info.param)); });

}  // namespace
}  // namespace qdb
