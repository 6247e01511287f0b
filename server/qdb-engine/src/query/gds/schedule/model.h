// model.h: ScheduleModel, the immutable description of one scheduling
// problem, with the raw input the readers fill, the cost curves and
// constraint rules of its options, and the pure model queries (fit of a task
// to a timeline, travel, the least gap between two tasks, curve and drift
// costs).
//
// schedule_model_build validates and normalises everything once per call;
// afterwards the model is only read and may be shared by any number of
// threads. Per-entity data lives in flat lists addressed by 32-bit half-open
// ranges; an index field that holds no index holds kNoIndex.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "query/gds/schedule/element.h"
#include "query/gds/schedule/time_axis.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb {

class BufferReservation;

inline constexpr std::uint32_t kNoIndex = 0xFFFFFFFF;
// The slack of every comparison of times, amounts and scores.
inline constexpr double kScheduleEps = 0.000001;

// The IEEE 754 total order of 64-bit floats, which every sort of the
// scheduler uses so that NaN and -0 have fixed places.
inline std::int64_t float_total_key(double x) {
  const auto u = std::bit_cast<std::int64_t>(x);
  return u < 0 ? u ^ std::numeric_limits<std::int64_t>::max() : u;
}
inline bool total_less(double a, double b) { return float_total_key(a) < float_total_key(b); }

// ---- cost curves

struct CostCurve {
  // No member initializers: the variant below needs the forms complete.
  struct Slope {
    double slope;
  };
  struct Power {
    double scale;
    double power;
  };
  struct Exponential {
    double scale;
    double rate;
  };
  struct Points {
    std::vector<std::pair<double, double>> points;  // (amount, cost), sorted by amount
    std::optional<std::vector<double>> tangents;    // smooth curves only
  };
  struct Steps {
    std::vector<std::pair<double, double>> steps;
  };
  std::variant<Slope, Power, Exponential, Points, Steps> form = Slope{0};
  double after = 0;
  double cap = std::numeric_limits<double>::infinity();
};

// ---- constraint rules

enum class RuleKind : std::uint8_t {
  MaxWork = 0,
  MinWork = 1,
  MaxTasks = 2,
  MinTasks = 3,
  MaxSpan = 4,
  MaxContinuous = 5,
  Idle = 6,
  Precedence = 7,
  SameResource = 8,
  DifferentResources = 9,
  SameStart = 10,
  AllOrNothing = 11,
  NotTogether = 12,
  Together = 13,
};

// The `type` text of a rule kind, which is also its name in messages.
std::string_view rule_kind_name(RuleKind k);
// Whether the rule's members are timelines (else tasks).
bool rule_over_timelines(RuleKind k);

struct ScheduleRule {
  bool soft = false;
  double penalty = 0;
  std::optional<double> period;
  std::optional<CostCurve> curve;
  RuleKind kind = RuleKind::MaxWork;
  double amount = 0;   // amount, count or minGap
  double amount2 = 0;  // breakLength or maxGap
  std::vector<std::uint32_t> members;
};

// ---- raw input, as the graph and map readers fill it

struct AvailabilityWindow {
  double start = 0;
  double end = 0;
  // NaN: no rate of its own. Held as a 32-bit value widened (the builder
  // narrows what the reader gave).
  double costRate = std::numeric_limits<double>::quiet_NaN();
};

// The rates, costs, weights and affinities arrive as 64-bit floats and are
// narrowed by the builder, which refuses a value that does not fit 32 bits.
struct TimelineInput {
  std::optional<std::vector<AvailabilityWindow>> windows;  // none: always available
  ScheduleElement element;
  double maxWork = std::numeric_limits<double>::infinity();
  double changeover = 0;
  std::optional<GeoPoint> location;
  std::uint32_t units = 1;
  double costRate = 0;
  double fixedCost = 0;
  bool isResource = true;
  bool travels = false;
};

struct NeedCandidateInput {
  std::uint32_t timeline = 0;
  double cost = 0;
  double affinity = 0;
};

struct NeedInput {
  std::vector<NeedCandidateInput> candidates;
  std::uint32_t count = 1;
};

struct TaskInput {
  std::optional<double> target, earliest, latest, fixedStart, baselineStart;
  std::optional<CostCurve> lateCurve, earlyCurve;
  std::vector<std::uint32_t> participants;
  std::vector<NeedInput> needs;
  std::optional<std::string> kind;
  std::optional<std::vector<std::uint32_t>> baselineResources;
  ScheduleElement element;
  double duration = 0;
  std::optional<GeoPoint> location;
  double priority = 1;
  double earlyWeight = 1;
  double lateWeight = 1;
  std::uint32_t demand = 1;
};

struct TravelInput {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  double time = 0;
  std::optional<double> distance;
};

struct ScheduleInput {
  std::optional<std::pair<double, double>> horizon;
  std::vector<TimelineInput> timelines;
  std::vector<TaskInput> tasks;
  std::vector<TravelInput> travel;
  // What the lists above hold on the heap, charged as the readers fill them
  // (schedule_memory.h); none when nothing charges them.
  std::shared_ptr<BufferReservation> heap;
};

// ---- the model

enum class ObjectiveTier : std::uint8_t {
  Violations = 0,
  Unassigned = 1,
  Stability = 2,
  Penalty = 3,
  Drift = 4,
  Travel = 5,
  Cost = 6,
  Affinity = 7,
  Workload = 8,
};
inline constexpr std::size_t kTierCount = 9;
std::string_view objective_tier_name(std::size_t tier);
// "unknown objective tier `{}`; the tiers are {}".
Result<std::size_t> schedule_objective_tier(std::string_view name);

// Why a task is left unplaced, as the build diagnoses it or placement finds.
enum class UnassignedReason : std::uint8_t {
  EmptyTaskWindow = 0,
  NoEligibleResource = 1,
  NoFittingWindow = 2,
  InsufficientResources = 3,
  ParticipantUnavailable = 4,
};
inline constexpr std::uint8_t kNoPrecheck = 0xFF;
std::string_view unassigned_reason_name(std::uint8_t code);

struct Timeline {
  std::uint32_t windowsFirst = 0, windowsEnd = 0;
  double maxWork = std::numeric_limits<double>::infinity();
  double changeover = 0;
  ScheduleElement element;
  std::uint32_t units = 1;
  float costRate = 0;
  float fixedCost = 0;
  bool isResource = true;
  bool alwaysAvailable = false;
  bool travels = false;
};

struct ScheduleTask {
  std::optional<double> target;
  std::optional<double> baselineStart;
  std::uint32_t baselineResourcesFirst = 0, baselineResourcesEnd = 0;
  ScheduleElement element;
  double duration = 0;
  double earliestStart = 0, latestStart = 0;
  std::optional<GeoPoint> location;
  std::uint32_t needsFirst = 0, needsEnd = 0;
  std::uint32_t participantsFirst = 0, participantsEnd = 0;
  float priority = 1;
  float earlyWeight = 1, lateWeight = 1;
  std::uint32_t demand = 1;
  std::uint32_t kind = kNoIndex;
  std::uint32_t needSlotBase = 0;
  // The slots the task's block holds: its total need, or 0 for a task whose
  // precheck already rules it out (it is never placed).
  std::uint32_t needSlotLength = 0;
  std::uint64_t totalNeed = 0;  // sum of its needs' counts
  std::uint32_t lateCurve = kNoIndex, earlyCurve = kNoIndex;
  std::uint8_t precheck = kNoPrecheck;
};

struct TaskNeed {
  std::uint32_t candidatesFirst = 0, candidatesEnd = 0;
  std::uint32_t count = 0;
};

struct NeedCandidate {
  std::uint32_t timeline = 0;
  float cost = 0;
  float affinity = 0;
};

struct TravelLink {
  std::uint32_t to = 0;
  float time = 0;
  float distance = 0;
};

struct ScheduleModel {
  // SearchSettings
  std::optional<CostCurve> lateCurve, earlyCurve;
  std::vector<std::uint64_t> objective;
  std::array<double, kTierCount> tolerances{};
  double driftExponent = 1;
  double distanceWeight = 0;
  double workloadWeight = 1;
  double windowSlack = 0;
  double maxDrift = std::numeric_limits<double>::infinity();
  double timeStep = 0;
  double speedMetresPerMinute = 500;
  std::uint64_t randomSeed = 0;
  std::uint64_t seedRuns = 4;
  std::uint64_t maxIterations = 200;
  std::uint64_t patience = 0;
  std::uint64_t searchMillis = 0;
  double destroyFraction = 0.2;
  std::uint64_t destroyLimit = 50;
  double initialTemperature = 50;
  double finalTemperature = 0.5;
  ValueMap parameters;
  std::array<bool, kTierCount> tierEnabled{};

  // structure
  std::vector<Timeline> timelines;
  std::vector<AvailabilityWindow> windows;
  std::vector<ScheduleTask> tasks;
  std::vector<TaskNeed> needs;
  std::vector<NeedCandidate> candidates;
  std::vector<std::uint32_t> participants;
  std::vector<std::uint32_t> baselineResources;
  std::vector<std::vector<TravelLink>> travel;
  std::vector<float> setupTimes;  // kindCount x kindCount, row = from kind; empty without setups
  // Bounds that let placement look only at the tasks of a timeline near a
  // start: the longest task, and the longest set-up entry (0 without any).
  double maxTaskDuration = 0;
  double maxSetupTime = 0;
  std::vector<ScheduleRule> rules;
  std::vector<std::vector<std::uint32_t>> timelineRules;
  std::vector<std::vector<std::uint32_t>> taskRules;
  // Each task's hard precedence neighbours, derived from taskRules in the
  // order placement reads them there: precedenceLinks[precedenceFirst[i] ..
  // precedenceFirst[i + 1]) for task i.
  struct PrecedenceLink {
    std::uint32_t other;
    bool predecessor;  // else the successor
    double minGap, maxGap;
  };
  std::vector<PrecedenceLink> precedenceLinks;
  std::vector<std::uint32_t> precedenceFirst;
  // Likewise each task's hard sameResource and differentResources rules, in
  // taskRules order: resourceRules[resourceRulesFirst[i] .. [i + 1]).
  std::vector<std::uint32_t> resourceRules;
  std::vector<std::uint32_t> resourceRulesFirst;
  // Each task's place in the construction order's keys (priority, fewest
  // candidates, total need, participants): tasks with equal keys have equal
  // ranks, and a lower rank comes first.
  std::vector<std::uint32_t> constructionRank;
  // Per timeline, the room a fresh plan makes in its sequence (twice that in
  // its load profile): the number of placeable tasks that could stand on it,
  // at most 64, so that a construction rarely grows them.
  std::vector<std::uint32_t> sequenceReserve;
  // The rules that can score anything: soft ones and hard minimums (a hard
  // maximum or relation is kept by placement and scores nothing).
  std::vector<std::uint32_t> scoredRules;
  std::vector<CostCurve> curves;
  TimeAxis timeAxis;
  double axisOffset = 0;  // minutes, from timeAxis
  double horizonStart = 0, horizonEnd = 1;
  std::uint64_t needSlotCount = 0;
  std::uint64_t kindCount = 0;
  // Identity text to the first timeline or task that has it, filled by the
  // build so that a rule naming thousands of members resolves each by one
  // lookup. Only looked up, never iterated.
  std::unordered_map<std::string, std::uint32_t> timelineByIdentity, taskByIdentity;
  // What the structure holds on the heap, charged as the build fills it
  // (schedule_memory.h) and given back with the last copy.
  std::shared_ptr<BufferReservation> heap;

  bool tier(ObjectiveTier t) const { return tierEnabled[static_cast<std::size_t>(t)]; }
};

// ---- building

// A compiled `where` condition of a rule, evaluated for one element with the
// call's parameters.
class ScheduleCondition {
 public:
  virtual ~ScheduleCondition() = default;
  virtual Result<Value> evaluate(const ScheduleElement& e, const ValueMap& parameters) const = 0;
};

// What the build needs of the calling statement: the compilation of `where`
// texts over the single variable `e`. Errors pass through unchanged.
class ScheduleContext {
 public:
  virtual ~ScheduleContext() = default;
  virtual Result<std::unique_ptr<ScheduleCondition>> compile_condition(std::string_view text) const = 0;
};

// `context` may be null: a rule with `where` is then refused. Polls the
// thread's run control per set-up entry and per rule.
Result<ScheduleModel> schedule_model_build(const ScheduleContext* context, ScheduleInput input,
                                           const ValueMap& options, const TimeAxis& timeAxis);

// ---- option readers (also used by the input readers)

Result<double> schedule_time_value(const Value& v, std::string_view name);
Result<double> schedule_number_option(const ValueMap& options, std::string_view key, double fallback);
Result<double> schedule_duration_option(const ValueMap& options, std::string_view key, double fallback);
Result<std::uint64_t> schedule_count_option(const ValueMap& options, std::string_view key, std::uint64_t fallback);

// ---- curves and rules

Result<CostCurve> schedule_curve_parse(const Value& v, std::string_view name);
Result<ScheduleRule> schedule_constraints_parse(const Value& v, const ScheduleModel& model,
                                                const ScheduleContext* context, const ValueMap& parameters);
Result<std::uint32_t> rule_timeline_index(const ScheduleModel& model, const Value& member);
Result<std::uint32_t> rule_task_index(const ScheduleModel& model, const Value& member);

double curve_value(const CostCurve& c, double x);
double drift_cost(const ScheduleModel& m, std::uint32_t task, double start);

// ---- model queries

bool window_admits_task(const ScheduleModel& m, const Timeline& tl, const ScheduleTask& t);
struct Travel {
  double time = 0;
  double distance = 0;
};
Travel travel_between(const ScheduleModel& m, std::uint32_t from, std::uint32_t to);
double required_gap(const ScheduleModel& m, std::uint32_t timeline, std::uint32_t a, std::uint32_t b);

// The candidate entry of the task's first need that lists the timeline
// (bisection over each need's sorted candidates); null when none lists it.
const NeedCandidate* find_need_candidate(const ScheduleModel& m, const ScheduleTask& t, std::uint32_t timeline);
// The cost rate of the timeline for a task at [start, start + duration]: that
// of the first window (widened by windowSlack) holding it when the window has
// a rate, else the timeline's own.
double timeline_cost_rate(const ScheduleModel& m, const Timeline& tl, double start, double duration);

}  // namespace qdb
