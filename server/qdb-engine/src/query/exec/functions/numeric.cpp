/*
 * Computes the numeric functions by reading each argument as a double where the result is a Float,
 * and on the exact integer where it is an INTEGER. Null gives null and a value that is no number
 * is an error, except in the vector functions, which answer null for both. Results outside a
 * function's domain are not errors: they come back as NaN or an infinity.
 */
#include "query/exec/functions/numeric.h"

#include <cmath>
#include <limits>

#include "query/exec/value_compare.h"

namespace qdb::exec {
namespace {

// An Int beyond 2^53 is rounded to a near double: 9007199254740993 is read as 9007199254740992.
// Null falls under the default, so callers that tell null from a wrong kind test it first.
std::optional<double> number_as_double(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Int: return static_cast<double>(v.as_int());
    case Value::Kind::Float: return v.as_float();
    case Value::Kind::Decimal: return v.as_decimal().to_f64();
    default: return std::nullopt;
  }
}

// Follows the C library outside the domain: the square root of -1 is NaN and the log of 0 is
// negative infinity. Cot has no library call and is the reciprocal of tan, so cot(0) is infinity.
double apply(FloatOp op, double x) {
  switch (op) {
    case FloatOp::Ceil: return std::ceil(x);
    case FloatOp::Floor: return std::floor(x);
    case FloatOp::Sqrt: return std::sqrt(x);
    case FloatOp::Exp: return std::exp(x);
    case FloatOp::Log: return std::log(x);
    case FloatOp::Log10: return std::log10(x);
    case FloatOp::Sin: return std::sin(x);
    case FloatOp::Cos: return std::cos(x);
    case FloatOp::Tan: return std::tan(x);
    case FloatOp::Cot: return 1.0 / std::tan(x);
    case FloatOp::Asin: return std::asin(x);
    case FloatOp::Acos: return std::acos(x);
    case FloatOp::Atan: return std::atan(x);
    case FloatOp::Haversin: return (1.0 - std::cos(x)) * 0.5;
    case FloatOp::Degrees: return x * 57.29577951308232;
    case FloatOp::Radians: return x * 0.017453292519943295;
  }
  return x;
}

// Three outcomes: an empty optional for null, a number, or an error. The message names atan2(), so
// the helper fits no other function as it stands.
Result<std::optional<double>> numeric_operand(const Value& v) {
  if (v.is_null()) return std::optional<double>();
  if (auto d = number_as_double(v)) return d;
  return Unexpected(query_error("atan2() expects numbers, got {}", value_type_name(v)));
}

// The elements as doubles; none when one is no number.
std::optional<std::vector<double>> vector_of(const Value& v) {
  if (!v.is(Value::Kind::List)) return std::nullopt;
  std::vector<double> out;
  out.reserve(v.as_list().size());
  for (const Value& e : v.as_list()) {
    const auto d = number_as_double(e);
    if (!d) return std::nullopt;
    out.push_back(*d);
  }
  return out;
}

double norm_of(const std::vector<double>& xs) {
  // -0.0 is the neutral start of a floating-point sum. The first square added makes it +0.0 or
  // more; an empty list keeps -0.0, which compares equal to 0.0.
  double sum = -0.0;
  for (const double x : xs) sum += x * x;
  return std::sqrt(sum);
}

}  // namespace

Result<Value> unary_float_function(std::string_view name, const std::vector<Value>& args, FloatOp op) {
  if (args.size() != 1) return Unexpected(query_error("{}() takes 1 argument", name));
  const Value& v = args[0];
  if (v.is_null()) return Value();
  // An Int is already integral, so only its kind changes: ceil(3) is 3.0.
  if ((op == FloatOp::Ceil || op == FloatOp::Floor) && v.is(Value::Kind::Int)) {
    return Value::float64(static_cast<double>(v.as_int()));
  }
  const auto x = number_as_double(v);
  if (!x) return Unexpected(query_error("{}() expects a number, got {}", name, value_type_name(v)));
  return Value::float64(apply(op, *x));
}

Result<Value> fn_abs(std::string_view name, const std::vector<Value>& args) {
  if (args.size() != 1) return Unexpected(query_error("{}() takes 1 argument", name));
  const Value& v = args[0];
  switch (v.kind()) {
    case Value::Kind::Null: return Value();
    case Value::Kind::Int: {
      // The test has to precede the negation below, because negating the smallest 64-bit integer
      // is undefined behaviour.
      const std::int64_t i = v.as_int();
      // Its magnitude has no INTEGER: the same refusal as its negation.
      if (i == std::numeric_limits<std::int64_t>::min()) {
        return Unexpected(query_error("integer overflow negating in {}()", name));
      }
      return Value::integer(i < 0 ? -i : i);
    }
    case Value::Kind::Float: return Value::float64(std::fabs(v.as_float()));
    default: return Unexpected(query_error("{}() expects a number, got {}", name, value_type_name(v)));
  }
}

Result<Value> fn_sign(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return Value();
    case Value::Kind::Int: return Value::integer((v.as_int() > 0) - (v.as_int() < 0));
    case Value::Kind::Float: {
      const double f = v.as_float();
      // The difference of the two comparisons is 1, 0 or -1: for -2.5 it is 0 - 1. Both are false
      // for NaN, which therefore gives 0.
      return Value::integer((f > 0) - (f < 0));
    }
    default: return Unexpected(query_error("sign() expects a number, got {}", value_type_name(v)));
  }
}

Result<Value> fn_is_nan(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return Value();
    case Value::Kind::Float: return Value::boolean(std::isnan(v.as_float()));
    case Value::Kind::Int:
    case Value::Kind::Decimal: return Value::boolean(false);
    default: return Unexpected(query_error("isNaN() expects a number, got {}", value_type_name(v)));
  }
}

Result<Value> fn_atan2(const Value& y, const Value& x) {
  // Both operands are checked before null is answered, so atan2(null, 'a') is an error and not
  // null.
  const auto a = QDB_TRY(numeric_operand(y));
  const auto b = QDB_TRY(numeric_operand(x));
  if (!a || !b) return Value();
  return Value::float64(std::atan2(*a, *b));
}

int decimal_digit_count(__int128 coef) {
  // Adding 1 before negating keeps the smallest 128-bit value in range; the 1 is added back once
  // the number is unsigned. In 8 bits, -128 would go to -127, 127 and then 128.
  unsigned __int128 m = coef < 0 ? static_cast<unsigned __int128>(-(coef + 1)) + 1 : static_cast<unsigned __int128>(coef);
  int n = 1;
  while (m >= 10) {
    m /= 10;
    ++n;
  }
  return n;
}

Result<Value> fn_decimal_scale(std::string_view name, const Value& v) {
  if (v.is_null()) return Value();
  if (!v.is(Value::Kind::Decimal)) return Unexpected(query_error("{}() expects a DECIMAL, got {}", name, value_type_name(v)));
  return Value::integer(v.as_decimal().scale);
}

Result<Value> fn_decimal_precision(std::string_view name, const Value& v) {
  if (v.is_null()) return Value();
  if (!v.is(Value::Kind::Decimal)) return Unexpected(query_error("{}() expects a DECIMAL, got {}", name, value_type_name(v)));
  // Counts the digits of the coefficient and ignores the scale: 12.50 held as 1250 with scale 2
  // has precision 4, and 0.001 held as 1 with scale 3 has precision 1.
  return Value::integer(decimal_digit_count(v.as_decimal().coef));
}

Value vector_norm(const Value& v) {
  const auto xs = vector_of(v);
  return xs ? Value::float64(norm_of(*xs)) : Value();
}

Value vector_normalize(const Value& v) {
  const auto xs = vector_of(v);
  if (!xs) return Value();
  const double norm = norm_of(*xs);
  // A zero vector is divided by 1 and stays zero, where 0/0 would fill it with NaN. [3, 4] has
  // norm 5 and becomes [0.6, 0.8].
  const double by = norm == 0.0 ? 1.0 : norm;
  std::vector<Value> out;
  out.reserve(xs->size());
  for (const double x : *xs) out.push_back(Value::float64(x / by));
  return Value::list(std::move(out));
}

}  // namespace qdb::exec
