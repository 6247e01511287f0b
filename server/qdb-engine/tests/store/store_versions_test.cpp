/*
 * Exercises the store of old versions that lets readers at an earlier snapshot see the state
 * before later commits. record files the state a key had before a commit; a lookup with a snapshot
 * returns the oldest version whose commit is later, or null when the live state applies. The tests
 * also follow what hangs on those versions: the per-node and per-label lists, the byte count, and
 * the deleted nodes and relationships that prune hands back once no reader needs them.
 */
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "store/versions.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

const VersionKey kNode5 = VersionKey::node(NodeId(5));

// Hash set order is not fixed, so the ids are sorted before comparing.
std::vector<NodeId> sorted(const std::unordered_set<NodeId>& s) {
  std::vector<NodeId> v(s.begin(), s.end());
  std::ranges::sort(v);
  return v;
}

TEST(VersionsTest, NodeCreatedAndDeleted) {
  Versions vs;
  // The state recorded is the one before the commit: absent before 5, present before 8. A snapshot
  // of 6 therefore gets the version of commit 8 and sees the node.
  vs.record(5, kNode5, VersionState::node(false));
  vs.record(8, kNode5, VersionState::node(true));
  // A reader decides by the oldest version replaced after its snapshot.
  EXPECT_FALSE(vs.visible_version(kNode5, 4)->state.present);
  EXPECT_TRUE(vs.visible_version(kNode5, 6)->state.present);
  EXPECT_EQ(vs.visible_version(kNode5, 8), nullptr);  // the live state: deleted
  EXPECT_EQ(vs.visible_version(VersionKey::node(NodeId(6)), 0), nullptr);
}

TEST(VersionsTest, PropertyChangedTwice) {
  Versions vs;
  const VersionKey k = VersionKey::node_property(NodeId(1), PropKeyId(2));
  vs.record(5, k, VersionState::property(Value::integer(1)));
  vs.record(8, k, VersionState::property(Value::integer(2)));
  EXPECT_EQ(vs.visible_version(k, 4)->state.property_value(), Value::integer(1));
  EXPECT_EQ(vs.visible_version(k, 6)->state.property_value(), Value::integer(2));
  EXPECT_EQ(vs.visible_version(k, 9), nullptr);
  // Another label, another key; a Node key ignores sub.
  vs.record(5, VersionKey::node_label(NodeId(1), LabelId(3)), VersionState::label(true));
  EXPECT_EQ(vs.visible_version(VersionKey::node_label(NodeId(1), LabelId(4)), 0), nullptr);
  EXPECT_EQ(vs.node_labels(NodeId(1)).size(), 1u);
}

TEST(VersionsTest, FirstStateOfACommitIsKept) {
  Versions vs;
  EXPECT_TRUE(vs.record(5, kNode5, VersionState::node(false)));
  // The second record of commit 5 would describe a state inside that commit, which no snapshot can
  // see, so it is refused and costs no bytes.
  EXPECT_FALSE(vs.record(5, kNode5, VersionState::node(true)));
  EXPECT_FALSE(vs.visible_version(kNode5, 0)->state.present);
  EXPECT_EQ(vs.bytes(), Versions::kStateBytes);
}

TEST(VersionsTest, PruningFollowsTheOldestReader) {
  Versions vs;
  const VersionKey k = VersionKey::node_property(NodeId(1), PropKeyId(2));
  vs.record(5, k, VersionState::property(Value::integer(1)));
  vs.record(8, k, VersionState::property(Value::integer(2)));
  vs.record(8, kNode5, VersionState::node(true));
  vs.record_deleted_node(8, NodeId(5));
  // Readers at 6 and 9: commit 5 goes, commit 8 stays.
  auto released = vs.prune(true, 6);
  EXPECT_TRUE(released.nodes.empty());
  EXPECT_EQ(vs.visible_version(k, 6)->commit, 8u);
  EXPECT_EQ(vs.node_prop_keys(NodeId(1)).size(), 1u);
  // The reader at 6 still sees node 5, which commit 8 deleted, so its id is held back until the
  // prune at 8.
  EXPECT_EQ(vs.pending_reclaims().nodes, std::unordered_set<NodeId>{NodeId(5)});
  released = vs.prune(true, 8);
  EXPECT_EQ(released.nodes, std::vector<NodeId>{NodeId(5)});
  EXPECT_TRUE(vs.empty());
  EXPECT_EQ(vs.bytes(), 0u);
  EXPECT_TRUE(vs.node_prop_keys(NodeId(1)).empty());
}

TEST(VersionsTest, PruningWithoutReadersEmptiesEverything) {
  Versions vs;
  vs.record(3, VersionKey::rel(RelId(1)), VersionState::relationship(RelRecord{NodeId(4), NodeId(6), RelTypeId(0)}));
  // The relationship did not exist before commit 3, so its state names no ends; they are passed
  // separately to let rel_ends find it from node 4.
  vs.record(3, VersionKey::rel(RelId(2)), VersionState::relationship(std::nullopt), std::pair{NodeId(4), NodeId(7)});
  vs.record(4, VersionKey::node_label(NodeId(4), LabelId(1)), VersionState::label(true));
  vs.record_deleted_rel(3, RelId(1));
  vs.record_deleted_node(4, NodeId(9));
  vs.record_index_entry(4, 1, SharedBytes(std::string_view("key")), SharedBytes(std::string_view("old")));
  EXPECT_EQ(vs.rel_ends(NodeId(4)).size(), 2u);
  EXPECT_EQ(sorted(vs.label_nodes(LabelId(1))), std::vector<NodeId>{NodeId(4)});
  EXPECT_EQ(vs.visible_index_version(1, "key", 3)->before->view(), "old");
  // Without readers the second argument has no say: everything goes, though commits 3 and 4 are
  // later than 0.
  const auto released = vs.prune(false, 0);
  EXPECT_EQ(released.nodes, std::vector<NodeId>{NodeId(9)});
  EXPECT_EQ(released.rels, std::vector<RelId>{RelId(1)});
  EXPECT_TRUE(vs.empty());
  EXPECT_EQ(vs.key_count(), 0u);
  EXPECT_EQ(vs.bytes(), 0u);
  EXPECT_TRUE(vs.rel_ends(NodeId(4)).empty());
  EXPECT_TRUE(vs.rel_ends(NodeId(6)).empty());
  EXPECT_TRUE(vs.label_nodes(LabelId(1)).empty());
  EXPECT_EQ(vs.visible_index_version(1, "key", 3), nullptr);
}

// The bound the database holds the store to: 72 bytes a state, plus the
// heap of kept values and of index keys and contents.
TEST(VersionsTest, BytesCountKeptValues) {
  Versions vs;
  const std::string big(1000, 'x');
  vs.record(2, VersionKey::node_property(NodeId(1), PropKeyId(1)), VersionState::property(Value::string(big)));
  vs.record(2, VersionKey::rel_property(RelId(1), PropKeyId(1)), VersionState::property(std::nullopt));
  vs.record(2, VersionKey::node(NodeId(1)), VersionState::node(true));
  vs.record_index_entry(2, 7, SharedBytes(std::string_view("abcd")), std::nullopt);
  // The index entry had no earlier contents and still adds 2 * 4: its four key bytes count twice.
  // The plain node state adds its 72 alone.
  EXPECT_EQ(vs.bytes(), 72u + 1000 + 72 + 72 + (72 + 2 * 4));
  vs.record(3, VersionKey::node_property(NodeId(1), PropKeyId(1)), VersionState::property(Value::string(big)));
  EXPECT_EQ(vs.bytes(), 2 * 72u + 2000 + 72 + 72 + 80);
  // Takes the four versions of commit 2 and leaves the one of commit 3, 72 + 1000.
  vs.prune(true, 2);
  EXPECT_EQ(vs.bytes(), 72u + 1000);
}

TEST(VersionsTest, RelationshipEndsLeaveWithTheirLastVersion) {
  Versions vs;
  const VersionKey r = VersionKey::rel(RelId(3));
  vs.record(5, r, VersionState::relationship(RelRecord{NodeId(1), NodeId(2), RelTypeId(0)}));
  vs.record(8, r, VersionState::relationship(RelRecord{NodeId(1), NodeId(2), RelTypeId(0)}));
  // Both versions name the same ends, so dropping commit 5 must not take the relationship out of
  // the lists of nodes 1 and 2.
  vs.prune(true, 5);
  EXPECT_EQ(vs.rel_ends(NodeId(1)).size(), 1u);  // the version of commit 8 keeps it
  vs.prune(true, 8);
  EXPECT_TRUE(vs.rel_ends(NodeId(1)).empty());
  EXPECT_TRUE(vs.rel_ends(NodeId(2)).empty());
}

}  // namespace
}  // namespace qdb
