/*
 * Turns the mutations of one commit, together with what was captured beside them, into a map about
 * the commit and a list of event maps. Indexes first arranges the capture for lookup by element.
 * One pass over the mutations then gathers what the commit created and deleted, and a second pass
 * emits the events using both. A created node or relationship is reported once with its labels and
 * properties folded in, and one created and deleted in the same commit is not reported at all.
 * Details the capture lacks come out as null or as absent keys, not as errors.
 */
#include "changes/commit_events.h"

#include <fmt/format.h>

#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "storage/record_loc.h"

namespace qdb {
namespace {

// The largest value a signed 64-bit integer holds. Commit times are unsigned, so they are capped
// here before the cast, which would otherwise turn a larger one negative.
constexpr std::uint64_t kMaxCommitMs = 9223372036854775807ull;

Value str(std::string_view s) { return Value::string(s); }

Value event_map(std::vector<MapEntry> entries) { return Value::map(ValueMap(std::move(entries))); }

// Tests a range of variant indexes, so the result depends on the order in which Mutation declares
// its alternatives. A type declared between CreateIndex and DropPropertyTypeConstraint counts as a
// schema change without an edit here; one declared outside that range has to be named, as the
// table types are.
bool is_schema_change(const Mutation& m) {
  const std::size_t i = m.index();
  return (i >= Mutation::Variant(Mutation::CreateIndex{}).index() &&
          i <= Mutation::Variant(Mutation::DropPropertyTypeConstraint{}).index()) ||
         m.is<Mutation::CreateTableType>() || m.is<Mutation::AlterTableType>() || m.is<Mutation::DropTableType>();
}

// What a node.created event shows, gathered in log order from the mutations that follow the node's
// CreateNode.
struct CreatedNode {
  std::vector<LabelId> labels;
  CapturedProps props;
};

// The capture record's facts by element, built once per commit.
struct Indexes {
  std::unordered_map<std::uint64_t, std::vector<LabelId>> node_labels;
  std::unordered_map<std::uint64_t, CommitCapture::RelEnds> rel_ends;
  // These pointers, and those in `before`, point into the capture passed to the constructor, so it
  // must outlive the Indexes and its vectors must not change meanwhile.
  std::unordered_map<std::uint64_t, const CommitCapture::NodeRow*> deleted_nodes;
  // The owner kind is part of the key because a node and a relationship may have the same numeric
  // id. The inner optional is empty when the capture recorded that there was no old value.
  std::map<std::tuple<OwnerKind, std::uint64_t, std::uint32_t>, const std::optional<Value>*> before;

  explicit Indexes(const CommitCapture& c) {
    for (const CommitCapture::NodeLabels& nl : c.node_labels) {
      std::vector<LabelId>& out = node_labels[nl.node.value];
      // A second entry for the same node replaces the first instead of adding to it. An entry that
      // fails the check below leaves an empty list, which is reported as no labels, not as unknown
      // labels.
      out.clear();
      // The pool slice is bounds-checked: a saturated entry names no labels.
      if (nl.first <= c.label_pool.size() && nl.count <= c.label_pool.size() - nl.first) {
        // The count is compared with what is left after `first`, so no sum can wrap. With a pool
        // of 5, first 3 and count 2 take the labels at 3 and 4; count 3 exceeds the 2 left and
        // takes none.
        out.assign(c.label_pool.begin() + nl.first, c.label_pool.begin() + nl.first + nl.count);
      }
    }
    for (const CommitCapture::RelEnds& r : c.rel_records) rel_ends[r.rel.value] = r;
    for (const CommitCapture::NodeRow& d : c.deleted_node_rows) deleted_nodes[d.node.value] = &d;
    for (const CommitCapture::BeforeValue& b : c.before_values) before[{b.owner_kind, b.id, b.key.value}] = &b.old_value;
  }

  // Gives null both when nothing was captured for the key and when the capture says there was no
  // value, so an event does not tell the two apart.
  Value before_value(OwnerKind kind, std::uint64_t id, PropKeyId key) const {
    const auto it = before.find({kind, id, key.value});
    return it != before.end() && it->second->has_value() ? **it->second : Value::null();
  }
};

// A commit time of 0 means the time is unknown: commitTimeMs is then null and recovered is true. A
// time of 1500 gives commitTimeMs 1500 and recovered false.
Value commit_map(const CommitCapture& c) {
  return event_map({{"commitTimeMs", c.commit_ms == 0 ? Value::null()
                                                      : Value::integer(static_cast<std::int64_t>(
                                                            std::min(c.commit_ms, kMaxCommitMs)))},
                    {"recovered", Value::boolean(c.commit_ms == 0)},
                    {"txMetadata", c.commit_metadata.value_or(Value::null())},
                    {"user", c.commit_user ? str(*c.commit_user) : Value::null()}});
}

// Shared by the created and deleted events so that both carry the same keys.
Value rel_event_map(const EventNames& names, std::string_view type, RelId rel, RelTypeId rel_type, NodeId start,
                    NodeId end, Value props) {
  return event_map({{"type", str(type)},
                    {"elementId", id_text(rel.value)},
                    {"relType", str(names.rel_type(rel_type))},
                    {"start", id_text(start.value)},
                    {"end", id_text(end.value)},
                    {"properties", std::move(props)}});
}

}  // namespace

// Decimal text keeps the full unsigned range: 18446744073709551615 stays as it is, while a signed
// integer value could not hold it.
Value id_text(std::uint64_t id) { return Value::string(fmt::format("{}", id)); }

// Keeps the order of the ids. No labels give an empty list; callers use null themselves where the
// labels are unknown.
Value label_name_list(const EventNames& names, std::span<const LabelId> labels) {
  std::vector<Value> out;
  out.reserve(labels.size());
  for (LabelId l : labels) out.push_back(str(names.label(l)));
  return Value::list(std::move(out));
}

Value property_map(const EventNames& names, const CapturedProps& props) {
  std::vector<MapEntry> entries;
  entries.reserve(props.size());
  for (const auto& [k, v] : props) entries.push_back({names.prop_key(k), v});
  return Value::map(ValueMap(std::move(entries)));  // of equal keys the last stays
}

// `names` is asked for the text of each label, key and relationship type an event mentions. The
// result depends on the order of `mutations`, which must be that of the log: it decides the order
// of the events, which value of a property set twice wins, and whether a row write is an insert or
// an update.
CommitEvents build_commit_events(const EventNames& names, const std::vector<Mutation>& mutations,
                                 const CommitCapture& capture) {
  const Indexes ix(capture);
  // Pass 1: what the commit created and deleted.
  std::unordered_map<std::uint64_t, CreatedNode> created_nodes;
  std::unordered_map<std::uint64_t, CapturedProps> created_rels;
  std::unordered_set<std::uint64_t> deleted_rels;
  for (const Mutation& m : mutations) {
    if (const auto* c = std::get_if<Mutation::CreateNode>(&m.op)) {
      created_nodes.try_emplace(c->node.value);
    } else if (const auto* a = std::get_if<Mutation::AddLabel>(&m.op)) {
      // Labels added to a node that this commit did not create are left for the second pass, where
      // each becomes an event of its own.
      if (auto it = created_nodes.find(a->node.value); it != created_nodes.end()) it->second.labels.push_back(a->label);
    } else if (const auto* s = std::get_if<Mutation::SetNodeProp>(&m.op)) {
      if (auto it = created_nodes.find(s->node.value); it != created_nodes.end()) {
        // Repeated sets of one key are all kept in log order, and property_map lets the last win:
        // setting a key to 1 and then 2 reports 2.
        it->second.props.emplace_back(s->key, s->value);
      }
    } else if (const auto* r = std::get_if<Mutation::CreateRel>(&m.op)) {
      created_rels.try_emplace(r->rel.value);
    } else if (const auto* rs = std::get_if<Mutation::SetRelProp>(&m.op)) {
      if (auto it = created_rels.find(rs->rel.value); it != created_rels.end()) {
        it->second.emplace_back(rs->key, rs->value);
      }
    } else if (const auto* d = std::get_if<Mutation::DeleteRel>(&m.op)) {
      // Holds each relationship with a DeleteRel of its own, whether or not this commit created
      // it. The second pass uses it to tell these from relationships that went with a node.
      deleted_rels.insert(d->rel.value);
    }
  }
  std::unordered_set<std::uint64_t> nodes_gone, rels_gone;  // created and deleted in this commit
  for (const Mutation& m : mutations) {
    if (const auto* d = std::get_if<Mutation::DeleteNode>(&m.op); d && created_nodes.contains(d->node.value)) {
      nodes_gone.insert(d->node.value);
    }
  }
  for (const auto& [rel, props] : created_rels) {
    if (deleted_rels.contains(rel)) rels_gone.insert(rel);
  }
  // A relationship that went with its node may have no DeleteRel, so the captured rows have to be
  // checked as well. Without this its rel.created would be reported although it no longer exists.
  for (const CommitCapture::DeletedRel& d : capture.deleted_rel_rows) {
    if (created_rels.contains(d.rel.value)) rels_gone.insert(d.rel.value);
  }

  // Null means the capture has no entry for the node. The list comes from the capture, not from
  // the mutations walked so far, so all label and property events of one node in this commit show
  // the same labels.
  auto labels_of = [&](NodeId n) {
    const auto it = ix.node_labels.find(n.value);
    return it == ix.node_labels.end() ? Value::null() : label_name_list(names, it->second);
  };

  // Pass 2: the events, in log order.
  CommitEvents out;
  out.commit = commit_map(capture);
  std::unordered_set<std::uint64_t> reported_rel_deletions;
  std::map<std::pair<std::uint64_t, ByteString>, bool> rows_seen;  // key -> whether a row is there
  for (const CommitCapture::TableRowBefore& b : capture.table_rows_before) {
    // If a key was captured more than once, the first entry stands.
    rows_seen.try_emplace({b.table, b.pk}, b.row.has_value());
  }
  for (const Mutation& m : mutations) {
    if (const auto* c = std::get_if<Mutation::CreateNode>(&m.op)) {
      if (nodes_gone.contains(c->node.value)) continue;
      // The first pass made an entry for each CreateNode, so at() finds one.
      const CreatedNode& n = created_nodes.at(c->node.value);
      out.events.push_back(event_map({{"type", str("node.created")},
                                      {"elementId", id_text(c->node.value)},
                                      {"labels", label_name_list(names, n.labels)},
                                      {"properties", property_map(names, n.props)}}));
    } else if (m.is<Mutation::AddLabel>() || m.is<Mutation::RemoveLabel>()) {
      const bool added = m.is<Mutation::AddLabel>();
      const NodeId node = added ? m.as<Mutation::AddLabel>().node : m.as<Mutation::RemoveLabel>().node;
      const LabelId label = added ? m.as<Mutation::AddLabel>().label : m.as<Mutation::RemoveLabel>().label;
      // The labels of a created node are already in its node.created event. The property branches
      // below skip created nodes for the same reason.
      if (created_nodes.contains(node.value)) continue;
      out.events.push_back(event_map({{"type", str(added ? "node.label.added" : "node.label.removed")},
                                      {"elementId", id_text(node.value)},
                                      {"label", str(names.label(label))},
                                      {"labels", labels_of(node)}}));
    } else if (const auto* s = std::get_if<Mutation::SetNodeProp>(&m.op)) {
      if (created_nodes.contains(s->node.value)) continue;
      // `before` is the captured value, not the result of an earlier set in this commit. If a
      // captured 1 is set to 2 and then to 3, both events have before 1, with after 2 and 3.
      out.events.push_back(event_map({{"type", str("node.property.set")},
                                      {"elementId", id_text(s->node.value)},
                                      {"labels", labels_of(s->node)},
                                      {"key", str(names.prop_key(s->key))},
                                      {"before", ix.before_value(OwnerKind::Node, s->node.value, s->key)},
                                      {"after", s->value}}));
    } else if (const auto* r = std::get_if<Mutation::RemoveNodeProp>(&m.op)) {
      if (created_nodes.contains(r->node.value)) continue;
      out.events.push_back(event_map({{"type", str("node.property.removed")},
                                      {"elementId", id_text(r->node.value)},
                                      {"labels", labels_of(r->node)},
                                      {"key", str(names.prop_key(r->key))},
                                      {"before", ix.before_value(OwnerKind::Node, r->node.value, r->key)}}));
    } else if (const auto* d = std::get_if<Mutation::DeleteNode>(&m.op)) {
      if (nodes_gone.contains(d->node.value)) continue;
      // The relationships that went with the node come just before it, once.
      for (const CommitCapture::DeletedRel& dr : capture.deleted_rel_rows) {
        if (dr.start != d->node && dr.end != d->node) continue;
        // A relationship with its own DeleteRel is reported where that mutation stands in the log,
        // and one created in this commit is not reported.
        if (deleted_rels.contains(dr.rel.value) || rels_gone.contains(dr.rel.value)) continue;
        // A relationship between two deleted nodes matches at both. If relationship 7 joins nodes
        // 1 and 2 and node 1 is deleted first, it is reported before node 1 and skipped at node 2.
        if (!reported_rel_deletions.insert(dr.rel.value).second) continue;
        out.events.push_back(
            rel_event_map(names, "rel.deleted", dr.rel, dr.type, dr.start, dr.end, property_map(names, dr.props)));
      }
      const auto row = ix.deleted_nodes.find(d->node.value);
      // Without a captured row the node is still reported as deleted, with null labels and
      // properties, so that unknown is not mistaken for empty.
      const bool known = row != ix.deleted_nodes.end();
      out.events.push_back(
          event_map({{"type", str("node.deleted")},
                     {"elementId", id_text(d->node.value)},
                     {"labels", known ? label_name_list(names, row->second->labels) : Value::null()},
                     {"properties", known ? property_map(names, row->second->props) : Value::null()}}));
    } else if (const auto* c = std::get_if<Mutation::CreateRel>(&m.op)) {
      if (rels_gone.contains(c->rel.value)) continue;
      out.events.push_back(rel_event_map(names, "rel.created", c->rel, c->type, c->start, c->end,
                                         property_map(names, created_rels.at(c->rel.value))));
    } else if (m.is<Mutation::SetRelProp>() || m.is<Mutation::RemoveRelProp>()) {
      const bool set = m.is<Mutation::SetRelProp>();
      const RelId rel = set ? m.as<Mutation::SetRelProp>().rel : m.as<Mutation::RemoveRelProp>().rel;
      const PropKeyId key = set ? m.as<Mutation::SetRelProp>().key : m.as<Mutation::RemoveRelProp>().key;
      if (created_rels.contains(rel.value)) continue;
      std::vector<MapEntry> e = {{"type", str(set ? "rel.property.set" : "rel.property.removed")},
                                 {"elementId", id_text(rel.value)},
                                 {"key", str(names.prop_key(key))},
                                 {"before", ix.before_value(OwnerKind::Rel, rel.value, key)}};
      // The mutation names only the relationship, so its type and ends come from the capture. When
      // they are missing the keys stay in the event with null values.
      if (const auto ends = ix.rel_ends.find(rel.value); ends != ix.rel_ends.end()) {
        e.push_back({"relType", str(names.rel_type(ends->second.type))});
        e.push_back({"start", id_text(ends->second.start.value)});
        e.push_back({"end", id_text(ends->second.end.value)});
      } else {
        e.push_back({"relType", Value::null()});
        e.push_back({"start", Value::null()});
        e.push_back({"end", Value::null()});
      }
      // A removal has no `after` key at all, not a null one.
      if (set) e.push_back({"after", m.as<Mutation::SetRelProp>().value});
      out.events.push_back(event_map(std::move(e)));
    } else if (const auto* d = std::get_if<Mutation::DeleteRel>(&m.op)) {
      if (rels_gone.contains(d->rel.value)) continue;
      reported_rel_deletions.insert(d->rel.value);
      const CommitCapture::DeletedRel* rec = nullptr;
      for (const CommitCapture::DeletedRel& dr : capture.deleted_rel_rows) {
        if (dr.rel == d->rel) {
          rec = &dr;
          break;
        }
      }
      if (rec != nullptr) {
        out.events.push_back(rel_event_map(names, "rel.deleted", rec->rel, rec->type, rec->start, rec->end,
                                           property_map(names, rec->props)));
      } else {
        // With no captured row the event has only its type and element id; relType, start, end and
        // properties are absent, so a reader cannot count on them.
        out.events.push_back(event_map({{"type", str("rel.deleted")}, {"elementId", id_text(d->rel.value)}}));
      }
    } else if (const auto* t = std::get_if<Mutation::CreateTable>(&m.op)) {
      out.events.push_back(event_map({{"type", str("table.created")},
                                      {"table", Value::integer(static_cast<std::int64_t>(t->table))},
                                      {"elementId", id_text(t->owner.value)},
                                      {"key", str(names.prop_key(t->key))}}));
    } else if (m.is<Mutation::DropTable>() || m.is<Mutation::AlterTable>()) {
      const std::uint64_t table =
          m.is<Mutation::DropTable>() ? m.as<Mutation::DropTable>().table : m.as<Mutation::AlterTable>().table;
      out.events.push_back(event_map({{"type", str(m.is<Mutation::DropTable>() ? "table.dropped" : "table.altered")},
                                      {"table", Value::integer(static_cast<std::int64_t>(table))}}));
    } else if (const auto* p = std::get_if<Mutation::PutRow>(&m.op)) {
      // Row contents need the table's schema, which events do not resolve
      // here; the kind of write is still told apart.
      auto [it, fresh] = rows_seen.try_emplace({p->table, p->pk}, true);
      // A key not seen before says nothing about an earlier row, hence the neutral "put". With a
      // row captured as absent, two puts give inserted and then updated. The type must be chosen
      // before the next line marks the row as present.
      const char* type = fresh ? "table.row.put" : it->second ? "table.row.updated" : "table.row.inserted";
      it->second = true;
      out.events.push_back(event_map({{"type", str(type)},
                                      {"table", Value::integer(static_cast<std::int64_t>(p->table))},
                                      {"before", Value::null()},
                                      {"after", Value::null()}}));
    } else if (const auto* dr = std::get_if<Mutation::DeleteRow>(&m.op)) {
      // Also adds a key that was not there yet, so a later put of the same row in this commit is
      // reported as inserted.
      rows_seen[{dr->table, dr->pk}] = false;
      out.events.push_back(event_map({{"type", str("table.row.deleted")},
                                      {"table", Value::integer(static_cast<std::int64_t>(dr->table))},
                                      {"before", Value::null()}}));
    } else if (is_schema_change(m)) {
      // The last branch: a mutation that matches none of them yields no event and no error, so a
      // new kind of mutation stays out of the events until it gets a branch or is_schema_change
      // accepts it.
      out.events.push_back(event_map({{"type", str("schema")}, {"change", str(debug_string(m))}}));
    }
  }
  return out;
}

}  // namespace qdb
