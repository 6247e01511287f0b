/*
 * Turns the maps of a schedule call into the input a schedule model is built from.
 * schedule_model_from_maps rejects unknown keys, then a MapReader compiles the spec expressions
 * once and evaluates them per resource, per task, and per pair of the two. Order carries meaning:
 * resources are read first and take the lowest timeline indices, tasks may append participants
 * behind them, and travel entries come last because they refer to tasks already read. Memory is
 * charged to two reservations, one that leaves with the input and one for the reader's own lookup
 * tables.
 */
#include "query/exec/gds/schedule_input.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "query/control/query_control.h"
#include "query/exec/projection.h"
#include "query/gds/control/run_control.h"
#include "query/gds/schedule/schedule_memory.h"
#include "query/procedures/procedure_args.h"

namespace qdb::exec {
namespace {

// The keys accepted at the top level of a call. MapReader reads only some of them; the whole map
// is also passed to schedule_model_build. The array size must equal the number of names, since a
// larger one would add empty names to the accepted set.
constexpr std::array<std::string_view, 35> kCallKeys = {
    "tasks",          "resources",        "task",         "resource",        "participant",
    "pair",           "needs",            "travel",       "label",           "objective",
    "tolerances",     "driftExponent",    "distanceWeight", "workloadWeight", "windowSlack",
    "maxDrift",       "horizon",          "timeStep",     "travelSpeedKmh",  "lateCurve",
    "earlyCurve",     "setups",           "constraints",  "parameters",      "randomSeed",
    "seedRuns",       "maxIterations",    "patience",     "searchMillis",    "destroyFraction",
    "destroyLimit",   "initialTemperature", "finalTemperature", "timeoutMillis", "memoryLimitBytes",
};

constexpr std::array<std::string_view, 8> kTimelineAttributes = {"windows",  "units",     "changeover", "location",
                                                                 "costRate", "fixedCost", "maxWork",    "travels"};

// The task attributes in compilation order, with their default texts.
enum TaskField : std::size_t {
  // These enumerators index both kTaskAttributes and MapReader::task_, so their order must match
  // the table below. kTaskFieldCount has to stay last, as it sizes both arrays.
  kDuration, kTarget, kEarliest, kLatest, kFixedStart, kPriority, kEarlyWeight, kLateWeight, kLateCurve,
  kEarlyCurve, kDemand, kKind, kLocation, kParticipants, kPlace, kRequired, kFixedResources, kBaselineStart,
  kBaselineResources, kTaskFieldCount
};
struct TaskAttribute {
  std::string_view name;
  // Expression text used when the call's `task` map does not give the attribute; `t.duration`, for
  // example, reads that property of the task itself.
  std::optional<std::string_view> fallback;
};
constexpr std::array<TaskAttribute, kTaskFieldCount> kTaskAttributes = {{
    {"duration", "t.duration"},
    {"target", "t.target"},
    {"earliest", "t.earliest"},
    {"latest", "t.latest"},
    {"fixedStart", "t.fixedStart"},
    {"priority", "t.priority"},
    {"earlyWeight", "t.earlyWeight"},
    {"lateWeight", "t.lateWeight"},
    {"lateCurve", std::nullopt},
    {"earlyCurve", std::nullopt},
    {"demand", "t.demand"},
    {"kind", "t.kind"},
    {"location", "t.location"},
    {"participants", std::nullopt},
    {"place", std::nullopt},
    {"required", "t.required"},
    {"fixedResources", std::nullopt},
    {"baselineStart", std::nullopt},
    {"baselineResources", std::nullopt},
}};
// read_task relies on these positions: 0 is the eligibility test, 1 the cost and 2 the affinity.
constexpr std::array<std::string_view, 3> kPairAttributes = {"eligible", "cost", "affinity"};
constexpr std::array<std::string_view, 2> kNeedKeys = {"count", "where"};
constexpr std::array<std::string_view, 2> kHorizonKeys = {"start", "end"};
constexpr std::array<std::string_view, 4> kTravelKeys = {"from", "to", "time", "distance"};
constexpr std::size_t kLabelCodePoints = 60;

// Owns its expression but only refers to the view and the parameters, so both must outlive the
// condition.
class StatementCondition final : public ScheduleCondition {
 public:
  StatementCondition(Expr expr, const TxView& view, const Params& params)
      : expr_(std::move(expr)), view_(view), params_(params) {}
  // The expression sees one name, `e`, bound as a node or as a plain value depending on the
  // element. The map argument is not used.
  Result<Value> evaluate(const ScheduleElement& e, const ValueMap&) const override {
    const ExprBinding b[] = {e.is_node() ? ExprBinding::of_node("e", e.node()) : ExprBinding::of_value("e", e.value())};
    return eval_with_bindings(expr_, view_, b, params_);
  }

 private:
  Expr expr_;
  const TxView& view_;
  const Params& params_;
};

// Before every resource and task: the statement's own stop first, then the
// run's deadline and cancellation.
Result<> poll_reader() {
  QDB_TRY(check_query_control());
  if (run_control_expired()) return Unexpected(EngineError::query("GDS computation cancelled or timed out"));
  return {};
}

// A missing key and a null differ only for a required list: without `tasks` the call fails, while
// `tasks: null` reads as an empty list. The span points into the call's value, so the call must
// outlive it.
Result<std::span<const Value>> element_list(const ValueMap& call, std::string_view key, bool required) {
  const Value* v = call.find(key);
  if (v == nullptr) {
    if (required) return Unexpected(query_error("qdb.schedule.solve needs `{}`", key));
    return std::span<const Value>();
  }
  if (v->is_null()) return std::span<const Value>();
  return expect_list_arg(*v);
}

// Returns a null pointer when the key is missing, which the compile functions receive as "no spec
// given". Otherwise the pointer refers into the call map, with its keys already checked against
// the allowed ones.
Result<const ValueMap*> spec_map(const ValueMap& call, std::string_view key, std::span<const std::string_view> allowed) {
  const Value* v = call.find(key);
  if (v == nullptr) return static_cast<const ValueMap*>(nullptr);
  const ValueMap* m = QDB_TRY(expect_map_arg(*v));
  QDB_TRY(reject_unknown_options(m, allowed));
  return m;
}

// None for NaN, the infinities and every kind other than Int and Float. Integers beyond 2^53 may
// be rounded by the conversion.
std::optional<double> finite_number(const Value& v) {
  if (v.is(Value::Kind::Int)) return static_cast<double>(v.as_int());
  if (v.is(Value::Kind::Float) && std::isfinite(v.as_float())) return v.as_float();
  return std::nullopt;
}

// Null means 1, so a task that gives no priority, weight or demand gets a neutral one; only a
// non-null value that is not a finite number is an error.
Result<double> task_number(const Value& v, const std::string& label) {
  if (v.is_null()) return 1.0;
  const auto n = finite_number(v);
  if (!n) return Unexpected(query_error("{} must be a number", label));
  return *n;
}

// A resource's candidacy for one task: evaluated once per (task, resource).
struct PairEntry {
  // Starts out false, so a resource that read_task skips because of `fixedResources` is not a
  // candidate.
  bool eligible = false;
  double cost = 0;
  double affinity = 0;
};

// Serves a single read(), which moves the result out of it. In out_.input.timelines the indices
// below resource_count_ are resources and those from resource_count_ on are participants; the
// candidate loops depend on that split.
class MapReader {
 public:
  MapReader(const TxView& view, const ValueMap& call, const Params& params)
      : view_(view), call_(call), params_(params) {}

  Result<CypherScheduleInput> read();

 private:
  Result<Value> eval(const SpecField& f, const ScheduleElement& t) {
    const SpecBinding b[] = {{"t", &t}};
    return eval_spec_field(f, view_, b, params_);
  }
  Result<Value> eval_pair(const SpecField& f, const ScheduleElement& t, const ScheduleElement& r) {
    const SpecBinding b[] = {{"t", &t}, {"r", &r}};
    return eval_spec_field(f, view_, b, params_);
  }
  Result<std::uint32_t> participant_index(const Value& v);
  // Adds a timeline named by `key`, charging what it holds.
  Result<std::uint32_t> add_timeline(TimelineInput tl, std::string key);
  Result<std::optional<std::vector<std::uint32_t>>> timeline_list(const Value& v);
  Result<> read_task(const ScheduleElement& element);
  Result<> read_travel(const Value& entry);
  // Null gives no time point, which leaves the field unset. Other values are placed on out_.axis,
  // the same axis used for the timelines and the horizon, so that they can be compared.
  Result<std::optional<double>> time_point(const ScheduleElement& e, std::size_t field) {
    const Value v = QDB_TRY(eval(task_[field], e));
    if (v.is_null()) return std::optional<double>();
    return QDB_TRY(schedule_time_point(out_.axis, v, task_field_label(e, kTaskAttributes[field].name)));
  }

  const TxView& view_;
  const ValueMap& call_;
  const Params& params_;
  // The input under construction. Its heap reservation travels with it to the caller.
  CypherScheduleInput out_;
  std::array<SpecField, kTaskFieldCount> task_;
  std::array<SpecField, 3> pair_;
  TimelineSpec resource_spec_, participant_spec_;
  std::optional<std::vector<NeedSpec>> needs_;  // none: one default need
  // Identity key to index in out_.input.timelines and out_.input.tasks. Resources and participants
  // share timelines_, so an element used as both has one timeline.
  std::unordered_map<std::string, std::uint32_t> timelines_, tasks_;
  std::uint32_t resource_count_ = 0;
  std::vector<PairEntry> pairs_;
  // What the maps and pairs above hold: the reader's own, given back with it.
  std::shared_ptr<BufferReservation> scratch_;
};

// An element met before, as a resource or as a participant, keeps its first timeline, and the
// participant spec is not evaluated for it. A new one is appended: with 3 resources, the first new
// participant gets index 3.
Result<std::uint32_t> MapReader::participant_index(const Value& v) {
  ScheduleElement e = normalise_element(v);
  std::string key = element_identity_key(e);
  if (const auto it = timelines_.find(key); it != timelines_.end()) return it->second;
  TimelineInput tl = QDB_TRY(eval_timeline_spec(participant_spec_, e, "p", false, out_.axis, view_, params_));
  return add_timeline(std::move(tl), std::move(key));
}

// The key must not be in timelines_ yet, because emplace would keep the old index while the list
// still grew. All charges come before the append, so a refused charge leaves both containers
// unchanged. The timeline is charged to the input's reservation, the key to scratch_.
Result<std::uint32_t> MapReader::add_timeline(TimelineInput tl, std::string key) {
  BufferReservation& heap = *out_.input.heap;
  QDB_TRY(charge_append(heap, out_.input.timelines));
  QDB_TRY(heap.grow(timeline_input_bytes(tl)));
  QDB_TRY(scratch_->grow(identity_entry_bytes(key)));
  const auto index = static_cast<std::uint32_t>(out_.input.timelines.size());
  out_.input.timelines.push_back(std::move(tl));
  timelines_.emplace(std::move(key), index);
  return index;
}

// None and an empty list mean different things: null gives none, "not stated", while a list gives
// its known elements, possibly zero of them. Elements without a timeline are dropped silently, and
// the result may hold participant indices as well as resources.
Result<std::optional<std::vector<std::uint32_t>>> MapReader::timeline_list(const Value& v) {
  if (v.is_null()) return std::optional<std::vector<std::uint32_t>>();
  const std::span<const Value> items = QDB_TRY(expect_list_arg(v));
  std::vector<std::uint32_t> out;
  for (const Value& item : items) {
    const auto it = timelines_.find(element_identity_key(normalise_element(item)));
    if (it != timelines_.end()) out.push_back(it->second);
  }
  return std::optional<std::vector<std::uint32_t>>(std::move(out));
}

Result<> MapReader::read_task(const ScheduleElement& element) {
  BufferReservation& heap = *out_.input.heap;
  // The candidate lists are charged as each is made (a task may list every
  // resource in each of many needs), the rest once the task is read.
  std::uint64_t charged = 0;
  TaskInput t;
  // duration
  const Value duration = QDB_TRY(eval(task_[kDuration], element));
  const std::string duration_label = task_field_label(element, "duration");
  if (duration.is_null()) return Unexpected(query_error("{} is required", duration_label));
  // A duration is a length, so it is read without the axis, unlike the time points further down.
  t.duration = QDB_TRY(schedule_time_value(duration, duration_label));
  // participants, then place
  std::vector<Value> named;
  const Value parts = QDB_TRY(eval(task_[kParticipants], element));
  // A single value that is not a list counts as one participant, and nulls inside a list are
  // skipped.
  if (parts.is(Value::Kind::List)) {
    for (const Value& p : parts.as_list()) {
      if (!p.is_null()) named.push_back(p);
    }
  } else if (!parts.is_null()) {
    named.push_back(parts);
  }
  // A place is treated as one more participant, after the named ones, and so gets a timeline of
  // its own.
  const Value place = QDB_TRY(eval(task_[kPlace], element));
  if (!place.is_null()) named.push_back(place);
  for (const Value& p : named) t.participants.push_back(QDB_TRY(participant_index(p)));
  // fixedResources
  const auto fixed = QDB_TRY(timeline_list(QDB_TRY(eval(task_[kFixedResources], element))));
  std::vector<bool> allowed;
  // Without `fixedResources` the allowed vector stays empty, and the loop below must not index it;
  // its test of `fixed` comes first for that reason. A list that names no known resource allows
  // none.
  if (fixed) {
    allowed.assign(resource_count_, false);
    for (std::uint32_t i : *fixed) {
      // The list may name a participant's timeline, whose index lies beyond the allowed vector.
      if (i < resource_count_) allowed[i] = true;
    }
  }
  // pairs
  pairs_.assign(resource_count_, PairEntry{});
  // Evaluates the pair expressions once per resource, before the needs, so that several needs of
  // one task share the results.
  for (std::uint32_t i = 0; i < resource_count_; ++i) {
    if (fixed && !allowed[i]) continue;
    // This reference into the timelines holds because nothing in the loop adds one; an append
    // could move them all.
    const ScheduleElement& r = out_.input.timelines[i].element;
    PairEntry& p = pairs_[i];
    p.eligible = true;
    if (!pair_[0].is_absent()) {
      const Value ok = QDB_TRY(eval_pair(pair_[0], element, r));
      // Only a Bool true admits the resource: null, 1 or a string exclude it. Without an
      // `eligible` expression it is admitted.
      p.eligible = ok.is(Value::Kind::Bool) && ok.as_bool();
    }
    // Cost and affinity are evaluated for ineligible resources too, so a value there that is not a
    // number still fails the call. Null keeps 0, and other values are rounded to single precision.
    for (std::size_t k = 1; k <= 2; ++k) {
      const Value v = QDB_TRY(eval_pair(pair_[k], element, r));
      if (v.is_null()) continue;
      const auto n = finite_number(v);
      if (!n) return Unexpected(query_error("pair {} must be a number", kPairAttributes[k]));
      (k == 1 ? p.cost : p.affinity) = static_cast<float>(*n);
    }
  }
  // needs
  std::optional<Value> required;
  // Resolves a count in three steps: the given value, then the task's `required`, then 1.
  // `required` is evaluated at most once per task and kept for its later needs. With no `needs` in
  // the call and `required` 2, the single default need asks for 2 resources.
  auto need_count = [&](const Value& given) -> Result<std::uint32_t> {
    Value v = given;
    if (v.is_null()) {
      if (!required) required = QDB_TRY(eval(task_[kRequired], element));
      v = *required;
    }
    if (v.is_null()) return 1u;
    const std::int64_t n = QDB_TRY(value_as_integer(v));
    // Zero is accepted. The upper limit is the largest std::uint32_t, so the cast below cannot
    // wrap.
    if (n < 0 || n > 4294967295) {
      return Unexpected(query_error("{} must be non-negative", task_field_label(element, "need count")));
    }
    return static_cast<std::uint32_t>(n);
  };
  // Lists the eligible resources in ascending index, narrowed by the need's own `where` if there
  // is one. As with eligibility, only a Bool true passes the filter. The bytes are also added to
  // `charged`, so that the final charge of the task does not count them again.
  auto candidates = [&](const SpecField* where) -> Result<std::vector<NeedCandidateInput>> {
    std::vector<NeedCandidateInput> out;
    for (std::uint32_t i = 0; i < resource_count_; ++i) {
      if (!pairs_[i].eligible) continue;
      if (where != nullptr) {
        const Value ok = QDB_TRY(eval_pair(*where, element, out_.input.timelines[i].element));
        if (!ok.is(Value::Kind::Bool) || !ok.as_bool()) continue;
      }
      out.push_back({i, pairs_[i].cost, pairs_[i].affinity});
    }
    QDB_TRY(heap.grow(vector_heap_bytes(out)));
    charged += vector_heap_bytes(out);
    return out;
  };
  // This is the case where the call has no `needs` key. An empty `needs` list takes the other
  // branch and leaves the task without needs.
  if (!needs_) {
    NeedInput n;
    n.count = QDB_TRY(need_count(Value()));
    n.candidates = QDB_TRY(candidates(nullptr));
    t.needs.push_back(std::move(n));
  } else {
    for (const NeedSpec& spec : *needs_) {
      NeedInput n;
      n.count = QDB_TRY(need_count(QDB_TRY(eval(spec.count, element))));
      n.candidates = QDB_TRY(candidates(spec.where.is_absent() ? nullptr : &spec.where));
      t.needs.push_back(std::move(n));
    }
  }
  // baselineResources
  t.baselineResources = QDB_TRY(timeline_list(QDB_TRY(eval(task_[kBaselineResources], element))));
  // location
  const Value location = QDB_TRY(eval(task_[kLocation], element));
  // Only a point or null is accepted; null leaves the location unset.
  if (location.is(Value::Kind::Point)) {
    t.location = location.as_point();
  } else if (!location.is_null()) {
    return Unexpected(query_error("{} must be a point", task_field_label(element, "location")));
  }
  // kind
  const Value kind = QDB_TRY(eval(task_[kKind], element));
  // The kind is kept as text: a string as it is, another non-null value in its debug form.
  if (kind.is(Value::Kind::String)) {
    t.kind = std::string(kind.as_string());
  } else if (!kind.is_null()) {
    t.kind = kind.debug_string();
  }
  // time points
  t.target = QDB_TRY(time_point(element, kTarget));
  t.earliest = QDB_TRY(time_point(element, kEarliest));
  t.latest = QDB_TRY(time_point(element, kLatest));
  t.fixedStart = QDB_TRY(time_point(element, kFixedStart));
  t.baselineStart = QDB_TRY(time_point(element, kBaselineStart));
  // priority and weights
  auto number = [&](std::size_t field) -> Result<double> {
    const Value v = QDB_TRY(eval(task_[field], element));
    return task_number(v, task_field_label(element, kTaskAttributes[field].name));
  };
  const double priority = QDB_TRY(number(kPriority));
  const double early = QDB_TRY(number(kEarlyWeight));
  const double late = QDB_TRY(number(kLateWeight));
  // curves
  for (const std::size_t field : {kLateCurve, kEarlyCurve}) {
    const Value v = QDB_TRY(eval(task_[field], element));
    // Leaves the task's curve unset rather than storing a default here.
    if (v.is_null()) continue;
    CostCurve c = QDB_TRY(schedule_curve_parse(v, task_field_label(element, kTaskAttributes[field].name)));
    (field == kLateCurve ? t.lateCurve : t.earlyCurve) = std::move(c);
  }
  const double demand = QDB_TRY(number(kDemand));
  // A negative priority becomes 0; the early and late weights below keep their sign.
  t.priority = static_cast<float>(std::max(priority, 0.0));
  t.earlyWeight = static_cast<float>(early);
  t.lateWeight = static_cast<float>(late);
  // The clamp keeps the cast in range, and the cast drops the fraction: 0 becomes 1 and 2.7
  // becomes 2. NaN cannot arrive here, since task_number rejects it.
  t.demand = static_cast<std::uint32_t>(std::clamp(demand, 1.0, 4294967295.0));
  t.element = element;
  QDB_TRY(charge_append(heap, out_.input.tasks));
  // Charges only what the candidate lists have not paid for: a task of 1000 bytes with 400 already
  // charged grows the reservation by 600. The min keeps the unsigned subtraction from wrapping.
  QDB_TRY(heap.grow(task_input_bytes(t) - std::min(charged, task_input_bytes(t))));
  out_.input.tasks.push_back(std::move(t));
  return {};
}

// `time` is required, while a missing or null `distance` leaves the field at its default. Both
// endpoints are looked up in tasks_, so this may run only after the task loop.
Result<> MapReader::read_travel(const Value& entry) {
  const ValueMap* m = QDB_TRY(expect_map_arg(entry));
  QDB_TRY(reject_unknown_options(m, kTravelKeys));
  TravelInput ti;
  const Value* time = m->find("time");
  if (time == nullptr) return Unexpected(EngineError::query("travel entries need `time`"));
  ti.time = QDB_TRY(schedule_time_value(*time, "travel time"));
  if (const Value* d = m->find("distance"); d != nullptr && !d->is_null()) ti.distance = QDB_TRY(expect_finite_number(*d));
  ti.from = QDB_TRY(resolve_travel_endpoint(*m, "from", tasks_));
  ti.to = QDB_TRY(resolve_travel_endpoint(*m, "to", tasks_));
  QDB_TRY(charge_append(*out_.input.heap, out_.input.travel));
  out_.input.travel.push_back(ti);
  return {};
}

Result<CypherScheduleInput> MapReader::read() {
  // Both reservations must exist before the first timeline or task is added, because add_timeline
  // and read_task charge to them without a check.
  out_.input.heap = new_schedule_charge();
  scratch_ = new_schedule_charge();
  const std::span<const Value> tasks = QDB_TRY(element_list(call_, "tasks", true));
  const std::span<const Value> resources = QDB_TRY(element_list(call_, "resources", false));
  // The allowed names are built once from kTaskAttributes, so a new attribute in the table is
  // accepted here without another list to update. They are static because the returned span only
  // refers to them.
  const ValueMap* task_spec = QDB_TRY(spec_map(call_, "task", [] {
    static const auto names = [] {
      std::array<std::string_view, kTaskFieldCount> n{};
      for (std::size_t i = 0; i < kTaskFieldCount; ++i) n[i] = kTaskAttributes[i].name;
      return n;
    }();
    return std::span<const std::string_view>(names);
  }()));
  const ValueMap* resource_spec = QDB_TRY(spec_map(call_, "resource", kTimelineAttributes));
  resource_spec_ = QDB_TRY(compile_timeline_spec(resource_spec, "r", true));
  const ValueMap* participant_spec = QDB_TRY(spec_map(call_, "participant", kTimelineAttributes));
  participant_spec_ = QDB_TRY(compile_timeline_spec(participant_spec, "p", false));
  const ValueMap* pair_spec = QDB_TRY(spec_map(call_, "pair", kPairAttributes));
  // Names an expression may use. Task attributes see only `t`, since they are evaluated without a
  // resource; pair attributes also see `r`.
  const std::vector<std::string> t_only{"t"};
  const std::vector<std::string> t_and_r{"t", "r"};
  for (std::size_t i = 0; i < kTaskFieldCount; ++i) {
    task_[i] = QDB_TRY(compile_spec_field(task_spec, kTaskAttributes[i].name, kTaskAttributes[i].fallback, t_only));
  }
  for (std::size_t i = 0; i < pair_.size(); ++i) {
    pair_[i] = QDB_TRY(compile_spec_field(pair_spec, kPairAttributes[i], std::nullopt, t_and_r));
  }
  if (const Value* needs = call_.find("needs")) {
    const std::span<const Value> entries = QDB_TRY(expect_list_arg(*needs));
    // Set even when the list is empty, which is how read_task tells "no needs" from "needs not
    // given".
    needs_.emplace();
    needs_->reserve(entries.size());
    for (const Value& e : entries) needs_->push_back(QDB_TRY(parse_need_entry(e)));
  }
  for (const Value& v : resources) {
    QDB_TRY(poll_reader());
    if (v.is_null()) continue;
    ScheduleElement e = normalise_element(v);
    std::string key = element_identity_key(e);
    // The first occurrence of a resource wins. Nulls and repeats take no index, so [a, null, a, b]
    // gives a index 0 and b index 1.
    if (timelines_.contains(key)) continue;
    TimelineInput tl = QDB_TRY(eval_timeline_spec(resource_spec_, e, "r", true, out_.axis, view_, params_));
    QDB_TRY(add_timeline(std::move(tl), std::move(key)));
  }
  // Fixes the border between resources and participants. It must stand after the last resource and
  // before the first task, which may add participants.
  resource_count_ = static_cast<std::uint32_t>(out_.input.timelines.size());
  // The candidacy of every resource for the task being read, reused.
  QDB_TRY(scratch_->grow(reserved_bytes<PairEntry>(resource_count_)));
  // Only a map is read here. A value of another kind is passed over and stays in the call map that
  // schedule_model_build receives.
  if (const Value* h = call_.find("horizon"); h != nullptr && h->is(Value::Kind::Map)) {
    const ValueMap& hm = h->as_map();
    QDB_TRY(reject_unknown_options(&hm, kHorizonKeys));
    const Value* start = hm.find("start");
    if (start == nullptr) return Unexpected(EngineError::query("horizon needs `start`"));
    const Value* end = hm.find("end");
    if (end == nullptr) return Unexpected(EngineError::query("horizon needs `end`"));
    const double s = QDB_TRY(schedule_time_point(out_.axis, *start, "horizon start"));
    const double e = QDB_TRY(schedule_time_point(out_.axis, *end, "horizon end"));
    out_.input.horizon = std::pair(s, e);
  }
  for (const Value& v : tasks) {
    QDB_TRY(poll_reader());
    if (v.is_null()) continue;
    ScheduleElement e = normalise_element(v);
    std::string key = element_identity_key(e);
    if (tasks_.contains(key)) continue;
    // Taken before read_task, which appends exactly one task when it succeeds, so this is the
    // position the task will have.
    const auto index = static_cast<std::uint32_t>(out_.input.tasks.size());
    QDB_TRY(read_task(e));
    QDB_TRY(scratch_->grow(identity_entry_bytes(key)));
    // Registered only once the task has been read; the travel entries below look tasks up by this
    // key.
    tasks_.emplace(std::move(key), index);
  }
  if (const Value* travel = call_.find("travel")) {
    const std::span<const Value> entries = QDB_TRY(expect_list_arg(*travel));
    for (const Value& e : entries) QDB_TRY(read_travel(e));
  }
  // The move is explicit because out_ is a member, which a return statement would otherwise copy.
  return std::move(out_);
}

}  // namespace

std::span<const std::string_view> schedule_call_keys() { return kCallKeys; }

Params params_from_map(const ValueMap& map) {
  Params out;
  for (const MapEntry& e : map) out.emplace(e.key, e.value);
  return out;
}

// The text may refer only to `e`. The condition keeps references to this context's view_ and
// params_, so it must not be used after the context is gone.
Result<std::unique_ptr<ScheduleCondition>> StatementScheduleContext::compile_condition(std::string_view text) const {
  const std::vector<std::string> allowed{"e"};
  Expr expr = QDB_TRY(compile_standalone_expression(text, allowed));
  return std::unique_ptr<ScheduleCondition>(std::make_unique<StatementCondition>(std::move(expr), view_, params_));
}

// Names the task in error messages: a node by its id, another element by its debug text, cut after
// kLabelCodePoints code points.
std::string task_field_label(const ScheduleElement& task, std::string_view attribute) {
  if (task.is_node()) return fmt::format("task node {}: {}", task.node().value, attribute);
  const std::string text = task.value().debug_string();
  // Count code points by their lead bytes, so the cut never splits one.
  std::size_t points = 0;
  std::size_t cut = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    // In UTF-8 the bytes of the form 10xxxxxx continue a code point and are not counted.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Reached at the lead byte of the 61st code point, whose offset becomes the cut. Sixty
    // two-byte letters take 120 bytes and stay whole; one more sets the cut to 120.
    if (points == kLabelCodePoints) {
      cut = i;
      break;
    }
    ++points;
  }
  if (cut == text.size()) return fmt::format("task {}: {}", text, attribute);
  return fmt::format("task {}…: {}", std::string_view(text).substr(0, cut), attribute);
}

// The count may refer only to `t`, as it is evaluated once per task, while `where` also sees `r`
// because it is tested against single resources. Without a `where` key the field stays absent, and
// read_task then applies no filter.
Result<NeedSpec> parse_need_entry(const Value& entry) {
  const ValueMap* m = QDB_TRY(expect_map_arg(entry));
  QDB_TRY(reject_unknown_options(m, kNeedKeys));
  NeedSpec spec;
  const std::vector<std::string> t_only{"t"};
  spec.count = QDB_TRY(compile_spec_field(m, "count", "1", t_only));
  if (const Value* w = m->find("where")) {
    const std::string_view text = QDB_TRY(expect_string_arg(*w));
    const std::vector<std::string> t_and_r{"t", "r"};
    Expr expr = QDB_TRY(compile_standalone_expression(text, t_and_r));
    spec.where = SpecField{std::make_shared<const Expr>(std::move(expr))};
  }
  return spec;
}

// Matches by identity key, the same way tasks are registered. An element that is not a scheduled
// task is an error here, whereas timeline_list drops unknown elements.
Result<std::uint32_t> resolve_travel_endpoint(const ValueMap& entry, std::string_view key,
                                              const std::unordered_map<std::string, std::uint32_t>& tasks) {
  const Value* v = entry.find(key);
  if (v == nullptr) return Unexpected(query_error("travel entries need `{}`", key));
  const auto it = tasks.find(element_identity_key(normalise_element(*v)));
  if (it == tasks.end()) return Unexpected(EngineError::query("a travel entry names a task that is not in the schedule"));
  return it->second;
}

// The reader ends with this call and its scratch reservation with it; the charge for the input
// goes on in the result.
Result<CypherScheduleInput> schedule_cypher_input(const TxView& view, const ValueMap& call, const Params& params) {
  MapReader reader(view, call, params);
  return reader.read();
}

Result<ScheduleModel> schedule_model_from_maps(const TxView& view, const ValueMap& call) {
  // Checked first, so that a misspelt key fails before any expression is compiled or evaluated.
  QDB_TRY(reject_unknown_options(&call, kCallKeys));
  ValueMap parameters;
  if (const Value* p = call.find("parameters")) parameters = *QDB_TRY(expect_map_arg(*p));
  // The reader holds these by reference, so they need to live through schedule_cypher_input. The
  // context below gets the same parameters, which lets conditions and spec expressions see equal
  // values.
  const Params params = params_from_map(parameters);
  CypherScheduleInput in = QDB_TRY(schedule_cypher_input(view, call, params));
  const StatementScheduleContext context(view, parameters);
  return schedule_model_build(&context, std::move(in.input), call, in.axis);
}

}  // namespace qdb::exec
