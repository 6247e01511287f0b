/*
 * Checks that the mutation list a database gives of itself is enough to build an equal one. A
 * first database is filled and closed, its list is written as the snapshot file of an empty
 * directory, and a second database opened there must show the same ids, data and schema. The
 * second database's own list must then equal the first, order included.
 */
#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db_test_util.h"
#include "storage/snapshot_writer.h"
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
    // The scope closes the first database before the second opens; only the moved-out stream and
    // the ids outlive it.
    auto db = testing::must_open(tmp_ / "a", GetParam());
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->dumps().all_mutations()->empty());
    n0 = *db->create_node({"B"}, {{"k", iv(1)}});
    const NodeId n1 = *db->create_node({"A"}, {});
    n2 = *db->create_node({"C", "A"}, {{"k", iv(2)}, {"s", sv("x")}});
    // Deleting the middle node leaves a gap at id 1, so the copy shows whether ids are kept or
    // handed out anew.
    ASSERT_TRUE(db->delete_node(n1));
    r = *db->create_rel("R", n0, n2, {{"w", iv(5)}});
    const LabelId a = *db->label_id("A");
    const PropKeyId k = *db->prop_key_id("k");
    // The node key is recorded ahead of the unique constraint on purpose: the stream must list
    // them the other way round, as the position check below asks.
    ASSERT_TRUE(db->record_mutation(Mutation(Mutation::CreateNodeKeyConstraint{a, {k}})));
    ASSERT_TRUE(db->record_mutation(Mutation(Mutation::CreateUniqueConstraint{a, k})));
    ASSERT_TRUE(db->schema().create_fulltext_index("A", "s", std::nullopt));
    ASSERT_TRUE(db->schema().create_rel_index("R", "w"));
    auto all = db->dumps().all_mutations();
    ASSERT_TRUE(all) << all.error().to_string();
    stream = std::move(*all);
  }
  ASSERT_GE(stream.size(), 3u);
  // Labels come in the order they were first used: B, then A, then C, since the third node's A was
  // known by then.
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
  // The names come back sorted, but the ids keep the order of definition, so B is still 0.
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

INSTANTIATE_TEST_SUITE_P(Engines, DumpStreamTest,
                         ::testing::Values(StorageEngine::Resident, StorageEngine::Hybrid, StorageEngine::Paged),
                         [](const auto& info) { return std::string(testing::engine_env_name(info.param)); });

}  // namespace
}  // namespace qdb
