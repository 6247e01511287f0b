// create_elements.h: the mutations that make one node or relationship in
// the open unit, with its labels, type and property keys found through the
// caller's lookup. Database::create_node and create_rel look each name up
// in turn; a batch creating many alike keeps them for the batch.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "db/database.h"
#include "db/fresh_writes.h"
#include "db/key_tuples.h"
#include "store/graph.h"

namespace qdb {

// Finds a name's id, defining the name when new.
template <class T>
concept TokenLookup = requires(T& t, std::string_view name) {
  { t.label(name) } -> std::same_as<Result<LabelId>>;
  { t.rel_type(name) } -> std::same_as<Result<RelTypeId>>;
  { t.prop_key(name) } -> std::same_as<Result<PropKeyId>>;
};

// Every name looked up in the database's token tables.
struct DatabaseTokenLookup {
  Database& db;
  Result<LabelId> label(std::string_view name) { return db.label_or_define(name); }
  Result<RelTypeId> rel_type(std::string_view name) { return db.rel_type_or_define(name); }
  Result<PropKeyId> prop_key(std::string_view name) { return db.prop_key_or_define(name); }
};

namespace detail {
// A value of a list the caller keeps is copied into its mutation; one of a
// list handed over is moved.
inline const Value& handed_value(const Value& v) { return v; }
inline Value&& handed_value(Value& v) { return std::move(v); }

// Whether no key is given twice: a repeat is a write over the first.
template <class Props>
bool keys_distinct(const Props& properties) {
  for (auto it = properties.begin(); it != properties.end(); ++it) {
    for (auto before = properties.begin(); before != it; ++before) {
      if (before->first == it->first) return false;
    }
  }
  return true;
}

// A one-step create's properties under their key ids (at most
// kFreshRelKeys, which the caller checked).
using KeyedProperties = InlineVec<std::pair<PropKeyId, Value>, FreshWrites::kFreshRelKeys>;
template <TokenLookup Tokens, class Props>
Result<> key_properties(Tokens& tokens, Props& properties, KeyedProperties& out) {
  for (auto& [key, value] : properties) out.emplace_back(QDB_TRY(tokens.prop_key(key)), handed_value(value));
  return {};
}

// The labels or keys a create wrote so far, to tell a first write (which
// Database::record_fresh_write may take) from a repeat of a name given
// twice (which reads what the first wrote). Past the first kTracked names
// every write is taken as a repeat: reading is always right.
template <class Id>
class FirstWrites {
 public:
  bool first(Id id) {
    if (n_ == kTracked || std::find(seen_.begin(), seen_.begin() + n_, id) != seen_.begin() + n_) return false;
    seen_[n_++] = id;
    return true;
  }

 private:
  static constexpr std::size_t kTracked = 16;
  std::array<Id, kTracked> seen_;
  std::size_t n_ = 0;
};
}  // namespace detail

// `Props` is a PropertyList, const or not.
template <TokenLookup Tokens, class Props>
Result<NodeId> record_new_node(Database& db, Tokens& tokens, const std::vector<std::string>& labels,
                               Props& properties) {
  // Refused before anything is recorded.
  for (const auto& [key, value] : properties) QDB_TRY(check_not_nan(value, key));
  FreshWrites fresh = db.fresh_writes();
  if (fresh.takes_fresh_nodes() && labels.size() <= FreshWrites::kFreshNodeLabels &&
      properties.size() <= FreshWrites::kFreshRelKeys && detail::keys_distinct(properties) &&
      std::ranges::all_of(properties, [](const auto& p) { return FreshWrites::takes_fresh_node_value(p.second); })) {
    // A label named twice is added once.
    std::array<LabelId, FreshWrites::kFreshNodeLabels> ids;
    std::size_t n_labels = 0;
    for (const std::string& name : labels) {
      const LabelId label = QDB_TRY(tokens.label(name));
      if (std::find(ids.begin(), ids.begin() + n_labels, label) == ids.begin() + n_labels) ids[n_labels++] = label;
    }
    detail::KeyedProperties keyed;
    QDB_TRY(detail::key_properties(tokens, properties, keyed));
    return fresh.record_fresh_node(std::span(ids.data(), n_labels), keyed.span());
  }
  const NodeId id = db.graph().next_node_id();
  QDB_TRY(db.record_mutation(Mutation(Mutation::CreateNode{id})));
  // The node was made just now, by this unit: it has no label and no
  // property until these writes give it one, the labels first.
  detail::FirstWrites<LabelId> labelled;
  for (const std::string& name : labels) {
    const LabelId label = QDB_TRY(tokens.label(name));
    Mutation add(Mutation::AddLabel{id, label});
    QDB_TRY(labelled.first(label) ? fresh.record_fresh_write(std::move(add)) : db.record_mutation(std::move(add)));
  }
  detail::FirstWrites<PropKeyId> written;
  for (auto& [key, value] : properties) {
    const PropKeyId k = QDB_TRY(tokens.prop_key(key));
    Mutation set(Mutation::SetNodeProp{id, k, detail::handed_value(value)});
    QDB_TRY(written.first(k) ? fresh.record_fresh_write(std::move(set)) : db.record_mutation(std::move(set)));
  }
  return id;
}

template <TokenLookup Tokens, class Props>
Result<RelId> record_new_rel(Database& db, Tokens& tokens, std::string_view type, NodeId source, NodeId target,
                             Props& properties) {
  // Refused before anything is recorded.
  for (const auto& [key, value] : properties) QDB_TRY(check_not_nan(value, key));
  const RelTypeId t = QDB_TRY(tokens.rel_type(type));
  FreshWrites fresh = db.fresh_writes();
  if (fresh.takes_fresh_rels() && properties.size() <= FreshWrites::kFreshRelKeys &&
      detail::keys_distinct(properties)) {
    detail::KeyedProperties keyed;
    QDB_TRY(detail::key_properties(tokens, properties, keyed));
    return fresh.record_fresh_rel(t, source, target, keyed.span());
  }
  QDB_TRY(fresh.finish_fresh_rels());  // what is written below reads the graph
  const RelId id = db.graph().next_rel_id();
  QDB_TRY(db.record_mutation(Mutation(Mutation::CreateRel{id, t, source, target})));
  detail::FirstWrites<PropKeyId> written;
  for (auto& [key, value] : properties) {
    const PropKeyId k = QDB_TRY(tokens.prop_key(key));
    Mutation set(Mutation::SetRelProp{id, k, detail::handed_value(value)});
    QDB_TRY(written.first(k) ? fresh.record_fresh_write(std::move(set), t) : db.record_mutation(std::move(set)));
  }
  return id;
}

}  // namespace qdb
