/*
 * Exercises the graph store in two forms: held in memory, and attached to a paged graph that
 * FakePaged stands for. In memory, the tests follow ids through creation, deletion, reclaiming and
 * reuse, and check that the relationship table and the lists of both end nodes agree. Deleting an
 * element and freeing its id are separate steps, so an id comes back only after a reclaim or a
 * rebuild of the free lists. Bulk loads, list walks and typed steps are compared with a simpler
 * path to the same answer, over seeded random changes. The attached tests read the fake's fields
 * directly to see what the store passed on.
 */
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "store/graph.h"
#include "store/property_store.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

RelRecord rec(std::uint64_t s, std::uint64_t t, std::uint32_t type = 0) {
  return {NodeId(s), NodeId(t), RelTypeId(type)};
}

std::vector<std::uint64_t> raw(const std::vector<RelId>& ids) {
  std::vector<std::uint64_t> out;
  for (RelId r : ids) out.push_back(r.value);
  return out;
}

// Makes nodes 0 to n - 1. It uses EXPECT_TRUE because the ASSERT macros return without a value and
// so cannot be used in a function that returns one.
GraphStore with_nodes(int n) {
  GraphStore g;
  for (int i = 0; i < n; ++i) EXPECT_TRUE(g.create_node());
  return g;
}

TEST(GraphStoreTest, CreatesAndReusesNodeIds) {
  GraphStore g;
  EXPECT_EQ(*g.create_node(), NodeId(0));
  // next_node_id announces the id that the next create_node will take, without reserving it.
  EXPECT_EQ(g.next_node_id(), NodeId(1));
  EXPECT_EQ(*g.create_node(), NodeId(1));
  ASSERT_TRUE(g.delete_node(NodeId(0)));
  // Deletion alone never frees the id: readers may still see the node.
  EXPECT_EQ(g.next_node_id(), NodeId(2));
  g.reclaim_node(NodeId(0));
  EXPECT_EQ(g.next_node_id(), NodeId(0));
  EXPECT_EQ(*g.create_node(), NodeId(0));
  EXPECT_EQ(g.node_count(), 2u);
}

TEST(GraphStoreTest, RebuiltFreeListsHandOutLowestFirst) {
  GraphStore g = with_nodes(8);
  for (std::uint64_t id : {2, 5, 7}) ASSERT_TRUE(g.delete_node(NodeId(id)));
  // The rebuild finds the dead slots itself, so no reclaim_node is needed after the deletions.
  g.rebuild_free_lists();
  for (std::uint64_t id : {2, 5, 7}) EXPECT_EQ(*g.create_node(), NodeId(id));
  // With the free list used up, creation goes on at the end of the slots, where eight nodes put
  // the bound at 8.
  EXPECT_EQ(*g.create_node(), NodeId(8));
}

TEST(GraphStoreTest, FreedRelIdsReuseLastFreedFirst) {
  GraphStore g = with_nodes(2);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(g.create_rel(rec(0, 1)));
  ASSERT_TRUE(g.delete_rel(RelId(7)));
  ASSERT_TRUE(g.delete_rel(RelId(3)));
  g.reclaim_rel(RelId(7));
  g.reclaim_rel(RelId(3));
  // Reclaimed ids form a stack: 7 went in first and 3 second, so 3 comes out before 7. Once it is
  // empty the next id is the bound, 8.
  EXPECT_EQ(*g.create_rel(rec(1, 0)), RelId(3));
  EXPECT_EQ(*g.create_rel(rec(1, 0)), RelId(7));
  EXPECT_EQ(*g.create_rel(rec(1, 0)), RelId(8));
  EXPECT_EQ(g.rel_count(), 9u);
  EXPECT_EQ(*g.rel_record(RelId(3)), rec(1, 0));
}

TEST(GraphStoreTest, MissingEndsAreRefusedSourceFirst) {
  GraphStore g = with_nodes(1);
  auto r = g.create_rel(rec(5, 6));
  ASSERT_FALSE(r);
  // Both ends are missing, and the error names the source, 5. In the next call node 0 exists, so
  // the target is named instead.
  EXPECT_EQ(r.error(), EngineError::node_not_found(5));
  EXPECT_EQ(g.create_rel(rec(0, 6)).error(), EngineError::node_not_found(6));
  // The ends are checked before a slot is taken, so a refused creation leaves neither a record nor
  // a used id.
  EXPECT_EQ(g.rels().count(), 0u);
  EXPECT_EQ(g.rel_count(), 0u);
}

TEST(GraphStoreTest, DeletingANodeDeletesItsRelationships) {
  GraphStore g = with_nodes(3);
  const RelId self = *g.create_rel(rec(0, 0));
  const RelId out = *g.create_rel(rec(0, 1));
  const RelId in = *g.create_rel(rec(2, 0));
  const RelId other = *g.create_rel(rec(1, 2));
  // A self loop stands in both lists of its node. Both gives the outgoing list {self, out} and
  // then the incoming list {self, in}, so self appears twice.
  EXPECT_EQ(raw(g.node_rels(NodeId(0), AdjDirection::Both)), (std::vector<std::uint64_t>{self.value, out.value, self.value, in.value}));
  ASSERT_TRUE(g.delete_node(NodeId(0)));
  EXPECT_EQ(g.rel_count(), 1u);
  EXPECT_TRUE(g.rel_record(other));
  // The self loop is reachable from both lists but must be deleted and counted once: four
  // relationships less three leaves one.
  for (RelId r : {self, out, in}) EXPECT_EQ(g.rel_record(r).error(), EngineError::rel_not_found(r.value));
  // The lists of the far ends have to be cleaned too. Node 1 had out as an incoming entry and
  // keeps just other.
  EXPECT_EQ(raw(g.node_rels(NodeId(1), AdjDirection::Both)), (std::vector<std::uint64_t>{other.value}));
  EXPECT_TRUE(g.node_rels(NodeId(0), AdjDirection::Both).empty());
}

TEST(GraphStoreTest, NodeRelsByTypeAndDirection) {
  GraphStore g = with_nodes(2);
  ASSERT_TRUE(g.create_rel(rec(0, 1, 1)));
  ASSERT_TRUE(g.create_rel(rec(0, 1, 2)));
  ASSERT_TRUE(g.create_rel(rec(1, 0, 1)));
  EXPECT_EQ(raw(g.node_rels(NodeId(0), AdjDirection::Outgoing, RelTypeId(1))), (std::vector<std::uint64_t>{0}));
  // Ids run from 0 in creation order, so the type 1 relationships are 0, outgoing from node 0, and
  // 2, incoming to it.
  EXPECT_EQ(raw(g.node_rels(NodeId(0), AdjDirection::Both, RelTypeId(1))), (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ(raw(g.node_rels(NodeId(0), AdjDirection::Incoming)), (std::vector<std::uint64_t>{2}));
  // A node that was never created gives an empty list rather than an error.
  EXPECT_TRUE(g.node_rels(NodeId(99), AdjDirection::Both).empty());
}

TEST(GraphStoreTest, DeletedAndUnknownRelationships) {
  GraphStore g = with_nodes(2);
  const RelId r = *g.create_rel(rec(0, 1));
  ASSERT_TRUE(g.delete_rel(r));
  EXPECT_FALSE(g.rels().is_live(r.value));
  EXPECT_EQ(g.delete_rel(r).error(), EngineError::rel_not_found(r.value));
  // An id past the end of the table gives the same error as a deleted one, so callers need not
  // tell the two apart.
  EXPECT_EQ(g.rel_record(RelId(1000)).error(), EngineError::rel_not_found(1000));
}

TEST(GraphStoreTest, Labels) {
  GraphStore g = with_nodes(1);
  // The star unwraps the Result, so the check is on the inner bool, which says whether the label
  // was new. Without it the test would check merely that no error occurred.
  EXPECT_TRUE(*g.add_label(NodeId(0), LabelId(4)));
  EXPECT_FALSE(*g.add_label(NodeId(0), LabelId(4)));
  EXPECT_TRUE(*g.add_label(NodeId(0), LabelId(1)));
  // Labels are kept in ascending order, not in the order added: 4 went in before 1.
  EXPECT_EQ(std::vector<LabelId>(g.node_record(NodeId(0))->labels().begin(), g.node_record(NodeId(0))->labels().end()),
            (std::vector<LabelId>{LabelId(1), LabelId(4)}));
  EXPECT_TRUE(*g.remove_label(NodeId(0), LabelId(1)));
  EXPECT_TRUE(*g.remove_label(NodeId(0), LabelId(4)));
  EXPECT_FALSE(*g.remove_label(NodeId(0), LabelId(4)));
  // Removing the last label leaves a live node with no labels; it does not delete the node.
  EXPECT_TRUE(g.node_exists(NodeId(0)));
  EXPECT_EQ(g.add_label(NodeId(3), LabelId(1)).error(), EngineError::node_not_found(3));
}

TEST(GraphStoreTest, InsertionsBeyondTheEnd) {
  GraphStore g;
  ASSERT_TRUE(g.insert_node(NodeId(10), NodeSlot{}));
  // An id past the end grows the slots to id + 1. The ten slots skipped are not live, and they are
  // not put on the free list either.
  EXPECT_EQ(g.slot_count(), 11u);
  for (std::uint64_t i = 0; i < 10; ++i) EXPECT_FALSE(g.node_exists(NodeId(i)));
  EXPECT_TRUE(g.free_nodes().empty());
  EXPECT_EQ(g.insert_node(NodeId(10), NodeSlot{}).error().text(), "node id 10 already exists on replay");
  ASSERT_TRUE(g.insert_rel(RelId(4), rec(10, 10)));
  EXPECT_EQ(g.insert_rel(RelId(4), rec(10, 10)).error().text(), "rel id 4 already exists on replay");
  EXPECT_EQ(*g.rel_record(RelId(4)), rec(10, 10));
  EXPECT_EQ(g.rel_count(), 1u);
  // Relationship 4 starts and ends at node 10, so Both lists it once from each direction.
  EXPECT_EQ(raw(g.node_rels(NodeId(10), AdjDirection::Both)), (std::vector<std::uint64_t>{4, 4}));
}

// Ids from replayed or replicated logs that would grow the slots absurdly.
TEST(GraphStoreTest, RefusesIdsFarBeyondTheBound) {
  GraphStore g = with_nodes(2);
  const std::uint64_t far = std::uint64_t{1} << 40;
  auto n = g.insert_node(NodeId(far), NodeSlot{});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind(), EngineError::Kind::Corrupt);
  EXPECT_EQ(n.error().text(), fmt::format("node id {} is far beyond the node id bound 2", far));
  // For the largest 64-bit value, id + 1 wraps to 0, so a bound worked out that way would look
  // small. It must be refused like any other far id.
  EXPECT_EQ(g.insert_node(NodeId(~std::uint64_t{0}), NodeSlot{}).error().kind(), EngineError::Kind::Corrupt);
  EXPECT_EQ(g.insert_rel(RelId(~std::uint64_t{0}), rec(0, 1)).error().kind(), EngineError::Kind::Corrupt);
  // The refusals come before any growth: slots, table and lists are as they were.
  EXPECT_EQ(g.slot_count(), 2u);
  EXPECT_EQ(g.rels().count(), 0u);
  EXPECT_TRUE(g.node_rels(NodeId(0), AdjDirection::Both).empty());
}

// A free-list entry twice over, or one naming a live element, must never let
// a creation overwrite that element.
TEST(GraphStoreTest, DuplicateFreeEntriesCannotOverwriteLiveElements) {
  GraphStore g = with_nodes(3);
  ASSERT_TRUE(g.create_rel(rec(0, 1)));
  ASSERT_TRUE(g.create_rel(rec(1, 2)));
  ASSERT_TRUE(g.delete_node(NodeId(2)));
  g.reclaim_node(NodeId(2));
  g.reclaim_node(NodeId(2));
  EXPECT_EQ(g.free_nodes().size(), 1u);
  // Relationship 1 ran from node 1 to node 2 and went with node 2, so its id can be reclaimed with
  // no delete_rel of its own.
  g.reclaim_rel(RelId(1));
  g.reclaim_rel(RelId(1));
  EXPECT_EQ(g.free_rels().size(), 1u);
  EXPECT_EQ(*g.create_node(), NodeId(2));
  EXPECT_EQ(*g.create_node(), NodeId(3));  // not 2 again
  EXPECT_EQ(*g.create_rel(rec(2, 3)), RelId(1));
  EXPECT_EQ(*g.create_rel(rec(3, 2)), RelId(2));
  // Reclaiming a live id does nothing.
  g.reclaim_node(NodeId(2));
  g.reclaim_rel(RelId(1));
  EXPECT_TRUE(g.free_nodes().empty());
  EXPECT_TRUE(g.free_rels().empty());
  EXPECT_EQ(g.node_count(), 4u);
  EXPECT_EQ(g.rel_count(), 3u);
  // A replayed creation of an id that waits on the free list: the next
  // creation refuses the live slot instead of overwriting it.
  ASSERT_TRUE(g.create_rel(rec(3, 3)));
  // Deleting node 3 also deletes the relationships at it, among them the self loop 3 whose id is
  // reclaimed below.
  ASSERT_TRUE(g.delete_node(NodeId(3)));
  g.reclaim_node(NodeId(3));
  g.reclaim_rel(RelId(3));
  // A replayed insertion takes the slot but leaves its id on the free list, so the list now names
  // a live node. The same happens to relationship 3 in the next line.
  ASSERT_TRUE(g.insert_node(NodeId(3), NodeSlot{}));
  ASSERT_TRUE(g.insert_rel(RelId(3), rec(3, 0)));
  auto n = g.create_node();
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "free node id 3 names a live node");
  auto r = g.create_rel(rec(0, 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "free relationship id 3 names a live relationship");
  // The refused creation asked for ends 0 and 1, and the replayed record still reads 3 to 0.
  EXPECT_EQ(*g.rel_record(RelId(3)), rec(3, 0));
  EXPECT_EQ(g.node_count(), 4u);
}

TEST(GraphStoreTest, PurgedIdsStayOffTheFreeLists) {
  GraphStore g = with_nodes(6);
  for (std::uint64_t id : {1, 3, 4}) ASSERT_TRUE(g.delete_node(NodeId(id)));
  g.rebuild_free_lists();
  // The rebuilt list is 4, 3, 1, as ids are taken from its back and the lowest goes first. Purging
  // 3 leaves the order of the others alone.
  g.purge_free_ids({NodeId(3)}, {});
  EXPECT_EQ(g.free_nodes(), (std::vector<NodeId>{NodeId(4), NodeId(1)}));
  g.reclaim_node(NodeId(3));  // a later reclaim brings it back once
  // The reclaimed id goes to the back, so it would be the next one handed out, ahead of 1.
  EXPECT_EQ(g.free_nodes().back(), NodeId(3));
}

TEST(GraphStoreTest, Scans) {
  GraphStore g = with_nodes(4);
  ASSERT_TRUE(g.delete_node(NodeId(1)));
  ASSERT_TRUE(g.create_rel(rec(0, 2, 1)));
  ASSERT_TRUE(g.create_rel(rec(2, 3, 2)));
  ASSERT_TRUE(g.create_rel(rec(3, 0, 1)));
  ASSERT_TRUE(g.delete_rel(RelId(1)));
  std::vector<NodeId> nodes;
  g.collect_live_node_ids(nodes);
  // The scans skip dead slots and give ids in ascending order: node 1 and relationship 1 were
  // deleted and do not appear.
  EXPECT_EQ(nodes, (std::vector<NodeId>{NodeId(0), NodeId(2), NodeId(3)}));
  std::vector<RelId> rels;
  g.collect_live_rel_ids(rels);
  EXPECT_EQ(raw(rels), (std::vector<std::uint64_t>{0, 2}));
  std::vector<RelWithEnds> ends;
  g.collect_rels_with_ends(RelTypeId(1), ends);
  EXPECT_EQ(ends, (std::vector<RelWithEnds>{{RelId(0), NodeId(0), NodeId(2)}, {RelId(2), NodeId(3), NodeId(0)}}));
  PropertyStore props(std::nullopt, 0, true);
  ASSERT_TRUE(props.set_rel_prop(RelId(2), PropKeyId(5), Value::integer(1)));
  std::vector<RelId> keyed;
  g.collect_rels_with_key(RelTypeId(1), PropKeyId(5), props, keyed);
  // Relationships 0 and 2 both have type 1, but the key was set on 2 alone, so both conditions
  // have to hold.
  EXPECT_EQ(raw(keyed), (std::vector<std::uint64_t>{2}));
}

// A bulk load leaves what inserting one relationship at a time leaves: every
// node's lists in order, the records, the refusals of missing ends and of
// ids taken; deletions part-way (which attach what waits first) included.
TEST(GraphStoreTest, ABulkLoadLeavesTheListsOfInsertsOneByOne) {
  for (std::uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    // one takes each change at once and serves as the reference; bulk gets the same calls in the
    // same order while its load is open.
    GraphStore one, bulk;
    bulk.begin_bulk_load();
    const std::uint64_t nodes = 1 + rng() % 60;
    std::uint64_t next_rel = 0;
    for (int step = 0; step < 600; ++step) {
      const std::uint64_t pick = rng() % 100;
      Result<> a, b;
      if (pick < 15) {
        // Node ids are drawn with repeats, so some insertions name a node that is already live,
        // and both stores have to refuse them alike.
        const NodeId n(rng() % nodes);
        a = one.insert_node(n, NodeSlot::live());
        b = bulk.insert_node(n, NodeSlot::live());
      } else if (pick < 92) {
        // Now and then an id already taken or an end never created.
        const RelId r(rng() % 10 == 0 && next_rel > 0 ? rng() % next_rel : next_rel);
        // The ends range over two ids more than the nodes that can be inserted, so some
        // relationships always name an end that does not exist.
        const RelRecord record = rec(rng() % (nodes + 2), rng() % (nodes + 2), static_cast<std::uint32_t>(rng() % 3));
        a = one.insert_rel(r, record);
        b = bulk.insert_rel(r, record);
        // Just an accepted insertion moves the bound, so a refused id is tried again later and the
        // ids stay dense.
        if (a) next_rel = std::max(next_rel, r.value + 1);
      } else if (pick < 96) {
        const RelId r(next_rel == 0 ? 0 : rng() % next_rel);
        a = one.delete_rel(r);
        b = bulk.delete_rel(r);
      } else {
        const NodeId n(rng() % nodes);
        a = one.delete_node(n);
        b = bulk.delete_node(n);
      }
      // Refusals must match while the load is still open, text included. Checks of ends and of
      // taken ids therefore cannot wait for finish_bulk_load.
      ASSERT_EQ(a.has_value(), b.has_value()) << "step " << step;
      if (!a) {
        ASSERT_EQ(a.error().to_string(), b.error().to_string()) << "step " << step;
      }
    }
    // The load has to be finished before the comparison, as relationships inserted since the last
    // attachment may still be waiting to enter the lists.
    ASSERT_TRUE(bulk.finish_bulk_load());
    EXPECT_FALSE(bulk.bulk_loading());
    ASSERT_EQ(one.slot_count(), bulk.slot_count());
    EXPECT_EQ(one.node_count(), bulk.node_count());
    EXPECT_EQ(one.rel_count(), bulk.rel_count());
    for (std::uint64_t n = 0; n < one.slot_count(); ++n) {
      for (AdjDirection d : {AdjDirection::Outgoing, AdjDirection::Incoming}) {
        // The ids are compared in order, since attaching the right relationships in another order
        // would change what a walk returns.
        EXPECT_EQ(raw(one.node_rels(NodeId(n), d)), raw(bulk.node_rels(NodeId(n), d))) << "node " << n;
      }
    }
    // The loop also covers ids deleted on the way, for which both stores must report no record.
    for (std::uint64_t r = 0; r < next_rel; ++r) {
      const auto x = one.rel_record(RelId(r));
      const auto y = bulk.rel_record(RelId(r));
      ASSERT_EQ(x.has_value(), y.has_value()) << "rel " << r;
      if (x) {
        EXPECT_EQ(x->source, y->source);
        EXPECT_EQ(x->target, y->target);
        EXPECT_EQ(x->type, y->type);
      }
    }
  }
}

// A bulk load large enough to be attached in parts of the nodes leaves the
// lists of inserts one by one too: parts fewer than the nodes or as many,
// self loops, a hub whose lists cross every part, a node far past the rest
// and types that widen the fields.
TEST(GraphStoreTest, ABulkLoadAttachedInPartsLeavesTheListsOfInsertsOneByOne) {
  struct Case {
    const char* name;
    std::uint64_t nodes;
    std::uint64_t rels;
    std::uint32_t types;
    bool hub;  // every other relationship starts at node 0
  };
  const Case kCases[] = {
      {"one node", 1, 40000, 2, false},
      {"three nodes", 3, 40000, 1, false},
      {"spread", 5000, 70000, 3, false},
      {"hub, wide types", 7, 50000, 1u << 31, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(c.nodes);
    GraphStore one, bulk;
    bulk.begin_bulk_load();
    for (std::uint64_t n = 0; n < c.nodes; ++n) {
      ASSERT_TRUE(one.create_node());
      ASSERT_TRUE(bulk.create_node());
    }
    // Leaves 3000 dead slots between the ordinary nodes and this one, so splitting the slots
    // evenly would give parts with little or nothing in them.
    const NodeId far(c.nodes + 3000);
    ASSERT_TRUE(one.insert_node(far, NodeSlot::live()));
    ASSERT_TRUE(bulk.insert_node(far, NodeSlot::live()));
    // About one draw in fifty picks the far node, so its lists fill up alongside those of the low
    // ids.
    const auto end = [&] { return rng() % 50 == 0 ? far.value : rng() % c.nodes; };
    for (std::uint64_t r = 0; r < c.rels; ++r) {
      // In the hub case each even r starts at node 0, which gives that node at least half of the
      // outgoing entries. About one relationship in ten is then made a self loop.
      const std::uint64_t s = c.hub && r % 2 == 0 ? 0 : end();
      const std::uint64_t t = rng() % 10 == 0 ? s : end();
      const RelRecord record = rec(s, t, static_cast<std::uint32_t>(rng() % c.types));
      ASSERT_TRUE(one.insert_rel(RelId(r), record));
      ASSERT_TRUE(bulk.insert_rel(RelId(r), record));
    }
    ASSERT_TRUE(bulk.finish_bulk_load());
    ASSERT_EQ(one.slot_count(), bulk.slot_count());
    // Goes through the dead slots as well, whose lists must be empty in both stores.
    for (std::uint64_t n = 0; n < one.slot_count(); ++n) {
      for (AdjDirection d : {AdjDirection::Outgoing, AdjDirection::Incoming}) {
        ASSERT_EQ(raw(one.node_rels(NodeId(n), d)), raw(bulk.node_rels(NodeId(n), d))) << "node " << n;
      }
    }
  }
}

// The records an expansion reads from the lists (for_each_rel, rel_steps,
// count_rel_steps, node_rels by type) against those of the table, node by
// node, through creations, deletions, id reuse, bulk loads and ids and types
// that widen the lists' fields.
TEST(GraphStoreTest, ListRecordsMatchTheTable) {
  struct Case {
    const char* name;
    std::uint64_t nodes;
    std::uint32_t types;
    std::uint64_t rel_gap;  // the largest jump of a replayed id
    std::uint64_t far_node;  // a node id far past the others, or 0
    bool bulk;
  };
  const Case kCases[] = {
      {"small", 6, 2, 0, 0, false},
      {"one type", 30, 1, 0, 0, false},
      {"wide types", 20, 1u << 31, 0, 0, false},
      {"sparse ids", 40, 9, 1000, 0, false},
      {"far node", 12, 3, 0, 1u << 16, false},
      {"bulk", 25, 5, 50, 5000, true},
  };
  for (const Case& c : kCases) {
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE(fmt::format("{}, seed {}", c.name, seed));
      std::mt19937_64 rng(seed);
      GraphStore g;
      if (c.bulk) g.begin_bulk_load();
      std::uint64_t next_rel = 0;
      std::vector<NodeId> nodes;
      for (std::uint64_t n = 0; n < c.nodes; ++n) nodes.push_back(*g.create_node());
      if (c.far_node != 0) {
        ASSERT_TRUE(g.insert_node(NodeId(c.far_node), NodeSlot::live()));
        nodes.push_back(NodeId(c.far_node));
      }
      for (int step = 0; step < 400; ++step) {
        const std::uint64_t pick = rng() % 100;
        const std::uint64_t s = nodes[rng() % nodes.size()].value;
        const std::uint64_t t = rng() % 5 == 0 ? s : nodes[rng() % nodes.size()].value;
        const auto type = static_cast<std::uint32_t>(rng() % c.types);
        if (pick < 45) {
          (void)g.create_rel(rec(s, t, type));
        } else if (pick < 65) {
          // A replayed id may jump ahead of the bound. With a gap of 1000 and a bound of 20 it
          // falls between 20 and 1019, so later ids need wider fields.
          const RelId r(next_rel + (c.rel_gap == 0 ? 0 : rng() % c.rel_gap));
          if (g.insert_rel(r, rec(s, t, type))) next_rel = std::max(next_rel, r.value + 1);
        } else if (pick < 80) {
          // The id may be dead already, so the result is ignored: a refused deletion is a valid
          // step here and must change nothing.
          const std::uint64_t bound = g.rels().count();
          if (bound != 0) (void)g.delete_rel(RelId(rng() % bound));
        } else if (pick < 85) {
          (void)g.delete_node(NodeId(s));
        } else if (pick < 90) {
          (void)g.insert_node(NodeId(s), NodeSlot::live());
        } else if (pick < 95) {
          // Reclaiming leaves live ids alone, so it can be tried on the whole table. It puts the
          // dead ids up for reuse by later calls of create_rel.
          for (std::uint64_t r = 0; r < g.rels().count(); ++r) g.reclaim_rel(RelId(r));
        } else if (c.bulk && g.bulk_loading()) {
          // Ends the bulk load part-way, so the remaining steps run on lists that were attached in
          // bulk and are then changed singly.
          ASSERT_TRUE(g.finish_bulk_load());
        }
        // create_rel can also raise the table's end, and the next replayed id must not start below
        // it.
        next_rel = std::max(next_rel, g.rels().count());
      }
      // Called for the other cases too, where no load is open, and must succeed there as well.
      ASSERT_TRUE(g.finish_bulk_load());
      for (const NodeId node : nodes) {
        const std::uint64_t n = node.value;
        for (AdjDirection d : {AdjDirection::Outgoing, AdjDirection::Incoming, AdjDirection::Both}) {
          // The expected steps take the ids from the lists and the records from the table. The
          // walks below must give the same records in the same order, though their ends and types
          // come from the list entries.
          std::vector<RelStep> want;
          for (RelId r : g.node_rels(node, d)) {
            const auto record = g.rel_record(r);
            ASSERT_TRUE(record) << "node " << n << " lists rel " << r.value;
            want.push_back(RelStep{r, *record});
          }
          std::vector<RelStep> walked, listed;
          g.for_each_rel(node, d, [&](RelId r, const RelRecord& record) { walked.push_back(RelStep{r, record}); });
          ASSERT_TRUE(g.rel_steps(node, d, listed));
          ASSERT_EQ(walked.size(), want.size()) << "node " << n;
          ASSERT_EQ(listed.size(), want.size()) << "node " << n;
          for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(walked[i].rel, want[i].rel) << "node " << n << " entry " << i;
            EXPECT_EQ(walked[i].rec, want[i].rec) << "node " << n << " entry " << i;
            EXPECT_EQ(listed[i].rel, want[i].rel) << "node " << n << " entry " << i;
            EXPECT_EQ(listed[i].rec, want[i].rec) << "node " << n << " entry " << i;
          }
          // Filters by the type of the first step, so a list that is not empty has at least one
          // match. An empty one asks for type 0 and expects nothing.
          const RelTypeId one = want.empty() ? RelTypeId(0) : want.front().rec.type;
          std::vector<RelId> typed;
          for (const RelStep& w : want) {
            if (w.rec.type == one) typed.push_back(w.rel);
          }
          EXPECT_EQ(g.node_rels(node, d, one), typed) << "node " << n;
          const RelTypeId only[] = {one};
          // Both counts a self loop twice, as typed holds an entry for it from each list.
          EXPECT_EQ(*g.count_rel_steps(node, d, only), typed.size()) << "node " << n;
        }
      }
    }
  }
}

// --- attached form ---------------------------------------------------------

// A paged graph reduced to slot flags and counters.
class FakePaged : public AttachedGraph {
 public:
  // A missing key is a slot never written, while a stored 0 is one that was written and is not
  // live now. The store sees the difference through slot_flags, which returns no value for the
  // first.
  std::map<std::uint64_t, std::uint8_t> node_flags, rel_flags;
  std::map<std::uint64_t, RelRecord> rels;
  // Ids whose flags cannot be read, whatever the kind; slot_flags answers them with an I/O error.
  std::set<std::uint64_t> unreadable;
  std::vector<std::uint64_t> free_nodes_bitmap;
  std::uint64_t next_node = 0, next_rel = 0;
  std::vector<std::string> applied;
  // Mutable because note_scan_error is const, as a scan that meets an error may run on a const
  // graph.
  mutable std::vector<EngineError> scan_errors;
  std::vector<std::uint64_t> marked_free;
  // While set, creations of relationships fail before rels is touched, which lets a test see what
  // the store does after a refusal.
  bool refuse_rels = false;

  Result<std::optional<Node>> read_node(NodeId id) const override {
    const auto it = node_flags.find(id.value);
    if (it == node_flags.end() || (it->second & kSlotLive) == 0) return std::optional<Node>();
    return std::optional<Node>(Node{});
  }
  Result<std::optional<Rel>> read_relationship(RelId id) const override {
    const auto it = rels.find(id.value);
    if (it == rels.end()) return std::optional<Rel>();
    return std::optional<Rel>(it->second);
  }
  Result<std::optional<std::uint8_t>> slot_flags(std::uint8_t kind, std::uint64_t id) const override {
    // Tested before the lookup, so that an unreadable slot is reported as an error and not taken
    // for one never written.
    if (unreadable.contains(id)) return Unexpected(EngineError::io("page 7 of pack 000001.pack is unreadable"));
    const auto& flags = kind == 0 ? node_flags : rel_flags;
    const auto it = flags.find(id);
    if (it == flags.end()) return std::optional<std::uint8_t>();
    return std::optional<std::uint8_t>(it->second);
  }
  // Label set 0 is the empty set, and other numbers give null.
  std::shared_ptr<const std::vector<LabelId>> label_set(std::uint32_t n) const override {
    return n == 0 ? std::make_shared<const std::vector<LabelId>>() : nullptr;
  }
  Result<> apply_mutations(const Mutation& m) override {
    if (const auto* c = std::get_if<Mutation::CreateNode>(&m.op)) {
      // The index operator adds a flag of 0 for an unknown id, which does no harm as the slot is
      // set live next. A retired slot returns early and keeps its flag.
      if ((node_flags[c->node.value] & kSlotRetired) != 0) return Unexpected(query_error("node slot {} is retired", c->node.value));
      node_flags[c->node.value] = kSlotLive;
    } else if (const auto* d = std::get_if<Mutation::DeleteNode>(&m.op)) {
      // The entry stays with flag 0, so the slot reads as written but free. Relationships at
      // either end go in the same mutation, with no DeleteRel for them.
      node_flags[d->node.value] = 0;
      std::erase_if(rels, [&](const auto& r) { return r.second.source == d->node || r.second.target == d->node; });
    } else if (const auto* c = std::get_if<Mutation::CreateRel>(&m.op)) {
      if (refuse_rels) return Unexpected(query_error("relationship slot {} is retired", c->rel.value));
      // Overwrites whatever the id held. rel_flags is left alone, so records are read from rels
      // and not through the flags.
      rels[c->rel.value] = RelRecord{c->start, c->end, c->type};
    } else if (const auto* d = std::get_if<Mutation::DeleteRel>(&m.op)) {
      rels.erase(d->rel.value);
    }
    // Reached just when the mutation was accepted, so the size of applied counts the changes that
    // took effect.
    applied.push_back(fmt::format("{}", m.index()));
    return {};
  }
  Result<> read_dense_adjacency(NodeId, AdjDirection, std::optional<RelTypeId>, std::vector<RelId>&) const override {
    return {};
  }
  void note_scan_error(const EngineError& e) const override { scan_errors.push_back(e); }
  std::uint64_t next_node_id() const override { return next_node; }
  std::uint64_t next_rel_id() const override { return next_rel; }
  // Bounds move upwards only; raising to a lower value changes nothing.
  void raise_next_node_id(std::uint64_t n) override { next_node = std::max(next_node, n); }
  void raise_next_rel_id(std::uint64_t n) override { next_rel = std::max(next_rel, n); }
  std::uint64_t live_node_count() const override { return 0; }
  std::uint64_t live_rel_count() const override { return 0; }
  Result<std::vector<std::uint64_t>> free_slot_ids(std::uint8_t kind) const override {
    // Just nodes start with free slots here; for relationships the list is empty, so their first
    // ids come from the bound.
    if (kind == 0) return free_nodes_bitmap;
    return std::vector<std::uint64_t>{};
  }
  Result<> mark_slot_free(std::uint8_t, std::uint64_t id) override {
    marked_free.push_back(id);
    return {};
  }
  Result<> take_free_slot(std::uint8_t, std::uint64_t) override { return {}; }
  Result<> load_slot_state() override { return {}; }
  Result<> for_each_node(const std::function<bool(NodeId, const Node&)>&) const override { return {}; }
  Result<> for_each_rel(const std::function<bool(RelId, const Rel&)>&) const override { return {}; }
  Result<std::vector<PropKeyId>> rel_property_keys(RelId) const override { return std::vector<PropKeyId>{}; }
};

// The steps typed_steps_of gives, from the contiguous copy of the lists once
// repeated walks have it built, against rel_steps filtered one node at a
// time: after every change the copy must be gone or right.
TEST(GraphStoreTest, TypedStepsMatchTheListsThroughChanges) {
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    GraphStore g;
    const std::uint64_t nodes = 2 + rng() % 40;
    for (std::uint64_t i = 0; i < nodes; ++i) ASSERT_TRUE(g.create_node());
    std::vector<RelId> rels;
    for (int round = 0; round < 40; ++round) {
      // Between none and five changes a round. With none, the copy built in an earlier round may
      // be used again and must still be right.
      for (int k = rng() % 6; k > 0; --k) {
        const std::uint64_t pick = rng() % 100;
        if (pick < 70) {
          // Self-loops often, for the one listing Both takes of them.
          const std::uint64_t s = rng() % nodes;
          const std::uint64_t t = rng() % 4 == 0 ? s : rng() % nodes;
          // Creation fails when an end has been deleted, and then no id is kept. Ids stay in rels
          // after deletion, so a later pick may name a dead relationship.
          if (auto r = g.create_rel(rec(s, t, static_cast<std::uint32_t>(rng() % 3)))) rels.push_back(*r);
        } else if (pick < 90 && !rels.empty()) {
          (void)g.delete_rel(rels[rng() % rels.size()]);
        } else if (pick < 95) {
          (void)g.delete_node(NodeId(rng() % nodes));
        } else {
          // An id of a deleted node, or one past them all.
          (void)g.insert_node(NodeId(rng() % (nodes + 1)), NodeSlot::live());
        }
      }
      // Scattered anchors with repeats, or a run of ascending ones (whose
      // lists lie end to end in the copy).
      std::vector<NodeId> ids;
      if (round % 2 == 0) {
        // The range goes two past the nodes first created, so some anchors may have no slot at
        // all.
        for (int k = 0; k < 30; ++k) ids.push_back(NodeId(rng() % (nodes + 2)));
      } else {
        for (std::uint64_t n = rng() % nodes; n < nodes + 2; ++n) ids.push_back(NodeId(n));
      }
      const std::vector<std::vector<RelTypeId>> type_sets = {{}, {RelTypeId(1)}, {RelTypeId(2), RelTypeId(0)}};
      // Enough walks to pass the build threshold within the round.
      for (int walk = 0; walk < 64; ++walk) {
        for (AdjDirection d : {AdjDirection::Outgoing, AdjDirection::Incoming, AdjDirection::Both}) {
          const std::vector<RelTypeId>& types = type_sets[rng() % type_sets.size()];
          // Fresh results for each walk, as steps are added to want node by node and leftovers
          // would spoil the comparison.
          TypedSteps got, want;
          // The columns a caller leaves unread may stay unwritten.
          got.want_starts = rng() % 2 == 0;
          got.want_rels = rng() % 2 == 0;
          // One call answers for all anchors together, while the loop below builds the same answer
          // one node at a time.
          ASSERT_TRUE(g.typed_steps_of(ids, d, types, got));
          for (NodeId n : ids) {
            std::vector<RelStep> steps;
            ASSERT_TRUE(g.rel_steps(n, d, steps));
            // An anchor that is not live adds nothing, so typed_steps_of has to pass over it
            // without failing. A repeated anchor adds its steps again for each time it is named.
            if (g.node_exists(n)) append_typed_steps(n, d, steps, types, want);
          }
          ASSERT_EQ(got.size(), want.size()) << "round " << round << " walk " << walk;
          for (std::size_t i = 0; i < got.size(); ++i) {
            // The ends are compared on every walk; starts and rels just when they were asked for.
            ASSERT_EQ(got.ends[i], want.ends[i]) << "round " << round << " walk " << walk << " step " << i;
            if (got.want_starts) {
              ASSERT_EQ(got.starts[i], want.starts[i]) << "round " << round << " step " << i;
            }
            if (got.want_rels) {
              ASSERT_EQ(got.rels[i], want.rels[i]) << "round " << round << " step " << i;
            }
          }
        }
      }
    }
  }
}

TEST(GraphStorePagedTest, CreationTakesTheAnnouncedId) {
  auto fake = std::make_unique<FakePaged>();
  fake->next_node = 40;
  fake->free_nodes_bitmap = {3, 9};
  // Ownership moves to the store in the next line, so this plain pointer is how the test still
  // reaches the fake. It must not be used after g is gone.
  FakePaged* paged = fake.get();
  GraphStore g = *GraphStore::attach_paged(std::move(fake));
  // The free ids found on attaching go first, lowest first, and then the bound 40 takes over. The
  // announced id is checked before each creation, since a caller may rely on it.
  for (std::uint64_t want : {3, 9, 40, 41}) {
    EXPECT_EQ(g.next_node_id(), NodeId(want));
    EXPECT_EQ(*g.create_node(), NodeId(want));
  }
  // The bound ends one past the last id, 41. Taking the free ids 3 and 9 did not move it.
  EXPECT_EQ(paged->next_node, 42u);
}

TEST(GraphStorePagedTest, RelationshipCreationTakesTheBoundAndRaisesIt) {
  auto fake = std::make_unique<FakePaged>();
  fake->next_rel = 20;
  FakePaged* paged = fake.get();
  GraphStore g = *GraphStore::attach_paged(std::move(fake));
  // The free list for relationships is empty, so the id is the bound itself, 20, and the bound
  // must move on before the next creation.
  EXPECT_EQ(*g.create_rel(rec(0, 1)), RelId(20));
  EXPECT_EQ(*g.create_rel(rec(1, 0)), RelId(21));
  EXPECT_EQ(paged->next_rel, 22u);
  EXPECT_EQ(paged->applied.size(), 2u);  // both went to the paged graph
}

// The record of the relationship made last is answered without asking the
// attached graph; after each step every id must still read as the graph
// holds it: a deletion (of it, or of a node at its end), a refused
// creation or another insert must not leave a stale copy behind.
TEST(GraphStorePagedTest, RelationshipRecordsReadAsTheGraphHoldsThem) {
  auto fake = std::make_unique<FakePaged>();
  fake->next_rel = 5;
  // The nodes need live flags because later steps delete some of them and hang relationships on
  // others.
  for (std::uint64_t n = 0; n < 4; ++n) fake->node_flags[n] = kSlotLive;
  FakePaged* paged = fake.get();
  GraphStore g = *GraphStore::attach_paged(std::move(fake));
  enum class Op { Create, Insert, DeleteRel, DeleteNode, RefusedCreate, RefusedInsert };
  struct Step {
    Op op;
    // What a and b hold depends on op: source and target for a creation, relationship id and the
    // node at both ends for an insertion, and the id in a alone for a deletion.
    std::uint64_t a, b;
  };
  // The first creation takes id 5, which is then deleted, and the next two take 6 and 7. Deleting
  // node 3 removes 7, the one made last, without any delete_rel, so a copy kept of it would be
  // stale.
  const Step kSteps[] = {
      {Op::Create, 0, 1},     {Op::DeleteRel, 5, 0},  {Op::Create, 1, 2},     {Op::Create, 2, 3},
      {Op::DeleteNode, 3, 0}, {Op::Insert, 5, 0},     {Op::Create, 0, 0},     {Op::RefusedCreate, 1, 1},
      {Op::RefusedInsert, 9, 2}, {Op::Insert, 9, 1},  {Op::DeleteNode, 0, 0}, {Op::Create, 2, 1},
  };
  std::uint64_t at = 0;
  for (const Step& s : kSteps) {
    // Set anew at each step, so a refusal does not carry over to the step after it.
    paged->refuse_rels = s.op == Op::RefusedCreate || s.op == Op::RefusedInsert;
    switch (s.op) {
      case Op::Create:
      case Op::RefusedCreate:
        EXPECT_EQ(g.create_rel(rec(s.a, s.b, 1)).has_value(), s.op == Op::Create) << at;
        break;
      case Op::Insert:
      case Op::RefusedInsert:
        EXPECT_EQ(g.insert_rel(RelId(s.a), rec(s.b, s.b, 2)).has_value(), s.op == Op::Insert) << at;
        break;
      case Op::DeleteRel:
        EXPECT_TRUE(g.delete_rel(RelId(s.a))) << at;
        break;
      case Op::DeleteNode:
        EXPECT_TRUE(g.delete_node(NodeId(s.a))) << at;
        break;
    }
    // Reads one id past the bound as well, which must give no record. Going through all ids after
    // each step also shows that a kept record answers for its own id and no other.
    for (std::uint64_t id = 0; id < paged->next_rel + 1; ++id) {
      const auto it = paged->rels.find(id);
      const Result<RelRecord> got = g.rel_record(RelId(id));
      ASSERT_EQ(got.has_value(), it != paged->rels.end()) << "step " << at << " rel " << id;
      if (got) {
        EXPECT_EQ(*got, it->second) << "step " << at << " rel " << id;
      }
    }
    ++at;
  }
}

// A slot whose incarnations are spent, or whose record cannot be read, must
// never be handed out again.
TEST(GraphStorePagedTest, ReclaimSkipsRetiredLiveAndUnreadableSlots) {
  auto fake = std::make_unique<FakePaged>();
  fake->next_node = 10;
  // Slot 3 was written and is free, while 5 has no entry and counts as never used. Both may be
  // handed out again.
  fake->node_flags = {{1, kSlotRetired}, {2, kSlotLive}, {3, 0}};
  fake->unreadable = {4};
  FakePaged* paged = fake.get();
  GraphStore g = *GraphStore::attach_paged(std::move(fake));
  // Of these, 1 is retired, 2 is live, 4 is unreadable, 12 lies past the bound of 10 and the
  // second 3 is already on the list. That leaves 3 and 5.
  for (std::uint64_t id : {1, 2, 3, 4, 5, 12, 3}) g.reclaim_node(NodeId(id));
  EXPECT_EQ(g.free_nodes(), (std::vector<NodeId>{NodeId(3), NodeId(5)}));
  EXPECT_EQ(paged->marked_free, (std::vector<std::uint64_t>{3, 5}));
  // The unreadable slot is noted as an error, while the other ids are passed over without one.
  ASSERT_EQ(paged->scan_errors.size(), 1u);
  EXPECT_EQ(paged->scan_errors[0].kind(), EngineError::Kind::Io);
  // Every later creation still succeeds.
  EXPECT_EQ(*g.create_node(), NodeId(5));
  // Reclaimed ids come back last in, first out, so 3 follows 5, and then creation goes on at the
  // bound.
  EXPECT_EQ(*g.create_node(), NodeId(3));
  EXPECT_EQ(*g.create_node(), NodeId(10));
}

}  // namespace
}  // namespace qdb
