// schedule_input.h: the map form of the scheduling procedures: a call map of
// task and resource elements with attribute expressions turned into the
// scheduler's raw input and time axis, then into a model. Also the statement
// context the model build compiles constraint conditions through.
//
// Every expression is compiled once per call and evaluated per element
// through the statement's read view. The statement's control and the run
// control are polled before every resource and every task. Runs on the
// calling statement's thread; nothing outlives the call.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "query/exec/gds/spec_field.h"
#include "query/exec/tx_view.h"
#include "query/gds/schedule/model.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb::exec {

// The 35 keys a call map may hold, in declaration order.
std::span<const std::string_view> schedule_call_keys();

Params params_from_map(const ValueMap& map);

// Compiles `where` texts over `e` against the statement's read view, with the
// call's parameters. Must outlive the model build that uses it.
class StatementScheduleContext final : public ScheduleContext {
 public:
  StatementScheduleContext(const TxView& view, const ValueMap& parameters)
      : view_(view), params_(params_from_map(parameters)) {}
  Result<std::unique_ptr<ScheduleCondition>> compile_condition(std::string_view text) const override;

 private:
  const TxView& view_;
  Params params_;
};

struct CypherScheduleInput {
  ScheduleInput input;
  TimeAxis axis;
};

// The whole map form: key check, parameters, input, model build. The
// plan-sized buffers the solve will need are charged to the run's budget by
// the caller (schedule_run).
Result<ScheduleModel> schedule_model_from_maps(const TxView& view, const ValueMap& call);

Result<CypherScheduleInput> schedule_cypher_input(const TxView& view, const ValueMap& call, const Params& params);

struct NeedSpec {
  SpecField count;
  SpecField where;  // Absent or an expression over `t` and `r`
};
Result<NeedSpec> parse_need_entry(const Value& entry);

// "task {}: {}": "node <id>" for a node, else the value's debug text cut
// after 60 code points (then "…"), so the message stays valid UTF-8.
std::string task_field_label(const ScheduleElement& task, std::string_view attribute);

Result<std::uint32_t> resolve_travel_endpoint(const ValueMap& entry, std::string_view key,
                                              const std::unordered_map<std::string, std::uint32_t>& tasks);

}  // namespace qdb::exec
