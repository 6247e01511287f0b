// The whole-graph listings of TxView: the store's listings, merged with the
// ids the kept versions name when the view carries a read context.
#include <algorithm>

#include "db/database.h"
#include "query/exec/tx_view.h"

namespace qdb::exec {
namespace {

// Ascending, each once: the store's ids and the overlay's.
template <class Id>
std::vector<Id> merged_ids(std::vector<Id> store, const std::vector<Id>& overlay) {
  // std::unique removes only neighbouring duplicates, so the sort must come first: store {5, 2}
  // with overlay {2, 3} becomes {2, 3, 5}.
  store.insert(store.end(), overlay.begin(), overlay.end());
  std::ranges::stable_sort(store, [](Id a, Id b) { return a.value < b.value; });
  store.erase(std::unique(store.begin(), store.end()), store.end());
  return store;
}

// Gives the index of the first match. A null name, as from a failed label lookup, has no position.
std::optional<std::size_t> position_of(const std::vector<std::string>& labels, const std::string* name) {
  if (name == nullptr) return std::nullopt;
  const auto it = std::ranges::find(labels, *name);
  if (it == labels.end()) return std::nullopt;
  return static_cast<std::size_t>(it - labels.begin());
}

}  // namespace

// Without a read context the store's live listing is the answer. With one, the live ids are cut at
// the view's bound, then merged with the versioned ids, and each candidate is kept only if
// node_labels can read it through this view. The test is for presence, so a node with an empty
// label list is still listed.
void TxView::node_ids(std::vector<NodeId>& out) const {
  const GraphStore& graph = *store_.sources().graph;
  if (context_ == nullptr) {
    graph.collect_live_node_ids(out);
    return;
  }
  std::vector<NodeId> live;
  graph.collect_live_node_ids(live);
  cut_at_bound(live, store_.node_bound());
  for (const NodeId n : merged_ids(std::move(live), store_.versioned_node_ids())) {
    if (node_labels(n)) out.push_back(n);
  }
}

void TxView::rel_ids(std::vector<RelId>& out) const {
  const GraphStore& graph = *store_.sources().graph;
  if (context_ == nullptr) {
    graph.collect_live_rel_ids(out);
    return;
  }
  std::vector<RelId> live;
  graph.collect_live_rel_ids(live);
  cut_at_bound(live, store_.rel_bound());
  for (const RelId r : merged_ids(std::move(live), store_.versioned_rel_ids())) {
    // Both layers must hold: the lookup itself and the record inside it.
    const auto rec = rel_record(r);
    if (rec && *rec) out.push_back(r);
  }
}

// With a context, each id is read again through the view to get its type and ends, and comes out
// in ascending id order. No `type` means all types.
void TxView::rel_triples(std::optional<RelTypeId> type, std::vector<RelWithEnds>& out) const {
  const GraphStore& graph = *store_.sources().graph;
  if (context_ == nullptr) {
    graph.collect_rels_with_ends(type, out);
    return;
  }
  std::vector<RelId> ids;
  rel_ids(ids);
  for (const RelId r : ids) {
    const auto rec = rel_record(r);
    if (!rec || !*rec) continue;
    if (type && (*rec)->type != *type) continue;
    out.push_back(RelWithEnds{r, (*rec)->source, (*rec)->target});
  }
}

// Adds one pattern per pair of start and end label, so a relationship from a node labelled A and B
// to one labelled C gives two. Patterns store positions in `labels`, not label ids; labels outside
// that list are skipped, and an end without labels gives none. The set absorbs repeats across
// relationships.
void TxView::schema_rel_patterns(const std::vector<std::string>& labels, std::set<SchemaRelPattern>& out) const {
  const std::size_t type_count = db_->rel_type_names().size();
  const auto labels_of = [&](NodeId n) {
    auto l = context_ != nullptr ? node_labels(n) : node_labels_of(*this, n);
    return l ? std::move(*l) : std::vector<LabelId>{};
  };
  std::vector<RelWithEnds> rels;
  rel_triples(std::nullopt, rels);
  for (const RelWithEnds& r : rels) {
    const auto rec = rel_record(r.rel);
    if (!rec || !*rec || (*rec)->type.value >= type_count) continue;
    const std::string* type = rel_type_name((*rec)->type);
    if (type == nullptr) continue;
    const std::vector<LabelId> starts = labels_of(r.source);
    if (starts.empty()) continue;
    const std::vector<LabelId> ends = labels_of(r.target);
    for (const LabelId s : starts) {
      const auto sp = position_of(labels, label_name(s));
      if (!sp) continue;
      for (const LabelId e : ends) {
        if (const auto ep = position_of(labels, label_name(e))) out.insert(SchemaRelPattern{*type, *sp, *ep});
      }
    }
  }
}

}  // namespace qdb::exec
