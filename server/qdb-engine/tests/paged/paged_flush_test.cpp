// The flush of a paged graph: inline and background flushes publish the
// delta and a reopened graph reads the same; commits made while a flush runs
// stay in the live delta; failures put every frozen delta back; the stores
// handed to a flush are driven in order; the policy, the due test and the
// delta estimate; the trace line.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "flush_test_util.h"
#include "paged/paged_adjacency.h"
#include "paged/scoped_chunks.h"
#include "paged_graph_test_util.h"
#include "test_seed.h"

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
Mutation set_rel_prop(std::uint64_t rel, std::uint32_t key, Value v) {
  return Mutation::SetRelProp{RelId{rel}, PropKeyId{key}, std::move(v)};
}

void apply_all(PagedGraph& g, const std::vector<Mutation>& batch) {
  auto r = g.apply_batch(batch);
  ASSERT_TRUE(r) << r.error().to_string();
}

// Tokens, then nodes first..first+n-1 with labels, properties (one of them a
// blob), and a ring of relationships with properties.
void populate(PagedGraph& g, std::uint64_t first, std::uint64_t n, std::uint64_t first_rel) {
  std::vector<Mutation> batch;
  if (g.dictionary().tokens(TokenKind::Label).size() == 0) {
    batch = std::vector<Mutation>{Mutation::DefineLabel{"L0"}, Mutation::DefineLabel{"L1"}, Mutation::DefineRelType{"T0"},
             Mutation::DefineRelType{"T1"}, Mutation::DefinePropKey{"k0"}, Mutation::DefinePropKey{"k1"}};
  }
  for (std::uint64_t i = first; i < first + n; ++i) {
    batch.push_back(create_node(i));
    batch.push_back(add_label(i, static_cast<std::uint32_t>(i % 2)));
    batch.push_back(set_prop(i, 0, Value::integer(static_cast<std::int64_t>(i))));
    if (i % 7 == 0) batch.push_back(set_prop(i, 1, Value::string(std::string(6000, 'x'))));
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t rel = first_rel + i;
    batch.push_back(create_rel(rel, static_cast<std::uint32_t>(i % 2), first + i, first + (i + 1) % n));
    batch.push_back(set_rel_prop(rel, 0, Value::string("r" + std::to_string(rel))));
  }
  apply_all(g, batch);
}

std::uint64_t generation_of(GraphHarness& h) { return h.harness.store->reader().generation->manifest.generation; }

TEST(PagedFlush, InlineFlushPublishesWhatTheGraphRead) {
  GraphHarness h;
  populate(*h.graph, 0, 3000, 0);
  const GraphDump before = must_dump(*h.graph);
  ASSERT_EQ(before.nodes.size(), 3000u);
  h.graph->raise_watermark(7);
  auto stats = h.graph->flush(std::nullopt, {});
  ASSERT_TRUE(stats) << stats.error().to_string();
  EXPECT_EQ(stats->generation, 1u);
  EXPECT_EQ(stats->watermark, 7u);
  EXPECT_GT(stats->pages_written, 3u);
  EXPECT_EQ(h.graph->delta_bytes(), 0u);
  EXPECT_FALSE(h.graph->has_unflushed_changes());
  EXPECT_EQ(h.graph->meta().published_node_count, 3000u);
  EXPECT_EQ(must_dump(*h.graph), before);
  h.reopen();
  EXPECT_EQ(must_dump(*h.graph), before);
  EXPECT_EQ(h.graph->watermark(), 7u);
}

// A flush keeps the lists it wrote to answer the reads and edits after it:
// nodes edited over several flushes, others left alone since an earlier one,
// a hub grown past the sparse form; every list reads as a model of the
// relationships says, after each flush and after a reopen.
TEST(PagedFlush, ListsAFlushWroteServeLaterReadsAndEdits) {
  const std::uint64_t seed = test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  GraphHarness h;
  constexpr std::uint64_t kNodes = 40;
  std::vector<Mutation> batch{Mutation::DefineRelType{"T0"}};
  for (std::uint64_t i = 0; i < kNodes; ++i) batch.push_back(create_node(i));
  apply_all(*h.graph, batch);
  std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> live;  // id: (start, end)
  std::uint64_t next_rel = 0;
  const auto expect_model = [&](const char* when) {
    SCOPED_TRACE(when);
    std::map<std::uint64_t, std::vector<std::uint64_t>> out, in;
    for (const auto& [id, ends] : live) {
      out[ends.first].push_back(id);
      in[ends.second].push_back(id);
    }
    const GraphDump d = must_dump(*h.graph);
    EXPECT_EQ(d.out, out);
    EXPECT_EQ(d.in, in);
  };
  for (int round = 0; round < 8; ++round) {
    batch.clear();
    // Later rounds touch a few nodes only: the rest keep the lists of an
    // earlier flush.
    const std::uint64_t sources = round < 4 ? kNodes : 6;
    const int steps = round == 2 ? 1500 : 40;
    for (int step = 0; step < steps; ++step) {
      if (round != 2 && !live.empty() && rng() % 4 == 0) {
        auto it = std::next(live.begin(), static_cast<std::ptrdiff_t>(rng() % live.size()));
        batch.push_back(Mutation::DeleteRel{RelId{it->first}});
        live.erase(it);
        continue;
      }
      const std::uint64_t a = round == 2 ? 0 : rng() % sources;
      const std::uint64_t b = rng() % kNodes;
      batch.push_back(create_rel(next_rel, 0, a, b));
      live[next_rel++] = {a, b};
    }
    apply_all(*h.graph, batch);
    expect_model("before the flush");
    auto flushed = h.graph->flush(std::nullopt, {});
    ASSERT_TRUE(flushed) << flushed.error().to_string();
    expect_model("after the flush");
  }
  h.reopen();
  expect_model("after a reopen");
}

// Point lookups repeated over one chunk answer from its kept column once
// there are enough of them; the delta's changes, a newer generation and
// values a column cannot keep answer as the records do.
TEST(PagedFlush, RepeatedLookupsAnswerAsTheRecordsAcrossFlushes) {
  const std::uint64_t seed = test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  GraphHarness h;
  constexpr std::uint64_t kNodes = 3000;
  std::vector<Mutation> batch{Mutation::DefinePropKey{"k0"}, Mutation::DefinePropKey{"k1"}};
  std::map<std::uint64_t, Value> model;
  const auto set = [&](std::uint64_t node, Value v) {
    model[node] = v;
    batch.push_back(set_prop(node, 0, std::move(v)));
  };
  for (std::uint64_t i = 0; i < kNodes; ++i) {
    batch.push_back(create_node(i));
    set(i, Value::integer(static_cast<std::int64_t>(i)));
    batch.push_back(set_prop(i, 1, Value::string("s" + std::to_string(i))));
  }
  apply_all(*h.graph, batch);
  const auto expect_model = [&](const char* when) {
    SCOPED_TRACE(when);
    for (int pass = 0; pass < 10; ++pass) {
      for (std::uint64_t i = 0; i < kNodes; i += 1 + rng() % 3) {
        auto v = h.graph->property_value(EntityKind::Node, i, 0);
        ASSERT_TRUE(v) << v.error().to_string();
        const auto want = model.find(i);
        ASSERT_EQ(v->has_value(), want != model.end()) << "node " << i;
        if (*v) {
          ASSERT_EQ((**v).debug_string(), want->second.debug_string()) << "node " << i;
        }
        auto text = h.graph->property_value(EntityKind::Node, i, 1);
        ASSERT_TRUE(text && *text && (**text).debug_string() == Value::string("s" + std::to_string(i)).debug_string());
      }
    }
  };
  for (int round = 0; round < 4; ++round) {
    auto flushed = h.graph->flush(std::nullopt, {});
    ASSERT_TRUE(flushed) << flushed.error().to_string();
    expect_model("after the flush");
    batch.clear();
    for (int step = 0; step < 200; ++step) {
      const std::uint64_t node = rng() % kNodes;
      if (rng() % 5 == 0) {
        model.erase(node);
        batch.push_back(Mutation::RemoveNodeProp{NodeId{node}, PropKeyId{0}});
      } else {
        // A text makes the chunk's column one that cannot be kept.
        set(node, rng() % 7 == 0 ? Value::string("x") : Value::integer(static_cast<std::int64_t>(rng() % 1000)));
      }
    }
    apply_all(*h.graph, batch);
    expect_model("over the delta");
  }
}

TEST(PagedFlush, FirstFlushOfAnEmptyGraphMakesRecordStoresAndMeta) {
  GraphHarness h;
  auto stats = h.graph->flush(std::nullopt, {});
  ASSERT_TRUE(stats) << stats.error().to_string();
  const PageView view = h.harness.store->reader();
  const PublishedGeneration& g = *view.generation;
  EXPECT_NE(g.find_store(StoreKind::Nodes, ""), nullptr);
  EXPECT_NE(g.find_store(StoreKind::Relationships, ""), nullptr);
  EXPECT_NE(g.find_store(StoreKind::Meta, ""), nullptr);
  EXPECT_EQ(g.find_store(StoreKind::Properties, "node"), nullptr);
  h.reopen();
  EXPECT_TRUE(h.graph->meta().store_id);
  EXPECT_EQ(h.graph->node_count(), 0u);
  // Nothing changed since: not due, however long ago the flush was.
  EXPECT_FALSE(h.graph->flush_due(FlushPolicy{1, std::chrono::seconds(60)},
                                  std::chrono::steady_clock::now() + std::chrono::hours(1)));
}

TEST(PagedFlush, BackgroundFlushLeavesLaterCommitsLive) {
  GraphHarness h;
  PagedGraph& g = *h.graph;
  populate(g, 0, 500, 0);
  ASSERT_TRUE(g.start_flush(std::nullopt, {}, true));
  EXPECT_EQ(g.start_flush(std::nullopt, {}, true).error().text(), "a flush of this graph is already running");
  // Commits go on into the live delta; the frozen one stays readable.
  populate(g, 500, 100, 500);
  apply_all(g, {set_prop(3, 0, Value::string("newer"))});
  const GraphDump during = must_dump(g);
  auto stats = g.poll_flush({});
  ASSERT_TRUE(stats) << stats.error().to_string();
  ASSERT_TRUE(*stats);
  EXPECT_EQ((*stats)->generation, 1u);
  EXPECT_GT(g.delta_bytes(), 0u);  // the later commits
  EXPECT_EQ(must_dump(g), during);
  // The flushed value is published; the newer one is still in the live delta.
  EXPECT_EQ(g.property_value(EntityKind::Node, 3, 0).value()->debug_string(), Value::string("newer").debug_string());
  ASSERT_TRUE(g.flush(std::nullopt, {}));
  h.reopen();
  EXPECT_EQ(must_dump(*h.graph), during);
  // Polling an idle slot yields nothing.
  auto idle = h.graph->poll_flush({});
  ASSERT_TRUE(idle);
  EXPECT_FALSE(*idle);
}

// A background flush runs behind the statements: its passes go to the
// background pool, whose threads run as batch work, and none to the shared
// pool the statements' workers come from.
TEST(PagedFlush, BackgroundFlushPassesRunOnTheBackgroundPool) {
  if (available_threads() < 2) GTEST_SKIP() << "one processor: every pass runs on the flush thread";
  GraphHarness h;
  PagedGraph& g = *h.graph;
  // Adjacency in more chunks than a pass needs to fan out.
  constexpr std::uint64_t kNodes = 64 * kAdjacencyChunkNodes;
  std::vector<Mutation> batch{Mutation::DefineRelType{"T"}};
  for (std::uint64_t n = 0; n < kNodes; ++n) batch.push_back(create_node(n));
  for (std::uint64_t n = 0; n < kNodes; ++n) batch.push_back(create_rel(n, 0, n, (n * 7 + 1) % kNodes));
  apply_all(g, batch);
  const GraphDump expected = must_dump(g);
  g.set_flush_threads(2);
  const std::uint64_t shared_started = WorkerPool::shared().threads_started();
  ASSERT_TRUE(g.start_flush(std::nullopt, {}, true));
  auto stats = g.poll_flush({});
  ASSERT_TRUE(stats) << stats.error().to_string();
  ASSERT_TRUE(*stats);
  EXPECT_GE(WorkerPool::background().thread_count(), 1u);
  EXPECT_EQ(WorkerPool::shared().threads_started(), shared_started);
  h.reopen();
  EXPECT_EQ(must_dump(*h.graph), expected);
}

TEST(PagedFlush, DestroyingTheGraphWaitsForItsFlush) {
  GraphHarness h;
  populate(*h.graph, 0, 2000, 0);
  const GraphDump before = must_dump(*h.graph);
  ASSERT_TRUE(h.graph->start_flush(std::nullopt, {}, true));
  h.graph.reset();  // joins; the installed generation stays
  EXPECT_EQ(generation_of(h), 1u);
  h.reopen();
  EXPECT_EQ(must_dump(*h.graph), before);
}

TEST(PagedFlush, FlushWhileABackgroundFlushRunsWaitsAndFlushesAgain) {
  GraphHarness h;
  populate(*h.graph, 0, 200, 0);
  ASSERT_TRUE(h.graph->start_flush(std::nullopt, {}, true));
  populate(*h.graph, 200, 50, 200);
  auto stats = h.graph->flush(std::nullopt, {});
  ASSERT_TRUE(stats) << stats.error().to_string();
  EXPECT_EQ(stats->generation, 2u);  // the statistics of the second flush
  EXPECT_EQ(h.graph->delta_bytes(), 0u);
}

TEST(PagedFlush, FailedFlushPutsEverythingBack) {
  for (const bool background : {false, true}) {
    SCOPED_TRACE(background ? "background" : "inline");
    GraphHarness h;
    PagedGraph& g = *h.graph;
    populate(g, 0, 300, 0);
    ASSERT_TRUE(g.flush(std::nullopt, {}));
    populate(g, 300, 300, 300);
    apply_all(g, {set_prop(5, 0, Value::string("flushed"))});
    h.harness.fs->add_fault(Fault::on(FsOp::Write, 3));
    ASSERT_TRUE(g.start_flush(std::nullopt, {}, background));
    apply_all(g, {set_prop(5, 0, Value::string("newer")), create_node(9000)});
    const GraphDump expected = must_dump(g);
    auto r = g.poll_flush({});
    ASSERT_FALSE(r);
    EXPECT_EQ(generation_of(h), 1u);
    EXPECT_FALSE(g.reopen_required());
    EXPECT_EQ(must_dump(g), expected);
    EXPECT_EQ(g.property_value(EntityKind::Node, 5, 0).value()->debug_string(),
              Value::string("newer").debug_string());
    auto again = g.flush(std::nullopt, {});
    ASSERT_TRUE(again) << again.error().to_string();
    h.reopen();
    EXPECT_EQ(must_dump(*h.graph), expected);
  }
}

// Every read of the node records (one, a range, the walk, the id scan)
// against the expected degrees of the live nodes.
using Degrees = std::map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>>;
void expect_degrees(const PagedGraph& g, const Degrees& expected) {
  const std::uint64_t bound = expected.rbegin()->first + 2;
  std::vector<PagedNodeRecord> range(bound);
  ASSERT_TRUE(g.read_nodes(0, range));
  Degrees walked;
  ASSERT_TRUE(g.for_each_node([&](std::uint64_t id, const PagedNodeRecord& r) -> Result<WalkStep> {
    EXPECT_EQ(r.flags, kRecordLive) << "node " << id;
    walked[id] = {r.out_degree, r.in_degree};
    return WalkStep::Continue;
  }));
  EXPECT_EQ(walked, expected);
  std::vector<std::uint64_t> scanned, live;
  NodeIdScan scan = g.node_ids(0, bound);
  while (auto id = scan.next()) scanned.push_back(*id);
  for (std::uint64_t id = 0; id < bound; ++id) {
    const auto r = g.read_node(id);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(range[id], *r) << "node " << id;
    const auto it = expected.find(id);
    ASSERT_EQ(r->live(), it != expected.end()) << "node " << id;
    if (!r->live()) continue;
    live.push_back(id);
    EXPECT_EQ(r->flags, kRecordLive) << "node " << id;
    EXPECT_EQ(std::pair(r->out_degree, r->in_degree), it->second) << "node " << id;
  }
  EXPECT_EQ(scanned, live);
}

// New relationships raise their ends' degrees without reading the records,
// whether those lie in the live delta, in a running flush's frozen one, or
// only in the pages: every read, a failed flush's put-back, the next flush,
// a refused batch, a deleted node and a reopen all see the sums.
TEST(PagedFlush, DegreesRaisedOverFrozenAndPublishedRecordsAddUp) {
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failed flush" : "flush");
    GraphHarness h;
    PagedGraph& g = *h.graph;
    constexpr std::uint64_t kNodes = 40;
    populate(g, 0, kNodes, 0);  // a ring: one relationship out and one in each
    Degrees expected;
    for (std::uint64_t i = 0; i < kNodes; ++i) expected[i] = {1, 1};
    std::uint64_t rel = kNodes;
    const auto link = [&](std::uint64_t start, std::uint64_t end) {
      apply_all(g, {create_rel(rel++, 0, start, end)});
      ++expected[start].first;
      ++expected[end].second;
    };
    ASSERT_TRUE(g.flush(std::nullopt, {}));
    link(1, 2);
    link(3, 3);
    apply_all(g, {add_label(9, 1)});  // a whole record in the delta
    expect_degrees(g, expected);
    if (fail) h.harness.fs->add_fault(Fault::on(FsOp::Write, 3));
    ASSERT_TRUE(g.start_flush(std::nullopt, {}, true));
    link(1, 5);   // over a frozen degrees-only entry and a published record
    link(2, 2);
    link(9, 9);   // over a frozen whole record
    link(7, 1);
    expect_degrees(g, expected);
    auto r = g.poll_flush({});
    ASSERT_EQ(r.has_value(), !fail);
    expect_degrees(g, expected);
    link(3, 7);
    // A refused batch leaves every degree as it was, and its ends still work.
    EXPECT_FALSE(g.apply_batch(std::vector<Mutation>{create_rel(rel, 0, 4, 6), create_rel(rel + 1, 0, 4, 999)}));
    link(4, 6);
    // A node created by a refused batch is gone with it: nothing can link to it.
    EXPECT_FALSE(g.apply_batch(
        std::vector<Mutation>{create_node(60), create_rel(rel, 0, 60, 60), create_rel(rel + 1, 0, 60, 999)}));
    EXPECT_FALSE(g.apply_mutations(create_rel(rel, 0, 1, 60)));
    link(19, 20);
    // Deleting node 20 removes the ring's 19->20 and 20->21 and the new 19->20.
    apply_all(g, {Mutation::DeleteNode{NodeId{20}}});
    expected.erase(20);
    expected[19].first -= 2;
    --expected[21].second;
    EXPECT_FALSE(g.apply_mutations(create_rel(rel, 0, 19, 20)));
    expect_degrees(g, expected);
    ASSERT_TRUE(g.flush(std::nullopt, {}));
    expect_degrees(g, expected);
    link(5, 6);
    ASSERT_TRUE(g.flush(std::nullopt, {}));
    h.reopen();
    expect_degrees(*h.graph, expected);
  }
}

// The properties of a relationship as the reads see them: the single read,
// the key list and the chunk reader.
std::map<std::uint32_t, std::string> rel_props(const PagedGraph& g, std::uint64_t rel) {
  std::map<std::uint32_t, std::string> out;
  PropertyChunkReader reader = g.property_reader(EntityKind::Rel);
  const std::vector<std::uint32_t> keys{0, 1};
  std::vector<std::optional<Value>> values(keys.size());
  EXPECT_TRUE(reader.read_values(rel, keys, values));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto v = g.property_value(EntityKind::Rel, rel, keys[i]);
    EXPECT_TRUE(v && v->has_value() == values[i].has_value()) << "rel " << rel << " key " << keys[i];
    if (v && *v) out[keys[i]] = (*v)->debug_string();
  }
  const auto listed = g.property_keys(EntityKind::Rel, rel);
  EXPECT_TRUE(listed);
  EXPECT_EQ(listed ? listed->size() : 0u, out.size()) << "rel " << rel;
  return out;
}

// A new relationship's properties, set one by one right after it, are kept
// side by side rather than in a map each: a refused batch takes them back
// whole, and every read sees the same values while they are live, frozen by
// a flush (one that fails too), written, and reopened.
TEST(PagedFlush, PropertiesOfNewRelationshipsReadTheSameAcrossAFlush) {
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failed flush" : "flush");
    GraphHarness h;
    PagedGraph& g = *h.graph;
    populate(g, 0, 40, 0);
    ASSERT_TRUE(g.flush(std::nullopt, {}));
    const auto text = [](const char* t) { return Value::string(t).debug_string(); };
    const std::string big(5000, 'b');
    // Refused at its end: nothing of rel 40 stays, not even its first key.
    EXPECT_FALSE(g.apply_batch(std::vector<Mutation>{create_rel(40, 0, 1, 2), set_rel_prop(40, 1, Value::string("x")),
                                                     set_rel_prop(40, 0, Value::string(big)),
                                                     create_rel(41, 0, 1, 999)}));
    EXPECT_TRUE(rel_props(g, 40).empty());
    apply_all(g, {create_rel(40, 0, 1, 2), set_rel_prop(40, 1, Value::string("b")),
                  set_rel_prop(40, 0, Value::string("a")), set_rel_prop(40, 1, Value::string(big)),
                  create_rel(41, 1, 2, 3), set_rel_prop(41, 0, Value::string("c"))});
    // A later unit changes the last one's keys, and a refused one changes
    // nothing of them.
    apply_all(g, {set_rel_prop(41, 1, Value::string("d")), set_rel_prop(41, 0, Value::string("e"))});
    EXPECT_FALSE(g.apply_batch(std::vector<Mutation>{set_rel_prop(41, 0, Value::string("lost")),
                                                     set_rel_prop(41, 1, Value::string(big)),
                                                     create_rel(42, 0, 1, 999)}));
    const std::map<std::uint32_t, std::string> forty{{0, text("a")}, {1, Value::string(big).debug_string()}};
    const std::map<std::uint32_t, std::string> forty_one{{0, text("e")}, {1, text("d")}};
    EXPECT_EQ(rel_props(g, 40), forty);
    EXPECT_EQ(rel_props(g, 41), forty_one);
    if (fail) h.harness.fs->add_fault(Fault::on(FsOp::Write, 3));
    ASSERT_TRUE(g.start_flush(std::nullopt, {}, true));
    // While the flush runs: a key over a frozen set, and new sets past it.
    apply_all(g, {set_rel_prop(40, 0, Value::string("f")), create_rel(42, 0, 3, 4),
                  set_rel_prop(42, 0, Value::string("g"))});
    const std::map<std::uint32_t, std::string> forty_after{{0, text("f")}, {1, Value::string(big).debug_string()}};
    EXPECT_EQ(rel_props(g, 40), forty_after);
    EXPECT_EQ(rel_props(g, 42), (std::map<std::uint32_t, std::string>{{0, text("g")}}));
    const GraphDump expected = must_dump(g);
    ASSERT_EQ(g.poll_flush({}).has_value(), !fail);
    EXPECT_EQ(must_dump(g), expected);
    EXPECT_EQ(rel_props(g, 41), forty_one);
    apply_all(g, {Mutation::DeleteRel{RelId{41}}});
    EXPECT_TRUE(rel_props(g, 41).empty());
    const GraphDump after_delete = must_dump(g);
    ASSERT_TRUE(g.flush(std::nullopt, {}));
    EXPECT_EQ(must_dump(g), after_delete);
    h.reopen();
    EXPECT_EQ(must_dump(*h.graph), after_delete);
    EXPECT_EQ(rel_props(*h.graph, 40), forty_after);
  }
}

TEST(PagedFlush, StoresAreDrivenInListOrder) {
  std::vector<std::string> log;
  RecordingStore a("a", log), b("b", log);
  b.pages = 4;
  std::vector<FlushableStore*> stores = {&a, &b};
  GraphHarness h;
  apply_all(*h.graph, {create_node(0)});
  auto stats = h.graph->flush(std::nullopt, stores);
  ASSERT_TRUE(stats) << stats.error().to_string();
  EXPECT_EQ(log, (std::vector<std::string>{"begin a", "begin b", "write a", "write b", "finish a handle ok",
                                           "finish b handle ok"}));
  log.clear();
  b.fail_begin = true;
  apply_all(*h.graph, {create_node(1)});
  const std::uint64_t bytes = h.graph->delta_bytes();
  auto refused = h.graph->start_flush(std::nullopt, stores, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "store b refuses");
  EXPECT_EQ(log, (std::vector<std::string>{"begin a", "begin b", "finish a none failed", "finish b none failed"}));
  EXPECT_EQ(h.graph->delta_bytes(), bytes);  // the graph was not touched
  EXPECT_FALSE(h.graph->flush_running());
}

TEST(PagedFlush, FailedFlushFinishesStoresWithFailure) {
  std::vector<std::string> log;
  RecordingStore a("a", log);
  std::vector<FlushableStore*> stores = {&a};
  GraphHarness h;
  apply_all(*h.graph, {create_node(0)});
  h.harness.fs->add_fault(Fault::on(FsOp::Sync).repeating());
  ASSERT_TRUE(h.graph->start_flush(std::nullopt, stores, true));
  ASSERT_FALSE(h.graph->poll_flush(stores));
  EXPECT_EQ(log.back(), "finish a handle failed");
}

TEST(PagedFlush, BudgetZeroMeansPagesWritten) {
  // Only the mapping is the flush's; compaction itself is the page store's.
  GraphHarness h;
  populate(*h.graph, 0, 100, 0);
  auto stats = h.graph->flush(std::uint64_t{0}, {});
  ASSERT_TRUE(stats) << stats.error().to_string();
  EXPECT_EQ(stats->gc_packs, 0u);
}

TEST(FlushPolicy, ThresholdFollowsMemoryLimitAndPackBytes) {
  struct Case {
    std::optional<std::uint64_t> limit;
    std::uint64_t pack_bytes;
    std::uint64_t threshold;
  };
  constexpr std::uint64_t MiB = 1 << 20;
  const Case cases[] = {
      {std::nullopt, 8192 * MiB, 1024 * MiB},  // 8 GiB of packs, no limit: the 1 GiB cap
      {256 * MiB, 0, 32 * MiB},                // min(64 MiB, 256 MiB / 8)
      {64 * MiB, 0, 16 * MiB},                 // the 16 MiB floor of the cap
      {std::nullopt, 0, 64 * MiB},
      {std::nullopt, 400 * MiB, 100 * MiB},
  };
  for (const Case& c : cases) {
    const FlushPolicy p = compute_flush_policy(c.limit, c.pack_bytes);
    EXPECT_EQ(p.threshold, c.threshold) << c.pack_bytes;
    EXPECT_EQ(p.interval, std::chrono::seconds(60));
  }
}

TEST(FlushPolicy, DueAtTheThresholdOrAfterTheInterval) {
  GraphHarness h;
  PagedGraph& g = *h.graph;
  apply_all(g, {create_node(0), create_node(1)});
  const std::uint64_t bytes = g.delta_bytes();
  EXPECT_EQ(bytes, 2 * 64u);  // two node records
  const auto now = std::chrono::steady_clock::now();
  EXPECT_TRUE(g.flush_due(FlushPolicy{bytes, std::chrono::seconds(60)}, now));
  const FlushPolicy above{bytes + 1, std::chrono::seconds(60)};
  EXPECT_FALSE(g.flush_due(above, now));
  EXPECT_TRUE(g.flush_due(above, now + std::chrono::seconds(61)));
  EXPECT_FALSE(g.flush_due(above, now - std::chrono::hours(1)));  // a clock behind counts as no time
}

TEST(FlushPolicy, DeltaEstimateWeighsEntryCounts) {
  DeltaCounts c{1, 1, 1, 1, 1, 5};
  EXPECT_EQ(estimate_delta_bytes(c), 64u + 72 + 40 + 160 + 48 + 5);
  EXPECT_EQ(estimate_delta_bytes({UINT64_MAX, UINT64_MAX, 0, 0, 0, 0}), UINT64_MAX);
}

TEST(FlushTrace, LineListsEveryPhaseInOrder) {
  std::vector<std::pair<std::string_view, std::chrono::nanoseconds>> phases;
  for (std::size_t i = 0; i < kFlushPhases.size(); ++i) phases.emplace_back(kFlushPhases[i], std::chrono::milliseconds(i));
  EXPECT_EQ(format_flush_trace(phases),
            "nimbrel flush phases: nodes 0 ms, rels 1 ms, adjacency 2 ms, properties 3 ms, bitmaps, meta, blobs 4 ms, "
            "indexes 5 ms, dictionary, schema, commit 6 ms, collect 7 ms");
}

TEST(FlushTrace, TracedFlushPrintsOneLineOfEightPhases) {
  for (const bool trace : {true, false}) {
    GraphHarness h;
    FlushJob job;  // every part absent: every phase runs and writes nothing
    job.trace = trace;
    job.watermark = 3;
    ::testing::internal::CaptureStderr();
    auto stats = flush_graph(job, *h.harness.store);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(stats) << stats.error().to_string();
    EXPECT_EQ(stats->pages_written, 0u);
    if (!trace) {
      EXPECT_EQ(err, "");
      continue;
    }
    // Every figure becomes "N", so the line's shape can be compared whole.
    std::string shape;
    for (std::size_t i = 0; i < err.size(); ++i) {
      if (std::isdigit(static_cast<unsigned char>(err[i])) == 0) {
        shape += err[i];
      } else if (i == 0 || std::isdigit(static_cast<unsigned char>(err[i - 1])) == 0) {
        shape += 'N';
      }
    }
    std::string want = "nimbrel flush phases: ";
    for (std::size_t i = 0; i < kFlushPhases.size(); ++i) {
      want += std::string(i == 0 ? "" : ", ") + std::string(kFlushPhases[i]) + " N ms";
    }
    EXPECT_EQ(shape, want + "\n") << err;
  }
}

}  // namespace
}  // namespace qdb::testing
