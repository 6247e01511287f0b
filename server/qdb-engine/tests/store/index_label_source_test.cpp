/*
 * Checks that listing and counting a label's nodes works over an in-memory index and over a paged
 * graph, and that the filters run during record walks keep the right ids. A LabelSource carries a
 * graph pointer and an index pointer, and each test fills at most one. The paged tests build their
 * data as a batch and publish it, so later mutations or planted damage act on published pages. A
 * paged scan hands back only ids, so its failures are read from the graph's error slot and counter
 * afterwards.
 */
#include "store/label_source.h"

#include <gtest/gtest.h>

#include "paged_graph_test_util.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::GraphHarness;

// Takes ownership of the iterator and uses it up. next() returns false both at the end and after a
// failed paged read, so a short result alone does not tell the two apart.
std::vector<std::uint64_t> drain(std::unique_ptr<NodeIdIter> it) {
  std::vector<std::uint64_t> out;
  NodeId n;
  while (it->next(n)) out.push_back(n.value);
  return out;
}

TEST(LabelSource, InMemoryScansAscendAndCountsFollowAddAndRemove) {
  InMemoryLabelIndex memory;
  const LabelSource source{nullptr, &memory};
  // The ids go in unsorted, so the ascending result depends on the index's order and not on the
  // order of adds. 0 is an ordinary id here.
  for (std::uint64_t id : {900, 5, 77, 5, 123456789, 0}) memory.add(LabelId(3), NodeId(id));
  memory.add(LabelId(4), NodeId(1));
  EXPECT_EQ(drain(label_scan(source, LabelId(3))), (std::vector<std::uint64_t>{0, 5, 77, 900, 123456789}));
  EXPECT_EQ(label_count(source, LabelId(3)), 5u);  // the second add of 5 changed nothing
  memory.remove(LabelId(4), NodeId(1));
  memory.remove(LabelId(9), NodeId(1));  // an unknown label: nothing
  EXPECT_EQ(label_count(source, LabelId(4)), 0u);
  EXPECT_TRUE(drain(label_scan(source, LabelId(4))).empty());
  // A label no node ever carried is an empty scan, not an error.
  EXPECT_TRUE(drain(label_scan(source, LabelId(42))).empty());
  // With both pointers null the count is 0.
  EXPECT_EQ(label_count(LabelSource{}, LabelId(3)), 0u);
  // A scan drained whole, and one drained after its first id, past 32 bits.
  memory.add(LabelId(3), NodeId(std::uint64_t{1} << 33));
  const auto values = [](const std::vector<NodeId>& ids) {
    std::vector<std::uint64_t> out;
    for (NodeId n : ids) out.push_back(n.value);
    return out;
  };
  // The 7 already in the vector must stay in front: the iterator's drain appends and does not
  // clear its target.
  std::vector<NodeId> whole{NodeId(7)};
  memory.scan(LabelId(3))->drain(whole);
  EXPECT_EQ(values(whole), (std::vector<std::uint64_t>{7, 0, 5, 77, 900, 123456789, std::uint64_t{1} << 33}));
  const auto it = memory.scan(LabelId(3));
  NodeId first;
  // This consumes 0, so the drain below must carry on from 5 and not start over.
  ASSERT_TRUE(it->next(first));
  std::vector<NodeId> rest;
  it->drain(rest);
  EXPECT_EQ(values(rest), (std::vector<std::uint64_t>{5, 77, 900, 123456789, std::uint64_t{1} << 33}));
}

// Nodes 1, 2 and 3 in the first bitmap group, 600000 in the second.
void label_four_nodes(GraphHarness& h) {
  std::vector<Mutation> batch = {Mutation::DefineLabel{"L0"}, Mutation::DefineLabel{"L1"},
                                 Mutation::DefineLabel{"L2"}};
  for (std::uint64_t id : {1, 2, 3, 600000}) {
    batch.push_back(Mutation::CreateNode{NodeId{id}});
    batch.push_back(Mutation::AddLabel{NodeId{id}, LabelId{2}});
  }
  // A failed ASSERT_TRUE returns from this helper only, and it needs a function returning void.
  ASSERT_TRUE(h.graph->apply_batch(batch));
}

TEST(LabelSource, PagedScanAndCountReadTheBitmapsWithTheirDelta) {
  GraphHarness h;
  label_four_nodes(h);
  ASSERT_TRUE(h.publish());
  // These changes follow the publish, so the scan has to merge them: {1, 2, 3, 600000} plus 7
  // minus 2 gives {1, 3, 7, 600000}.
  ASSERT_TRUE(h.graph->apply_mutations(Mutation::CreateNode{NodeId{7}}));
  ASSERT_TRUE(h.graph->apply_mutations(Mutation::AddLabel{NodeId{7}, LabelId{2}}));
  ASSERT_TRUE(h.graph->apply_mutations(Mutation::RemoveLabel{NodeId{2}, LabelId{2}}));
  const LabelSource source{h.graph.get(), nullptr};
  EXPECT_EQ(drain(label_scan(source, LabelId(2))), (std::vector<std::uint64_t>{1, 3, 7, 600000}));
  // Missing the removal would give 5, missing the addition 3.
  EXPECT_EQ(label_count(source, LabelId(2)), 4u);
  EXPECT_EQ(drain(PagedLabelIndex(*h.graph).scan(LabelId(2))), (std::vector<std::uint64_t>{1, 3, 7, 600000}));
  EXPECT_TRUE(drain(label_scan(source, LabelId(1))).empty());
  EXPECT_EQ(h.graph->scan_errors_offered(), 0u);
}

TEST(LabelSource, APagedScanThatFailsEndsAndLeavesTheFirstErrorInTheGraph) {
  GraphHarness h;
  label_four_nodes(h);
  ASSERT_TRUE(h.publish());
  // Damage the label's second bitmap group.
  std::optional<std::uint32_t> store;
  for (const StoreRow& row : h.harness.store->list_stores().stores) {
    if (row.kind == StoreKind::LabelBitmap) store = row.id;
  }
  ASSERT_TRUE(store);
  {
    auto b = h.harness.store->begin_flush(h.graph->watermark() + 1);
    ASSERT_TRUE(b);
    const std::vector<std::uint8_t> junk(40, 0xEE);
    // Key 1 is the group holding 600000; the group with 1, 2 and 3 stays readable.
    ASSERT_TRUE(testing::StoreHarness::plant_into(*b, *store, 1, junk));
    ASSERT_TRUE(b->commit());
  }
  h.reopen();
  const LabelSource source{h.graph.get(), nullptr};
  // Ids from the intact group are delivered before the scan reaches the damage and ends.
  EXPECT_EQ(drain(label_scan(source, LabelId(2))), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(h.graph->scan_errors_offered(), 1u);
  EXPECT_EQ(label_count(source, LabelId(2)), 0u);  // the count reads the damaged group too
  EXPECT_EQ(drain(label_scan(source, LabelId(2))), (std::vector<std::uint64_t>{1, 2, 3}));
  const auto first = h.graph->take_scan_error();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind(), EngineError::Kind::Corrupt);
  // The scan, the count and the second scan each offered an error, and taking the first one does
  // not reset the counter.
  EXPECT_GE(h.graph->scan_errors_offered(), 3u);
  EXPECT_FALSE(h.graph->take_scan_error());  // later errors did not replace the first
}

TEST(RecordWalkFilters, NodeLabelSetFilterStopsAtAnUnknownLabelSet) {
  // With 2 known label sets the valid ids are 0 and 1, so 2 is the first unknown one.
  NodeLabelSetFilter filter(2);
  PagedNodeRecord rec;
  rec.label_set = 1;
  ASSERT_EQ(filter(4, rec).value(), WalkStep::Continue);
  rec.label_set = 2;
  const auto r = filter(9, rec);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::Corrupt);
  EXPECT_EQ(r.error().text(), "node 9 names unknown label set 2");
  EXPECT_EQ(filter.found(), std::vector<NodeId>{NodeId(4)});
}

TEST(RecordWalkFilters, PagedNodeWalkKeepsNodesWithKnownLabelSets) {
  GraphHarness h;
  label_four_nodes(h);
  ASSERT_TRUE(h.publish());
  const auto found = paged_nodes_with_known_label_sets(*h.graph);
  std::vector<std::uint64_t> ids;
  for (NodeId n : found) ids.push_back(n.value);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 3, 600000}));
  EXPECT_EQ(h.graph->scan_errors_offered(), 0u);
}

TEST(RecordWalkFilters, RelationshipFiltersSeeTypeKeyAndEnds) {
  GraphHarness h;
  const std::vector<Mutation> batch = {
      Mutation::DefineRelType{"T0"}, Mutation::DefineRelType{"T1"},  Mutation::DefinePropKey{"k0"},
      Mutation::DefinePropKey{"k1"}, Mutation::CreateNode{NodeId{1}}, Mutation::CreateNode{NodeId{2}},
      Mutation::CreateRel{RelId{10}, RelTypeId{1}, NodeId{1}, NodeId{2}},
      Mutation::CreateRel{RelId{11}, RelTypeId{1}, NodeId{2}, NodeId{1}},
      Mutation::CreateRel{RelId{12}, RelTypeId{0}, NodeId{1}, NodeId{1}},
      Mutation::SetRelProp{RelId{10}, PropKeyId{1}, Value::integer(5)},
      Mutation::SetRelProp{RelId{11}, PropKeyId{0}, Value::integer(6)},
      Mutation::SetRelProp{RelId{12}, PropKeyId{1}, Value::integer(7)}};
  ASSERT_TRUE(h.graph->apply_batch(batch));
  ASSERT_TRUE(h.publish());
  // Only relationship 10 has both type 1 and key 1: 11 has the type but key 0, and 12 has the key
  // but type 0.
  RelsWithPropertyFilter with_key(RelTypeId(1), PropKeyId(1), h.graph.get(), nullptr);
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>> seen;
  RelationshipCheckFilter check(
      [&](NodeId s, NodeId e, RelTypeId t) { seen.emplace_back(s.value, e.value, t.value); });
  auto walked = h.graph->for_each_relationship([&](std::uint64_t id, const PagedRelRecord& r) -> Result<WalkStep> {
    const RelRecord rec{NodeId(r.source), NodeId(r.target), RelTypeId(r.rel_type)};
    with_key(RelId(id), rec);
    check(RelId(id), rec);
    // Continuing every time lets both filters see all three relationships in one walk.
    return WalkStep::Continue;
  });
  ASSERT_TRUE(walked);
  EXPECT_EQ(with_key.found(), std::vector<RelId>{RelId(10)});
  ASSERT_EQ(seen.size(), 3u);
  // The second one visited is relationship 11, which runs from 2 to 1, so swapped ends would show
  // here.
  EXPECT_EQ(seen[1], std::make_tuple(std::uint64_t{2}, std::uint64_t{1}, std::uint32_t{1}));
}

}  // namespace
}  // namespace qdb
