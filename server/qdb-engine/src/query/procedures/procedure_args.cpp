#include "query/procedures/procedure_args.h"

namespace qdb {

Result<> check_arity(std::size_t count, std::size_t min, std::size_t max) {
  if (count < min || count > max) return Unexpected(query_error("expected {}..={} arguments, got {}", min, max, count));
  return {};
}

Result<std::span<const Value>> expect_list_arg(const Value& v) {
  if (!v.is(Value::Kind::List)) return Unexpected(EngineError::query("expected a list"));
  return v.as_list();
}

namespace {

const Value* argument_at(std::span<const Value> args, std::size_t index) {
  return index < args.size() ? &args[index] : nullptr;
}

std::optional<double> number_of(const Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is(Value::Kind::Int)) return static_cast<double>(v->as_int());
  if (v->is(Value::Kind::Float)) return v->as_float();
  return std::nullopt;
}

}  // namespace

Result<double> third_number_argument(std::span<const Value> args, std::string_view proc) {
  const auto n = number_of(argument_at(args, 2));
  if (!n) return Unexpected(query_error("{}: argument {} must be a number", proc, 3));
  return *n;
}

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
