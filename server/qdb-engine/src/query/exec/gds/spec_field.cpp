/*
 * Turns an attribute map into compiled fields, then evaluates them per element.
 * compile_timeline_spec builds eight fields in the order of kAttributes, giving an attribute
 * missing from the map a default expression over the element's own properties. eval_timeline_spec
 * reads them back by the same positions, checks and narrows each value, and fills a TimelineInput.
 * A null result leaves the input's initial value in place, and the first error ends the
 * evaluation.
 */
#include "query/exec/gds/spec_field.h"

#include <cmath>
#include <limits>
#include <vector>

namespace qdb::exec {

namespace {

// `{}` in a default text stands for the attribute map's variable; the texts also hold
// map literals, so this is a plain substitution rather than a format string.
std::string substitute_variable(std::string_view text, std::string_view variable) {
  std::string out;
  out.reserve(text.size() + 8 * variable.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only an adjacent pair is replaced: with variable `r`, `[{start: {}.start` becomes `[{start:
    // r.start`, as the first brace is followed by a letter. The extra ++i skips the closing brace.
    if (text[i] == '{' && i + 1 < text.size() && text[i + 1] == '}') {
      out.append(variable);
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// NaN and infinities count as no number, which also keeps them away from the clamp and cast of
// `units`.
std::optional<double> finite_number(const Value& v) {
  if (v.is(Value::Kind::Int)) return static_cast<double>(v.as_int());
  if (v.is(Value::Kind::Float) && std::isfinite(v.as_float())) return v.as_float();
  return std::nullopt;
}

// The round trip through float drops the result to single precision: 0.1 comes back as about
// 0.1000000015.
Result<double> number_as_f32(const Value& v, std::string_view name) {
  const auto n = finite_number(v);
  if (!n) return Unexpected(query_error("{} must be a number", name));
  return static_cast<double>(static_cast<float>(*n));
}

// The order is a contract: eval_timeline_spec addresses these by index, from 0 for windows to 7
// for travels. A change here must be made in kDefaults and there too.
constexpr std::string_view kAttributes[8] = {"windows",  "units",     "changeover", "location",
                                             "costRate", "fixedCost", "maxWork",    "travels"};
// For windows, an element with both start and end gets one window from them; if either is null,
// its `windows` property is used. The last entry is unused, since compile_timeline_spec supplies
// the travels default itself.
constexpr std::string_view kDefaults[8] = {
    "CASE WHEN {}.start IS NULL OR {}.end IS NULL THEN {}.windows ELSE [{start: {}.start, end: {}.end}] END",
    "{}.units",
    "{}.changeover",
    "{}.location",
    "{}.costRate",
    "{}.fixedCost",
    "{}.maxWork",
    ""};

}  // namespace

// A missing key and an explicit null differ. Without `units` in the map the default text applies,
// say `r.units`; with `units: null` the field is absent and the element's property is never read.
Result<SpecField> compile_spec_field(const ValueMap* spec, std::string_view attribute,
                                     std::optional<std::string_view> defaultText,
                                     std::span<const std::string> allowed) {
  const Value* found = spec ? spec->find(attribute) : nullptr;
  std::string_view text;
  if (found) {
    if (found->is_null()) return SpecField{};
    if (!found->is(Value::Kind::String)) return SpecField{*found};
    text = found->as_string();
  } else {
    if (!defaultText) return SpecField{};
    text = *defaultText;
  }
  Expr expr = QDB_TRY(compile_standalone_expression(text, allowed));
  return SpecField{std::make_shared<const Expr>(std::move(expr))};
}

Result<Value> eval_spec_field(const SpecField& field, const TxView& view, std::span<const SpecBinding> bindings,
                              const Params& params) {
  if (field.is_absent()) return Value();
  // The numeric indexes here and below follow the variant's order in SpecField, as is_constant
  // does.
  if (field.is_constant()) return std::get<1>(field.field);
  std::vector<ExprBinding> bound;
  bound.reserve(bindings.size());
  for (const auto& b : bindings) {
    bound.push_back(b.element->is_node() ? ExprBinding::of_node(b.name, b.element->node())
                                         : ExprBinding::of_value(b.name, b.element->value()));
  }
  return eval_with_bindings(*std::get<2>(field.field), view, bound, params);
}

Result<TimelineSpec> compile_timeline_spec(const ValueMap* spec, std::string_view variable, bool isResource) {
  const std::vector<std::string> allowed{std::string(variable)};
  TimelineSpec out;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Resources travel by default, participants do not.
    const std::string text =
        i == 7 ? std::string(isResource ? "true" : "false") : substitute_variable(kDefaults[i], variable);
    out[i] = QDB_TRY(compile_spec_field(spec, kAttributes[i], text, allowed));
  }
  return out;
}

// `start`, `end` and `rate` point into `value` and are used only within this call. A pair cannot
// carry a cost rate; in a map a null costRate is the same as none, while a missing start or end is
// an error.
Result<AvailabilityWindow> read_window(const Value& value, TimeAxis& axis) {
  const Value* start = nullptr;
  const Value* end = nullptr;
  const Value* rate = nullptr;
  if (value.is(Value::Kind::List) && value.as_list().size() == 2) {
    start = &value.as_list()[0];
    end = &value.as_list()[1];
  } else if (value.is(Value::Kind::Map)) {
    const ValueMap& m = value.as_map();
    start = m.find("start");
    if (!start) return Unexpected(query_error("a window needs `start`"));
    end = m.find("end");
    if (!end) return Unexpected(query_error("a window needs `end`"));
    rate = m.find("costRate");
    if (rate && rate->is_null()) rate = nullptr;
  } else {
    return Unexpected(query_error("a window is a {{start, end}} map or a [start, end] pair"));
  }
  AvailabilityWindow w;
  w.start = QDB_TRY(schedule_time_point(axis, *start, "window start"));
  w.end = QDB_TRY(schedule_time_point(axis, *end, "window end"));
  if (rate) {
    if (rate->is(Value::Kind::Int)) {
      w.costRate = static_cast<float>(rate->as_int());
    } else if (rate->is(Value::Kind::Float)) {
      if (!std::isfinite(rate->as_float())) return Unexpected(query_error("expected a finite number"));
      w.costRate = static_cast<float>(rate->as_float());
    } else {
      return Unexpected(query_error("expected a number"));
    }
  }
  return w;
}

Result<TimelineInput> eval_timeline_spec(const TimelineSpec& spec, const ScheduleElement& element,
                                         std::string_view variable, bool isResource, TimeAxis& axis,
                                         const TxView& view, const Params& params) {
  const SpecBinding binding[] = {{variable, &element}};
  auto eval = [&](std::size_t i) { return eval_spec_field(spec[i], view, binding, params); };
  TimelineInput out;
  out.element = element;
  out.isResource = isResource;

  const Value windows = QDB_TRY(eval(0));
  // An outer list is always a list of windows, so a single pair must be nested: [[8, 12]] is one
  // window, but [8, 12] fails on the element 8. A bare map is accepted as one window. An empty
  // list assigns an empty vector, whereas null assigns nothing.
  if (windows.is(Value::Kind::List)) {
    std::vector<AvailabilityWindow> ws;
    ws.reserve(windows.as_list().size());
    for (const Value& w : windows.as_list()) ws.push_back(QDB_TRY(read_window(w, axis)));
    out.windows = std::move(ws);
  } else if (windows.is(Value::Kind::Map)) {
    out.windows = std::vector<AvailabilityWindow>{QDB_TRY(read_window(windows, axis))};
  } else if (!windows.is_null()) {
    return Unexpected(query_error("windows must be a list of {{start, end}} maps or [start, end] pairs"));
  }

  const Value location = QDB_TRY(eval(3));
  if (location.is(Value::Kind::Point)) {
    out.location = location.as_point();
  } else if (!location.is_null()) {
    return Unexpected(query_error("location must be a point"));
  }

  const Value units = QDB_TRY(eval(1));
  if (!units.is_null()) {
    const auto n = finite_number(units);
    if (!n) return Unexpected(query_error("{} must be a number", "units"));
    // Clamped before the cast, because converting an out-of-range double to an unsigned integer is
    // undefined. The fraction is then cut: 2.9 gives 2, 0 and -3 give 1, and 1e12 gives
    // 4294967295.
    out.units = static_cast<std::uint32_t>(std::clamp(*n, 1.0, 4294967295.0));
  }

  const Value maxWork = QDB_TRY(eval(6));
  if (!maxWork.is_null()) out.maxWork = QDB_TRY(schedule_time_value(maxWork, "maxWork"));

  const Value changeover = QDB_TRY(eval(2));
  // A negative changeover becomes zero instead of an error: -5 is stored as 0.
  if (!changeover.is_null()) out.changeover = std::max(0.0, QDB_TRY(schedule_time_value(changeover, "changeover")));

  const Value travels = QDB_TRY(eval(7));
  // Unlike the other attributes, a wrong type is not an error here: everything but a true boolean
  // means false.
  out.travels = travels.is(Value::Kind::Bool) && travels.as_bool();

  const Value costRate = QDB_TRY(eval(4));
  if (!costRate.is_null()) out.costRate = QDB_TRY(number_as_f32(costRate, "costRate"));
  const Value fixedCost = QDB_TRY(eval(5));
  if (!fixedCost.is_null()) out.fixedCost = QDB_TRY(number_as_f32(fixedCost, "fixedCost"));
  return out;
}

}  // namespace qdb::exec
