/*
 * Evaluates one expression tree against a row and the parameters, giving a value or an error.
 * evaluate_expr enters eval, which switches on the kind of the node and recurses, directly or
 * through the helpers above it; callbacks handed to other modules come back in through
 * evaluate_expr. A property, label or id of a bound element is read straight from the view, and
 * its whole map is built only when the variable itself is the value. Fields of values go through
 * value_property, which picks a reader by kind. Unbound names and unknown keys give null, not an
 * error. The nesting depth and the regex stop flag are kept per thread.
 */
#include "query/exec/evaluate.h"

#include <algorithm>
#include <vector>

#include "query/control/query_control.h"
#include "query/exec/element_map.h"
#include "query/exec/functions/dispatch.h"
#include "query/exec/functions/point.h"
#include "query/exec/index_slice.h"
#include "query/exec/list_ops.h"
#include "query/exec/operators.h"
#include "query/exec/pattern_expansion.h"
#include "query/exec/row_callbacks.h"
#include "query/exec/sql_values.h"
#include "query/exec/subquery.h"
#include "query/exec/table_values.h"
#include "query/exec/value_compare.h"
#include "query/parser/cursor.h"
#include "text/regex/regex.h"
#include "util/inline_vec.h"
#include "value/temporal.h"
#include "value/temporal_fields.h"

namespace qdb::exec {
namespace {

using K = Value::Kind;
using i128 = __int128;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kNanosPerDay = 86400 * kNanosPerSecond;

// Evaluations nested on this thread: comprehensions, subqueries and function
// arguments all come back through evaluate_expr.
thread_local std::size_t t_depth = 0;

// Counts one level of nesting for as long as it lives. The destructor gives the level back on
// early error returns too, so a failed evaluation does not leave the thread's count raised. It
// cannot be copied, since a copy would count down twice for one count up. The test comes after the
// increment, so a depth equal to kMaxValueDepth still passes and the next level fails.
class DepthGuard {
 public:
  DepthGuard() { ++t_depth; }
  ~DepthGuard() { --t_depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  bool too_deep() const { return t_depth > kMaxValueDepth; }
};

EngineError out_of_range(std::string_view key, const Value& v) {
  return query_error("{} of {} is out of range", key, v.to_text());
}

// Takes the result in 128 bits, so the caller's multiplication cannot wrap before the range is
// tested. A duration of 10^10 seconds asked for its nanoseconds comes to 10^19, above the 64-bit
// maximum of about 9.22 * 10^18, and gives the error instead of a wrapped number.
Result<Value> checked_int(i128 v, std::string_view key, const Value& of) {
  if (v < std::numeric_limits<std::int64_t>::min() || v > std::numeric_limits<std::int64_t>::max()) {
    return Unexpected(out_of_range(key, of));
  }
  return Value::integer(static_cast<std::int64_t>(v));
}

// ---- temporal components ----

Value calendar_or_null(const CivilDate& d, std::string_view key) {
  auto v = calendar_field(d.year, d.month, d.day, key);
  // A key that yields no calendar field ends as null, so a misspelt component is not an error.
  return v ? std::move(*v) : Value();
}

Result<Value> date_component(const Value& v, std::string_view key) {
  const std::int64_t days = v.as_date().days;
  const CivilDate c = civil_from_days(days);
  if (key == "year") return Value::integer(c.year);
  if (key == "month") return Value::integer(c.month);
  if (key == "day") return Value::integer(c.day);
  if (key == "epochDays") return Value::integer(days);
  return calendar_or_null(c, key);
}

Result<Value> local_datetime_component(const Value& v, std::string_view key) {
  const LocalDateTimeVal l = v.as_local_datetime();
  const CivilDateTime c = civil_from_epoch_seconds(l.epoch_seconds);
  if (key == "year") return Value::integer(c.year);
  if (key == "month") return Value::integer(c.month);
  if (key == "day") return Value::integer(c.day);
  if (key == "hour") return Value::integer(c.hour);
  if (key == "minute") return Value::integer(c.minute);
  if (key == "second") return Value::integer(c.second);
  // The three fractions each count from the start of the second and are not remainders of one
  // another: 123456789 nanoseconds give millisecond 123, microsecond 123456 and nanosecond
  // 123456789.
  if (key == "millisecond") return Value::integer(l.nanos / 1'000'000);
  if (key == "microsecond") return Value::integer(l.nanos / 1000);
  if (key == "nanosecond") return Value::integer(l.nanos);
  // Only this key multiplies the stored seconds, so only it needs the range check.
  if (key == "epochMillis") return checked_int(i128{l.epoch_seconds} * 1000 + l.nanos / 1000000, key, v);
  if (key == "epochSeconds") return Value::integer(l.epoch_seconds);
  return calendar_or_null(CivilDate{c.year, c.month, c.day}, key);
}

Result<Value> time_component(const Value& v, std::string_view key) {
  // Serves both kinds of time. The clock fields come from the stored nanoseconds of the day alone;
  // the offset of a zoned time is not added to them and shows only under its own keys.
  const bool zoned = v.is(K::Time);
  const std::int64_t stored = zoned ? v.as_time().nanos_of_day : v.as_local_time().nanos_of_day;
  std::int64_t n = stored % kNanosPerDay;
  // The remainder keeps the sign of the stored number, so a negative one is lifted into the day:
  // minus one hour becomes 82800 seconds, which reads as hour 23.
  if (n < 0) n += kNanosPerDay;
  const std::int64_t s = n / kNanosPerSecond;
  if (key == "hour") return Value::integer(n / (3600 * kNanosPerSecond));
  // The whole hours are removed first: of 3725 seconds 125 remain, giving minute 2, and the next
  // line gives second 5.
  if (key == "minute") return Value::integer(s % 3600 / 60);
  if (key == "second") return Value::integer(s % 60);
  if (key == "millisecond") return Value::integer(n % kNanosPerSecond / 1'000'000);
  if (key == "microsecond") return Value::integer(n % kNanosPerSecond / 1000);
  if (key == "nanosecond") return Value::integer(n % kNanosPerSecond);
  if (zoned) {
    const std::int32_t offset = v.as_time().offset_seconds;
    if (key == "offset" || key == "timezone") return Value::string(format_utc_offset(offset));
    if (key == "offsetSeconds") return Value::integer(offset);
    if (key == "offsetMinutes") return Value::integer(offset / 60);
  }
  // A time without a zone also ends here for the offset keys, so they are null and not zero.
  return Value();
}

// Months, days and seconds are separate components and none is carried into another, because a
// month has no fixed number of days. A duration of one day therefore has 0 hours, while one of
// 90000 seconds has 25 hours and 0 days.
Result<Value> duration_component(const Value& v, std::string_view key) {
  const DurationVal& d = v.as_duration();
  if (key == "months") return Value::integer(d.months);
  if (key == "days") return Value::integer(d.days);
  if (key == "seconds") return Value::integer(d.seconds);
  if (key == "years") return Value::integer(d.months / 12);
  if (key == "hours") return Value::integer(d.seconds / 3600);
  if (key == "minutes") return Value::integer(d.seconds / 60);
  // The three totals below scale the seconds up and can pass 64 bits, so they are checked; the
  // divisions elsewhere only make the number smaller.
  if (key == "milliseconds") return checked_int(i128{d.seconds} * 1000 + d.nanos / 1000000, key, v);
  if (key == "microseconds") return checked_int(i128{d.seconds} * 1'000'000 + d.nanos / 1000, key, v);
  if (key == "nanoseconds") return checked_int(i128{d.seconds} * kNanosPerSecond + d.nanos, key, v);
  if (key == "quarters") return Value::integer(d.months / 3);
  if (key == "weeks") return Value::integer(d.days / 7);
  // Quarters are counted whole before the year is taken off: 14 months are 4 quarters, so
  // quartersOfYear is 0, with monthsOfQuarter 2 and monthsOfYear 2.
  if (key == "quartersOfYear") return Value::integer(d.months / 3 % 4);
  if (key == "monthsOfQuarter") return Value::integer(d.months % 3);
  if (key == "monthsOfYear") return Value::integer(d.months % 12);
  if (key == "daysOfWeek") return Value::integer(d.days % 7);
  // Every part within a larger unit is the remainder of the division that
  // gives the larger unit, both truncated toward zero, so each pair adds up
  // to the component: seconds + nanosecondsOfSecond / 10^9 is the seconds
  // and nanoseconds of the duration (PT-1.5S is -1 second and -500000000
  // nanoseconds), as minutes * 60 + secondsOfMinute is its seconds.
  if (key == "minutesOfHour") return Value::integer(d.seconds / 60 % 60);
  if (key == "secondsOfMinute") return Value::integer(d.seconds % 60);
  if (key == "millisecondsOfSecond") return Value::integer(d.nanos / 1'000'000);
  if (key == "microsecondsOfSecond") return Value::integer(d.nanos / 1000);
  if (key == "nanosecondsOfSecond") return Value::integer(d.nanos);
  return Value();
}

Result<Value> datetime_component_checked(const Value& v, std::string_view key) {
  const DateTimeVal& dt = v.as_datetime();
  // Taken here so that the product is formed in 128 bits and range checked; the other keys are
  // left to datetime_component.
  if (key == "epochMillis") return checked_int(i128{dt.epoch_seconds} * 1000 + dt.nanos / 1000000, key, v);
  return datetime_component(dt, key);
}

// ---- the walk ----

Result<Value> eval(const TxView& view, const Expr& e, const Row& row, const Params& params);

// Evaluates an operand that is to be used as a list: the right side of IN, or the source of a
// comprehension, reduce or list predicate. The result passes through table_to_list first, so that
// a table can stand in those places.
Result<Value> eval_list_position(const TxView& view, const Expr& e, const Row& row, const Params& params) {
  Value v = QDB_TRY(eval(view, e, row, params));
  return table_to_list(view, std::move(v));
}

// An unbound name reads as null. A bound node or relationship is turned into its full map, with
// every property read, which is why the callers try narrower reads first.
Result<Value> eval_variable(const TxView& view, std::string_view name, const Row& row) {
  const RowValue* cell = row.bound_cell(name);
  if (cell == nullptr) return Value();
  return element_to_map(view, *cell);
}

// id(), elementId(), labels() and type() of a variable bound to a node or
// relationship, read from the element itself instead of from its whole map
// (every property read, for one field). The element is looked up as the map
// would look it up, so one that is gone fails alike. None for any other
// call, which takes the general path.
Result<std::optional<Value>> element_field_call(const TxView& view, const Expr::FunctionCall& f, const Row& row) {
  if (f.args.size() != 1 || f.distinct) return std::optional<Value>();
  const auto* var = std::get_if<Expr::Variable>(&f.args[0].v);
  if (var == nullptr) return std::optional<Value>();
  const RowValue* cell = row.bound_cell(var->name);
  // A cell that already holds a value, such as a map taken out of a list, has no element to look
  // up and goes the general way.
  if (cell == nullptr || cell->is_value()) return std::optional<Value>();
  enum class Field { Id, ElementId, Labels, Type };
  static constexpr std::pair<std::string_view, Field> kFields[] = {
      {"id", Field::Id}, {"elementId", Field::ElementId}, {"labels", Field::Labels}, {"type", Field::Type}};
  // Function names are matched without regard to ASCII case, so ID(n) and id(n) both take this
  // path.
  const auto known = std::ranges::find_if(kFields, [&](const auto& k) { return ascii_iequals(f.name, k.first); });
  if (known == std::end(kFields)) return std::optional<Value>();
  const Field field = known->second;
  const auto id_of = [&](std::uint64_t raw) {
    // elementId gives the same number as id, but as decimal text: 42 becomes "42".
    return field == Field::ElementId ? Value::string(fmt::format("{}", raw))
                                     : Value::integer(static_cast<std::int64_t>(raw));
  };
  if (cell->is_node()) {
    const NodeId node = cell->node_id();
    if (field == Field::Labels) return std::optional<Value>(label_name_list(view, QDB_TRY(node_labels_of(view, node))));
    // The id is already in the cell and could be returned without any read, so existence is tested
    // explicitly; otherwise a deleted node would still report its id.
    if (!QDB_TRY(view.node_exists(node))) return Unexpected(EngineError::node_not_found(node.value));
    return std::optional<Value>(field == Field::Type ? Value() : id_of(node.value));
  }
  const RelId rel = cell->rel_id();
  // Read even when only the id is wanted, because this is what makes a relationship the view
  // cannot see fail.
  const RelRecord rec = QDB_TRY(visible_rel_record(view, rel));
  // A field that belongs to the other kind of element is null: labels() of a relationship here,
  // type() of a node above.
  if (field == Field::Labels) return std::optional<Value>(Value());
  if (field != Field::Type) return std::optional<Value>(id_of(rel.value));
  const std::string* name = view.rel_type_name(rec.type);
  return std::optional<Value>(name ? Value::string(*name) : Value());
}

// True when the element carries every label named. A null operand gives null, and anything else
// without a label list is an error, a relationship included.
Result<Value> eval_has_labels(const TxView& view, const Expr::HasLabels& h, const Row& row, const Params& params) {
  // A node variable answers from its labels directly; the element map would
  // give the same answer.
  if (const auto* var = std::get_if<Expr::Variable>(&h.expr->v)) {
    const RowValue* cell = row.bound_cell(var->name);
    if (cell != nullptr && cell->is_node()) {
      const std::vector<LabelId> labels = QDB_TRY(node_labels_of(view, cell->node_id()));
      for (const std::string& name : h.labels) {
        const auto id = view.label_id(name);
        // The binary search relies on node_labels_of giving the label ids in ascending order. A
        // name with no id in the view cannot be on the node, so it settles the answer at once.
        if (!id || !std::ranges::binary_search(labels, *id)) return Value::boolean(false);
      }
      return Value::boolean(true);
    }
  }
  const Value v = QDB_TRY(eval(view, *h.expr, row, params));
  if (v.is_null()) return Value();
  // A map that holds a label list passes as a node here, for example a node map that was collected
  // into a list and read back.
  const Value labels = map_entry(v, "_labels");
  if (!labels.is(K::List)) return Unexpected(EngineError::query("label predicate `:Label` expects a node"));
  return Value::boolean(has_all_labels(h.labels, labels));
}

Result<Value> eval_case(const TxView& view, const Expr::Case& c, const Row& row, const Params& params) {
  std::optional<Value> operand;
  // Evaluated once, ahead of the branches, so its cost and its errors do not repeat for each WHEN.
  if (c.operand) operand = QDB_TRY(eval(view, **c.operand, row, params));
  for (const auto& [when, then] : c.branches) {
    const Value w = QDB_TRY(eval(view, *when, row, params));
    // With an operand a branch matches on equality, and null matches nothing, not even WHEN null.
    // Without one, only the boolean true matches; null or any other value moves on to the next
    // branch.
    const bool matches = operand ? !operand->is_null() && !w.is_null() && exec::values_equal(*operand, w)
                                 : w.is(K::Bool) && w.as_bool();
    // Returns at the first match, so later branches are never evaluated and cannot raise errors.
    if (matches) return eval(view, *then, row, params);
  }
  if (c.else_) return eval(view, **c.else_, row, params);
  return Value();
}

Result<Value> eval_map_projection(const TxView& view, const Expr::MapProjection& m, const Row& row,
                                  const Params& params) {
  const Value base = QDB_TRY(eval(view, *m.base, row, params));
  ValueMap out;
  for (const MapProjectionItem& item : m.items) {
    if (std::holds_alternative<MapProjectionItem::AllProps>(item.v)) {
      // The all-properties item adds nothing when the base is null or not a map; the remaining
      // items are still evaluated.
      if (!base.is(K::Map)) continue;
      for (const MapEntry& e : base.as_map()) {
        // Leaves out each key that begins with an underscore, which covers the reserved element
        // keys and also a stored property named that way. Such a property can still be asked for
        // by name.
        if (!e.key.starts_with('_')) out.set(e.key, e.value);
      }
    } else if (const auto* p = std::get_if<MapProjectionItem::Property>(&item.v)) {
      // A property that is missing still gets its entry, with null as the value.
      out.set(p->key, QDB_TRY(value_property(base, p->key)));
    } else if (const auto* l = std::get_if<MapProjectionItem::Literal>(&item.v)) {
      out.set(l->key, QDB_TRY(eval(view, *l->value, row, params)));
    } else {
      const auto& var = std::get<MapProjectionItem::Var>(item.v);
      out.set(var.name, QDB_TRY(eval_variable(view, var.name, row)));
    }
  }
  return make_map(std::move(out));
}

Result<Value> eval_subquery(const TxView& view, const Expr::Subquery& s, const Row& row, const Params& params) {
  // The subquery starts from a copy of the current row as its only input row, so it sees the outer
  // variables and cannot change them.
  const QueryOutput out = QDB_TRY(run_subquery(view, *s.query, params, std::vector<Row>{row}));
  switch (s.kind) {
    case SubqueryKind::Exists: return Value::boolean(!out.rows.empty());
    case SubqueryKind::Count: return Value::integer(static_cast<std::int64_t>(out.rows.size()));
    case SubqueryKind::Collect: break;
  }
  std::vector<Value> items;
  items.reserve(out.rows.size());
  // Collecting keeps the first column of each row; a row without columns adds null, so the list is
  // as long as the output.
  for (const auto& r : out.rows) items.push_back(r.empty() ? Value() : r.front());
  return make_list(std::move(items));
}

// Finds the matches starting from the current row, then filters and maps them one by one. Both
// expressions are evaluated on the match's row and not the outer one, since the variables the
// pattern binds are there.
Result<Value> eval_pattern_comprehension(const TxView& view, const Expr::PatternComprehension& p, const Row& row,
                                         const Params& params) {
  std::vector<Row> matches;
  QDB_TRY(expand_pattern(view, *p.pattern, params, row, nullptr, nullptr, matches));
  std::vector<Value> items;
  for (const Row& m : matches) {
    if (p.filter) {
      const Value keep = QDB_TRY(eval(view, **p.filter, m, params));
      // A filter that gives null or a non-boolean drops the match, just as false does.
      if (!keep.is(K::Bool) || !keep.as_bool()) continue;
    }
    items.push_back(QDB_TRY(eval(view, *p.map, m, params)));
  }
  return make_list(std::move(items));
}

constexpr std::string_view kGlobalIndexInline =
    "a GLOBAL INDEX spans the tables of a table type; declare it in CREATE TABLE TYPE or ALTER TABLE TYPE \u2026 "
    "ADD GLOBAL INDEX";

Result<Value> eval_table_def(const TxView& view, const TableDef& def, const Row& row, const Params& params) {
  // Tested before anything is built, so a definition with a global index is refused without
  // evaluating its expressions.
  if (std::ranges::any_of(def.indexes, [](const IndexDecl& i) { return i.global; })) {
    return Unexpected(EngineError::query(std::string(kGlobalIndexInline)));
  }
  // The schema builder gets a callback for the expressions inside the definition, which are
  // evaluated with this row and these parameters.
  return build_table_schema(def, [&](const Expr& e) { return evaluate_expr(view, e, row, params); });
}

// The case numbers are positions in the variant of Expr. Inserting or reordering an alternative
// there shifts them, and a std::get for the wrong type then throws, so the two must change
// together. The guard stays alive for the whole call, which makes the depth count the evaluations
// still open and not the nodes visited.
Result<Value> eval(const TxView& view, const Expr& e, const Row& row, const Params& params) {
  const DepthGuard depth;
  if (depth.too_deep()) return Unexpected(query_depth_error());
  using E = Expr;
  switch (e.v.index()) {
    case 0: return std::get<E::Literal>(e.v).value;
    case 1: {
      const auto it = params.find(std::get<E::Param>(e.v).name);
      // A parameter that was not supplied reads as null.
      return it == params.end() ? Value() : it->second;
    }
    case 2: return eval_variable(view, std::get<E::Variable>(e.v).name, row);
    case 3: {
      // A chain of reads in a loop: the lowest read, then each key above it.
      const auto& top = std::get<E::Property>(e.v);
      // For a.b.c the lowest read is a.b, with the variable a as its base, and the top one is the
      // read of c.
      const E::Property& p = chain_bottom(top);
      Value v;
      const auto* var = std::get_if<E::Variable>(&p.base->v);
      if (const RowValue* cell = var != nullptr ? row.bound_cell(var->name) : nullptr) {
        // Reads the one stored property of a bound element, without building the map that
        // evaluating the variable would give.
        v = QDB_TRY(cell_property(view, *cell, p.key));
      } else {
        v = QDB_TRY(value_property(QDB_TRY(eval(view, *p.base, row, params)), p.key));
      }
      if (&p == &top) return v;
      // The reads above the lowest, top first: a short chain's held in place,
      // so that a row's evaluation allocates nothing for it.
      InlineVec<const E::Property*, 8> near;
      std::vector<const E::Property*> far;
      // The links lead only downwards, so the walk goes from the top and the keys are applied in
      // reverse afterwards. The first 8 reads met stay in place and deeper ones spill into the
      // vector.
      for (const E::Property* q = &top; q != &p; q = &std::get<E::Property>(q->base->v)) {
        if (near.size() < 8) {
          near.emplace_back(q);
        } else {
          far.push_back(q);
        }
      }
      // The spilled reads lie nearest the bottom and must come first. With ten keys k1 to k10
      // above the lowest read, near holds k10 down to k3 and far holds k2 and k1; walking both
      // backwards applies k1 to k10 in order.
      for (std::size_t i = far.size(); i-- > 0;) v = QDB_TRY(value_property(v, far[i]->key));
      for (std::size_t i = near.size(); i-- > 0;) v = QDB_TRY(value_property(v, near[i]->key));
      return v;
    }
    case 4: {
      // The chain in a loop, in the order the nested nodes would take: the
      // leftmost operand, then each step's right side and operator.
      const BinaryChain chain(std::get<E::Binary>(e.v));
      ChainAccumulator acc(QDB_TRY(eval(view, chain.operand(0), row, params)));
      for (std::size_t i = 0; i < chain.steps(); ++i) {
        // The right side is evaluated before the operator sees it, whatever the left side was, so
        // its error is returned even where the left side alone would decide the result.
        const Value rhs = QDB_TRY(eval(view, chain.operand(i + 1), row, params));
        QDB_TRY(acc.apply(chain.step(i).op, rhs));
      }
      return std::move(acc).finish();
    }
    case 5: {
      const Value v = QDB_TRY(eval(view, *std::get<E::Not>(e.v).operand, row, params));
      if (v.is_null()) return Value();
      // Null stays null, and only the boolean true turns to false; any other value gives true.
      return Value::boolean(!(v.is(K::Bool) && v.as_bool()));
    }
    case 6: {
      const auto& u = std::get<E::Unary>(e.v);
      const Value v = QDB_TRY(eval(view, *u.operand, row, params));
      return eval_unary_op(u.op, v);
    }
    case 7: {
      // A chain of tests: the lowest tests the operand; a test's value is
      // never null, so each test above it gives its own negated flag.
      const auto& top = std::get<E::IsNull>(e.v);
      const auto& n = chain_bottom(top);
      // The comparison flips the test when it is negated: for the value 5, IS NULL gives false !=
      // false, which is false, and IS NOT NULL gives false != true, which is true.
      const bool lowest = QDB_TRY(eval(view, *n.expr, row, params)).is_null() != n.negated;
      return Value::boolean(&n == &top ? lowest : top.negated);
    }
    case 8: {
      const auto& in = std::get<E::In>(e.v);
      const Value item = QDB_TRY(eval(view, *in.item, row, params));
      const Value list = QDB_TRY(eval_list_position(view, *in.list, row, params));
      return eval_in(item, list);
    }
    case 9: {
      const auto& s = std::get<E::StringPred>(e.v);
      const Value lhs = QDB_TRY(eval(view, *s.lhs, row, params));
      const Value rhs = QDB_TRY(eval(view, *s.rhs, row, params));
      return string_predicate(s.op, lhs, rhs);
    }
    case 10: {
      const auto& items = std::get<E::List>(e.v).items;
      std::vector<Value> out;
      out.reserve(items.size());
      for (const Expr& item : items) out.push_back(QDB_TRY(eval(view, item, row, params)));
      return make_list(std::move(out));
    }
    case 11: {
      std::vector<MapEntry> entries;
      for (const auto& [key, value] : std::get<E::Map>(e.v).entries) {
        entries.push_back(MapEntry{key, QDB_TRY(eval(view, *value, row, params))});
      }
      return make_map(ValueMap(std::move(entries)));
    }
    case 12: {
      const auto& ix = std::get<E::Index>(e.v);
      const Value base = QDB_TRY(eval(view, *ix.base, row, params));
      const Value index = QDB_TRY(eval(view, *ix.index, row, params));
      return eval_index(base, index);
    }
    case 13: {
      const auto& sl = std::get<E::Slice>(e.v);
      const Value base = QDB_TRY(eval(view, *sl.base, row, params));
      std::optional<Value> lo;
      std::optional<Value> hi;
      // A bound left out of the slice stays unset, which eval_slice can tell apart from a bound
      // that evaluated to null.
      if (sl.lo) lo = QDB_TRY(eval(view, **sl.lo, row, params));
      if (sl.hi) hi = QDB_TRY(eval(view, **sl.hi, row, params));
      return eval_slice(base, lo, hi);
    }
    case 14: {
      const auto& f = std::get<E::FunctionCall>(e.v);
      // Must come before the arguments are evaluated, as evaluating a variable argument would
      // already build the whole map this path avoids.
      if (auto field = QDB_TRY(element_field_call(view, f, row))) return std::move(*field);
      std::vector<Value> args;
      args.reserve(f.args.size());
      for (const Expr& a : f.args) args.push_back(QDB_TRY(eval(view, a, row, params)));
      return eval_function_call(view, f.name, std::move(args));
    }
    case 15: {
      const auto& x = std::get<E::Exists>(e.v);
      bool found = false;
      // The callback reports through found, a local of this case, so it must not outlive the call
      // below. A pattern without WHERE passes a null filter.
      auto cb = exists_row_callback(view, x.where_ ? &**x.where_ : nullptr, params, found);
      QDB_TRY(for_each_pattern_match(view, *x.pattern, params, row, cb));
      return Value::boolean(found);
    }
    case 16: {
      const auto& x = std::get<E::CountSubquery>(e.v);
      std::int64_t count = 0;
      // Counts matches through the local variable in the same way, instead of collecting their
      // rows.
      auto cb = count_row_callback(view, x.where_ ? &**x.where_ : nullptr, params, count);
      QDB_TRY(for_each_pattern_match(view, *x.pattern, params, row, cb));
      return Value::integer(count);
    }
    case 17: return eval_subquery(view, std::get<E::Subquery>(e.v), row, params);
    case 18: {
      const auto& s = std::get<E::Sql>(e.v);
      return sql_block_value(view, s.kind, *s.block, row, params);
    }
    case 19: return eval_table_def(view, *std::get<E::TableDef>(e.v).def, row, params);
    // The value carries just the name of the table type; no table is read here.
    case 20: return Value::table(TableVal{TypedTable{std::get<E::TableOfType>(e.v).name}});
    case 21: return eval_has_labels(view, std::get<E::HasLabels>(e.v), row, params);
    // The walk sees a single row, so a count over rows has no value at this point.
    case 22: return Unexpected(EngineError::query("count(*) cannot be used here"));
    case 23: return eval_case(view, std::get<E::Case>(e.v), row, params);
    case 24: {
      const auto& c = std::get<E::ListComprehension>(e.v);
      Value list = QDB_TRY(eval_list_position(view, *c.list, row, params));
      // The filter and the mapping are both optional and go in as null pointers when absent.
      return eval_list_comprehension(view, std::move(list), c.var, c.filter ? &**c.filter : nullptr,
                                     c.map ? &**c.map : nullptr, row, params);
    }
    case 25: return eval_pattern_comprehension(view, std::get<E::PatternComprehension>(e.v), row, params);
    case 26: {
      const auto& r = std::get<E::Reduce>(e.v);
      // The start value is evaluated before the list, so when both would fail its error is the one
      // returned.
      Value init = QDB_TRY(eval(view, *r.init, row, params));
      Value list = QDB_TRY(eval_list_position(view, *r.list, row, params));
      return eval_reduce(view, std::move(init), std::move(list), r.acc, r.var, *r.body, row, params);
    }
    case 27: return eval_map_projection(view, std::get<E::MapProjection>(e.v), row, params);
    default: {
      // Takes whatever index the cases above do not, which has to be the list predicate: an
      // alternative added to Expr without a case of its own would land here and throw.
      const auto& q = std::get<E::ListPredicate>(e.v);
      Value list = QDB_TRY(eval_list_position(view, *q.list, row, params));
      return eval_list_predicate(view, q.kind, std::move(list), q.var, *q.pred, row, params);
    }
  }
}

// Set when the interrupt test stopped this thread's search; a stop is final
// (a cancelled or timed-out control stays so), so the control's error is
// read again after the search.
thread_local bool t_search_stopped = false;

// Polled by the regex search, where true means stop. The return value has no room for an error, so
// the flag records that a stop happened and string_predicate fetches the error later.
bool query_stopped() {
  if (check_query_control()) return false;
  t_search_stopped = true;
  return true;
}

}  // namespace

// The entry for other modules. Since eval counts the depth per thread, a callback that comes back
// in here continues the count of the evaluation that led to it.
Result<Value> evaluate_expr(const TxView& view, const Expr& expr, const Row& row, const Params& params) {
  return eval(view, expr, row, params);
}

// Reads one property of a cell. For an element the key is looked up as a stored property, so the
// reserved names of the element map, such as _id, are not answered with the element's identity
// here; those exist only once the map has been built.
Result<Value> cell_property(const TxView& view, const RowValue& cell, std::string_view key) {
  if (cell.is_value()) return value_property(cell.value(), key);
  const auto id = view.prop_key_id(key);
  // A key name the view does not know cannot be stored on any element, so the answer is null
  // without reading the element, and a deleted one raises no error in this case.
  if (!id) return Value();
  std::optional<Value> v = cell.is_node() ? QDB_TRY(view.node_property(cell.node_id(), *id))
                                          : QDB_TRY(view.rel_property(cell.rel_id(), *id));
  return v ? std::move(*v) : Value();
}

// Reads a field of a plain value by its kind. Kinds without fields, null among them, give null, so
// a chain such as a.b.c runs on to null when b is missing instead of failing.
Result<Value> value_property(const Value& value, std::string_view key) {
  switch (value.kind()) {
    case K::Map: return map_entry(value, key);
    case K::Point: return point_field(value.as_point(), key);
    case K::DateTime: return datetime_component_checked(value, key);
    case K::Date: return date_component(value, key);
    case K::LocalDateTime: return local_datetime_component(value, key);
    case K::LocalTime:
    case K::Time: return time_component(value, key);
    case K::Duration: return duration_component(value, key);
    default: return Value();
  }
}

// Null stands for three cases that the caller cannot tell apart: not a map, no such key, and a key
// stored with null.
Value map_entry(const Value& value, std::string_view key) {
  if (!value.is(K::Map)) return Value();
  const Value* v = value.as_map().find(key);
  return v == nullptr ? Value() : *v;
}

// The second argument must already be a list, which eval_has_labels checks beforehand. Items that
// are not strings are passed over, and an empty set of labels is satisfied by any list.
bool has_all_labels(const std::vector<std::string>& labels, const Value& list) {
  const auto items = list.as_list();
  return std::ranges::all_of(labels, [&](const std::string& label) {
    return std::ranges::any_of(items, [&](const Value& v) { return v.is(K::String) && v.as_string() == label; });
  });
}

Result<Value> string_predicate(StringPredOp op, const Value& lhs, const Value& rhs) {
  // Null or a non-string on either side gives null, not false, and a regex pattern is then not
  // even compiled.
  if (!lhs.is(K::String) || !rhs.is(K::String)) return Value();
  const std::string_view text = lhs.as_string();
  const std::string_view other = rhs.as_string();
  switch (op) {
    case StringPredOp::StartsWith: return Value::boolean(text.starts_with(other));
    case StringPredOp::EndsWith: return Value::boolean(text.ends_with(other));
    // Empty text on the right is found at position 0, so CONTAINS is true for it, as are the two
    // tests above.
    case StringPredOp::Contains: return Value::boolean(text.find(other) != std::string_view::npos);
    case StringPredOp::Regex: break;
  }
  // The pattern is a runtime value, so a malformed one shows up here and its error is returned.
  const SharedRegex re = QDB_TRY(Regex::compile(other));
  bool matched = false;
  // Cleared before each search, because the flag belongs to the thread and would otherwise still
  // be set from an earlier search that was stopped.
  t_search_stopped = false;
  {
    // The block limits the interrupt test to this one search; it is withdrawn when the scope ends.
    const RegexInterruptScope interrupt(&query_stopped);
    matched = re->find_at(text, 0, true, true, false).has_value();
  }
  // A stopped search can look the same as one that found nothing. Asking the control again turns
  // the stop into its error, where otherwise a cancelled query could go on with false as the
  // answer.
  if (t_search_stopped) QDB_TRY(check_query_control());
  return Value::boolean(matched);
}

}  // namespace qdb::exec
