/*
 * Turns a projected graph into the input of a scheduling run, with labels, relationship types and
 * property names taken from the configuration or from defaults. One reader object does it in a
 * fixed order: resources, tasks, relationships, participants, availability windows, then the
 * candidates of each task. Later steps look nodes up in two maps from dense node index to timeline
 * and task index, so those must be filled first. Memory for timelines, tasks and candidates is
 * charged to a reservation that leaves with the result. The free functions at the end are the
 * property and label lookups the reader is built on.
 */
#include "query/gds/schedule/graph.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "query/gds/control/run_control.h"
#include "query/gds/schedule/schedule_memory.h"
#include "query/procedures/procedure_args.h"

namespace qdb {
namespace {

// Each value is a position in both kGraphKeys and kDefaults, so the three lists must keep the same
// order. kTravelTime, for instance, is 32 and finds "travelTimeProperty" and "time" there.
enum Key : std::size_t {
  kResourceLabel, kAvailabilityLabel, kTaskLabel, kAvailabilityType, kRequirementType, kCapabilityType,
  kExcludeType, kAllowType, kAffinityType, kTravelType, kParticipantType, kPlaceType, kStart, kEnd, kTarget,
  kDuration, kRequired, kPriority, kEarliest, kLatest, kFixedStart, kLocation, kMaxWork, kUnits, kChangeover,
  kKind, kDemand, kCostRate, kFixedCost, kEarlyWeight, kLateWeight, kAffinityWeight, kTravelTime,
  kTravelDistance, kNamedKeyCount
};

// The first kNamedKeyCount (34) entries are options that hold a name and have a default. The last
// four have no Key: read() looks up "maxDistance" and "resourceMaxWork" by their text and does not
// use the other two.
constexpr std::array<std::string_view, 38> kGraphKeys = {
    "resourceLabel", "availabilityLabel", "taskLabel", "availabilityRelationshipType",
    "requirementRelationshipType", "capabilityRelationshipType", "excludeRelationshipType",
    "allowRelationshipType", "affinityRelationshipType", "travelRelationshipType", "participantRelationshipType",
    "placeRelationshipType", "startProperty", "endProperty", "targetProperty", "durationProperty",
    "requiredProperty", "priorityProperty", "earliestProperty", "latestProperty", "fixedStartProperty",
    "locationProperty", "maxWorkProperty", "unitsProperty", "changeoverProperty", "kindProperty", "demandProperty",
    "costRateProperty", "fixedCostProperty", "earlyWeightProperty", "lateWeightProperty", "affinityWeightProperty",
    "travelTimeProperty", "travelDistanceProperty", "maxDistance", "resourceMaxWork", "label",
    "nextRelationshipType"};

// A missing entry would still compile and leave an empty default at the end, with the ones after
// the gap shifted by one place.
constexpr std::array<std::string_view, kNamedKeyCount> kDefaults = {
    "Resource", "Availability", "Task", "HAS_AVAILABILITY", "REQUIRES", "HAS", "EXCLUDES", "ALLOWS", "AFFINITY",
    "TRAVEL", "INVOLVES", "AT", "start", "end", "target", "duration", "required", "priority", "earliest", "latest",
    "fixedStart", "location", "maxWork", "units", "changeover", "kind", "demand", "costRate", "fixedCost",
    "earlyWeight", "lateWeight", "weight", "time", "distance"};

constexpr std::array<std::string_view, 26> kModelKeys = {
    "objective",      "tolerances",     "driftExponent",      "distanceWeight",   "workloadWeight",
    "windowSlack",    "maxDrift",       "horizon",            "timeStep",         "travelSpeedKmh",
    "lateCurve",      "earlyCurve",     "setups",             "constraints",      "parameters",
    "randomSeed",     "seedRuns",       "maxIterations",      "patience",         "searchMillis",
    "destroyFraction", "destroyLimit",  "initialTemperature", "finalTemperature", "timeoutMillis",
    "memoryLimitBytes"};

Result<> poll() { return check_run_control(RunCheck::Node); }

// Messages give the database id, since the dense index means nothing to the caller.
std::uint64_t db_id(const ProjectedGraph& g, std::uint64_t node) { return g.node_ids[node].value; }

// An Int, or a whole finite Float in the signed range.
Result<std::int64_t> integer_value(const Value& v) {
  if (v.is(Value::Kind::Int)) return v.as_int();
  if (v.is(Value::Kind::Float)) {
    const double f = v.as_float();
    // The upper bound is exclusive because 2^63 does not fit the signed type, while -2^63 does.
    // 3.0 gives 3; 2.5 and NaN fall through to the error.
    if (std::isfinite(f) && f == std::trunc(f) && f >= -0x1p63 && f < 0x1p63) return static_cast<std::int64_t>(f);
  }
  return Unexpected(EngineError::query("expected an integer"));
}

// Truncates after clamping: 2.9 gives 2, and 0.4 or -3 gives 1. The argument must not be NaN,
// which std::clamp would let through to the cast; callers pass values that node_number_property
// has found finite.
std::uint32_t clamp_count(double x) { return static_cast<std::uint32_t>(std::clamp(x, 1.0, 4294967295.0)); }

// Holds all state of one conversion. It keeps a reference to the graph and a pointer to the
// configuration, so both must outlive it, and it serves a single read(), which moves the result
// out.
class GraphReader {
 public:
  GraphReader(const ProjectedGraph& g, const ValueMap* config) : g_(g), config_(config) {}
  Result<GraphScheduleInput> read();

 private:
  // Views a string in names_, which is empty until the first loop of read() has filled it.
  std::string_view key(Key k) const { return names_[k]; }
  Result<TimelineInput> timeline_input(std::uint64_t node, bool resource);
  // Adds the node's timeline, charging it.
  Result<> add_timeline(std::uint64_t node, bool resource);
  Result<std::optional<double>> task_time(std::uint64_t node, Key k);
  Result<double> window_time(std::uint64_t node, std::string_view property, std::string_view name);
  // What the candidate test of one task needs, found once per task.
  struct TaskFilter {
    // The spans and the location reference borrow from the reader's own vectors, so a filter is
    // valid only while those are not resized.
    std::span<const std::uint64_t> requirements;
    std::span<const std::uint64_t> allowed;
    std::size_t excluded_first = 0;  // its first exclusion pair
    const std::optional<GeoPoint>& location;
    std::uint32_t task = 0;
  };
  bool passes(const TaskFilter& f, std::uint32_t resource) const;

  const ProjectedGraph& g_;
  const ValueMap* config_;
  std::array<std::string, kNamedKeyCount> names_;
  double max_distance_ = std::numeric_limits<double>::infinity();
  double resource_max_work_ = std::numeric_limits<double>::infinity();
  GraphScheduleInput out_;
  // kNoIndex marks a node without a timeline or task. A node with both labels has an entry in each
  // map.
  std::vector<std::uint32_t> timeline_of_, task_of_;  // by dense index
  // What the two maps above hold: the reader's own, given back with it.
  std::shared_ptr<BufferReservation> scratch_;
  // Timelines with an index below this are resources; participants are appended after them.
  std::uint32_t resource_count_ = 0;
  std::vector<std::vector<std::uint64_t>> capabilities_;  // by resource
  // requirements_ and allowed_ hold dense node indexes, and adjacent_ the nodes at the far end of
  // a task's arcs of whatever type.
  std::vector<std::vector<std::uint64_t>> requirements_, allowed_, adjacent_;  // by task
  std::vector<std::pair<std::uint32_t, std::uint32_t>> exclusions_;  // (task, resource)
};

// Reads one node's own properties into a timeline; the caller stores it. A property the node lacks
// leaves the field's default, except for the work limit.
Result<TimelineInput> GraphReader::timeline_input(std::uint64_t node, bool resource) {
  TimelineInput tl;
  tl.element = ScheduleElement{g_.node_ids[node]};
  tl.isResource = resource;
  tl.travels = resource;
  // Starts as a present but empty list, so that read() can append through it; an absent list later
  // means available at all times.
  tl.windows = std::vector<AvailabilityWindow>{};
  if (const auto u = QDB_TRY(node_number_property(g_, node, key(kUnits)))) tl.units = clamp_count(*u);
  const auto work = QDB_TRY(node_length_property(g_, node, key(kMaxWork)));
  // The tighter of the node's limit and the configured one holds: 40 on the node with
  // resourceMaxWork 30 gives 30. With neither set the limit is infinite.
  tl.maxWork = std::min(work.value_or(resource_max_work_), resource_max_work_);
  if (const auto c = QDB_TRY(node_length_property(g_, node, key(kChangeover)))) tl.changeover = std::max(*c, 0.0);
  tl.location = QDB_TRY(node_point_property(g_, node, key(kLocation)));
  if (const auto r = QDB_TRY(node_number_property(g_, node, key(kCostRate)))) tl.costRate = *r;
  if (const auto f = QDB_TRY(node_number_property(g_, node, key(kFixedCost)))) tl.fixedCost = *f;
  return tl;
}

// The new timeline's index is the size of the list before the call, which callers record in
// timeline_of_ first. timelines and timeline_nodes grow together, so one index serves both.
Result<> GraphReader::add_timeline(std::uint64_t node, bool resource) {
  BufferReservation& heap = *out_.input.heap;
  TimelineInput tl = QDB_TRY(timeline_input(node, resource));
  // Charges come before the pushes, so a refused reservation stops the run before the lists grow.
  QDB_TRY(charge_append(heap, out_.input.timelines));
  QDB_TRY(charge_append(heap, out_.timeline_nodes));
  QDB_TRY(heap.grow(timeline_input_bytes(tl)));
  out_.timeline_nodes.push_back(node);
  out_.input.timelines.push_back(std::move(tl));
  return {};
}

// An absent or null property is an empty optional, not an error, because a task may leave out each
// of these times.
Result<std::optional<double>> GraphReader::task_time(std::uint64_t node, Key k) {
  const Value* v = node_property(g_, node, key(k));
  if (v == nullptr) return std::optional<double>();
  return QDB_TRY(schedule_time_point(out_.axis, *v, fmt::format("task node {}: `{}`", db_id(g_, node), key(k))));
}

// Unlike task_time, a missing property fails the run, since a window needs both its ends.
Result<double> GraphReader::window_time(std::uint64_t node, std::string_view property, std::string_view name) {
  const Value* v = node_property(g_, node, property);
  if (v == nullptr) {
    return Unexpected(query_error("availability node {}: `{}` is required", db_id(g_, node), property));
  }
  return schedule_time_point(out_.axis, *v, name);
}

// Tests run from exclusion through allowance and skills to distance, and the first failure rejects
// the resource. `r` must be below resource_count_, as capabilities_ has no entry for participants.
bool GraphReader::passes(const TaskFilter& f, std::uint32_t r) const {
  // Needs exclusions_ sorted, so that one task's pairs lie side by side. If the task has none,
  // excluded_first points at a later task's pair or the end and the loop stops at once.
  for (std::size_t e = f.excluded_first; e < exclusions_.size() && exclusions_[e].first == f.task; ++e) {
    if (exclusions_[e].second == r) return false;
  }
  // An empty list allows every resource; a single ALLOWS arc limits the task to the resources
  // named. The list holds node indexes, hence the lookup in timeline_nodes.
  if (!f.allowed.empty() && !std::binary_search(f.allowed.begin(), f.allowed.end(), out_.timeline_nodes[r])) {
    return false;
  }
  if (!f.requirements.empty() && !sorted_includes(capabilities_[r], f.requirements)) return false;
  // Distance counts only with a finite limit and a location on both sides; a resource or task
  // without a location is not rejected here.
  if (std::isfinite(max_distance_) && f.location) {
    const auto& a = out_.input.timelines[r].location;
    if (a) {
      const auto d = point_distance(*a, *f.location);
      // Two points without a distance between them are refused, and the negated comparison refuses
      // a NaN distance as well.
      if (!d || !(*d <= max_distance_)) return false;
    }
  }
  return true;
}

// Runs all steps in order and gives up at the first error, so a partly filled out_ is never
// returned.
Result<GraphScheduleInput> GraphReader::read() {
  for (std::size_t k = 0; k < kNamedKeyCount; ++k) {
    // Must come first, since each later label, type and property lookup goes through key().
    names_[k] = QDB_TRY(config_string(config_, kGraphKeys[k], kDefaults[k]));
  }
  if (const Value* v = config_ ? config_->find("maxDistance") : nullptr) max_distance_ = QDB_TRY(expect_finite_number(*v));
  if (const Value* v = config_ ? config_->find("resourceMaxWork") : nullptr) {
    resource_max_work_ = QDB_TRY(schedule_time_value(*v, "resourceMaxWork"));
  }
  const std::uint64_t n = g_.node_count();
  out_.input.heap = new_schedule_charge();
  BufferReservation& heap = *out_.input.heap;
  // The input holds every timeline and task as it is added and every
  // task's candidates once found; the reader holds its two maps by node
  // index; the per-relationship lists are bounded by the projection itself.
  scratch_ = new_schedule_charge();
  QDB_TRY(scratch_->grow(2 * reserved_bytes<std::uint32_t>(n)));
  timeline_of_.assign(n, kNoIndex);
  task_of_.assign(n, kNoIndex);
  // resources
  for (std::uint64_t i = 0; i < n; ++i) {
    QDB_TRY(poll());
    if (!node_has_label(g_, i, key(kResourceLabel))) continue;
    // The index has to stay below kNoIndex, or the map would read it as "no timeline".
    if (out_.input.timelines.size() >= kNoIndex - 1) return Unexpected(EngineError::query("a schedule holds fewer than 4294967295 timelines"));
    timeline_of_[i] = static_cast<std::uint32_t>(out_.input.timelines.size());
    QDB_TRY(add_timeline(i, true));
  }
  // Taken before participants are added, so it separates the two kinds of timeline by index for
  // the rest of the run.
  resource_count_ = static_cast<std::uint32_t>(out_.input.timelines.size());
  // tasks
  for (std::uint64_t i = 0; i < n; ++i) {
    QDB_TRY(poll());
    if (!node_has_label(g_, i, key(kTaskLabel))) continue;
    const std::uint64_t id = db_id(g_, i);
    TaskInput t;
    const auto duration = QDB_TRY(node_length_property(g_, i, key(kDuration)));
    // A missing duration is refused as well as zero or a negative one; the negated test also
    // catches NaN.
    if (!duration || !(*duration > 0)) {
      return Unexpected(query_error("task node {}: `{}` must be a positive number or duration", id, key(kDuration)));
    }
    t.duration = *duration;
    NeedInput need;
    if (const Value* req = node_property(g_, i, key(kRequired))) {
      const std::int64_t c = QDB_TRY(integer_value(*req));
      // Zero is accepted. The range is checked before the cast, which would otherwise wrap
      // 4294967296 to 0.
      if (c < 0 || c > 4294967295) {
        return Unexpected(query_error("task node {}: `{}` must be a non-negative integer", id, key(kRequired)));
      }
      need.count = static_cast<std::uint32_t>(c);
    }
    if (const auto p = QDB_TRY(node_number_property(g_, i, key(kPriority)))) {
      if (*p < 0) return Unexpected(query_error("task node {}: `{}` must be non-negative", id, key(kPriority)));
      t.priority = *p;
    }
    if (out_.input.tasks.size() >= kNoIndex - 1) return Unexpected(EngineError::query("a schedule holds fewer than 4294967295 tasks"));
    // Same index in tasks, task_nodes and the per-task lists below. task_nodes grows a little
    // ahead of tasks, which cannot be seen outside because an error in between discards
    // everything.
    task_of_[i] = static_cast<std::uint32_t>(out_.input.tasks.size());
    QDB_TRY(charge_append(heap, out_.task_nodes));
    out_.task_nodes.push_back(i);
    t.target = QDB_TRY(task_time(i, kTarget));
    t.earliest = QDB_TRY(task_time(i, kEarliest));
    t.latest = QDB_TRY(task_time(i, kLatest));
    t.fixedStart = QDB_TRY(task_time(i, kFixedStart));
    if (const auto w = QDB_TRY(node_number_property(g_, i, key(kEarlyWeight)))) t.earlyWeight = *w;
    if (const auto w = QDB_TRY(node_number_property(g_, i, key(kLateWeight)))) t.lateWeight = *w;
    if (const auto d = QDB_TRY(node_number_property(g_, i, key(kDemand)))) t.demand = clamp_count(*d);
    if (const Value* k = node_property(g_, i, key(kKind))) {
      // A kind that is not a string is kept as its debug text instead of being refused.
      t.kind = k->is(Value::Kind::String) ? std::string(k->as_string()) : k->debug_string();
    }
    t.location = QDB_TRY(node_point_property(g_, i, key(kLocation)));
    t.element = ScheduleElement{g_.node_ids[i]};
    // Each task gets exactly one need, which is why the candidate step writes to needs[0].
    t.needs.push_back(std::move(need));
    QDB_TRY(charge_append(heap, out_.input.tasks));
    // Measured before the move, which would leave `t` without the buffers to be counted.
    QDB_TRY(heap.grow(task_input_bytes(t)));
    out_.input.tasks.push_back(std::move(t));
  }
  const std::size_t tasks = out_.input.tasks.size();
  capabilities_.assign(resource_count_, {});
  requirements_.assign(tasks, {});
  allowed_.assign(tasks, {});
  adjacent_.assign(tasks, {});
  std::unordered_map<std::uint64_t, std::vector<std::pair<std::uint32_t, double>>> affinities;  // by node
  std::vector<std::pair<std::uint64_t, std::uint64_t>> availability;  // (owner, availability node)
  std::vector<std::pair<std::uint32_t, std::uint64_t>> involved;      // (task, node)
  // relationships
  for (const ProjectedArc& a : g_.arcs) {
    QDB_TRY(poll());
    const std::uint64_t s = a.source, t = a.target;
    // Recorded for every type and both directions, because a task later takes over affinities from
    // all its neighbours.
    if (task_of_[s] != kNoIndex) adjacent_[task_of_[s]].push_back(t);
    if (task_of_[t] != kNoIndex) adjacent_[task_of_[t]].push_back(s);
    // Each pairs an index with the node at the arc's other end, so (resource)-[HAS]->(skill) and
    // the reverse read alike. If both ends qualify, the source is taken.
    std::optional<std::pair<std::uint32_t, std::uint64_t>> res, task;  // (index, other node)
    if (timeline_of_[s] != kNoIndex && timeline_of_[s] < resource_count_) {
      res.emplace(timeline_of_[s], t);
    } else if (timeline_of_[t] != kNoIndex && timeline_of_[t] < resource_count_) {
      res.emplace(timeline_of_[t], s);
    }
    if (task_of_[s] != kNoIndex) {
      task.emplace(task_of_[s], t);
    } else if (task_of_[t] != kNoIndex) {
      task.emplace(task_of_[t], s);
    }
    const std::string& type = a.type;
    // The branches are tried in order, so if two options name the same type, the earlier branch
    // takes the arc.
    if (type == key(kAvailabilityType)) {
      const bool sa = node_has_label(g_, s, key(kAvailabilityLabel));
      const bool ta = node_has_label(g_, t, key(kAvailabilityLabel));
      // The owner is the end without the availability label, whatever the direction; an arc with
      // the label on both ends or neither is ignored. Owners are kept as nodes because
      // participants have no timeline yet.
      if (ta && !sa) availability.emplace_back(s, t);
      if (sa && !ta) availability.emplace_back(t, s);
    } else if (type == key(kCapabilityType)) {
      if (res) capabilities_[res->first].push_back(res->second);
    } else if (type == key(kRequirementType)) {
      if (task) requirements_[task->first].push_back(task->second);
    } else if (type == key(kExcludeType) || type == key(kAllowType)) {
      // The arc must join the resource and the task themselves. An arc from a node that is both to
      // some third node fails this test, as its far end is not the task.
      if (!res || !task || res->second != out_.task_nodes[task->first]) continue;
      if (type == key(kExcludeType)) {
        exclusions_.emplace_back(task->first, res->first);
      } else {
        // Stored as a node index, while exclusions_ above keeps the resource index; passes()
        // compares each in its own form.
        allowed_[task->first].push_back(out_.timeline_nodes[res->first]);
      }
    } else if (type == key(kAffinityType)) {
      if (!res) continue;
      // An arc with no weight, or a null one, counts as 1.
      double w = 1.0;
      if (const auto it = a.properties.find(key(kAffinityWeight)); it != a.properties.end() && !it->second.is_null()) {
        w = QDB_TRY(expect_finite_number(it->second));
      }
      // Filed under the far node, which may be the task itself or something it is joined to, such
      // as a place.
      affinities[res->second].emplace_back(res->first, w);
    } else if (type == key(kParticipantType) || type == key(kPlaceType)) {
      if (!task) continue;
      const std::uint64_t other = task->second;
      // Resources and tasks do not become participants. The rest wait until all arcs are read, so
      // that timeline indexes do not depend on arc order.
      if (timeline_of_[other] == kNoIndex && task_of_[other] == kNoIndex) involved.emplace_back(task->first, other);
    } else if (type == key(kTravelType)) {
      // Only arcs between two tasks count. Direction is kept: an arc from A to B says nothing
      // about B to A.
      if (task_of_[s] == kNoIndex || task_of_[t] == kNoIndex) continue;
      const auto it = a.properties.find(key(kTravelTime));
      if (it == a.properties.end() || it->second.is_null()) {
        return Unexpected(query_error("travel relationships need a non-negative `{}`", key(kTravelTime)));
      }
      TravelInput ti;
      ti.from = task_of_[s];
      ti.to = task_of_[t];
      ti.time = QDB_TRY(schedule_time_value(it->second, "travel time"));
      if (ti.time < 0) return Unexpected(query_error("travel relationships need a non-negative `{}`", key(kTravelTime)));
      if (const auto d = a.properties.find(key(kTravelDistance)); d != a.properties.end() && !d->second.is_null()) {
        // A negative distance becomes 0, whereas a negative time is an error.
        ti.distance = std::max(QDB_TRY(expect_finite_number(d->second)), 0.0);
      }
      out_.input.travel.push_back(ti);
    }
  }
  // participants
  std::sort(involved.begin(), involved.end());
  // Drops repeats, so a node joined to one task by both INVOLVES and AT takes part once.
  involved.erase(std::unique(involved.begin(), involved.end()), involved.end());
  for (const auto& [task, node] : involved) {
    // Tasks that share a node share its timeline: the first creates it and the others find the
    // index here.
    if (timeline_of_[node] == kNoIndex) {
      timeline_of_[node] = static_cast<std::uint32_t>(out_.input.timelines.size());
      QDB_TRY(add_timeline(node, false));
    }
    QDB_TRY(charge_append(heap, out_.input.tasks[task].participants));
    out_.input.tasks[task].participants.push_back(timeline_of_[node]);
  }
  // windows
  std::sort(availability.begin(), availability.end());
  // Parallel arcs to one availability node would otherwise add the same window twice. Windows end
  // up in node order, not by start time.
  availability.erase(std::unique(availability.begin(), availability.end()), availability.end());
  for (const auto& [owner, node] : availability) {
    const std::uint32_t tl = timeline_of_[owner];
    // The owner is neither a resource nor a participant, so there is nothing to attach the window
    // to.
    if (tl == kNoIndex) continue;
    const std::uint64_t id = db_id(g_, node);
    AvailabilityWindow w;
    w.start = QDB_TRY(window_time(node, key(kStart), fmt::format("availability node {}: `{}`", id, key(kStart))));
    w.end = QDB_TRY(window_time(node, key(kEnd), fmt::format("availability node {}: `{}`", id, key(kEnd))));
    if (const auto r = QDB_TRY(node_number_property(g_, node, key(kCostRate)))) w.costRate = *r;
    QDB_TRY(charge_append(heap, *out_.input.timelines[tl].windows));
    out_.input.timelines[tl].windows->push_back(w);
  }
  for (std::size_t tl = 0; tl < out_.input.timelines.size(); ++tl) {
    TimelineInput& in = out_.input.timelines[tl];
    // Windows from availability nodes take precedence; start and end on the timeline's own node
    // are read only if there are none.
    if (!in.windows->empty()) continue;
    const std::uint64_t node = out_.timeline_nodes[tl];
    const Value* s = node_property(g_, node, key(kStart));
    const Value* e = node_property(g_, node, key(kEnd));
    // Both ends are needed: a node with a start but no end is treated like one with neither.
    if (s != nullptr && e != nullptr) {
      AvailabilityWindow w;
      w.start = QDB_TRY(schedule_time_point(out_.axis, *s, "availability start"));
      w.end = QDB_TRY(schedule_time_point(out_.axis, *e, "availability end"));
      QDB_TRY(charge_append(heap, *in.windows));
      in.windows->push_back(w);
    } else {
      // Nothing says when it is available, so it always is, as in the map form.
      in.windows.reset();
    }
  }
  auto tidy = [](std::vector<std::uint64_t>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
  };
  // passes() needs sorted lists without repeats. Two arcs to one skill would give requirements {4,
  // 4}, which a resource with {4} would fail.
  for (auto& v : capabilities_) tidy(v);
  for (auto& v : requirements_) tidy(v);
  for (auto& v : allowed_) tidy(v);
  // Pairs sort by task first, which the lower_bound below and the loop in passes() rely on.
  // Repeated pairs do no harm there.
  std::sort(exclusions_.begin(), exclusions_.end());
  // candidates
  std::vector<double> affinity(resource_count_, 0.0);
  // Needed besides the value, since weights may be negative: the larger of -2 and an initial 0
  // would lose the -2.
  std::vector<bool> has_affinity(resource_count_, false);
  // Lists the resources written for the current task, so clearing up costs only as much as was
  // set.
  std::vector<std::uint32_t> touched;
  for (std::uint32_t task = 0; task < tasks; ++task) {
    QDB_TRY(poll());
    std::vector<std::uint64_t>& group = adjacent_[task];
    // The task's own node joins its neighbours, so that an affinity arc straight to the task is
    // found too.
    group.push_back(out_.task_nodes[task]);
    // Neighbours reached by several arcs are then looked up once.
    tidy(group);
    for (std::uint64_t node : group) {
      const auto it = affinities.find(node);
      if (it == affinities.end()) continue;
      for (const auto& [r, w] : it->second) {
        if (!has_affinity[r]) {
          has_affinity[r] = true;
          affinity[r] = w;
          touched.push_back(r);
        } else {
          // The strongest affinity counts, not the sum: 0.5 through a place and 2 to the task
          // itself give 2.
          affinity[r] = std::max(affinity[r], w);
        }
      }
    }
    auto& cands = out_.input.tasks[task].needs[0].candidates;
    // No pair of this task sorts before (task, 0), so this finds its first exclusion or the place
    // where it would stand.
    const auto first = std::lower_bound(exclusions_.begin(), exclusions_.end(), std::pair(task, std::uint32_t{0}));
    const TaskFilter filter{requirements_[task], allowed_[task],
                            static_cast<std::size_t>(first - exclusions_.begin()), out_.input.tasks[task].location,
                            task};
    for (std::uint32_t r = 0; r < resource_count_; ++r) {
      // Polls once in 1024 resources, at r = 1023, 2047 and so on, so that a long list can still
      // be stopped midway.
      if ((r & 1023) == 1023) QDB_TRY(poll());
      if (!passes(filter, r)) continue;
      // The weight is rounded to single precision, so 0.1 becomes about 0.1000000015. Candidates
      // come out in ascending resource order.
      cands.push_back({r, 0.0, has_affinity[r] ? static_cast<double>(static_cast<float>(affinity[r])) : 0.0});
    }
    // Charged once per task, after the list has reached its final size. A task for which no
    // resource passes keeps an empty list and raises no error here.
    QDB_TRY(heap.grow(vector_heap_bytes(cands)));
    for (std::uint32_t r : touched) has_affinity[r] = false;
    touched.clear();
  }
  // out_ is a member, so without the move it would not be moved implicitly. The reservation for
  // the two maps stays behind and ends with the reader.
  return std::move(out_);
}

}  // namespace

// Both spans view constants with static storage, so callers may keep them.
std::span<const std::string_view> schedule_graph_keys() { return kGraphKeys; }
std::span<const std::string_view> schedule_model_keys() { return kModelKeys; }

bool node_has_label(const ProjectedGraph& g, std::uint64_t node, std::string_view label) {
  const auto& labels = g.node_labels[node];
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// A null value counts as absent. The pointer leads into the projection and is valid only while its
// property maps are unchanged.
const Value* node_property(const ProjectedGraph& g, std::uint64_t node, std::string_view key) {
  const auto& props = g.node_properties[node];
  const auto it = props.find(key);
  if (it == props.end() || it->second.is_null()) return nullptr;
  return &it->second;
}

// Separates absent, an empty optional, from unusable, an error: a string, NaN or infinity fails
// the run. An Int beyond 2^53 may be rounded.
Result<std::optional<double>> node_number_property(const ProjectedGraph& g, std::uint64_t node, std::string_view key) {
  const Value* v = node_property(g, node, key);
  if (v == nullptr) return std::optional<double>();
  if (v->is(Value::Kind::Int)) return std::optional<double>(static_cast<double>(v->as_int()));
  if (v->is(Value::Kind::Float) && std::isfinite(v->as_float())) return std::optional<double>(v->as_float());
  return Unexpected(query_error("node {}: `{}` must be a finite number", db_id(g, node), key));
}

Result<std::optional<GeoPoint>> node_point_property(const ProjectedGraph& g, std::uint64_t node, std::string_view key) {
  const Value* v = node_property(g, node, key);
  if (v == nullptr) return std::optional<GeoPoint>();
  if (v->is(Value::Kind::Point)) return std::optional<GeoPoint>(v->as_point());
  return Unexpected(query_error("node {}: `{}` must be a point", db_id(g, node), key));
}

// Goes through schedule_time_value instead of node_number_property, so the accepted forms are
// those of the scheduler's time values.
Result<std::optional<double>> node_length_property(const ProjectedGraph& g, std::uint64_t node, std::string_view key) {
  const Value* v = node_property(g, node, key);
  if (v == nullptr) return std::optional<double>();
  return std::optional<double>(QDB_TRY(schedule_time_value(*v, key)));
}

// Both lists must be sorted. {4, 7, 9} includes {4, 9}; an empty needle list is included in every
// list. Repeats are counted, so {4} does not include {4, 4}.
bool sorted_includes(std::span<const std::uint64_t> hay, std::span<const std::uint64_t> needles) {
  // Lists here are a handful of skills long: a merge beats bisection.
  return needles.size() <= hay.size() && std::includes(hay.begin(), hay.end(), needles.begin(), needles.end());
}

// The reader lives only for this call; its maps and lists go with it once the result has been
// moved out. With a null config the distance and work limits stay infinite.
Result<GraphScheduleInput> schedule_graph_input(const ProjectedGraph& graph, const ValueMap* config) {
  GraphReader reader(graph, config);
  return reader.read();
}

}  // namespace qdb
