#include "query/exec/batched/read_ahead.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <type_traits>

#include "query/control/query_control.h"
#include "query/exec/anchors.h"
#include "query/exec/clauses.h"
#include "query/parallel/parallel_map.h"
#include "query/parser/statement_kind.h"
#include "query/profile/query_profile.h"

namespace qdb::exec {
namespace {

// Whether evaluating the expression reads nothing of the graph beyond the
// elements it is handed: no subquery, pattern or SQL block, whose reads a
// relationship created by an earlier row could change. A worklist, not a
// recursion: query text is untrusted and may nest deeply.
bool reads_no_patterns(const Expr& root) {
  std::vector<const Expr*> todo{&root};
  const auto push = [&](const Expr& e) { todo.push_back(&e); };
  const auto push_opt = [&](const OptExpr& e) {
    if (e) todo.push_back(&**e);
  };
  while (!todo.empty()) {
    const Expr* e = todo.back();
    todo.pop_back();
    const bool ok = std::visit(
        [&](const auto& x) -> bool {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, Expr::Literal> || std::is_same_v<T, Expr::Param> ||
                        std::is_same_v<T, Expr::Variable> || std::is_same_v<T, Expr::CountStar>) {
            return true;
          } else if constexpr (std::is_same_v<T, Expr::Property>) {
            push(*x.base);
          } else if constexpr (std::is_same_v<T, Expr::Binary>) {
            push(*x.lhs);
            push(*x.rhs);
          } else if constexpr (std::is_same_v<T, Expr::Not> || std::is_same_v<T, Expr::Unary>) {
            push(*x.operand);
          } else if constexpr (std::is_same_v<T, Expr::IsNull> || std::is_same_v<T, Expr::HasLabels>) {
            push(*x.expr);
          } else if constexpr (std::is_same_v<T, Expr::In>) {
            push(*x.item);
            push(*x.list);
          } else if constexpr (std::is_same_v<T, Expr::StringPred>) {
            push(*x.lhs);
            push(*x.rhs);
          } else if constexpr (std::is_same_v<T, Expr::List>) {
            for (const Expr& i : x.items) push(i);
          } else if constexpr (std::is_same_v<T, Expr::Map>) {
            for (const auto& kv : x.entries) push(*kv.second);
          } else if constexpr (std::is_same_v<T, Expr::Index>) {
            push(*x.base);
            push(*x.index);
          } else if constexpr (std::is_same_v<T, Expr::Slice>) {
            push(*x.base);
            push_opt(x.lo);
            push_opt(x.hi);
          } else if constexpr (std::is_same_v<T, Expr::FunctionCall>) {
            for (const Expr& i : x.args) push(i);
          } else if constexpr (std::is_same_v<T, Expr::Case>) {
            push_opt(x.operand);
            for (const auto& [when, then] : x.branches) {
              push(*when);
              push(*then);
            }
            push_opt(x.else_);
          } else if constexpr (std::is_same_v<T, Expr::ListComprehension>) {
            push(*x.list);
            push_opt(x.filter);
            push_opt(x.map);
          } else if constexpr (std::is_same_v<T, Expr::Reduce>) {
            push(*x.init);
            push(*x.list);
            push(*x.body);
          } else if constexpr (std::is_same_v<T, Expr::MapProjection>) {
            push(*x.base);
            for (const MapProjectionItem& item : x.items) {
              if (const auto* lit = std::get_if<MapProjectionItem::Literal>(&item.v)) push(*lit->value);
            }
          } else if constexpr (std::is_same_v<T, Expr::ListPredicate>) {
            push(*x.list);
            push(*x.pred);
          } else {
            return false;  // patterns, subqueries, SQL and table values
          }
          return true;
        },
        e->v);
    if (!ok) return false;
  }
  return true;
}

bool node_pattern_plain(const NodePattern& n) {
  if (n.where_ && !reads_no_patterns(**n.where_)) return false;
  return std::ranges::all_of(n.props, [](const auto& kv) { return reads_no_patterns(*kv.second); });
}

// A leading WITH the head may hold: no ordering or paging, whose evaluation
// the serial path may fuse with what follows.
bool head_with(const Clause::With& w) {
  const Projection& p = w.projection;
  if (!p.order_by.empty() || p.skip || p.limit) return false;
  if (w.where_ && !reads_no_patterns(**w.where_)) return false;
  return std::ranges::all_of(p.items, [](const ReturnItem& i) { return reads_no_patterns(i.expr); });
}

// A MATCH of single node patterns; their variables join `bound`. Not an
// OPTIONAL one: a CREATE given a null end makes a new node.
bool head_match(const Clause::Match& m, std::set<std::string>& bound) {
  if (m.optional || (m.where_ && !reads_no_patterns(**m.where_))) return false;
  for (const Pattern& p : m.patterns) {
    if (!p.steps.empty() || p.shortest || !node_pattern_plain(p.start)) return false;
  }
  for (const Pattern& p : m.patterns) {
    if (p.start.var) bound.insert(*p.start.var);
  }
  return true;
}

// A node of a CREATE that only names a node the head matched.
bool names_bound_node(const NodePattern& n, const std::set<std::string>& bound) {
  return n.var && bound.contains(*n.var) && n.labels.empty() && n.props.empty() && !n.where_;
}

bool creates_only_relationships(const Clause::Create& c, const std::set<std::string>& bound) {
  for (const Pattern& p : c.patterns) {
    if (p.steps.empty() || !names_bound_node(p.start, bound)) return false;
    for (const auto& step : p.steps) {
      if (!names_bound_node(step.second, bound)) return false;
    }
  }
  return true;
}

constexpr std::size_t kRowsPerChunk = 256;
constexpr std::size_t kRowsPerWindowThread = 2048;
}  // namespace

std::optional<std::size_t> read_ahead_split(const Query& body) {
  if (body.union_) return std::nullopt;
  const auto& cs = body.clauses;
  std::size_t i = 0;
  while (i < cs.size() && cs[i].is<Clause::With>()) {
    if (!head_with(cs[i].as<Clause::With>())) return std::nullopt;
    ++i;
  }
  std::set<std::string> bound;
  const std::size_t first_match = i;
  while (i < cs.size() && cs[i].is<Clause::Match>()) {
    if (!head_match(cs[i].as<Clause::Match>(), bound)) return std::nullopt;
    ++i;
  }
  if (i == first_match || i == cs.size() || !clause_writes(cs[i])) return std::nullopt;
  const std::size_t split = i;
  // The writes come straight after the head, where its variables still name
  // the nodes it matched: past a WITH a bare (a) could make a new node.
  for (; i < cs.size() && clause_writes(cs[i]); ++i) {
    const auto* create = std::get_if<Clause::Create>(&cs[i].v);
    if (create == nullptr || !creates_only_relationships(*create, bound)) return std::nullopt;
  }
  for (; i < cs.size(); ++i) {
    if (clause_writes(cs[i])) return std::nullopt;
  }
  return split;
}

ReadAhead::ReadAhead(const Query& body, std::size_t split) {
  const auto at = body.clauses.begin() + static_cast<std::ptrdiff_t>(split);
  head_.clauses.assign(body.clauses.begin(), at);
  Clause::Return all;
  all.projection.star = true;
  head_.clauses.emplace_back(std::move(all));
  rest_.clauses.assign(at, body.clauses.end());
  const auto* create = rest_.clauses.size() == 1 ? std::get_if<Clause::Create>(&rest_.clauses[0].v) : nullptr;
  together_ = create != nullptr && create->patterns.size() == 1;
}

bool ReadAhead::worth_it(std::size_t batch_rows) {
  // A profiled statement reports its operators as the serial path runs them.
  return batch_rows >= kMinChunkItems && parallel_thread_count() >= 2 && !profiling_active();
}

std::size_t ReadAhead::window_rows() { return parallel_thread_count() * kRowsPerWindowThread; }

Result<std::vector<Row>> ReadAhead::head_rows(const TxView& view, const Params& params, const Row& in) const {
  std::vector<Row> rows;
  QDB_TRY(execute_clauses(view, head_, params, std::vector<Row>{in}, &rows));
  return rows;
}

std::vector<ReadAhead::Slot> ReadAhead::match_ahead(const TxView& view, const Params& params,
                                                    const std::vector<Row>& input, std::size_t begin,
                                                    std::size_t end) const {
  std::vector<Slot> slots(end - begin);
  const std::size_t n = slots.size();
  std::atomic<std::size_t> held{0};
  const std::size_t chunks = (n + kRowsPerChunk - 1) / kRowsPerChunk;
  const std::size_t threads = std::min(parallel_thread_count(), chunks);
  const auto run_chunk = [&](std::size_t c) -> Result<> {
    const TxView local = view;  // one view per worker: views cache token names
    // The head's patterns are planned for the chunk's first row, not per row.
    PlanMemoScope plans;
    for (const Clause& c : head_.clauses) {
      if (const auto* m = std::get_if<Clause::Match>(&c.v)) plans.memo().allow(m->patterns, m->where_ ? &**m->where_ : nullptr);
    }
    const std::size_t to = std::min(n, (c + 1) * kRowsPerChunk);
    for (std::size_t i = c * kRowsPerChunk; i < to; ++i) {
      if (held.load(std::memory_order_relaxed) >= kHeldRowBudget) return {};
      Result<std::vector<Row>> rows = head_rows(local, params, input[begin + i]);
      const bool failed = !rows.has_value();
      if (!failed) held.fetch_add(rows->size(), std::memory_order_relaxed);
      slots[i].rows.emplace(std::move(rows));
      // The rows after a failure are never reached: the batch ends there.
      if (failed) return {};
    }
    return {};
  };
  // The chunks report their failures in their slots, so none stops another;
  // what could still end the map (a worker panicking) leaves rows unmatched,
  // and the caller matches them itself.
  run_scoped_workers(threads, chunks, run_chunk);
  return slots;
}

}  // namespace qdb::exec
