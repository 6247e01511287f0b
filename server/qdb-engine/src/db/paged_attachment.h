// paged_attachment.h: PagedAttachment, the paged graph of a PAGED database
// seen through the graph store's AttachedGraph interface. It owns the
// PagedGraph and keeps the id high-water marks the graph store hands out
// from (the paged graph itself records only what was written).
//
// Same concurrency as the graph store: changed by the database's one writer,
// read under its shared access.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include "paged/paged_graph.h"
#include "store/graph.h"

namespace qdb {

class PagedAttachment final : public AttachedGraph {
 public:
  // Takes over the graph, which must not be null: every forwarding method dereferences graph_
  // without a check.
  explicit PagedAttachment(std::unique_ptr<PagedGraph> graph) : graph_(std::move(graph)) {}

  PagedGraph& graph() { return *graph_; }
  const PagedGraph& graph() const { return *graph_; }

  Result<std::optional<Node>> read_node(NodeId id) const override;
  Result<std::optional<Rel>> read_relationship(RelId id) const override;
  Result<std::optional<std::uint8_t>> slot_flags(std::uint8_t kind, std::uint64_t id) const override;
  std::shared_ptr<const std::vector<LabelId>> label_set(std::uint32_t number) const override;
  Result<> apply_mutations(const Mutation& m) override { return graph_->apply_mutations(m); }
  Result<> create_rel_with_properties(RelId id, const RelRecord& record,
                                      std::span<const std::pair<std::uint32_t, Value>> properties) override {
    // The paged graph takes the type before the two ends, unlike RelRecord, which is built source
    // first. The ends are bare values here, so swapping them would compile and reverse the
    // relationship.
    return graph_->create_rel_with_properties(id.value, record.type.value, record.source.value, record.target.value,
                                              properties);
  }
  Result<> create_node_with_properties(NodeId id, std::span<const LabelId> labels,
                                       std::span<const std::pair<std::uint32_t, Value>> properties) override {
    TokenSet set;
    set.reserve(labels.size());
    for (LabelId label : labels) set.push_back(label.value);
    // Sorted by raw id so that the order the caller lists labels in does not matter: 7, 2 and 2, 7
    // both reach the graph as 2, 7. Sorting does not drop duplicates.
    std::ranges::sort(set);
    return graph_->create_node_with_properties(id.value, set, properties);
  }
  Result<> read_dense_adjacency(NodeId node, AdjDirection dir, std::optional<RelTypeId> type,
                                std::vector<RelId>& out) const override;
  Result<> read_adjacency_steps(NodeId node, AdjDirection dir, std::vector<RelStep>& out) const override;
  void note_scan_error(const EngineError& e) const override { graph_->note_scan_error(e); }
  // Also serves as an exclusive bound: for a paged database, node_id_bound and rel_id_bound return
  // these marks, and begin_read_snapshot stores them with the snapshot. A mark that lagged behind
  // a live id would put that element outside the bound.
  std::uint64_t next_node_id() const override { return next_node_; }
  std::uint64_t next_rel_id() const override { return next_rel_; }
  // The mark never goes down: at 10, raising to 7 leaves 10 and raising to 12 gives 12. Callers
  // may therefore report ids in any order.
  void raise_next_node_id(std::uint64_t at_least) override { next_node_ = std::max(next_node_, at_least); }
  void raise_next_rel_id(std::uint64_t at_least) override { next_rel_ = std::max(next_rel_, at_least); }
  std::uint64_t live_node_count() const override { return graph_->node_count(); }
  std::uint64_t live_rel_count() const override { return graph_->rel_count(); }
  // Free ids lie apart from the marks: reusing one through take_free_slot leaves next_node_ and
  // next_rel_ as they are.
  Result<std::vector<std::uint64_t>> free_slot_ids(std::uint8_t kind) const override {
    return graph_->free_slots(kind);
  }
  Result<> mark_slot_free(std::uint8_t kind, std::uint64_t id) override { return graph_->mark_slot_free(kind, id); }
  Result<> take_free_slot(std::uint8_t kind, std::uint64_t id) override { return graph_->clear_free_slot(kind, id); }
  Result<> load_slot_state() override;
  Result<> for_each_node(const std::function<bool(NodeId, const Node&)>& visit) const override;
  Result<> for_each_rel(const std::function<bool(RelId, const Rel&)>& visit) const override;
  Result<std::vector<PropKeyId>> rel_property_keys(RelId id) const override;

 private:
  std::unique_ptr<PagedGraph> graph_;
  // Both start at 0 whatever the graph holds, so load_slot_state must run before ids are handed
  // out over a graph with stored elements.
  std::uint64_t next_node_ = 0;
  std::uint64_t next_rel_ = 0;
};

}  // namespace qdb
