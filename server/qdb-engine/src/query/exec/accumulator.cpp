/*
 * Folds the argument values of one aggregate call into running state and turns that state into the
 * call's result. Rows come in through add, which evaluates the argument and hands it to add_cell;
 * integers from a batch come in through add_int and add_ints, whose shortcuts must leave the same
 * state as add_cell would. Sums keep an integer, a double and a decimal total side by side,
 * because which of them is the answer is known only once the last value is in. States of
 * consecutive parts may be joined with merge before finish, which is called once.
 * evaluate_with_aggregates then puts finished values back into the expression that held the calls.
 */
#include "query/exec/accumulator.h"

#include <algorithm>
#include <cmath>

#include "query/exec/evaluate.h"
#include "query/exec/projection.h"
#include "query/exec/row_batch.h"
#include "query/exec/value_compare.h"
#include "value/value_order.h"

namespace qdb::exec::projecting {
namespace {

constexpr std::string_view kArgumentError = "Quarvel.ClientError.Statement.ArgumentError";

}  // namespace

Result<RowValue> evaluate_with_aggregates(const TxView& view, const Expr& item, std::span<const Value> values,
                                          const Row& first, const Params& params) {
  // The calls are overwritten in place, so this works on a copy and leaves the query's tree as it
  // was for the next group.
  Expr copy = item;
  std::size_t next = 0;
  // The walk does not enter a call it has handed over, so each call uses up exactly one value, and
  // `values` must hold at least as many as there are calls. With 10 and 4, sum(x) / count(x) is
  // evaluated as 10 / 4.
  walk_aggregates(copy, [&](Expr& call) { call = Expr::Literal{values[next++]}; });
  return eval_cell(view, copy, first, params);
}

Result<> Accumulator::add(const TxView& view, const Row& row, const Params& params, MemoryTally& tally) {
  if (call_.is<Expr::CountStar>()) {
    ++count_;
    return {};
  }
  const auto& fc = call_.as<Expr::FunctionCall>();
  if (fc.args.empty()) return Unexpected(query_error("{}() requires an argument", fc.name));
  return add_cell(view, QDB_TRY(eval_cell(view, fc.args[0], row, params)), row, params, tally);
}

Result<> Accumulator::add_cell(const TxView& view, RowValue v, const Row& row, const Params& params,
                               MemoryTally& tally) {
  const auto& fc = call_.as<Expr::FunctionCall>();
  // Nulls leave before the DISTINCT set and the count, so count(x) over 1, null, 3 is 2, and a
  // percentile argument is not even read on such a row.
  if (cell_is_null(v)) return {};
  if (distinct_) {
    if (!seen_) seen_ = std::make_unique<DistinctCells>();
    if (!seen_->insert(v)) return {};
    // Charged only for a value that was new; a repeat has returned above and stores nothing.
    QDB_TRY(tally.add(approx_bytes(v) + kSetEntryBytes));
  }
  // Must come before the switch: add_deviation divides by the count with the current value
  // included, and would divide by zero on the first one.
  ++count_;
  switch (kind_) {
    case AggregateKind::Count:
      return {};
    case AggregateKind::Collect:
      collected_.push_back(QDB_TRY(cell_value(view, v)));
      return tally.add(approx_bytes(collected_.back()));
    case AggregateKind::Sum:
    case AggregateKind::Avg:
      return add_number(QDB_TRY(cell_value(view, v)));
    case AggregateKind::StDev:
    case AggregateKind::StDevP:
      return add_deviation(QDB_TRY(cell_value(view, v)));
    case AggregateKind::PercentileCont:
    case AggregateKind::PercentileDisc: {
      if (fc.args.size() != 2) {
        return Unexpected(query_error("{}() takes 2 arguments, got {}", fc.name, fc.args.size()));
      }
      // Evaluated per row and checked each time; the percentile of the last non-null row is the
      // one finish_percentile uses.
      const Value p = QDB_TRY(evaluate_expr(view, fc.args[1], row, params));
      QDB_TRY(take_percentile(fc.name, p));
      Value x = QDB_TRY(cell_value(view, v));
      if (!is_number(x)) {
        return Unexpected(query_error("{}() expects numbers, got {}", fc.name, value_type_name(x)));
      }
      collected_.push_back(std::move(x));
      return tally.add(approx_bytes(collected_.back()));
    }
    case AggregateKind::Min:
    case AggregateKind::Max: {
      Value x = QDB_TRY(cell_value(view, v));
      if (!acc_) {
        acc_ = std::move(x);
      } else {
        const auto c = sort_cmp_values(x, *acc_);
        // Strict comparison, so among values that sort as equal the first one met stays. merge
        // keeps the same rule.
        if (kind_ == AggregateKind::Min ? c < 0 : c > 0) acc_ = std::move(x);
      }
      return {};
    }
  }
  return {};
}

bool Accumulator::takes_batches() const {
  if (call_.is<Expr::CountStar>()) return true;
  const auto& fc = call_.as<Expr::FunctionCall>();
  // The percentiles are ruled out here because add_int has no row to evaluate their second
  // argument on.
  return fc.args.size() == 1 && kind_ != AggregateKind::PercentileCont &&
         kind_ != AggregateKind::PercentileDisc && batchable(fc.args[0]);
}

Result<> Accumulator::add_int(const TxView& view, std::int64_t x, MemoryTally& tally) {
  if (!distinct_) {
    switch (kind_) {
      case AggregateKind::Count:
        ++count_;
        return {};
      case AggregateKind::Sum:
      case AggregateKind::Avg:
        ++count_;
        return add_integer(x);
      // Other kinds, like any DISTINCT call, need the full path through add_cell below.
      default:
        break;
    }
  }
  static const Row kNoRow;
  static const Params kNoParams;
  return add_cell(view, RowValue(Value::integer(x)), kNoRow, kNoParams, tally);
}

Result<> Accumulator::add_ints(const TxView& view, std::span<const std::int64_t> xs, MemoryTally& tally) {
  // An integer is not null, so the whole batch counts at once. A count(*) ends in the loop at the
  // bottom, where add_int counts it one by one to the same result.
  if (!distinct_ && kind_ == AggregateKind::Count && !call_.is<Expr::CountStar>()) {
    count_ += static_cast<std::int64_t>(xs.size());
    return {};
  }
  if (!distinct_ && kind_ == AggregateKind::Sum) {
    // add_integer's steps, in one loop: the integers in 64 bits as long
    // as they fit, moved into the 128-bit total when they would not (so
    // the total, which no 2^64 integers of 64 bits overflow, is exact).
    const auto fold = [&](std::int64_t v) -> Result<> {
      if (__builtin_add_overflow(int_total_, static_cast<__int128>(v), &int_total_)) {
        return Unexpected(EngineError::query("integer overflow in arithmetic"));
      }
      return {};
    };
    // Holds the sum of the values not yet folded into the 128-bit total; it has to be folded once
    // more after the loop.
    std::int64_t part = 0;
    // While the running total and every value stay within 2^53, adding
    // them one by one as doubles rounds nowhere: the double total is then
    // the exact one, and needs no add per value (whose latency chains).
    const bool exact_before = !float_seen_ && !decimal_total_ && magnitude(int_total_) <= kExactDoubleInts &&
                              float_total_ == static_cast<double>(int_total_);
    if (exact_before) {
      // One pass that vectorizes: the wrapping sum, and the bits of every
      // value, which bound each of them when none is negative.
      std::uint64_t sum = 0;
      std::uint64_t bits = 0;
      for (std::int64_t x : xs) {
        // Unsigned, since wrapping is defined there; the sum is used only if the bound below shows
        // that it did not wrap.
        sum += static_cast<std::uint64_t>(x);
        bits |= static_cast<std::uint64_t>(x);
      }
      // A negative value sets the top bit and fails the first test. Otherwise `bits` is at least
      // as large as each value, so bits times the count bounds the sum: for 5 and 3, bits is 7 and
      // the bound 14, against a sum of 8.
      const bool bounded = bits <= static_cast<std::uint64_t>(INT64_MAX) &&
                           magnitude(int_total_) + static_cast<__int128>(bits) * static_cast<__int128>(xs.size()) <=
                               kExactDoubleInts;
      if (bounded) {
        // Within that bound the sum wrapped nowhere.
        count_ += static_cast<std::int64_t>(xs.size());
        int_total_ += static_cast<std::int64_t>(sum);
        float_total_ = static_cast<double>(int_total_);
        return {};
      }
    }
    // Starts from the stored total and adds in row order, so it rounds exactly as add_integer
    // would value by value.
    double floats = float_total_;
    for (std::int64_t x : xs) {
      ++count_;
      std::int64_t next = 0;
      // On overflow both the partial sum and the value go to the wide total and the partial sum
      // restarts at 0: INT64_MAX followed by 1 folds each of them separately.
      if (__builtin_add_overflow(part, x, &next)) {
        QDB_TRY(fold(part));
        QDB_TRY(fold(x));
        next = 0;
      }
      part = next;
      floats += static_cast<double>(x);
    }
    float_total_ = floats;
    return fold(part);
  }
  // No shortcut for an average: add_integer must see every running total to keep int_peak_, on
  // which merges_exactly depends.
  if (!distinct_ && kind_ == AggregateKind::Avg) {
    for (std::int64_t x : xs) {
      ++count_;
      QDB_TRY(add_integer(x));
    }
    return {};
  }
  for (std::int64_t x : xs) QDB_TRY(add_int(view, x, tally));
  return {};
}

// Expects two states of the same call for which mergeable() and merges_exactly() hold, with
// `later` covering the rows after this one's. For counts the work ends after the count, as they
// have no acc_.
void Accumulator::merge(Accumulator&& later) {
  count_ += later.count_;
  if (kind_ == AggregateKind::Sum || kind_ == AggregateKind::Avg) {
    // Both totals are of integers (merges_exactly): far from 128 bits.
    // The later part's running totals each move by this part's total.
    int_peak_ = std::max(int_peak_, magnitude(int_total_) + later.int_peak_);
    // The totals move only after the peak is taken, which needs this part's total from before.
    // With a total and peak of 10 here and a later peak of 7, the peak becomes 17.
    int_total_ += later.int_total_;
    float_total_ += later.float_total_;
    return;
  }
  if (!later.acc_) return;
  if (!acc_) {
    acc_ = std::move(later.acc_);
    return;
  }
  const auto c = sort_cmp_values(*later.acc_, *acc_);
  if (kind_ == AggregateKind::Min ? c < 0 : c > 0) acc_ = std::move(later.acc_);
}

Result<Value> Accumulator::finish() {
  if (call_.is<Expr::CountStar>()) return Value::integer(count_);
  switch (kind_) {
    case AggregateKind::Count:
      return Value::integer(count_);
    case AggregateKind::Collect:
      return Value::list(QDB_TRY(collected_.join(true)));
    case AggregateKind::Sum:
      return finish_sum();
    case AggregateKind::Avg:
      return finish_avg();
    case AggregateKind::Min:
    case AggregateKind::Max:
      return acc_ ? *acc_ : Value::null();
    case AggregateKind::StDev:
      // The sample form divides by one less than the count, so fewer than two values give 0.0. For
      // 2 and 4, m2_ is 2: this gives the root of 2/1, the population form below the root of 2/2.
      return Value::float64(count_ < 2 ? 0.0 : std::sqrt(m2_ / static_cast<double>(count_ - 1)));
    case AggregateKind::StDevP:
      return Value::float64(count_ < 1 ? 0.0 : std::sqrt(m2_ / static_cast<double>(count_)));
    case AggregateKind::PercentileCont:
    case AggregateKind::PercentileDisc:
      return finish_percentile();
  }
  return Value::null();
}

Result<> Accumulator::add_integer(std::int64_t x) {
  if (__builtin_add_overflow(int_total_, static_cast<__int128>(x), &int_total_)) {
    return Unexpected(EngineError::query("integer overflow in arithmetic"));
  }
  // Both the value and the new total are measured, since either may pass the range in which
  // doubles are exact.
  if (kind_ == AggregateKind::Avg) int_peak_ = std::max({int_peak_, magnitude(x), magnitude(int_total_)});
  // Kept up for integers too: if a float turns up on a later row, this total becomes the result.
  float_total_ += static_cast<double>(x);
  return {};
}

// Integers and decimals are totalled apart and joined only at the end by decimal_with_ints; both
// also enter the double total in case a float is among the values.
Result<> Accumulator::add_number(const Value& x) {
  const bool sum = kind_ == AggregateKind::Sum;
  if (x.is(Value::Kind::Int)) {
    return add_integer(x.as_int());
  } else if (x.is(Value::Kind::Float)) {
    float_total_ += x.as_float();
    float_seen_ = true;
  } else if (x.is(Value::Kind::Decimal)) {
    const DecimalVal d = x.as_decimal();
    float_total_ += d.to_f64();
    if (!decimal_total_) {
      decimal_total_ = d;
    } else {
      auto total = DecimalVal::add(*decimal_total_, d);
      if (!total) return Unexpected(query_error("{}(): {}", sum ? "sum" : "avg", decimal_error_message(total.error())));
      decimal_total_ = *total;
    }
  } else {
    return Unexpected(sum ? query_error("sum() cannot add a {}", value_type_name(x))
                          : query_error("avg() cannot average a {}", value_type_name(x)));
  }
  return {};
}

Result<> Accumulator::add_deviation(const Value& x) {
  double d = 0;
  if (x.is(Value::Kind::Int)) {
    d = static_cast<double>(x.as_int());
  } else if (x.is(Value::Kind::Float)) {
    d = x.as_float();
  } else if (x.is(Value::Kind::Decimal)) {
    d = x.as_decimal().to_f64();
  } else {
    return Unexpected(query_error("{}() expects numbers, got {}", call_.as<Expr::FunctionCall>().name,
                                  value_type_name(x)));
  }
  // For 2 then 4: the mean goes to 2 and m2_ stays 0, then delta is 2, the mean 3, and m2_ grows
  // by 2 * (4 - 3) = 2. The second factor must use the mean already moved.
  const double delta = d - mean_;
  mean_ += delta / static_cast<double>(count_);
  m2_ += delta * (d - mean_);
  return {};
}

Result<> Accumulator::take_percentile(const std::string& name, const Value& p) {
  // A null or a non-number becomes NaN, which fails both comparisons; written negated, the test
  // below rejects it together with values out of range.
  const double f = is_number(p) ? nearest_double(p) : std::nan("");
  if (!(f >= 0.0 && f <= 1.0)) {
    return Unexpected(query_error("{}: {}() needs a percentile between 0.0 and 1.0, got {}", kArgumentError, name,
                                  p.is_null() ? std::string("null") : p.to_text()));
  }
  percentile_ = f;
  return {};
}

Result<Value> Accumulator::finish_percentile() {
  if (collected_.empty()) return Value::null();
  std::vector<Value> sorted = QDB_TRY(collected_.join(false));
  sort_values(sorted);
  const auto number = [](const Value& v) { return nearest_double(v); };
  const std::size_t n = sorted.size();
  if (kind_ == AggregateKind::PercentileDisc) {
    // The first value at or above the percentile's share of the values.
    const double at = percentile_ * static_cast<double>(n);
    std::size_t i = static_cast<std::size_t>(at);
    // An exact product belongs to the value before it: of 4 values, 0.5 gives 2.0 and picks index
    // 1, while 0.6 gives 2.4 and picks index 2. Percentile 0 stays at the first.
    if (static_cast<double>(i) == at && i > 0) --i;
    return sorted[std::min(i, n - 1)];
  }
  // Linear between the two values around the percentile's position.
  const double at = percentile_ * static_cast<double>(n - 1);
  const std::size_t lo = static_cast<std::size_t>(std::floor(at));
  const std::size_t hi = static_cast<std::size_t>(std::ceil(at));
  // On a whole position both weights below would be zero, so the value is returned directly.
  if (lo == hi || hi >= n) return Value::float64(number(sorted[std::min(lo, n - 1)]));
  // Each neighbour is weighted by the distance to the other: over 10, 20, 30, 40 at 0.5 the
  // position is 1.5, giving 20 * 0.5 + 30 * 0.5 = 25.
  return Value::float64(number(sorted[lo]) * (static_cast<double>(hi) - at) +
                        number(sorted[hi]) * (at - static_cast<double>(lo)));
}

// Callers must have checked that decimal_total_ is set, as it is dereferenced here.
Result<DecimalVal> Accumulator::decimal_with_ints(const char* fn) const {
  // 10^38, built as a product because the language has no 128-bit literals. A total that reaches
  // it either way is reported as a decimal overflow before a decimal is made from it.
  constexpr __int128 kLimit = static_cast<__int128>(10'000'000'000'000'000'000ULL) * 10'000'000'000'000'000'000ULL;
  if (int_total_ >= kLimit || int_total_ <= -kLimit) {
    return Unexpected(query_error("{}(): {}", fn, decimal_error_message(DecimalError::Overflow)));
  }
  auto total = DecimalVal::add(DecimalVal{int_total_, 0}, *decimal_total_);
  if (!total) return Unexpected(query_error("{}(): {}", fn, decimal_error_message(total.error())));
  return *total;
}

Result<Value> Accumulator::finish_sum() const {
  // One float makes the result a float, else one decimal makes it a decimal, else it is an
  // integer: 1 and 2.5 give 3.5. With no values the integer total gives 0.
  if (float_seen_) return Value::float64(float_total_);
  if (decimal_total_) return Value::decimal(QDB_TRY(decimal_with_ints("sum")));
  if (int_total_ > INT64_MAX || int_total_ < INT64_MIN) {
    return Unexpected(EngineError::query("integer overflow in arithmetic"));
  }
  return Value::integer(static_cast<std::int64_t>(int_total_));
}

Result<Value> Accumulator::finish_avg() const {
  // Unlike a sum, an average without values is null, which also keeps the divisions below from a
  // zero count.
  if (count_ == 0) return Value::null();
  if (decimal_total_ && !float_seen_) {
    const DecimalVal total = QDB_TRY(decimal_with_ints("avg"));
    auto q = DecimalVal::div(total, DecimalVal{count_, 0});
    if (!q) return Unexpected(query_error("avg(): {}", decimal_error_message(q.error())));
    return Value::decimal(*q);
  }
  // Integers alone also divide as doubles, so 1 and 2 average to 1.5.
  return Value::float64(float_total_ / static_cast<double>(count_));
}

}  // namespace qdb::exec::projecting
