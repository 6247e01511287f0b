/*
 * Walks expression trees to find aggregates, unbound variables, property keys and reads that go
 * beyond the row, and to build display text. Each walk visits the node's variant through one if
 * constexpr chain, so the branch for a node kind is picked at compile time. Most walks recurse,
 * using shared helpers to flatten long operator chains; the check for pattern reads keeps its own
 * stack instead. The walk for unbound variables is the only one that touches its caller's scope,
 * which grows inside a binding form and shrinks again on the way out.
 */
#include "query/exec/expr_analysis.h"

#include <algorithm>

#include "query/exec/aggregates.h"
#include "query/exec/functions/dispatch.h"
#include "query/exec/list_ops.h"
#include "query/exec/operators.h"
#include "query/sql/sql_block.h"
#include "util/ascii.h"

namespace qdb::exec {
namespace {

using E = Expr;

// Declared ahead because the list helper and the walk call each other.
bool has_aggregate(const Expr& e);

bool any_has_aggregate(const std::vector<Expr>& items) { return std::ranges::any_of(items, has_aggregate); }

// Stops at the first aggregate found. A node kind without a branch answers false, so a new kind
// that can hold an aggregate needs a branch here, or the aggregate inside it goes unnoticed.
bool has_aggregate(const Expr& e) {
  return std::visit(
      [](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, E::CountStar>) {
          return true;
        } else if constexpr (std::is_same_v<T, E::FunctionCall>) {
          // The name decides first, then the arguments, so toString(count(n)) counts as
          // aggregating although toString itself does not.
          return aggregate_kind(x.name).has_value() || any_has_aggregate(x.args);
        } else if constexpr (std::is_same_v<T, E::Property>) {
          // Jumps to the expression under the whole property chain, as the keys in between cannot
          // hold an aggregate. For a.b.c only a is examined, in one call instead of one per key.
          return has_aggregate(*chain_bottom(x).base);
        } else if constexpr (std::is_same_v<T, E::Not> || std::is_same_v<T, E::Unary>) {
          return has_aggregate(*x.operand);
        } else if constexpr (std::is_same_v<T, E::IsNull>) {
          return has_aggregate(*chain_bottom(x).expr);
        } else if constexpr (std::is_same_v<T, E::Binary>) {
          // A run of binary operators is read as a flat list of operands, so a + b + c is a loop
          // over three operands rather than one level of recursion per operator.
          const BinaryChain chain(x);
          for (std::size_t i = 0; i < chain.operands(); ++i) {
            if (has_aggregate(chain.operand(i))) return true;
          }
          return false;
        } else if constexpr (std::is_same_v<T, E::StringPred>) {
          return has_aggregate(*x.lhs) || has_aggregate(*x.rhs);
        } else if constexpr (std::is_same_v<T, E::In>) {
          return has_aggregate(*x.item) || has_aggregate(*x.list);
        } else if constexpr (std::is_same_v<T, E::Index>) {
          return has_aggregate(*x.base) || has_aggregate(*x.index);
        } else if constexpr (std::is_same_v<T, E::Slice>) {
          // Both bounds are optional, and each must be tested for presence before it is
          // dereferenced.
          return has_aggregate(*x.base) || (x.lo && has_aggregate(**x.lo)) || (x.hi && has_aggregate(**x.hi));
        } else if constexpr (std::is_same_v<T, E::List>) {
          return any_has_aggregate(x.items);
        } else if constexpr (std::is_same_v<T, E::Map>) {
          return std::ranges::any_of(x.entries, [](const auto& kv) { return has_aggregate(*kv.second); });
        } else if constexpr (std::is_same_v<T, E::Case>) {
          // A CASE may have no operand and no ELSE; its conditions and results are all searched,
          // since an aggregate may stand in any of them.
          if (x.operand && has_aggregate(**x.operand)) return true;
          for (const auto& [when, then] : x.branches) {
            if (has_aggregate(*when) || has_aggregate(*then)) return true;
          }
          return x.else_ && has_aggregate(**x.else_);
        } else if constexpr (std::is_same_v<T, E::ListComprehension> || std::is_same_v<T, E::ListPredicate>) {
          // The filter, mapping and predicate are left out: they run once per list element, not
          // once per group of rows.
          return has_aggregate(*x.list);
        } else if constexpr (std::is_same_v<T, E::Reduce>) {
          return has_aggregate(*x.init) || has_aggregate(*x.list);
        } else {
          return false;
        }
      },
      e.v);
}

// out serves both as the result and as the record of keys already seen. A caller can pass the same
// vector for several expressions and still get each new key once; keys already in it are kept.
void property_keys_of(const Expr& e, std::string_view var, std::vector<std::string>& out) {
  const auto walk = [&](const Expr& x) { property_keys_of(x, var, out); };
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, E::Property>) {
          const E::Property& bottom = chain_bottom(x);
          const auto* base = std::get_if<E::Variable>(&bottom.base->v);
          // A base that is not a variable may still contain reads of var: for head(n.items).name
          // the walk goes into the call and finds items, while name is not recorded.
          if (base == nullptr) {
            // Only the key read directly from the variable matters. For n.address.city the bottom
            // of the chain is n.address, so address is added and city is not, because city belongs
            // to the value and not to n.
            walk(*bottom.base);
          } else if (base->name == var && std::ranges::find(out, bottom.key) == out.end()) {
            out.push_back(bottom.key);
          }
        } else if constexpr (std::is_same_v<T, E::FunctionCall> || std::is_same_v<T, E::List>) {
          // The two kinds share a branch but name their children differently, so the inner test
          // picks the right member at compile time.
          if constexpr (std::is_same_v<T, E::FunctionCall>) {
            for (const Expr& a : x.args) walk(a);
          } else {
            for (const Expr& a : x.items) walk(a);
          }
        } else if constexpr (std::is_same_v<T, E::Not> || std::is_same_v<T, E::Unary>) {
          walk(*x.operand);
        } else if constexpr (std::is_same_v<T, E::IsNull>) {
          walk(*chain_bottom(x).expr);
        } else if constexpr (std::is_same_v<T, E::Binary>) {
          const BinaryChain chain(x);
          for (std::size_t i = 0; i < chain.operands(); ++i) walk(chain.operand(i));
        } else if constexpr (std::is_same_v<T, E::StringPred>) {
          walk(*x.lhs);
          walk(*x.rhs);
        } else if constexpr (std::is_same_v<T, E::In>) {
          walk(*x.item);
          walk(*x.list);
        } else if constexpr (std::is_same_v<T, E::Map>) {
          for (const auto& kv : x.entries) walk(*kv.second);
        } else if constexpr (std::is_same_v<T, E::Case>) {
          if (x.operand) walk(**x.operand);
          for (const auto& [when, then] : x.branches) {
            walk(*when);
            walk(*then);
          }
          if (x.else_) walk(**x.else_);
        }
      },
      e.v);
}

// Appends names for one inner walk and takes them off again.
class ScopeExtension {
 public:
  // The length is taken before the names are appended, so it marks where the outer scope ends.
  ScopeExtension(std::vector<std::string>& scope, std::initializer_list<std::string_view> names)
      : scope_(scope), length_(scope.size()) {
    for (std::string_view n : names) scope_.emplace_back(n);
  }
  // Truncating by length rather than erasing by name keeps an outer variable of the same name.
  // With scope [n, x] and a local x, the scope becomes [n, x, x] and then [n, x] again. It also
  // runs on an early return, so a found variable does not leave local names behind.
  ~ScopeExtension() { scope_.resize(length_); }
  // A copy would truncate the scope a second time, possibly while names added later are still
  // needed.
  ScopeExtension(const ScopeExtension&) = delete;
  ScopeExtension& operator=(const ScopeExtension&) = delete;

 private:
  // Borrowed from the caller, and must outlive this object. Nested extensions end in reverse
  // order, so each one finds its own names at the tail.
  std::vector<std::string>& scope_;
  std::size_t length_;
};

using Found = std::optional<std::string>;

Found unbound(const Expr& e, std::vector<std::string>& scope);

// Returns a copy of the name, so the result does not depend on the lifetime of the tree or the
// scope.
Found unbound_name(std::string_view name, const std::vector<std::string>& scope) {
  if (std::ranges::find(scope, name) != scope.end()) return std::nullopt;
  return std::string(name);
}

// An absent optional part reads nothing and so has nothing unbound.
Found unbound_opt(const OptExpr& e, std::vector<std::string>& scope) {
  return e ? unbound(**e, scope) : std::nullopt;
}

// Checks the expressions in argument order and keeps the first hit. The comma fold runs left to
// right, and once f is set the remaining expressions are not walked: with an empty scope, a and b
// give a.
template <class... X>
Found first_of(std::vector<std::string>& scope, const X&... exprs) {
  Found f;
  ((f = f ? f : unbound(exprs, scope)), ...);
  return f;
}

// Walks in reading order, because callers are promised the leftmost unbound name. The scope is
// passed by mutable reference only so that binding forms can extend it for their inner parts;
// every branch leaves it at the length it had.
Found unbound(const Expr& e, std::vector<std::string>& scope) {
  return std::visit(
      [&](const auto& x) -> Found {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, E::Variable>) {
          return unbound_name(x.name, scope);
        } else if constexpr (std::is_same_v<T, E::Property>) {
          return unbound(*chain_bottom(x).base, scope);
        } else if constexpr (std::is_same_v<T, E::IsNull>) {
          return unbound(*chain_bottom(x).expr, scope);
        } else if constexpr (std::is_same_v<T, E::HasLabels>) {
          return unbound(*x.expr, scope);
        } else if constexpr (std::is_same_v<T, E::Not> || std::is_same_v<T, E::Unary>) {
          return unbound(*x.operand, scope);
        } else if constexpr (std::is_same_v<T, E::Binary>) {
          const BinaryChain chain(x);
          for (std::size_t i = 0; i < chain.operands(); ++i) {
            if (auto f = unbound(chain.operand(i), scope)) return f;
          }
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, E::StringPred>) {
          return first_of(scope, *x.lhs, *x.rhs);
        } else if constexpr (std::is_same_v<T, E::In>) {
          return first_of(scope, *x.item, *x.list);
        } else if constexpr (std::is_same_v<T, E::Index>) {
          return first_of(scope, *x.base, *x.index);
        } else if constexpr (std::is_same_v<T, E::List>) {
          for (const Expr& item : x.items) {
            if (auto f = unbound(item, scope)) return f;
          }
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, E::Map>) {
          for (const auto& [key, value] : x.entries) {
            if (auto f = unbound(*value, scope)) return f;
          }
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, E::Slice>) {
          // Base, lower bound, upper bound: the order in which they are written decides which name
          // is reported.
          if (auto f = unbound(*x.base, scope)) return f;
          if (auto f = unbound_opt(x.lo, scope)) return f;
          return unbound_opt(x.hi, scope);
        } else if constexpr (std::is_same_v<T, E::FunctionCall>) {
          for (const Expr& a : x.args) {
            if (auto f = unbound(a, scope)) return f;
          }
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, E::Case>) {
          if (auto f = unbound_opt(x.operand, scope)) return f;
          for (const auto& [when, then] : x.branches) {
            if (auto f = first_of(scope, *when, *then)) return f;
          }
          return unbound_opt(x.else_, scope);
        } else if constexpr (std::is_same_v<T, E::TableDef>) {
          // Column defaults are the only part of a table definition examined for variables.
          for (const ColumnDef& c : x.def->columns) {
            if (auto f = unbound_opt(c.default_, scope)) return f;
          }
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, E::ListComprehension>) {
          // The list is checked before the local variable is added, because it belongs to the
          // outer scope. In [x IN x WHERE x > 1] the second x must already be bound outside, while
          // the x in the filter is the local one.
          if (auto f = unbound(*x.list, scope)) return f;
          const ScopeExtension local(scope, {x.var});
          if (auto f = unbound_opt(x.filter, scope)) return f;
          return unbound_opt(x.map, scope);
        } else if constexpr (std::is_same_v<T, E::ListPredicate>) {
          if (auto f = unbound(*x.list, scope)) return f;
          const ScopeExtension local(scope, {x.var});
          return unbound(*x.pred, scope);
        } else if constexpr (std::is_same_v<T, E::Reduce>) {
          // Neither the initial value nor the list can see the accumulator or the element
          // variable; only the body can. In reduce(s = s, v IN list | s + v) the s after the
          // equals sign is therefore looked up outside.
          if (auto f = first_of(scope, *x.init, *x.list)) return f;
          const ScopeExtension local(scope, {x.acc, x.var});
          return unbound(*x.body, scope);
        } else if constexpr (std::is_same_v<T, E::MapProjection>) {
          if (auto f = unbound(*x.base, scope)) return f;
          // A literal entry carries an expression and a variable entry a name to look up. Other
          // item kinds add no check of their own beyond the one already made on the base.
          for (const MapProjectionItem& item : x.items) {
            if (const auto* l = std::get_if<MapProjectionItem::Literal>(&item.v)) {
              if (auto f = unbound(*l->value, scope)) return f;
            } else if (const auto* v = std::get_if<MapProjectionItem::Var>(&item.v)) {
              if (auto f = unbound_name(v->name, scope)) return f;
            }
          }
          return std::nullopt;
        } else {
          return std::nullopt;
        }
      },
      e.v);
}

void display(const Expr& e, std::string& out);

// Puts the separator before every item but the first, so an empty list adds nothing.
void display_joined(const std::vector<Expr>& items, std::string& out) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    display(items[i], out);
  }
}

// Regex leaves the switch and shares the final return, which gives every path a result while the
// switch still names each operator.
const char* string_pred_text(StringPredOp op) {
  switch (op) {
    case StringPredOp::StartsWith: return "STARTS WITH";
    case StringPredOp::EndsWith: return "ENDS WITH";
    case StringPredOp::Contains: return "CONTAINS";
    case StringPredOp::Regex: break;
  }
  return "=~";
}

// Appends to out and never clears it, so nested calls build one string from left to right.
// Grouping is not shown: (a + b) * c and a + b * c give the same text.
void display(const Expr& e, std::string& out) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, E::Literal>) {
          x.value.to_text(out);
        } else if constexpr (std::is_same_v<T, E::Param>) {
          out += '$';
          out += x.name;
        } else if constexpr (std::is_same_v<T, E::Variable>) {
          out += x.name;
        } else if constexpr (std::is_same_v<T, E::Property>) {
          // The base is shown only when it is a plain variable: n.name stays n.name, while
          // head(list).name becomes name.
          if (const auto* var = std::get_if<E::Variable>(&x.base->v)) {
            out += var->name;
            out += '.';
          }
          out += x.key;
        } else if constexpr (std::is_same_v<T, E::Binary>) {
          const BinaryChain chain(x);
          display(chain.operand(0), out);
          // There is one operand more than there are steps, and step i stands between operands i
          // and i + 1. For a + b - c, operand 0 is a, step 0 adds + b and step 1 adds - c.
          for (std::size_t i = 0; i < chain.steps(); ++i) {
            out += ' ';
            out += binary_op_text(chain.step(i).op);
            out += ' ';
            display(chain.operand(i + 1), out);
          }
        } else if constexpr (std::is_same_v<T, E::Not>) {
          out += "NOT ";
          display(*x.operand, out);
        } else if constexpr (std::is_same_v<T, E::Unary>) {
          out += x.op == UnaryOp::Neg ? '-' : '+';
          display(*x.operand, out);
        } else if constexpr (std::is_same_v<T, E::IsNull>) {
          // The chain runs from the outermost test to the innermost, so the tested expression
          // hangs on the last entry and the suffixes are written backwards. For (x IS NULL) IS NOT
          // NULL the chain holds NOT NULL, then NULL, and the text is x IS NULL IS NOT NULL. The
          // decrement inside the condition lets the unsigned index stop at 0 without wrapping.
          const auto chain = null_test_chain(x);
          display(*chain.back()->expr, out);
          for (std::size_t i = chain.size(); i-- > 0;) out += chain[i]->negated ? " IS NOT NULL" : " IS NULL";
        } else if constexpr (std::is_same_v<T, E::In>) {
          display(*x.item, out);
          out += " IN ";
          display(*x.list, out);
        } else if constexpr (std::is_same_v<T, E::StringPred>) {
          display(*x.lhs, out);
          out += ' ';
          out += string_pred_text(x.op);
          out += ' ';
          display(*x.rhs, out);
        } else if constexpr (std::is_same_v<T, E::List>) {
          out += '[';
          display_joined(x.items, out);
          out += ']';
        } else if constexpr (std::is_same_v<T, E::Map>) {
          out += '{';
          for (std::size_t i = 0; i < x.entries.size(); ++i) {
            if (i > 0) out += ", ";
            out += x.entries[i].first;
            out += ": ";
            display(*x.entries[i].second, out);
          }
          out += '}';
        } else if constexpr (std::is_same_v<T, E::Index>) {
          display(*x.base, out);
          out += '[';
          display(*x.index, out);
          out += ']';
        } else if constexpr (std::is_same_v<T, E::Slice>) {
          display(*x.base, out);
          out += '[';
          // A missing bound leaves its side empty, so list[1..] and list[..3] keep their written
          // form.
          if (x.lo) display(**x.lo, out);
          out += "..";
          if (x.hi) display(**x.hi, out);
          out += ']';
        } else if constexpr (std::is_same_v<T, E::FunctionCall>) {
          out += x.name;
          out += '(';
          display_joined(x.args, out);
          out += ')';
        } else if constexpr (std::is_same_v<T, E::Exists>) {
          out += "exists { ... }";
        } else if constexpr (std::is_same_v<T, E::CountSubquery>) {
          out += "count { ... }";
        } else if constexpr (std::is_same_v<T, E::Subquery>) {
          out += x.kind == SubqueryKind::Exists ? "EXISTS" : x.kind == SubqueryKind::Count ? "COUNT" : "COLLECT";
          out += " { ... }";
        } else if constexpr (std::is_same_v<T, E::Sql>) {
          out += x.kind == SqlBlockKind::Value ? "SQL" : x.kind == SqlBlockKind::Exists ? "EXISTS SQL" : "COLLECT SQL";
          out += " { ";
          // The block's text is copied as it stands, not rebuilt from a tree.
          out += x.block->text;
          out += " }";
        } else if constexpr (std::is_same_v<T, E::TableDef>) {
          out += "table(...)";
        } else if constexpr (std::is_same_v<T, E::TableOfType>) {
          out += "table ";
          out += x.name;
        } else if constexpr (std::is_same_v<T, E::HasLabels>) {
          display(*x.expr, out);
          for (const std::string& l : x.labels) {
            out += ':';
            out += l;
          }
        } else if constexpr (std::is_same_v<T, E::CountStar>) {
          out += "count(*)";
        } else if constexpr (std::is_same_v<T, E::Case>) {
          // Branches are not spelled out, so every unaliased CASE gets the same text.
          out += "case";
        } else if constexpr (std::is_same_v<T, E::ListComprehension>) {
          out += '[';
          out += x.var;
          out += " IN ";
          display(*x.list, out);
          out += " | ...]";
        } else if constexpr (std::is_same_v<T, E::PatternComprehension>) {
          out += "[pattern | ...]";
        } else if constexpr (std::is_same_v<T, E::Reduce>) {
          out += "reduce(";
          out += x.acc;
          out += " = ..., ";
          out += x.var;
          out += " IN ";
          display(*x.list, out);
          out += " | ...)";
        } else if constexpr (std::is_same_v<T, E::MapProjection>) {
          display(*x.base, out);
          out += "{...}";
        } else {
          // The last branch takes list predicates and uses their kind, var and list members. A new
          // node kind lacking any of these fails to compile here until it gets a branch of its
          // own.
          out += list_predicate_name(x.kind);
          out += '(';
          out += x.var;
          out += " IN ";
          display(*x.list, out);
          out += " WHERE ...)";
        }
      },
      e.v);
}

// A function of the core library that reads no node, relationship, path or
// table: given values alone it reads nothing but them.
bool reads_no_element(std::string_view name) {
  // Names are compared in lower case, so every entry in the table below must be lower case too; ID
  // and elementId match id and elementid.
  const std::string lower = ascii_lower(name);
  static constexpr std::string_view kElementReaders[] = {
      "id", "elementid", "labels", "type", "keys", "properties",
      "length", "nodes", "relationships", "startnode", "endnode",
  };
  // Both conditions are needed: a function outside the core library is refused whatever its name,
  // and a core function is refused when it is in the table.
  return is_core_function(lower) && std::ranges::find(kElementReaders, lower) == std::end(kElementReaders);
}

// expr_reads_no_patterns (expr_analysis.h).
bool walk_reads_no_patterns(const Expr& root, bool core_functions_only, std::vector<std::string>* params_read) {
  // Holds pointers into the tree rather than copies, so the tree must stay unchanged during the
  // walk. Depth costs heap memory here, not call stack.
  std::vector<const Expr*> todo{&root};
  const auto push = [&](const Expr& e) { todo.push_back(&e); };
  const auto push_opt = [&](const OptExpr& e) {
    if (e) todo.push_back(&**e);
  };
  while (!todo.empty()) {
    // The pointer is taken off before the visit, since pushing children may reallocate the vector.
    const Expr* e = todo.back();
    todo.pop_back();
    const bool ok = std::visit(
        [&](const auto& x) -> bool {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, Expr::Param>) {
            // The last child pushed is visited first, so names do not come in reading order: $a +
            // $b records b, then a. A parameter used twice is recorded twice, and names gathered
            // before a refusal stay in the vector.
            if (params_read != nullptr) params_read->push_back(x.name);
          } else if constexpr (std::is_same_v<T, Expr::Literal> || std::is_same_v<T, Expr::Variable> ||
                               std::is_same_v<T, Expr::CountStar>) {
            return true;
          } else if constexpr (std::is_same_v<T, Expr::Property>) {
            push(*x.base);
          } else if constexpr (std::is_same_v<T, Expr::Binary>) {
            // Pushes both sides without flattening the chain, as a long run of operators only
            // makes the worklist longer.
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
            // Refused before its arguments are pushed, as one such call settles the answer.
            // Without the flag any function name passes, but the arguments are still examined.
            if (core_functions_only && !reads_no_element(x.name)) return false;
            for (const Expr& i : x.args) push(i);
          } else if constexpr (std::is_same_v<T, Expr::Case>) {
            push_opt(x.operand);
            for (const auto& [when, then] : x.branches) {
              push(*when);
              push(*then);
            }
            push_opt(x.else_);
          } else if constexpr (std::is_same_v<T, Expr::ListComprehension>) {
            // The inner expressions are examined as well as the list, unlike in the aggregate
            // walk, because a subquery in a filter or mapping would read the graph too.
            push(*x.list);
            push_opt(x.filter);
            push_opt(x.map);
          } else if constexpr (std::is_same_v<T, Expr::Reduce>) {
            push(*x.init);
            push(*x.list);
            push(*x.body);
          } else if constexpr (std::is_same_v<T, Expr::MapProjection>) {
            push(*x.base);
            // Only literal entries hold an expression to examine; the other items leave nothing to
            // push.
            for (const MapProjectionItem& item : x.items) {
              if (const auto* lit = std::get_if<MapProjectionItem::Literal>(&item.v)) push(*lit->value);
            }
          } else if constexpr (std::is_same_v<T, Expr::ListPredicate>) {
            push(*x.list);
            push(*x.pred);
          } else {
            // Refusal is the default, so a new node kind is treated as reading the graph until a
            // branch above says otherwise.
            return false;  // patterns, subqueries, SQL and table values
          }
          return true;
        },
        e->v);
    // One refused node decides the result, and whatever remains on the worklist is dropped.
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool expr_has_aggregate(const Expr& expr) { return has_aggregate(expr); }

bool expr_reads_no_patterns(const Expr& root, bool core_functions_only, std::vector<std::string>* params_read) {
  return walk_reads_no_patterns(root, core_functions_only, params_read);
}

// The scope must be a modifiable vector because local names are appended to it during the call, so
// two threads must not share one scope even though nothing in it differs afterwards.
std::optional<std::string> first_unbound_variable(const Expr& expr, std::vector<std::string>& scope) {
  return unbound(expr, scope);
}

void variable_property_keys(const Expr& expr, std::string_view var, std::vector<std::string>& out) {
  property_keys_of(expr, var, out);
}

// Starts from an empty string, which the recursive walk then only appends to.
std::string expr_display_text(const Expr& expr) {
  std::string out;
  display(expr, out);
  return out;
}

}  // namespace qdb::exec
