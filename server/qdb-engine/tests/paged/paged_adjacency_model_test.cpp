// A paged graph's adjacency against a plain map of node to entries: hubs
// that take many relationships in one batch and across commits, to
// neighbours in random order, with deletions among them and refused batches;
// flushed inline, in the background while commits go on, or failing, and
// reopened. Every node's entries must read back exactly, in list order.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "paged_graph_test_util.h"
#include "test_seed.h"

namespace qdb::testing {
namespace QDB_FILE_LOCAL {

constexpr std::uint32_t kTypes = 3;
// Two adjacency chunks; the hubs lie in different ones.
constexpr std::uint64_t kNodes = 700;
constexpr std::uint64_t kHubs[] = {5, 600};

struct Rel {
  std::uint32_t type;
  std::uint64_t start, end;
};

class AdjacencyRun {
 public:
  explicit AdjacencyRun(std::uint64_t seed) : rng_(seed) {}

  GraphHarness h;

  void setup() {
    std::vector<Mutation> batch;
    for (std::uint32_t i = 0; i < kTypes; ++i) batch.push_back(Mutation::DefineRelType{"T" + std::to_string(i)});
    for (std::uint64_t n = 0; n < kNodes; ++n) batch.push_back(Mutation::CreateNode{NodeId{n}});
    ASSERT_TRUE(h.graph->apply_batch(batch));
  }

  // A batch of creations (mostly at a hub) and some deletions, applied as
  // one commit; with `refused`, it ends in a creation the graph must refuse,
  // and nothing of it may stay.
  void commit(int size, bool refused) {
    std::map<std::uint64_t, Rel> rels = rels_;
    std::vector<Mutation> batch;
    for (int i = 0; i < size; ++i) {
      const std::uint64_t pick = rng_() % 100;
      if (pick < 85 || rels.empty()) {
        const std::uint64_t hub = kHubs[rng_() % 2];
        const std::uint64_t other = rng_() % kNodes;
        const bool at_hub = pick < 70;
        const bool out = rng_() % 2 == 0;
        const std::uint64_t a = at_hub ? hub : rng_() % kNodes;
        const Rel r{static_cast<std::uint32_t>(rng_() % kTypes), out ? a : other, out ? other : a};
        const std::uint64_t id = next_rel_++;
        rels[id] = r;
        batch.push_back(Mutation::CreateRel{RelId{id}, RelTypeId{r.type}, NodeId{r.start}, NodeId{r.end}});
      } else {
        auto it = rels.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(rng_() % rels.size()));
        batch.push_back(Mutation::DeleteRel{RelId{it->first}});
        rels.erase(it);
      }
    }
    if (refused) {
      batch.push_back(Mutation::CreateRel{RelId{next_rel_++}, RelTypeId{0}, NodeId{kHubs[0]}, NodeId{kNodes + 5}});
      ASSERT_FALSE(h.graph->apply_batch(batch));
      return;
    }
    const auto r = h.graph->apply_batch(batch);
    ASSERT_TRUE(r) << r.error().to_string();
    rels_ = std::move(rels);
  }

  std::map<std::uint64_t, std::vector<AdjacencyEntry>> model() const {
    std::map<std::uint64_t, std::set<AdjacencyEntry>> sets;
    for (const auto& [id, r] : rels_) {
      sets[r.start].insert(AdjacencyEntry{kOutgoing, r.type, r.end, id});
      sets[r.end].insert(AdjacencyEntry{kIncoming, r.type, r.start, id});
    }
    std::map<std::uint64_t, std::vector<AdjacencyEntry>> out;
    for (const auto& [node, set] : sets) out[node].assign(set.begin(), set.end());
    return out;
  }

  void check() {
    const auto lists = model();
    const PagedGraph& g = *h.graph;
    for (std::uint64_t node = 0; node < kNodes; ++node) {
      auto it = lists.find(node);
      const std::vector<AdjacencyEntry> none;
      const std::vector<AdjacencyEntry>& expected = it == lists.end() ? none : it->second;
      AdjacencyList got;
      const auto r = g.read_adjacency_entries(node, RelFilter{}, got);
      ASSERT_TRUE(r) << r.error().to_string();
      ASSERT_EQ(got, expected) << "entries of node " << node;
      const std::uint32_t type = static_cast<std::uint32_t>(node % kTypes);
      std::vector<std::uint64_t> ids;
      ASSERT_TRUE(g.read_dense_adjacency(node, RelFilter{kOutgoing, type}, ids));
      std::vector<std::uint64_t> want;
      for (const AdjacencyEntry& e : expected) {
        if (e.direction == kOutgoing && e.rel_type == type) want.push_back(e.rel);
      }
      ASSERT_EQ(ids, want) << "outgoing of type " << type << " at node " << node;
      const auto rec = g.read_node(node);
      ASSERT_TRUE(rec);
      std::uint32_t out = 0;
      for (const AdjacencyEntry& e : expected) out += e.direction == kOutgoing ? 1 : 0;
      ASSERT_EQ(rec->out_degree, out) << "node " << node;
      ASSERT_EQ(rec->in_degree, expected.size() - out) << "node " << node;
    }
  }

  std::uint64_t hub_degree() const { return model()[kHubs[0]].size(); }

 private:
  std::mt19937_64 rng_;
  std::map<std::uint64_t, Rel> rels_;
  std::uint64_t next_rel_ = 0;
};

TEST(PagedAdjacencyModel, HubsReadBackExactlyAcrossBatchesFlushesAndReopens) {
  const std::uint64_t seed = test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (QDB_TEST_SEED replays it)");
  AdjacencyRun run(seed);
  run.setup();
  std::mt19937_64 rng(seed ^ 0x9e3779b97f4a7c15u);
  PagedGraph* g = run.h.graph.get();
  // One large commit first: a hub gets thousands of entries in one batch.
  run.commit(6000, false);
  run.check();
  for (int round = 0; round < 40 && !::testing::Test::HasFatalFailure(); ++round) {
    run.commit(20 + static_cast<int>(rng() % 300), rng() % 8 == 0);
    run.check();
    switch (rng() % 6) {
      case 0: {
        ASSERT_TRUE(g->flush(std::nullopt, {}));
        run.check();
        break;
      }
      case 1: {
        // Commits go on while the flush writes: reads see them over the
        // frozen changes, and they stay for the next flush.
        ASSERT_TRUE(g->start_flush(std::nullopt, {}, true));
        run.commit(100, false);
        run.check();
        ASSERT_TRUE(g->poll_flush({}));
        run.check();
        break;
      }
      case 2: {
        run.h.harness.fs->add_fault(Fault::on(FsOp::Write).on_path("packs"));
        ASSERT_FALSE(g->flush(std::nullopt, {}));
        run.h.harness.fs->clear_faults();
        run.check();
        break;
      }
      case 3: {
        ASSERT_TRUE(g->flush(std::nullopt, {}));
        run.h.reopen();
        g = run.h.graph.get();
        run.check();
        break;
      }
      default:
        break;
    }
  }
  ASSERT_TRUE(g->flush(std::nullopt, {}));
  run.h.reopen();
  run.check();
  // The hub outgrew the sparse form: its list is in the dense store.
  EXPECT_GT(run.hub_degree(), 3000u);
  EXPECT_NE(run.h.graph->view().generation->find_store(StoreKind::DenseAdjacency, ""), nullptr);
}

}  // namespace
}  // namespace qdb::testing
