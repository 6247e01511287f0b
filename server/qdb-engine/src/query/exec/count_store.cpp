/*
 * Answers a bare counting MATCH ... RETURN from store counters. try_count_store_lookup rejects a
 * statement as soon as one part of its shape could filter, repeat or reorder rows, and opens a
 * view only once the clauses and the returned item have passed. What is left is a lone node,
 * counted in total or by label, or one directed relationship, counted in total or by type. An
 * empty optional means the caller must match normally.
 */
#include "query/exec/count_store.h"

#include <algorithm>

#include "db/database.h"
#include "query/exec/expr_analysis.h"
#include "query/exec/match.h"
#include "query/exec/tx_view.h"
#include "query/exec/functions/dispatch.h"

namespace qdb::exec {
namespace {

bool bare_node(const NodePattern& n) { return n.labels.empty() && n.props.empty() && !n.where_; }

// Every variable of the pattern once: a repeated one (as in (a)-->(a))
// constrains the match beyond what a counter knows.
bool distinct_names(std::vector<std::string> names) {
  // The vector is a copy, so sorting leaves the caller's order alone; (a)-->(a) gives a, a side by
  // side and is rejected.
  std::ranges::sort(names);
  return std::ranges::adjacent_find(names) == names.end();
}

// Clamped before the cast, as a count above INT64_MAX would turn negative.
Value count_value(std::uint64_t n) { return Value::integer(static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX))); }

}  // namespace

bool is_count_call(const Expr& expr, const std::vector<std::string>& names) {
  if (expr.is<Expr::CountStar>()) return true;
  const auto* fc = std::get_if<Expr::FunctionCall>(&expr.v);
  // A variable bound by a non-optional MATCH is never null, so count(n) equals the number of
  // matches.
  if (fc == nullptr || fc->distinct || fc->args.size() != 1 || ascii_lower(fc->name) != "count") return false;
  const auto* var = std::get_if<Expr::Variable>(&fc->args[0].v);
  return var != nullptr && std::ranges::find(names, var->name) != names.end();
}

std::optional<QueryOutput> try_count_store_lookup(Database& db, const Query& statement) {
  if (statement.union_ || statement.clauses.size() != 2) return std::nullopt;
  const auto* m = std::get_if<Clause::Match>(&statement.clauses[0].v);
  const auto* r = std::get_if<Clause::Return>(&statement.clauses[1].v);
  if (m == nullptr || r == nullptr || m->patterns.size() != 1 || m->where_ || m->optional) return std::nullopt;
  const Projection& p = r->projection;
  if (p.items.size() != 1 || !p.order_by.empty() || p.skip || p.limit || p.distinct || p.star) return std::nullopt;
  const Pattern& pattern = m->patterns[0];
  if (pattern.path_var || pattern.shortest) return std::nullopt;
  const std::vector<std::string> names = pattern_variables(pattern);
  if (!is_count_call(p.items[0].expr, names) || !distinct_names(names)) return std::nullopt;
  const TxView view(db);
  std::uint64_t count = 0;
  if (pattern.steps.empty()) {
    const NodePattern& n = pattern.start;
    // Two labels need the nodes carrying both, which per-label counts cannot give.
    if (!n.props.empty() || n.where_ || n.labels.size() > 1) return std::nullopt;
    if (n.labels.empty()) {
      count = view.store_view().node_count();
    } else if (const auto label = db.label_id(n.labels[0])) {
      // An unknown label leaves count at 0, still an answer rather than a refusal.
      count = view.store_view().label_count(*label);
    }
  } else if (pattern.steps.size() == 1) {
    const auto& [rel, end] = pattern.steps[0];
    if (!bare_node(pattern.start) || !bare_node(end)) return std::nullopt;
    // An undirected pattern matches a relationship from either end, so the stored total would be
    // too low.
    if (!rel.props.empty() || rel.length || rel.quantified || rel.where_ || rel.dir == Direction::Undirected) {
      return std::nullopt;
    }
    if (rel.types.empty()) {
      count = view.store_view().rel_count();
    } else {
      // A relationship-type scan: one pass over the relationships, no
      // expansion from every node. An unknown type matches nothing.
      std::vector<RelTypeId> types;
      for (const std::string& name : rel.types) {
        if (const auto id = db.rel_type_id(name)) types.push_back(*id);
      }
      // With only unknown types the list is empty and count stays 0; it must not fall into the
      // untyped branch, which counts everything.
      if (!types.empty()) {
        // A failed read is left to ordinary matching, which reports it.
        const auto of_types = view.store_view().rel_count_of_types(types);
        if (!of_types) return std::nullopt;
        count = *of_types;
      }
    }
  } else {
    return std::nullopt;
  }
  QueryOutput out;
  out.columns.push_back(p.items[0].alias ? *p.items[0].alias : expr_display_text(p.items[0].expr));
  out.rows.push_back({count_value(count)});
  return out;
}

}  // namespace qdb::exec
