/*
 * Turns the mutation log of one commit into numbered ChangeEvents. A first pass indexes created
 * elements, label changes and annotations in a Commit; a second pass walks the log again and
 * builds the event maps, looking up before values, labels and endpoints in those indexes. A last
 * loop numbers the maps and attaches the commit map and the payload parts. Labels and properties
 * given to a new element are folded into its creation event, and an element both created and
 * deleted in the commit yields neither event. The Commit points into the mutations, so the span
 * must stay unchanged during the call.
 */
#include "changes/events/commit_events.h"

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "changes/change_id.h"
#include "storage/record_loc.h"

namespace qdb {
namespace {

// The largest signed 64-bit value. Commit times are clamped to it before the cast, since a larger
// one would turn negative.
constexpr std::uint64_t kMaxCommitMs = 9223372036854775807ull;

using Props = std::vector<std::pair<PropKeyId, Value>>;

// Hashes (element id, property key id). The multiplication spreads neighbouring ids before the key
// is mixed in; a collision costs only time, because the map still compares whole pairs.
struct PairHash {
  std::size_t operator()(const std::pair<std::uint64_t, std::uint32_t>& p) const {
    return std::hash<std::uint64_t>{}(p.first * 0x9E3779B97F4A7C15ull ^ p.second);
  }
};
// Hashes (table, primary key bytes), folding the bytes in one by one so that their order matters
// and an empty key still hashes by its table.
struct RowKeyHash {
  std::size_t operator()(const std::pair<std::uint64_t, ByteString>& k) const {
    std::uint64_t h = k.first * 0x9E3779B97F4A7C15ull;
    for (const std::uint8_t b : k.second) h = (h ^ b) * 0x100000001b3ull;
    return static_cast<std::size_t>(h);
  }
};

Value str(std::string_view s) { return Value::string(s); }

// Recognizes index and constraint changes by their position in Mutation::Variant: whatever lies
// from CreateIndex to DropPropertyTypeConstraint counts. Reordering the variant, or adding an
// alternative inside that range, therefore changes the answer. The table type changes are tested
// by type instead.
bool is_schema_change(const Mutation& m) {
  const std::size_t i = m.index();
  return (i >= Mutation::Variant(Mutation::CreateIndex{}).index() &&
          i <= Mutation::Variant(Mutation::DropPropertyTypeConstraint{}).index()) ||
         m.is<Mutation::CreateTableType>() || m.is<Mutation::AlterTableType>() || m.is<Mutation::DropTableType>();
}

// What pass 1 gathers for a new node, in log order. A property set twice appears twice here, and
// the later value wins once a map or an ElementState is built from it.
struct CreatedNode {
  std::vector<LabelId> labels;
  Props props;
};

// A before value: a recorded value, or none when the property did not exist.
using Before = const std::optional<Value>*;

// An element's state: labels (nodes) and properties by key id.
struct ElementState {
  std::vector<LabelId> labels;
  // Ordered by key id with one value per key, which state_map relies on when two ids share a name.
  std::map<std::uint32_t, Value> props;
};

// Assigns rather than inserts, so the last value of a repeated key stays.
ElementState state_of(std::span<const LabelId> labels, std::span<const PropertyEntry> props) {
  ElementState s{{labels.begin(), labels.end()}, {}};
  for (const PropertyEntry& p : props) s.props[p.key.value] = p.value;
  return s;
}
ElementState state_of(std::span<const LabelId> labels, const Props& props) {
  ElementState s{{labels.begin(), labels.end()}, {}};
  for (const auto& [k, v] : props) s.props[k.value] = v;
  return s;
}

// Everything one call learns about its commit; dropped when it returns.
struct Commit {
  // Held by reference; the context must outlive this object.
  const EventContext& ctx;
  // Stays an empty map, not Null, when the log carries no Tx annotation.
  Value commit_map = map_from_entries({});

  // Complete only after pass 1. That is why node.created, emitted at the place of the CreateNode,
  // can already show labels and properties that come later in the log.
  std::unordered_map<std::uint64_t, CreatedNode> created_nodes;
  std::unordered_map<std::uint64_t, Props> created_rels;
  // Relationships with a DeleteRel of their own. Their event is emitted at that mutation, so the
  // deletion of an end node must not report them as well.
  std::unordered_set<std::uint64_t> deleted_rels_explicit;
  // (label, added) per node, in log order.
  std::unordered_map<std::uint64_t, std::vector<std::pair<LabelId, bool>>> label_changes;

  // The pointers in this and the following indexes refer to annotations inside the caller's
  // mutations; nothing is copied or owned.
  std::unordered_map<std::uint64_t, const std::vector<LabelId>*> node_labels;
  std::unordered_map<std::uint64_t, const Annotation::RelEnds*> rel_ends;
  std::unordered_map<std::uint64_t, const Annotation::DeletedNode*> deleted_nodes;
  std::vector<const Annotation::DeletedRel*> deleted_rels;
  std::unordered_map<std::uint64_t, const Annotation::DeletedRel*> first_deleted_rel;
  // The DeletedRel records touching each node, in record order.
  std::unordered_map<std::uint64_t, std::vector<const Annotation::DeletedRel*>> deleted_rels_of_node;
  // Flat index for looking up one property of one element; before_node_of and before_rel_of hold
  // the same records grouped by element, for rebuilding a whole state.
  std::unordered_map<std::pair<std::uint64_t, std::uint32_t>, Before, PairHash> before_node;
  std::unordered_map<std::pair<std::uint64_t, std::uint32_t>, Before, PairHash> before_rel;
  // The before-value records of each element, last per key.
  std::unordered_map<std::uint64_t, std::map<std::uint32_t, Before>> before_node_of;
  std::unordered_map<std::uint64_t, std::map<std::uint32_t, Before>> before_rel_of;
  // The element as it stands after the commit, as node_parts uses it; the before state is derived
  // from it by undoing the recorded changes.
  std::unordered_map<std::uint64_t, const Annotation::NodeRow*> node_rows;
  std::unordered_map<std::uint64_t, const Annotation::RelRow*> rel_rows;
  // Row state by (table, key): none marks a row known to be absent.
  std::unordered_map<std::pair<std::uint64_t, ByteString>, std::optional<ByteString>, RowKeyHash> rows;

  std::unordered_set<std::uint64_t> nodes_created_deleted;
  std::unordered_set<std::uint64_t> rels_created_deleted;
  // A relationship between two deleted nodes is listed under both of them; this set lets only the
  // first of the two deletions report it.
  std::unordered_set<std::uint64_t> emitted_rel_deletions;

  explicit Commit(const EventContext& c) : ctx(c) {}

  // Files one annotation under the ids it concerns. It keeps addresses of members of the argument,
  // so it must be given the annotation stored in the log and not a temporary. Kinds without a
  // branch here are ignored.
  void annotate(const Annotation& a) {
    std::visit(
        [&](const auto& r) {
          using T = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<T, Annotation::Tx>) {
            // A commit time of 0 means that no time was recorded: commitTimeMs becomes Null and
            // "recovered" true. Any other time gives false, and 9223372036854775808 is stored as
            // 9223372036854775807.
            commit_map = map_from_entries(
                {{"commitTimeMs",
                  r.commit_ms == 0 ? Value::null()
                                   : Value::integer(static_cast<std::int64_t>(std::min(r.commit_ms, kMaxCommitMs)))},
                 {"user", r.user ? str(*r.user) : Value::null()},
                 {"txMetadata", r.metadata.value_or(Value::null())},
                 {"recovered", Value::boolean(r.commit_ms == 0)}});
          } else if constexpr (std::is_same_v<T, Annotation::NodeLabels>) {
            node_labels[r.node.value] = &r.labels;
          } else if constexpr (std::is_same_v<T, Annotation::RelEnds>) {
            rel_ends[r.rel.value] = &r;
          } else if constexpr (std::is_same_v<T, Annotation::DeletedNode>) {
            deleted_nodes[r.node.value] = &r;
          } else if constexpr (std::is_same_v<T, Annotation::DeletedRel>) {
            deleted_rels.push_back(&r);
            // emplace keeps the first record of a relationship, while the assignments used for
            // labels, ends and rows keep the last.
            first_deleted_rel.emplace(r.rel.value, &r);
            deleted_rels_of_node[r.start.value].push_back(&r);
            // A relationship from a node to itself is listed once under that node.
            if (r.end != r.start) deleted_rels_of_node[r.end.value].push_back(&r);
          } else if constexpr (std::is_same_v<T, Annotation::BeforeNodeProp>) {
            before_node[{r.node.value, r.key.value}] = &r.before;
            before_node_of[r.node.value][r.key.value] = &r.before;
          } else if constexpr (std::is_same_v<T, Annotation::BeforeRelProp>) {
            before_rel[{r.rel.value, r.key.value}] = &r.before;
            before_rel_of[r.rel.value][r.key.value] = &r.before;
          } else if constexpr (std::is_same_v<T, Annotation::NodeRow>) {
            node_rows[r.node.value] = &r;
          } else if constexpr (std::is_same_v<T, Annotation::RelRow>) {
            rel_rows[r.rel.value] = &r;
          } else if constexpr (std::is_same_v<T, Annotation::BeforeRow>) {
            // The first record of a row wins, as it gives the state before the commit. Pass 2 then
            // moves this entry forward with each row mutation.
            rows.try_emplace({r.table, r.pk}, r.before);
          }
        },
        a.v);
  }

  // Gives Null both when nothing was recorded and when the record says that the property did not
  // exist, so a reader of the event cannot tell the two apart.
  Value before_of(const std::unordered_map<std::pair<std::uint64_t, std::uint32_t>, Before, PairHash>& index,
                  std::uint64_t id, PropKeyId key) const {
    const auto it = index.find({id, key.value});
    // The first dereference follows the pointer to the record, the second opens the optional.
    return it != index.end() && it->second->has_value() ? **it->second : Value::null();
  }

  // Null means that the labels were not recorded; a node recorded without labels gives an empty
  // list.
  Value labels_of(std::uint64_t node) const {
    const auto it = node_labels.find(node);
    return it == node_labels.end() ? Value::null() : label_name_list(ctx, *it->second);
  }

  // ---- payload parts ----
  Value state_map(const ElementState& s, bool with_labels) const {
    std::vector<MapEntry> props;
    props.reserve(s.props.size());
    // Ascending ids: of two ids with one name, the higher wins.
    for (const auto& [k, v] : s.props) props.push_back({ctx.prop_key_name(PropKeyId(k)), v});
    std::vector<MapEntry> entries{{"properties", map_from_entries(std::move(props))}};
    // Relationship states leave the "labels" key out entirely rather than setting it to Null.
    if (with_labels) entries.push_back({"labels", label_name_list(ctx, s.labels)});
    return map_from_entries(std::move(entries));
  }

  // Rewinds a state to before the commit: a recorded value is put back and a recorded absence
  // removes the key. With properties {1: "b", 2: 5} and the records 1 = "a" and 2 = none, the
  // result is {1: "a"}. Keys without a record did not change and are kept.
  static void apply_before(ElementState& s, const std::map<std::uint32_t, Before>* records) {
    if (records == nullptr) return;
    for (const auto& [k, b] : *records) {
      if (b->has_value()) {
        s.props[k] = **b;
      } else {
        s.props.erase(k);
      }
    }
  }

  // Maps each label to those of its identifying properties that the state holds. Of a two-property
  // key with one property present, just that one is listed; a label with none is left out, and the
  // result is Null when no label remains.
  Value keys_of(const ElementState& s) const {
    std::vector<MapEntry> keys;
    for (const LabelId l : s.labels) {
      std::vector<MapEntry> present;
      for (const PropKeyId k : ctx.label_key_properties(l)) {
        if (auto it = s.props.find(k.value); it != s.props.end()) present.push_back({ctx.prop_key_name(k), it->second});
      }
      if (!present.empty()) keys.push_back({ctx.label_name(l), map_from_entries(std::move(present))});
    }
    return keys.empty() ? Value::null() : map_from_entries(std::move(keys));
  }

  // Builds {before, after, keys} for a node. The state comes from the deletion record if there is
  // one, else from the recorded row, else from what pass 1 gathered for a new node; with none of
  // them the result is Null. A deleted node has no after, a created one no before.
  Value node_parts(std::uint64_t n) const {
    std::optional<ElementState> after, before;
    const bool created = created_nodes.contains(n);
    if (auto d = deleted_nodes.find(n); d != deleted_nodes.end()) {
      if (!created) before = state_of(d->second->labels, d->second->properties);
    } else if (auto r = node_rows.find(n); r != node_rows.end()) {
      after = state_of(r->second->labels, r->second->properties);
    } else if (auto c = created_nodes.find(n); c != created_nodes.end()) {
      after = state_of(c->second.labels, c->second.props);
    } else {
      return Value::null();
    }
    if (after && !created) {
      // The before state is not recorded as a whole, so it starts as a copy of the after state and
      // has this commit's changes undone.
      before = *after;
      const auto rec = before_node_of.find(n);
      apply_before(*before, rec == before_node_of.end() ? nullptr : &rec->second);
      // Labels are undone by the opposite operation: with [A, B] after the commit, B added and C
      // removed, the before labels are [A, C]. A label put back goes to the end, so the order may
      // differ from the stored one.
      if (auto lc = label_changes.find(n); lc != label_changes.end()) {
        for (const auto& [label, added] : lc->second) {
          std::vector<LabelId>& ls = before->labels;
          if (added) {
            std::erase(ls, label);
          } else if (std::find(ls.begin(), ls.end(), label) == ls.end()) {
            ls.push_back(label);
          }
        }
      }
    }
    // Keys come from the after state, and from the before state only for a deleted node, so a
    // deletion can still be matched to its node.
    const ElementState* keyed = after ? &*after : before ? &*before : nullptr;
    return map_from_entries({{"before", before ? state_map(*before, true) : Value::null()},
                             {"after", after ? state_map(*after, true) : Value::null()},
                             {"keys", keyed != nullptr ? keys_of(*keyed) : Value::null()}});
  }

  // The counterpart of node_parts for relationships, with the same order of sources. It has no
  // labels to undo, and its keys are Null since keys are found through labels.
  Value rel_parts(std::uint64_t r) const {
    std::optional<ElementState> after, before;
    const bool created = created_rels.contains(r);
    if (auto d = first_deleted_rel.find(r); d != first_deleted_rel.end()) {
      if (!created) before = state_of({}, d->second->properties);
    } else if (auto row = rel_rows.find(r); row != rel_rows.end()) {
      after = state_of({}, row->second->properties);
    } else if (auto c = created_rels.find(r); c != created_rels.end()) {
      after = state_of({}, c->second);
    } else {
      return Value::null();
    }
    if (after && !created) {
      before = *after;
      const auto rec = before_rel_of.find(r);
      apply_before(*before, rec == before_rel_of.end() ? nullptr : &rec->second);
    }
    return map_from_entries({{"before", before ? state_map(*before, false) : Value::null()},
                             {"after", after ? state_map(*after, false) : Value::null()},
                             {"keys", Value::null()}});
  }

  // Finds the element by reading type and id back from the finished event map, so it depends on
  // the "node." and "rel." prefixes used in pass 2. Schema events have no elementId and give Null.
  // Table events may carry the id of their owner node but match neither prefix, so they give Null
  // too.
  Value payload_parts(const Value& event) const {
    if (event.kind() != Value::Kind::Map) return Value::null();
    const Value* type = event.as_map().find("type");
    const Value* id = event.as_map().find("elementId");
    if (type == nullptr || id == nullptr || type->kind() != Value::Kind::String || id->kind() != Value::Kind::String) {
      return Value::null();
    }
    std::string_view digits = id->as_string();
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return Value::null();
    std::uint64_t n = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return Value::null();
      // Both steps are checked, so an id beyond 64 bits gives Null instead of wrapping to another
      // element: 18446744073709551615 is accepted, while 18446744073709551616 overflows when its
      // last digit is added.
      if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, static_cast<unsigned>(c - '0'), &n)) {
        return Value::null();
      }
    }
    const std::string_view t = type->as_string();
    if (t.starts_with("node.")) return node_parts(n);
    if (t.starts_with("rel.")) return rel_parts(n);
    return Value::null();
  }

  // ---- tables ----
  void add_table_part(std::vector<MapEntry>& e, std::uint64_t table) const {
    e.push_back({"table", Value::integer(static_cast<std::int64_t>(table))});
    // When the table does not resolve, "elementId" and "key" are left out and the table number
    // alone identifies it.
    if (auto owner = ctx.table_owner(table)) {
      e.push_back({"elementId", id_text(owner->node.value)});
      e.push_back({"key", str(ctx.prop_key_name(owner->key))});
    }
  }

  // Null stands for a row that the context cannot resolve or decode, so the event is still
  // emitted, without its column values.
  Value row_map(std::uint64_t table, const ByteString& pk, const ByteString& row) const {
    auto cols = ctx.table_row(table, pk, row);
    if (!cols) return Value::null();
    std::vector<MapEntry> entries;
    entries.reserve(cols->size());
    for (auto& [name, v] : *cols) entries.push_back({std::move(name), std::move(v)});
    return map_from_entries(std::move(entries));
  }
};

}  // namespace

// The events depend on log order: each CreateNode or CreateRel has to precede the labels and
// properties of its element, or pass 1 does not fold them into the creation.
std::vector<ChangeEvent> build_commit_events(const EventContext& ctx, std::uint64_t epoch, std::uint64_t position,
                                             std::span<const Mutation> mutations) {
  Commit c(ctx);

  // Pass 1: what the commit created, deleted and recorded.
  for (const Mutation& m : mutations) {
    if (const auto* cn = std::get_if<Mutation::CreateNode>(&m.op)) {
      c.created_nodes.try_emplace(cn->node.value);
    } else if (const auto* al = std::get_if<Mutation::AddLabel>(&m.op)) {
      if (auto it = c.created_nodes.find(al->node.value); it != c.created_nodes.end()) {
        it->second.labels.push_back(al->label);
      } else {
        // Only labels added to nodes that existed before the commit are kept as changes;
        // node_parts undoes them later.
        c.label_changes[al->node.value].emplace_back(al->label, true);
      }
    } else if (const auto* rl = std::get_if<Mutation::RemoveLabel>(&m.op)) {
      c.label_changes[rl->node.value].emplace_back(rl->label, false);
    } else if (const auto* sp = std::get_if<Mutation::SetNodeProp>(&m.op)) {
      // Properties set on existing nodes need no entry here, because pass 2 reads them from the
      // mutation and the before value from its annotation.
      if (auto it = c.created_nodes.find(sp->node.value); it != c.created_nodes.end()) {
        it->second.props.emplace_back(sp->key, sp->value);
      }
    } else if (const auto* cr = std::get_if<Mutation::CreateRel>(&m.op)) {
      c.created_rels.try_emplace(cr->rel.value);
    } else if (const auto* srp = std::get_if<Mutation::SetRelProp>(&m.op)) {
      if (auto it = c.created_rels.find(srp->rel.value); it != c.created_rels.end()) {
        it->second.emplace_back(srp->key, srp->value);
      }
    } else if (const auto* dr = std::get_if<Mutation::DeleteRel>(&m.op)) {
      c.deleted_rels_explicit.insert(dr->rel.value);
    } else if (const auto* an = std::get_if<Mutation::Annotation>(&m.op)) {
      c.annotate(an->annotation);
    }
  }
  // Runs after the first loop so that created_nodes is complete before it is consulted.
  for (const Mutation& m : mutations) {
    if (const auto* dn = std::get_if<Mutation::DeleteNode>(&m.op)) {
      if (c.created_nodes.contains(dn->node.value)) c.nodes_created_deleted.insert(dn->node.value);
    }
  }
  // A new relationship may vanish through its own DeleteRel or together with an end node, in which
  // case only a DeletedRel record tells of it. Both sources are checked, which needs all
  // annotations to be indexed first.
  for (const auto& [rel, props] : c.created_rels) {
    if (c.deleted_rels_explicit.contains(rel) || c.first_deleted_rel.contains(rel)) c.rels_created_deleted.insert(rel);
  }

  // Pass 2: the events, in log order.
  std::vector<Value> events;
  const auto rel_deleted_from = [&](const Annotation::DeletedRel& r) {
    return rel_event_map(ctx, "rel.deleted", r.rel, r.type, r.start, r.end, property_map(ctx, r.properties));
  };
  for (const Mutation& m : mutations) {
    if (const auto* cn = std::get_if<Mutation::CreateNode>(&m.op)) {
      const std::uint64_t n = cn->node.value;
      if (c.nodes_created_deleted.contains(n)) continue;
      // at() finds an entry for each CreateNode, since pass 1 inserted one.
      const CreatedNode& created = c.created_nodes.at(n);
      events.push_back(map_from_entries({{"type", str("node.created")},
                                         {"elementId", id_text(n)},
                                         {"labels", label_name_list(ctx, created.labels)},
                                         {"properties", property_map(ctx, created.props)}}));
    } else if (m.is<Mutation::AddLabel>() || m.is<Mutation::RemoveLabel>()) {
      const bool added = m.is<Mutation::AddLabel>();
      const NodeId node = added ? m.as<Mutation::AddLabel>().node : m.as<Mutation::RemoveLabel>().node;
      const LabelId label = added ? m.as<Mutation::AddLabel>().label : m.as<Mutation::RemoveLabel>().label;
      // The node.created event already lists the added labels.
      if (c.created_nodes.contains(node.value)) continue;
      events.push_back(map_from_entries({{"type", str(added ? "node.label.added" : "node.label.removed")},
                                         {"elementId", id_text(node.value)},
                                         {"label", str(ctx.label_name(label))},
                                         {"labels", c.labels_of(node.value)}}));
    } else if (const auto* sp = std::get_if<Mutation::SetNodeProp>(&m.op)) {
      const std::uint64_t n = sp->node.value;
      // The value is already part of the node.created event, so a separate event would report it
      // twice.
      if (c.created_nodes.contains(n)) continue;
      events.push_back(map_from_entries({{"type", str("node.property.set")},
                                         {"elementId", id_text(n)},
                                         {"labels", c.labels_of(n)},
                                         {"key", str(ctx.prop_key_name(sp->key))},
                                         {"before", c.before_of(c.before_node, n, sp->key)},
                                         {"after", sp->value}}));
    } else if (const auto* rp = std::get_if<Mutation::RemoveNodeProp>(&m.op)) {
      const std::uint64_t n = rp->node.value;
      if (c.created_nodes.contains(n)) continue;
      events.push_back(map_from_entries({{"type", str("node.property.removed")},
                                         {"elementId", id_text(n)},
                                         {"labels", c.labels_of(n)},
                                         {"key", str(ctx.prop_key_name(rp->key))},
                                         {"before", c.before_of(c.before_node, n, rp->key)}}));
    } else if (const auto* dn = std::get_if<Mutation::DeleteNode>(&m.op)) {
      const std::uint64_t n = dn->node.value;
      if (c.nodes_created_deleted.contains(n)) continue;
      // The relationships removed with the node come just before it, once.
      if (auto it = c.deleted_rels_of_node.find(n); it != c.deleted_rels_of_node.end()) {
        for (const Annotation::DeletedRel* r : it->second) {
          const std::uint64_t id = r->rel.value;
          // Relationships with their own DeleteRel are reported there, and those created in this
          // commit are not reported at all.
          if (c.deleted_rels_explicit.contains(id) || c.rels_created_deleted.contains(id)) continue;
          if (!c.emitted_rel_deletions.insert(id).second) continue;
          events.push_back(rel_deleted_from(*r));
        }
      }
      const auto d = c.deleted_nodes.find(n);
      // Without a DeletedNode record the event still appears, with Null for labels and properties,
      // which differs from the empty list and map of a bare node.
      events.push_back(map_from_entries(
          {{"type", str("node.deleted")},
           {"elementId", id_text(n)},
           {"labels", d == c.deleted_nodes.end() ? Value::null() : label_name_list(ctx, d->second->labels)},
           {"properties", d == c.deleted_nodes.end() ? Value::null() : property_map(ctx, d->second->properties)}}));
    } else if (const auto* cr = std::get_if<Mutation::CreateRel>(&m.op)) {
      const std::uint64_t r = cr->rel.value;
      if (c.rels_created_deleted.contains(r)) continue;
      events.push_back(rel_event_map(ctx, "rel.created", cr->rel, cr->type, cr->start, cr->end,
                                     property_map(ctx, c.created_rels.at(r))));
    } else if (m.is<Mutation::SetRelProp>() || m.is<Mutation::RemoveRelProp>()) {
      const bool set = m.is<Mutation::SetRelProp>();
      const RelId rel = set ? m.as<Mutation::SetRelProp>().rel : m.as<Mutation::RemoveRelProp>().rel;
      const PropKeyId key = set ? m.as<Mutation::SetRelProp>().key : m.as<Mutation::RemoveRelProp>().key;
      // As with nodes, changes to a new relationship show up only in its rel.created event.
      if (c.created_rels.contains(rel.value)) continue;
      std::vector<MapEntry> e{{"type", str(set ? "rel.property.set" : "rel.property.removed")},
                              {"elementId", id_text(rel.value)},
                              {"key", str(ctx.prop_key_name(key))},
                              {"before", c.before_of(c.before_rel, rel.value, key)}};
      // A property mutation names only the relationship, so type and ends come from the RelEnds
      // annotation. Without one the three keys are still present, as Null.
      if (auto ends = c.rel_ends.find(rel.value); ends != c.rel_ends.end()) {
        e.push_back({"relType", str(ctx.rel_type_name(ends->second->type))});
        e.push_back({"start", id_text(ends->second->start.value)});
        e.push_back({"end", id_text(ends->second->end.value)});
      } else {
        e.push_back({"relType", Value::null()});
        e.push_back({"start", Value::null()});
        e.push_back({"end", Value::null()});
      }
      // A removal has no "after" key at all, which keeps it apart from a set to Null.
      if (set) e.push_back({"after", m.as<Mutation::SetRelProp>().value});
      events.push_back(map_from_entries(std::move(e)));
    } else if (const auto* dr = std::get_if<Mutation::DeleteRel>(&m.op)) {
      const std::uint64_t r = dr->rel.value;
      if (c.rels_created_deleted.contains(r)) continue;
      c.emitted_rel_deletions.insert(r);
      if (auto rec = c.first_deleted_rel.find(r); rec != c.first_deleted_rel.end()) {
        events.push_back(rel_deleted_from(*rec->second));
      } else {
        // Without a record only the id is known, and the other keys of a full relationship map are
        // left out.
        events.push_back(map_from_entries({{"type", str("rel.deleted")}, {"elementId", id_text(r)}}));
      }
    } else if (const auto* ct = std::get_if<Mutation::CreateTable>(&m.op)) {
      events.push_back(map_from_entries({{"type", str("table.created")},
                                         {"table", Value::integer(static_cast<std::int64_t>(ct->table))},
                                         {"elementId", id_text(ct->owner.value)},
                                         {"key", str(ctx.prop_key_name(ct->key))}}));
    } else if (const auto* dt = std::get_if<Mutation::DropTable>(&m.op)) {
      events.push_back(map_from_entries(
          {{"type", str("table.dropped")}, {"table", Value::integer(static_cast<std::int64_t>(dt->table))}}));
    } else if (const auto* at = std::get_if<Mutation::AlterTable>(&m.op)) {
      events.push_back(map_from_entries(
          {{"type", str("table.altered")}, {"table", Value::integer(static_cast<std::int64_t>(at->table))}}));
    } else if (const auto* pr = std::get_if<Mutation::PutRow>(&m.op)) {
      // A fresh entry means that neither a BeforeRow record nor an earlier mutation told the state
      // of the row, so the neutral type "table.row.put" stays. Otherwise the entry decides: a row
      // known to be absent gives "inserted", a known row gives "updated" with its old content.
      auto [it, fresh] = c.rows.try_emplace({pr->table, pr->pk}, std::nullopt);
      std::string_view type = "table.row.put";
      Value before = Value::null();
      if (!fresh) {
        if (it->second) {
          type = "table.row.updated";
          before = c.row_map(pr->table, pr->pk, *it->second);
        } else {
          type = "table.row.inserted";
        }
      }
      // Set only after "before" is built from the old content. The next mutation of the same row
      // then sees this one: for a row recorded as absent, put A, put B and delete give inserted,
      // updated with before A, and deleted with before B.
      it->second = pr->row;
      std::vector<MapEntry> e{{"type", str(type)}, {"before", std::move(before)},
                              {"after", c.row_map(pr->table, pr->pk, pr->row)}};
      c.add_table_part(e, pr->table);
      events.push_back(map_from_entries(std::move(e)));
    } else if (const auto* dw = std::get_if<Mutation::DeleteRow>(&m.op)) {
      auto [it, fresh] = c.rows.try_emplace({dw->table, dw->pk}, std::nullopt);
      Value before = !fresh && it->second ? c.row_map(dw->table, dw->pk, *it->second) : Value::null();
      // The entry stays, now as a row known to be absent, so a later put of the same key is
      // reported as inserted.
      it->second.reset();
      std::vector<MapEntry> e{{"type", str("table.row.deleted")}, {"before", std::move(before)}};
      c.add_table_part(e, dw->table);
      events.push_back(map_from_entries(std::move(e)));
    } else if (is_schema_change(m)) {
      // Schema changes share one type and are told apart only by the text of the mutation.
      events.push_back(map_from_entries({{"type", str("schema")}, {"change", str(debug_string(m))}}));
    }
  }

  // Numbering waits until the event maps are complete, because last_in_commit needs their count. A
  // commit whose mutations yield no event returns an empty vector, and its commit map is dropped.
  std::vector<ChangeEvent> out;
  out.reserve(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    ChangeEvent ev;
    // The largest index stands for the whole commit, so no event gets it.
    ev.index = i >= kWholeCommit ? kWholeCommit - 1 : static_cast<std::uint32_t>(i);
    ev.change_id = ChangeId{epoch, position, ev.index}.text();
    ev.position = position;
    // True for exactly one event of a non-empty result: of three events, the one at place 2.
    ev.last_in_commit = i + 1 == events.size();
    ev.commit = c.commit_map;
    // Must come before the move on the next line, as it reads type and id from the event map.
    ev.payload_parts = c.payload_parts(events[i]);
    ev.event = std::move(events[i]);
    out.push_back(std::move(ev));
  }
  return out;
}

}  // namespace qdb
