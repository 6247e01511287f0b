/*
 * Evaluates an expression for a whole batch of rows at once, a column at a time. A check of the
 * expression's shape decides whether to try; the evaluator then recurses through the operands,
 * each giving either one constant for all rows or a column, borrowed from the batch or built in
 * the result's own storage. Failure is a plain false without an error, and it covers the whole
 * batch, which is then left to evaluation row by row. Result storage for values has to be sealed
 * once filled, since only then does the column describe it.
 */
#include "query/exec/row_batch.h"

#include <algorithm>
#include <atomic>

#include "query/exec/aggregates.h"
#include "query/exec/anchors.h"
#include "query/exec/element_map.h"
#include "query/exec/evaluate.h"
#include "query/exec/functions/dispatch.h"
#include "query/exec/operators.h"
#include "query/parser/cursor.h"

namespace qdb::exec {
namespace {

std::atomic<bool> g_batches{true};

// Deeper expressions are left to the rows, whose evaluation bounds its own
// depth.
constexpr int kMaxBatchDepth = 8;

// Looks at the expression alone, not at a batch, so a true here can still end in a false from
// eval_batch, for instance when a variable turns out to be a column of nodes.
bool batchable_at(const Expr& e, int depth) {
  // The root is at depth 0, so a variable under eight nested NOTs is taken and one under nine is
  // not.
  if (depth > kMaxBatchDepth) return false;
  const auto next = [&](const Expr& x) { return batchable_at(x, depth + 1); };
  if (e.is<Expr::Literal>() || e.is<Expr::Param>() || e.is<Expr::Variable>()) return true;
  if (const auto* p = std::get_if<Expr::Property>(&e.v)) return next(*p->base);
  if (const auto* b = std::get_if<Expr::Binary>(&e.v)) return next(*b->lhs) && next(*b->rhs);
  if (const auto* n = std::get_if<Expr::Not>(&e.v)) return next(*n->operand);
  if (const auto* u = std::get_if<Expr::Unary>(&e.v)) return next(*u->operand);
  if (const auto* n = std::get_if<Expr::IsNull>(&e.v)) return next(*n->expr);
  if (const auto* f = std::get_if<Expr::FunctionCall>(&e.v)) {
    // A call without arguments reads the clock or the thread's random
    // state, whose calls the rows would make in another order.
    if (f->distinct || f->args.empty() || aggregate_kind(f->name)) return false;
    return std::ranges::all_of(f->args, next);
  }
  return false;
}

// The value of row i, a value cell or constant; `scratch` holds an integer
// of an Ints column.
const Value& value_at(const BatchValues& v, std::size_t i, Value& scratch) {
  // The reference may point into `scratch`, so it holds only until the next call with the same
  // one; two operands alive together need one each. Columns of nodes or relationships must not
  // come here, as their ids would not be found in either span. Evaluator::value keeps them out.
  if (v.is_constant()) return v.constant().value();
  const BatchColumn& c = v.column();
  if (c.kind == ColumnKind::Values) return c.values[i];
  scratch = Value::integer(c.ints[i]);
  return scratch;
}

// The cell a variable is bound to in the batch: its column, else the shared
// row's cell (none when unbound).
struct Bound {
  const BatchColumn* column = nullptr;
  const RowValue* cell = nullptr;
};

// A batch column hides a cell of the same name in the shared row. At most one of the two pointers
// is set, and neither for an unbound name.
Bound bound_of(const RowBatch& batch, std::string_view name) {
  if (const BatchColumn* c = batch.column(name)) return Bound{c, nullptr};
  return Bound{nullptr, batch.base().bound_cell(name)};
}

// An operand of integer arithmetic: a constant integer, an Ints column, or
// a Values column whose rows may each hold an integer.
struct IntOperand {
  explicit IntOperand(const BatchValues& v) {
    if (v.is_constant()) {
      constant = true;
      // A constant of another kind, null included, rules out the integer path for the whole batch.
      possible = v.constant().value().is(Value::Kind::Int);
      if (possible) k = v.constant().value().as_int();
      return;
    }
    const BatchColumn& c = v.column();
    // For a Values column this is only a maybe: `at` finds out row by row.
    possible = c.kind == ColumnKind::Ints || c.kind == ColumnKind::Values;
    ints = c.kind == ColumnKind::Ints;
    column = c;
  }
  // Row i's integer; false when it holds another kind.
  bool at(std::size_t i, std::int64_t& out) const {
    if (constant) {
      out = k;
      return true;
    }
    if (ints) {
      out = column.ints[i];
      return true;
    }
    if (!column.values[i].is(Value::Kind::Int)) return false;
    out = column.values[i].as_int();
    return true;
  }
  bool possible = false;
  bool constant = false;
  bool ints = false;
  std::int64_t k = 0;
  BatchColumn column;
};

// One evaluation over one batch. It keeps references, so the view, parameters and batch must
// outlive it. After a false, `out` may be partly filled and must not be read.
class Evaluator {
 public:
  Evaluator(const TxView& view, const Params& params, const RowBatch& batch)
      : view_(view), params_(params), batch_(batch), n_(batch.size()) {}

  // As evaluate_expr: values only, nodes and relationships as their maps.
  bool value(const Expr& e, BatchValues& out) {
    if (const auto* l = std::get_if<Expr::Literal>(&e.v)) {
      out.set_constant(RowValue(l->value));
      return true;
    }
    if (const auto* p = std::get_if<Expr::Param>(&e.v)) {
      const auto it = params_.find(p->name);
      // A parameter that was not supplied reads as null.
      out.set_constant(RowValue(it == params_.end() ? Value() : it->second));
      return true;
    }
    if (const auto* v = std::get_if<Expr::Variable>(&e.v)) {
      const Bound b = bound_of(batch_, v->name);
      if (b.column != nullptr) {
        // An element column would read every element's map.
        if (b.column->kind == ColumnKind::Nodes || b.column->kind == ColumnKind::Rels) return false;
        out.borrow(*b.column);
        return true;
      }
      if (b.cell == nullptr) {
        out.set_constant(RowValue(Value()));
        return true;
      }
      // The shared row has a single cell for the name, so its map is made once for the batch,
      // where an element column would need one per row.
      auto map = element_to_map(view_, *b.cell);
      if (!map) return false;
      out.set_constant(RowValue(std::move(*map)));
      return true;
    }
    if (const auto* p = std::get_if<Expr::Property>(&e.v)) return property(*p, out);
    if (const auto* b = std::get_if<Expr::Binary>(&e.v)) return binary(*b, out);
    if (const auto* n = std::get_if<Expr::Not>(&e.v)) {
      return unary(*n->operand, out, [](const Value& v) -> Result<Value> {
        // Null stays null instead of turning into true.
        if (v.is_null()) return Value();
        return Value::boolean(!(v.is(Value::Kind::Bool) && v.as_bool()));
      });
    }
    if (const auto* u = std::get_if<Expr::Unary>(&e.v)) {
      return unary(*u->operand, out, [&](const Value& v) { return eval_unary_op(u->op, v); });
    }
    if (const auto* n = std::get_if<Expr::IsNull>(&e.v)) {
      return unary(*n->expr, out,
                   [&](const Value& v) -> Result<Value> { return Value::boolean(v.is_null() != n->negated); });
    }
    if (const auto* f = std::get_if<Expr::FunctionCall>(&e.v)) return call(*f, out);
    return false;
  }

 private:
  // Row i's value of an operand and the result of f over it, for every row;
  // a constant operand gives a constant.
  template <class F>
  bool unary(const Expr& operand, BatchValues& out, F&& f) {
    // A separate holder, so that filling `out` cannot overwrite the operand while it is being
    // read.
    BatchValues in;
    if (!value(operand, in)) return false;
    if (in.is_constant()) {
      auto r = f(in.constant().value());
      if (!r) return false;
      out.set_constant(RowValue(std::move(*r)));
      return true;
    }
    std::vector<Value>& values = out.own_values(n_);
    Value scratch;
    for (std::size_t i = 0; i < n_; ++i) {
      auto r = f(value_at(in, i, scratch));
      // One failing row gives up the batch, including the rows already computed.
      if (!r) return false;
      values[i] = std::move(*r);
    }
    out.seal_values();
    return true;
  }

  bool binary(const Expr::Binary& b, BatchValues& out) {
    BatchValues lhs;
    BatchValues rhs;
    if (!value(*b.lhs, lhs) || !value(*b.rhs, rhs)) return false;
    const auto one = [&](const Value& x, const Value& y) -> Result<Value> {
      // Relies on the declaration order of BinaryOp: the operators up to Xor are comparisons and
      // logic, and those from Add on are arithmetic. An operator added in the wrong place would be
      // sent to the wrong evaluator.
      if (b.op <= BinaryOp::Xor) {
        const std::optional<bool> r = eval_comparison_op(b.op, x, y);
        // No truth value means null, not false.
        return r ? Value::boolean(*r) : Value();
      }
      return eval_arithmetic_op(b.op, x, y);
    };
    // Two constants are combined once. If just one side is constant, the loops below repeat it for
    // each row.
    if (lhs.is_constant() && rhs.is_constant()) {
      auto r = one(lhs.constant().value(), rhs.constant().value());
      if (!r) return false;
      out.set_constant(RowValue(std::move(*r)));
      return true;
    }
    if (b.op >= BinaryOp::Add) {
      // Integers on both sides: the arithmetic without a value per row. A
      // row it cannot take fails on the row path.
      const IntOperand x(lhs);
      const IntOperand y(rhs);
      if (x.possible && y.possible) {
        const std::span<std::int64_t> r = out.own_ints(n_);
        bool all = true;
        for (std::size_t i = 0; i < n_ && all; ++i) {
          std::int64_t a = 0;
          std::int64_t c = 0;
          // One row without an integer drops the attempt. With 1, 2 and 'a' plus 1, the results 2
          // and 3 are written, the third row stops the loop, and all three rows are computed again
          // as values below.
          if (!x.at(i, a) || !y.at(i, c)) {
            all = false;
            break;
          }
          const std::optional<std::int64_t> v = int_arithmetic(b.op, a, c);
          // Unlike a row of another kind, integers without a result are not retried as values: the
          // batch goes to the rows.
          if (!v) return false;
          r[i] = *v;
        }
        // The integer column was described when own_ints was called, so nothing needs sealing. An
        // empty batch also ends here, with an empty column.
        if (all) return true;
      }
    }
    std::vector<Value>& values = out.own_values(n_);
    Value sx;
    Value sy;
    for (std::size_t i = 0; i < n_; ++i) {
      auto r = one(value_at(lhs, i, sx), value_at(rhs, i, sy));
      if (!r) return false;
      values[i] = std::move(*r);
    }
    out.seal_values();
    return true;
  }

  bool property(const Expr::Property& p, BatchValues& out) {
    if (const auto* var = std::get_if<Expr::Variable>(&p.base->v)) {
      const Bound b = bound_of(batch_, var->name);
      // Reads the property from the cell itself. Going through value() would first turn an element
      // into its map.
      if (b.cell != nullptr) {
        auto r = cell_property(view_, *b.cell, p.key);
        if (!r) return false;
        out.set_constant(RowValue(std::move(*r)));
        return true;
      }
      // Element columns must be handled before the general case, because value() refuses them.
      // This is what lets n.age run in a batch although n as a value does not.
      if (b.column != nullptr && (b.column->kind == ColumnKind::Nodes || b.column->kind == ColumnKind::Rels)) {
        const bool nodes = b.column->kind == ColumnKind::Nodes;
        // The name is resolved once, outside the loop. A name without an id gives null in every
        // row.
        const std::optional<PropKeyId> key = view_.prop_key_id(p.key);
        std::vector<Value>& values = out.own_values(n_);
        for (std::size_t i = 0; i < n_; ++i) {
          if (!key) {
            values[i] = Value();
            continue;
          }
          auto r = nodes ? view_.node_property(NodeId(b.column->ids[i]), *key)
                         : view_.rel_property(RelId(b.column->ids[i]), *key);
          if (!r) return false;
          // An element without the property gives null; only a failed read gives up the batch.
          values[i] = *r ? std::move(**r) : Value();
        }
        out.seal_values();
        return true;
      }
    }
    // Remaining bases, such as maps, nested properties and unbound variables, are evaluated as
    // values first.
    return unary(*p.base, out, [&](const Value& v) { return value_property(v, p.key); });
  }

  bool call(const Expr::FunctionCall& f, BatchValues& out) {
    if (f.args.size() == 1) {
      if (const auto* var = std::get_if<Expr::Variable>(&f.args[0].v)) {
        const Bound b = bound_of(batch_, var->name);
        const bool element = b.column != nullptr
                                 ? b.column->kind == ColumnKind::Nodes || b.column->kind == ColumnKind::Rels
                                 : b.cell != nullptr && !b.cell->is_value();
        // Returns whatever element_field decides. Falling through would evaluate the variable as a
        // value, which fails for an element column and makes a map of a shared element.
        if (element) return element_field(f, b, out);
      }
    }
    std::vector<BatchValues> args(f.args.size());
    bool constant = true;
    for (std::size_t a = 0; a < f.args.size(); ++a) {
      if (!value(f.args[a], args[a])) return false;
      constant = constant && args[a].is_constant();
    }
    const auto one = [&](std::size_t i) -> Result<Value> {
      std::vector<Value> values;
      values.reserve(args.size());
      Value scratch;
      // Each value is copied into the list before the next argument is read, so one scratch serves
      // them all.
      for (const BatchValues& a : args) values.push_back(value_at(a, i, scratch));
      return eval_function_call(view_, f.name, std::move(values));
    };
    if (constant) {
      // With constant arguments the row index has no effect, so row 0 stands for all and is fine
      // even in an empty batch.
      auto r = one(0);
      if (!r) return false;
      out.set_constant(RowValue(std::move(*r)));
      return true;
    }
    std::vector<Value>& values = out.own_values(n_);
    for (std::size_t i = 0; i < n_; ++i) {
      auto r = one(i);
      if (!r) return false;
      values[i] = std::move(*r);
    }
    out.seal_values();
    return true;
  }

  // id() of a node or relationship variable. Elements of a column were
  // matched in this statement, whose streamed clauses do not write, so the
  // view still shows them; the element of the shared row is looked up as
  // the row path looks it up. The other element fields stay with the rows.
  bool element_field(const Expr::FunctionCall& f, const Bound& b, BatchValues& out) {
    // The name is compared without regard to case, so ID(n) is taken too.
    if (!ascii_iequals(f.name, "id")) return false;
    if (b.column != nullptr) {
      // The ids as integers, read where they stand (a signed and an
      // unsigned integer of one width may name the same storage).
      BatchColumn ints;
      ints.kind = ColumnKind::Ints;
      ints.ints = std::span<const std::int64_t>(reinterpret_cast<const std::int64_t*>(b.column->ids.data()), n_);
      // The local column goes away on return, but its span points at the ids in the batch, so the
      // result holds as long as the batch does.
      out.borrow(ints);
      return true;
    }
    if (b.cell->is_node()) {
      auto shown = view_.node_exists(b.cell->node_id());
      // A failed lookup and a node the view does not show are treated alike: the row path settles
      // which it is.
      if (!shown || !*shown) return false;
      out.set_constant(RowValue(Value::integer(static_cast<std::int64_t>(b.cell->node_id().value))));
      return true;
    }
    if (!visible_rel_record(view_, b.cell->rel_id())) return false;
    out.set_constant(RowValue(Value::integer(static_cast<std::int64_t>(b.cell->rel_id().value))));
    return true;
  }

  const TxView& view_;
  const Params& params_;
  const RowBatch& batch_;
  std::size_t n_;
};

}  // namespace

// Relaxed order is enough, because the flag stands alone and publishes no other data. A change may
// reach a running statement on another thread late.
bool row_batches_enabled() { return g_batches.load(std::memory_order_relaxed); }
void set_row_batches_enabled(bool on) { g_batches.store(on, std::memory_order_relaxed); }

const BatchColumn* RowBatch::column(std::string_view name) const {
  // Searched from the back, so of two columns with one name the later is found.
  for (std::size_t i = columns_.size(); i-- > 0;) {
    if (columns_[i].name == name) return &columns_[i];
  }
  return nullptr;
}

Row RowBatch::row(std::size_t i) const {
  // Works on a copy, because the base row is shared by all rows of the batch.
  Row r = *base_;
  for (const BatchColumn& c : columns_) r.bind_str(c.name, c.cell(i));
  return r;
}

void BatchValues::set_constant(RowValue cell) { constant_ = std::move(cell); }

// Takes over the description and not the data: whoever owns the storage behind the spans must
// outlive this result. Dropping the constant matters, as readers ask for it before they look at
// the column.
void BatchValues::borrow(const BatchColumn& column) {
  constant_.reset();
  column_ = column;
}

// The returned span and the column name the same storage, so what the caller writes is the
// column's content at once. A later call that resizes it can invalidate both.
std::span<std::int64_t> BatchValues::own_ints(std::size_t n) {
  constant_.reset();
  ints_.resize(n);
  column_ = BatchColumn{};
  column_.kind = ColumnKind::Ints;
  column_.ints = ints_;
  return ints_;
}

// The kind is taken as given and tells readers whether the ids are those of nodes or
// relationships.
std::span<std::uint64_t> BatchValues::own_ids(ColumnKind kind, std::size_t n) {
  constant_.reset();
  ids_.resize(n);
  column_ = BatchColumn{};
  column_.kind = kind;
  column_.ids = ids_;
  return ids_;
}

// The column is not updated here: its kind depends on the values, so call seal_values after the
// last write. Clearing first makes every slot start as null instead of keeping an earlier result.
std::vector<Value>& BatchValues::own_values(std::size_t n) {
  constant_.reset();
  values_.clear();
  values_.resize(n);
  return values_;
}

void BatchValues::seal_values() {
  column_ = BatchColumn{};
  // Values that are all integers become an Ints column, which later arithmetic can read without a
  // Value per row: 3 and 4 are copied over, while 3 and null stay Values. No values at all also
  // count as Ints.
  if (std::ranges::all_of(values_, [](const Value& v) { return v.is(Value::Kind::Int); })) {
    ints_.resize(values_.size());
    for (std::size_t i = 0; i < values_.size(); ++i) ints_[i] = values_[i].as_int();
    column_.kind = ColumnKind::Ints;
    column_.ints = ints_;
    return;
  }
  column_.kind = ColumnKind::Values;
  column_.values = values_;
}

bool batchable(const Expr& e) { return batchable_at(e, 0); }

// With `as_cell` the result may be nodes or relationships themselves; without it they count as
// values. On false the caller must not use `out`.
bool eval_batch(const TxView& view, const Params& params, const Expr& e, const RowBatch& batch, bool as_cell,
                BatchValues& out) {
  Evaluator ev(view, params, batch);
  if (as_cell) {
    // A bare variable is passed on as it is bound. This has to come before value(), which refuses
    // element columns and turns a shared element into a map.
    if (const auto* v = std::get_if<Expr::Variable>(&e.v)) {
      const Bound b = bound_of(batch, v->name);
      if (b.column != nullptr) {
        out.borrow(*b.column);
      } else {
        out.set_constant(b.cell != nullptr ? *b.cell : RowValue(Value()));
      }
      return true;
    }
  }
  if (!ev.value(e, out)) return false;
  if (!as_cell) return true;
  // An item's map naming an element stands for that element.
  if (out.is_constant()) {
    auto cell = resolve_element_map(view, out.constant());
    if (!cell) return false;
    out.set_constant(std::move(*cell));
    return true;
  }
  // An Ints column cannot hold a map, so there is nothing to resolve.
  if (out.column().kind != ColumnKind::Values) return true;
  // Maps are resolved here only for a constant. A single map among the rows sends the whole batch
  // to the row path, whether or not it names an element.
  return std::ranges::none_of(out.column().values, [](const Value& v) { return v.is(Value::Kind::Map); });
}

}  // namespace qdb::exec
