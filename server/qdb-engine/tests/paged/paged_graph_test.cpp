// The paged graph: opening, the scan-error slot, the rules of applying
// mutations (all or nothing, incarnations, limits, blobs, free slots), scans
// and counts, and damaged stored bytes.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "util/bytes.h"
#include "paged_graph_test_util.h"

namespace qdb::testing {
namespace QDB_FILE_LOCAL {

Mutation create_node(std::uint64_t id) { return Mutation::CreateNode{NodeId{id}}; }
Mutation create_rel(std::uint64_t id, std::uint32_t type, std::uint64_t start, std::uint64_t end) {
  return Mutation::CreateRel{RelId{id}, RelTypeId{type}, NodeId{start}, NodeId{end}};
}
Mutation add_label(std::uint64_t node, std::uint32_t label) { return Mutation::AddLabel{NodeId{node}, LabelId{label}}; }
Mutation set_prop(std::uint64_t node, std::uint32_t key, Value v) {
  return Mutation::SetNodeProp{NodeId{node}, PropKeyId{key}, std::move(v)};
}

// A graph with labels L0..L2, types T0..T1 and keys k0..k2.
void define_tokens(PagedGraph& g) {
  const std::vector<Mutation> batch = {Mutation::DefineLabel{"L0"},   Mutation::DefineLabel{"L1"},
                                       Mutation::DefineLabel{"L2"},   Mutation::DefineRelType{"T0"},
                                       Mutation::DefineRelType{"T1"}, Mutation::DefinePropKey{"k0"},
                                       Mutation::DefinePropKey{"k1"}, Mutation::DefinePropKey{"k2"}};
  ASSERT_TRUE(g.apply_batch(batch));
}

std::string text(const EngineError& e) { return e.text(); }

std::vector<std::uint64_t> scan(BitmapCursor c) {
  std::vector<std::uint64_t> out;
  while (auto id = c.next()) out.push_back(*id);
  EXPECT_FALSE(c.error());
  return out;
}

// The parts of the delta a refused batch must leave untouched.
struct DeltaShape {
  std::size_t nodes, rels, lists, appended, node_maps, rel_maps, bitmaps[3];
  std::uint64_t entries, blob_bytes, node_count, rel_count, sets, label_lists, labels, schema;
  bool operator==(const DeltaShape&) const = default;
};
DeltaShape shape_of(const PagedGraph& g) {
  DeltaShape s{};
  s.nodes = g.node_records().live_delta().size();
  s.rels = g.rel_records().live_delta().size();
  s.lists = g.adjacency().lists.size();
  s.appended = g.adjacency().appended.size();
  s.node_maps = g.properties(EntityKind::Node).live_entities();
  s.rel_maps = g.properties(EntityKind::Rel).live_entities();
  for (int f = 0; f < 3; ++f) s.bitmaps[f] = g.bitmaps(static_cast<BitmapFamily>(f)).pending_changes();
  s.entries = g.adjacency().entry_count;
  s.blob_bytes = g.blobs().delta_bytes();
  s.node_count = g.node_count();
  s.rel_count = g.rel_count();
  s.sets = g.dictionary().label_sets().size();
  s.label_lists = g.label_lists().size();
  s.labels = g.dictionary().tokens(TokenKind::Label).size();
  s.schema = g.schema().mutations.size();
  return s;
}

TEST(PagedGraphOpen, NewDirectoryOpensEmpty) {
  GraphHarness h;
  const PagedGraph& g = *h.graph;
  EXPECT_EQ(g.node_count(), 0u);
  EXPECT_EQ(g.rel_count(), 0u);
  EXPECT_FALSE(g.meta().store_id);
  EXPECT_FALSE(g.node_records().store_id());
  EXPECT_TRUE(g.schema().mutations.empty());
  EXPECT_EQ(g.read_node(12345).value(), PagedNodeRecord{});
  EXPECT_EQ(g.label_lists().size(), 1u);  // the empty set
  EXPECT_EQ(g.load_slot_state()->next_node_id, 0u);
}

TEST(PagedGraphOpen, MetaStoreIsDecodedOrRefused) {
  struct Case {
    std::vector<std::vector<std::uint8_t>> segments;  // logical pages 0, 1, ...; empty vector: a gap
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {{{1, 0x7F, 0x80, 0x01}}, "127 128"},
      {{{1, 3, 4, 0xEE}}, "3 4"},  // later bytes are ignored
      {{{1}}, "adjacency list is truncated"},
      {{{2, 0, 0}}, "graph meta store has an unknown format"},
      {{{1, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02, 0}}, "adjacency varint overflows"},
      {{{1, 5}, {}, {6}}, "store {} is missing segment 1"},
  };
  for (const Case& c : cases) {
    GraphHarness h;
    std::uint32_t store = 0;
    ASSERT_TRUE(h.harness.flush([&](GenerationBuilder& b) -> Result<> {
      store = QDB_TRY(b.add_named(StoreKind::Meta, ""));
      for (std::size_t i = 0; i < c.segments.size(); ++i) {
        if (!c.segments[i].empty()) QDB_TRY(StoreHarness::plant_into(b, store, i, c.segments[i]));
      }
      return {};
    }));
    auto g = PagedGraph::open_store(h.harness.store);
    std::string got = g ? fmt::format("{} {}", (*g)->node_count(), (*g)->rel_count()) : text(g.error());
    std::string want = c.outcome;
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, std::to_string(store));
    EXPECT_EQ(got, want);
  }
}

TEST(PagedGraphOpen, WithoutMetaTheRecordsAreCounted) {
  GraphHarness h;
  PagedGraph& g = *h.graph;
  define_tokens(g);
  for (std::uint64_t id : {0u, 3u, 9000u}) ASSERT_TRUE(g.apply_mutations(create_node(id)));
  ASSERT_TRUE(g.apply_mutations(create_rel(7, 0, 0, 3)));
  ASSERT_TRUE(g.apply_mutations(Mutation::DeleteNode{NodeId{9000}}));
  ASSERT_TRUE(h.publish());
  // Drop the Meta store: the next open counts the live records.
  const std::uint32_t meta = *h.graph->meta().store_id;
  ASSERT_TRUE(h.harness.flush([&](GenerationBuilder& b) { return b.drop_store(meta); }));
  h.reopen();
  EXPECT_FALSE(h.graph->meta().store_id);
  EXPECT_EQ(h.graph->node_count(), 2u);
  EXPECT_EQ(h.graph->rel_count(), 1u);
  EXPECT_EQ(h.graph->meta().published_node_count, 0u);
  EXPECT_EQ(h.graph->load_slot_state()->next_node_id, 9001u);
  EXPECT_EQ(h.graph->load_slot_state()->next_rel_id, 8u);
}

TEST(PagedGraphScanError, TheFirstErrorIsKeptUntilTaken) {
  GraphHarness h;
  const PagedGraph& g = *h.graph;
  g.note_scan_error(EngineError::corrupt("first"));
  g.note_scan_error(EngineError::corrupt("second"));
  EXPECT_EQ(text(*g.take_scan_error()), "first");
  EXPECT_FALSE(g.take_scan_error());
  g.note_scan_error(EngineError::corrupt("third"));
  EXPECT_EQ(text(*g.take_scan_error()), "third");
  EXPECT_EQ(g.scan_errors_offered(), 3u);
}

TEST(PagedGraphApply, ARefusedBatchLeavesTheDeltaAsItWas) {
  GraphHarness h;
  PagedGraph& g = *h.graph;
  define_tokens(g);
  ASSERT_TRUE(g.apply_mutations(create_node(0)));
  ASSERT_TRUE(g.apply_mutations(add_label(0, 1)));
  ASSERT_TRUE(g.apply_mutations(set_prop(0, 0, Value::integer(5))));
  const DeltaShape before = shape_of(g);
  const std::vector<Mutation> batch = {
      create_node(1),
      add_label(1, 2),
      add_label(0, 2),
      set_prop(1, 1, Value::string(std::string(6000, 'x'))),  // a blob
      set_prop(0, 0, Value::integer(6)),
      create_rel(0, 1, 0, 1),
      create_rel(1, 0, 1, 1),
      Mutation::DefineLabel{"L3"},
      Mutation::CreateIndex{LabelId{0}, PropKeyId{0}},
      Mutation::DeleteRel{RelId{0}},
      Mutation::DeleteNode{NodeId{0}},
      create_rel(2, 0, 1, 44),  // refused: node 44 is not live
      create_node(2),
  };
  const auto r = g.apply_batch(batch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::NodeNotFound);
  EXPECT_EQ(r.error().number(), 44u);
  EXPECT_EQ(shape_of(g), before);
  EXPECT_TRUE(g.read_node(0)->live());
  EXPECT_EQ(g.read_node(0)->out_degree, 0u);
  EXPECT_FALSE(g.read_node(1)->live());
  EXPECT_EQ(g.read_node(1)->incarnation, 0u);
  EXPECT_EQ(g.read_relationship(0).value(), PagedRelRecord{});
  EXPECT_EQ(g.property_value(EntityKind::Node, 0, 0)->value().as_int(), 5);
  EXPECT_EQ(std::vector<std::uint32_t>(g.node_label_ids(0)->begin(), g.node_label_ids(0)->end()),
            std::vector<std::uint32_t>{1});
  EXPECT_EQ(scan(g.token_bitmap(BitmapFamily::Label, 1)), std::vector<std::uint64_t>{0});
  EXPECT_EQ(g.token_count(BitmapFamily::Label, 2).value(), 0u);
  EXPECT_EQ(g.token_count(BitmapFamily::Type, 0).value(), 0u);
  EXPECT_FALSE(g.dictionary().tokens(TokenKind::Label).lookup("L3"));
  // The same batch without its bad mutation applies whole.
  std::vector<Mutation> good(batch.begin(), batch.end() - 2);
  ASSERT_TRUE(g.apply_batch(good));
  EXPECT_FALSE(g.read_node(0)->live());
  EXPECT_EQ(g.read_node(1)->in_degree, 1u);
  EXPECT_EQ(g.rel_count(), 1u);
}

TEST(PagedGraphApply, ACreateRelRefusedAtItsEndNodeKeepsTheStartDegree) {
  GraphHarness h;
  PagedGraph& g = *h.graph;
  define_tokens(g);
  ASSERT_TRUE(g.apply_mutations(create_node(0)));
  const auto before = g.node_records().live_entry(0);
  const auto r = g.apply_mutations(create_rel(0, 0, 0, 5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::NodeNotFound);
  EXPECT_EQ(g.node_records().live_entry(0), before);
  EXPECT_EQ(g.read_node(0)->out_degree, 0u);
  EXPECT_FALSE(g.adjacency().has_changes(0));
  EXPECT_EQ(g.rel_count(), 0u);
}

TEST(PagedGraphApply, RefusalsNameWhatWasWrong) {
  GraphHarness h;
  PagedGraph& g = *h.graph;
  define_tokens(g);
  ASSERT_TRUE(g.apply_mutations(create_node(0)));
  ASSERT_TRUE(g.apply_mutations(create_rel(0, 0, 0, 0)));
  struct Case {
    Mutation m;
    EngineError::Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Mutation::DefineLabel{"L1"}, EngineError::Kind::Corrupt, "token L1 is defined twice"},
      {create_node(0), EngineError::Kind::Corrupt, "node 0 is created twice"},
      {create_rel(0, 0, 0, 0), EngineError::Kind::Corrupt, "relationship 0 is created twice"},
      {create_rel(1, 2, 0, 0), EngineError::Kind::Corrupt, "RelType token 2 is not defined"},
      {add_label(0, 3), EngineError::Kind::Corrupt, "Label token 3 is not defined"},
      {set_prop(0, 3, Value::integer(1)), EngineError::Kind::Corrupt, "PropKey token 3 is not defined"},
      {add_label(4, 0), EngineError::Kind::NodeNotFound, ""},
      {Mutation::SetRelProp{RelId{9}, PropKeyId{0}, Value::integer(1)}, EngineError::Kind::RelNotFound, ""},
      {Mutation::DeleteRel{RelId{9}}, EngineError::Kind::RelNotFound, ""},
      {Mutation::DeleteNode{NodeId{9}}, EngineError::Kind::NodeNotFound, ""},
  };
  for (const Case& c : cases) {
    const auto r = g.apply_mutations(c.m);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind(), c.kind) << c.message;
    if (!c.message.empty()) {
      EXPECT_EQ(text(r.error()), c.message);
    }
  }
  // An undefined key is simply absent.
  EXPECT_TRUE(g.apply_mutations(Mutation::RemoveNodeProp{NodeId{0}, PropKeyId{77}}));
}

TEST(PagedGraphApply, IncarnationsAreSpentAndSlotsRetired) {
  GraphHarness h;
  PagedGraph& g = *h.graph;
  ASSERT_TRUE(g.apply_mutations(create_node(3)));
  ASSERT_TRUE(g.apply_mutations(Mutation::DeleteNode{NodeId{3}}));
  ASSERT_TRUE(g.apply_mutations(create_node(3)));
  EXPECT_EQ(g.read_node(3)->incarnation, 1u);
  // A slot two lives from the end: one more life, then retired.
  ASSERT_TRUE(g.node_records().put(5, PagedNodeRecord{0, kMaxIncarnation - 1, 0, 0, 0}));
  ASSERT_TRUE(g.apply_mutations(create_node(5)));
  ASSERT_TRUE(g.apply_mutations(Mutation::DeleteNode{NodeId{5}}));
  EXPECT_EQ(g.read_node(5).value(), (PagedNodeRecord{0, kMaxIncarnation, 0, 0, 0}));
  ASSERT_TRUE(g.apply_mutations(create_node(5)));
  ASSERT_TRUE(g.apply_mutations(Mutation::DeleteNode{NodeId{5}}));
  EXPECT_EQ(g.read_node(5).value(), (PagedNodeRecord{kRecordRetired, kMaxIncarnation, 0, 0, 0}));
  const auto r = g.apply_mutations(create_node(5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), EngineError::Kind::Query);
  EXPECT_EQ(text(r.error()), "node slot 5 is retired: its incarnations are spent");
  const auto put = g.node_records().put(6, PagedNodeRecord{kRecordLive, kMaxIncarnation + 1, 0, 0, 0});
  ASSERT_FALSE(put);
  EXPECT_EQ(text(put.error()), "slot 6 incarnation 16777216 exceeds the 24-bit limit");
  EXPECT_EQ(g.read_node(6).value(), PagedNodeRecord{});
}

// A creation reads an id past the published relationship store's end from
// the deltas alone; ids the published store covers, live, deleted (their
// slot reused) or retired, are read from its pages and refused or reused,
// and so are the ids a later generation published.
TEST(PagedGraphApply, CreationsReadPublishedSlotsAndIdsPastTheEnd) {
  GraphHarness h;
  define_tokens(*h.graph);
  for (std::uint64_t n = 0; n < 4; ++n) ASSERT_TRUE(h.graph->apply_mutations(create_node(n)));
  for (std::uint64_t r = 0; r < 3; ++r) ASSERT_TRUE(h.graph->apply_mutations(create_rel(r, 0, r, r + 1)));
  ASSERT_TRUE(h.graph->apply_mutations(Mutation::DeleteRel{RelId{1}}));
  ASSERT_TRUE(h.graph->rel_records().put(2, PagedRelRecord{kRecordRetired, kMaxIncarnation, 0, 0, 0}));
  ASSERT_TRUE(h.publish());
  const std::uint64_t past = PagedRelRecord::kPerChunk + 7;  // a chunk the store has no page for yet
  struct Case {
    std::uint64_t id;
    std::string error;  // empty: created, keeping the slot's incarnation
  };
  const auto run = [&](std::span<const Case> cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("id {}", c.id));
      PagedGraph& g = *h.graph;
      const PagedRelRecord before = *g.read_relationship(c.id);
      const auto r = g.apply_mutations(create_rel(c.id, 1, 3, 0));
      if (c.error.empty()) {
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_EQ(*g.read_relationship(c.id), (PagedRelRecord{kRecordLive, before.incarnation, 1, 3, 0}));
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(text(r.error()), c.error);
        EXPECT_EQ(*g.read_relationship(c.id), before);
      }
    }
  };
  const Case kFirst[] = {
      {0, "relationship 0 is created twice"},
      {1, ""},
      {2, "relationship slot 2 is retired: its incarnations are spent"},
      {5, ""},
      {past, ""},
      {past, fmt::format("relationship {} is created twice", past)},
  };
  run(kFirst);
  // A later generation holds the chunk past the first: its slots, live or
  // deleted, are read from its pages.
  for (const std::uint64_t id : {std::uint64_t{5}, past}) {
    ASSERT_TRUE(h.graph->apply_mutations(Mutation::DeleteRel{RelId{id}}));
  }
  ASSERT_TRUE(h.publish());
  const Case kSecond[] = {
      {1, "relationship 1 is created twice"},
      {past, ""},
      {past + 1, ""},
      {5, ""},
      {3 * PagedRelRecord::kPerChunk, ""},
  };
  run(kSecond);
}

TEST(PagedGraphApply, DegreesStopAtTheirLimit) {
  GraphHarness h;
  PagedGraph& g = *h.graph;
  define_tokens(g);
  ASSERT_TRUE(g.node_records().put(0, PagedNodeRecord{kRecordLive, 0, 0, UINT32_MAX, 0}));
  ASSERT_TRUE(g.node_records().put(1, PagedNodeRecord{kRecordLive, 0, 0, 0, UINT32_MAX}));
  ASSERT_TRUE(g.node_records().put(2, PagedNodeRecord{kRecordLive, 0, 0, 0, 0}));
  // A degree can reach the limit only once as many relationships exist.
  g.meta().rel_count = UINT32_MAX;
  for (const auto& [start, end, who] : {std::tuple{0, 2, 0}, std::tuple{2, 1, 1}, std::tuple{1, 1, 1}}) {
    const auto r = g.apply_mutations(create_rel(0, 0, start, end));
    ASSERT_FALSE(r);
    EXPECT_EQ(text(r.error()), fmt::format("node {} has more than 2^32 relationships", who));
  }
  EXPECT_EQ(g.read_node(2)->out_degree, 0u);  // the refused second one changed nothing
  EXPECT_EQ(g.read_node(1)->out_degree, 0u);
}

TEST(PagedGraphApply, ALabelAlreadyThereChangesNothing) {
  GraphHarness h;
  PagedGraph& g = *h.graph;
  define_tokens(g);
  ASSERT_TRUE(g.apply_mutations(create_node(0)));
  ASSERT_TRUE(g.apply_mutations(add_label(0, 1)));
  ASSERT_TRUE(g.apply_mutations(add_label(0, 0)));
  const DeltaShape before = shape_of(g);
  ASSERT_TRUE(g.apply_mutations(add_label(0, 1)));
  ASSERT_TRUE(g.apply_mutations(Mutation::RemoveLabel{NodeId{0}, LabelId{2}}));
  EXPECT_EQ(shape_of(g), before);
  EXPECT_EQ(g.token_count(BitmapFamily::Label, 1).value(), 1u);
  // Sets are shared: another node with the same labels takes the same id.
  ASSERT_TRUE(g.apply_mutations(create_node(1)));
  ASSERT_TRUE(g.apply_mutations(add_label(1, 0)));
  ASSERT_TRUE(g.apply_mutations(add_label(1, 1)));
  EXPECT_EQ(g.read_node(1)->label_set, g.read_node(0)->label_set);
}

TEST(PagedGraphApply, ValuesPastFourKilobytesGoToBlobs) {
  GraphHarness h;
  PagedGraph& g = *h.graph;
  define_tokens(g);
  ASSERT_TRUE(g.apply_mutations(create_node(0)));
  // A string encodes as a tag, a two-byte length and its bytes.
  const std::uint64_t first = g.blobs().next_id();
  ASSERT_TRUE(g.apply_mutations(set_prop(0, 0, Value::string(std::string(4093, 'a')))));
  ASSERT_TRUE(g.apply_mutations(set_prop(0, 1, Value::string(std::string(4094, 'b')))));
  const PendingSet set = g.properties(EntityKind::Node).find(0);
  ASSERT_TRUE(set && set.find(0) && set.find(1));
  EXPECT_TRUE(std::holds_alternative<Value>(*set.find(0)));
  ASSERT_TRUE(std::holds_alternative<BlobRef>(*set.find(1)));
  EXPECT_EQ(std::get<BlobRef>(*set.find(1)).id, first);
  EXPECT_EQ(g.blobs().next_id(), first + 1);
  EXPECT_EQ(g.blobs().delta_bytes(), 4097u);
  EXPECT_EQ(g.property_value(EntityKind::Node, 0, 1)->value().as_string(), std::string(4094, 'b'));
  // Replacing the blob value drops the blob.
  ASSERT_TRUE(g.apply_mutations(set_prop(0, 1, Value::integer(1))));
  EXPECT_EQ(g.blobs().delta_bytes(), 0u);
  ASSERT_TRUE(g.apply_mutations(set_prop(0, 2, Value::string(std::string(9000, 'c')))));
  ASSERT_TRUE(h.publish());
  EXPECT_EQ(h.graph->property_value(EntityKind::Node, 0, 2)->value().as_string(), std::string(9000, 'c'));
  EXPECT_EQ(h.graph->property_value(EntityKind::Node, 0, 0)->value().as_string(), std::string(4093, 'a'));
}

// A stored record is read from its chunk's pages where the cache holds them
// when it is short and on one page, else read through the chunk: both must
// answer alike, for records on the head page and after it, across page
// boundaries, past the short limit, spilled, naming a blob, or empty.
TEST(PagedGraphProperties, StoredRecordsReadAlikeFromCachedPagesOrNot) {
  GraphHarness h;
  define_tokens(*h.graph);
  constexpr std::uint64_t kNodes = 4 * 1024;
  // Strings only: a chunk's column of them is never kept, so every read
  // goes to the record.
  const std::size_t lengths[] = {0, 1, 100, 240, 250, 300, 5000, 3000};
  auto value_of = [&](std::uint64_t id, std::uint32_t key) -> std::optional<Value> {
    const std::size_t n = lengths[id % std::size(lengths)];
    if (n == 0) return std::nullopt;
    if (key == 0) return Value::string(std::string(n, static_cast<char>('a' + id % 26)));
    if (key == 1 && n == 3000) return Value::string(std::string(n, 'z'));  // the record spills
    if (key == 1) return Value::string("v" + std::to_string(id));
    return std::nullopt;
  };
  for (std::uint64_t id = 0; id < kNodes; ++id) {
    ASSERT_TRUE(h.graph->apply_mutations(create_node(id)));
    for (std::uint32_t key : {0u, 1u}) {
      if (auto v = value_of(id, key)) {
        ASSERT_TRUE(h.graph->apply_mutations(set_prop(id, key, *v)));
      }
    }
  }
  ASSERT_TRUE(h.publish());
  const PageView view = h.graph->store()->reader();
  for (const bool cached : {false, true}) {
    if (!cached) view.cache->invalidate_owner(view.cache_id);
    // Each read in another chunk than the last, as random reads go.
    for (std::uint64_t i = 0; i < kNodes; ++i) {
      const std::uint64_t id = (i % 4) * 1024 + i / 4;
      for (std::uint32_t key : {0u, 1u, 2u}) {
        auto got = h.graph->property_value(EntityKind::Node, id, key);
        ASSERT_TRUE(got) << got.error().to_string();
        const auto want = value_of(id, key);
        ASSERT_EQ(got->has_value(), want.has_value()) << id << " " << key << " cached " << cached;
        if (want) {
          ASSERT_EQ(got->value().as_string(), want->as_string()) << id << " " << key;
        }
      }
      auto keys = h.graph->property_keys(EntityKind::Node, id);
      ASSERT_TRUE(keys);
      EXPECT_EQ(keys->size(), value_of(id, 0) ? 2u : 0u) << id;
    }
  }
}

// A dump reads every page once, through the graph's scan view: its pages
// enter the cache cold, so a pass over far more pages than the cache holds
// leaves the pages other readers use in place, where one through the graph's
// own view pushes them out.
TEST(PagedGraphProperties, APassThroughTheScanViewLeavesOtherCachedPagesInPlace) {
  constexpr std::uint64_t kNodes = 4096;  // about 1000 pages of properties
  for (const bool scan : {false, true}) {
    SCOPED_TRACE(scan ? "scan view" : "graph view");
    GraphHarness h(32768, 128 * PageCache::kFrameBytes);  // 4 pages a shard
    define_tokens(*h.graph);
    std::vector<Mutation> batch = {create_node(0), create_rel(0, 0, 0, 0),
                                   Mutation::SetRelProp{RelId{0}, PropKeyId{0}, Value::string("hot")}};
    for (std::uint64_t id = 1; id < kNodes; ++id) {
      batch.push_back(create_node(id));
      batch.push_back(set_prop(id, 1, Value::string(std::string(2000, static_cast<char>('a' + id % 26)))));
    }
    ASSERT_TRUE(h.graph->apply_batch(batch));
    ASSERT_TRUE(h.publish());
    // On a thread of its own, so that no thread's memo of the page it read
    // last answers for the cache.
    const auto read_hot = [&] {
      std::thread([&] {
        auto v = h.graph->property_value(EntityKind::Rel, 0, 0);
        ASSERT_TRUE(v && *v) << outcome(v);
        EXPECT_EQ(**v, Value::string("hot"));
      }).join();
    };
    read_hot();
    const PageView scan_view = h.graph->scan_view();
    const PageView& view = scan ? scan_view : h.graph->view();
    std::vector<PagedGraph::NodeRecord> records(kNodes);
    ASSERT_TRUE(h.graph->read_nodes(view, 0, records));
    PropertyChunkReader props = h.graph->property_reader(EntityKind::Node, view);
    std::vector<EncodedProperty> entries;
    for (std::uint64_t id = 1; id < kNodes; ++id) {
      ASSERT_TRUE(records[id].live()) << id;
      ASSERT_TRUE(props.read_encoded(id, entries)) << id;
      ASSERT_EQ(entries.size(), 1u) << id;
    }
    const std::uint64_t misses = view.cache->usage().misses;
    read_hot();
    const std::uint64_t missed = view.cache->usage().misses - misses;
    if (scan) {
      EXPECT_EQ(missed, 0u);
    } else {
      EXPECT_GT(missed, 0u);
    }
  }
}

TEST(PagedGraphApply, ARelationshipToItselfIsDeletedOnce) {
  GraphHarness h;
  PagedGraph& g = *h.graph;
  define_tokens(g);
  ASSERT_TRUE(g.apply_mutations(create_node(0)));
  ASSERT_TRUE(g.apply_mutations(create_rel(4, 1, 0, 0)));
  EXPECT_EQ(g.read_node(0)->out_degree, 1u);
  EXPECT_EQ(g.read_node(0)->in_degree, 1u);
  std::vector<std::uint64_t> rels;
  ASSERT_TRUE(g.read_dense_adjacency(0, RelFilter{}, rels));
  EXPECT_EQ(rels, (std::vector<std::uint64_t>{4, 4}));
  ASSERT_TRUE(g.apply_mutations(Mutation::DeleteNode{NodeId{0}}));
  EXPECT_EQ(g.rel_count(), 0u);
  EXPECT_EQ(g.read_relationship(4)->incarnation, 1u);
  EXPECT_EQ(g.token_count(BitmapFamily::Type, 1).value(), 0u);
  EXPECT_EQ(g.adjacency().entry_count, 0u);
}

TEST(PagedGraphApply, AnnotationsChangeNothingAndSchemaMutationsAreKeptInOrder) {
  GraphHarness h;
  PagedGraph& g = *h.graph;
  define_tokens(g);
  const DeltaShape before = shape_of(g);
  ASSERT_TRUE(g.apply_mutations(Mutation::Annotation{::qdb::Annotation{}}));
  EXPECT_EQ(shape_of(g), before);
  const std::vector<Mutation> schema = {Mutation::CreateIndex{LabelId{0}, PropKeyId{1}},
                                        Mutation::CreateTableType{7, "t", 2},
                                        Mutation::DropIndex{LabelId{0}, PropKeyId{1}}};
  for (const Mutation& m : schema) ASSERT_TRUE(g.apply_mutations(m));
  EXPECT_EQ(g.schema().mutations, schema);
  ASSERT_TRUE(h.publish());
  EXPECT_EQ(h.graph->schema().mutations, schema);
  EXPECT_EQ(h.graph->schema().published_length, 3u);
}

TEST(PagedGraphApply, FreedIdsEnterFreeSlotsOnlyWhenAsked) {
  GraphHarness h;
  PagedGraph& g = *h.graph;
  define_tokens(g);
  for (std::uint64_t id = 0; id < 4; ++id) ASSERT_TRUE(g.apply_mutations(create_node(id)));
  ASSERT_TRUE(g.apply_mutations(create_rel(0, 0, 0, 1)));
  ASSERT_TRUE(g.apply_mutations(Mutation::DeleteNode{NodeId{2}}));
  EXPECT_TRUE(g.free_slots(0)->empty());
  g.set_free_ids_on_delete(true);
  ASSERT_TRUE(g.apply_mutations(Mutation::DeleteNode{NodeId{0}}));  // and relationship 0 with it
  ASSERT_TRUE(g.apply_mutations(Mutation::DeleteNode{NodeId{3}}));
  EXPECT_EQ(g.free_slots(0).value(), (std::vector<std::uint64_t>{0, 3}));
  EXPECT_EQ(g.free_slots(1).value(), std::vector<std::uint64_t>{0});
  EXPECT_EQ(g.token_count(BitmapFamily::FreeSlots, 0).value(), 2u);
  ASSERT_TRUE(h.publish());
  PagedGraph& p = *h.graph;
  ASSERT_TRUE(p.apply_mutations(create_node(3)));
  EXPECT_EQ(p.free_slots(0).value(), std::vector<std::uint64_t>{0});
  EXPECT_EQ(p.token_count(BitmapFamily::FreeSlots, 0).value(), 1u);
  // Marking and clearing by the storage layer count only real changes.
  ASSERT_TRUE(p.mark_slot_free(0, 2));
  ASSERT_TRUE(p.mark_slot_free(0, 2));
  ASSERT_TRUE(p.clear_free_slot(0, 0));
  EXPECT_EQ(p.free_slots(0).value(), std::vector<std::uint64_t>{2});
  EXPECT_EQ(p.token_count(BitmapFamily::FreeSlots, 0).value(), 1u);
}

TEST(PagedGraphScan, LabelAndTypeScansSkipDeletedIdsAndCountExactly) {
  GraphHarness h;
  PagedGraph& g = *h.graph;
  define_tokens(g);
  // Ids across bitmap groups and containers.
  const std::vector<std::uint64_t> ids = {1, 32767, 32768, 524287, 524288, 600000};
  std::vector<Mutation> batch;
  for (std::uint64_t id : ids) {
    batch.push_back(create_node(id));
    batch.push_back(add_label(id, 2));
  }
  for (std::uint64_t i = 0; i + 1 < ids.size(); ++i) batch.push_back(create_rel(i * 5000, 1, ids[i], ids[i + 1]));
  ASSERT_TRUE(g.apply_batch(batch));
  ASSERT_TRUE(h.publish());
  PagedGraph& p = *h.graph;
  ASSERT_TRUE(p.apply_mutations(Mutation::DeleteNode{NodeId{32768}}));  // and relationships 5000, 10000
  ASSERT_TRUE(p.apply_mutations(Mutation::RemoveLabel{NodeId{524288}, LabelId{2}}));
  ASSERT_TRUE(p.apply_mutations(create_node(7)));
  ASSERT_TRUE(p.apply_mutations(add_label(7, 2)));
  EXPECT_EQ(scan(p.token_bitmap(BitmapFamily::Label, 2)), (std::vector<std::uint64_t>{1, 7, 32767, 524287, 600000}));
  EXPECT_EQ(p.token_count(BitmapFamily::Label, 2).value(), 5u);
  EXPECT_EQ(scan(p.token_bitmap(BitmapFamily::Type, 1)), (std::vector<std::uint64_t>{0, 15000, 20000}));
  EXPECT_EQ(p.token_count(BitmapFamily::Type, 1).value(), 3u);
  EXPECT_TRUE(p.token_contains(BitmapFamily::Label, 2, 600000).value());
  EXPECT_FALSE(p.token_contains(BitmapFamily::Label, 2, 32768).value());
  NodeIdScan ids_scan = p.node_ids(0, 600000);  // the end is exclusive
  std::vector<std::uint64_t> live;
  while (auto id = ids_scan.next()) live.push_back(*id);
  EXPECT_EQ(live, (std::vector<std::uint64_t>{1, 7, 32767, 524287, 524288}));
  NodeIdScan skip = p.node_ids(0, UINT64_MAX);
  EXPECT_EQ(skip.nth(2), 32767u);
  EXPECT_EQ(skip.size_hint().second, UINT64_MAX - 32768);
  EXPECT_EQ(skip.advance_by(5), 2u);  // three live ids were left: 524287, 524288, 600000
  EXPECT_EQ(skip.size_hint().second, 0u);
}

// --- damaged stored bytes ---------------------------------------------------------

std::vector<std::uint8_t> node_chunk(const std::vector<std::uint64_t>& live_indexes) {
  std::vector<PagedNodeRecord> records(PagedNodeRecord::kPerChunk);
  for (std::uint64_t i : live_indexes) records[i] = PagedNodeRecord{kRecordLive, 0, 0, 0, 0};
  return encode_record_chunk<PagedNodeRecord>(records).payload;
}

TEST(PagedGraphDamage, AnIdScanPassesAnUnreadableChunkOverOnce) {
  GraphHarness h;
  std::vector<std::uint8_t> bad(100, 0);  // byte 0 is not 5
  ASSERT_TRUE(h.harness.flush([&](GenerationBuilder& b) -> Result<> {
    const std::uint32_t s = QDB_TRY(b.add_named(StoreKind::Nodes, ""));
    QDB_TRY(StoreHarness::plant_into(b, s, 0, node_chunk({1, 5})));
    QDB_TRY(StoreHarness::plant_into(b, s, 1, bad));
    QDB_TRY(StoreHarness::plant_into(b, s, 2, node_chunk({3})));
    // With a meta store the open counts nothing, so it reads no chunk.
    const std::uint32_t meta = QDB_TRY(b.add_named(StoreKind::Meta, ""));
    return StoreHarness::plant_into(b, meta, 0, encode_graph_meta({3, 0}));
  }));
  h.reopen();
  ASSERT_TRUE(h.graph);
  PagedGraph& g = *h.graph;
  ASSERT_TRUE(g.node_records().put(8200, PagedNodeRecord{kRecordLive, 0, 0, 0, 0}));  // in the bad chunk
  NodeIdScan scan = g.node_ids(0, 3 * 8192);
  std::vector<std::uint64_t> live;
  while (auto id = scan.next()) live.push_back(*id);
  EXPECT_EQ(live, (std::vector<std::uint64_t>{1, 5, 8200, 16387}));
  EXPECT_EQ(g.scan_errors_offered(), 1u);
  EXPECT_EQ(text(*g.take_scan_error()), "Nodes chunk header is malformed");
  // A single read reports the chunk's damage itself.
  EXPECT_EQ(text(g.read_node(8199).error()), "Nodes chunk header is malformed");
}

TEST(PagedGraphDamage, WideFieldsAndHugeCountsAreReadSafely) {
  GraphHarness h;
  // A relationship chunk whose node fields take 64 bits each, all ones.
  std::vector<std::uint8_t> rels(kChunkHeaderSize + 512 * 128 + kChunkTrailer, 0xFF);
  rels[0] = 5;
  for (int i = 0; i < 5; ++i) {
    store_u64(rels.data() + 1 + 9 * i, i == 0 ? 1 : 0);
    rels[9 + 9 * i] = i >= 3 ? 64 : 0;
  }
  // Adjacency of nodes 0 to 4: a group counting 2^64 - 1 entries in two
  // bytes; entries whose differences wrap past 2^64; a dense marker; a
  // dense directory counting more entries than it holds; a bad direction.
  ByteBuf n0 = {0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 2, 0, 0};
  ByteBuf n1;
  ByteBuf pairs;
  for (int i = 0; i < 3; ++i) {
    write_varint(pairs, zigzag(INT64_MIN));
    write_varint(pairs, zigzag(INT64_MAX));
  }
  n1.push_back(1);
  write_varint(n1, 0);
  write_varint(n1, 3);
  write_varint(n1, pairs.size());
  n1.append(pairs.data(), pairs.size());
  ByteBuf n2 = {0xFF, 0};
  ByteBuf n3 = {0xFF, 1};
  const std::vector<const ByteBuf*> entries = {&n0, &n1, &n2, &n3};
  std::vector<std::uint8_t> chunk(kAdjacencyOffsetTable, 0);
  std::uint32_t at = 0;
  for (std::size_t i = 0; i <= kAdjacencyChunkNodes; ++i) {
    store_u32(chunk.data() + 4 * i, at);
    if (i < entries.size()) {
      chunk.insert(chunk.end(), entries[i]->data(), entries[i]->data() + entries[i]->size());
      at += static_cast<std::uint32_t>(entries[i]->size());
    }
  }
  ByteBuf dir0 = {0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0, 0, 1, 2};  // 2^32 - 1 entries, one present
  ByteBuf dir1 = {1, 2, 0, 1, 2};
  ASSERT_TRUE(h.harness.flush([&](GenerationBuilder& b) -> Result<> {
    const std::uint32_t r = QDB_TRY(b.add_named(StoreKind::Relationships, ""));
    QDB_TRY(StoreHarness::plant_into(b, r, 0, rels));
    const std::uint32_t a = QDB_TRY(b.add_named(StoreKind::Adjacency, ""));
    QDB_TRY(StoreHarness::plant_into(b, a, 0, chunk));
    const std::uint32_t d = QDB_TRY(b.add_named(StoreKind::DenseAdjacency, ""));
    QDB_TRY(StoreHarness::plant_into(b, d, 0, std::span<const std::uint8_t>(dir0.data(), dir0.size())));
    QDB_TRY(StoreHarness::plant_into(b, d, 1, std::span<const std::uint8_t>(dir1.data(), dir1.size())));
    return {};
  }));
  h.reopen();
  ASSERT_TRUE(h.graph);
  PagedGraph& g = *h.graph;
  EXPECT_EQ(g.rel_count(), 4096u);
  EXPECT_EQ(g.read_relationship(4095).value(), (PagedRelRecord{1, 0, 0, UINT64_MAX, UINT64_MAX}));
  auto read = [&](std::uint64_t node) {
    std::vector<std::uint64_t> out;
    auto r = g.read_dense_adjacency(node, RelFilter{}, out);
    return r ? fmt::format("{}", fmt::join(out, ",")) : text(r.error());
  };
  EXPECT_EQ(read(0), "adjacency list is truncated");
  EXPECT_EQ(read(1), fmt::format("{},{},{}", std::uint64_t{INT64_MAX}, UINT64_MAX - 1, std::uint64_t{INT64_MAX} - 2));
  EXPECT_EQ(read(2), "dense directory direction None");
  EXPECT_EQ(read(3), "dense directory direction Some(2)");
  EXPECT_EQ(read(4), "");
  // Editing the lists reads them whole, with the same answers; nothing is
  // entered into the delta for a list that could not be read.
  for (std::uint64_t node : {0u, 2u, 3u}) {
    EXPECT_FALSE(g.adjacency().list_for_edit(g.view(), g.adjacency_stores(), node));
  }
  EXPECT_TRUE(g.adjacency().lists.empty());
  EXPECT_EQ(g.adjacency().list_for_edit(g.view(), g.adjacency_stores(), 1).value()->size(), 3u);
  // A dense marker in a graph without a dense store.
  AdjacencyStores no_dense = g.adjacency_stores();
  no_dense.dense_store.reset();
  EXPECT_EQ(text(read_node_adjacency(g.view(), no_dense, 2).error()), "a dense adjacency marker without a dense store");
}

TEST(PagedGraphDamage, PropertyRecordsAreChecked) {
  GraphHarness h;
  define_tokens(*h.graph);
  ASSERT_TRUE(h.graph->apply_mutations(create_node(0)));
  ASSERT_TRUE(h.graph->apply_mutations(set_prop(0, 0, Value::integer(1))));
  // A blob holding two values, and the shape {0} interned by the flush.
  ByteBuf two;
  encode_value(two, Value::integer(1));
  encode_value(two, Value::integer(2));
  const std::uint64_t blob = h.graph->blobs().put(std::span<const std::uint8_t>(two.data(), two.size()));
  ASSERT_TRUE(h.publish());
  const std::uint32_t store = *h.graph->properties(EntityKind::Node).store_id();
  const std::uint32_t shape = *h.graph->dictionary().shapes().lookup(TokenSet{0});
  auto chunk = [](std::uint32_t end0, std::span<const std::uint8_t> record) {
    std::vector<std::uint8_t> c(kPropertyOffsetTable, 0);
    for (std::size_t i = 1; i <= kPropertyChunkEntities; ++i) store_u32(c.data() + 4 * i, end0);
    c.insert(c.end(), record.begin(), record.end());
    return c;
  };
  ByteBuf blob_value;
  write_varint(blob_value, shape);
  blob_value.push_back(kBlobValueByte);
  write_varint(blob_value, blob);
  ByteBuf missing;
  write_varint(missing, shape);
  missing.push_back(kBlobValueByte);
  write_varint(missing, 999);
  ByteBuf spilled;
  write_varint(spilled, kSpillMarker);
  write_varint(spilled, 998);
  ByteBuf trailing;
  write_varint(trailing, shape);
  encode_value(trailing, Value::integer(3));
  trailing.push_back(0);
  const auto span = [](const ByteBuf& b) { return std::span<const std::uint8_t>(b.data(), b.size()); };
  struct Case {
    std::vector<std::uint8_t> payload;
    std::string value;  // property_value of key 0
    std::string parse;  // materialise
  };
  const std::vector<Case> cases = {
      {std::vector<std::uint8_t>(100, 0), "chunk is truncated", "chunk is truncated"},
      {chunk(static_cast<std::uint32_t>(blob_value.size() + 1), span(blob_value)), "chunk offsets are invalid",
       "chunk offsets are invalid"},
      {chunk(static_cast<std::uint32_t>(blob_value.size()), span(blob_value)),
       fmt::format("blob {} holds more than one value", blob), "ok"},
      {chunk(static_cast<std::uint32_t>(missing.size()), span(missing)), "property names missing blob 999", "ok"},
      {chunk(static_cast<std::uint32_t>(spilled.size()), span(spilled)), "property record names missing blob 998",
       "property record names missing blob 998"},
      {chunk(static_cast<std::uint32_t>(trailing.size()), span(trailing)), "3", "property record has trailing bytes"},
      {std::vector<std::uint8_t>(kPropertyOffsetTable, 0), "none", "ok"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(
        h.harness.flush([&](GenerationBuilder& b) { return StoreHarness::plant_into(b, store, 0, c.payload); }));
    h.reopen();
    PagedGraph& g = *h.graph;
    const auto v = g.property_value(EntityKind::Node, 0, 0);
    EXPECT_EQ(v ? (*v ? fmt::format("{}", (*v)->as_int()) : "none") : text(v.error()), c.value);
    const auto m = g.properties(EntityKind::Node).materialise(g.view(), g.dictionary().shapes(), g.blobs(), 0);
    EXPECT_EQ(m ? "ok" : text(m.error()), c.parse);
    if (!m) {
      EXPECT_TRUE(g.properties(EntityKind::Node).live_delta().empty());
    }
  }
}

TEST(PagedGraphProperties, AFrozenMapIsReadAndCopiedOnItsFirstChange) {
  GraphHarness h;
  PagedGraph& g = *h.graph;
  define_tokens(g);
  ASSERT_TRUE(g.apply_mutations(create_node(1023)));
  ASSERT_TRUE(g.apply_mutations(create_node(1024)));
  // 1024 first: it takes a fresh set, and 1023, behind it, a map.
  ASSERT_TRUE(g.apply_mutations(set_prop(1024, 2, Value::integer(8))));
  ASSERT_TRUE(g.apply_mutations(set_prop(1023, 1, Value::integer(7))));
  PropertyRecords& props = g.properties(EntityKind::Node);
  const auto frozen = props.begin_flush();
  ASSERT_TRUE(frozen);
  EXPECT_FALSE(props.begin_flush());  // one flush at a time
  EXPECT_EQ(g.property_value(EntityKind::Node, 1023, 1)->value().as_int(), 7);
  ASSERT_TRUE(g.apply_mutations(set_prop(1023, 1, Value::integer(9))));
  EXPECT_EQ(g.property_value(EntityKind::Node, 1023, 1)->value().as_int(), 9);
  EXPECT_EQ(std::get<Value>((*frozen)->at(1023).at(1)).as_int(), 7);
  props.finish_flush(false);  // a failed flush: the newer map stays
  EXPECT_EQ(g.property_value(EntityKind::Node, 1023, 1)->value().as_int(), 9);
  EXPECT_EQ(g.property_keys(EntityKind::Node, 1024).value(), std::vector<std::uint32_t>{2});
  ASSERT_TRUE(h.publish());
  EXPECT_EQ(h.graph->property_value(EntityKind::Node, 1023, 1)->value().as_int(), 9);
  EXPECT_EQ(h.graph->property_value(EntityKind::Node, 1024, 2)->value().as_int(), 8);
  // An empty live map hides the stored record.
  ASSERT_TRUE(h.graph->apply_mutations(Mutation::RemoveNodeProp{NodeId{1024}, PropKeyId{2}}));
  EXPECT_TRUE(h.graph->property_keys(EntityKind::Node, 1024)->empty());
  EXPECT_FALSE(h.graph->property_value(EntityKind::Node, 1024, 2).value());
}

// A point lookup repeated within one chunk reads the chunk's kept column,
// built from every stored record of the chunk: a record the live map stands
// over may name a blob that map has since removed, which must not fail the
// lookups of the other entities.
TEST(PagedGraphProperties, LookupsPastAStoredBlobItsMapRemovedReadOn) {
  GraphHarness h;
  define_tokens(*h.graph);
  constexpr std::uint64_t kCount = 10;
  for (std::uint64_t i = 0; i < kCount; ++i) {
    ASSERT_TRUE(h.graph->apply_mutations(create_node(i)));
    const Value v = i == 0 ? Value::string(std::string(5000, 'x')) : Value::integer(static_cast<std::int64_t>(i));
    ASSERT_TRUE(h.graph->apply_mutations(set_prop(i, 0, v)));
  }
  ASSERT_TRUE(h.publish());
  ASSERT_TRUE(h.graph->apply_mutations(Mutation::RemoveNodeProp{NodeId{0}, PropKeyId{0}}));
  // Past the lookups after which the column is read.
  for (int round = 0; round < 3; ++round) {
    for (std::uint64_t i = 1; i < kCount; ++i) {
      auto v = h.graph->property_value(EntityKind::Node, i, 0);
      ASSERT_TRUE(v) << v.error().to_string();
      ASSERT_TRUE(*v) << i;
      EXPECT_EQ(**v, Value::integer(static_cast<std::int64_t>(i)));
    }
  }
  EXPECT_FALSE(h.graph->property_value(EntityKind::Node, 0, 0).value());
}

// A graph opened again over the same store shares its generation: a thread's
// kept columns of one graph's node properties must never answer for the
// next graph's relationship properties under the same key and chunk, wherever
// the new graph's records happen to sit in memory.
TEST(PagedGraphProperties, GraphsReopenedOverOneStoreReadTheirOwnStores) {
  GraphHarness h;
  define_tokens(*h.graph);
  constexpr std::uint64_t kCount = 40;
  std::vector<Mutation> batch;
  for (std::uint64_t i = 0; i < kCount; ++i) {
    batch.push_back(create_node(i));
    batch.push_back(set_prop(i, 0, Value::integer(static_cast<std::int64_t>(i))));
  }
  for (std::uint64_t r = 0; r < kCount; ++r) {
    batch.push_back(create_rel(r, 0, r, (r + 1) % kCount));
    batch.push_back(Mutation::SetRelProp{RelId{r}, PropKeyId{0}, Value::string("r" + std::to_string(r))});
  }
  ASSERT_TRUE(h.graph->apply_batch(batch));
  ASSERT_TRUE(h.publish());
  // Each round reads both stores often enough for their columns to be kept,
  // in the other order from the round before, then opens the graph again.
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int pass = 0; pass < 2; ++pass) {
      const bool nodes = (pass == 0) == (round % 2 == 0);
      for (std::uint64_t i = 0; i < kCount; ++i) {
        auto v = h.graph->property_value(nodes ? EntityKind::Node : EntityKind::Rel, i, 0);
        ASSERT_TRUE(v && *v);
        if (nodes) {
          ASSERT_EQ(**v, Value::integer(static_cast<std::int64_t>(i)));
        } else {
          ASSERT_EQ(**v, Value::string("r" + std::to_string(i)));
        }
      }
    }
    h.reopen();
  }
}

}  // namespace
}  // namespace qdb::testing
