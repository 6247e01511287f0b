// Change capture: filling a unit's CommitCapture after its mutations are
// applied, and before each mutation of a recovered frame the stream has not
// recorded yet.
#include <algorithm>

#include "db/database.h"
#include "db/contents.h"
#include "paged/paged_graph.h"

namespace qdb {
namespace {

// Clamps where a plain cast would wrap: a size of 0x100000005 becomes 0xFFFFFFFF rather than 5, so
// an oversized offset or count never passes for a small one.
std::uint32_t saturate(std::size_t n) {
  return n >= 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n);
}

// Takes the entries by value so that each property value is moved, not copied. Order and any
// repeated keys stay as they were read.
CapturedProps as_captured(std::vector<PropertyEntry> props) {
  CapturedProps out;
  out.reserve(props.size());
  for (PropertyEntry& p : props) out.emplace_back(p.key, std::move(p.value));
  return out;
}

// Covers just the four mutations that change a node's labels or properties. DeleteNode and the
// relationship mutations give none, so callers handle those separately.
std::optional<NodeId> node_of(const Mutation& m) {
  if (const auto* a = std::get_if<Mutation::AddLabel>(&m.op)) return a->node;
  if (const auto* r = std::get_if<Mutation::RemoveLabel>(&m.op)) return r->node;
  if (const auto* s = std::get_if<Mutation::SetNodeProp>(&m.op)) return s->node;
  if (const auto* r = std::get_if<Mutation::RemoveNodeProp>(&m.op)) return r->node;
  return std::nullopt;
}

}  // namespace

// Reads the graph as it stands after the whole unit, not after each mutation, so repeated
// mutations of one node see the same final labels. With no result to return, it skips whatever
// fails to read.
void StreamSeam::capture_changes(const std::vector<Mutation>& mutations, CommitCapture& capture) {
  const std::shared_ptr<const CaptureSettings> settings = c_->capture_settings_;
  // read_properties as a row; the resident table is read straight into it.
  const auto captured_properties = [&](OwnerKind kind, std::uint64_t id) -> Result<CapturedProps> {
    // QDB_TRY returns from this lambda, not from capture_changes, so a read error costs one row
    // and the loop goes on. When the visit yields false, `out` is dropped and the properties come
    // from read_properties.
    CapturedProps out;
    if (QDB_TRY(visit_resident_properties(*c_, kind, id, [&](PropKeyId k, const Value& v) { out.emplace_back(k, v); }))) {
      return out;
    }
    return as_captured(QDB_TRY(db_.read_properties(kind, id)));
  };
  // These remember the last element whose row was attempted, which the back of node_rows or
  // rel_rows could not tell after a failed read.
  std::optional<NodeId> last_row_node;
  std::optional<RelId> last_row_rel;
  for (const Mutation& m : mutations) {
    if (const auto node = node_of(m)) {
      auto rec = c_->graph_.node_record(*node);
      // A node changed and then deleted within the same unit has no record any more and leaves no
      // entry here.
      if (!rec) continue;
      // Only neighbouring repeats collapse: mutations of nodes A, A, B, A give the entries A, B,
      // A. A consumer must therefore accept several entries for one node.
      if (capture.node_labels.empty() || capture.node_labels.back().node != *node) {
        // The offset is taken before the insert. With 3 labels pooled and 2 on this node, the
        // entry is {node, 3, 2} and the pool grows to 5.
        const std::size_t first = capture.label_pool.size();
        capture.label_pool.insert(capture.label_pool.end(), rec->labels().begin(), rec->labels().end());
        capture.node_labels.push_back({*node, saturate(first), saturate(rec->labels().size())});
      }
      if (settings && last_row_node != *node) {
        for (LabelId l : rec->labels()) {
          // The bounds test must come first, since the id indexes the token table. One captured
          // label is enough: the row then carries the node's full label list, and the break keeps
          // a second captured label from adding another row.
          if (l.value >= c_->labels_.size() || !settings->captured_labels.contains(c_->labels_.name(l.value))) continue;
          if (auto props = captured_properties(OwnerKind::Node, node->value)) {
            capture.node_rows.push_back(
                {std::vector<LabelId>(rec->labels().begin(), rec->labels().end()), *node, std::move(*props)});
          }
          // Set even when the properties could not be read, so a run of mutations on one node does
          // not repeat the failing read.
          last_row_node = *node;
          break;
        }
      }
      continue;
    }
    std::optional<RelId> rel;
    // CreateRel leaves this false: a new relationship gets no rel_records entry, though it can
    // still get an after-row below.
    bool ends = false;
    if (const auto* c = std::get_if<Mutation::CreateRel>(&m.op)) rel = c->rel;
    if (const auto* s = std::get_if<Mutation::SetRelProp>(&m.op)) rel = s->rel, ends = true;
    if (const auto* r = std::get_if<Mutation::RemoveRelProp>(&m.op)) rel = r->rel, ends = true;
    if (!rel) continue;
    auto rec = c_->graph_.rel_record(*rel);
    if (!rec) continue;
    if (ends && (capture.rel_records.empty() || capture.rel_records.back().rel != *rel)) {
      capture.rel_records.push_back({*rel, rec->source, rec->type, rec->target});
    }
    if (settings && last_row_rel != *rel) {
      if (rec->type.value < c_->rel_types_.size() && settings->captured_rel_types.contains(c_->rel_types_.name(rec->type.value))) {
        if (auto props = captured_properties(OwnerKind::Rel, rel->value)) {
          capture.rel_rows.push_back({*rel, std::move(*props)});
        }
        last_row_rel = *rel;
      }
    }
  }
}

// Has to run before `m` is applied, because old values and the rows of deleted elements are read
// from the current contents. Unlike capture_changes it reports read failures; an element that is
// already gone counts as success with nothing captured.
Result<> StreamSeam::capture_recovered_changes(const Mutation& m, CommitCapture& capture, bool before_values) {
  if (before_values) {
    // node_of also answers for label mutations, so the kind is tested first; only property changes
    // have an old value to record.
    if (const auto node = m.is<Mutation::SetNodeProp>() || m.is<Mutation::RemoveNodeProp>() ? node_of(m) : std::nullopt) {
      if (!c_->graph_.node_exists(*node)) return {};
      const PropKeyId key = m.is<Mutation::SetNodeProp>() ? std::get<Mutation::SetNodeProp>(m.op).key
                                                          : std::get<Mutation::RemoveNodeProp>(m.op).key;
      std::optional<Value> old = QDB_TRY(db_.read_node_property(*node, key));
      // The entry is added even when `old` is empty, which keeps the change visible with no value
      // before it.
      capture.before_values.push_back({OwnerKind::Node, key, node->value, std::move(old)});
      return {};
    }
    std::optional<std::pair<RelId, PropKeyId>> rel_key;
    if (const auto* s = std::get_if<Mutation::SetRelProp>(&m.op)) rel_key = std::pair(s->rel, s->key);
    if (const auto* r = std::get_if<Mutation::RemoveRelProp>(&m.op)) rel_key = std::pair(r->rel, r->key);
    if (rel_key) {
      if (!c_->graph_.rel_record(rel_key->first)) return {};
      std::optional<Value> old = QDB_TRY(db_.read_rel_property(rel_key->first, rel_key->second));
      capture.before_values.push_back({OwnerKind::Rel, rel_key->second, rel_key->first.value, std::move(old)});
      return {};
    }
    if (m.is<Mutation::PutRow>() || m.is<Mutation::DeleteRow>()) {
      // Table rows are read from the table store, which joins the database
      // with its own layer.
      return Unexpected(query_error("table mutation {} needs the table store, which this database does not have",
                                    debug_string(m)));
    }
  }
  // A relationship without a record is an error in here, unlike in the DeleteRel branch, which
  // checks beforehand.
  auto deleted_rel_row = [&](RelId r) -> Result<> {
    const RelRecord rec = QDB_TRY(c_->graph_.rel_record(r));
    CapturedProps props = as_captured(QDB_TRY(db_.read_properties(OwnerKind::Rel, r.value)));
    // Positional initialisers: DeletedRel goes source, target, type, while RelEnds above goes
    // source, type, target.
    capture.deleted_rel_rows.push_back({r, rec.source, rec.target, rec.type, std::move(props)});
    return {};
  };
  if (const auto* d = std::get_if<Mutation::DeleteNode>(&m.op)) {
    auto rec = c_->graph_.node_record(d->node);
    if (!rec) return {};
    // A self-loop is in both halves; sorting keeps a hub's deletion linear.
    std::vector<RelId> rels = c_->graph_.node_rels(d->node, AdjDirection::Both);
    std::sort(rels.begin(), rels.end(), [](RelId a, RelId b) { return a.value < b.value; });
    // unique drops only adjacent equals, hence the sort before it: ids 7, 3, 7 become 3, 7, 7 and
    // then 3, 7, so a self-loop yields one deleted row.
    rels.erase(std::unique(rels.begin(), rels.end(), [](RelId a, RelId b) { return a.value == b.value; }),
               rels.end());
    std::vector<LabelId> labels(rec->labels().begin(), rec->labels().end());
    // Deleting a node takes its relationships along, so each gets its own deleted row while its
    // properties can still be read. The first failure ends the capture before the node's row is
    // added.
    for (RelId r : rels) QDB_TRY(deleted_rel_row(r));
    CapturedProps props = as_captured(QDB_TRY(db_.read_properties(OwnerKind::Node, d->node.value)));
    capture.deleted_node_rows.push_back({std::move(labels), d->node, std::move(props)});
    return {};
  }
  if (const auto* d = std::get_if<Mutation::DeleteRel>(&m.op)) {
    if (!c_->graph_.rel_record(d->rel)) return {};
    return deleted_rel_row(d->rel);
  }
  return {};
}

}  // namespace qdb
