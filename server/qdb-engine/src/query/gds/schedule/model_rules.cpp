// Cost curves and constraint rules: their parsers and the curve and drift
// costs.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "query/gds/schedule/model.h"
#include "query/procedures/procedure_args.h"

namespace qdb {
namespace {

using Pairs = std::vector<std::pair<double, double>>;


// Infinities become the largest finite double of the same sign. NaN fails both comparisons and
// comes back unchanged.
double clamp_finite(double x) {
  if (x > DBL_MAX) return DBL_MAX;
  if (x < -DBL_MAX) return -DBL_MAX;
  return x;
}

// On success the list is non-empty, sorted by amount, and neighbours lie at least kScheduleEps
// apart. The curve code divides by the distance between neighbours and relies on this. Amounts may
// be durations or numbers, and costs may be negative.
Result<Pairs> read_points(const Value& v, std::string_view name) {
  const std::span<const Value> items = QDB_TRY(expect_list_arg(v));
  if (items.empty()) return Unexpected(query_error("{} needs at least one point", name));
  Pairs out;
  out.reserve(items.size());
  for (const Value& item : items) {
    const std::span<const Value> pair = QDB_TRY(expect_list_arg(item));
    if (pair.size() != 2) return Unexpected(query_error("{} points are [amount, cost] pairs", name));
    const double amount = QDB_TRY(schedule_time_value(pair[0], name));
    if (amount < 0) return Unexpected(query_error("{} amounts must be non-negative", name));
    const double cost = QDB_TRY(expect_finite_number(pair[1]));
    out.emplace_back(amount, cost);
  }
  // Sorting first means that comparing neighbours is enough to find any two amounts that are too
  // close.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return total_less(a.first, b.first); });
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i].first - out[i - 1].first < kScheduleEps) {
      return Unexpected(query_error("{} amounts must be distinct", name));
    }
  }
  return out;
}

Result<double> optional_finite(const ValueMap& m, std::string_view key, double fallback) {
  return config_number_option(&m, key, fallback);
}

// One list serves all curve forms, so it rejects unknown keys but does not check that a key suits
// the chosen form.
constexpr std::array<std::string_view, 9> kCurveKeys = {"after", "cap",   "exponential", "points", "power",
                                                        "scale", "slope", "smooth",      "steps"};

constexpr std::array<std::string_view, 14> kRuleKeys = {
    "amount", "breakLength", "count", "curve",   "gap",       "maxGap", "minGap",
    "penalty", "per",        "period", "resources", "tasks",  "type",   "where"};

// The order must match RuleKind: the parser casts a position in this array to the enum, and
// rule_kind_name indexes it with the enum value.
constexpr std::array<std::string_view, 14> kRuleNames = {
    "maxWork",      "minWork",           "maxTasks", "minTasks",     "maxSpan",      "maxContinuous", "idle",
    "precedence",   "sameResource",      "differentResources",       "sameStart",    "allOrNothing",
    "notTogether",  "together"};

// A null counts as missing. The sign is not checked, here or in optional_time.
Result<double> required_time(const ValueMap& m, std::string_view type, std::string_view key) {
  const Value* v = m.find(key);
  if (v == nullptr || v->is_null()) return Unexpected(query_error("constraint `{}` needs `{}`", type, key));
  return schedule_time_value(*v, key);
}

Result<double> optional_time(const ValueMap& m, std::string_view key, double fallback) {
  const Value* v = m.find(key);
  if (v == nullptr || v->is_null()) return fallback;
  return schedule_time_value(*v, key);
}

}  // namespace

std::string_view rule_kind_name(RuleKind k) { return kRuleNames[static_cast<std::size_t>(k)]; }

// Positions 0 to 6 (maxWork to idle), 12 (notTogether) and 13 (together) take timelines as
// members; 7 to 11 take tasks. The numbers follow kRuleNames, so a new or moved kind means
// revisiting them.
bool rule_over_timelines(RuleKind k) {
  const auto n = static_cast<unsigned>(k);
  return n <= 6 || n == 12 || n == 13;
}

// A bare list is shorthand for straight-line points with no delay, cap or smoothing. In a map the
// first key found among points, steps, slope, power and exponential decides the form, and the
// remaining form keys are not read.
Result<CostCurve> schedule_curve_parse(const Value& v, std::string_view name) {
  CostCurve c;
  if (v.is(Value::Kind::List)) {
    Pairs p = QDB_TRY(read_points(v, name));
    // Without a point at zero the curve starts from no cost: [[10, 5]] becomes (0, 0), (10, 5), so
    // an amount of 4 costs 2. A first point at zero keeps its own cost.
    if (p.front().first > kScheduleEps) p.insert(p.begin(), {0.0, 0.0});
    c.form = CostCurve::Points{std::move(p), std::nullopt};
    return c;
  }
  if (!v.is(Value::Kind::Map)) return Unexpected(query_error("{} must be a list of points or a map", name));
  const ValueMap& m = v.as_map();
  QDB_TRY(reject_unknown_options(&m, kCurveKeys));
  // Read before the form is known, so a bad scale fails for any map, though only power and
  // exponential use it.
  const double scale = QDB_TRY(optional_finite(m, "scale", 1.0));
  if (const Value* pts = m.find("points")) {
    const bool smooth = QDB_TRY(config_bool_option(&m, "smooth", false));
    Pairs p = QDB_TRY(read_points(*pts, name));
    if (p.front().first > kScheduleEps) p.insert(p.begin(), {0.0, 0.0});
    CostCurve::Points form{std::move(p), std::nullopt};
    // Builds one tangent per point for a cubic that stays monotone between neighbouring points, so
    // smoothing adds no dips or bumps that the points lack.
    if (smooth) {
      const std::vector<std::pair<double, double>>& q = form.points;
      const std::size_t n = q.size();
      std::vector<double> t(n, 0.0);
      if (n >= 2) {
        std::vector<double> d(n - 1);
        // Slope of the straight line across each segment; the end points take the slope of their
        // only segment.
        for (std::size_t i = 0; i + 1 < n; ++i) d[i] = (q[i + 1].second - q[i].second) / (q[i + 1].first - q[i].first);
        t[0] = d[0];
        t[n - 1] = d[n - 2];
        // Where neighbouring slopes differ in sign or one is zero, the point is a peak, a dip or
        // the edge of a flat stretch, and a zero tangent stops the curve from overshooting it.
        for (std::size_t i = 1; i + 1 < n; ++i) t[i] = d[i - 1] * d[i] <= 0 ? 0.0 : (d[i - 1] + d[i]) * 0.5;
        for (std::size_t i = 0; i + 1 < n; ++i) {
          // A flat segment needs level tangents at both ends to stay flat, and skipping it also
          // avoids dividing by a slope near zero below.
          if (std::fabs(d[i]) < 1e-12) {
            t[i] = 0;
            t[i + 1] = 0;
            continue;
          }
          const double a = t[i] / d[i];
          const double b = t[i + 1] / d[i];
          const double h = a * a + b * b;
          // Tangents that are too steep for their segment are shrunk together, keeping their
          // ratio, until the squares of a and b sum to 9. With d = 1 and tangents 4 and 3, h is 25
          // and s is 0.6, giving 2.4 and 1.8.
          if (h > 9) {
            const double s = 3 / std::sqrt(h);
            t[i] = s * a * d[i];
            t[i + 1] = s * b * d[i];
          }
        }
      }
      form.tangents = std::move(t);
    }
    c.form = std::move(form);
  } else if (const Value* st = m.find("steps")) {
    // Steps get no added zero point, since curve_value already charges nothing below the first
    // step.
    c.form = CostCurve::Steps{QDB_TRY(read_points(*st, name))};
  } else if (m.find("slope") != nullptr) {
    c.form = CostCurve::Slope{QDB_TRY(optional_finite(m, "slope", 0.0))};
  } else if (m.find("power") != nullptr) {
    const double power = QDB_TRY(optional_finite(m, "power", 1.0));
    // A zero or negative exponent would make the cost constant or let it fall as the amount grows.
    if (power <= 0) return Unexpected(query_error("{} power must be positive", name));
    c.form = CostCurve::Power{scale, power};
  } else if (m.find("exponential") != nullptr) {
    c.form = CostCurve::Exponential{scale, QDB_TRY(optional_finite(m, "exponential", 0.0))};
  } else {
    return Unexpected(query_error("{} needs points, steps, slope, power or exponential", name));
  }
  if (const Value* after = m.find("after")) {
    const double a = QDB_TRY(schedule_time_value(*after, name));
    // A negative delay is treated as none, so a curve never starts before zero.
    c.after = a > 0 ? a : 0.0;
  }
  // The infinite default lets curve_value compare against the cap without a special case.
  c.cap = QDB_TRY(optional_finite(m, "cap", std::numeric_limits<double>::infinity()));
  return c;
}

// Nothing is charged until x exceeds the delay, so x equal to it costs 0 even if the first point
// or step sits at zero with a cost. Beyond it the form sets the cost, which is made finite and
// then limited by the cap. The cap bounds from above only, so negative costs pass.
double curve_value(const CostCurve& c, double x) {
  const double xp = x - c.after;
  // Written as a negated test so that NaN also costs 0.
  if (!(xp > 0)) return 0;
  double cost = 0;
  if (const auto* s = std::get_if<CostCurve::Slope>(&c.form)) {
    cost = s->slope * xp;
  } else if (const auto* p = std::get_if<CostCurve::Power>(&c.form)) {
    // Clamped so that two opposite overflows can never meet as inf - inf.
    cost = p->scale * clamp_finite(std::pow(xp, p->power));
  } else if (const auto* e = std::get_if<CostCurve::Exponential>(&c.form)) {
    cost = e->scale * clamp_finite(std::exp(e->rate * xp) - 1);
  } else if (const auto* pts = std::get_if<CostCurve::Points>(&c.form)) {
    const auto& q = pts->points;
    const std::size_t n = q.size();
    // Finds the first point at or beyond xp, so k - 1 and k enclose it. For (0, 0), (10, 5), (20,
    // 25) and xp = 12, k is 2, t is 0.2 and the straight-line cost is 5 + 20 * 0.2 = 9.
    const std::size_t k = static_cast<std::size_t>(
        std::lower_bound(q.begin(), q.end(), xp, [](const auto& pt, double v) { return pt.first < v; }) - q.begin());
    if (k == 0) {
      cost = q[0].second;
    } else if (k < n) {
      const double h = q[k].first - q[k - 1].first;
      const double t = (xp - q[k - 1].first) / h;
      if (pts->tangents) {
        const auto& m = *pts->tangents;
        const double t2 = t * t, t3 = t2 * t;
        // Cubic Hermite form: t = 0 gives the left cost and t = 1 the right one. Tangents are
        // slopes per unit of amount, so they are multiplied by the segment width h.
        cost = q[k - 1].second * (2 * t3 - 3 * t2 + 1) + h * m[k - 1] * (t3 - 2 * t2 + t) +
               q[k].second * (3 * t2 - 2 * t3) + h * m[k] * (t3 - t2);
      } else {
        cost = q[k - 1].second + (q[k].second - q[k - 1].second) * t;
      }
    } else {
      // Beyond the last point the line follows the last tangent or segment; a single point has
      // neither and stays level.
      double slope = 0;
      if (pts->tangents) {
        slope = pts->tangents->back();
      } else if (n >= 2) {
        slope = (q[n - 1].second - q[n - 2].second) / (q[n - 1].first - q[n - 2].first);
      }
      // Past the last point a rising curve keeps rising; a falling one holds
      // its last cost, so that more lateness never earns less.
      cost = q[n - 1].second + (xp - q[n - 1].first) * std::max(slope, 0.0);
    }
  } else if (const auto* st = std::get_if<CostCurve::Steps>(&c.form)) {
    // The tolerance makes a step apply when rounding leaves the amount just short of it. Steps are
    // sorted, so the last one reached sets the cost and the loop can stop at the first one beyond.
    const double xe = xp + kScheduleEps;
    for (const auto& [amount, value] : st->steps) {
      if (amount <= xe) {
        cost = value;
      } else {
        break;
      }
    }
  }
  cost = clamp_finite(cost);
  if (cost > c.cap) cost = c.cap;
  return cost;
}

// Prices the distance between a start and the task's target, with separate weights and curves for
// early and late. Target 100, start 90, early weight 2, exponent 1 and no curve give 20. A task
// without a target costs nothing.
double drift_cost(const ScheduleModel& m, std::uint32_t task, double start) {
  const ScheduleTask& t = m.tasks[task];
  if (!t.target) return 0;
  const bool late = start >= *t.target;
  const double distance = std::fabs(start - *t.target);
  const double weight = late ? t.lateWeight : t.earlyWeight;
  const std::uint32_t own = late ? t.lateCurve : t.earlyCurve;
  // The task's own curve wins over the model's default for that side; the power formula applies
  // only when neither exists.
  const CostCurve* curve = own != kNoIndex ? &m.curves[own] : nullptr;
  if (curve == nullptr) {
    const auto& def = late ? m.lateCurve : m.earlyCurve;
    if (def) curve = &*def;
  }
  // The weight is applied after the curve's cap, so the weighted cost can exceed that cap.
  if (curve != nullptr) return weight * curve_value(*curve, distance);
  // pow(x, 1) is x exactly; the default exponent skips the call.
  return weight * (m.driftExponent == 1 ? distance : std::pow(distance, m.driftExponent));
}

// Uses the identity map when it is filled, and then a miss is final. With an empty map it compares
// the timelines one by one, which gives the same index at linear cost.
Result<std::uint32_t> rule_timeline_index(const ScheduleModel& model, const Value& member) {
  const std::string key = value_identity_key(member);
  if (!model.timelineByIdentity.empty()) {
    if (auto it = model.timelineByIdentity.find(key); it != model.timelineByIdentity.end()) return it->second;
    return Unexpected(query_error("constraint names a resource that is not in the schedule"));
  }
  for (std::size_t i = 0; i < model.timelines.size(); ++i) {
    if (element_identity_key(model.timelines[i].element) == key) return static_cast<std::uint32_t>(i);
  }
  return Unexpected(query_error("constraint names a resource that is not in the schedule"));
}

// Resolves a task the same way as rule_timeline_index resolves a timeline.
Result<std::uint32_t> rule_task_index(const ScheduleModel& model, const Value& member) {
  const std::string key = value_identity_key(member);
  if (!model.taskByIdentity.empty()) {
    if (auto it = model.taskByIdentity.find(key); it != model.taskByIdentity.end()) return it->second;
    return Unexpected(query_error("constraint names a task that is not in the schedule"));
  }
  for (std::size_t i = 0; i < model.tasks.size(); ++i) {
    if (element_identity_key(model.tasks[i].element) == key) return static_cast<std::uint32_t>(i);
  }
  return Unexpected(query_error("constraint names a task that is not in the schedule"));
}

// Turns one constraint map into a rule, stopping at the first error: kind, amounts, softness,
// period, then members. Members are stored as indices into the given model, so the rule is
// meaningful only with that model's order. The context is needed only for `where`.
Result<ScheduleRule> schedule_constraints_parse(const Value& v, const ScheduleModel& model,
                                                const ScheduleContext* context, const ValueMap& parameters) {
  const ValueMap* mp = QDB_TRY(expect_map_arg(v));
  const ValueMap& m = *mp;
  QDB_TRY(reject_unknown_options(&m, kRuleKeys));
  const Value* type_v = m.find("type");
  if (type_v == nullptr) return Unexpected(query_error("every constraint needs a `type`"));
  const std::string_view type = QDB_TRY(expect_string_arg(*type_v));
  // Checked before the name lookup so that the caller gets a pointer to the alternative and not
  // the unknown-type error.
  if (type == "notOverlapping") {
    return Unexpected(query_error("notOverlapping is expressed with a shared participant; see the scheduling guide"));
  }
  ScheduleRule r;
  {
    std::size_t k = 0;
    while (k < kRuleNames.size() && kRuleNames[k] != type) ++k;
    if (k == kRuleNames.size()) return Unexpected(query_error("unknown constraint type `{}`", type));
    r.kind = static_cast<RuleKind>(k);
  }
  switch (r.kind) {
    case RuleKind::MaxWork:
    case RuleKind::MinWork:
    case RuleKind::MaxSpan: r.amount = QDB_TRY(required_time(m, type, "amount")); break;
    case RuleKind::MaxContinuous:
      r.amount = QDB_TRY(required_time(m, type, "amount"));
      // The second amount depends on the kind: the break length here, the largest gap for
      // precedence.
      r.amount2 = QDB_TRY(required_time(m, type, "breakLength"));
      break;
    case RuleKind::MaxTasks:
    case RuleKind::MinTasks: {
      const Value* c = m.find("count");
      if (c == nullptr) return Unexpected(query_error("constraint `{}` needs `count`", type));
      r.amount = QDB_TRY(expect_finite_number(*c));
      if (r.amount < 0) return Unexpected(query_error("count must be non-negative"));
      break;
    }
    case RuleKind::Precedence:
      // With neither gap given, the bounds are zero and infinity, so there is no upper limit.
      r.amount = QDB_TRY(optional_time(m, "minGap", 0.0));
      r.amount2 = QDB_TRY(optional_time(m, "maxGap", std::numeric_limits<double>::infinity()));
      break;
    default: break;
  }
  std::optional<double> penalty;
  if (const Value* p = m.find("penalty"); p != nullptr && !p->is_null()) {
    penalty = QDB_TRY(expect_finite_number(*p));
    if (*penalty < 0) return Unexpected(query_error("penalty must be non-negative"));
  }
  // A null curve is not treated as absent: the parser accepts only a list or a map and returns an
  // error.
  if (const Value* c = m.find("curve")) r.curve = QDB_TRY(schedule_curve_parse(*c, "curve"));
  // A curve makes the rule soft by itself, with a penalty of 1 unless one is given. Without a
  // curve, the presence of a penalty decides, so a penalty of 0 still gives a soft rule.
  if (r.curve) {
    r.soft = true;
    r.penalty = penalty.value_or(1.0);
  } else {
    r.soft = penalty.has_value();
    r.penalty = penalty.value_or(0.0);
  }
  // Runs after softness is settled, so a curve alone also satisfies it.
  if (!r.soft && (r.kind == RuleKind::Idle || r.kind == RuleKind::SameStart || r.kind == RuleKind::Together)) {
    return Unexpected(query_error("constraint `{}` is soft only; give it a `penalty`", type));
  }
  if (const Value* p = m.find("period"); p != nullptr && !p->is_null()) {
    const double period = QDB_TRY(schedule_time_value(*p, "period"));
    if (!(period > 0)) return Unexpected(query_error("period must be positive"));
    r.period = period;
  }
  if (rule_over_timelines(r.kind)) {
    std::vector<std::uint32_t> members;
    // An explicit list takes precedence, and `per` is then not read. Otherwise the members are
    // picked from all timelines, by default the resources.
    if (const Value* res = m.find("resources")) {
      const std::span<const Value> items = QDB_TRY(expect_list_arg(*res));
      members.reserve(items.size());
      for (const Value& item : items) members.push_back(QDB_TRY(rule_timeline_index(model, item)));
    } else {
      std::string per = "resource";
      if (const Value* p = m.find("per")) per = std::string(QDB_TRY(expect_string_arg(*p)));
      if (per != "resource" && per != "participant" && per != "all") {
        return Unexpected(query_error("per must be 'resource', 'participant' or 'all'"));
      }
      for (std::size_t i = 0; i < model.timelines.size(); ++i) {
        const bool res_tl = model.timelines[i].isResource;
        // The comparison handles both remaining choices: for 'participant' the left side is false,
        // so only timelines that are not resources match.
        if (per == "all" || (per == "resource") == res_tl) members.push_back(static_cast<std::uint32_t>(i));
      }
    }
    // The condition narrows whichever set was chosen above, and it may leave no members without
    // that being an error.
    if (const Value* w = m.find("where")) {
      const std::string_view text = QDB_TRY(expect_string_arg(*w));
      if (context == nullptr) return Unexpected(query_error("a constraint's `where` needs a statement to run in"));
      std::unique_ptr<ScheduleCondition> cond = QDB_TRY(context->compile_condition(text));
      std::vector<std::uint32_t> kept;
      for (std::uint32_t tl : members) {
        const Value res = QDB_TRY(cond->evaluate(model.timelines[tl].element, parameters));
        // Only a true boolean keeps a member; null or any other kind of value drops it.
        if (res.is(Value::Kind::Bool) && res.as_bool()) kept.push_back(tl);
      }
      members = std::move(kept);
    }
    r.members = std::move(members);
  } else {
    const Value* tasks = m.find("tasks");
    if (tasks == nullptr) return Unexpected(query_error("constraint `{}` needs `tasks`", type));
    const std::span<const Value> items = QDB_TRY(expect_list_arg(*tasks));
    r.members.reserve(items.size());
    for (const Value& item : items) r.members.push_back(QDB_TRY(rule_task_index(model, item)));
    // Precedence keeps the tasks in the order given, since that order carries its meaning. For the
    // other kinds the members form a set, so they are sorted, which also puts repeats side by side
    // for unique: 5, 2, 5 becomes 2, 5.
    if (r.kind != RuleKind::Precedence) {
      std::sort(r.members.begin(), r.members.end());
      r.members.erase(std::unique(r.members.begin(), r.members.end()), r.members.end());
    }
  }
  return r;
}

}  // namespace qdb
