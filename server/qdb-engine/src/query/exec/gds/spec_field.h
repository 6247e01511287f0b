// spec_field.h: the attributes of a scheduling call's attribute maps. Each
// attribute is compiled once (a constant, an expression text, or nothing) and
// evaluated per task, resource or participant with its variable bound to the
// element; a TimelineSpec is the eight attributes a resource or participant
// takes, turned into a TimelineInput. Compiled fields are read-only and may be
// shared by threads that evaluate them, each with its own read view.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "query/exec/binding/standalone.h"
#include "query/exec/tx_view.h"
#include "query/gds/schedule/element.h"
#include "query/gds/schedule/model.h"
#include "query/gds/schedule/time_axis.h"
#include "query/parser/ast.h"
#include "query/plan/row_context.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb::exec {

// Absent (monostate): left out with no default text, or null in the attribute map.
// Constant (Value): any non-text, non-null value. Expression: a text.
struct SpecField {
  std::variant<std::monostate, Value, std::shared_ptr<const Expr>> field;

  bool is_absent() const { return field.index() == 0; }
  bool is_constant() const { return field.index() == 1; }
  bool is_expression() const { return field.index() == 2; }
};

// A text in the attribute map is always compiled as an expression, so a literal
// text needs quotes inside it.
Result<SpecField> compile_spec_field(const ValueMap* spec, std::string_view attribute,
                                     std::optional<std::string_view> defaultText,
                                     std::span<const std::string> allowed);

// One element per variable; a node element is bound as the node.
struct SpecBinding {
  std::string_view name;
  const ScheduleElement* element = nullptr;
};

Result<Value> eval_spec_field(const SpecField& field, const TxView& view, std::span<const SpecBinding> bindings,
                              const Params& params);

// windows, units, changeover, location, costRate, fixedCost, maxWork, travels.
using TimelineSpec = std::array<SpecField, 8>;

Result<TimelineSpec> compile_timeline_spec(const ValueMap* spec, std::string_view variable, bool isResource);

Result<TimelineInput> eval_timeline_spec(const TimelineSpec& spec, const ScheduleElement& element,
                                         std::string_view variable, bool isResource, TimeAxis& axis,
                                         const TxView& view, const Params& params);

Result<AvailabilityWindow> read_window(const Value& value, TimeAxis& axis);

}  // namespace qdb::exec
