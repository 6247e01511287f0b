/*
 * Prepares a node pattern and its predicate for plan_node_seek, and puts a size on the access that
 * comes back. The three planning entries differ in what they know: one row's values, which become
 * literals; no row at all; or a row that only shows which values can be computed. Properties that
 * cannot serve a seek are removed from a copy of the pattern, and conjoin_where supplies the
 * predicate. The first entry then passes a rewritten predicate, the other two a filter that tells
 * which expressions may be seek values.
 */
#include "query/plan/pattern_access.h"

#include <algorithm>
#include <vector>

#include "query/plan/seek_choice.h"
#include "query/plan/seek_predicates.h"

namespace qdb {
namespace {

// Whether the expression may read the variable. Conservative: forms that
// bind names of their own or hold patterns count as reading anything.
bool may_read_variable(const Expr& e, std::string_view name) {
  // The stack holds pointers into the caller's tree. A visited form either answers at once or
  // pushes its children and answers false, so deep expressions cost no call depth.
  std::vector<const Expr*> stack{&e};
  while (!stack.empty()) {
    const Expr* cur = stack.back();
    stack.pop_back();
    const bool hit = std::visit(
        [&](const auto& x) -> bool {
          using T = std::decay_t<decltype(x)>;
          const auto push = [&](const Expr& c) { stack.push_back(&c); };
          const auto push_opt = [&](const OptExpr& c) {
            if (c) stack.push_back(&**c);
          };
          if constexpr (std::is_same_v<T, Expr::Literal> || std::is_same_v<T, Expr::Param> ||
                        std::is_same_v<T, Expr::CountStar> || std::is_same_v<T, Expr::TableOfType>) {
            return false;
          } else if constexpr (std::is_same_v<T, Expr::Variable>) {
            return x.name == name;
          } else if constexpr (std::is_same_v<T, Expr::Property>) {
            push(*x.base);
            return false;
          } else if constexpr (std::is_same_v<T, Expr::Binary> || std::is_same_v<T, Expr::StringPred>) {
            push(*x.lhs);
            push(*x.rhs);
            return false;
          } else if constexpr (std::is_same_v<T, Expr::Not> || std::is_same_v<T, Expr::Unary>) {
            push(*x.operand);
            return false;
          } else if constexpr (std::is_same_v<T, Expr::IsNull>) {
            push(*x.expr);
            return false;
          } else if constexpr (std::is_same_v<T, Expr::In>) {
            push(*x.item);
            push(*x.list);
            return false;
          } else if constexpr (std::is_same_v<T, Expr::List>) {
            for (const Expr& i : x.items) push(i);
            return false;
          } else if constexpr (std::is_same_v<T, Expr::Map>) {
            for (const auto& [k, v] : x.entries) push(*v);
            return false;
          } else if constexpr (std::is_same_v<T, Expr::Index>) {
            push(*x.base);
            push(*x.index);
            return false;
          } else if constexpr (std::is_same_v<T, Expr::Slice>) {
            push(*x.base);
            push_opt(x.lo);
            push_opt(x.hi);
            return false;
          } else if constexpr (std::is_same_v<T, Expr::FunctionCall>) {
            for (const Expr& a : x.args) push(a);
            return false;
          } else if constexpr (std::is_same_v<T, Expr::HasLabels>) {
            push(*x.expr);
            return false;
          } else if constexpr (std::is_same_v<T, Expr::Case>) {
            push_opt(x.operand);
            for (const auto& [w, t] : x.branches) {
              push(*w);
              push(*t);
            }
            push_opt(x.else_);
            return false;
          } else if constexpr (std::is_same_v<T, Expr::MapProjection>) {
            // Its items read the base's properties or name variables.
            return true;
          } else {
            // List predicates and the other forms not named above land here. A wrong yes only
            // loses a fold or a seek; a wrong no could use a value that belongs to another
            // binding.
            return true;
          }
        },
        cur->v);
    if (hit) return true;
  }
  return false;
}

// The operand as a literal when the row computes it, else as written.
Expr fold_operand(const Expr& operand, const RowContext& row, const std::string* local) {
  // With local `x` and y = 5 in the row, the operand `y` becomes 5 while `x.a + y` stays whole.
  if (local != nullptr && may_read_variable(operand, *local)) return operand;
  if (!row.expr_is_evaluable_in(operand)) return operand;
  auto v = row.evaluate_expr(operand);
  if (!v) return operand;
  return Expr::Literal{std::move(*v)};
}

Expr substitute(const Expr& e, const RowContext& row, const std::string* local, std::size_t depth);

// AND chains are walked without recursing on their length.
Expr substitute_and_chain(const Expr::Binary& top, const RowContext& row, const std::string* local,
                          std::size_t depth) {
  // For `((a AND b) AND c)` the spine holds the outer AND, then the inner one. The rebuild starts
  // from a and goes back along the spine, adding b and then c, so the conjuncts keep their shape
  // and order. Each conjunct gets the same depth however long the chain is; an AND on a right side
  // does recurse.
  std::vector<const Expr::Binary*> spine{&top};
  while (true) {
    const auto* b = std::get_if<Expr::Binary>(&spine.back()->lhs->v);
    if (b == nullptr || b->op != BinaryOp::And) break;
    spine.push_back(b);
  }
  Expr acc = substitute(*spine.back()->lhs, row, local, depth + 1);
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
    acc = Expr::Binary{BinaryOp::And, std::move(acc), substitute(*(*it)->rhs, row, local, depth + 1)};
  }
  return acc;
}

// Deeper trees than the parser builds are copied as they are.
constexpr std::size_t kMaxSubstituteDepth = 256;

Expr substitute(const Expr& e, const RowContext& row, const std::string* local, std::size_t depth) {
  // A subtree copied here still means the same, as substitution only swaps expressions for their
  // values.
  if (depth > kMaxSubstituteDepth) return e;
  if (const auto* b = std::get_if<Expr::Binary>(&e.v)) {
    if (b->op == BinaryOp::And) return substitute_and_chain(*b, row, local, depth);
    // Each side is folded whole or not at all. With m.age = 41 in the row and n unbound, `n.age >
    // m.age + 1` becomes `n.age > 42`, while `n.age - m.age > 1` keeps its left side. OR comes
    // this way too, so comparisons inside it are not entered.
    return Expr::Binary{b->op, fold_operand(*b->lhs, row, local), fold_operand(*b->rhs, row, local)};
  }
  if (const auto* in = std::get_if<Expr::In>(&e.v)) {
    return Expr::In{fold_operand(*in->item, row, local), fold_operand(*in->list, row, local)};
  }
  if (const auto* s = std::get_if<Expr::StringPred>(&e.v)) {
    return Expr::StringPred{s->op, fold_operand(*s->lhs, row, local), fold_operand(*s->rhs, row, local)};
  }
  if (const auto* lp = std::get_if<Expr::ListPredicate>(&e.v)) {
    // Nothing that reads the list predicate's own variable may be folded:
    // the row's column of that name, if any, is another binding.
    return Expr::ListPredicate{lp->kind, lp->var, *lp->list, substitute(*lp->pred, row, &lp->var, depth + 1)};
  }
  return e;
}

// Ids a NodeByIdSeek expression can give. Literal lists come from clients and
// nest as deep as they like, so they are walked with a stack.
std::uint64_t id_count(const Expr& root) {
  std::uint64_t n = 0;
  // The count stops at kNoCap; wrapping round would make a huge list look cheap.
  const auto add = [&n](std::uint64_t k) {
    if (__builtin_add_overflow(n, k, &n)) n = kNoCap;
  };
  // Lists come in two forms, list expressions and literal list values, so each has its stack. The
  // literal `[3, -1, [4, 4]]` counts 3: repeats count each time and a negative number gives
  // nothing.
  std::vector<const Expr*> exprs{&root};
  std::vector<const Value*> values;
  while (!exprs.empty()) {
    const Expr* e = exprs.back();
    exprs.pop_back();
    if (const auto* list = std::get_if<Expr::List>(&e->v)) {
      for (const Expr& i : list->items) exprs.push_back(&i);
    } else if (const auto* lit = std::get_if<Expr::Literal>(&e->v)) {
      values.push_back(&lit->value);
      while (!values.empty()) {
        const Value* v = values.back();
        values.pop_back();
        if (v->is(Value::Kind::Int)) {
          if (v->as_int() >= 0) add(1);
        } else if (v->is(Value::Kind::List)) {
          for (const Value& item : v->as_list()) values.push_back(&item);
        }
      }
    } else {
      // A value not known yet counts as one id, though it may turn out to be a list.
      add(1);
    }
  }
  return n;
}

}  // namespace

JoinedPredicate conjoin_where(const NodePattern& pattern, const Expr* outer) {
  JoinedPredicate out;
  if (pattern.where_ && outer != nullptr) {
    out.owned_ = Expr::Binary{BinaryOp::And, **pattern.where_, *outer};
  } else if (pattern.where_) {
    // A lone condition is pointed at, not copied, so the result must not outlive the pattern or
    // `outer`.
    out.borrowed_ = &**pattern.where_;
  } else {
    out.borrowed_ = outer;
  }
  return out;
}

void fold_bound_predicates(PropList& props, const RowContext& row) {
  std::erase_if(props, [&](const auto& entry) {
    const Expr& value = *entry.second;
    // Constants stay without being evaluated. Other values are computed just to see whether that
    // works; plan_pattern_access computes them again to store them.
    if (expr_is_constant(value)) return false;
    return !(row.expr_is_evaluable_in(value) && row.evaluate_expr(value).has_value());
  });
}

Expr substitute_bound_values(const Expr& predicate, const RowContext& row) {
  return substitute(predicate, row, nullptr, 0);
}

NodeAccess plan_pattern_access(const PlanView& view, const NodePattern& pattern, const Expr* outer,
                               const RowContext& row) {
  NodePattern copy = pattern;
  // Dropping comes before replacing, so the loop below sees just the properties that survive. A
  // constant the row cannot compute stays an expression.
  fold_bound_predicates(copy.props, row);
  for (auto& [key, value] : copy.props) {
    if (!row.expr_is_evaluable_in(*value)) continue;
    if (auto v = row.evaluate_expr(*value)) value = Expr(Expr::Literal{std::move(*v)});
  }
  const JoinedPredicate joined = conjoin_where(pattern, outer);
  if (!joined) return plan_node_seek(view, copy, nullptr);
  const Expr rewritten = substitute_bound_values(*joined.get(), row);
  return plan_node_seek(view, copy, &rewritten);
}

NodeAccess plan_pattern_access_without_row(const PlanView& view, const NodePattern& pattern, const Expr* outer,
                                           std::span<const std::string> bound_with) {
  const JoinedPredicate joined = conjoin_where(pattern, outer);
  // The values the executor would compute from the row are seek values, as
  // in the inline map.
  const auto seekable = [&](const Expr& e) { return expr_is_seek_value(e, pattern.var); };
  // With no other names bound by the path, no property has to go and the pattern needs no copy.
  if (bound_with.empty()) return plan_node_seek(view, pattern, joined.get(), seekable);
  const auto reads_pattern = [&](const Expr& e) {
    return std::ranges::any_of(bound_with, [&](const std::string& n) { return may_read_variable(e, n); });
  };
  NodePattern copy = pattern;
  // Planning a in `(a {k: b.k})-->(b)` with b in bound_with drops k, as b.k is unknown while a is
  // being looked for. The predicate keeps all its conditions; the filter below rules such values
  // out as seek values.
  std::erase_if(copy.props, [&](const auto& entry) { return reads_pattern(*entry.second); });
  return plan_node_seek(view, copy, joined.get(), [&](const Expr& e) { return seekable(e) && !reads_pattern(e); });
}

NodeAccess plan_pattern_access_for_rows(const PlanView& view, const NodePattern& pattern, const Expr* outer,
                                        const RowContext& row) {
  // Being computable is enough: nothing is evaluated, so a value whose evaluation would fail stays
  // in the pattern.
  const auto computable = [&](const Expr& e) { return expr_is_constant(e) || row.expr_is_evaluable_in(e); };
  NodePattern copy = pattern;
  std::erase_if(copy.props, [&](const auto& entry) { return !computable(*entry.second); });
  const JoinedPredicate joined = conjoin_where(pattern, outer);
  return plan_node_seek(view, copy, joined.get(),
                        [&](const Expr& e) { return expr_is_seek_value(e, pattern.var) && computable(e); });
}

std::uint64_t estimate_access_size(const PlanView& view, const NodeAccess& access, std::uint64_t cap) {
  // The sizes below are fallbacks for when no estimate is known, and `cap` does not limit them.
  if (auto known = estimate_seek_size(view, access, cap)) return *known;
  using A = NodeAccess;
  return std::visit(
      [&](const auto& a) -> std::uint64_t {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, A::NodeByIdSeek>) {
          std::uint64_t n = 0;
          for (const Expr& e : a.ids) {
            if (__builtin_add_overflow(n, id_count(e), &n)) n = kNoCap;
          }
          return n;
        } else if constexpr (std::is_same_v<T, A::NodeIndexSeek>) {
          // A literal without an estimate is rated at its whole label, the worst case; a value
          // still to be computed is rated as one node.
          return a.value.template is<Expr::Literal>() ? view.label_count(a.label) : 1;
        } else if constexpr (std::is_same_v<T, A::NodeCompositeIndexSeek>) {
          for (const Expr& v : a.values) {
            if (!v.template is<Expr::Literal>()) return 1;
          }
          return view.label_count(a.label);
        } else if constexpr (std::is_same_v<T, A::NodeIndexMultiSeek> || std::is_same_v<T, A::NodeElementIndexSeek> ||
                             std::is_same_v<T, A::NodeElementIndexPositionSeek>) {
          return 1;
        } else if constexpr (std::is_same_v<T, A::NodeIndexSeekByRange> ||
                             std::is_same_v<T, A::NodeElementIndexSeekByRange> ||
                             std::is_same_v<T, A::NodeCompositeIndexSeekByRange>) {
          // A fixed size places ranges after the seeks rated 1 and before scans of more than 16
          // nodes.
          return 16;
        } else if constexpr (std::is_same_v<T, A::NodeByLabelScan>) {
          return view.label_count(a.label);
        } else if constexpr (std::is_same_v<T, A::AllNodesScan>) {
          return view.node_count();
        } else {
          // EmptyResult is the one kind left; it gives no nodes, so nothing sorts ahead of it.
          return 0;
        }
      },
      access.v);
}

}  // namespace qdb
