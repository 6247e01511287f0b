// The option readers of a scheduling call and the tier names.
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "query/gds/schedule/model.h"
#include "query/procedures/procedure_args.h"
#include "value/temporal.h"

namespace qdb {
namespace {

// A name's position is its tier number, read both ways by the two lookups below, so moving or
// inserting an entry renumbers the tiers: "penalty" is 3 because it stands fourth.
constexpr std::array<std::string_view, kTierCount> kTierNames = {
    "violations", "unassigned", "stability", "penalty", "drift", "travel", "cost", "affinity", "workload"};

constexpr std::array<std::string_view, 5> kReasonNames = {
    "EmptyTaskWindow", "NoEligibleResource", "NoFittingWindow", "InsufficientResources", "ParticipantUnavailable"};

}  // namespace

// An out-of-range tier yields an empty name instead of reading past the array.
std::string_view objective_tier_name(std::size_t tier) { return tier < kTierCount ? kTierNames[tier] : ""; }

Result<std::size_t> schedule_objective_tier(std::string_view name) {
  for (std::size_t i = 0; i < kTierCount; ++i) {
    if (kTierNames[i] == name) return i;
  }
  return Unexpected(query_error("unknown objective tier `{}`; the tiers are {}", name, fmt::join(kTierNames, ", ")));
}

std::string_view unassigned_reason_name(std::uint8_t code) {
  return code < kReasonNames.size() ? kReasonNames[code] : "";
}

// Durations become minutes, so 1 day and 90 seconds give 1440 + 1.5 = 1441.5, while plain numbers
// pass through unscaled and so count as minutes too. Negative values are let through; callers that
// need a sign rule check it themselves.
Result<double> schedule_time_value(const Value& v, std::string_view name) {
  if (v.is(Value::Kind::Duration)) {
    const DurationVal& d = v.as_duration();
    // A month has no fixed length in minutes, so it cannot be converted.
    if (d.months != 0) return Unexpected(query_error("{} cannot use months; use days", name));
    double minutes = static_cast<double>(d.days) * 1440.0;
    minutes += static_cast<double>(d.seconds) / 60.0;
    minutes += static_cast<double>(d.nanos) / 6e10;
    return minutes;
  }
  if (v.is(Value::Kind::Int)) return static_cast<double>(v.as_int());
  if (v.is(Value::Kind::Float) && std::isfinite(v.as_float())) return v.as_float();
  return Unexpected(query_error("{} must be a number or a duration", name));
}

// Only an absent key takes the fallback here; a present null goes on to the number check, unlike
// in schedule_duration_option.
Result<double> schedule_number_option(const ValueMap& options, std::string_view key, double fallback) {
  const Value* v = options.find(key);
  if (v == nullptr) return fallback;
  const double x = QDB_TRY(expect_finite_number(*v));
  if (x < 0) return Unexpected(query_error("{} must be non-negative", key));
  return x;
}

// Absent and null both mean the fallback, which is returned without the sign check.
Result<double> schedule_duration_option(const ValueMap& options, std::string_view key, double fallback) {
  const Value* v = options.find(key);
  if (v == nullptr || v->is_null()) return fallback;
  const double x = QDB_TRY(schedule_time_value(*v, key));
  if (x < 0) return Unexpected(query_error("{} must be non-negative", key));
  return x;
}

Result<std::uint64_t> schedule_count_option(const ValueMap& options, std::string_view key, std::uint64_t fallback) {
  // The fallback travels as a signed 64-bit value, so it has to fit that range.
  const std::int64_t x = QDB_TRY(config_integer(&options, key, static_cast<std::int64_t>(fallback)));
  if (x < 0) return Unexpected(query_error("{} must be a non-negative integer", key));
  return static_cast<std::uint64_t>(x);
}

}  // namespace qdb
