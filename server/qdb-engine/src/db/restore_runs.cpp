/*
 * Gathers label and property runs from a stream of mutations and answers index fills out of them.
 * note() appends in arrival order and flags a run that falls out of order; finish() sorts the
 * flagged ones, which the binary searches in node_property() depend on. A drop is final: dropped_
 * is not cleared again, so later notes return at once and RunsIndexedGraph turns to its store.
 * prefill_indexes() fills a registry of its own from the finished runs, and take_prefilled() moves
 * the two index sets out of it once.
 */
#include "db/restore_runs.h"

#include <algorithm>

#include "index/hash_index.h"
#include "index/index_kinds.h"
#include "index/range_index.h"

namespace qdb {
namespace {

// The store of a prefill, which has none yet: a fill that asks for more
// than the runs hold fails, and the reopen fills it instead.
class NoStoreGraph final : public IndexedGraph {
 public:
  Result<std::vector<NodeId>> nodes_with_label(LabelId) const override { return missing(); }
  Result<std::optional<Value>> node_property(NodeId, PropKeyId) const override { return missing(); }
  Result<std::vector<PropertyEntry>> node_properties(NodeId) const override { return missing(); }
  Result<std::vector<RelId>> rels_of_type(RelTypeId) const override { return missing(); }
  Result<std::optional<Value>> rel_property(RelId, PropKeyId) const override { return missing(); }

 private:
  static Unexpected missing() { return Unexpected(EngineError::internal("a prefill reads only the runs")); }
};

// A definition that no kind claims arrives here as null, and the cast of null is null, so it
// counts as neither hash nor range.
template <class Set>
bool claimed_by(const SecondaryIndexKind* kind) {
  return dynamic_cast<const IndexKindOf<Set>*>(kind) != nullptr;
}

}  // namespace

struct RestoreRuns::Prefilled {
  std::vector<Mutation> schema;
  IndexKindRegistry kinds = standard_index_kinds();
  bool taken = false;
};

RestoreRuns::RestoreRuns(std::uint64_t budget_bytes) : budget_(budget_bytes) {}

// Defined here because the unique_ptr's deleter needs the complete Prefilled, which the header
// only declares.
RestoreRuns::~RestoreRuns() = default;

void RestoreRuns::prefill_indexes(const std::vector<Mutation>& schema) {
  prefilled_.reset();
  if (dropped_ || schema.empty()) return;
  auto filled = std::make_unique<Prefilled>();
  // The whole schema is checked before the first fill, so one definition of another kind costs no
  // index work.
  for (const Mutation& m : schema) {
    const SecondaryIndexKind* kind = filled->kinds.claimant(m);
    if (!claimed_by<HashIndexSet>(kind) && !claimed_by<RangeIndexSet>(kind)) return;
  }
  const NoStoreGraph none;
  for (const Mutation& m : schema) {
    // A failed fill leaves through the local registry: prefilled_ was reset above and is set after
    // the last definition has succeeded.
    if (!filled->kinds.apply(m, RunsIndexedGraph(*this, none))) return;
  }
  filled->schema = schema;
  prefilled_ = std::move(filled);
}

bool RestoreRuns::take_prefilled(const std::vector<Mutation>& schema, IndexKindRegistry& kinds) const {
  // The comparison includes the order of the definitions: the same indexes listed in another order
  // are not taken.
  if (!prefilled_ || prefilled_->taken || dropped_ || prefilled_->schema != schema) return false;
  HashIndexSet* hash = kinds.find_set<HashIndexSet>();
  RangeIndexSet* range = kinds.find_set<RangeIndexSet>();
  // The moves below replace whole sets, so a target that already defines an index is refused
  // rather than overwritten.
  if (hash == nullptr || range == nullptr || hash->index_count() != 0 || range->index_count() != 0) return false;
  *hash = std::move(*prefilled_->kinds.find_set<HashIndexSet>());
  *range = std::move(*prefilled_->kinds.find_set<RangeIndexSet>());
  // The method is const, yet this write is allowed: constness stops at the pointer. The moved-from
  // sets must not be handed out a second time.
  prefilled_->taken = true;
  return true;
}

void RestoreRuns::add(std::uint64_t bytes) {
  bytes_ += bytes;
  // A total equal to the budget is still kept; one byte more drops everything.
  if (bytes_ > budget_) drop();
}

void RestoreRuns::drop() {
  dropped_ = true;
  labels_ = {};
  keys_ = {};
  // These hold pointers into the two maps, so they have to be emptied together with them.
  label_index_ = {};
  key_index_ = {};
  bytes_ = 0;
}

template <class Run>
Run& RestoreRuns::run_of(std::unordered_map<std::uint32_t, Run>& runs, std::vector<Run*>& index, std::uint32_t token) {
  if (token >= kDirectTokens) return runs[token];
  // Token 5 on an empty index grows it to six places; the places not yet seen stay null until
  // their token arrives.
  if (token >= index.size()) index.resize(token + 1, nullptr);
  // A map's elements stay put as it grows.
  if (index[token] == nullptr) index[token] = &runs[token];
  return *index[token];
}

void RestoreRuns::note(const Mutation& m) {
  if (dropped_) return;
  if (const auto* a = std::get_if<Mutation::AddLabel>(&m.op)) {
    LabelRun& run = run_of(labels_, label_index_, a->label.value);
    // An equal id also clears the flag, so that finish() removes the repeat: nodes 3, 3 become a
    // single 3.
    if (!run.nodes.empty() && run.nodes.back().value >= a->node.value) run.sorted = false;
    run.nodes.push_back(a->node);
    // Comes last because it may drop all runs, after which `run` refers to nothing.
    add(sizeof(NodeId));
  } else if (const auto* s = std::get_if<Mutation::SetNodeProp>(&m.op)) {
    KeyRun& run = run_of(keys_, key_index_, s->key.value);
    if (!run.entries.empty() && run.entries.back().node == s->node) {
      run.entries.back().value = s->value;  // the later write wins
      return;
    }
    if (!run.entries.empty() && run.entries.back().node.value > s->node.value) run.sorted = false;
    run.entries.push_back(Entry{s->node, s->value});
    add(sizeof(Entry) + value_heap_size(s->value));
  } else if (m.is<Mutation::RemoveLabel>() || m.is<Mutation::RemoveNodeProp>() || m.is<Mutation::DeleteNode>()) {
    // A dump never takes anything back; an image that does is left to the
    // store's own answers.
    drop();
  }
}

void RestoreRuns::finish() {
  if (dropped_) return;
  for (auto& [label, run] : labels_) {
    if (run.sorted) continue;
    std::sort(run.nodes.begin(), run.nodes.end(), [](NodeId a, NodeId b) { return a.value < b.value; });
    run.nodes.erase(std::unique(run.nodes.begin(), run.nodes.end()), run.nodes.end());
    run.sorted = true;
  }
  for (auto& [key, run] : keys_) {
    if (run.sorted) continue;
    // Stable, so that of several writes of one node the last stays last.
    std::stable_sort(run.entries.begin(), run.entries.end(),
                     [](const Entry& a, const Entry& b) { return a.node.value < b.node.value; });
    std::vector<Entry> kept;
    kept.reserve(run.entries.size());
    for (Entry& e : run.entries) {
      // Entries (1,a), (2,b), (1,c) are sorted to (1,a), (1,c), (2,b) and kept as (1,c), (2,b).
      if (!kept.empty() && kept.back().node == e.node) {
        kept.back().value = std::move(e.value);
      } else {
        kept.push_back(std::move(e));
      }
    }
    run.entries = std::move(kept);
    run.sorted = true;
  }
}

std::optional<std::vector<NodeId>> RestoreRuns::nodes_with_label(LabelId label) const {
  if (dropped_) return std::nullopt;
  auto it = labels_.find(label.value);
  // A label the dump did not mention is answered with an empty list; nullopt is kept for dropped
  // runs and sends the caller to the store.
  if (it == labels_.end()) return std::vector<NodeId>{};
  return it->second.nodes;
}

// Does not look at dropped_: after a drop the maps are empty and each node would seem to lack the
// key, so callers ask usable() first.
std::optional<Value> RestoreRuns::node_property(NodeId node, PropKeyId key, std::size_t& hint) const {
  auto it = keys_.find(key.value);
  if (it == keys_.end()) return std::nullopt;
  const std::vector<Entry>& entries = it->second.entries;
  auto below = [](const Entry& e, std::uint64_t n) { return e.node.value < n; };
  std::size_t at = std::min(hint, entries.size());
  // Ascending lookups step forward from the last place; anything else
  // searches.
  if (at > 0 && entries[at - 1].node.value >= node.value) {
    at = static_cast<std::size_t>(std::lower_bound(entries.begin(), entries.end(), node.value, below) - entries.begin());
  } else {
    // Up to 15 entries are stepped over; if the node still lies further on, the binary search
    // starts from there.
    std::size_t steps = 0;
    while (at < entries.size() && entries[at].node.value < node.value && ++steps < 16) ++at;
    if (at < entries.size() && entries[at].node.value < node.value) {
      at = static_cast<std::size_t>(std::lower_bound(entries.begin() + static_cast<std::ptrdiff_t>(at), entries.end(),
                                                     node.value, below) -
                                    entries.begin());
    }
  }
  // Kept on a miss too, as the first entry not below the node. With nodes 2, 5, 9 and a hint of 1,
  // looking for 7 stops at place 2 and finds nothing, and a later lookup of 9 hits at once.
  hint = at;
  if (at == entries.size() || entries[at].node != node) return std::nullopt;
  return entries[at].value;
}

Result<std::vector<NodeId>> RunsIndexedGraph::nodes_with_label(LabelId label) const {
  if (auto nodes = runs_.nodes_with_label(label)) return std::move(*nodes);
  return store_.nodes_with_label(label);
}

Result<std::optional<Value>> RunsIndexedGraph::node_property(NodeId node, PropKeyId key) const {
  if (!runs_.usable()) return store_.node_property(node, key);
  if (last_key_ != key.value) {
    last_hint_ = &hints_[key.value];
    last_key_ = key.value;
  }
  return runs_.node_property(node, key, *last_hint_);
}

}  // namespace qdb
