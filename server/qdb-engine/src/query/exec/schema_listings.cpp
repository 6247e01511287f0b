/*
 * Turns the database's index descriptions and constraint registry into text listings: two of three
 * columns (label, property, type) and two with a name for each entry. Each listing resolves
 * numeric ids to names through the view, gathers plain string rows, sorts them, and only then
 * wraps the cells as Values. The order therefore follows the visible text, not ids or the order in
 * which the registry is walked. The helpers in the unnamed namespace are shared, so a change to
 * how a name is resolved or joined shows in every listing.
 */
#include "query/exec/schema_listings.h"

#include <algorithm>

#include "db/database.h"
#include "db/schema.h"
#include "index/constraint_registry.h"
#include "index/property_type.h"
#include "index/secondary_index.h"

namespace qdb::exec {
namespace {

// Stands in for an id the view has no name for, so the entry is still listed and no null pointer
// is read.
constexpr std::string_view kUnnamed = "?";

std::string name_or_mark(const std::string* name) { return name != nullptr ? *name : std::string(kUnnamed); }

std::string label_text(const TxView& view, LabelId id) { return name_or_mark(view.label_name(id)); }
std::string type_text(const TxView& view, RelTypeId id) { return name_or_mark(view.rel_type_name(id)); }
std::string key_text(const TxView& view, PropKeyId id) { return name_or_mark(view.prop_key_name(id)); }

// The separator goes only between parts: a and b with ", " give "a, b", one part stays bare, and
// no parts give an empty string.
std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::vector<std::string> key_texts(const TxView& view, std::span<const PropKeyId> keys) {
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (const PropKeyId k : keys) out.push_back(key_text(view, k));
  return out;
}

// The token is a bare id whose meaning depends on the target, so the target must be tested before
// the id is wrapped; the wrong branch would look it up among the other kind of names.
std::string token_text(const TxView& view, const IndexDescription& d) {
  return d.target == IndexTarget::Relationships ? type_text(view, RelTypeId(d.token))
                                                : label_text(view, LabelId(d.token));
}

// Labels of a shared uniqueness group, byte order, so that one set of labels
// always reads the same.
std::vector<std::string> sorted_labels(const TxView& view, const std::set<LabelId>& labels) {
  // The set iterates in id order, so sorting has to wait until the names are resolved.
  std::vector<std::string> out;
  for (const LabelId l : labels) out.push_back(label_text(view, l));
  std::ranges::sort(out);
  return out;
}

// Three-text rows sorted on every column (std::string compares bytes as
// unsigned, which is byte order); stable, so the sets' order never shows.
QueryOutput text_rows(std::vector<std::string> columns, std::vector<std::vector<std::string>> rows) {
  std::ranges::stable_sort(rows);
  QueryOutput out;
  out.columns = std::move(columns);
  for (const auto& r : rows) {
    std::vector<Value> values;
    for (const std::string& t : r) values.push_back(Value::string(t));
    out.rows.push_back(std::move(values));
  }
  return out;
}

// Shared by both three-column listings. Their rows must supply exactly these cells in this order,
// since text_rows does not check a row's width.
std::vector<std::string> show_columns() { return {"label", "property", "type"}; }

}  // namespace

QueryOutput show_indexes_rows(const TxView& view) {
  std::vector<std::vector<std::string>> rows;
  for (const IndexDescription& d : view.database().schema().indexes()) {
    // Full-text, vector, point and spatial indexes have listings of their own.
    if (!d.show_type) continue;
    // A composite index is one row: keys a and b share the property cell as "a, b", in the index's
    // own key order.
    rows.push_back({token_text(view, d), joined(key_texts(view, d.keys), ", "), std::string(*d.show_type)});
  }
  return text_rows(show_columns(), std::move(rows));
}

QueryOutput show_constraints_rows(const TxView& view) {
  const ConstraintRegistry& c = view.database().constraints();
  std::vector<std::vector<std::string>> rows;
  // The three pair sets differ only in the kind text, so each entry becomes one row through the
  // same code.
  const auto pairs = [&](const ConstraintRegistry::PairSet& set, std::string_view kind) {
    for (const LabelPropKey& k : set) rows.push_back({label_text(view, k.label), key_text(view, k.prop), std::string(kind)});
  };
  pairs(c.unique(), kUniqueKindName);
  pairs(c.existence(), kExistenceKindName);
  pairs(c.element_unique(), kElementUniqueKindName);
  for (const CompositeIndexKey& k : c.node_key()) {
    rows.push_back({label_text(view, k.label), joined(key_texts(view, k.props), ", "), std::string(kNodeKeyKindName)});
  }
  // Keyed by property with a set of labels: labels B and A sharing property p give one row, "A|B"
  // and "p".
  for (const auto& [key, labels] : c.group_unique()) {
    rows.push_back({joined(sorted_labels(view, labels), "|"), key_text(view, key), std::string(kGroupUniqueKindName)});
  }
  for (const auto& [k, type] : c.node_property_types()) {
    rows.push_back({label_text(view, k.label), key_text(view, k.prop), node_property_type_kind_name(type)});
  }
  // The relationship type goes in the label column; the kind text tells these rows from node ones.
  for (const auto& [k, type] : c.rel_property_types()) {
    rows.push_back({type_text(view, k.type), key_text(view, k.prop), rel_property_type_kind_name(type)});
  }
  return text_rows(show_columns(), std::move(rows));
}

// Unlike show_indexes_rows, this lists each index description, including those without a
// show_type.
ProcedureOutput db_indexes_output(const TxView& view) {
  struct IndexRow {
    std::string name;
    std::string type;
    std::string entity;
    std::vector<std::string> tokens;
    std::vector<std::string> properties;
    // The defaulted comparison follows declaration order, so rows sort by name, then type, entity,
    // tokens and properties. Reordering the fields would reorder the listing.
    auto operator<=>(const IndexRow&) const = default;
  };
  std::vector<IndexRow> rows;
  for (const IndexDescription& d : view.database().schema().indexes()) {
    const std::string token = token_text(view, d);
    std::vector<std::string> props = key_texts(view, d.keys);
    // Kinds without a declared name are named by kind, token and keys.
    std::string name = d.name ? *d.name : fmt::format("{}_{}_{}", d.name_prefix, token, joined(props, "_"));
    // The properties are moved out only here, after a generated name has been joined from them.
    rows.push_back(IndexRow{std::move(name), std::string(d.listing_type),
                            d.target == IndexTarget::Relationships ? "RELATIONSHIP" : "NODE", {token},
                            std::move(props)});
  }
  std::ranges::stable_sort(rows);
  // Keeps tokens and properties as list values, so keys a and b stay two entries and not one
  // joined text.
  const auto texts = [](const std::vector<std::string>& v) {
    std::vector<Value> out;
    for (const std::string& t : v) out.push_back(Value::string(t));
    return Value::list(std::move(out));
  };
  ProcedureOutput out;
  out.columns = {"name", "type", "entityType", "labelsOrTypes", "properties"};
  for (const IndexRow& r : rows) {
    out.rows.push_back({Value::string(r.name), Value::string(r.type), Value::string(r.entity), texts(r.tokens),
                        texts(r.properties)});
  }
  return out;
}

// Walks the same seven registry collections as show_constraints_rows, so a constraint kind added
// to one belongs in the other too. Names are built here from a kind prefix, the label or type, and
// the properties.
ProcedureOutput db_constraints_output(const TxView& view) {
  const ConstraintRegistry& c = view.database().constraints();
  std::vector<std::pair<std::string, std::string>> rows;
  // Label L with property p gives the name "constraint_L_p" and the description "CONSTRAINT ON (
  // n:L ) ASSERT (n.p) IS UNIQUE".
  for (const LabelPropKey& k : c.unique()) {
    const std::string l = label_text(view, k.label), p = key_text(view, k.prop);
    rows.emplace_back(fmt::format("constraint_{}_{}", l, p), fmt::format("CONSTRAINT ON ( n:{} ) ASSERT (n.{}) IS UNIQUE", l, p));
  }
  for (const LabelPropKey& k : c.existence()) {
    const std::string l = label_text(view, k.label), p = key_text(view, k.prop);
    rows.emplace_back(fmt::format("existence_{}_{}", l, p),
                      fmt::format("CONSTRAINT ON ( n:{} ) ASSERT (n.{}) IS NOT NULL", l, p));
  }
  for (const LabelPropKey& k : c.element_unique()) {
    const std::string l = label_text(view, k.label), p = key_text(view, k.prop);
    rows.emplace_back(fmt::format("element_unique_{}_{}", l, p),
                      fmt::format("CONSTRAINT ON ( n:{} ) ASSERT EACH (n.{}) IS UNIQUE", l, p));
  }
  for (const CompositeIndexKey& k : c.node_key()) {
    const std::string l = label_text(view, k.label);
    const std::vector<std::string> props = key_texts(view, k.props);
    // The description needs each key qualified, while the name takes them bare: keys a and b on L
    // give "(n.a, n.b)" and "node_key_L_a_b".
    std::vector<std::string> qualified;
    for (const std::string& p : props) qualified.push_back("n." + p);
    rows.emplace_back(fmt::format("node_key_{}_{}", l, joined(props, "_")),
                      fmt::format("CONSTRAINT ON ( n:{} ) ASSERT ({}) IS NODE KEY", l, joined(qualified, ", ")));
  }
  for (const auto& [key, labels] : c.group_unique()) {
    // Sorted once and used for both texts, so name and description agree on label order: "A_B" in
    // the name, "A|B" in the description.
    const std::vector<std::string> ls = sorted_labels(view, labels);
    const std::string p = key_text(view, key);
    rows.emplace_back(fmt::format("group_unique_{}_{}", joined(ls, "_"), p),
                      fmt::format("CONSTRAINT ON ( n:{} ) ASSERT (n.{}) IS UNIQUE", joined(ls, "|"), p));
  }
  for (const auto& [k, type] : c.node_property_types()) {
    const std::string l = label_text(view, k.label), p = key_text(view, k.prop);
    rows.emplace_back(fmt::format("type_{}_{}", l, p),
                      fmt::format("CONSTRAINT ON ( n:{} ) ASSERT (n.{}) IS :: {}", l, p, property_type_name(type)));
  }
  // The prefix keeps these apart from node type constraints: the same token T and property p give
  // "rel_type_T_p" here and "type_T_p" above.
  for (const auto& [k, type] : c.rel_property_types()) {
    const std::string t = type_text(view, k.type), p = key_text(view, k.prop);
    rows.emplace_back(fmt::format("rel_type_{}_{}", t, p),
                      fmt::format("CONSTRAINT ON ()-[ r:{} ]-() ASSERT (r.{}) IS :: {}", t, p, property_type_name(type)));
  }
  // Pairs compare by name, then description, so the prefixes decide how kinds are grouped:
  // "element_unique_" rows come before "existence_" rows although they were gathered later.
  std::ranges::stable_sort(rows);
  ProcedureOutput out;
  out.columns = {"name", "description"};
  for (auto& [name, description] : rows) out.rows.push_back({Value::string(name), Value::string(description)});
  return out;
}

}  // namespace qdb::exec
