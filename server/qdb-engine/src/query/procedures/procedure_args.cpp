/*
 * Checks and unpacks the arguments of procedures, with failures returned as query errors in a
 * Result. The expect_ functions test one value, the config_ functions read an optional map by key
 * and use a fallback when the map or the key is missing, and the positional functions pick an
 * argument by index and name the procedure in their error. A value that is present but of the
 * wrong kind is an error, never a reason to use the fallback.
 */
#include "query/procedures/procedure_args.h"

#include <algorithm>
#include <cmath>

namespace qdb {

// Both ends are allowed: with min 2 and max 3, two or three arguments pass, and five give
// "expected 2..=3 arguments, got 5".
Result<> check_arity(std::size_t count, std::size_t min, std::size_t max) {
  if (count < min || count > max) return Unexpected(query_error("expected {}..={} arguments, got {}", min, max, count));
  return {};
}

// The span owns nothing, so the value must outlive its use. The same holds for the map pointer and
// the string view returned below.
Result<std::span<const Value>> expect_list_arg(const Value& v) {
  if (!v.is(Value::Kind::List)) return Unexpected(EngineError::query("expected a list"));
  return v.as_list();
}

Result<const ValueMap*> expect_map_arg(const Value& v) {
  if (!v.is(Value::Kind::Map)) return Unexpected(EngineError::query("expected a configuration/property map"));
  return &v.as_map();
}

Result<std::string_view> expect_string_arg(const Value& v) {
  if (!v.is(Value::Kind::String)) return Unexpected(EngineError::query("expected a string"));
  return v.as_string();
}

Result<double> expect_finite_number(const Value& v) {
  double d = 0;
  if (v.is(Value::Kind::Int)) {
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992. The
    // finiteness test below can fail only for floats.
    d = static_cast<double>(v.as_int());
  } else if (v.is(Value::Kind::Float)) {
    d = v.as_float();
  } else {
    return Unexpected(EngineError::query("expected a number"));
  }
  if (!std::isfinite(d)) return Unexpected(EngineError::query("expected a finite number"));
  return d;
}

namespace {

const Value* config_entry(const ValueMap* config, std::string_view key) {
  return config == nullptr ? nullptr : config->find(key);
}

}  // namespace

Result<std::int64_t> config_integer(const ValueMap* config, std::string_view key, std::int64_t fallback) {
  const Value* v = config_entry(config, key);
  if (v == nullptr) return fallback;
  if (v->is(Value::Kind::Int)) return v->as_int();
  if (v->is(Value::Kind::Float)) {
    // 2^63 itself is a double; anything from there up does not fit.
    constexpr double kTwo63 = 9223372036854775808.0;
    const double f = v->as_float();
    // A float passes only if it is a whole number in range: 3.0 gives 3, while 3.5, NaN and
    // infinity are refused. The range has to be tested before the cast, which is undefined for a
    // value that does not fit.
    if (std::isfinite(f) && f >= -kTwo63 && f < kTwo63 && f == std::trunc(f)) return static_cast<std::int64_t>(f);
  }
  return Unexpected(EngineError::query("expected an integer"));
}

Result<std::string> config_string(const ValueMap* config, std::string_view key, std::string_view fallback) {
  const Value* v = config_entry(config, key);
  if (v == nullptr) return std::string(fallback);
  return std::string(QDB_TRY(expect_string_arg(*v)));
}

Result<bool> config_bool_option(const ValueMap* config, std::string_view key, bool fallback) {
  const Value* v = config_entry(config, key);
  if (v == nullptr) return fallback;
  if (!v->is(Value::Kind::Bool)) return Unexpected(query_error("{} must be boolean", key));
  return v->as_bool();
}

Result<double> config_number_option(const ValueMap* config, std::string_view key, double fallback) {
  const Value* v = config_entry(config, key);
  if (v == nullptr) return fallback;
  return expect_finite_number(*v);
}

// The config_ readers look up just the keys they are asked for, so a misspelt option would
// silently leave the fallback in force; this check is what reports it.
Result<> reject_unknown_options(const ValueMap* config, std::span<const std::string_view> allowed) {
  if (config == nullptr) return {};
  // The map's entries are in ascending key order, so the first refused is the smallest.
  for (const auto& entry : *config) {
    if (std::ranges::find(allowed, std::string_view(entry.key)) == allowed.end()) {
      return Unexpected(query_error("unsupported configuration option `{}`", entry.key));
    }
  }
  return {};
}

namespace {

// Null stands for a missing argument, which lets the callers refuse a missing one and one of the
// wrong kind with the same test and message.
const Value* argument_at(std::span<const Value> args, std::size_t index) {
  return index < args.size() ? &args[index] : nullptr;
}

// Unlike expect_finite_number, this does not test for finiteness, so NaN and infinity pass through
// to the callers.
std::optional<double> number_of(const Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is(Value::Kind::Int)) return static_cast<double>(v->as_int());
  if (v->is(Value::Kind::Float)) return v->as_float();
  return std::nullopt;
}

}  // namespace

// Indexes count from 0 and messages from 1, hence index 2 here and argument 3 in the error.
Result<double> third_number_argument(std::span<const Value> args, std::string_view proc) {
  const auto n = number_of(argument_at(args, 2));
  if (!n) return Unexpected(query_error("{}: argument {} must be a number", proc, 3));
  return *n;
}

// Takes integers only: 3.0 is refused here, although config_integer would accept it.
Result<std::int64_t> integer_argument(std::span<const Value> args, std::string_view proc, std::size_t index) {
  const Value* v = argument_at(args, index);
  if (v == nullptr || !v->is(Value::Kind::Int)) {
    return Unexpected(query_error("{}: argument {} must be an integer", proc, index + 1));
  }
  return v->as_int();
}

Result<std::string> first_string_argument(std::span<const Value> args, std::string_view proc) {
  const Value* v = argument_at(args, 0);
  if (v == nullptr || !v->is(Value::Kind::String)) {
    return Unexpected(query_error("{}: argument {} must be a string", proc, 1));
  }
  return std::string(v->as_string());
}

// One element that is not a number refuses the whole list; an empty list is accepted and gives an
// empty vector.
Result<std::vector<double>> third_number_list_argument(std::span<const Value> args, std::string_view proc) {
  const Value* v = argument_at(args, 2);
  const auto refuse = [&] { return Unexpected(query_error("{}: argument {} must be a list of numbers", proc, 3)); };
  if (v == nullptr || !v->is(Value::Kind::List)) return refuse();
  std::vector<double> out;
  out.reserve(v->as_list().size());
  for (const Value& e : v->as_list()) {
    const auto n = number_of(&e);
    if (!n) return refuse();
    out.push_back(*n);
  }
  return out;
}

Result<GeoPoint> second_point_argument(std::span<const Value> args, std::string_view proc) {
  const Value* v = argument_at(args, 1);
  if (v == nullptr || !v->is(Value::Kind::Point)) {
    return Unexpected(query_error("{}: argument {} must be a point", proc, 2));
  }
  return v->as_point();
}

}  // namespace qdb
