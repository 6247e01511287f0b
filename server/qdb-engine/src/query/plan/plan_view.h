// plan_view.h: what the node seek planner reads of one database: its token
// tables, the index sets of the kinds it seeks, the constraint registry, and
// the graph as one reader sees it (label counts, the node count). A PlanView
// borrows all of them; it is used under the database's shared access and
// holds no lock of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "index/composite_index.h"
#include "index/composite_range_index.h"
#include "index/constraint_registry.h"
#include "index/element_index.h"
#include "index/hash_index.h"
#include "index/range_index.h"
#include "query/plan/plan_graph.h"
#include "value/ids.h"

namespace qdb {

// The database's token name tables, both ways.
class DatabaseTokens {
 public:
  virtual ~DatabaseTokens() = default;
  virtual std::optional<LabelId> label_id(std::string_view name) const = 0;
  virtual std::optional<PropKeyId> prop_key_id(std::string_view name) const = 0;
  // None for an id at or beyond the table's length.
  virtual std::optional<std::string_view> label_name(LabelId id) const = 0;
  virtual std::optional<std::string_view> prop_key_name(PropKeyId id) const = 0;
};

// Token tables held in two vectors and two maps: ids are positions.
class TokenNameTables final : public DatabaseTokens {
 public:
  // The id of the name, assigned when new.
  LabelId add_label(std::string_view name) { return LabelId(add(labels_, label_ids_, name)); }
  PropKeyId add_prop_key(std::string_view name) { return PropKeyId(add(keys_, key_ids_, name)); }

  std::optional<LabelId> label_id(std::string_view name) const override {
    auto it = label_ids_.find(name);
    if (it == label_ids_.end()) return std::nullopt;
    return LabelId(it->second);
  }
  std::optional<PropKeyId> prop_key_id(std::string_view name) const override {
    auto it = key_ids_.find(name);
    if (it == key_ids_.end()) return std::nullopt;
    return PropKeyId(it->second);
  }
  std::optional<std::string_view> label_name(LabelId id) const override {
    if (id.value >= labels_.size()) return std::nullopt;
    return labels_[id.value];
  }
  std::optional<std::string_view> prop_key_name(PropKeyId id) const override {
    if (id.value >= keys_.size()) return std::nullopt;
    return keys_[id.value];
  }

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using IdMap = std::unordered_map<std::string, std::uint32_t, NameHash, std::equal_to<>>;

  static std::uint32_t add(std::vector<std::string>& names, IdMap& ids, std::string_view name) {
    if (auto it = ids.find(name); it != ids.end()) return it->second;
    const auto id = static_cast<std::uint32_t>(names.size());
    names.emplace_back(name);
    ids.emplace(std::string(name), id);
    return id;
  }

  std::vector<std::string> labels_;
  std::vector<std::string> keys_;
  IdMap label_ids_;
  IdMap key_ids_;
};

// The index sets and constraints a plan consults.
struct SeekIndexSets {
  const HashIndexSet& hash;
  const RangeIndexSet& range;
  const CompositeIndexSet& composite;
  const CompositeRangeIndexSet& composite_range;
  const ElementIndexSet& element;
  const ConstraintRegistry& constraints;
};

class PlanView {
 public:
  PlanView(const PlanGraph& graph, const DatabaseTokens& tokens, SeekIndexSets indexes)
      : graph_(graph), tokens_(tokens), indexes_(indexes) {}

  const PlanGraph& graph() const { return graph_; }
  const DatabaseTokens& tokens() const { return tokens_; }
  const SeekIndexSets& indexes() const { return indexes_; }

  std::uint64_t label_count(LabelId label) const { return graph_.label_count(label); }
  std::uint64_t node_count() const { return graph_.node_count(); }

 private:
  const PlanGraph& graph_;
  const DatabaseTokens& tokens_;
  SeekIndexSets indexes_;
};

}  // namespace qdb
