/*
 * Evaluates the unary and binary operators on values and folds chains of them. eval_comparison_op
 * answers comparisons and three-valued logic; eval_arithmetic_op lets null through first, then
 * picks the text, list, temporal or duration rule by operand kinds and leaves the rest to numeric.
 * Temporal arithmetic runs in 128 bits and is checked when narrowed, so an overflow becomes an
 * error naming both operands. ChainAccumulator grows a run of + in one buffer and settles it into
 * a value when another operator or an unsuitable operand arrives.
 */
#include "query/exec/operators.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "query/control/query_memory.h"
#include "query/exec/list_copy.h"
#include "query/exec/value_compare.h"
#include "value/float_text.h"
#include "value/temporal.h"
#include "value/value_release.h"

namespace qdb::exec {
namespace {

using K = Value::Kind;
using i128 = __int128;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr i128 kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr i128 kI64Max = std::numeric_limits<std::int64_t>::max();

bool fits_i64(i128 v) { return v >= kI64Min && v <= kI64Max; }

EngineError mismatch(BinaryOp op, const Value& a, const Value& b) {
  return query_error("cannot apply '{}' to {} and {}", binary_op_text(op), value_type_name(a), value_type_name(b));
}

EngineError out_of_range(BinaryOp op, const Value& a, const Value& b) {
  return query_error("{} {} {} is out of range", a.to_text(), binary_op_text(op), b.to_text());
}

// The kinds a duration can move. move_temporal treats whatever is neither Date nor LocalDateTime
// as a DateTime, so a kind added here needs a case of its own there.
bool is_moving_temporal(K k) { return k == K::DateTime || k == K::Date || k == K::LocalDateTime; }

// ---- texts, lists ----

// The text an operand of string concatenation contributes; false for kinds
// that have none.
bool concat_text(const Value& v, std::string& out) {
  // On false nothing has been appended. append_to_run relies on that: the text of its run must be
  // unchanged when the step goes to the operator instead.
  switch (v.kind()) {
    case K::Bool: out += v.as_bool() ? "true" : "false"; return true;
    case K::Int: out += std::to_string(v.as_int()); return true;
    case K::Float: append_float_text(v.as_float(), out); return true;
    case K::String: out += v.as_string(); return true;
    case K::Decimal: v.as_decimal().to_text(out); return true;
    default: return false;
  }
}

// The bytes an operand adds to a concatenation, at most: a text its own, a
// number or a boolean a few dozen.
std::size_t concat_bound(const Value& v) { return v.is(K::String) ? v.as_string().size() : 64; }

// The text being built and the value made of it are both alive at the end.
Result<> check_text_memory(std::size_t n) { return check_query_memory(2 * n); }

Result<Value> concatenate(const Value& a, const Value& b) {
  // Checked before any text is built: 'ab' + 7 counts as 2 + 64 = 66 bytes, doubled to 132.
  QDB_TRY(check_text_memory(concat_bound(a) + concat_bound(b)));
  std::string out;
  if (!concat_text(a, out) || !concat_text(b, out)) return Unexpected(mismatch(BinaryOp::Add, a, b));
  return Value::string(out);
}

// A single value is joined as a span of one, so the same code serves list + list, value + list and
// list + value.
Result<Value> join_lists(std::span<const Value> first, std::span<const Value> second) {
  QDB_TRY(check_query_memory((first.size() + second.size()) * sizeof(Value)));
  std::vector<Value> items;
  // Declared after items, so it is destroyed first, while the vector is still there for it to act
  // on when a copy fails halfway.
  const ReleaseValuesLater release(items);
  items.reserve(first.size() + second.size());
  // A list without nested lists has depth 1; the copies are handed the variable so that it covers
  // the elements of both sides.
  std::uint32_t depth = 1;
  QDB_TRY(append_polled(items, first, false, &depth));
  QDB_TRY(append_polled(items, second, false, &depth));
  return make_list(std::move(items), depth);
}

// ---- numbers ----

Result<Value> checked_int_arith(BinaryOp op, std::int64_t x, std::int64_t y) {
  // int_arithmetic gives none for every failure. The zero divisors are told apart afterwards, and
  // what is left is overflow, such as the largest integer plus 1.
  if (const std::optional<std::int64_t> r = int_arithmetic(op, x, y)) return Value::integer(*r);
  if (y == 0 && op == BinaryOp::Div) return Unexpected(EngineError::query("/ by zero"));
  if (y == 0 && op == BinaryOp::Mod) return Unexpected(EngineError::query("% by zero"));
  return Unexpected(EngineError::query("integer overflow in arithmetic"));
}

Value float_arith(BinaryOp op, double x, double y) {
  // Division by zero is no error here, unlike for integers and decimals: 1.0 / 0.0 is infinity and
  // 0.0 / 0.0 is NaN. The default is Mod, where fmod keeps the dividend's sign: -7.5 % 2 gives
  // -1.5.
  switch (op) {
    case BinaryOp::Add: return Value::float64(x + y);
    case BinaryOp::Sub: return Value::float64(x - y);
    case BinaryOp::Mul: return Value::float64(x * y);
    case BinaryOp::Div: return Value::float64(x / y);
    default: return Value::float64(std::fmod(x, y));
  }
}

Result<Value> decimal_arith(BinaryOp op, const DecimalVal& x, const DecimalVal& y) {
  DecimalVal::Outcome<DecimalVal> r;
  switch (op) {
    case BinaryOp::Add: r = DecimalVal::add(x, y); break;
    case BinaryOp::Sub: r = DecimalVal::sub(x, y); break;
    case BinaryOp::Mul: r = DecimalVal::mul(x, y); break;
    case BinaryOp::Div:
      // A zero coefficient is zero at any scale, so 0 and 0.00 are both caught before the
      // division.
      if (y.coef == 0) return Unexpected(EngineError::query("/ by zero"));
      r = DecimalVal::div(x, y);
      break;
    default:
      if (y.coef == 0) return Unexpected(EngineError::query("% by zero"));
      r = DecimalVal::rem(x, y);
      break;
  }
  if (!r) return Unexpected(EngineError::query(decimal_error_message(r.error())));
  return Value::decimal(*r);
}

// For numeric kinds only: anything that is not Int or Float is read as a decimal, so numeric()
// checks both kinds first. Integers beyond 2^53 may lose their low digits.
double to_double(const Value& v) {
  switch (v.kind()) {
    case K::Int: return static_cast<double>(v.as_int());
    case K::Float: return v.as_float();
    default: return v.as_decimal().to_f64();
  }
}

Result<Value> numeric(BinaryOp op, const Value& a, const Value& b) {
  const K ka = a.kind();
  const K kb = b.kind();
  const bool na = ka == K::Int || ka == K::Float || ka == K::Decimal;
  const bool nb = kb == K::Int || kb == K::Float || kb == K::Decimal;
  if (!na || !nb) return Unexpected(mismatch(op, a, b));
  // Two integers stay integers, so 7 / 2 is 3. A float on either side then wins, even against a
  // decimal; what remains is decimal arithmetic, with an integer taken as a decimal of scale 0.
  if (ka == K::Int && kb == K::Int) return checked_int_arith(op, a.as_int(), b.as_int());
  if (ka == K::Float || kb == K::Float) return float_arith(op, to_double(a), to_double(b));
  const DecimalVal x = ka == K::Decimal ? a.as_decimal() : DecimalVal{a.as_int(), 0};
  const DecimalVal y = kb == K::Decimal ? b.as_decimal() : DecimalVal{b.as_int(), 0};
  return decimal_arith(op, x, y);
}

// ---- durations ----

i128 total_nanos(const DurationVal& d) { return i128{d.seconds} * kNanosPerSecond + d.nanos; }

// Months and days as given, the seconds and nanoseconds from a total.
std::optional<DurationVal> duration_of(i128 months, i128 days, i128 nanos) {
  // Division truncates toward zero, so seconds and nanoseconds carry the same sign: -1,500,000,000
  // becomes -1 second and -500,000,000 nanoseconds. split_nanos rounds the other way, for points
  // in time.
  const i128 seconds = nanos / kNanosPerSecond;
  if (!fits_i64(months) || !fits_i64(days) || !fits_i64(seconds)) return std::nullopt;
  return DurationVal{static_cast<std::int64_t>(months), static_cast<std::int64_t>(days),
                     static_cast<std::int64_t>(seconds), static_cast<std::int32_t>(nanos % kNanosPerSecond)};
}

// The sign is 1 or -1. Months, days and time are summed apart and not carried into each other: one
// month minus 31 days stays 1 month and -31 days.
std::optional<DurationVal> duration_sum(const DurationVal& x, const DurationVal& y, int sign) {
  return duration_of(i128{x.months} + sign * i128{y.months}, i128{x.days} + sign * i128{y.days},
                     total_nanos(x) + sign * total_nanos(y));
}

std::optional<DurationVal> duration_scaled(const DurationVal& d, std::int64_t k) {
  i128 nanos = 0;
  // The total alone can reach about 2^93, so its product with k may exceed even 128 bits. Months
  // and days are single 64-bit values, whose products fit and are range-checked in duration_of.
  if (__builtin_mul_overflow(total_nanos(d), i128{k}, &nanos)) return std::nullopt;
  return duration_of(i128{d.months} * k, i128{d.days} * k, nanos);
}

std::optional<DurationVal> duration_divided(const DurationVal& d, std::int64_t k) {
  // k must not be 0; divide() sees to that. Each part is divided on its own and its remainder
  // dropped: 3 months / 2 is 1 month, while 3 seconds / 2 keeps its half as nanoseconds.
  return duration_of(i128{d.months} / k, i128{d.days} / k, total_nanos(d) / k);
}

// a and b are the operands as written and serve the error message only.
Result<Value> duration_result(std::optional<DurationVal> d, BinaryOp op, const Value& a, const Value& b) {
  if (!d) return Unexpected(out_of_range(op, a, b));
  return Value::duration(*d);
}

// ---- temporal values moved by a duration ----

bool is_leap(i128 year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

std::int32_t days_in_month(i128 year, std::int32_t month) {
  static constexpr std::int32_t kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month runs from 1 to 12 and is used as an index unchecked; shift_months produces only that
  // range.
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

struct Shifted {
  std::int64_t year;
  std::int32_t month;
  std::int32_t day;
};

// The civil date moved by whole months, the day clamped to the new month.
std::optional<Shifted> shift_months(std::int64_t year, std::int32_t month, std::int32_t day, i128 months) {
  // Counts months from year 0. 31 January 2024 plus 1 month: 2024 * 12 + 0 + 1 = 24289, which
  // gives year 2024 and m = 1, so February, with the day clamped from 31 to 29.
  const i128 total = i128{year} * 12 + (month - 1) + months;
  i128 y = total / 12;
  i128 m = total % 12;
  // The remainder takes the sign of the dividend, so a total below zero needs a borrow: -1 gives y
  // = 0 and m = -1, corrected to m = 11 and y = -1, December of the year before year 0.
  if (m < 0) {
    m += 12;
    --y;
  }
  if (!fits_i64(y)) return std::nullopt;
  const auto nm = static_cast<std::int32_t>(m + 1);
  return Shifted{static_cast<std::int64_t>(y), nm, std::min(day, days_in_month(y, nm))};
}

// The duration's components with the sign applied; none when negating the
// smallest 64-bit component.
struct Step {
  i128 months;
  i128 days;
  i128 nanos;  // seconds and nanoseconds together
};

Step step_of(const DurationVal& d, int sign) {
  // Each component is widened before the sign is applied, so negating even the smallest 64-bit
  // value does not overflow.
  return Step{sign * i128{d.months}, sign * i128{d.days}, sign * total_nanos(d)};
}

// Local seconds and nanoseconds of a civil date-time moved by the step's
// months, then its days and its time.
struct LocalInstant {
  std::int64_t seconds;
  std::uint32_t nanos;
};

// Whole seconds rounded toward minus infinity and the nanoseconds left over.
std::optional<LocalInstant> split_nanos(i128 total) {
  i128 seconds = total / kNanosPerSecond;
  i128 rest = total % kNanosPerSecond;
  // A point in time keeps its nanoseconds from 0 to 999,999,999: a total of -1 becomes second -1
  // with 999,999,999 nanoseconds.
  if (rest < 0) {
    rest += kNanosPerSecond;
    --seconds;
  }
  if (!fits_i64(seconds)) return std::nullopt;
  return LocalInstant{static_cast<std::int64_t>(seconds), static_cast<std::uint32_t>(rest)};
}

std::optional<LocalInstant> add_duration_to_civil(const CivilDateTime& c, std::uint32_t nanos, const Step& s) {
  // The months come first and are clamped before the days are counted: 31 January 2024 plus 1
  // month and 1 day goes by way of 29 February to 1 March.
  const auto shifted = shift_months(c.year, c.month, c.day, s.months);
  if (!shifted) return std::nullopt;
  const auto local = epoch_seconds_from_civil(shifted->year, shifted->month, shifted->day, c.hour, c.minute, c.second);
  if (!local) return std::nullopt;
  // A day is 86400 seconds on the wall clock. Even the largest day count, in nanoseconds, stays
  // below 2^110, so the sum cannot overflow and split_nanos does the range check.
  return split_nanos((i128{*local} + s.days * 86400) * kNanosPerSecond + nanos + s.nanos);
}

std::optional<std::int64_t> date_add_months_days(std::int64_t days, i128 months, i128 add_days) {
  const CivilDate c = civil_from_days(days);
  const auto shifted = shift_months(c.year, c.month, c.day, months);
  if (!shifted) return std::nullopt;
  const auto base = days_from_civil(shifted->year, shifted->month, shifted->day);
  if (!base) return std::nullopt;
  const i128 out = i128{*base} + add_days;
  if (!fits_i64(out)) return std::nullopt;
  return static_cast<std::int64_t>(out);
}

std::optional<Value> move_temporal(const Value& t, const Step& s) {
  switch (t.kind()) {
    case K::Date: {
      // A date moves by months and days only.
      const auto days = date_add_months_days(t.as_date().days, s.months, s.days);
      if (!days) return std::nullopt;
      return Value::date(DateVal{*days});
    }
    case K::LocalDateTime: {
      const LocalDateTimeVal l = t.as_local_datetime();
      const auto moved = add_duration_to_civil(civil_from_epoch_seconds(l.epoch_seconds), l.nanos, s);
      if (!moved) return std::nullopt;
      return Value::local_datetime(LocalDateTimeVal{moved->seconds, moved->nanos});
    }
    default: {
      const DateTimeVal& d = t.as_datetime();
      // With a fixed offset the wall clock has no jumps, so the whole step can be applied to it at
      // once and turned back with the same offset.
      if (!d.zone) {
        const auto moved = add_duration_to_civil(d.to_civil(), d.nanos, s);
        if (!moved) return std::nullopt;
        const CivilDateTime c = civil_from_epoch_seconds(moved->seconds);
        const auto out = DateTimeVal::from_civil_offset(c.year, c.month, c.day, c.hour, c.minute, c.second,
                                                        moved->nanos, d.offset_seconds);
        if (!out) return std::nullopt;
        return Value::datetime(*out);
      }
      // In a named zone months and days move the wall clock (a day across a
      // daylight-saving change lasts 23 or 25 hours) and the time part moves
      // the instant, so that PT24H is always 24 elapsed hours.
      DateTimeVal on_day = d;
      // Skipped when there is nothing to move by: turning the wall clock back into an instant
      // could pick the other of two instants that share one wall time when clocks are set back.
      if (s.months != 0 || s.days != 0) {
        const auto moved = add_duration_to_civil(d.to_civil(), d.nanos, Step{s.months, s.days, 0});
        if (!moved) return std::nullopt;
        const CivilDateTime c = civil_from_epoch_seconds(moved->seconds);
        const auto resolved =
            DateTimeVal::from_civil_zone(c.year, c.month, c.day, c.hour, c.minute, c.second, moved->nanos, *d.zone);
        if (!resolved) return std::nullopt;
        on_day = *resolved;
      }
      // Starts from the instant reached on the new day, so the time part counts elapsed seconds
      // across any clock change.
      const auto instant = split_nanos(i128{on_day.epoch_seconds} * kNanosPerSecond + on_day.nanos + s.nanos);
      if (!instant) return std::nullopt;
      const auto out = DateTimeVal::from_instant_in_zone(instant->seconds, instant->nanos, *d.zone);
      if (!out) return std::nullopt;
      return Value::datetime(*out);
    }
  }
}

// t is the value to move and d the duration, whichever side they stood on; a and b keep the
// written order for the message. In duration + date, t is b.
Result<Value> moved(const Value& t, const DurationVal& d, int sign, BinaryOp op, const Value& a, const Value& b) {
  auto v = move_temporal(t, step_of(d, sign));
  if (!v) return Unexpected(out_of_range(op, a, b));
  return std::move(*v);
}

// ---- the operators ----

Result<Value> add(const Value& a, const Value& b) {
  // The order of these tests is the rule. A text on either side means concatenation, before lists
  // are considered, so [1] + 'a' and 'a' + [1] are both mismatches, because a list has no
  // concatenation text. Only then does a list take in the other operand as an element.
  const K ka = a.kind();
  const K kb = b.kind();
  constexpr BinaryOp op = BinaryOp::Add;
  if (ka == K::String) return concatenate(a, b);
  if (is_moving_temporal(ka)) {
    if (kb == K::String) return concatenate(a, b);
    if (kb == K::List) return join_lists(std::span(&a, 1), b.as_list());
    if (kb == K::Duration) return moved(a, b.as_duration(), 1, op, a, b);
    return Unexpected(mismatch(op, a, b));
  }
  if (ka == K::Duration) {
    if (kb == K::String) return concatenate(a, b);
    if (kb == K::List) return join_lists(std::span(&a, 1), b.as_list());
    if (is_moving_temporal(kb)) return moved(b, a.as_duration(), 1, op, a, b);
    if (kb == K::Duration) return duration_result(duration_sum(a.as_duration(), b.as_duration(), 1), op, a, b);
    return Unexpected(mismatch(op, a, b));
  }
  if (kb == K::String) return concatenate(a, b);
  if (kb == K::List) {
    if (ka == K::List) return join_lists(a.as_list(), b.as_list());
    // The value goes in front, so 1 + [2, 3] is [1, 2, 3]; the line below puts it at the end.
    return join_lists(std::span(&a, 1), b.as_list());
  }
  if (ka == K::List) return join_lists(a.as_list(), std::span(&b, 1));
  return numeric(op, a, b);
}

Result<Value> subtract(const Value& a, const Value& b) {
  constexpr BinaryOp op = BinaryOp::Sub;
  // Only temporal minus duration is defined. The reverse falls through to numeric, which reports
  // the mismatch.
  if (is_moving_temporal(a.kind()) && b.is(K::Duration)) return moved(a, b.as_duration(), -1, op, a, b);
  if (a.is(K::Duration) && b.is(K::Duration)) {
    return duration_result(duration_sum(a.as_duration(), b.as_duration(), -1), op, a, b);
  }
  return numeric(op, a, b);
}

Result<Value> multiply(const Value& a, const Value& b) {
  constexpr BinaryOp op = BinaryOp::Mul;
  // Durations scale by integers only, from either side; a float factor ends as a mismatch.
  if (a.is(K::Int) && b.is(K::Duration)) return duration_result(duration_scaled(b.as_duration(), a.as_int()), op, a, b);
  if (a.is(K::Duration)) {
    if (!b.is(K::Int)) return Unexpected(mismatch(op, a, b));
    return duration_result(duration_scaled(a.as_duration(), b.as_int()), op, a, b);
  }
  return numeric(op, a, b);
}

Result<Value> divide(const Value& a, const Value& b) {
  constexpr BinaryOp op = BinaryOp::Div;
  // The zero test keeps duration_divided from dividing by 0; such operands go on to numeric, which
  // refuses a duration.
  if (a.is(K::Duration) && b.is(K::Int) && b.as_int() != 0) {
    return duration_result(duration_divided(a.as_duration(), b.as_int()), op, a, b);
  }
  return numeric(op, a, b);
}

}  // namespace

const char* binary_op_text(BinaryOp op) {
  switch (op) {
    case BinaryOp::Eq: return "=";
    case BinaryOp::Ne: return "<>";
    case BinaryOp::Lt: return "<";
    case BinaryOp::Gt: return ">";
    case BinaryOp::Le: return "<=";
    case BinaryOp::Ge: return ">=";
    case BinaryOp::And: return "AND";
    case BinaryOp::Or: return "OR";
    case BinaryOp::Xor: return "XOR";
    case BinaryOp::Add: return "+";
    case BinaryOp::Sub: return "-";
    case BinaryOp::Mul: return "*";
    case BinaryOp::Div: return "/";
    case BinaryOp::Mod: return "%";
  }
  return "?";
}

// None stands for null. Takes the operators up to Xor, which are the ones apply() sends here.
std::optional<bool> eval_comparison_op(BinaryOp op, const Value& a, const Value& b) {
  switch (op) {
    case BinaryOp::Eq:
    case BinaryOp::Ne:
      if (a.is_null() || b.is_null()) return std::nullopt;
      return exec::values_equal(a, b) == (op == BinaryOp::Eq);
    case BinaryOp::Lt:
    case BinaryOp::Gt:
    case BinaryOp::Le:
    case BinaryOp::Ge: {
      if (a.is_null() || b.is_null()) return std::nullopt;
      const std::partial_ordering o = order_cmp_values(a, b);
      // Values without an order between them compare as null, not as false.
      if (o == std::partial_ordering::unordered) return std::nullopt;
      if (op == BinaryOp::Lt) return o < 0;
      if (op == BinaryOp::Gt) return o > 0;
      if (op == BinaryOp::Le) return o <= 0;
      return o >= 0;
    }
    default: break;
  }
  // Three-valued logic; a non-boolean operand counts as false.
  const auto truth = [](const Value& v) -> std::optional<bool> {
    if (v.is_null()) return std::nullopt;
    return v.is(K::Bool) && v.as_bool();
  };
  const std::optional<bool> x = truth(a);
  const std::optional<bool> y = truth(b);
  if (op == BinaryOp::And) {
    // An empty optional is not equal to false, so null AND true passes this line and becomes null
    // below, while null AND false is false at once. Or mirrors this with true.
    if (x == false || y == false) return false;
    if (!x || !y) return std::nullopt;
    return true;
  }
  if (op == BinaryOp::Or) {
    if (x == true || y == true) return true;
    if (!x || !y) return std::nullopt;
    return false;
  }
  if (!x || !y) return std::nullopt;
  return *x != *y;
}

Result<Value> eval_arithmetic_op(BinaryOp op, const Value& a, const Value& b) {
  // Comes before any rule on kinds: [1] + null is null, not a list with a null in it.
  if (a.is_null() || b.is_null()) return Value();
  switch (op) {
    case BinaryOp::Add: return add(a, b);
    case BinaryOp::Sub: return subtract(a, b);
    case BinaryOp::Mul: return multiply(a, b);
    case BinaryOp::Div: return divide(a, b);
    // Mod has only the numeric rule.
    default: return numeric(op, a, b);
  }
}

Result<Value> eval_unary_op(UnaryOp op, const Value& v) {
  switch (v.kind()) {
    case K::Null: return Value();
    case K::Int:
      if (op == UnaryOp::Plus) return v;
      // The smallest 64-bit integer has no positive counterpart, so negating it would overflow.
      if (v.as_int() == std::numeric_limits<std::int64_t>::min()) {
        return Unexpected(EngineError::query("integer overflow negating"));
      }
      return Value::integer(-v.as_int());
    case K::Float: return op == UnaryOp::Plus ? v : Value::float64(-v.as_float());
    case K::Decimal: {
      if (op == UnaryOp::Plus) return v;
      DecimalVal d = v.as_decimal();
      d.coef = -d.coef;
      return Value::decimal(d);
    }
    default: return Unexpected(query_error("cannot apply unary sign to {}", value_type_name(v)));
  }
}

// One step of a run of `+`, where the sum is what add() gives: onto a text,
// any operand with a concatenation text; onto a list, a list's elements or
// any other operand but a text. Anything else (a null, a text onto a list,
// an element nested too deep for make_list) leaves the step to the operator.
Result<bool> ChainAccumulator::append_to_run(const Value& rhs) {
  // Expects an open run. False means that nothing was changed and the caller must settle the run
  // and apply the operator; an error ends the chain.
  if (rhs.is_null()) return false;
  if (run_ == Run::Text) {
    QDB_TRY(check_text_memory(text_.size() + concat_bound(rhs)));
    return concat_text(rhs, text_);
  }
  if (rhs.is(K::String)) return false;
  if (rhs.is(K::List)) {
    const std::span<const Value> more = rhs.as_list();
    if (rhs.nesting_depth() > kMaxValueDepth) return false;
    QDB_TRY(check_query_memory((items_.size() + more.size()) * sizeof(Value)));
    // At least doubling, as insert would, but grown and copied a stretch at
    // a time.
    Result<> copied;
    // Growing to at least twice the capacity keeps a long run from copying everything at each
    // step: a full buffer of 10 that takes 3 more grows to 20, not 13.
    if (items_.size() + more.size() > items_.capacity()) {
      copied = grow_polled(items_, std::max(items_.size() + more.size(), 2 * items_.capacity()));
    }
    if (copied) copied = append_polled(items_, more);
    if (!copied) {
      release_vector_later(items_);
      return Unexpected(std::move(copied.error()));
    }
    // Its elements are each at most its own depth less one deep.
    items_depth_ = std::max(items_depth_, rhs.nesting_depth());
    return true;
  }
  // As an element, rhs makes the list one level deeper than itself; past the limit, the operator
  // is left to report it.
  if (rhs.nesting_depth() + 1 > kMaxValueDepth) return false;
  // push_back is about to reallocate, so the doubled size is checked first; the extra 1 covers an
  // empty buffer.
  if (items_.size() == items_.capacity()) QDB_TRY(check_query_memory((2 * items_.size() + 1) * sizeof(Value)));
  items_.push_back(rhs);
  items_depth_ = list_depth_with(items_depth_, rhs);
  return true;
}

// A chain abandoned on an error may still hold its elements; they are given up here the same way
// as on a failed copy.
ChainAccumulator::~ChainAccumulator() { release_vector_later(items_); }

// Turns the open run into acc_. Until then acc_ holds the value from before the run, so nothing
// may read it while run_ is not None.
Result<> ChainAccumulator::settle() {
  if (run_ == Run::Text) {
    acc_ = Value::string(text_);
    text_.clear();
  } else if (run_ == Run::List) {
    // The depth goes back to 1, that of a flat list, for the next run; the clear below puts the
    // moved-from vector into a known state.
    acc_ = QDB_TRY(make_list(std::move(items_), std::exchange(items_depth_, 1)));
    items_.clear();
  }
  run_ = Run::None;
  return {};
}

Result<> ChainAccumulator::apply(BinaryOp op, const Value& rhs) {
  // In 'a' + 1 + 2 the first step opens a text run with 'a' and appends 1, the second appends 2,
  // and finish() makes 'a12' without a value in between. 1 + 2 + 'a' opens no run, as 1 is neither
  // text nor list, and gives '3a'.
  if (op == BinaryOp::Add) {
    if (run_ == Run::None && !rhs.is_null()) {
      // A run starts on a text or a list; add() decides on them before any
      // other rule.
      if (acc_.is(K::String)) {
        run_ = Run::Text;
        text_.assign(acc_.as_string());
      } else if (acc_.is(K::List) && !rhs.is(K::String)) {
        run_ = Run::List;
        const std::span<const Value> first = acc_.as_list();
        items_.clear();
        // The whole left list's depth is the starting point, as its elements are not examined
        // again.
        items_depth_ = acc_.nesting_depth();
        items_.reserve(first.size());
        if (auto copied = append_polled(items_, first); !copied) {
          release_vector_later(items_);
          return Unexpected(std::move(copied.error()));
        }
      }
    }
    // A refused operand falls through: the run is settled and the operator sees the finished
    // value, so [1] + 2 + null still gives null.
    if (run_ != Run::None && QDB_TRY(append_to_run(rhs))) return {};
  }
  QDB_TRY(settle());
  // Relies on BinaryOp listing the comparisons and boolean operators first, up to Xor, and
  // arithmetic after them.
  if (op <= BinaryOp::Xor) {
    const std::optional<bool> r = eval_comparison_op(op, acc_, rhs);
    acc_ = r ? Value::boolean(*r) : Value();
    return {};
  }
  acc_ = QDB_TRY(eval_arithmetic_op(op, acc_, rhs));
  return {};
}

// Callable on an expiring accumulator only, since the result is moved out of it.
Result<Value> ChainAccumulator::finish() && {
  QDB_TRY(settle());
  return std::move(acc_);
}

Result<Value> make_list(std::vector<Value> items) { return make_list(std::move(items), 0); }

Result<Value> make_list(std::vector<Value> items, std::uint32_t depth) {
  // The array's own bytes: the heap's rounding is not worth a call per list.
  QDB_TRY(check_query_memory(items.capacity() * sizeof(Value)));
  Value v = list_of_depth(std::move(items), depth);
  // The limit is held where lists are built, so operators need no check of their own on the
  // result.
  if (v.nesting_depth() > kMaxValueDepth) {
    return Unexpected(query_error("value nesting is deeper than {} levels", kMaxValueDepth));
  }
  return v;
}

Result<Value> make_map(ValueMap entries) {
  // Counts the entries' own bytes, not what their values refer to.
  QDB_TRY(check_query_memory(entries.size() * sizeof(MapEntry)));
  Value v = Value::map(std::move(entries));
  if (v.nesting_depth() > kMaxValueDepth) {
    return Unexpected(query_error("value nesting is deeper than {} levels", kMaxValueDepth));
  }
  return v;
}

}  // namespace qdb::exec
