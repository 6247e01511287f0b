#include "query/exec/list_ops.h"

#include "query/control/query_control.h"
#include "query/control/query_memory.h"
#include "query/exec/evaluate.h"
#include "query/exec/operators.h"
#include "query/exec/value_compare.h"
#include "value/value_footprint.h"
#include "value/value_release.h"

namespace qdb::exec {
namespace {

// Each element gets its own copy of the row with the local variable bound.
Row element_row(const Row& row, std::string_view var, const Value& element) {
  Row r = row;
  r.bind_str(var, element);
  return r;
}

bool is_true(const Value& v) { return v.is(Value::Kind::Bool) && v.as_bool(); }

}  // namespace

const char* list_predicate_name(ListPredicateKind k) {
  switch (k) {
    case ListPredicateKind::Any: return "any";
    case ListPredicateKind::All: return "all";
    case ListPredicateKind::None: return "none";
    case ListPredicateKind::Single: break;
  }
  return "single";
}

Result<Value> eval_list_comprehension(const TxView& view, Value list, std::string_view var, const Expr* filter,
                                      const Expr* map, const Row& row, const Params& params) {
  if (list.is_null()) return Value();
  if (!list.is(Value::Kind::List)) {
    return Unexpected(query_error("a list comprehension expects a list, got {}", value_type_name(list)));
  }
  std::vector<Value> out;
  const ReleaseValuesLater release(out);
  // Charged as the list grows, with what the new elements alone hold: the
  // next element's evaluation then meets the budget beside them, and so do
  // the other statements building lists at the same time.
  ByteCharge held = query_memory_charge();
  // Reserved for every element (pages are taken only as they are written):
  // growing would move the elements kept so far, millions at once with no
  // poll between. So the array counts by what it holds.
  out.reserve(list.as_list().size());
  for (const Value& element : list.as_list()) {
    QDB_TRY(poll_query_control());
    const Row r = element_row(row, var, element);
    if (filter != nullptr && !is_true(QDB_TRY(evaluate_expr(view, *filter, r, params)))) continue;
    out.push_back(map != nullptr ? QDB_TRY(evaluate_expr(view, *map, r, params)) : element);
    QDB_TRY(charge_query_memory(held, owned_footprint(out.back()) + sizeof(Value)));
  }
  // The finished list is its holder's to charge; make_list weighs its array.
  held.reset();
  return make_list(std::move(out));
}

Result<Value> eval_reduce(const TxView& view, Value acc_init, Value list, std::string_view acc,
                          std::string_view var, const Expr& body, const Row& row, const Params& params) {
  if (list.is_null()) return Value();
  if (!list.is(Value::Kind::List)) {
    return Unexpected(query_error("reduce() expects a list, got {}", value_type_name(list)));
  }
  Value total = std::move(acc_init);
  // The accumulator is weighed whole each time its length has doubled: a
  // step that joins shared elements costs little itself, but the elements
  // pile up. Doubling keeps the walks linear in the length.
  std::size_t weighed_at = 0;
  for (const Value& element : list.as_list()) {
    QDB_TRY(poll_query_control());
    {
      Row r = row;
      // The accumulator first, so that the element wins when both share a name.
      r.bind_str(acc, std::move(total));
      r.bind_str(var, element);
      total = QDB_TRY(evaluate_expr(view, body, r, params));
    }
    const std::size_t length = total.is(Value::Kind::List) ? total.as_list().size()
                               : total.is(Value::Kind::Map) ? total.as_map().size()
                                                            : 0;
    if (length >= 64 && length >= 2 * weighed_at) {
      weighed_at = length;
      QDB_TRY(check_query_memory(owned_footprint(total)));
    }
  }
  return total;
}

Result<Value> eval_list_predicate(const TxView& view, ListPredicateKind kind, Value list, std::string_view var,
                                  const Expr& pred, const Row& row, const Params& params) {
  if (list.is_null()) return Value();
  if (!list.is(Value::Kind::List)) {
    return Unexpected(query_error("{}() expects a list, got {}", list_predicate_name(kind), value_type_name(list)));
  }
  const auto items = list.as_list();
  std::size_t t = 0;
  std::size_t u = 0;
  // Every element is evaluated: a failing one after a decisive one still fails.
  for (const Value& element : items) {
    QDB_TRY(poll_query_control());
    const Value v = QDB_TRY(evaluate_expr(view, pred, element_row(row, var, element), params));
    if (v.is_null()) {
      ++u;
    } else if (is_true(v)) {
      ++t;
    }
  }
  const std::size_t n = items.size();
  switch (kind) {
    case ListPredicateKind::Any:
      if (t > 0) return Value::boolean(true);
      return u > 0 ? Value() : Value::boolean(false);
    case ListPredicateKind::All:
      if (t + u < n) return Value::boolean(false);
      return u > 0 ? Value() : Value::boolean(true);
    case ListPredicateKind::None:
      if (t > 0) return Value::boolean(false);
      return u > 0 ? Value() : Value::boolean(true);
    case ListPredicateKind::Single: break;
  }
  if (t > 1) return Value::boolean(false);
  return u > 0 ? Value() : Value::boolean(t == 1);
}

}  // namespace qdb::exec
