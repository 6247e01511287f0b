// The runs a paged restore keeps for the reopen's index fills: they answer
// as the restored store would, whatever order the image gives its
// mutations in, and give way to the store when they cannot (a removal, the
// budget).
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "db/restore_runs.h"
#include "index/hash_index.h"
#include "index/index_kinds.h"
#include "index/range_index.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

Mutation label(std::uint64_t n, std::uint32_t l) { return Mutation(Mutation::AddLabel{NodeId(n), LabelId(l)}); }
Mutation prop(std::uint64_t n, std::uint32_t k, std::int64_t v) {
  return Mutation(Mutation::SetNodeProp{NodeId(n), PropKeyId(k), Value::integer(v)});
}

// The store's side: a marker answer for everything, so a test sees which
// side answered.
class StoreGraph final : public IndexedGraph {
 public:
  // No image in these tests writes node 999, so that id in an answer can only have come from here.
  Result<std::vector<NodeId>> nodes_with_label(LabelId) const override { return std::vector<NodeId>{NodeId(999)}; }
  // A string, while the runs under test hold only numbers, so the two sides cannot be mistaken for
  // each other.
  Result<std::optional<Value>> node_property(NodeId, PropKeyId) const override {
    return std::optional<Value>(Value::string("store"));
  }
  Result<std::vector<PropertyEntry>> node_properties(NodeId) const override { return std::vector<PropertyEntry>{}; }
  Result<std::vector<RelId>> rels_of_type(RelTypeId) const override { return std::vector<RelId>{}; }
  Result<std::optional<Value>> rel_property(RelId, PropKeyId) const override { return std::optional<Value>(); }
};

// Keeps the order it is given, so comparing its result checks the order of an answer as well as
// its members.
std::vector<std::uint64_t> ids(const std::vector<NodeId>& nodes) {
  std::vector<std::uint64_t> out;
  for (NodeId n : nodes) out.push_back(n.value);
  return out;
}

TEST(RestoreRunsTest, RunsAnswerAsTheImageLeftTheGraph) {
  struct Case {
    const char* what;
    std::vector<Mutation> image;
    // Ascending and without repeats, whatever the image does: labels noted as 5, 2, 2 must come
    // back as {2, 5}.
    std::vector<std::uint64_t> labelled;                // label 0
    // The last write in image order wins: node 5 is set to 50 and later to 51, so 51 is expected.
    std::map<std::uint64_t, std::int64_t> key_values;   // key 1, by node
  };
  // The last case also sets key 2 of node 3 to 9, which must not show under key 1, and labels
  // nothing, so its label list is empty.
  const Case cases[] = {
      {"in order", {label(1, 0), prop(1, 1, 10), label(2, 0), prop(2, 1, 20), prop(4, 1, 40)}, {1, 2}, {{1, 10}, {2, 20}, {4, 40}}},
      {"out of order, a node written twice",
       {prop(5, 1, 50), label(5, 0), prop(2, 1, 20), label(2, 0), prop(5, 1, 51), label(2, 0), prop(2, 1, 21)},
       {2, 5},
       {{2, 21}, {5, 51}}},
      {"one node's key written twice in a row", {prop(3, 1, 1), prop(3, 1, 2), prop(3, 2, 9)}, {}, {{3, 2}}},
  };
  const StoreGraph store;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RestoreRuns runs(1 << 20);
    for (const Mutation& m : c.image) runs.note(m);
    runs.finish();
    ASSERT_TRUE(runs.usable());
    const RunsIndexedGraph graph(runs, store);
    EXPECT_EQ(ids(*graph.nodes_with_label(LabelId(0))), c.labelled);
    // A label the image never adds gets an empty answer from the runs; falling through to the
    // store would give node 999.
    EXPECT_TRUE(graph.nodes_with_label(LabelId(7))->empty());
    // Ascending lookups, then the same again from the start, then backwards.
    for (int pass = 0; pass < 3; ++pass) {
      // Nodes 0 and 6 are in no image, so each pass also asks below and above the written ids as
      // well as in the gaps between them.
      for (std::uint64_t i = 0; i <= 6; ++i) {
        // Pass 1 jumps from node 6 back to node 0 and pass 2 runs from 6 down to 0, so a lookup
        // that could only move forward from the last one would fail here.
        const std::uint64_t n = pass == 2 ? 6 - i : i;
        const auto got = *graph.node_property(NodeId(n), PropKeyId(1));
        auto want = c.key_values.find(n);
        if (want == c.key_values.end()) {
          EXPECT_FALSE(got) << n;
        } else {
          ASSERT_TRUE(got) << n;
          EXPECT_EQ(*got, Value::integer(want->second)) << n;
        }
      }
    }
    EXPECT_FALSE(*graph.node_property(NodeId(1), PropKeyId(5)));  // a key no node has
  }
}

TEST(RestoreRunsTest, ARemovalOrTheBudgetHandsTheFillsToTheStore) {
  const StoreGraph store;
  struct Case {
    const char* what;
    std::vector<Mutation> image;
    std::uint64_t budget;
  };
  // The two removals have ample budget, so only the removal can drop their runs. The last case has
  // none and must overrun its 64 instead.
  const Case cases[] = {
      {"a removed label", {label(1, 0), Mutation(Mutation::RemoveLabel{NodeId(1), LabelId(0)})}, 1 << 20},
      {"a removed property", {prop(1, 1, 3), Mutation(Mutation::RemoveNodeProp{NodeId(1), PropKeyId(1)})}, 1 << 20},
      {"past the budget", {label(1, 0), prop(1, 1, 3), prop(2, 1, 4), prop(3, 1, 5)}, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RestoreRuns runs(c.budget);
    for (const Mutation& m : c.image) runs.note(m);
    // Had this been kept, bytes() would not be zero.
    runs.note(label(9, 0));  // nothing is kept once dropped
    runs.finish();
    EXPECT_FALSE(runs.usable());
    EXPECT_EQ(runs.bytes(), 0u);
    const RunsIndexedGraph graph(runs, store);
    // Applying the removed label would have left an empty list; 999 shows the runs step aside
    // altogether instead.
    EXPECT_EQ(ids(*graph.nodes_with_label(LabelId(0))), std::vector<std::uint64_t>{999});
    EXPECT_EQ(**graph.node_property(NodeId(1), PropKeyId(1)), Value::string("store"));
  }
}

// The sets a prefill leaves against those the reopen's own fill builds from
// the same runs: taken only for a schema of hash and range indexes whose
// fills all succeed, and then the same answers.
TEST(RestoreRunsTest, APrefillTakesOnlyWhatTheReopenWouldFillTheSame) {
  // The range index is on key 2, whose values are floats here; prop() makes integers only.
  auto fprop = [](std::uint64_t n, std::uint32_t k, double v) {
    return Mutation(Mutation::SetNodeProp{NodeId(n), PropKeyId(k), Value::float64(v)});
  };
  const Mutation hash(Mutation::CreateIndex{LabelId(0), PropKeyId(1)});
  const Mutation range(Mutation::CreateRangeIndex{LabelId(0), PropKeyId(2)});
  // Under label 0, key 1 gives 7 for nodes 1 and 2 and 8 for node 5; key 2 gives 2.5 for nodes 1
  // and 5 and -1 for node 3. Node 4 holds 7 without the label, so it belongs in neither index.
  const std::vector<Mutation> image = {label(1, 0), prop(1, 1, 7),   fprop(1, 2, 2.5), label(2, 0), prop(2, 1, 7),
                                       label(3, 0), fprop(3, 2, -1), label(3, 1),      prop(4, 1, 7), label(5, 0),
                                       prop(5, 1, 8), fprop(5, 2, 2.5)};
  struct Case {
    const char* what;
    std::vector<Mutation> extra;  // more of the image
    std::vector<Mutation> schema;
    bool taken;
  };
  // In the failing fill, node 6 needs both label 0 and its NaN to reach the range index. In the
  // last case the removed label is one that no index covers, yet it still costs the runs and with
  // them the prefill.
  const Case cases[] = {
      {"hash and range", {}, {hash, range}, true},
      {"created and dropped again", {}, {hash, range, Mutation(Mutation::DropIndex{LabelId(0), PropKeyId(1)})}, true},
      {"a uniqueness constraint", {}, {hash, Mutation(Mutation::CreateUniqueConstraint{LabelId(0), PropKeyId(1)})}, false},
      {"a composite index", {}, {range, Mutation(Mutation::CreateCompositeIndex{LabelId(0), {PropKeyId(1), PropKeyId(2)}})}, false},
      {"a fill that fails", {fprop(6, 2, std::nan("")), label(6, 0)}, {hash, range}, false},
      {"runs dropped", {Mutation(Mutation::RemoveLabel{NodeId(3), LabelId(1)})}, {hash, range}, false},
  };
  const StoreGraph store;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RestoreRuns runs(1 << 20);
    for (const Mutation& m : image) runs.note(m);
    for (const Mutation& m : c.extra) runs.note(m);
    runs.finish();
    runs.prefill_indexes(c.schema);
    IndexKindRegistry reopened = standard_index_kinds();
    // The schema without its last mutation. The refusal must leave the prefilled sets in place,
    // since the take with the right schema comes next.
    std::vector<Mutation> other = c.schema;
    other.pop_back();
    EXPECT_FALSE(runs.take_prefilled(other, reopened));  // another schema
    ASSERT_EQ(runs.take_prefilled(c.schema, reopened), c.taken);
    if (!c.taken) continue;
    IndexKindRegistry again = standard_index_kinds();
    EXPECT_FALSE(runs.take_prefilled(c.schema, again));  // the sets went with the first take
    IndexKindRegistry filled = standard_index_kinds();
    // The reference registry: each schema mutation fills its index through the runs. Only taken
    // cases get this far, so the runs are usable and the marker store stays out of the result.
    for (const Mutation& m : c.schema) ASSERT_TRUE(filled.apply(m, RunsIndexedGraph(runs, store)));
    EXPECT_EQ(reopened.describe().size(), filled.describe().size());
    const HashIndexSet& got_hash = *reopened.find_set<HashIndexSet>();
    const HashIndexSet& want_hash = *filled.find_set<HashIndexSet>();
    // 7 is held by two labelled nodes, 8 by one and 9 by none. Where the hash index was dropped
    // again, both sides must still agree on whether there is an answer.
    for (std::int64_t v : {7, 8, 9}) {
      const auto got = *got_hash.hash_seek(LabelId(0), PropKeyId(1), Value::integer(v));
      const auto want = *want_hash.hash_seek(LabelId(0), PropKeyId(1), Value::integer(v));
      ASSERT_EQ(got.has_value(), want.has_value()) << v;
      if (got) {
        EXPECT_EQ(ids(*got), ids(*want)) << v;
      }
    }
    // First without a lower bound, then from 0 up, which leaves out node 3 with its -1.
    for (const std::optional<Bound>& lower : {std::optional<Bound>(), std::optional<Bound>(Bound{Value::float64(0)})}) {
      const auto got = *reopened.find_set<RangeIndexSet>()->range_seek(LabelId(0), PropKeyId(2), lower, std::nullopt);
      const auto want = *filled.find_set<RangeIndexSet>()->range_seek(LabelId(0), PropKeyId(2), lower, std::nullopt);
      ASSERT_TRUE(got && want);
      EXPECT_EQ(ids(*got), ids(*want));
      // Ids come back ascending and not by value: node 3 holds the smallest value but stands
      // between 1 and 5.
      EXPECT_EQ(ids(*got), (lower ? std::vector<std::uint64_t>{1, 5} : std::vector<std::uint64_t>{1, 3, 5}));
    }
  }
}

}  // namespace
}  // namespace qdb
