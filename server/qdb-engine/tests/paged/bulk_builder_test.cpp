// The bulk builder: a snapshot loaded in bulk reads the same as the same
// mutations applied one by one, in memory and through runs, with background
// flushes on the way; refusals and damaged runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flush_test_util.h"
#include "paged/builder.h"
#include "paged_graph_test_util.h"

namespace qdb::testing {
namespace QDB_FILE_LOCAL {

// Builds the input shared by the loading tests. Node and relationship ids are dense from 0, and
// the tokens defined first are the ones used later by number: label 0, relationship types 0 and 1,
// property keys 0 and 1. With rels above 0, nodes must not be 0, since the endpoints are taken
// modulo nodes.
std::vector<Mutation> snapshot(std::uint64_t nodes, std::uint64_t rels) {
  std::vector<Mutation> out = {Mutation::DefineLabel{"A"}, Mutation::DefineRelType{"R"}, Mutation::DefineRelType{"S"},
                               Mutation::DefinePropKey{"k"}, Mutation::DefinePropKey{"j"}};
  for (std::uint64_t n = 0; n < nodes; ++n) {
    out.push_back(Mutation::CreateNode{NodeId{n}});
    if (n % 3 == 0) out.push_back(Mutation::AddLabel{NodeId{n}, LabelId{0}});
    out.push_back(Mutation::SetNodeProp{NodeId{n}, PropKeyId{0}, Value::integer(static_cast<std::int64_t>(n))});
    // A second key, a blob-sized value, and a key set twice: one entity's
    // properties arrive one after another.
    if (n % 2 == 0) out.push_back(Mutation::SetNodeProp{NodeId{n}, PropKeyId{1}, Value::string("v")});
    // Even multiples of 97 reach this line with key 1 already set: node 194 gets "v" and then the
    // 5000 bytes, while node 97 is odd and gets only the long value.
    if (n % 97 == 0) out.push_back(Mutation::SetNodeProp{NodeId{n}, PropKeyId{1}, Value::string(std::string(5000, 'b'))});
  }
  for (std::uint64_t r = 0; r < rels; ++r) {
    // The endpoints are scattered but repeatable, and every fifth relationship is a loop. With 600
    // nodes, r = 1 joins node 119 to node 342, and r = 5 joins node 595 to itself.
    const std::uint64_t a = (r * 7919) % nodes, b = r % 5 == 0 ? a : (r * 104729 + 13) % nodes;  // some loops
    out.push_back(Mutation::CreateRel{RelId{r}, RelTypeId{static_cast<std::uint32_t>(r % 2)}, NodeId{a}, NodeId{b}});
    if (r % 4 == 0) out.push_back(Mutation::SetRelProp{RelId{r}, PropKeyId{0}, Value::string("r")});
  }
  return out;
}

// Gives the reference result by sending each mutation through the graph's ordinary
// apply_mutations. A refused mutation is reported without stopping, because gtest's ASSERT macros
// cannot be used in a function that returns a value.
GraphDump applied_one_by_one(const std::vector<Mutation>& ms) {
  GraphHarness h;
  for (const Mutation& m : ms) {
    auto r = h.graph->apply_mutations(m);
    EXPECT_TRUE(r) << r.error().to_string();
  }
  return must_dump(*h.graph);
}

// Moves the harness's graph into the builder, so a caller that goes on using the harness must
// first store the returned graph back in h.graph. The first refusal from create, apply or build is
// what the caller gets. The builder is local and is gone by the time this returns.
Result<std::unique_ptr<PagedGraph>> bulk_load(GraphHarness& h, const std::vector<Mutation>& ms,
                                              std::uint64_t batch_bytes, std::uint64_t run_records,
                                              std::vector<std::string>* runs = nullptr) {
  auto b = QDB_TRY(BulkBuilder::create(std::move(h.graph), h.harness.fs, "/db/sort", batch_bytes, run_records));
  for (const Mutation& m : ms) QDB_TRY(b->apply(m));
  // Taken between the last apply and build, because the callers expect the sort directory to be
  // gone after the build.
  if (runs) *runs = b->runs();
  return b->build(42);
}

// Loads one snapshot under several limits and compares each result with the same reference dump,
// so neither batch size nor spilling may change what is read.
TEST(BulkBuilder, LoadsWhatApplyingOneByOneGives) {
  const std::vector<Mutation> ms = snapshot(600, 2500);
  const GraphDump expected = applied_one_by_one(ms);
  struct Case {
    std::uint64_t batch_bytes, run_records;
    bool spills;
  };
  // In order: no limit reached, so all stays in memory; a run limit of 0, which must spill; small
  // batches together with runs of 777, which 2500 relationships exceed; and smaller batches still,
  // with a run limit too high to reach.
  const Case cases[] = {{UINT64_MAX, 1 << 20, false}, {UINT64_MAX, 0, true}, {20000, 777, true}, {4000, 1 << 20, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("batch " + std::to_string(c.batch_bytes) + ", run " + std::to_string(c.run_records));
    GraphHarness h;
    std::vector<std::string> runs;
    auto g = bulk_load(h, ms, c.batch_bytes, c.run_records, &runs);
    ASSERT_TRUE(g) << g.error().to_string();
    EXPECT_EQ(!runs.empty(), c.spills);
    EXPECT_EQ(h.harness.fs->entry_kind("/db/sort").value(), EntryKind::Missing);  // never made, or removed
    h.graph = std::move(*g);
    EXPECT_EQ(h.graph->watermark(), 42u);
    // A finished build leaves nothing pending in memory, so the dump below reads what the build
    // wrote.
    EXPECT_EQ(h.graph->delta_bytes(), 0u);
    EXPECT_EQ(must_dump(*h.graph), expected);
    // The second dump shows that the result also survives being opened again from storage.
    h.reopen();
    EXPECT_EQ(must_dump(*h.graph), expected);
  }
}

// Properties that are not one ascending run per entity (a later run of an
// entity, ids going back, a key set twice, a blob replaced) load as one by
// one, with and without flushes on the way.
TEST(BulkBuilder, PropertiesOutOfOrderLoadAsOneByOne) {
  const Value big = Value::string(std::string(5000, 'b'));
  const std::vector<Mutation> head = {Mutation::DefineLabel{"A"}, Mutation::DefineRelType{"R"},
                                      Mutation::DefinePropKey{"k"}, Mutation::DefinePropKey{"j"},
                                      Mutation::CreateNode{NodeId{0}}, Mutation::CreateNode{NodeId{1}},
                                      Mutation::CreateNode{NodeId{2}}, Mutation::CreateNode{NodeId{1500}}};
  auto set = [](std::uint64_t n, std::uint32_t k, Value v) { return Mutation::SetNodeProp{NodeId{n}, PropKeyId{k}, v}; };
  // Each list is appended to head, and the last write to a key must win. In the third, node 0 ends
  // with key 0 holding the long string and key 1 holding "v". In the fourth, node 2 ends without
  // key 0, relationship 1 keeps 7, and node 1500 keeps 4 under key 1.
  const std::vector<std::vector<Mutation>> cases = {
      // A later run of the same node, after a label.
      {set(1, 1, Value::integer(1)), Mutation::AddLabel{NodeId{1}, LabelId{0}}, set(1, 0, Value::integer(2))},
      // Ids going back, into an earlier chunk and onto a node set before.
      {set(1500, 0, Value::integer(1)), set(2, 0, Value::integer(2)), set(1500, 1, Value::integer(3))},
      // Keys descending, a key set twice, a blob replaced by a small value.
      {set(0, 1, big), set(0, 0, Value::integer(1)), set(0, 1, Value::string("v")), set(0, 0, big)},
      // Relationship properties beside node ones, and a removal of a set one.
      {Mutation::CreateRel{RelId{0}, RelTypeId{0}, NodeId{0}, NodeId{1}},
       Mutation::CreateRel{RelId{1}, RelTypeId{0}, NodeId{2}, NodeId{0}}, Mutation::SetRelProp{RelId{1}, PropKeyId{0}, Value::integer(7)}, set(2, 0, Value::integer(3)),
       Mutation::SetRelProp{RelId{0}, PropKeyId{1}, big}, Mutation::RemoveNodeProp{NodeId{2}, PropKeyId{0}},
       set(1500, 1, Value::integer(4))},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<Mutation> ms = head;
    ms.insert(ms.end(), cases[i].begin(), cases[i].end());
    const GraphDump expected = applied_one_by_one(ms);
    // The same list runs once with a batch limit it cannot reach and once with a limit of one
    // byte, where flush_batch is also called after every mutation.
    for (const std::uint64_t batch_bytes : {UINT64_MAX, std::uint64_t{1}}) {
      SCOPED_TRACE("case " + std::to_string(i) + ", batch " + std::to_string(batch_bytes));
      GraphHarness h;
      auto b = BulkBuilder::create(std::move(h.graph), h.harness.fs, "/db/sort", batch_bytes, 1 << 20);
      ASSERT_TRUE(b);
      for (const Mutation& m : ms) {
        ASSERT_TRUE((*b)->apply(m));
        // Every step weighed, so that a flush can start between any two.
        if (batch_bytes == 1) {
          ASSERT_TRUE((*b)->flush_batch());
        }
      }
      auto g = (*b)->build(1);
      ASSERT_TRUE(g) << g.error().to_string();
      h.graph = std::move(*g);
      EXPECT_EQ(must_dump(*h.graph), expected);
      h.reopen();
      EXPECT_EQ(must_dump(*h.graph), expected);
    }
  }
}

// Nodes and labels skip the journal in a bulk load: label sets reached in
// any order, a label added twice, labels of earlier nodes, flushes between
// any two steps, and refusals all come out as one by one.
TEST(BulkBuilder, NodesAndLabelsLoadAsOneByOne) {
  const std::vector<Mutation> head = {Mutation::DefineLabel{"A"}, Mutation::DefineLabel{"B"},
                                      Mutation::DefineLabel{"C"}};
  auto create = [](std::uint64_t n) { return Mutation::CreateNode{NodeId{n}}; };
  auto add = [](std::uint64_t n, std::uint32_t l) { return Mutation::AddLabel{NodeId{n}, LabelId{l}}; };
  // The first list gives nodes 0 and 1 the same label set, {0, 2}, by different routes. The third
  // creates node 0 twice, the fourth uses label 7 where only 0 to 2 are defined, and the fifth
  // labels node 5, which was not created. The second and last leave gaps in the node ids.
  const std::vector<std::vector<Mutation>> cases = {
      {create(0), add(0, 2), add(0, 0), add(0, 2), create(1), add(1, 0), add(1, 2), create(2), add(2, 1)},
      {create(0), create(1), add(1, 1), add(0, 1), add(0, 0), add(1, 0), add(1, 1), create(9000), add(9000, 1)},
      {create(0), create(0)},
      {create(0), add(0, 7)},
      {create(0), add(5, 0)},
      {create(3), add(3, 0), Mutation::RemoveLabel{NodeId{3}, LabelId{0}}, add(3, 0), add(3, 1)},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<Mutation> ms = head;
    ms.insert(ms.end(), cases[i].begin(), cases[i].end());
    // Built once per list and kept for both batch sizes. It supplies either the expected dump or
    // the expected error, so no message has to be written out here.
    GraphHarness plain;
    std::optional<EngineError> plain_error;
    for (const Mutation& m : ms) {
      if (auto r = plain.graph->apply_mutations(m); !r) {
        plain_error = r.error();
        // Stops at the first refusal, as the bulk side does, so both errors stem from the same
        // mutation.
        break;
      }
    }
    for (const std::uint64_t batch_bytes : {UINT64_MAX, std::uint64_t{1}}) {
      SCOPED_TRACE("case " + std::to_string(i) + ", batch " + std::to_string(batch_bytes));
      GraphHarness h;
      auto b = BulkBuilder::create(std::move(h.graph), h.harness.fs, "/db/sort", batch_bytes, 1 << 20);
      ASSERT_TRUE(b);
      // QDB_TRY returns a Result from the enclosing function, which a test body cannot do. The
      // lambda gives it one, and an error from apply, flush_batch or build ends up in g alike.
      Result<std::unique_ptr<PagedGraph>> g = [&]() -> Result<std::unique_ptr<PagedGraph>> {
        for (const Mutation& m : ms) {
          QDB_TRY((*b)->apply(m));
          if (batch_bytes == 1) QDB_TRY((*b)->flush_batch());
        }
        return (*b)->build(1);
      }();
      // A refused list has no graph to compare, so only the error's kind and full text are checked
      // before the next batch size.
      if (plain_error) {
        ASSERT_FALSE(g);
        EXPECT_EQ(g.error().kind(), plain_error->kind());
        EXPECT_EQ(g.error().to_string(), plain_error->to_string());
        continue;
      }
      ASSERT_TRUE(g) << g.error().to_string();
      h.graph = std::move(*g);
      EXPECT_EQ(must_dump(*h.graph), must_dump(*plain.graph));
      h.reopen();
      EXPECT_EQ(must_dump(*h.graph), must_dump(*plain.graph));
    }
  }
}

// A loop has one node at both ends, so its single relationship must add one to the out degree and
// one to the in degree, not two to either.
TEST(BulkBuilder, SelfLoopCountsOnceEachWay) {
  GraphHarness h;
  auto g = bulk_load(h, {Mutation::DefineRelType{"R"}, Mutation::CreateNode{NodeId{0}},
                         Mutation::CreateRel{RelId{0}, RelTypeId{0}, NodeId{0}, NodeId{0}}},
                     UINT64_MAX, 8);
  ASSERT_TRUE(g) << g.error().to_string();
  const PagedNodeRecord n = (*g)->read_node(0).value();
  EXPECT_EQ(n.out_degree, 1u);
  EXPECT_EQ(n.in_degree, 1u);
}

TEST(BulkBuilder, RefusalsAndBadSnapshots) {
  {
    GraphHarness h;
    ASSERT_TRUE(h.graph->apply_mutations(Mutation::CreateNode{NodeId{0}}));
    auto b = BulkBuilder::create(std::move(h.graph), h.harness.fs, "/db/sort", 1, 1);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().text(), "the bulk builder starts from an empty graph");
  }
  struct Case {
    std::vector<Mutation> ms;
    std::string error;  // empty: NodeNotFound for node 9
  };
  // Some of these may be refused in apply and others only in build; bulk_load passes both on in
  // the same way, so the cases do not say which.
  const std::vector<Case> cases = {
      {{Mutation::CreateNode{NodeId{0}}, Mutation::DeleteNode{NodeId{0}}},
       "the bulk builder takes a snapshot, which never deletes: DeleteNode { node: NodeId(0) }"},
      {{Mutation::CreateNode{NodeId{0}}, Mutation::CreateRel{RelId{0}, RelTypeId{3}, NodeId{0}, NodeId{0}}},
       "RelType token 3 is not defined"},
      {{Mutation::DefineRelType{"R"}, Mutation::CreateNode{NodeId{0}},
        Mutation::CreateRel{RelId{0}, RelTypeId{0}, NodeId{0}, NodeId{9}}},
       ""},
      // Properties gathered per entity are refused as one by one.
      {{Mutation::DefinePropKey{"k"}, Mutation::CreateNode{NodeId{0}},
        Mutation::SetNodeProp{NodeId{9}, PropKeyId{0}, Value::integer(1)}},
       ""},
      {{Mutation::DefinePropKey{"k"}, Mutation::CreateNode{NodeId{0}},
        Mutation::SetNodeProp{NodeId{0}, PropKeyId{0}, Value::integer(1)},
        Mutation::SetNodeProp{NodeId{0}, PropKeyId{4}, Value::integer(2)}},
       "PropKey token 4 is not defined"},
  };
  for (const Case& c : cases) {
    GraphHarness h;
    auto g = bulk_load(h, c.ms, UINT64_MAX, 1);
    ASSERT_FALSE(g);
    if (c.error.empty()) {
      EXPECT_EQ(g.error().kind(), EngineError::Kind::NodeNotFound);
      EXPECT_EQ(g.error().number(), 9u);
    } else {
      // Looks for the message inside the error text, so context added around it does not fail the
      // case.
      EXPECT_NE(g.error().text().find(c.error), std::string::npos) << g.error().text();
    }
    // A refused load must leave no sort directory behind either, even with the run limit of 1 used
    // here.
    EXPECT_EQ(h.harness.fs->entry_kind("/db/sort").value(), EntryKind::Missing);
  }
}

// The first length leaves one whole record, so no partial record gives the loss away; the second
// ends 7 bytes into the next record. Both must give the same error instead of a graph lacking
// relationships.
TEST(BulkBuilder, ACutRunFailsTheBuild) {
  for (const std::uint64_t cut : {std::uint64_t{kRunRecordBytes}, std::uint64_t{kRunRecordBytes + 7}}) {
    GraphHarness h;
    // With a limit of 4 records, the 10 relationships spill while they are being applied, so there
    // is a run on disk to shorten before build reads it.
    auto b = BulkBuilder::create(std::move(h.graph), h.harness.fs, "/db/sort", UINT64_MAX, 4);
    ASSERT_TRUE(b);
    for (const Mutation& m : snapshot(10, 10)) ASSERT_TRUE((*b)->apply(m));
    ASSERT_FALSE((*b)->runs().empty());
    auto file = h.harness.fs->open((*b)->runs()[0], OpenMode::Write);
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->truncate(cut));
    auto g = (*b)->build(1);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().text(), "bulk build sort run is truncated");
    // The builder is still alive at this point, so the failed build itself must have removed the
    // directory; its destructor has not run yet.
    EXPECT_EQ(h.harness.fs->entry_kind("/db/sort").value(), EntryKind::Missing);
  }
}

}  // namespace
}  // namespace qdb::testing
