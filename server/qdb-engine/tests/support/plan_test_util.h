// plan_test_util.h: a database for the planner tests and benchmarks: token
// tables, in-memory index sets and constraints filled with known counts, and
// fixed label counts; and the parsing of a MATCH into its first node pattern
// and WHERE.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "query/parser/statement.h"
#include "query/plan/plan_view.h"

namespace qdb::testing {

class FixedCounts final : public PlanGraph {
 public:
  std::uint64_t label_count(LabelId label) const override {
    auto it = labels.find(label.value);
    return it == labels.end() ? 0 : it->second;
  }
  std::uint64_t node_count() const override { return nodes; }

  std::map<std::uint32_t, std::uint64_t> labels;
  std::uint64_t nodes = 0;
};

struct PlanDb {
  TokenNameTables tokens;
  HashIndexSet hash;
  RangeIndexSet range;
  CompositeIndexSet composite;
  CompositeRangeIndexSet composite_range;
  ElementIndexSet element;
  ConstraintRegistry constraints;
  FixedCounts counts;

  PlanView view() const {
    return PlanView(counts, tokens, SeekIndexSets{hash, range, composite, composite_range, element, constraints});
  }
  LabelId label(std::string_view name) { return tokens.add_label(name); }
  PropKeyId key(std::string_view name) { return tokens.add_prop_key(name); }

  void hash_index(std::string_view l, std::string_view k) { ASSERT_TRUE(hash.create_hash_index(label(l), key(k))); }
  void hash_put(std::string_view l, std::string_view k, const Value& v, std::uint64_t node) {
    ASSERT_TRUE(hash.hash_insert(label(l), key(k), v, NodeId(node)));
  }
  void range_index(std::string_view l, std::string_view k) {
    ASSERT_TRUE(range.create_range_index(label(l), key(k)));
  }
  void range_put(std::string_view l, std::string_view k, const Value& v, std::uint64_t node) {
    ASSERT_TRUE(range.range_insert(label(l), key(k), v, NodeId(node)));
  }
};

// The first node pattern of "MATCH ... [WHERE ...] RETURN ..." and its WHERE.
struct ParsedMatch {
  Clause::Match match;
  const NodePattern& node() const { return match.patterns.at(0).start; }
  const Expr* where() const { return match.where_ ? &**match.where_ : nullptr; }
};

inline ParsedMatch parse_match(std::string_view text) {
  auto q = parse_query(text);
  if (!q) ADD_FAILURE() << text << ": " << q.error().to_string();
  return ParsedMatch{q->clauses.at(0).as<Clause::Match>()};
}

// The WHERE of "MATCH (n) WHERE <predicate> RETURN n".
inline Expr parse_predicate(std::string_view predicate) {
  auto m = parse_match(fmt::format("MATCH (n) WHERE {} RETURN n", predicate));
  return *m.match.where_.value();
}

}  // namespace qdb::testing
