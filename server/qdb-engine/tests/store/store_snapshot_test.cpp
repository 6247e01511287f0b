// Snapshot reads: the transaction view over the graph store, the property
// store and the version stores, driven the way the database drives them
// (mutations applied in units, overwritten states kept while an older reader
// is live, pruning and id reclaim at commit), checked against a plain model
// of every commit a reader is pinned to.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codec_samples.h"
#include "index/label_index.h"
#include "query/plan/plan_graph.h"
#include "storage/mutation_codec.h"
#include "store/label_scan.h"
#include "store/overwritten.h"
#include "store/tx_view.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// The model stores property values as plain integers read back with as_int, so every value these
// tests set is built here.
Value v(std::int64_t i) { return Value::integer(i); }

// --- the database's part, reduced to what the stores need --------------------

// A commit log in memory.
class MemLog final : public RecordReader {
 public:
  // Returns one location per mutation, in the same order; MiniDb::commit hands both lists to the
  // property store side by side, so the order has to hold. An empty unit gives an empty list.
  std::vector<MutationLoc> append(const std::vector<Mutation>& ms) {
    std::lock_guard lock(mu_);
    std::vector<MutationLoc> out;
    for (const Mutation& m : ms) {
      ByteBuf buf;
      encode_mutation(buf, m);
      // The segment number goes up every 64 records: with 63 records stored the next one lands in
      // segment 1, with 64 stored it lands in segment 2. The offset is not reset at a new segment,
      // so it keeps growing over the whole log.
      const MutationLoc loc{1 + records_.size() / 64, next_, static_cast<std::uint32_t>(buf.size()), 0};
      next_ += buf.size() + kRecordHeaderBytes;
      records_.emplace(std::pair{loc.segment_id, loc.offset}, m);
      out.push_back(loc);
    }
    return out;
  }
  // Returns the mutation kept in the map rather than decoding bytes, and looks it up by segment
  // and offset only. The lock matters because reader threads may arrive here while holding the
  // database's access merely shared.
  Result<Mutation> read_record(const RecordLoc& loc) const override {
    std::lock_guard lock(mu_);
    const auto it = records_.find({loc.segment_id, loc.offset});
    if (it == records_.end()) return Unexpected(corrupt("mutation location refers to missing segment {}", loc.segment_id));
    return it->second;
  }

 private:
  mutable std::mutex mu_;
  std::uint64_t next_ = 32;
  std::map<std::pair<std::uint64_t, std::uint64_t>, Mutation> records_;
};

// The graph as one commit left it.
struct Model {
  // Ordered containers on purpose: compare builds its expected lists by walking them and so
  // demands ascending ids and labels from the view.
  std::map<std::uint64_t, std::set<std::uint32_t>> nodes;  // id: labels
  std::map<std::uint64_t, RelRecord> rels;
  std::map<PropertyKey, std::int64_t> props;

  // A mutation's variant holds one alternative, so at most one of these branches runs. Labels go
  // through at, which throws for a node the model does not know, so a unit must create a node
  // before it labels it.
  void apply(const Mutation& m) {
    using M = Mutation;
    if (const auto* x = std::get_if<M::CreateNode>(&m.op)) nodes[x->node.value];
    if (const auto* x = std::get_if<M::AddLabel>(&m.op)) nodes.at(x->node.value).insert(x->label.value);
    if (const auto* x = std::get_if<M::RemoveLabel>(&m.op)) nodes.at(x->node.value).erase(x->label.value);
    if (const auto* x = std::get_if<M::SetNodeProp>(&m.op)) {
      props[make_key(OwnerKind::Node, x->node.value, x->key)] = x->value.as_int();
    }
    if (const auto* x = std::get_if<M::RemoveNodeProp>(&m.op)) props.erase(make_key(OwnerKind::Node, x->node.value, x->key));
    if (const auto* x = std::get_if<M::SetRelProp>(&m.op)) {
      props[make_key(OwnerKind::Rel, x->rel.value, x->key)] = x->value.as_int();
    }
    if (const auto* x = std::get_if<M::RemoveRelProp>(&m.op)) props.erase(make_key(OwnerKind::Rel, x->rel.value, x->key));
    if (const auto* x = std::get_if<M::CreateRel>(&m.op)) rels[x->rel.value] = {x->start, x->end, x->type};
    // The properties go with their owner. Ids are handed out again later, and a new relationship
    // under an old id has to start with none.
    if (const auto* x = std::get_if<M::DeleteRel>(&m.op)) {
      rels.erase(x->rel.value);
      std::erase_if(props, [&](const auto& e) { return e.first.owner == ElementRef::rel(x->rel); });
    }
    // Only the node and its properties are removed. Relationships still attached would stay in the
    // model, so the unit must delete them first, as random_unit does.
    if (const auto* x = std::get_if<M::DeleteNode>(&m.op)) {
      nodes.erase(x->node.value);
      std::erase_if(props, [&](const auto& e) { return e.first.owner == ElementRef::node(x->node); });
    }
  }
};

struct StoreOptions {
  bool hybrid = false;
  bool shapes = true;
};

// The stores of one database, applied to and committed the way the
// database core does it. Callers hold the locks: mu exclusive to write,
// shared to read.
struct MiniDb {
  explicit MiniDb(StoreOptions o)
      : props(o.hybrid ? std::optional<std::string>("/db") : std::nullopt, 4096, o.shapes),
        log(std::make_shared<MemLog>()) {
    // The log is declared after the property store and so is built after it, which is why the
    // reader is attached here and not passed to the store's constructor.
    props.set_log_reader(log);
  }

  // The pointers lead into this object, so it must outlive every view built from them. They show
  // the stores as they stand now, with the open unit's changes included; hiding those is the job
  // of the pending view in the reader's context.
  ViewSources sources() const { return {&graph, &committed, &props, &labels, nullptr}; }

  // One mutation of the open unit.
  void apply(const Mutation& m) {
    using M = Mutation;
    // Has to run before the stores change: it takes what the mutation is about to overwrite from
    // the graph and property stores and gathers it in unit. After the branches below, that earlier
    // state would no longer be there to read.
    ASSERT_TRUE(collect_overwritten(graph, props, nullptr, m, unit));
    if (const auto* x = std::get_if<M::CreateNode>(&m.op)) {
      // The store picks the id itself, so the mutation must name the one it will pick. random_unit
      // predicts it and Fixture asks for it beforehand. A failed assertion leaves only this
      // function, so callers that go on must look at HasFatalFailure.
      ASSERT_EQ(*graph.create_node(), x->node);
    } else if (const auto* x = std::get_if<M::AddLabel>(&m.op)) {
      ASSERT_TRUE(*graph.add_label(x->node, x->label));
      labels.add(x->label, x->node);
    } else if (const auto* x = std::get_if<M::RemoveLabel>(&m.op)) {
      ASSERT_TRUE(*graph.remove_label(x->node, x->label));
      labels.remove(x->label, x->node);
    } else if (const auto* x = std::get_if<M::SetNodeProp>(&m.op)) {
      ASSERT_TRUE(props.set_node_prop(x->node, x->key, x->value));
    } else if (const auto* x = std::get_if<M::RemoveNodeProp>(&m.op)) {
      props.remove_node_prop(x->node, x->key);
    } else if (const auto* x = std::get_if<M::SetRelProp>(&m.op)) {
      ASSERT_TRUE(props.set_rel_prop(x->rel, x->key, x->value));
    } else if (const auto* x = std::get_if<M::RemoveRelProp>(&m.op)) {
      props.remove_rel_prop(x->rel, x->key);
    } else if (const auto* x = std::get_if<M::CreateRel>(&m.op)) {
      ASSERT_EQ(*graph.create_rel({x->start, x->end, x->type}), x->rel);
    } else if (const auto* x = std::get_if<M::DeleteRel>(&m.op)) {
      ASSERT_TRUE(graph.delete_rel(x->rel));
      props.delete_owner(OwnerKind::Rel, x->rel.value);
    } else if (const auto* x = std::get_if<M::DeleteNode>(&m.op)) {
      // The labels are read from the node's own record, so the index entries have to go before the
      // node does.
      for (LabelId l : graph.node_record(x->node)->labels()) labels.remove(l, x->node);
      ASSERT_TRUE(graph.delete_node(x->node));
      props.delete_owner(OwnerKind::Node, x->node.value);
    }
    unit_mutations.push_back(m);
  }

  // Commits the open unit; oldest is the oldest registered reader snapshot.
  void commit(std::optional<std::uint64_t> oldest) {
    // Numbers start at 1, which leaves 0 for a reader pinned before the first commit, when the
    // graph is empty. An empty unit uses up a number too.
    const std::uint64_t c = ++last_commit;
    ASSERT_TRUE(props.install_commit(unit_mutations, log->append(unit_mutations)));
    // With a reader registered, the overwritten states are filed under this commit and the ids of
    // deleted elements stay held. With none, nobody can ask for the old states, so they are
    // dropped and the ids go straight back to the graph.
    if (oldest) {
      record_overwritten(committed, c, unit);
    } else {
      for (NodeId n : unit.deleted_nodes) graph.reclaim_node(n);
      for (RelId r : unit.deleted_rels) graph.reclaim_rel(r);
    }
    // Runs even when this commit recorded nothing, because the oldest reader may have moved on
    // since the last one. Ids held for versions that are now dropped come back here, and only here
    // once they have been recorded.
    if (!committed.empty()) {
      const auto released = committed.prune(oldest.has_value(), oldest.value_or(0));
      for (NodeId n : released.nodes) graph.reclaim_node(n);
      for (RelId r : released.rels) graph.reclaim_rel(r);
    }
    unit.clear();
    unit_mutations.clear();
    // The unit is part of the committed state from here on, so a view that hides it would be wrong
    // for later readers. Dropping the pointer does not disturb a reader that copied it, since
    // ownership is shared.
    pending.reset();
  }

  GraphStore graph;
  PropertyStore props;
  Versions committed;
  InMemoryLabelIndex labels;
  std::shared_ptr<MemLog> log;
  std::uint64_t last_commit = 0;
  Overwritten unit;
  std::vector<Mutation> unit_mutations;
  // Set by the concurrent test so that its reader threads find it under the lock; the
  // single-threaded tests build the pending view locally and leave this null.
  std::shared_ptr<const Versions> pending;  // of the open unit, once built
};

// Kept small so that random units often touch the same label or key again. compare walks exactly
// these ranges, so an op that used a higher label would escape its scan check.
constexpr std::uint32_t kLabels = 4;
constexpr std::uint32_t kKeys = 3;

// A random unit of work over the model's graph; applies it to the model.
std::vector<Mutation> random_unit(std::mt19937_64& rng, const GraphStore& g, Model& m) {
  std::vector<Mutation> out;
  // Each op reaches the model as soon as it is made, so later ops of the same unit choose from the
  // graph as the earlier ones left it and never name a node already deleted.
  auto push = [&](Mutation mu) {
    m.apply(mu);
    out.push_back(std::move(mu));
  };
  auto pick_node = [&]() -> std::optional<std::uint64_t> {
    if (m.nodes.empty()) return std::nullopt;
    return std::next(m.nodes.begin(), static_cast<std::ptrdiff_t>(rng() % m.nodes.size()))->first;
  };
  auto pick_rel = [&]() -> std::optional<std::uint64_t> {
    if (m.rels.empty()) return std::nullopt;
    return std::next(m.rels.begin(), static_cast<std::ptrdiff_t>(rng() % m.rels.size()))->first;
  };
  // The ids the store will hand out, followed through the unit's own creations.
  std::vector<NodeId> free_nodes = g.free_nodes();
  // Mirrors the store's choice: the back of the free list first, then fresh slots. With 10 slots
  // and free ids 3 and 7, four creations get 7, 3, 10 and 11. Ids freed by this unit's own deletes
  // are not added, as they return at commit at the earliest. MiniDb::apply asserts each
  // prediction.
  std::uint64_t next_node = g.slot_count();
  std::vector<RelId> free_rels = g.free_rels();
  std::uint64_t next_rel = g.rels().count();
  const int n = 1 + static_cast<int>(rng() % 5);
  for (int i = 0; i < n; ++i) {
    const auto op = rng() % 10;
    const auto node = pick_node();
    // Below four nodes the unit always creates one. This also takes care of the empty graph, so
    // the branches after it can use node without a check, and a delete leaves at least three nodes
    // behind.
    if (op < 2 || !node || m.nodes.size() < 4) {
      NodeId id(next_node);
      if (!free_nodes.empty()) {
        id = free_nodes.back();
        free_nodes.pop_back();
      } else {
        ++next_node;
      }
      push(Mutation::CreateNode{id});
      if (rng() % 2 == 0) push(Mutation::AddLabel{id, LabelId(static_cast<std::uint32_t>(rng() % kLabels))});
    } else if (op == 2) {
      const LabelId l(static_cast<std::uint32_t>(rng() % kLabels));
      // Chosen from the model's state because MiniDb::apply asserts that adding or removing a
      // label really changed something; a repeated add would fail there.
      if (m.nodes.at(*node).contains(l.value)) {
        push(Mutation::RemoveLabel{NodeId(*node), l});
      } else {
        push(Mutation::AddLabel{NodeId(*node), l});
      }
    } else if (op == 3) {
      const PropKeyId k(static_cast<std::uint32_t>(rng() % kKeys));
      // The key may well be unset on this node, so removing an absent property is exercised too.
      if (rng() % 3 == 0) {
        push(Mutation::RemoveNodeProp{NodeId(*node), k});
      } else {
        push(Mutation::SetNodeProp{NodeId(*node), k, v(static_cast<std::int64_t>(rng() % 100))});
      }
    } else if (op <= 5) {
      RelId id(next_rel);
      if (!free_rels.empty()) {
        id = free_rels.back();
        free_rels.pop_back();
      } else {
        ++next_rel;
      }
      // Picked independently of the start node, so it can be the same one and give a self-loop.
      const NodeId target(*pick_node());
      push(Mutation::CreateRel{id, RelTypeId(static_cast<std::uint32_t>(rng() % 2)), NodeId(*node), target});
    } else if (op == 6) {
      // With no relationship to pick, this op adds nothing, so a unit can end up empty. The commit
      // path has to cope with that.
      if (const auto rel = pick_rel()) {
        const PropKeyId k(static_cast<std::uint32_t>(rng() % kKeys));
        if (rng() % 3 == 0) {
          push(Mutation::RemoveRelProp{RelId(*rel), k});
        } else {
          push(Mutation::SetRelProp{RelId(*rel), k, v(static_cast<std::int64_t>(rng() % 100))});
        }
      }
    } else if (op == 7) {
      if (const auto rel = pick_rel()) push(Mutation::DeleteRel{RelId(*rel)});
    } else {
      // A detached delete: the relationships first, as a statement logs it.
      std::set<std::uint64_t> attached;
      // Collected first and deleted afterwards, because push erases from m.rels and would pull the
      // entry out from under this loop. A self-loop matches on both ends but is listed once, so it
      // is deleted once.
      for (const auto& [id, r] : m.rels) {
        if (r.source.value == *node || r.target.value == *node) attached.insert(id);
      }
      for (std::uint64_t r : attached) push(Mutation::DeleteRel{RelId(r)});
      push(Mutation::DeleteNode{NodeId(*node)});
    }
  }
  return out;
}

// Drains the iterator and needs a non-null one. label_node_scan gives an iterator even for a label
// with no entry, while open_label_scan may return null.
std::vector<NodeId> scanned(std::unique_ptr<NodeIdIter> it) {
  std::vector<NodeId> out;
  for (NodeId n; it->next(n);) out.push_back(n);
  return out;
}

// Everything the view shows against the model; returns the first mismatch.
std::string compare(const TxView& view, const Model& m) {
  // The model's map yields ascending ids, so the comparison checks the order of the view's list as
  // well as its content.
  std::vector<NodeId> want_nodes;
  for (const auto& [id, l] : m.nodes) want_nodes.push_back(NodeId(id));
  if (view.all_node_ids() != want_nodes) return "node ids differ";
  if (view.node_count() != m.nodes.size()) return fmt::format("node count {} != {}", view.node_count(), m.nodes.size());
  for (const auto& [id, labels] : m.nodes) {
    const auto got = view.node_labels(NodeId(id));
    if (!got) return fmt::format("node {}: {}", id, got.error().to_string());
    std::vector<LabelId> want;
    for (std::uint32_t l : labels) want.push_back(LabelId(l));
    if (*got != want) return fmt::format("labels of node {} differ", id);
  }
  // Properties, keys included.
  for (OwnerKind kind : {OwnerKind::Node, OwnerKind::Rel}) {
    std::set<std::uint64_t> owners;
    if (kind == OwnerKind::Node) {
      for (const auto& [id, l] : m.nodes) owners.insert(id);
    } else {
      for (const auto& [id, r] : m.rels) owners.insert(id);
    }
    for (std::uint64_t id : owners) {
      std::vector<PropKeyId> want_keys;
      // Every key is asked for, set or not: a missing property has to come back as a successful
      // empty answer, not as an error.
      for (std::uint32_t k = 0; k < kKeys; ++k) {
        const PropertyKey pk = make_key(kind, id, PropKeyId(k));
        const auto it = m.props.find(pk);
        if (it != m.props.end()) want_keys.push_back(PropKeyId(k));
        const auto got = view.property(pk);
        if (!got) return got.error().to_string();
        // Presence is compared first. The value test is reached only when both sides agree, so it
        // is a valid entry whenever its value is read.
        if (got->has_value() != (it != m.props.end()) || (*got && (*got)->as_int() != it->second)) {
          return fmt::format("property {} differs", debug_string(pk));
        }
      }
      if (view.property_keys(kind, id) != want_keys) return fmt::format("keys of {} {} differ", static_cast<int>(kind), id);
    }
  }
  // Relationships: records, the id list, and each node's lists.
  std::vector<RelId> live;
  // The visible ids come from two places. The graph lists what is live now, where the view must
  // turn down relationships newer than the reader; those deleted since the snapshot are gone from
  // the graph and come from the version stores. A relationship wrongly shown or missed in either
  // makes seen differ.
  view.sources().graph->collect_live_rel_ids(live);
  std::set<std::uint64_t> seen;
  for (RelId r : live) {
    if (view.rel_record(r)) seen.insert(r.value);
  }
  for (RelId r : view.versioned_rel_ids()) seen.insert(r.value);
  std::set<std::uint64_t> want_rels;
  for (const auto& [id, r] : m.rels) {
    want_rels.insert(id);
    const auto got = view.require_rel(RelId(id));
    if (!got || *got != r) return fmt::format("relationship {} differs", id);
  }
  if (seen != want_rels) return "relationship ids differ";
  for (const auto& [n, l] : m.nodes) {
    // Multisets, so that a relationship listed twice by the view does not go unnoticed. A
    // self-loop belongs to both the outgoing and the incoming list.
    std::multiset<std::uint64_t> want_out, want_in, got_out, got_in;
    for (const auto& [id, r] : m.rels) {
      if (r.source.value == n) want_out.insert(id);
      if (r.target.value == n) want_in.insert(id);
    }
    for (RelId r : view.node_rels(NodeId(n), AdjDirection::Outgoing)) got_out.insert(r.value);
    for (RelId r : view.node_rels(NodeId(n), AdjDirection::Incoming)) got_in.insert(r.value);
    if (got_out != want_out || got_in != want_in) return fmt::format("relationships of node {} differ", n);
    // A self-loop counts twice here: a node whose only relationship is a loop has one outgoing and
    // one incoming entry, so the expected size is 2.
    if (view.node_rels(NodeId(n), AdjDirection::Both).size() != want_out.size() + want_in.size()) {
      return fmt::format("both lists of node {} differ", n);
    }
  }
  // Label scans.
  for (std::uint32_t l = 0; l < kLabels; ++l) {
    std::vector<NodeId> want;
    for (const auto& [id, labels] : m.nodes) {
      if (labels.contains(l)) want.push_back(NodeId(id));
    }
    // The expected list is ascending, so a scan that merges index entries with versioned nodes
    // must keep id order and yield no duplicates.
    if (scanned(label_node_scan(view, LabelId(l))) != want) return fmt::format("label {} scan differs", l);
  }
  return "";
}

// A reader pinned at one commit, with the model of that commit and the ids
// not yet taken then.
struct Pinned {
  std::uint64_t snapshot;
  // A copy made at pin time and shared by the copies of this reader. It never changes afterwards,
  // so threads can read it without a lock.
  std::shared_ptr<const Model> model;
  // The default sets no limit. An id at or past the bound is newer than the snapshot, but one
  // below it may be newer too, when a free id was handed out again; the version stores decide
  // those.
  std::uint64_t node_bound = UINT64_MAX;
  std::uint64_t rel_bound = UINT64_MAX;

  static Pinned at(const MiniDb& db, const Model& m) {
    // Call it with db and m at the same commit. If a unit is open, the slot counts already include
    // its creations, so the bounds can sit higher than the snapshot's own. They still exclude
    // nothing the reader should see, and the pending view or versions hide the rest.
    return {db.last_commit, std::make_shared<Model>(m), db.graph.slot_count(), db.graph.rels().count()};
  }
  ReadContext context(std::shared_ptr<const Versions> pending) const {
    return ReadContext{snapshot, std::move(pending), node_bound, rel_bound};
  }
};

class SnapshotModelTest : public ::testing::TestWithParam<StoreOptions> {};

// One thread: units of work, readers pinned and released at random, each
// reader checked after every commit, and readers outside each open unit
// checked through its pending view.
TEST_P(SnapshotModelTest, ReadersSeeExactlyTheirCommit) {
  // The trace puts the seed into each failure message, so a failing random run can be repeated.
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE("QDB_TEST_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  MiniDb db(GetParam());
  Model model;
  std::vector<Pinned> readers;
  auto oldest = [&]() -> std::optional<std::uint64_t> {
    if (readers.empty()) return std::nullopt;
    return std::ranges::min_element(readers, {}, &Pinned::snapshot)->snapshot;
  };
  std::uint64_t max_bytes = 0;
  for (int step = 0; step < 400; ++step) {
    // Readers come and go between units, when the model and the stores describe the same commit.
    if (rng() % 4 == 0) readers.push_back(Pinned::at(db, model));
    if (!readers.empty() && rng() % 5 == 0) readers.erase(readers.begin() + static_cast<std::ptrdiff_t>(rng() % readers.size()));
    // random_unit moves model past the whole unit, so this copy is what readers outside the open
    // unit must still see.
    const Model before = model;
    const auto unit = random_unit(rng, db.graph, model);
    for (const Mutation& m : unit) {
      // No id is handed out while a pinned reader still sees its old occupant.
      if (const auto* c = std::get_if<Mutation::CreateNode>(&m.op)) {
        for (const Pinned& p : readers) ASSERT_FALSE(p.model->nodes.contains(c->node.value)) << "step " << step;
      }
      if (const auto* c = std::get_if<Mutation::CreateRel>(&m.op)) {
        for (const Pinned& p : readers) ASSERT_FALSE(p.model->rels.contains(c->rel.value)) << "step " << step;
      }
      db.apply(m);
      // A fatal assertion inside apply only ends that call; without this check the loop would run
      // on with stores and model out of step.
      if (HasFatalFailure()) return;
    }
    if (rng() % 3 == 0) {
      // Readers outside the open unit: with and without a snapshot.
      const auto pending = build_pending_view(db.unit);
      // A context without a snapshot means the latest commit, so with the unit hidden it must
      // equal the state before the unit. Pinned readers need the pending view together with the
      // versions of earlier commits.
      ASSERT_EQ(compare(TxView(db.sources(), ReadContext{std::nullopt, pending}), before), "") << "step " << step;
      for (const Pinned& p : readers) {
        ASSERT_EQ(compare(TxView(db.sources(), p.context(pending)), *p.model), "") << "step " << step;
      }
    }
    db.commit(oldest());
    if (HasFatalFailure()) return;
    max_bytes = std::max(max_bytes, db.committed.bytes());
    if (readers.empty()) {
      ASSERT_TRUE(db.committed.empty()) << "versions kept with no reader, step " << step;
    }
    ASSERT_EQ(compare(TxView(db.sources()), model), "") << "live, step " << step;
    for (const Pinned& p : readers) {
      // No pending view now: the unit just committed is covered by the committed versions, and
      // each reader must still find its own state through them.
      ASSERT_EQ(compare(TxView(db.sources(), p.context(nullptr)), *p.model), "")
          << "reader at " << p.snapshot << ", step " << step;
    }
  }
  // Once the last reader leaves, the next commit prunes everything.
  readers.clear();
  db.commit(std::nullopt);
  EXPECT_TRUE(db.committed.empty());
  EXPECT_EQ(db.committed.bytes(), 0u);
  EXPECT_EQ(db.committed.key_count(), 0u);
  // Shows that versions were in fact kept at some point; without it the checks for emptiness could
  // pass on a run that never stored any.
  EXPECT_GT(max_bytes, 0u);
}

INSTANTIATE_TEST_SUITE_P(Forms, SnapshotModelTest,
                         ::testing::Values(StoreOptions{false, true}, StoreOptions{false, false},
                                           StoreOptions{true, true}),
                         [](const auto& info) {
                           // Turns the options into the test's name suffix: hybrid with shapes
                           // gives HybridShapes, neither gives ResidentDense.
                           return std::string(info.param.hybrid ? "Hybrid" : "Resident") +
                                  (info.param.shapes ? "Shapes" : "Dense");
                         });

// Readers on their own threads, pinned while one writer goes on; the writer
// leaves each unit open for a while behind a pending view. Run under TSan.
TEST_P(SnapshotModelTest, ConcurrentReadersWhileWritersGoOn) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE("QDB_TEST_SEED=" + std::to_string(seed));
  MiniDb db(GetParam());
  std::shared_mutex mu;  // the database's access: writers alone, readers shared
  Model model;           // under mu
  std::map<int, Pinned> registry;  // under mu: the registered reader snapshots
  std::atomic<bool> stop{false};
  std::atomic<int> checks{0};
  std::atomic<int> failures{0};

  auto reader = [&](int me) {
    std::mt19937_64 rng(seed + static_cast<std::uint64_t>(me));
    while (!stop.load()) {
      Pinned pin;
      {
        // Exclusive because the registry is written. Pinning and registering must share one hold
        // of the lock: a commit slipping in between would not know of this reader and could prune
        // the versions it needs.
        std::unique_lock lock(mu);
        pin = Pinned::at(db, model);
        registry[me] = pin;
      }
      const int rounds = 1 + static_cast<int>(rng() % 6);
      for (int i = 0; i < rounds && !stop.load(); ++i) {
        std::shared_lock lock(mu);
        // db.pending is null between units and set while one is open, so it has to be read under
        // the same lock as the stores it describes.
        const std::string diff = compare(TxView(db.sources(), pin.context(db.pending)), *pin.model);
        if (!diff.empty()) {
          ADD_FAILURE() << "reader " << me << " at " << pin.snapshot << ": " << diff;
          failures.fetch_add(1);
          return;
        }
        checks.fetch_add(1);
        // Released before yielding, so that the writer gets a chance to take the lock exclusively.
        lock.unlock();
        std::this_thread::yield();
      }
      std::unique_lock lock(mu);
      registry.erase(me);
    }
  };
  std::vector<std::jthread> readers;
  for (int t = 0; t < 4; ++t) readers.emplace_back(reader, t);

  std::mt19937_64 rng(seed);
  // At least 300 units, and on a loaded machine until the readers have
  // checked a few hundred times.
  for (int step = 0; (step < 300 || checks.load() < 300) && step < 100000 && failures.load() == 0; ++step) {
    {
      std::unique_lock lock(mu);
      // The unit is applied to a copy because the lock is given up while the unit is open. A
      // reader that pins in that gap copies model, which must still be the last commit.
      Model next = model;
      for (const Mutation& m : random_unit(rng, db.graph, next)) {
        for (const auto& [id, p] : registry) {
          const auto* cn = std::get_if<Mutation::CreateNode>(&m.op);
          const auto* cr = std::get_if<Mutation::CreateRel>(&m.op);
          if ((cn != nullptr && p.model->nodes.contains(cn->node.value)) ||
              (cr != nullptr && p.model->rels.contains(cr->rel.value))) {
            ADD_FAILURE() << "an id still seen by the reader at " << p.snapshot << " was handed out";
            failures.fetch_add(1);
          }
        }
        db.apply(m);
        if (HasFatalFailure()) failures.fetch_add(1);
        if (failures.load() != 0) break;
      }
      if (failures.load() != 0) break;
      // Must be in place before the lock is released, or readers would see the half-finished unit
      // in the stores.
      db.pending = build_pending_view(db.unit);
      lock.unlock();
      std::this_thread::yield();  // readers run while the unit is open
      lock.lock();
      std::optional<std::uint64_t> oldest;
      // Computed only after the lock is taken again, since readers may have registered or left
      // while the unit was open. With snapshots 7 and 5 the minimum goes from 7 to 5; an empty
      // registry leaves it unset and the commit keeps nothing.
      for (const auto& [id, p] : registry) oldest = std::min(oldest.value_or(p.snapshot), p.snapshot);
      db.commit(oldest);
      model = std::move(next);
    }
    std::this_thread::yield();
  }
  // Set before the threads are joined: clearing the vector joins each one, and their loops watch
  // only this flag. After the join nobody else touches db, so the last commit needs no lock.
  stop = true;
  readers.clear();
  EXPECT_GE(checks.load(), 300);
  db.commit(std::nullopt);
  EXPECT_TRUE(db.committed.empty());
  EXPECT_EQ(db.committed.bytes(), 0u);
}

// --- the Parts' cases ------------------------------------------------------

struct Fixture {
  MiniDb db{StoreOptions{}};
  // Asks for the next id and then applies a creation that must receive it. The unit stays open, so
  // several calls share one commit and the test commits when it is ready.
  NodeId node() {
    const NodeId id = db.graph.next_node_id();
    db.apply(Mutation::CreateNode{id});
    return id;
  }
  RelId rel(NodeId a, NodeId b, std::uint32_t type = 0) {
    const RelId id = db.graph.next_rel_id();
    db.apply(Mutation::CreateRel{id, RelTypeId(type), a, b});
    return id;
  }
  // Passes no pending view, so an open unit would not be hidden; the tests use it only right after
  // a commit.
  TxView at(std::uint64_t snapshot) const { return TxView(db.sources(), ReadContext{snapshot, nullptr}); }
};

TEST(SnapshotReadTest, RelationshipDeletedAfterTheSnapshot) {
  Fixture f;
  const NodeId a = f.node(), b = f.node();
  const RelId r = f.rel(a, b, 3);
  f.db.commit(std::nullopt);
  const std::uint64_t snap = f.db.last_commit;
  f.db.apply(Mutation::DeleteRel{r});
  // Naming snap as the oldest reader is what makes the commit keep the deleted relationship's
  // record and list entries.
  f.db.commit(snap);
  EXPECT_EQ(*f.at(snap).require_rel(r), (RelRecord{a, b, RelTypeId(3)}));
  EXPECT_EQ(f.db.graph.rel_record(r).error(), EngineError::rel_not_found(r.value));
  EXPECT_EQ(TxView(f.db.sources()).require_rel(r).error(), EngineError::rel_not_found(r.value));
  EXPECT_EQ(f.at(snap).node_rels(a, AdjDirection::Outgoing), std::vector<RelId>{r});
}

TEST(SnapshotReadTest, PendingViewHidesTheOpenUnitsRelationship) {
  Fixture f;
  const NodeId a = f.node();
  f.db.commit(std::nullopt);
  const RelId r = f.rel(a, a);
  const auto pending = build_pending_view(f.db.unit);
  EXPECT_EQ(TxView(f.db.sources(), ReadContext{std::nullopt, pending}).require_rel(r).error(),
            EngineError::rel_not_found(r.value));
  // A view without a context reads the stores as they are, which is how the open unit sees its own
  // relationship.
  EXPECT_TRUE(TxView(f.db.sources()).require_rel(r));
}

TEST(SnapshotReadTest, NodeCountAcrossCreationsAndDeletion) {
  Fixture f;
  const NodeId a = f.node();
  f.node();
  f.db.commit(std::nullopt);
  const std::uint64_t snap = f.db.last_commit;
  f.node();
  f.node();
  f.db.apply(Mutation::DeleteNode{a});
  f.db.commit(snap);
  EXPECT_EQ(f.db.graph.node_count(), 3u);
  // The live count is 2 + 2 - 1 = 3. Going back to the snapshot takes off the two nodes created
  // since and adds the deleted one, which gives 2.
  EXPECT_EQ(f.at(snap).node_count(), 3u - 2 + 1);
}

TEST(SnapshotReadTest, Filters) {
  Fixture f;
  const NodeId a = f.node(), b = f.node();
  const RelId r1 = f.rel(a, b, 1), r2 = f.rel(a, b, 2), r3 = f.rel(b, a, 1);
  f.db.commit(std::nullopt);
  const TxView live(f.db.sources());
  EXPECT_EQ(live.rels_of_type(f.db.graph.adjacency(a, AdjDirection::Both), std::nullopt).collect(),
            (std::vector<RelId>{r1, r2, r3}));
  EXPECT_EQ(live.rels_of_type(f.db.graph.adjacency(a, AdjDirection::Both), RelTypeId(1)).collect(),
            (std::vector<RelId>{r1, r3}));
  // The repeated r1 is returned once and r2 falls out by its type, while the order of the input is
  // kept.
  EXPECT_EQ(live.distinct_of_type({r1, r1, r2, r3}, RelTypeId(1)), (std::vector<RelId>{r1, r3}));
  EXPECT_FALSE(live.rel_exists(RelId(99)));
  EXPECT_EQ(live.visible_rels(f.db.graph.adjacency(b, AdjDirection::Incoming)).collect(), (std::vector<RelId>{r1, r2}));
}

TEST(LabelScanTest, IndexNodesInIdOrder) {
  Fixture f;
  std::vector<NodeId> ids;
  for (int i = 0; i < 50; ++i) ids.push_back(f.node());
  for (NodeId n : ids) {
    if (n.value % 3 == 0) f.db.apply(Mutation::AddLabel{n, LabelId(1)});
  }
  f.db.commit(std::nullopt);
  const TxView live(f.db.sources());
  std::vector<NodeId> got;
  auto scan = label_node_scan(live, LabelId(1));
  for (NodeId n; scan->next(n);) got.push_back(n);
  // Ids run from 0 to 49, and the multiples of 3 among them, 0 to 48, are 17.
  ASSERT_EQ(got.size(), 17u);
  EXPECT_TRUE(std::ranges::is_sorted(got));
  EXPECT_TRUE(open_label_scan(live, LabelId(1)));
  // No index entry: the index's scan is absent, the label scan empty.
  EXPECT_EQ(open_label_scan(live, LabelId(2)), nullptr);
  NodeId n;
  EXPECT_FALSE(label_node_scan(live, LabelId(2))->next(n));
}

TEST(LabelScanTest, ReadersSeeLabelsAsOfTheirCommit) {
  Fixture f;
  const NodeId kept = f.node(), lost = f.node(), gained = f.node();
  f.db.apply(Mutation::AddLabel{kept, LabelId(1)});
  f.db.apply(Mutation::AddLabel{lost, LabelId(1)});
  f.db.commit(std::nullopt);
  const std::uint64_t snap = f.db.last_commit;
  f.db.apply(Mutation::RemoveLabel{lost, LabelId(1)});
  f.db.apply(Mutation::AddLabel{gained, LabelId(1)});
  f.db.commit(snap);
  // The live index has dropped lost and gained gained, so the snapshot's scan must add the first
  // from the versions and leave out the second.
  EXPECT_EQ(scanned(label_node_scan(f.at(snap), LabelId(1))), (std::vector<NodeId>{kept, lost}));
  EXPECT_EQ(scanned(label_node_scan(TxView(f.db.sources()), LabelId(1))), (std::vector<NodeId>{kept, gained}));
  // An open unit's label change is hidden from readers outside it.
  f.db.apply(Mutation::RemoveLabel{kept, LabelId(1)});
  const NodeId fresh = f.node();
  f.db.apply(Mutation::AddLabel{fresh, LabelId(1)});
  const auto pending = build_pending_view(f.db.unit);
  EXPECT_EQ(scanned(label_node_scan(TxView(f.db.sources(), ReadContext{std::nullopt, pending}), LabelId(1))),
            (std::vector<NodeId>{kept, gained}));
}

// A label index that counts the ids its scans hand out.
class CountingLabels final : public LabelIndex {
 public:
  explicit CountingLabels(const LabelIndex& inner) : inner_(inner) {}
  std::unique_ptr<NodeIdIter> scan(LabelId label) const override {
    auto it = inner_.scan(label);
    // A null inner scan stays null, so a label without an entry looks the same through this
    // wrapper.
    return it ? std::make_unique<Counted>(std::move(it), read) : nullptr;
  }
  mutable std::uint64_t read = 0;

 private:
  class Counted final : public NodeIdIter {
   public:
    Counted(std::unique_ptr<NodeIdIter> inner, std::uint64_t& read) : inner_(std::move(inner)), read_(read) {}
    // Counts only the calls that yield an id, not the final one that reports the end; the
    // comparison just keeps the expression a bool.
    bool next(NodeId& out) override { return inner_->next(out) && ++read_ != 0; }

   private:
    std::unique_ptr<NodeIdIter> inner_;
    // Refers to the counter in the enclosing index, so the index must outlive its scans. All its
    // scans add to one total.
    std::uint64_t& read_;
  };
  const LabelIndex& inner_;
};

// Writers that create many nodes of a label after a snapshot cost its label
// scan nothing: the scan stops at the first id taken after the snapshot
// instead of turning each newer node down, and still sees the nodes changed
// or deleted since.
TEST(LabelScanTest, ASnapshotsScanReadsNoNodeCreatedAfterIt) {
  Fixture f;
  const NodeId kept = f.node(), changed = f.node(), deleted = f.node();
  for (NodeId n : {kept, changed, deleted}) f.db.apply(Mutation::AddLabel{n, LabelId(1)});
  f.db.commit(std::nullopt);
  // Only the snapshot and the id bounds are used here, so an empty model will do. Three nodes
  // exist, so the node bound is 3.
  const Pinned pin = Pinned::at(f.db, Model{});
  f.db.apply(Mutation::SetNodeProp{changed, PropKeyId(0), v(7)});
  f.db.apply(Mutation::DeleteNode{deleted});
  f.db.commit(pin.snapshot);
  for (int i = 0; i < 300; ++i) {
    const NodeId n = f.node();
    f.db.apply(Mutation::AddLabel{n, LabelId(1)});
    f.db.commit(pin.snapshot);
  }
  CountingLabels counting(f.db.labels);
  ViewSources sources = f.db.sources();
  // Replaces the index in a copy of the sources, so only this view's scans are counted.
  sources.labels = &counting;
  const TxView view(sources, pin.context(nullptr));
  EXPECT_EQ(scanned(label_node_scan(view, LabelId(1))), (std::vector<NodeId>{kept, changed, deleted}));
  // The two live nodes of the snapshot and at most one past it.
  EXPECT_LE(counting.read, 3u);
  EXPECT_EQ(view.all_node_ids(), (std::vector<NodeId>{kept, changed, deleted}));
  EXPECT_EQ(*view.property(make_key(OwnerKind::Node, changed.value, PropKeyId(0))), std::nullopt);
}

TEST(LabelScanTest, LabelCountsFollowTheView) {
  Fixture f;
  const NodeId a = f.node(), b = f.node(), c = f.node();
  f.db.apply(Mutation::AddLabel{a, LabelId(1)});
  f.db.apply(Mutation::AddLabel{b, LabelId(1)});
  f.db.commit(std::nullopt);
  const std::uint64_t snap = f.db.last_commit;
  f.db.apply(Mutation::AddLabel{c, LabelId(1)});
  f.db.commit(snap);
  EXPECT_EQ(TxView(f.db.sources()).label_count(LabelId(1)), 3u);
  EXPECT_EQ(f.at(snap).label_count(LabelId(1)), 2u);
  EXPECT_EQ(TxView(f.db.sources()).label_count(LabelId(3)), 0u);
  // The open unit's removal is hidden from a reader outside it.
  f.db.apply(Mutation::RemoveLabel{a, LabelId(1)});
  const auto pending = build_pending_view(f.db.unit);
  // The last commit has a, b and c labelled, so the outside reader counts 3, while the plain view
  // below already sees the removal and counts 2.
  EXPECT_EQ(TxView(f.db.sources(), ReadContext{std::nullopt, pending}).label_count(LabelId(1)), 3u);
  EXPECT_EQ(TxView(f.db.sources()).label_count(LabelId(1)), 2u);
  const TxView view(f.db.sources());
  EXPECT_EQ(TxViewGraph(view).label_count(LabelId(1)), 2u);
  EXPECT_EQ(TxViewGraph(view).node_count(), view.node_count());
}

TEST(ReclaimTest, FreedIdWaitsForTheLastReaderThatSeesIt) {
  Fixture f;
  const NodeId a = f.node();
  f.node();
  f.db.commit(std::nullopt);
  const std::uint64_t snap = f.db.last_commit;
  f.db.apply(Mutation::DeleteNode{a});
  f.db.commit(snap);
  EXPECT_TRUE(f.at(snap).node_exists(a));
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(f.node(), a);
    f.db.commit(snap);
  }
  EXPECT_TRUE(f.at(snap).node_exists(a));
  // A free-list rebuild (open, restore, replica promotion) must not bring the
  // id back while it is held either.
  f.db.graph.rebuild_free_lists();
  // The rebuild finds the deleted node's slot unused and would offer it again. The versions know
  // which ids are still held, and purging those restores the rule.
  const auto held = f.db.committed.pending_reclaims();
  f.db.graph.purge_free_ids(held.nodes, held.rels);
  EXPECT_NE(f.db.graph.next_node_id(), a);
  // The reader leaves; the next commit prunes and hands the id back.
  f.db.commit(std::nullopt);
  // With no reader left, the commit prunes the deletion and reclaims the id, which puts it next in
  // line for a creation.
  EXPECT_EQ(f.db.graph.next_node_id(), a);
}

}  // namespace
}  // namespace qdb
