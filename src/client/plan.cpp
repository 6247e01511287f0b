/*
 * Reads a plan out of the summary metadata, lays it out as rows and rewrites query text for the
 * plan actions. plan_from_summary picks the entry and read_node copies it into a PlanNode tree
 * that no longer depends on the metadata. flatten_plan then lists that tree as rows pointing into
 * it, and plan_totals adds up those rows. The tree must therefore stay alive and unchanged while
 * its rows are in use. plan_query_text works on text alone.
 */
#include "client/plan.h"

#include <fmt/format.h>

#include "text/unicode.h"

namespace qdb::app {
namespace {

using bolt::BoltValue;

// Looks through the entries in the order they came, so of two with the same key the first wins.
const BoltValue* first_entry(const BoltValue::Map& map, std::string_view key) {
  for (const auto& e : map) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

// A value of another kind counts as absent, so a counter sent as a float reads as none rather than
// 0.
std::optional<std::int64_t> integer_entry(const BoltValue::Map& map, std::string_view key) {
  const BoltValue* v = first_entry(map, key);
  if (v == nullptr || !v->is(BoltValue::Kind::Int)) return std::nullopt;
  return v->as_int();
}

// A plan is nested as deep as the server's operator tree; the decoder
// already holds every value below its nesting limit, so recursion here is
// bounded by it.
std::optional<PlanNode> read_node(const BoltValue& value) {
  if (!value.is(BoltValue::Kind::Map)) return std::nullopt;
  const BoltValue::Map& map = value.as_map();
  const BoltValue* op = first_entry(map, "operatorType");
  if (op == nullptr || !op->is(BoltValue::Kind::String)) return std::nullopt;
  PlanNode node;
  node.operator_type = op->as_string();
  if (const BoltValue* args = first_entry(map, "args"); args != nullptr && args->is(BoltValue::Kind::Map)) {
    if (const BoltValue* d = first_entry(args->as_map(), "Details"); d != nullptr && d->is(BoltValue::Kind::String)) {
      node.details = d->as_string();
    }
  }
  if (const BoltValue* c = first_entry(map, "children"); c != nullptr && c->is(BoltValue::Kind::List)) {
    for (const auto& child : c->as_list()) {
      if (auto n = read_node(child)) node.children.push_back(std::move(*n));
    }
  }
  node.rows = integer_entry(map, "rows");
  node.db_hits = integer_entry(map, "dbHits");
  node.time = integer_entry(map, "time");
  return node;
}

// The length of the run of characters at the start of s that are (or are
// not) White_Space. The text is a tab's, so valid UTF-8.
std::size_t white_run(std::string_view s, bool white) {
  std::size_t at = 0;
  while (at < s.size()) {
    std::size_t next = at;
    // decode_utf8 moves `next`, not `at`, so the character that ends the run is left out of its
    // length.
    if (is_white_space(decode_utf8(s, next)) != white) break;
    at = next;
  }
  return at;
}

}  // namespace

void flatten_plan(const PlanNode& node, std::size_t depth, std::vector<PlanRow>& rows) {
  std::vector<PlanRow> stack{{depth, &node}};
  while (!stack.empty()) {
    // Copied, not referenced: the pop and the pushes below would leave a reference into the stack
    // dangling. Children are pushed last first so that the first is popped next. A root A with
    // children B (child D) and C gives A 0, B 1, D 2, C 1.
    const PlanRow row = stack.back();
    stack.pop_back();
    rows.push_back(row);
    const auto& children = row.node->children;
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back({row.depth + 1, &*it});
  }
}

PlanTotals plan_totals(const std::vector<PlanRow>& rows) {
  auto add = [](std::uint64_t& sum, const std::optional<std::int64_t>& v) {
    if (!v || *v <= 0) return;
    // On overflow the builtin has already stored the wrapped sum, which is replaced by the largest
    // value; a later positive counter overflows again and leaves it there.
    if (__builtin_add_overflow(sum, static_cast<std::uint64_t>(*v), &sum)) sum = UINT64_MAX;
  };
  PlanTotals t;
  for (const PlanRow& r : rows) {
    add(t.db_hits, r.node->db_hits);
    add(t.time, r.node->time);
  }
  return t;
}

std::optional<PlanNode> plan_node_from_map(const BoltValue& value) { return read_node(value); }

std::optional<Plan> plan_from_summary(const BoltValue::Map& metadata) {
  if (const BoltValue* p = first_entry(metadata, "profile")) {
    auto node = read_node(*p);
    if (!node) return std::nullopt;
    return Plan{std::move(*node), true};
  }
  if (const BoltValue* p = first_entry(metadata, "plan")) {
    auto node = read_node(*p);
    if (!node) return std::nullopt;
    return Plan{std::move(*node), false};
  }
  return std::nullopt;
}

bool is_plan_keyword(std::string_view word) {
  // Both keywords have seven letters, so other lengths are turned away before a copy is made.
  if (word.size() != 7) return false;
  std::string lower(word);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return lower == "explain" || lower == "profile";
}

std::string plan_query_text(std::string_view query, std::string_view keyword) {
  query.remove_prefix(white_run(query, true));
  const std::size_t word = white_run(query, false);
  // The whole first word must match, so "explained" stays in the query. With the keyword
  // "PROFILE", "  explain RETURN 1" becomes "PROFILE RETURN 1".
  if (is_plan_keyword(query.substr(0, word))) {
    query.remove_prefix(word);
    query.remove_prefix(white_run(query, true));
  }
  return fmt::format("{} {}", keyword, query);
}

}  // namespace qdb::app
