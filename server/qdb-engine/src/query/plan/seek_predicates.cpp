/*
 * The collectors hand for_each_conjunct a callback that tests one AND condition for its own shape,
 * puts the other side to a seek-value test and appends a copy of what matched. Range and variable
 * bounds share bounds_of_condition, which turns a comparison or a prefix test into sided bounds,
 * and collect_element_ranges sends the conditions inside any() down the same path.
 * expr_is_constant is the narrow value test; expr_is_seek_value widens it by calling itself on the
 * parts that all_parts_of_plain_form names. No state outlives a call, and a condition that fits no
 * shape is dropped without a sign, so a result never proves that the whole predicate was covered.
 */
#include "query/plan/seek_predicates.h"

#include <algorithm>
#include <array>
#include <limits>

#include "query/parser/cursor.h"
#include "text/unicode.h"
#include "util/function_ref.h"

namespace qdb {
namespace {

bool is_arithmetic(BinaryOp op) {
  return op == BinaryOp::Add || op == BinaryOp::Sub || op == BinaryOp::Mul || op == BinaryOp::Div ||
         op == BinaryOp::Mod;
}

// Whether the node and every node down its chain is arithmetic and every
// operand passes `test`: the chain taken in a loop.
template <class Test>
bool all_arithmetic_operands(const Expr::Binary& top, Test&& test) {
  const BinaryChain chain(top);
  for (std::size_t i = 0; i < chain.steps(); ++i) {
    // The operators are settled before any operand is tested, so a chain with a comparison in it
    // is refused without recursing into its operands.
    if (!is_arithmetic(chain.step(i).op)) return false;
  }
  for (std::size_t i = 0; i < chain.operands(); ++i) {
    if (!test(chain.operand(i))) return false;
  }
  return true;
}

// A stack that lives in place up to a few entries: planning runs per input
// row, and most predicates are a handful of conditions.
class ExprStack {
 public:
  // Entries go to spill_ only while inline_ is full, and pop empties spill_ before it touches
  // inline_. This keeps last-in, first-out order across both stores, and it is why empty() may
  // look at n_ alone.
  void push(const Expr* e) {
    if (n_ < kInline) {
      inline_[n_++] = e;
    } else {
      spill_.push_back(e);
    }
  }
  bool empty() const { return n_ == 0; }
  // The stack must not be empty: with nothing in either store, n_ would wrap below zero and index
  // far outside the array.
  const Expr* pop() {
    if (!spill_.empty()) {
      const Expr* e = spill_.back();
      spill_.pop_back();
      return e;
    }
    return inline_[--n_];
  }

 private:
  // A left-leaning chain of k ANDs holds at most k + 1 entries at once, so 15 ANDs (16 conditions)
  // still fit in place and the sixteenth AND is the first to allocate.
  static constexpr std::size_t kInline = 16;
  std::array<const Expr*, kInline> inline_{};
  std::size_t n_ = 0;
  std::vector<const Expr*> spill_;
};

// Calls f on every condition of the AND chain, in written order. Iterative:
// a long chain of ANDs is a left-leaning tree as deep as it is long.
template <class F>
void for_each_conjunct(const Expr& predicate, F&& f) {
  ExprStack stack;
  stack.push(&predicate);
  while (!stack.empty()) {
    const Expr* e = stack.pop();
    if (const auto* b = std::get_if<Expr::Binary>(&e->v); b != nullptr && b->op == BinaryOp::And) {
      // The right side goes in first so that the left side comes out first. For a AND b AND c the
      // stack holds c, then c and b with a on top, and f sees a, b, c.
      stack.push(&*b->rhs);
      stack.push(&*b->lhs);
      continue;
    }
    f(*e);
  }
}

bool is_variable(const Expr& e, std::string_view var) {
  const auto* v = std::get_if<Expr::Variable>(&e.v);
  return v != nullptr && v->name == var;
}

// var.k: the key name.
const std::string* property_of(const Expr& e, std::string_view var) {
  // The base must be the variable itself, so with var n the expression n.a.b gives null: its base
  // is n.a, a property read. The pointer leads into the expression and is good only as long as the
  // predicate lives.
  const auto* p = std::get_if<Expr::Property>(&e.v);
  if (p == nullptr || !is_variable(*p->base, var)) return nullptr;
  return &p->key;
}

// id(var), the name in any case, exactly one argument.
bool is_id_call(const Expr& e, std::string_view var) {
  const auto* f = std::get_if<Expr::FunctionCall>(&e.v);
  return f != nullptr && f->args.size() == 1 && ascii_iequals(f->name, "id") && is_variable(f->args[0], var);
}

// The callers ask this only for calls without arguments. A call such as date('2024-01-01') is
// judged by its arguments instead, as its result follows from them.
bool is_nondeterministic_call(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kNames = {"date",      "time",       "rand",      "datetime",
                                                             "localtime", "timestamp", "randomuuid",
                                                             "localdatetime"};
  for (std::string_view n : kNames) {
    if (ascii_iequals(name, n)) return true;
  }
  return false;
}

// A comparison of the subject with a constant, read with the subject on the
// left (c < var.k bounds var.k from below): the subject, the side and the
// constant.
struct Comparison {
  // Both pointers lead into the condition that was read, so a Comparison must not outlive it;
  // bounds_of_condition copies the value out at once.
  const Expr* subject;
  bool is_upper;
  bool inclusive;
  const Expr* value;
};

std::optional<Comparison> as_bound_comparison(const Expr::Binary& b, FunctionRef<bool(const Expr&)> is_subject,
                                              SeekValueTest seekable) {
  bool upper = false;
  bool inclusive = false;
  switch (b.op) {
    case BinaryOp::Lt: upper = true; break;
    case BinaryOp::Le:
      upper = true;
      inclusive = true;
      break;
    case BinaryOp::Gt: break;
    case BinaryOp::Ge: inclusive = true; break;
    default: return std::nullopt;
  }
  if (is_subject(*b.lhs) && seekable(*b.rhs)) return Comparison{&*b.lhs, upper, inclusive, &*b.rhs};
  // Swapping the sides turns an upper bound into a lower one and leaves inclusiveness alone. For 5
  // <= n.age the switch sets upper and inclusive, the subject is on the right, and the result is
  // the lower bound 5, inclusive.
  if (is_subject(*b.rhs) && seekable(*b.lhs)) return Comparison{&*b.rhs, !upper, inclusive, &*b.lhs};
  return std::nullopt;
}

// The comparison and STARTS WITH forms over a subject, as sided bounds.
void bounds_of_condition(const Expr& cond, FunctionRef<bool(const Expr&)> is_subject, SeekValueTest seekable,
                         FunctionRef<void(const Expr& subject, SidedBound)> out) {
  if (const auto* b = std::get_if<Expr::Binary>(&cond.v)) {
    if (auto c = as_bound_comparison(*b, is_subject, seekable)) {
      out(*c->subject, SidedBound{c->is_upper, SeekBound{*c->value, c->inclusive}});
    }
    return;
  }
  if (const auto* s = std::get_if<Expr::StringPred>(&cond.v)) {
    // The subject counts only on the left here: STARTS WITH cannot be turned round like a
    // comparison, since 'abc' STARTS WITH n.k asks for the prefixes of 'abc', not for texts that
    // begin with it.
    if (s->op != StringPredOp::StartsWith || !is_subject(*s->lhs) || !seekable(*s->rhs)) return;
    for (SidedBound& sb : prefix_seek_bounds(*s->rhs)) out(*s->lhs, std::move(sb));
  }
}

}  // namespace

// Errs towards false: a form without a branch here, such as NOT, CASE or a variable, is not
// constant even if its value could be worked out. A false answer only costs a seek, while a wrong
// true would let a value that changes by row stand as a fixed seek key.
bool expr_is_constant(const Expr& e) {
  return std::visit(
      [](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Expr::Literal> || std::is_same_v<T, Expr::Param>) {
          return true;
        } else if constexpr (std::is_same_v<T, Expr::Binary>) {
          // Comparisons and logic are Binary nodes too, and all_arithmetic_operands refuses them.
          // So 1 + 2 is constant here, while 1 < 2 is not.
          return all_arithmetic_operands(x, [](const Expr& o) { return expr_is_constant(o); });
        } else if constexpr (std::is_same_v<T, Expr::Unary>) {
          return expr_is_constant(*x.operand);
        } else if constexpr (std::is_same_v<T, Expr::IsNull>) {
          return expr_is_constant(*chain_bottom(x).expr);
        } else if constexpr (std::is_same_v<T, Expr::In>) {
          return expr_is_constant(*x.item) && expr_is_constant(*x.list);
        } else if constexpr (std::is_same_v<T, Expr::StringPred>) {
          return expr_is_constant(*x.lhs) && expr_is_constant(*x.rhs);
        } else if constexpr (std::is_same_v<T, Expr::List>) {
          for (const Expr& item : x.items) {
            if (!expr_is_constant(item)) return false;
          }
          return true;
        } else if constexpr (std::is_same_v<T, Expr::Map>) {
          for (const auto& [k, v] : x.entries) {
            if (!expr_is_constant(*v)) return false;
          }
          return true;
        } else if constexpr (std::is_same_v<T, Expr::FunctionCall>) {
          // An argumentless call has no parts to judge, so its name decides. One nested deeper is
          // caught by the recursion: toInteger(rand()) fails because its argument rand() does.
          if (x.args.empty()) return !is_nondeterministic_call(x.name);
          for (const Expr& a : x.args) {
            if (!expr_is_constant(a)) return false;
          }
          return true;
        } else {
          return false;
        }
      },
      e.v);
}

bool expr_is_seek_value(const Expr& e, const std::optional<std::string>& pattern_var) {
  if (expr_is_constant(e)) return true;
  if (const auto* v = std::get_if<Expr::Variable>(&e.v)) return !pattern_var || v->name != *pattern_var;
  return all_parts_of_plain_form(e, [&](const Expr& part) { return expr_is_seek_value(part, pattern_var); })
      .value_or(false);
}

// False and none mean different things: false says that a part failed or that the call may change
// its value, none that the form is not handled here. Only one level is opened per call, so a
// caller that wants the whole tree checked must recurse from `part`, as expr_is_seek_value does.
std::optional<bool> all_parts_of_plain_form(const Expr& e, FunctionRef<bool(const Expr&)> part) {
  // A missing optional part passes, since there is nothing in it to ask about: a slice without a
  // lower end depends only on its base and its upper end.
  const auto opt = [&](const OptExpr& o) { return !o || part(**o); };
  return std::visit(
      [&](const auto& x) -> std::optional<bool> {
        using T = std::decay_t<decltype(x)>;
        // A chain of reads or of null tests is a plain form of its lowest
        // operand: the reads and tests between add nothing to ask.
        if constexpr (std::is_same_v<T, Expr::Property>) {
          return part(*chain_bottom(x).base);
        } else if constexpr (std::is_same_v<T, Expr::Binary>) {
          // Unlike in expr_is_constant, any binary operator is taken, so expr_is_seek_value
          // accepts 1 < 2 although it is not constant.
          const BinaryChain chain(x);
          for (std::size_t i = 0; i < chain.operands(); ++i) {
            if (!part(chain.operand(i))) return false;
          }
          return true;
        } else if constexpr (std::is_same_v<T, Expr::Unary> || std::is_same_v<T, Expr::Not>) {
          return part(*x.operand);
        } else if constexpr (std::is_same_v<T, Expr::IsNull>) {
          return part(*chain_bottom(x).expr);
        } else if constexpr (std::is_same_v<T, Expr::HasLabels>) {
          return part(*x.expr);
        } else if constexpr (std::is_same_v<T, Expr::In>) {
          return part(*x.item) && part(*x.list);
        } else if constexpr (std::is_same_v<T, Expr::StringPred>) {
          return part(*x.lhs) && part(*x.rhs);
        } else if constexpr (std::is_same_v<T, Expr::Index>) {
          return part(*x.base) && part(*x.index);
        } else if constexpr (std::is_same_v<T, Expr::Slice>) {
          return part(*x.base) && opt(x.lo) && opt(x.hi);
        } else if constexpr (std::is_same_v<T, Expr::List>) {
          return std::ranges::all_of(x.items, [&](const Expr& i) { return part(i); });
        } else if constexpr (std::is_same_v<T, Expr::Map>) {
          return std::ranges::all_of(x.entries, [&](const auto& kv) { return part(*kv.second); });
        } else if constexpr (std::is_same_v<T, Expr::FunctionCall>) {
          if (x.args.empty()) return !is_nondeterministic_call(x.name);
          return std::ranges::all_of(x.args, [&](const Expr& a) { return part(a); });
        } else if constexpr (std::is_same_v<T, Expr::Case>) {
          if (!opt(x.operand) || !opt(x.else_)) return false;
          return std::ranges::all_of(x.branches, [&](const auto& b) { return part(*b.first) && part(*b.second); });
        } else {
          return std::nullopt;
        }
      },
      e.v);
}

// An IN condition contributes its list expression whole, beside the single values of equalities:
// id(n) = 7 AND id(n) IN [1, 2] gives the two entries 7 and [1, 2].
std::vector<Expr> collect_id_seeks(const Expr& predicate, std::string_view var, SeekValueTest seekable) {
  std::vector<Expr> out;
  for_each_conjunct(predicate, [&](const Expr& cond) {
    if (const auto* b = std::get_if<Expr::Binary>(&cond.v); b != nullptr && b->op == BinaryOp::Eq) {
      if (is_id_call(*b->lhs, var) && seekable(*b->rhs)) {
        out.push_back(*b->rhs);
      } else if (is_id_call(*b->rhs, var) && seekable(*b->lhs)) {
        out.push_back(*b->lhs);
      }
    } else if (const auto* in = std::get_if<Expr::In>(&cond.v)) {
      if (is_id_call(*in->item, var) && seekable(*in->list)) out.push_back(*in->list);
    }
  });
  return out;
}

// Repeated keys are kept as separate entries: n.k = 1 AND n.k = 2 gives both, in that order. An
// equality between two properties of the same variable, n.a = n.b, gives nothing under the
// constant test, as neither side is a value.
std::vector<SeekEquality> collect_equalities(const Expr& predicate, std::string_view var, SeekValueTest seekable) {
  std::vector<SeekEquality> out;
  for_each_conjunct(predicate, [&](const Expr& cond) {
    const auto* b = std::get_if<Expr::Binary>(&cond.v);
    if (b == nullptr || b->op != BinaryOp::Eq) return;
    if (const std::string* k = property_of(*b->lhs, var); k != nullptr && seekable(*b->rhs)) {
      out.push_back({*k, *b->rhs});
    } else if (const std::string* k2 = property_of(*b->rhs, var); k2 != nullptr && seekable(*b->lhs)) {
      out.push_back({*k2, *b->lhs});
    }
  });
  return out;
}

std::vector<InListEntry> collect_in_lists(const Expr& predicate, std::string_view var, SeekValueTest seekable) {
  std::vector<InListEntry> out;
  for_each_conjunct(predicate, [&](const Expr& cond) {
    const auto* in = std::get_if<Expr::In>(&cond.v);
    if (in == nullptr) return;
    if (const std::string* k = property_of(*in->item, var); k != nullptr && seekable(*in->list)) {
      out.push_back({*k, *in->list});
    }
  });
  return out;
}

std::vector<ElementEquality> collect_element_equalities(const Expr& predicate, std::string_view var,
                                                        SeekValueTest seekable) {
  std::vector<ElementEquality> out;
  for_each_conjunct(predicate, [&](const Expr& cond) {
    if (const auto* in = std::get_if<Expr::In>(&cond.v)) {
      // The property is the list here and the value is the item, the reverse of collect_in_lists.
      // The two collectors therefore do not take the same condition for the same variable.
      if (const std::string* k = property_of(*in->list, var); k != nullptr && seekable(*in->item)) {
        out.push_back({*k, *in->item});
      }
      return;
    }
    const auto* lp = std::get_if<Expr::ListPredicate>(&cond.v);
    if (lp == nullptr || lp->kind != ListPredicateKind::Any) return;
    const std::string* k = property_of(*lp->list, var);
    if (k == nullptr) return;
    const auto* eq = std::get_if<Expr::Binary>(&lp->pred->v);
    // The body of any() must be one single equality. With x = 1 AND x > 0 the top operator is And,
    // so no element equality comes out, though collect_element_ranges still finds the bound x > 0.
    if (eq == nullptr || eq->op != BinaryOp::Eq) return;
    // Inside the list predicate only constants: a value that read its own
    // variable would be unbound when the seek is made.
    if (is_variable(*eq->lhs, lp->var) && expr_is_constant(*eq->rhs)) {
      out.push_back({*k, *eq->rhs});
    } else if (is_variable(*eq->rhs, lp->var) && expr_is_constant(*eq->lhs)) {
      out.push_back({*k, *eq->lhs});
    }
  });
  return out;
}

// n.v[3] gives ("v", 3). n.v[-1] gives none, and so does n.v[4294967296], which the cast would
// otherwise turn into position 0. A parameter as index is refused as well, because the position
// has to be known while planning.
std::optional<std::pair<std::string, std::uint32_t>> match_indexed_property(const Expr& e, std::string_view var) {
  const auto* ix = std::get_if<Expr::Index>(&e.v);
  if (ix == nullptr) return std::nullopt;
  const std::string* k = property_of(*ix->base, var);
  if (k == nullptr) return std::nullopt;
  const auto* lit = std::get_if<Expr::Literal>(&ix->index->v);
  if (lit == nullptr || !lit->value.is(Value::Kind::Int)) return std::nullopt;
  const std::int64_t i = lit->value.as_int();
  if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return std::pair{*k, static_cast<std::uint32_t>(i)};
}

std::vector<ElementPositionEquality> collect_element_position_equalities(const Expr& predicate,
                                                                         std::string_view var,
                                                                         SeekValueTest seekable) {
  std::vector<ElementPositionEquality> out;
  for_each_conjunct(predicate, [&](const Expr& cond) {
    const auto* b = std::get_if<Expr::Binary>(&cond.v);
    if (b == nullptr || b->op != BinaryOp::Eq) return;
    if (auto m = match_indexed_property(*b->lhs, var); m && seekable(*b->rhs)) {
      out.push_back({std::move(m->first), m->second, *b->rhs});
    } else if (auto m2 = match_indexed_property(*b->rhs, var); m2 && seekable(*b->lhs)) {
      out.push_back({std::move(m2->first), m2->second, *b->lhs});
    }
  });
  return out;
}

// Bounds on one key are not merged: n.age >= 18 AND n.age < 65 gives a lower entry (18, inclusive)
// and an upper entry (65, exclusive), and joining them is left to the caller.
std::vector<RangeCondition> collect_range_conditions(const Expr& predicate, std::string_view var,
                                                     SeekValueTest seekable) {
  std::vector<RangeCondition> out;
  auto is_subject = [&](const Expr& e) { return property_of(e, var) != nullptr; };
  for_each_conjunct(predicate, [&](const Expr& cond) {
    bounds_of_condition(cond, is_subject, seekable, [&](const Expr& subject, SidedBound sb) {
      // property_of cannot be null here: bounds_of_condition passes on only subjects that
      // is_subject has accepted with the same test.
      out.push_back({*property_of(subject, var), sb.is_upper, sb.bound.inclusive, std::move(sb.bound.value)});
    });
  });
  return out;
}

std::vector<SidedBound> collect_variable_bounds(const Expr& predicate, std::string_view x, SeekValueTest seekable) {
  std::vector<SidedBound> out;
  auto is_subject = [&](const Expr& e) { return is_variable(e, x); };
  for_each_conjunct(predicate, [&](const Expr& cond) {
    bounds_of_condition(cond, is_subject, seekable, [&](const Expr&, SidedBound sb) { out.push_back(std::move(sb)); });
  });
  return out;
}

std::vector<ElementRange> collect_element_ranges(const Expr& predicate, std::string_view var) {
  std::vector<ElementRange> out;
  for_each_conjunct(predicate, [&](const Expr& cond) {
    const auto* lp = std::get_if<Expr::ListPredicate>(&cond.v);
    if (lp == nullptr || lp->kind != ListPredicateKind::Any) return;
    const std::string* k = property_of(*lp->list, var);
    if (k == nullptr) return;
    // As for element equalities, the bounds inside take constants only.
    out.push_back({*k, collect_variable_bounds(*lp->pred, lp->var)});
  });
  return out;
}

// The literal 'ab' gives from 'ab' inclusive up to 'ac' exclusive. If no upper bound can be told,
// the lower one stands alone, which widens the seek but loses no match.
std::vector<SidedBound> prefix_seek_bounds(const Expr& c) {
  std::vector<SidedBound> out;
  out.push_back({false, SeekBound{c, true}});
  if (const auto* lit = std::get_if<Expr::Literal>(&c.v)) {
    if (!lit->value.is(Value::Kind::String)) return out;
    if (auto upper = prefix_upper_bound(lit->value.as_string())) {
      out.push_back({true, SeekBound{Expr::Literal{Value::string(*upper)}, false}});
    }
    return out;
  }
  // The text is not known yet, so the bound becomes a call that works it out when the value is
  // there; prefix_upper_function does that work with the same prefix_upper_bound as the literal
  // path.
  std::vector<Expr> args;
  args.push_back(c);
  out.push_back({true, SeekBound{Expr::FunctionCall{std::string(kPrefixUpperFunction), std::move(args), false},
                                 false}});
  return out;
}

// Raises the last character by one: "ab" gives "ac". A last character already at U+10FFFF cannot
// be raised, so it is dropped and the one before is tried: "a" followed by U+10FFFF gives "b".
// Whole code points are raised, not bytes, so the result stays valid UTF-8, whose byte order
// agrees with code point order.
std::optional<std::string> prefix_upper_bound(std::string_view text) {
  std::vector<char32_t> chars;
  for (std::size_t pos = 0; pos < text.size();) chars.push_back(decode_utf8(text, pos));
  while (!chars.empty()) {
    const char32_t last = chars.back();
    if (last < 0x10FFFF) {
      // Surrogates are no scalar values: the next one after U+D7FF is U+E000.
      chars.back() = last == 0xD7FF ? char32_t{0xE000} : last + 1;
      std::string out;
      // Only a hint: a raised character can need one byte more, as U+007F (one byte) becomes
      // U+0080 (two bytes).
      out.reserve(text.size());
      for (char32_t ch : chars) append_utf8(ch, out);
      return out;
    }
    chars.pop_back();
  }
  return std::nullopt;
}

Value prefix_upper_function(std::span<const Value> args) {
  if (args.size() != 1 || !args[0].is(Value::Kind::String)) return Value::null();
  auto upper = prefix_upper_bound(args[0].as_string());
  return upper ? Value::string(*upper) : Value::null();
}

}  // namespace qdb
