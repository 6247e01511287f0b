/*
 * Builds the three metadata answers; call_metadata_procedure checks the name and options and then
 * picks one builder. The property and schema answers share Scan: its first_pass must run first,
 * since it fills the entries keyed by label or relationship type, and a second walk over the
 * relationships then adds what depends on both ends. The stats answer goes another way and counts
 * by numeric id, turning ids into names once the totals are complete. In each path a step counter
 * leads to check_query_control, and an error from there or from a read ends the call without a
 * partial answer.
 */
#include "query/exec/procedures/metadata.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "db/database.h"
#include "index/constraint_registry.h"
#include "index/hash_index.h"
#include "index/range_index.h"
#include "query/control/query_control.h"
#include "query/exec/procedures/id_listings.h"
#include "query/procedures/procedure_args.h"

namespace qdb::exec {
namespace {

// Sums up one property key within one entry. Scan::observe updates the fields together, so
// `type_names` is not empty once a value was seen, and `distinct` is at most as large as
// `occurrences`; the two are equal just when no value repeats.
struct PropertyStats {
  std::unordered_set<Value, ValueHash, ValueEq> distinct;
  std::uint64_t occurrences = 0;
  std::set<std::string> type_names;
  bool list = false;
};

// Collects what is known of one label or one relationship type. `labels` gathers the labels found
// together on the entry's nodes, its own included, and stays empty for a relationship type.
// `relationships` is filled by meta_schema after first_pass, with one summary map per type.
struct ElementStats {
  std::uint64_t count = 0;
  std::set<std::string> labels;
  std::map<std::string, PropertyStats> properties;
  std::map<std::string, Value> relationships;
};

// (element type, name): "node" sorts before "relationship".
using EntryKey = std::pair<std::string, std::string>;
using CountMap = std::map<std::string, std::uint64_t>;

// Totals for one pair of start label and relationship type. The two maps count relationships per
// node id, so their sizes are the numbers of different start and end nodes, and a count above 1 in
// `per_start` shows a node with several such relationships.
struct RelTypeStats {
  std::uint64_t count = 0;
  std::map<std::uint64_t, std::uint64_t> per_start;
  std::map<std::uint64_t, std::uint64_t> per_end;
  std::set<std::string> end_labels;
};

// The statement's cancellation and deadline are read every so many values.
constexpr std::uint64_t kControlStride = 1024;

// Walks the view and keeps totals under (element type, name). A node with several labels counts in
// full under each of them, so adding up the node entries can give more than the number of nodes.
// The view is held by reference and must outlive this object.
class Scan {
 public:
  Scan(const TxView& view, bool observe_properties) : view_(view), observe_(observe_properties) {}

  // The counter goes up before the test, so the first check falls on step 1024. The element loops
  // call this, and the property loop in observe does too, so an element with very many properties
  // cannot put off cancellation.
  Result<> tick() {
    if (++steps_ % kControlStride == 0) return check_query_control();
    return {};
  }

  // Ids for which the view has no name are left out, so the result can be shorter than the node's
  // label list, or empty.
  Result<std::vector<std::string>> label_names(NodeId node) {
    std::vector<std::string> out;
    for (const LabelId l : QDB_TRY(view_.node_labels(node))) {
      if (const std::string* name = view_.label_name(l)) out.push_back(*name);
    }
    return out;
  }

  // Adds one element's properties to an entry. For nodes it runs once per label, so a value on a
  // node labelled A and B is counted in both entries. A key without a name is passed over before
  // any field changes.
  Result<> observe(ElementStats& entry, const std::vector<std::pair<PropKeyId, Value>>& props) {
    for (const auto& [key, value] : props) {
      QDB_TRY(tick());
      const std::string* name = view_.prop_key_name(key);
      if (name == nullptr) continue;
      PropertyStats& p = entry.properties[*name];
      ++p.occurrences;
      if (value.is(Value::Kind::List)) p.list = true;
      p.type_names.emplace(meta_type_name(value));
      p.distinct.insert(value);
    }
    return {};
  }

  // Nodes once, relationships once: entries, label, type and pattern counts.
  Result<> first_pass(const std::vector<NodeId>& nodes, const std::vector<RelId>& rels) {
    for (const NodeId n : nodes) {
      QDB_TRY(tick());
      const std::vector<std::string> labels = QDB_TRY(label_names(n));
      // An unlabelled node has no entry to belong to, so it adds nothing here; its relationships
      // are still counted in the loop below.
      if (labels.empty()) continue;
      std::vector<std::pair<PropKeyId, Value>> props;
      // Read once per node, ahead of the label loop, and then shared by all its labels.
      if (observe_) props = QDB_TRY(node_properties_map(view_, n));
      for (const std::string& l : labels) {
        ++label_counts[l];
        ElementStats& e = entries[{"node", l}];
        ++e.count;
        // The whole label set goes in, so nodes :A:B and :A:C leave the entry A with {A, B, C};
        // meta_schema takes the entry's own name out again.
        e.labels.insert(labels.begin(), labels.end());
        QDB_TRY(observe(e, props));
      }
    }
    for (const RelId r : rels) {
      QDB_TRY(tick());
      // A relationship without a record or without a type name is dropped before it touches a
      // total.
      const std::optional<RelRecord> rec = QDB_TRY(view_.rel_record(r));
      if (!rec) continue;
      const std::string* type = view_.rel_type_name(rec->type);
      if (type == nullptr) continue;
      ++type_counts[*type];
      ElementStats& e = entries[{"relationship", *type}];
      ++e.count;
      if (observe_) QDB_TRY(observe(e, QDB_TRY(rel_properties_map(view_, r))));
      ++pattern_counts[fmt::format(":{}", *type)];
      for (const std::string& l : QDB_TRY(label_names(rec->source))) {
        ++pattern_counts[fmt::format("({})-[:{}]->()", l, *type)];
      }
      for (const std::string& l : QDB_TRY(label_names(rec->target))) {
        ++pattern_counts[fmt::format("()-[:{}]->({})", *type, l)];
      }
    }
    return {};
  }

  // `indexed`, `unique` and `existence` come from the database's index and constraint registries,
  // not from the values seen. Those lookups are made for node entries, so a relationship type
  // reports false for all three.
  Value schema_map(const EntryKey& entry, const std::string& key, const PropertyStats& p) const {
    bool indexed = false;
    bool unique = false;
    bool existence = false;
    if (entry.first == "node") {
      const auto label = view_.label_id(entry.second);
      const auto prop = view_.prop_key_id(key);
      if (label && prop) {
        const Database& db = view_.database();
        indexed = db.hash_indexes().has_hash_index(*label, *prop) || db.range_indexes().has_range_index(*label, *prop);
        unique = db.constraints().has_unique(*label, *prop);
        existence = db.constraints().has_existence(*label, *prop);
      }
    }
    // A key whose values share one type name reports that name; INTEGER on one node and FLOAT on
    // another make two names and so ANY.
    const std::string type = p.type_names.size() == 1 ? *p.type_names.begin() : "ANY";
    return Value::map(ValueMap({{"array", Value::boolean(p.list)},
                                {"existence", Value::boolean(existence)},
                                {"indexed", Value::boolean(indexed)},
                                {"type", Value::string(type)},
                                {"unique", Value::boolean(unique)}}));
  }

  Value properties_map(const EntryKey& key, const ElementStats& e) const {
    std::vector<MapEntry> out;
    for (const auto& [name, p] : e.properties) out.push_back({name, schema_map(key, name, p)});
    return Value::map(ValueMap(std::move(out)));
  }

  std::map<EntryKey, ElementStats> entries;
  CountMap label_counts;
  CountMap type_counts;
  CountMap pattern_counts;

 private:
  const TxView& view_;
  bool observe_;
  std::uint64_t steps_ = 0;
};

Value count_map(const CountMap& counts) {
  std::vector<MapEntry> out;
  out.reserve(counts.size());
  // The totals are unsigned while the engine's integer takes a signed 64-bit number, hence the
  // cast.
  for (const auto& [k, n] : counts) out.push_back({k, Value::integer(static_cast<std::int64_t>(n))});
  return Value::map(ValueMap(std::move(out)));
}

// `except` lets an entry leave its own name out of the list of labels found with it; the set
// already keeps names sorted and single.
Value string_list(const std::set<std::string>& names, std::string_view except = {}) {
  std::vector<Value> out;
  for (const std::string& s : names) {
    if (s != except) out.push_back(Value::string(s));
  }
  return Value::list(std::move(out));
}

Value int_value(std::uint64_t n) { return Value::integer(static_cast<std::int64_t>(n)); }

// Relationships by type, and by (start label set, type) and (type, end label
// set); `node_set` gives each node id's label set (0: none).
template <class SetIndex, class Tick>
Result<> count_rel_patterns(const TxView& view, const std::vector<RelId>& rels, const std::vector<SetIndex>& node_set,
                            std::vector<std::uint64_t>& type_count,
                            std::unordered_map<std::uint64_t, std::uint64_t>& starts,
                            std::unordered_map<std::uint64_t, std::uint64_t>& ends, Tick& tick) {
  // Packs two 32-bit ids into one map key, the first in the upper half: set 3 and type 5 give 3 *
  // 2^32 + 5 = 12884901893. The order differs by map, (set, type) in `starts` and (type, set) in
  // `ends`, and the unpacking in meta_stats must match it.
  const auto key = [](std::uint64_t a, std::uint64_t b) { return a << 32 | b; };
  // The last pair seen of each, since relationships of one node come together.
  std::uint64_t last_start = ~std::uint64_t{0};
  // All ones would need both halves at their 32-bit maximum, so no ordinary pair equals it, and
  // the first labelled end does a map lookup before its slot pointer is used.
  std::uint64_t last_end = ~std::uint64_t{0};
  // Pointers to the counters remain valid when std::unordered_map grows, so a slot can be kept
  // across later insertions; an iterator could not.
  std::uint64_t* start_slot = nullptr;
  std::uint64_t* end_slot = nullptr;
  const std::uint64_t bound = node_set.size();
  for (const RelId r : rels) {
    QDB_TRY(tick());
    const std::optional<RelRecord> rec = QDB_TRY(view.rel_record(r));
    if (!rec) continue;
    const std::uint32_t t = rec->type.value;
    // The table grows to the highest type id seen so far; gaps stay 0 and meta_stats skips them.
    if (t >= type_count.size()) type_count.resize(t + 1, 0);
    ++type_count[t];
    // An end whose id lies past the table counts as set 0, the same as an unlabelled node, and so
    // has no pattern count on its side.
    const std::uint32_t s = rec->source.value < bound ? node_set[rec->source.value] : 0;
    const std::uint32_t e = rec->target.value < bound ? node_set[rec->target.value] : 0;
    if (s != 0) {
      // The map is searched only when the pair changes: three relationships in a row from set 3
      // with type 5 cost one lookup and three increments.
      if (key(s, t) != last_start) {
        last_start = key(s, t);
        start_slot = &starts[last_start];
      }
      ++*start_slot;
    }
    if (e != 0) {
      if (key(t, e) != last_end) {
        last_end = key(t, e);
        end_slot = &ends[last_end];
      }
      ++*end_slot;
    }
  }
  return {};
}

// Counts by token id first, names at the end: a node's label set is kept
// once per distinct set, so each relationship's patterns cost two array
// reads rather than two label reads and three formatted names. The counts
// do not depend on the scan order, so the store's order is used as is.
Result<ProcedureOutput> meta_stats(const TxView& view) {
  std::vector<NodeId> nodes;
  std::vector<RelId> rels;
  view.node_ids(nodes);
  view.rel_ids(rels);
  std::uint64_t bound = 0;
  // One past the highest node id, so that an id can index the table directly; with no nodes it
  // stays 0 and the table is empty.
  for (const NodeId n : nodes) bound = std::max(bound, n.value + 1);
  // Set 0 is the empty set.
  std::vector<std::uint32_t> node_set(bound, 0);
  // Starts with one empty entry to occupy number 0, so the first real set gets number 1.
  std::vector<std::vector<LabelId>> sets(1);
  // The same labels listed in another order would get a second number; the totals would still come
  // out the same, as they are summed per label name at the end.
  std::map<std::vector<LabelId>, std::uint32_t> set_of;
  std::vector<std::uint64_t> label_count;
  std::uint64_t steps = 0;
  const auto tick = [&]() -> Result<> {
    if (++steps % kControlStride == 0) return check_query_control();
    return {};
  };
  for (const NodeId n : nodes) {
    QDB_TRY(tick());
    std::vector<LabelId> labels = QDB_TRY(view.node_labels(n));
    if (labels.empty()) continue;
    for (const LabelId l : labels) {
      if (l.value >= label_count.size()) label_count.resize(l.value + 1, 0);
      ++label_count[l.value];
    }
    // The new number is the current size of `sets`, and the push that follows puts the set at just
    // that index, so the two structures stay in step. `labels` may have been moved into the map by
    // then, which is why the copy is taken from the map's key.
    auto [it, fresh] = set_of.try_emplace(std::move(labels), static_cast<std::uint32_t>(sets.size()));
    if (fresh) sets.push_back(it->first);
    node_set[n.value] = it->second;
  }
  std::vector<std::uint64_t> type_count;
  // Per (start set, type) and (type, end set).
  std::unordered_map<std::uint64_t, std::uint64_t> starts;
  std::unordered_map<std::uint64_t, std::uint64_t> ends;
  // The relationship pass reads two random entries of the node table per
  // relationship; a table of bytes, when the sets allow it, stays in cache.
  if (sets.size() <= 256) {
    // With at most 256 sets the highest number is 255, so a byte holds each one without loss; from
    // 257 sets on the wide table is used.
    std::vector<std::uint8_t> narrow(node_set.begin(), node_set.end());
    node_set = {};
    QDB_TRY(count_rel_patterns(view, rels, narrow, type_count, starts, ends, tick));
  } else {
    QDB_TRY(count_rel_patterns(view, rels, node_set, type_count, starts, ends, tick));
  }
  CountMap labels_by_name;
  for (std::size_t l = 0; l < label_count.size(); ++l) {
    // Label ids that no node carries have count 0 and are left out of the answer, as are ids
    // without a name.
    if (label_count[l] == 0) continue;
    if (const std::string* name = view.label_name(LabelId(static_cast<std::uint32_t>(l)))) labels_by_name[*name] += label_count[l];
  }
  CountMap types_by_name;
  CountMap patterns;
  for (std::size_t t = 0; t < type_count.size(); ++t) {
    if (type_count[t] == 0) continue;
    if (const std::string* name = view.rel_type_name(RelTypeId(static_cast<std::uint32_t>(t)))) {
      types_by_name[*name] += type_count[t];
      // The total for the type whatever its ends carry, so relationships between unlabelled nodes
      // are included.
      patterns[fmt::format(":{}", *name)] += type_count[t];
    }
  }
  // Turns set counts into label counts: a set {A, B} that starts 4 relationships of type R adds 4
  // to (A)-[:R]->() and 4 to (B)-[:R]->(). `start_side` says which half of the key holds the set.
  const auto spread = [&](const std::unordered_map<std::uint64_t, std::uint64_t>& counts, bool start_side) {
    for (const auto& [k, n] : counts) {
      const auto set = static_cast<std::uint32_t>(start_side ? k >> 32 : k & 0xffffffffu);
      const auto type = static_cast<std::uint32_t>(start_side ? k & 0xffffffffu : k >> 32);
      const std::string* type_name = view.rel_type_name(RelTypeId(type));
      if (type_name == nullptr) continue;
      for (const LabelId l : sets[set]) {
        const std::string* label = view.label_name(l);
        if (label == nullptr) continue;
        // Added rather than assigned, because different sets can contain the same label: {A} with
        // 2 and {A, B} with 4 give 6 for A.
        patterns[start_side ? fmt::format("({})-[:{}]->()", *label, *type_name)
                            : fmt::format("()-[:{}]->({})", *type_name, *label)] += n;
      }
    }
  };
  spread(starts, true);
  spread(ends, false);
  const Database& db = view.database();
  static constexpr std::array<std::string_view, 9> kColumns = {
      "labelCount", "relTypeCount", "propertyKeyCount", "nodeCount", "relCount",
      "labels",     "relTypes",     "relTypesCount",    "stats"};
  // Values in the order of kColumns, with the last column still to come. The label and property
  // key counts are the sizes of the database's name lists, while the relationship type count
  // covers just the types met in this scan.
  std::vector<Value> row = {int_value(db.label_names().size()), int_value(types_by_name.size()),
                            int_value(db.prop_key_names().size()), int_value(nodes.size()),
                            int_value(rels.size()), count_map(labels_by_name),
                            count_map(patterns), count_map(types_by_name)};
  std::vector<MapEntry> stats;
  // Pairs the eight values with their names before the map is appended to the row, so `stats`
  // repeats the other columns and does not contain itself.
  for (std::size_t i = 0; i < row.size(); ++i) stats.push_back({std::string(kColumns[i]), row[i]});
  row.push_back(Value::map(ValueMap(std::move(stats))));
  ProcedureOutput out;
  out.columns.assign(kColumns.begin(), kColumns.end());
  out.rows.push_back(std::move(row));
  return out;
}

// Emits the property rows first, ordered by element type, name and key, then one row per start
// label and relationship type. Both kinds fill the same fourteen columns, so a change to the
// columns must be made in both push_back calls.
Result<ProcedureOutput> meta_data(const TxView& view) {
  const std::vector<NodeId> nodes = all_node_ids_sorted(view);
  const std::vector<RelId> rels = all_rel_ids_sorted(view);
  Scan scan(view, true);
  QDB_TRY(scan.first_pass(nodes, rels));
  ProcedureOutput out;
  out.columns = {"label", "property", "count",  "unique", "index",       "existence",  "type",
                 "array", "sample",   "left",   "right",  "other",       "otherLabels", "elementType"};
  for (const auto& [key, e] : scan.entries) {
    for (const auto& [name, p] : e.properties) {
      const Value m = scan.schema_map(key, name, p);
      const ValueMap& mm = m.as_map();
      // The unique column tells whether the values seen are all different, not whether a
      // constraint exists: ages 30, 30 and 41 give 3 occurrences, 2 distinct values and so false.
      // The index and existence columns do come from the registries, through schema_map.
      out.rows.push_back({Value::string(key.second), Value::string(name), int_value(p.occurrences),
                          Value::boolean(p.distinct.size() == p.occurrences), *mm.find("indexed"),
                          *mm.find("existence"), *mm.find("type"), Value::boolean(p.list), Value::null(),
                          Value::integer(0), Value::integer(0), Value::list({}), Value::list({}),
                          Value::string(key.first)});
    }
  }
  std::map<std::pair<std::string, std::string>, RelTypeStats> by_pattern;
  for (const RelId r : rels) {
    QDB_TRY(scan.tick());
    const std::optional<RelRecord> rec = QDB_TRY(view.rel_record(r));
    if (!rec) continue;
    const std::string* type = view.rel_type_name(rec->type);
    if (type == nullptr) continue;
    const std::vector<std::string> starts = QDB_TRY(scan.label_names(rec->source));
    // Rows are named after a start label, so a relationship from an unlabelled node has no row.
    // One that leads to an unlabelled node is counted and just adds nothing to `end_labels`.
    if (starts.empty()) continue;
    const std::vector<std::string> ends = QDB_TRY(scan.label_names(rec->target));
    for (const std::string& l : starts) {
      RelTypeStats& s = by_pattern[{l, *type}];
      ++s.count;
      ++s.per_start[rec->source.value];
      ++s.per_end[rec->target.value];
      s.end_labels.insert(ends.begin(), ends.end());
    }
  }
  for (const auto& [key, s] : by_pattern) {
    bool repeated = false;
    // True once one start node has two or more relationships of this type; it becomes the array
    // column.
    for (const auto& [n, c] : s.per_start) repeated = repeated || c > 1;
    // The left and right columns are whole-number averages: 7 relationships from 3 start nodes to
    // 7 end nodes give 7 / 3 = 2 and 7 / 7 = 1. A pattern exists only after a relationship was
    // added to it, so neither divisor is 0.
    out.rows.push_back({Value::string(key.first), Value::string(key.second), int_value(s.count),
                        Value::boolean(false), Value::boolean(false), Value::boolean(false),
                        Value::string("RELATIONSHIP"), Value::boolean(repeated), Value::null(),
                        int_value(s.count / s.per_start.size()), int_value(s.count / s.per_end.size()),
                        string_list(s.end_labels), Value::list({}), Value::string("node")});
  }
  return out;
}

// Folds one side of a relationship into the summary of its type.
void merge_summary(std::map<std::string, Value>& summaries, const std::string& type, std::string_view direction,
                   const std::vector<Value>& other_labels) {
  auto it = summaries.find(type);
  if (it == summaries.end()) {
    summaries.emplace(type, Value::map(ValueMap({{"count", Value::integer(1)},
                                                 {"direction", Value::string(direction)},
                                                 {"labels", Value::list(other_labels)}})));
    return;
  }
  // `old` refers to the map that the assignment below replaces, so the labels are copied out
  // before it.
  const ValueMap& old = it->second.as_map();
  // Once out, the direction stays out, and an in summary turns to out when an out side arrives. So
  // in remains only when every side folded so far was in.
  const bool was_out = old.find("direction")->as_string() == "out";
  std::vector<Value> labels(old.find("labels")->as_list().begin(), old.find("labels")->as_list().end());
  for (const Value& l : other_labels) {
    // Keeps labels in the order they were first met, without adding one that is already there.
    if (std::ranges::find(labels, l) == labels.end()) labels.push_back(l);
  }
  it->second = Value::map(ValueMap({{"count", Value::integer(old.find("count")->as_int() + 1)},
                                    {"direction", Value::string(was_out ? "out" : direction)},
                                    {"labels", Value::list(std::move(labels))}}));
}

Result<ProcedureOutput> meta_schema(const TxView& view) {
  const std::vector<NodeId> nodes = all_node_ids_sorted(view);
  const std::vector<RelId> rels = all_rel_ids_sorted(view);
  Scan scan(view, true);
  QDB_TRY(scan.first_pass(nodes, rels));
  // A second walk, since a node entry also needs the labels at the far end of its relationships.
  for (const RelId r : rels) {
    QDB_TRY(scan.tick());
    const std::optional<RelRecord> rec = QDB_TRY(view.rel_record(r));
    if (!rec) continue;
    const std::string* type = view.rel_type_name(rec->type);
    if (type == nullptr) continue;
    const std::vector<std::string> start = QDB_TRY(scan.label_names(rec->source));
    const std::vector<std::string> end = QDB_TRY(scan.label_names(rec->target));
    // Run once from each end: (:A)-[:R]->(:B) gives A a summary of R with direction out and labels
    // [B], and gives B one with direction in and labels [A].
    const auto side = [&](std::string_view direction, const std::vector<std::string>& own,
                          const std::vector<std::string>& other) {
      std::vector<Value> other_values;
      for (const std::string& l : other) other_values.push_back(Value::string(l));
      for (const std::string& l : own) merge_summary(scan.entries[{"node", l}].relationships, *type, direction, other_values);
    };
    side("out", start, end);
    side("in", end, start);
  }
  std::vector<MapEntry> value;
  for (auto& [key, e] : scan.entries) {
    std::vector<MapEntry> summaries;
    for (auto& [type, summary] : e.relationships) {
      const EntryKey rel_key{"relationship", type};
      // The property schema belongs to the type as a whole, so each label that touches the type
      // shows the same map, whichever nodes its own relationships join.
      const auto rel_entry = scan.entries.find(rel_key);
      ValueMap m = summary.as_map();
      m.set("properties", rel_entry == scan.entries.end() ? Value::map(ValueMap())
                                                          : scan.properties_map(rel_key, rel_entry->second));
      summaries.push_back({type, Value::map(std::move(m))});
    }
    std::string name = key.second;
    // Labels and types share one result map, so a type spelled like a label needs another key:
    // with a label Likes and a type Likes, the type becomes "Likes (RELATIONSHIP)" and the label
    // keeps the plain name.
    if (key.first == "relationship" && scan.entries.contains({"node", key.second})) {
      name = fmt::format("{} (RELATIONSHIP)", key.second);
    }
    // For a relationship type, labels and relationships come out empty, since those fields are
    // filled for node entries alone.
    value.push_back({std::move(name), Value::map(ValueMap({{"count", int_value(e.count)},
                                                           {"labels", string_list(e.labels, key.second)},
                                                           {"properties", scan.properties_map(key, e)},
                                                           {"relationships", Value::map(ValueMap(std::move(summaries)))},
                                                           {"type", Value::string(key.first)}}))});
  }
  ProcedureOutput out;
  out.columns = {"value"};
  out.rows.push_back({Value::map(ValueMap(std::move(value)))});
  return out;
}

}  // namespace

// Names the value's own kind and looks no deeper, so a list is LIST whatever it holds. Spatial is
// the one kind that needs the value as well, as its domain picks between two names.
std::string_view meta_type_name(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "NULL";
    case Value::Kind::Bool: return "BOOLEAN";
    case Value::Kind::Int: return "INTEGER";
    case Value::Kind::Float: return "FLOAT";
    case Value::Kind::String: return "STRING";
    case Value::Kind::Bytes: return "BYTES";
    case Value::Kind::List: return "LIST";
    case Value::Kind::Map: return "MAP";
    case Value::Kind::Point: return "POINT";
    case Value::Kind::Spatial:
      return v.as_spatial().domain == SpatialDomain::Geography ? "GEOGRAPHY" : "GEOMETRY";
    case Value::Kind::DateTime: return "DATETIME";
    case Value::Kind::Date: return "DATE";
    case Value::Kind::LocalTime: return "LOCALTIME";
    case Value::Kind::Time: return "TIME";
    case Value::Kind::LocalDateTime: return "LOCALDATETIME";
    case Value::Kind::Duration: return "DURATION";
    case Value::Kind::Decimal: return "DECIMAL";
    case Value::Kind::Table: return "TABLE";
  }
  return "ANY";
}

Result<ProcedureOutput> call_metadata_procedure(const TxView& view, std::string_view lower,
                                                std::span<const Value> args) {
  const bool stats = lower == "apoc.meta.stats";
  // The name is settled before the arguments, so an unknown name is reported as such and not as a
  // wrong argument count.
  if (!stats && lower != "apoc.meta.data" && lower != "apoc.meta.schema") {
    return Unexpected(query_error("unknown metadata procedure `{}`", lower));
  }
  QDB_TRY(check_arity(args.size(), 0, stats ? 0 : 1));
  if (!args.empty()) {
    const ValueMap* config = QDB_TRY(expect_map_arg(args[0]));
    static constexpr std::array<std::string_view, 1> kAllowed = {"sample"};
    QDB_TRY(reject_unknown_options(config, kAllowed));
    // A missing sample counts as -1 and passes; {sample: 100} is refused rather than ignored.
    if (QDB_TRY(config_integer(config, "sample", -1)) != -1) {
      return Unexpected(EngineError::query("metadata uses exact scans; sample must be -1"));
    }
  }
  if (stats) return meta_stats(view);
  if (lower == "apoc.meta.data") return meta_data(view);
  // The name check at the top leaves schema as the one name still possible.
  return meta_schema(view);
}

}  // namespace qdb::exec
