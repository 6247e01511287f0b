/*
 * Turns input rows into the rows their patterns match. execute_match settles the pattern order,
 * and for bare node patterns the index seeks, once on the first row, then expands all rows at once
 * or in chunks on workers and joins the parts in order. A row with one pattern goes through
 * expand_pattern; with several, for_each_match_row carries the partial rows and their used
 * relationships from pattern to pattern. pattern_order plays the matching through on a reference
 * row holding placeholder nodes, and leans on expr_mentions_variable to keep dependent patterns in
 * written order.
 */
#include "query/exec/match.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <optional>

#include "query/control/query_control.h"
#include "query/exec/anchors.h"
#include "query/exec/evaluate.h"
#include "query/exec/pattern_expansion.h"
#include "query/parallel/parallel_map.h"

namespace qdb::exec {
namespace {

// A predicate holds only on boolean true: null, or a value of any other kind, rejects the row just
// as false does.
bool is_true(const Value& v) { return v.is(Value::Kind::Bool) && v.as_bool(); }

// Stands in the reference row of pattern_order for a node that an earlier pattern would have
// bound. It serves estimates only and does not reach an output row.
constexpr std::uint64_t kPlaceholderNode = std::numeric_limits<std::uint64_t>::max();

// Looks at the expressions inside the pattern, property values and inline WHEREs, not at the names
// it declares: (b {x: a.x}) mentions a but not b. Quantified groups are not looked into; both
// callers turn patterns with them away first.
bool pattern_mentions_any(const Pattern& p, const std::vector<std::string>& names) {
  const auto mentions = [&](const Expr& e) {
    return std::ranges::any_of(names, [&](const std::string& n) { return expr_mentions_variable(e, n); });
  };
  const auto node = [&](const NodePattern& n) {
    for (const auto& kv : n.props) {
      if (mentions(*kv.second)) return true;
    }
    return n.where_ && mentions(**n.where_);
  };
  if (node(p.start)) return true;
  for (const auto& [rel, n] : p.steps) {
    for (const auto& kv : rel.props) {
      if (mentions(*kv.second)) return true;
    }
    if ((rel.where_ && mentions(**rel.where_)) || node(n)) return true;
  }
  return false;
}


bool shares_name(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return std::ranges::any_of(a, [&](const std::string& n) { return std::ranges::find(b, n) != b.end(); });
}

// Prices a pattern by the number of nodes its matching would start from, given what the row binds
// already.
std::uint64_t estimate_pattern_anchor(const TxView& view, const Pattern& p, const Row& row, const Expr* where,
                                      const Params& params) {
  // A bound start is a single candidate and needs no plan. Placeholders take this path too, which
  // is how placing one pattern makes those that start at its nodes look cheap.
  if (row_binds_node(row, p.start)) return 1;
  AnchorChoice c = choose_pattern_anchor(view, p, row, where, &params);
  // A reversed choice without a plan counts as one candidate; the planning below is for p.start
  // and would price the wrong end.
  if (c.reverse && !c.plan) return 1;
  if (!c.plan) c.plan = plan_anchor_node(view, p.start, where, row, &params);
  return estimate_anchor(view, *c.plan, std::numeric_limits<std::uint64_t>::max());
}

// The order in which to match the patterns; none keeps the written order.
std::optional<std::vector<std::size_t>> pattern_order(const TxView& view, const std::vector<Pattern>& patterns,
                                                      const Expr* where, const Params& params, const Row& first) {
  if (patterns.size() < 2) return std::nullopt;
  // One shortest path or quantified relationship anywhere keeps the written order for the whole
  // clause.
  for (const Pattern& p : patterns) {
    if (p.shortest) return std::nullopt;
    for (const auto& s : p.steps) {
      if (s.first.quantified) return std::nullopt;
    }
  }
  // A copy of the first row that gathers placeholders for what the placed patterns would bind, so
  // each round estimates from the state the next pattern would really start in.
  Row reference = first;
  std::vector<std::size_t> remaining(patterns.size());
  std::iota(remaining.begin(), remaining.end(), 0);
  std::vector<std::size_t> order;
  std::vector<std::vector<std::string>> vars;
  for (const Pattern& p : patterns) vars.push_back(pattern_variables_with_path(p));
  const auto where_mentions = [&](const std::vector<std::string>& names) {
    return where != nullptr &&
           std::ranges::any_of(names, [&](const std::string& n) { return expr_mentions_variable(*where, n); });
  };
  bool reordered = false;
  // Each round places one pattern: the first remaining one, unless a related and independent one
  // is cheaper. With estimates 1000, 5 and 40 the second pattern goes first; the other two are
  // then estimated again with its nodes bound, which may bring the first down to 1.
  while (remaining.size() >= 2) {
    const std::size_t first_pos = remaining.front();
    std::size_t best = first_pos;
    std::uint64_t best_size = estimate_pattern_anchor(view, patterns[first_pos], reference, where, params);
    // With one candidate or none the first pattern is as cheap as it needs to be, so no other
    // estimate is paid for.
    if (best_size >= 2) {
      for (std::size_t c : remaining) {
        if (c == first_pos) continue;
        // Pattern c may not overtake an earlier remaining pattern d if either reads the other's
        // names in its expressions. In (a), (b {x: a.x}) the second needs a bound, so it waits for
        // the first.
        const bool depends = std::ranges::any_of(remaining, [&](std::size_t d) {
          return d < c && (pattern_mentions_any(patterns[c], vars[d]) || pattern_mentions_any(patterns[d], vars[c]));
        });
        if (depends) continue;
        // Only a pattern tied to the first one may overtake it, through a shared name or because
        // WHERE mentions variables of both. The two mentions need not stand in the same
        // comparison.
        if (!shares_name(vars[c], vars[first_pos]) && !(where_mentions(vars[c]) && where_mentions(vars[first_pos]))) {
          continue;
        }
        const std::uint64_t size = estimate_pattern_anchor(view, patterns[c], reference, where, params);
        // Strictly smaller, so equal estimates keep the written order.
        if (size < best_size) {
          best = c;
          best_size = size;
        }
      }
    }
    std::erase(remaining, best);
    order.push_back(best);
    if (best != first_pos) reordered = true;
    if (remaining.size() >= 2) {
      const Pattern& p = patterns[best];
      const auto placeholder = [&](const std::optional<std::string>& v) {
        // Names that already have a value keep it. Only node variables get placeholders;
        // relationship and path names stay unbound in the reference row.
        if (v && !row_binds_name(reference, *v)) reference.bind_str(*v, RowValue::node(NodeId(kPlaceholderNode)));
      };
      placeholder(p.start.var);
      for (const auto& s : p.steps) placeholder(s.second.var);
    }
  }
  // The loop ends with exactly one index left, since it runs only while there are two and removes
  // one per round.
  order.push_back(remaining.front());
  // An unchanged order is reported as none, and the callers then use the pattern's position
  // directly.
  if (!reordered) return std::nullopt;
  return order;
}

// A row extended by the patterns matched so far, with the relationships it has bound. The next
// pattern is given both, so it cannot bind one of them again.
struct Partial {
  Row row;
  UsedRels used;
};

// Expands one chunk of rows in input order. The pattern order matters only when there are several
// patterns; a single one takes the shorter way.
Result<std::vector<Row>> expand_paths_for_rows(const TxView& view, const std::vector<Pattern>& patterns,
                                               const Expr* where, bool optional, const Params& params,
                                               std::span<const Row> rows,
                                               const std::optional<std::vector<std::size_t>>& order) {
  std::vector<Row> out;
  for (const Row& input : rows) {
    QDB_TRY(poll_query_control());
    if (patterns.size() == 1) {
      // One pattern: uniqueness within it is the matcher's own.
      std::vector<Row> done;
      QDB_TRY(expand_pattern(view, patterns[0], params, input, where, where, done));
      // Decided per input row, so one row may give its null row while its neighbours give matches.
      if (optional && done.empty()) done.push_back(optional_null_row(input, patterns));
      if (out.empty()) {
        out = std::move(done);
      } else {
        out.reserve(out.size() + done.size());
        std::move(done.begin(), done.end(), std::back_inserter(out));
      }
      continue;
    }
    // This sink never asks to stop, so the boolean that comes back carries nothing and only an
    // error is passed on.
    auto collect = [&](const Row& r) -> Result<bool> {
      out.push_back(r);
      return true;
    };
    QDB_TRY(for_each_match_row(view, patterns, where, optional, params, input, order, collect));
  }
  return out;
}

// Node patterns that each bind a fresh variable of their own and nothing
// else (no relationship, no predicate, no path), as a batch of input rows of
// one layout matches them: e.g. the endpoints of relationships to create,
// one input row per relationship.
bool bare_node_patterns(const std::vector<Pattern>& patterns, const Expr* where, bool optional,
                        std::span<const Row> rows) {
  // A single row gains nothing from plans shared between rows.
  if (where != nullptr || optional || rows.size() < 2) return false;
  const LayoutRef& layout = rows.front().layout();
  // The name check below reads the first row's layout only, so it holds for the batch only when
  // every row has that same layout.
  if (std::ranges::any_of(rows, [&](const Row& r) { return r.layout() != layout; })) return false;
  std::vector<std::string> vars;
  for (const Pattern& p : patterns) {
    if (!p.steps.empty() || p.shortest || p.path_var || !p.start.var || p.start.where_) return false;
    // In (a), (a) the second pattern must give the same node as the first, and a name in the input
    // layout may be bound already. The plain product of nodes is right only for names that are new
    // in each pattern.
    if (std::ranges::find(vars, *p.start.var) != vars.end()) return false;
    if (layout && layout->find(*p.start.var)) return false;
    vars.push_back(*p.start.var);
  }
  // Property values may read the input row but not a variable of these patterns: (a {id:
  // row.from}), (b {id: row.to}) qualifies, (b {id: a.next}) beside (a) does not.
  return std::ranges::none_of(patterns, [&](const Pattern& p) { return pattern_mentions_any(p, vars); });
}

// The access of each bare node pattern, planned once with the row's values
// left as the expressions that give them: none when one of them is not an
// index seek, the one plan that stays right for every row. Planning per row
// would fold each row's values in and estimate them again.
std::optional<std::vector<NodeAccess>> plans_for_every_row(const TxView& view, const std::vector<Pattern>& patterns,
                                                           const Row& first) {
  std::vector<NodeAccess> plans;
  for (const Pattern& p : patterns) {
    // The parameters are withheld here and handed over at the seek, where each row's values are
    // worked out.
    NodeAccess plan = plan_anchor_node(view, p.start, nullptr, first, nullptr);
    if (!plan.is<NodeAccess::NodeIndexSeek>()) return std::nullopt;
    plans.push_back(std::move(plan));
  }
  return plans;
}

// The matches of bare node patterns, in the order match_pattern_used and
// for_each_match_row give them: per input row the product of each
// pattern's nodes, the later patterns varying fastest.
Result<std::vector<Row>> expand_bare_nodes_for_rows(const TxView& view, const std::vector<Pattern>& patterns,
                                                    const std::vector<NodeAccess>& plans, const Params& params,
                                                    std::span<const Row> rows,
                                                    const std::optional<std::vector<std::size_t>>& order) {
  std::vector<Row> out;
  std::vector<Row> current;
  std::vector<Row> next;
  for (const Row& input : rows) {
    QDB_TRY(poll_query_control());
    // The last row's matches were moved out of current, which leaves emptied rows behind; they
    // must go before the new input row is put in. Both vectors live outside the loop so that their
    // capacity is reused.
    current.clear();
    current.push_back(input);
    // Starts from the input row alone and multiplies it pattern by pattern: 2 nodes for the first
    // and 3 for the second give 6 rows. An empty stage ends the row early, as no later pattern
    // could bring matches back.
    for (std::size_t k = 0; k < patterns.size() && !current.empty(); ++k) {
      // plans was filled in written order, so it is indexed by the pattern's written position, not
      // by its turn k.
      const std::size_t at = order ? (*order)[k] : k;
      const Pattern& p = patterns[at];
      next.clear();
      for (const Row& part : current) {
        PatternAnchors anchors;
        anchors.nodes =
            QDB_TRY(seek_anchor_nodes(view, p.start, params, part, nullptr, &plans[at], &anchors.scanned_label));
        anchors.sliceable = true;
        // The used relationships are dropped, as patterns without steps bind none.
        auto keep = [&](const Row& match, const UsedRels&) -> Result<bool> {
          next.push_back(match);
          return true;
        };
        QDB_TRY(match_anchor_slice(view, p, anchors, params, part, nullptr, anchors.nodes, keep));
      }
      std::swap(current, next);
    }
    std::move(current.begin(), current.end(), std::back_inserter(out));
  }
  return out;
}

}  // namespace

Row optional_null_row(const Row& input, const std::vector<Pattern>& patterns) {
  Row null_row = input;
  for (const Pattern& p : patterns) {
    for (const std::string& name : pattern_variables_with_path(p)) {
      // Tested against the row being built, so a name declared by two patterns is bound once and
      // the input's own values stay.
      if (!row_binds_name(null_row, name)) null_row.bind_str(name, RowValue(Value::null()));
    }
  }
  return null_row;
}

std::optional<std::vector<std::size_t>> match_pattern_order(const TxView& view, const std::vector<Pattern>& patterns,
                                                            const Expr* where, const Params& params,
                                                            const Row& first) {
  return pattern_order(view, patterns, where, params, first);
}

Result<bool> for_each_match_row(const TxView& view, const std::vector<Pattern>& patterns, const Expr* where,
                                bool optional, const Params& params, const Row& input,
                                const std::optional<std::vector<std::size_t>>& order, MatchRowSink sink,
                                MatchOptions options) {
  bool any = false;
  bool stopped = false;
  if (patterns.size() == 1) {
    auto each = [&](const Row& match, const UsedRels&) -> Result<bool> {
      // WHERE also went to the matcher, but this check decides. It comes before any is set, so an
      // OPTIONAL MATCH whose matches all fail WHERE still gets its null row.
      if (where != nullptr && !is_true(QDB_TRY(evaluate_expr(view, *where, match, params)))) return true;
      any = true;
      if (!QDB_TRY(sink(match))) stopped = true;
      return !stopped;
    };
    // The options reach the matcher only on this path; with several patterns it runs with its
    // defaults.
    QDB_TRY(match_pattern_used(view, patterns[0], params, input, where, UsedRels{}, each, options));
  } else {
    // Works in stages: the partial rows of one pattern are all collected before the next pattern
    // starts, and only the last one streams to the sink. Stopping early therefore saves work in
    // the last pattern alone.
    std::vector<Partial> current;
    current.push_back(Partial{input, UsedRels{}});
    for (std::size_t k = 0; k < patterns.size() && !current.empty() && !stopped; ++k) {
      const Pattern& p = patterns[order ? (*order)[k] : k];
      const bool last = k + 1 == patterns.size();
      std::vector<Partial> next;
      for (const Partial& part : current) {
        auto each = [&](const Row& match, const UsedRels& used) -> Result<bool> {
          if (!last) {
            next.push_back(Partial{match, used});
            return true;
          }
          // WHERE may read variables of any pattern, so it is judged only once the last one has
          // bound its own.
          if (where != nullptr && !is_true(QDB_TRY(evaluate_expr(view, *where, match, params)))) return true;
          any = true;
          if (!QDB_TRY(sink(match))) stopped = true;
          return !stopped;
        };
        QDB_TRY(match_pattern_used(view, p, params, part.row, where, part.used, each));
        // Answering false ends one matcher call; the flag is what ends the loops over partial rows
        // and patterns.
        if (stopped) break;
      }
      current = std::move(next);
    }
  }
  // A stop comes from a sink call, which has set any before, so the null row is not added after
  // one.
  if (stopped) return false;
  if (optional && !any) return sink(optional_null_row(input, patterns));
  return true;
}


std::vector<std::string> pattern_variables(const Pattern& p) {
  std::vector<std::string> out;
  if (p.start.var) out.push_back(*p.start.var);
  for (const auto& [rel, node] : p.steps) {
    if (rel.var) out.push_back(*rel.var);
    if (rel.quantified) {
      for (std::string& n : quantified_group_variables(**rel.quantified)) out.push_back(std::move(n));
    }
    if (node.var) out.push_back(*node.var);
  }
  return out;
}

std::vector<std::string> pattern_variables_with_path(const Pattern& p) {
  std::vector<std::string> out = pattern_variables(p);
  if (p.path_var) out.push_back(*p.path_var);
  return out;
}

bool expr_mentions_variable(const Expr& e, const std::string& name) {
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Expr::Literal> || std::is_same_v<T, Expr::Param> ||
                      std::is_same_v<T, Expr::CountStar>) {
          return false;
        } else if constexpr (std::is_same_v<T, Expr::Variable>) {
          return x.name == name;
        } else if constexpr (std::is_same_v<T, Expr::Property>) {
          // Goes straight to the bottom of a run such as n.a.b, where the only expression that can
          // hold a variable sits, instead of recursing once per link.
          return expr_mentions_variable(*chain_bottom(x).base, name);
        } else if constexpr (std::is_same_v<T, Expr::IsNull>) {
          return expr_mentions_variable(*chain_bottom(x).expr, name);
        } else if constexpr (std::is_same_v<T, Expr::HasLabels>) {
          return expr_mentions_variable(*x.expr, name);
        } else if constexpr (std::is_same_v<T, Expr::Binary>) {
          // A run of operators is walked as a flat list of operands, which keeps a long AND chain
          // from deepening the recursion.
          const BinaryChain chain(x);
          for (std::size_t i = 0; i < chain.operands(); ++i) {
            if (expr_mentions_variable(chain.operand(i), name)) return true;
          }
          return false;
        } else if constexpr (std::is_same_v<T, Expr::StringPred>) {
          return expr_mentions_variable(*x.lhs, name) || expr_mentions_variable(*x.rhs, name);
        } else if constexpr (std::is_same_v<T, Expr::In>) {
          return expr_mentions_variable(*x.item, name) || expr_mentions_variable(*x.list, name);
        } else if constexpr (std::is_same_v<T, Expr::Index>) {
          return expr_mentions_variable(*x.base, name) || expr_mentions_variable(*x.index, name);
        } else if constexpr (std::is_same_v<T, Expr::Not> || std::is_same_v<T, Expr::Unary>) {
          return expr_mentions_variable(*x.operand, name);
        } else if constexpr (std::is_same_v<T, Expr::List>) {
          return std::ranges::any_of(x.items, [&](const Expr& i) { return expr_mentions_variable(i, name); });
        } else if constexpr (std::is_same_v<T, Expr::Map>) {
          return std::ranges::any_of(x.entries,
                                     [&](const auto& kv) { return expr_mentions_variable(*kv.second, name); });
        } else if constexpr (std::is_same_v<T, Expr::Slice>) {
          return expr_mentions_variable(*x.base, name) || (x.lo && expr_mentions_variable(**x.lo, name)) ||
                 (x.hi && expr_mentions_variable(**x.hi, name));
        } else if constexpr (std::is_same_v<T, Expr::FunctionCall>) {
          return std::ranges::any_of(x.args, [&](const Expr& i) { return expr_mentions_variable(i, name); });
        } else {
          // An unlisted kind claims to mention every name. For the order this makes patterns look
          // dependent, and bare_node_patterns declines them, so the cost is a slower plan and not
          // a wrong match.
          return true;
        }
      },
      e.v);
}

Result<std::vector<Row>> execute_match(const TxView& view, const std::vector<Pattern>& patterns, const Expr* where,
                                       bool optional, const Params& params, std::vector<Row> rows) {
  // rows.front() is read below, so an empty input has to leave here.
  if (rows.empty()) return rows;
  // Plans made for the first row serve the rest (an enclosing memo, as the
  // read-ahead of a batched import keeps, may hold them already).
  std::optional<PlanMemoScope> memo;
  // Installed only if no enclosing memo covers this clause. The scope lives in the function's own
  // optional, so it spans the whole expansion.
  if (PlanMemo* outer = PlanMemoScope::installed(); outer == nullptr || !outer->covers(patterns, where)) {
    memo.emplace();
    memo->memo().allow(patterns, where);
  }
  // Worked out on the first row and used for every one, even if a later row's values are far more
  // or less selective.
  const auto order = pattern_order(view, patterns, where, params, rows.front());
  std::optional<std::vector<NodeAccess>> plans;
  if (bare_node_patterns(patterns, where, optional, rows)) plans = plans_for_every_row(view, patterns, rows.front());
  // The order and the plans are shared by all workers and only read; the view is passed in because
  // each worker brings its own.
  const auto expand = [&](const TxView& v, std::span<const Row> chunk) {
    if (plans) return expand_bare_nodes_for_rows(v, patterns, *plans, params, chunk, order);
    return expand_paths_for_rows(v, patterns, where, optional, params, chunk, order);
  };
  const std::size_t chunks = parallel_chunks_for(rows.size());
  if (chunks < 2) return expand(view, rows);
  auto parts = QDB_TRY(balanced_parallel_map(rows, chunks, [&](std::span<const Row> chunk) {
    const TxView local = view;  // one view per worker: views cache token names
    // A memo per chunk, open to the same patterns, so that a worker reuses its plans across the
    // rows it was given.
    PlanMemoScope worker;
    worker.memo().allow(patterns, where);
    return expand(local, chunk);
  }));
  if (parts.size() == 1) return std::move(parts.front());
  std::vector<Row> out;
  // Joining the parts in chunk order is what keeps the output in input order.
  for (auto& p : parts) std::move(p.begin(), p.end(), std::back_inserter(out));
  return out;
}

}  // namespace qdb::exec
