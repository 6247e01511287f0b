// The paged graph against a plain model: seeded random mutations, single and
// in batches, valid and refused, with every read compared after each round,
// over the delta alone, over published pages, and over both.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "paged_graph_test_util.h"
#include "test_seed.h"

namespace qdb::testing {
namespace QDB_FILE_LOCAL {

// Drives the paged graph and a plain in-memory model with the same random mutations and requires
// that both accept, refuse and answer alike. ModelRun owns the graph harness, the model, the
// generator and the id bounds. Its rounds try each mutation or batch on a copy of the model, send
// it to the graph, and adopt the copy only when it was accepted. check() then works out every
// expected answer from the model and compares it with the graph's reads. define_tokens must run
// first, because the model takes its labels, types and keys as already defined. Where the tests
// publish decides whether reads meet changes, pages or both.
constexpr std::uint32_t kLabels = 4;
constexpr std::uint32_t kTypes = 3;
// These counts serve both as what define_tokens creates and as the model's limits, so they must
// agree: with 5 keys, ids 0 to 4 are defined and setting key 5 is refused.
constexpr std::uint32_t kKeys = 5;

// A deleted node keeps its entry with live false, since its incarnation must outlast it. The
// ordered containers yield ascending ids, which check() compares directly with the graph's lists.
struct NodeM {
  bool live = false;
  std::uint32_t incarnation = 0;
  std::set<std::uint32_t> labels;
  std::map<std::uint32_t, Value> props;
};
struct RelM {
  bool live = false;
  std::uint32_t incarnation = 0;
  std::uint32_t type = 0;
  // These mean something only while live is true: a deleted relationship keeps its old ends here,
  // so every scan of the model tests live first.
  std::uint64_t start = 0, end = 0;
  std::map<std::uint32_t, Value> props;
};

// Plain values throughout, so copying a Model gives an independent trial state. A refused batch is
// undone by dropping the copy, with no undo logic here.
class Model {
 public:
  std::map<std::uint64_t, NodeM> nodes;
  std::map<std::uint64_t, RelM> rels;

  // The model's answer to a mutation: applied (true) or refused (false).
  bool apply(const Mutation& m) {
    if (auto* c = std::get_if<Mutation::CreateNode>(&m.op)) {
      // A slot that was deleted comes back with the incarnation its deletion left and with no
      // labels or properties, because DeleteNode cleared them. A first creation starts at
      // incarnation 0.
      NodeM& n = nodes[c->node.value];
      if (n.live) return false;
      n.live = true;
      return true;
    }
    if (auto* a = std::get_if<Mutation::AddLabel>(&m.op)) {
      if (a->label.value >= kLabels || !live_node(a->node.value)) return false;
      nodes[a->node.value].labels.insert(a->label.value);
      return true;
    }
    if (auto* a = std::get_if<Mutation::RemoveLabel>(&m.op)) {
      if (a->label.value >= kLabels || !live_node(a->node.value)) return false;
      nodes[a->node.value].labels.erase(a->label.value);
      return true;
    }
    if (auto* s = std::get_if<Mutation::SetNodeProp>(&m.op)) {
      if (!live_node(s->node.value) || s->key.value >= kKeys) return false;
      nodes[s->node.value].props.insert_or_assign(s->key.value, s->value);
      return true;
    }
    if (auto* s = std::get_if<Mutation::RemoveNodeProp>(&m.op)) {
      // The key is not checked here, unlike in SetNodeProp: removing a key that is absent, or was
      // never defined, is accepted and changes nothing.
      if (!live_node(s->node.value)) return false;
      nodes[s->node.value].props.erase(s->key.value);
      return true;
    }
    if (auto* s = std::get_if<Mutation::SetRelProp>(&m.op)) {
      if (!live_rel(s->rel.value) || s->key.value >= kKeys) return false;
      rels[s->rel.value].props.insert_or_assign(s->key.value, s->value);
      return true;
    }
    if (auto* s = std::get_if<Mutation::RemoveRelProp>(&m.op)) {
      if (!live_rel(s->rel.value)) return false;
      rels[s->rel.value].props.erase(s->key.value);
      return true;
    }
    if (auto* c = std::get_if<Mutation::CreateRel>(&m.op)) {
      // Every condition is tested before rels[] is touched, so a refused creation leaves no entry
      // behind.
      if (c->type.value >= kTypes || live_rel(c->rel.value) || !live_node(c->start.value) || !live_node(c->end.value)) {
        return false;
      }
      RelM& r = rels[c->rel.value];
      r.live = true;
      r.type = c->type.value;
      r.start = c->start.value;
      r.end = c->end.value;
      return true;
    }
    if (auto* d = std::get_if<Mutation::DeleteRel>(&m.op)) {
      if (!live_rel(d->rel.value)) return false;
      kill_rel(d->rel.value);
      return true;
    }
    if (auto* d = std::get_if<Mutation::DeleteNode>(&m.op)) {
      if (!live_node(d->node.value)) return false;
      // One pass with one combined test, so a relationship from the node to itself dies once and
      // its incarnation rises by one, not two.
      for (auto& [id, r] : rels) {
        if (r.live && (r.start == d->node.value || r.end == d->node.value)) kill_rel(id);
      }
      NodeM& n = nodes[d->node.value];
      n.live = false;
      ++n.incarnation;
      n.labels.clear();
      n.props.clear();
      return true;
    }
    // Mutations the model has no state for, such as token definitions and CreateIndex, count as
    // accepted.
    return true;
  }

  // Looks up with find, not [], so that asking about an unknown id does not add an entry.
  bool live_node(std::uint64_t id) const {
    auto it = nodes.find(id);
    return it != nodes.end() && it->second.live;
  }
  bool live_rel(std::uint64_t id) const {
    auto it = rels.find(id);
    return it != rels.end() && it->second.live;
  }

 private:
  // Expects a live relationship: a second call for the same one would raise its incarnation again.
  void kill_rel(std::uint64_t id) {
    RelM& r = rels[id];
    r.live = false;
    ++r.incarnation;
    r.props.clear();
  }
};

Value random_value(std::mt19937_64& rng) {
  switch (rng() % 5) {
    case 0:
      return Value::integer(static_cast<std::int64_t>(rng() % 2000) - 1000);
    case 1:
      return Value::string("v" + std::to_string(rng() % 100));
    case 2:
      return Value::boolean(rng() % 2 == 0);
    case 3:
      // Eighths are exact in binary, so a stored value must compare equal with no tolerance; the
      // range is 0 to 124.875.
      return Value::float64(static_cast<double>(rng() % 1000) / 8);
    // Lengths run from 4090 to 4109, on both sides of the limit. A tag and a two-byte length add 3
    // bytes: 4093 characters encode to 4096 bytes and stay inline, while 4094 encode to 4097 and
    // go to a blob.
    default:
      // Past the 4096 encoded bytes an inline value may take: a blob.
      return Value::string(std::string(4090 + rng() % 20, static_cast<char>('a' + rng() % 26)));
  }
}

// Keeps one graph and one model in step. Whatever changes h.graph must be applied to model too, or
// the next check() fails.
class ModelRun {
 public:
  explicit ModelRun(std::uint64_t seed) : rng_(seed) {}

  GraphHarness h;
  Model model;

  void define_tokens() {
    std::vector<Mutation> batch;
    for (std::uint32_t i = 0; i < kLabels; ++i) batch.push_back(Mutation::DefineLabel{"L" + std::to_string(i)});
    for (std::uint32_t i = 0; i < kTypes; ++i) batch.push_back(Mutation::DefineRelType{"T" + std::to_string(i)});
    for (std::uint32_t i = 0; i < kKeys; ++i) batch.push_back(Mutation::DefinePropKey{"k" + std::to_string(i)});
    // The one schema mutation of a run: the first test expects exactly one in the schema list
    // after publishing.
    batch.push_back(Mutation::CreateIndex{LabelId{1}, PropKeyId{2}});
    ASSERT_TRUE(h.graph->apply_batch(batch));
  }

  std::uint64_t some_node() {
    // Mostly a live node; sometimes any slot, live or not.
    std::vector<std::uint64_t> live;
    for (const auto& [id, n] : model.nodes) {
      if (n.live) live.push_back(id);
    }
    // The draw reaches two ids past those given out, so some mutations name a node that never
    // existed and must be refused. It also covers an empty graph: with bound 0 it gives 0 or 1,
    // where the line below would take a remainder by zero.
    if (live.empty() || rng_() % 10 == 0) return rng_() % (node_bound_ + 2);
    return live[rng_() % live.size()];
  }
  std::uint64_t some_rel() {
    std::vector<std::uint64_t> live;
    for (const auto& [id, r] : model.rels) {
      if (r.live) live.push_back(id);
    }
    if (live.empty() || rng_() % 10 == 0) return rng_() % (rel_bound_ + 2);
    return live[rng_() % live.size()];
  }

  Mutation random_mutation() {
    // The thresholds split 100 into shares: 14 in 100 create a node, the next 10 add a label, and
    // the last 8 delete a node. A new branch must take its share from its neighbours.
    const std::uint64_t pick = rng_() % 100;
    if (pick < 14) {
      // A new slot, or a deleted one again (a new incarnation).
      std::uint64_t id = node_bound_;
      // The slot drawn may still be live, in which case both sides must refuse the creation.
      if (rng_() % 3 == 0 && node_bound_ > 0) id = rng_() % node_bound_;
      // The bound moves when the id is drawn, not when the mutation is accepted. Creations later
      // in a batch thus get fresh ids, and a refused batch leaves ids below the bound that were
      // never created; check() expects those to read as empty.
      node_bound_ = std::max(node_bound_, id + 1);
      return Mutation::CreateNode{NodeId{id}};
    }
    // One past the defined labels: 0 to 3 exist and 4 must be refused.
    if (pick < 24)
      return Mutation::AddLabel{NodeId{some_node()}, LabelId{static_cast<std::uint32_t>(rng_() % (kLabels + 1))}};
    if (pick < 29)
      return Mutation::RemoveLabel{NodeId{some_node()}, LabelId{static_cast<std::uint32_t>(rng_() % kLabels)}};
    if (pick < 41) {
      return Mutation::SetNodeProp{NodeId{some_node()}, PropKeyId{static_cast<std::uint32_t>(rng_() % (kKeys + 1))},
                                   random_value(rng_)};
    }
    // Keys 5 to 8 are undefined, yet on a live node their removal must still be accepted.
    if (pick < 45)
      return Mutation::RemoveNodeProp{NodeId{some_node()}, PropKeyId{static_cast<std::uint32_t>(rng_() % 9)}};
    if (pick < 70) {
      std::uint64_t id = rel_bound_;
      if (rng_() % 4 == 0 && rel_bound_ > 0) id = rng_() % rel_bound_;
      rel_bound_ = std::max(rel_bound_, id + 1);
      const std::uint64_t start = hub_ && rng_() % 3 == 0 ? *hub_ : some_node();
      // At least one in eight relationships is a loop, which counts in both degrees of its node
      // and appears twice in its list.
      const std::uint64_t end = rng_() % 8 == 0 ? start : some_node();
      return Mutation::CreateRel{RelId{id}, RelTypeId{static_cast<std::uint32_t>(rng_() % (kTypes + 1))}, NodeId{start},
                                 NodeId{end}};
    }
    if (pick < 78) {
      return Mutation::SetRelProp{RelId{some_rel()}, PropKeyId{static_cast<std::uint32_t>(rng_() % kKeys)},
                                  random_value(rng_)};
    }
    if (pick < 80)
      return Mutation::RemoveRelProp{RelId{some_rel()}, PropKeyId{static_cast<std::uint32_t>(rng_() % kKeys)}};
    if (pick < 92) return Mutation::DeleteRel{RelId{some_rel()}};
    // The hub goes only when delete_hub says so.
    const std::uint64_t node = some_node();
    // While a hub is set, a draw that hits it becomes a relationship deletion, since delete_hub
    // relies on the hub still being live. An empty hub_ equals no id, so without a hub nothing is
    // held back.
    if (node == hub_) return Mutation::DeleteRel{RelId{some_rel()}};
    return Mutation::DeleteNode{NodeId{node}};
  }

  // Single mutations and batches; a batch is refused whole when the model
  // refuses any of its mutations.
  void round(int steps) {
    for (int i = 0; i < steps; ++i) {
      if (rng_() % 5 == 0) {
        std::vector<Mutation> batch;
        const int n = 2 + static_cast<int>(rng_() % 6);
        for (int k = 0; k < n; ++k) batch.push_back(random_mutation());
        Model trial = model;
        bool ok = true;
        // After the first refusal the rest are not tried. The half-changed copy is then dropped,
        // just as the graph must drop the whole batch.
        for (const Mutation& m : batch) ok = ok && trial.apply(m);
        const auto r = h.graph->apply_batch(batch);
        ASSERT_EQ(ok, r.has_value()) << (r ? std::string("applied") : r.error().to_string());
        if (ok) model = std::move(trial);
      } else {
        const Mutation m = random_mutation();
        Model trial = model;
        const bool ok = trial.apply(m);
        const auto r = h.graph->apply_mutations(m);
        ASSERT_EQ(ok, r.has_value()) << (r ? std::string("applied") : r.error().to_string()) << " at step " << i;
        if (ok) model = std::move(trial);
      }
    }
  }

  // Batches as a load makes them: new nodes and new relationships, each
  // given its properties right after its creation (keys in any order, some
  // set twice, some values in blobs), with now and then a batch refused at
  // its end and rolled back whole.
  void load_round(int batches) {
    for (int b = 0; b < batches; ++b) {
      std::vector<Mutation> batch;
      // Adds one to three keys for one entity, drawn independently, so a key can recur. One time
      // in four the same key is set again at once, and the later value must win. The callback
      // decides whether these are node or relationship properties.
      const auto props_of = [&](auto make) {
        const int n = 1 + static_cast<int>(rng_() % 3);
        for (int k = 0; k < n; ++k) {
          const auto key = static_cast<std::uint32_t>(rng_() % kKeys);
          batch.push_back(make(PropKeyId{key}, random_value(rng_)));
          if (rng_() % 4 == 0) batch.push_back(make(PropKeyId{key}, random_value(rng_)));
        }
      };
      const int nodes = static_cast<int>(rng_() % 4);
      for (int i = 0; i < nodes; ++i) {
        // Far ids leave node_bound_ alone; otherwise check() would read billions of slots. A far
        // id can come up again while its node is live, and then the whole batch is refused as a
        // double creation.
        const NodeId id{far_nodes_ && rng_() % 4 == 0 ? far_id() : node_bound_++};
        batch.push_back(Mutation::CreateNode{id});
        props_of([&](PropKeyId key, Value v) { return Mutation::SetNodeProp{id, key, std::move(v)}; });
      }
      const int rels = 1 + static_cast<int>(rng_() % 6);
      for (int i = 0; i < rels; ++i) {
        const RelId id{rel_bound_++};
        // The ends are drawn from the model as it stood before this batch, or from any slot below
        // the bound plus two. They can therefore hit a dead or unused node and refuse the batch
        // here, as must happen while no node exists yet.
        batch.push_back(Mutation::CreateRel{id, RelTypeId{static_cast<std::uint32_t>(rng_() % kTypes)},
                                            NodeId{some_node()}, NodeId{some_node()}});
        props_of([&](PropKeyId key, Value v) { return Mutation::SetRelProp{id, key, std::move(v)}; });
      }
      if (rng_() % 4 == 0) {
        // No id this far past the bound has been given out, so this mutation is certain to be
        // refused, after everything before it in the batch has been tried.
        batch.push_back(Mutation::SetRelProp{RelId{rel_bound_ + 7}, PropKeyId{0}, Value::integer(1)});
      }
      Model trial = model;
      bool ok = true;
      for (const Mutation& m : batch) ok = ok && trial.apply(m);
      const auto r = h.graph->apply_batch(batch);
      ASSERT_EQ(ok, r.has_value()) << (r ? std::string("applied") : r.error().to_string()) << " in load batch " << b;
      if (ok) model = std::move(trial);
    }
  }

  void make_hub() {
    // Enough relationships on one node that the stored form is dense.
    hub_ = node_bound_;
    ASSERT_TRUE(h.graph->apply_mutations(Mutation::CreateNode{NodeId{*hub_}}));
    model.apply(Mutation::CreateNode{NodeId{*hub_}});
    // Raised before the draws below, so the hub can be drawn as its own other end.
    ++node_bound_;
    std::vector<Mutation> batch;
    for (int i = 0; i < 12000; ++i) {
      const std::uint64_t other = rng_() % node_bound_;
      // Dead draws are skipped because this batch must be accepted whole. The batch therefore
      // holds at most 12000 relationships, and an id is spent only on those kept.
      if (!model.live_node(other)) continue;
      // The loop index picks the type by threes and the direction by twos, so the hub gets every
      // type both incoming and outgoing.
      Mutation m = Mutation::CreateRel{RelId{rel_bound_++}, RelTypeId{static_cast<std::uint32_t>(i % kTypes)},
                                       NodeId{i % 2 == 0 ? *hub_ : other}, NodeId{i % 2 == 0 ? other : *hub_}};
      ASSERT_TRUE(model.apply(m));
      batch.push_back(std::move(m));
    }
    ASSERT_TRUE(h.graph->apply_batch(batch));
  }

  // Deletes the hub: a dense node's list cleared at once, each of its
  // relationships gone from the other end.
  void delete_hub() {
    const Mutation m = Mutation::DeleteNode{NodeId{*hub_}};
    ASSERT_TRUE(model.apply(m));
    ASSERT_TRUE(h.graph->apply_mutations(m));
    // Needs a hub made earlier. Clearing it here stops random_mutation from using the dead node as
    // a start and from shielding its id if the slot is used again.
    hub_.reset();
  }

  // Expected answers are rebuilt from the model by plain scans, so the cost grows with live nodes
  // times relationships. ASSERT is used where going on would make no sense, EXPECT where later
  // comparisons still tell something.
  void check() {
    const PagedGraph& g = *h.graph;
    std::vector<std::uint64_t> live_ids;
    std::map<std::uint64_t, std::uint32_t> out_deg, in_deg;
    for (const auto& [id, r] : model.rels) {
      if (!r.live) continue;
      ++out_deg[r.start];
      ++in_deg[r.end];
    }
    // The range read and the walk lay the deltas over the pages as the
    // single read does.
    std::vector<PagedNodeRecord> range(node_bound_ + 2);
    ASSERT_TRUE(g.read_nodes(0, range));
    std::map<std::uint64_t, PagedNodeRecord> walked;
    ASSERT_TRUE(g.for_each_node([&](std::uint64_t id, const PagedNodeRecord& r) -> Result<WalkStep> {
      walked[id] = r;
      return WalkStep::Continue;
    }));
    std::uint64_t live_nodes = 0;
    std::vector<std::uint64_t> ids;
    for (std::uint64_t id = 0; id < node_bound_ + 2; ++id) ids.push_back(id);
    // Far ids are sorted and lie above the dense ones, so ids, and with it live_ids, stays
    // ascending. The comparison with the node scan below depends on that order.
    for (const std::uint64_t id : far_) ids.push_back(id);
    for (const std::uint64_t id : ids) {
      const auto rec = g.read_node(id);
      ASSERT_TRUE(rec) << rec.error().to_string();
      if (id < range.size()) {
        EXPECT_EQ(range[id], *rec) << "node " << id;
      }
      if (rec->live()) {
        // If the walk missed a live node, [] yields an empty record, which cannot equal the live
        // one, so the miss shows up here.
        EXPECT_EQ(walked[id], *rec) << "node " << id;
      }
      auto it = model.nodes.find(id);
      // Stands in for a slot the model has no entry for: the graph must show it as not live, with
      // incarnation 0.
      const NodeM none;
      const NodeM& n = it == model.nodes.end() ? none : it->second;
      ASSERT_EQ(rec->live(), n.live) << "node " << id;
      ASSERT_EQ(rec->incarnation, n.incarnation) << "node " << id;
      if (!n.live) continue;
      ++live_nodes;
      live_ids.push_back(id);
      EXPECT_EQ(rec->out_degree, out_deg[id]) << "node " << id;
      EXPECT_EQ(rec->in_degree, in_deg[id]) << "node " << id;
      const auto labels = g.node_label_ids(id);
      ASSERT_TRUE(labels);
      EXPECT_EQ(std::vector<std::uint32_t>(labels->begin(), labels->end()),
                std::vector<std::uint32_t>(n.labels.begin(), n.labels.end()));
      check_props(EntityKind::Node, id, n.props);
      std::vector<std::uint64_t> rels;
      ASSERT_TRUE(g.read_dense_adjacency(id, RelFilter{}, rels));
      std::vector<std::uint64_t> expected;
      for (const auto& [rid, r] : model.rels) {
        if (!r.live) continue;
        // Two separate tests, not one with "or": relationship 4 from node 0 to itself must be
        // listed as 4, 4.
        if (r.start == id) expected.push_back(rid);
        if (r.end == id) expected.push_back(rid);
      }
      // The order of an adjacency read is left open, so only the ids and their number are
      // compared. The expected list is ascending already, since it comes from an ordered map.
      std::sort(rels.begin(), rels.end());
      EXPECT_EQ(rels, expected) << "relationships of node " << id;
      const std::uint32_t type = static_cast<std::uint32_t>(id % kTypes);
      rels.clear();
      ASSERT_TRUE(g.read_dense_adjacency(id, RelFilter{kIncoming, type}, rels));
      expected.clear();
      for (const auto& [rid, r] : model.rels) {
        // Only the incoming side is asked for here, so a loop is expected once.
        if (r.live && r.end == id && r.type == type) expected.push_back(rid);
      }
      std::sort(rels.begin(), rels.end());
      EXPECT_EQ(rels, expected) << "incoming of type " << type << " at node " << id;
    }
    EXPECT_EQ(g.node_count(), live_nodes);
    EXPECT_EQ(walked.size(), live_nodes);
    // The end is exclusive, hence the 1 added to the last far id.
    NodeIdScan scan = g.node_ids(0, far_.empty() ? node_bound_ + 2 : far_.back() + 1);
    std::vector<std::uint64_t> scanned;
    while (auto id = scan.next()) scanned.push_back(*id);
    EXPECT_EQ(scanned, live_ids);

    std::uint64_t live_rels = 0;
    std::map<std::uint32_t, std::vector<std::uint64_t>> by_type;
    for (std::uint64_t id = 0; id < rel_bound_ + 2; ++id) {
      const auto rec = g.read_relationship(id);
      ASSERT_TRUE(rec) << rec.error().to_string();
      auto it = model.rels.find(id);
      const RelM none;
      const RelM& r = it == model.rels.end() ? none : it->second;
      ASSERT_EQ(rec->live(), r.live) << "relationship " << id;
      ASSERT_EQ(rec->incarnation, r.incarnation) << "relationship " << id;
      if (!r.live) continue;
      ++live_rels;
      by_type[r.type].push_back(id);
      EXPECT_EQ(rec->rel_type, r.type);
      EXPECT_EQ(rec->source, r.start);
      EXPECT_EQ(rec->target, r.end);
      check_props(EntityKind::Rel, id, r.props);
    }
    EXPECT_EQ(g.rel_count(), live_rels);

    for (std::uint32_t label = 0; label < kLabels; ++label) {
      std::vector<std::uint64_t> expected;
      for (const auto& [id, n] : model.nodes) {
        if (n.live && n.labels.contains(label)) expected.push_back(id);
      }
      // Compared without sorting: the bitmap scan itself must give ascending ids, each once.
      EXPECT_EQ(scan_token(BitmapFamily::Label, label), expected) << "label " << label;
      EXPECT_EQ(g.token_count(BitmapFamily::Label, label).value(), expected.size()) << "label " << label;
    }
    for (std::uint32_t type = 0; type < kTypes; ++type) {
      EXPECT_EQ(scan_token(BitmapFamily::Type, type), by_type[type]) << "type " << type;
      EXPECT_EQ(g.token_count(BitmapFamily::Type, type).value(), by_type[type].size()) << "type " << type;
    }
    // Asked last, once all scans have run: an id scan can pass over an unreadable chunk and leave
    // its error in this slot, so matching ids alone would not prove that every chunk was read.
    EXPECT_FALSE(g.take_scan_error());
  }

  std::vector<std::uint64_t> scan_token(BitmapFamily family, std::uint32_t token) {
    BitmapCursor c = h.graph->token_bitmap(family, token);
    std::vector<std::uint64_t> out;
    while (auto id = c.next()) out.push_back(*id);
    // The loop ends both when the ids run out and when the cursor fails; only this tells the two
    // apart.
    EXPECT_FALSE(c.error());
    return out;
  }

  void check_props(EntityKind kind, std::uint64_t id, const std::map<std::uint32_t, Value>& props) {
    const auto keys = h.graph->property_keys(kind, id);
    ASSERT_TRUE(keys) << keys.error().to_string();
    std::vector<std::uint32_t> expected;
    for (const auto& [k, v] : props) expected.push_back(k);
    EXPECT_EQ(*keys, expected) << "keys of " << id;
    // Runs one past the defined keys: key 5 must read as absent, not as an error.
    for (std::uint32_t key = 0; key <= kKeys; ++key) {
      const auto v = h.graph->property_value(kind, id, key);
      ASSERT_TRUE(v) << v.error().to_string();
      auto it = props.find(key);
      ASSERT_EQ(v->has_value(), it != props.end()) << "key " << key << " of " << id;
      if (it != props.end()) {
        EXPECT_TRUE(**v == it->second) << "key " << key << " of " << id;
      }
    }
  }

 private:
  // The single source of chance in a run. An added or removed draw shifts all later ones, so a
  // seed then stands for a different sequence.
  std::mt19937_64 rng_;
  // One past the highest dense id drawn so far, whether or not its creation was accepted; it never
  // goes down. rel_bound_ does the same for relationships.
  std::uint64_t node_bound_ = 0;
  std::uint64_t rel_bound_ = 0;
  std::optional<std::uint64_t> hub_;

 public:
  // Load batches also create nodes far past the dense ids: just past the
  // reach of the appended entries' head array (it grows over them), far
  // beyond it (their heads stay in a map), and at the top of a 32-bit range.
  bool far_nodes_ = false;

  // A flush in the background while load batches and single changes go on
  // (every read lays the live delta over the frozen one), then a flush that
  // fails, whose changes go back beneath the newer ones.
  void flush_round() {
    load_round(20);
    ASSERT_TRUE(h.graph->start_flush(std::nullopt, {}, true));
    load_round(30);
    round(40);
    // Compared before poll_flush is called, so that changes made after start_flush are read over
    // those it froze.
    check();
    ASSERT_TRUE(h.graph->poll_flush({}));
    load_round(30);
    check();
    // Makes writes to the pack files fail, so the flush below must fail too. It is cleared right
    // after, or the caller's next publish would meet it as well.
    h.harness.fs->add_fault(Fault::on(FsOp::Write).on_path("packs"));
    ASSERT_FALSE(h.graph->flush(std::nullopt, {}));
    h.harness.fs->clear_faults();
    check();
    load_round(20);
    check();
  }

 private:
  std::uint64_t far_id() {
    // The offset is at most 47, so the top range ends at 2^32 - 17. With only 48 ids per base, the
    // same far id comes up repeatedly.
    static constexpr std::uint64_t kBases[] = {70'000, std::uint64_t{1} << 22, (std::uint64_t{1} << 32) - 64};
    const std::uint64_t id = kBases[rng_() % 3] + rng_() % 48;
    // Sorted, for the scans that run to the last.
    const auto at = std::lower_bound(far_.begin(), far_.end(), id);
    // Each id is kept once: a duplicate would make check() count its node twice.
    if (at == far_.end() || *at != id) far_.insert(at, id);
    return id;
  }

  std::vector<std::uint64_t> far_;  // far node ids ever created, ascending
};

TEST(PagedGraphModel, MutationsAndReadsMatchAModelOverDeltaAndPages) {
  // Fixed seeds keep the mutations the same from run to run; each seed starts with a new graph.
  for (std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ModelRun run(seed);
    run.define_tokens();
    run.load_round(60);
    run.check();
    run.round(400);
    run.check();
    run.load_round(60);
    run.round(50);
    run.check();
    run.round(300);
    run.make_hub();
    run.check();
    // Published: every read now comes from the pages.
    ASSERT_TRUE(run.h.publish());
    EXPECT_EQ(run.h.graph->schema().mutations.size(), 1u);
    // Shows that the hub did get the dense form. Without this, delete_hub below could pass without
    // ever clearing a dense list.
    EXPECT_NE(run.h.graph->view().generation->find_store(StoreKind::DenseAdjacency, ""), nullptr);
    run.check();
    // A delta over published pages.
    run.round(400);
    run.load_round(40);
    run.check();
    run.delete_hub();
    run.check();
    ASSERT_TRUE(run.h.publish());
    run.check();
    run.round(200);
    run.check();
  }
}

// Load-shaped batches over dense and far node ids, with a failed flush among
// them, then published and changed again; the seed is printed on failure and
// QDB_TEST_SEED replays it.
TEST(PagedGraphModel, LoadsOverFarIdsAndAFailedFlushMatchAModel) {
  const std::uint64_t seed = test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  ModelRun run(seed);
  // Must be set before the first load round, which already draws far ids. This test makes no hub,
  // so any node may be deleted.
  run.far_nodes_ = true;
  run.define_tokens();
  run.load_round(80);
  run.check();
  const auto publish = [&] {
    const auto r = run.h.publish();
    ASSERT_TRUE(r) << r.error().to_string();
  };
  publish();
  run.load_round(40);
  run.flush_round();
  run.round(100);
  run.load_round(40);
  run.check();
  publish();
  run.check();
  // This time the published pages already hold far nodes, and the publish that follows must carry
  // the changes the failed flush put back.
  run.flush_round();
  publish();
  run.check();
}

}  // namespace
}  // namespace qdb::testing
