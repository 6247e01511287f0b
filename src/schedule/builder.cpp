#include "schedule/builder.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "schedule/labels.h"
#include "text/unicode.h"

namespace qdb::app {

const std::array<RuleKind, 7> kRuleKinds = {{
    {"maxWork", "Most work", "amount", "", "480 or duration({hours: 8})"},
    {"minWork", "Least work", "amount", "", "240"},
    {"maxTasks", "Most tasks", "count", "", "3"},
    {"minTasks", "Fewest tasks", "count", "", "1"},
    {"maxSpan", "Longest span", "amount", "", "600"},
    {"maxContinuous", "Longest run without a break", "amount", "breakLength", "240"},
    {"idle", "Idle time (soft)", "", "", ""},
}};

const std::array<std::string_view, 9> kObjectiveTerms = {"violations", "unassigned", "stability",
                                                         "penalty",    "drift",      "travel",
                                                         "cost",       "affinity",   "workload"};

const std::array<std::string_view, 4> kWindowsModeLabels = {
    "From r.start / r.end (or r.windows)", "The same window for all", "Expression", "Always"};
const std::array<std::string_view, 3> kEligibilityModeLabels = {"Any resource", "Has every skill the task requires",
                                                                "Expression over t and r"};
const std::array<std::string_view, 3> kBuilderOutputLabels = {"Preview as a chart (solve.stats)",
                                                              "One row per task (solve)", "Write bookings"};
const std::array<ChoiceLabel, 2> kParticipantDirections = {{{"in", "(p)-[rel]->(task)"}, {"out", "(task)-[rel]->(p)"}}};
const std::array<ChoiceLabel, 3> kRulePers = {
    {{"resource", "Each resource"}, {"participant", "Each participant"}, {"all", "Every timeline"}}};

const RuleKind* rule_kind(std::string_view key) {
  for (const RuleKind& k : kRuleKinds)
    if (k.key == key) return &k;
  return nullptr;
}

namespace {

bool blank(std::string_view text) { return trim_white_space(text).empty(); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string cypher_name(std::string_view name) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  bool plain = !name.empty() && letter(name[0]);
  for (std::size_t i = 1; plain && i < name.size(); ++i) plain = letter(name[i]) || digit(name[i]);
  if (plain) return std::string(name);
  std::string out = "`";
  for (char c : name) {
    out += c;
    if (c == '`') out += '`';
  }
  out += '`';
  return out;
}

std::string cypher_string(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\') out += '\\';
    else if (c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

std::optional<std::string> rule_constraint(const BuilderRule& rule) {
  const RuleKind* kind = rule_kind(rule.kind);
  if (kind == nullptr) return std::nullopt;
  std::vector<std::string> entries{fmt::format("type: {}", cypher_string(kind->key))};
  if (!kind->first.empty()) {
    if (blank(rule.amount)) return std::nullopt;
    entries.push_back(fmt::format("{}: {}", kind->first, trim_white_space(rule.amount)));
  }
  if (!kind->second.empty() && !blank(rule.break_length))
    entries.push_back(fmt::format("{}: {}", kind->second, trim_white_space(rule.break_length)));
  if (!rule.per.empty() && rule.per != "resource") entries.push_back(fmt::format("per: {}", cypher_string(rule.per)));
  if (!blank(rule.period)) entries.push_back(fmt::format("period: {}", trim_white_space(rule.period)));
  if (!blank(rule.penalty)) entries.push_back(fmt::format("penalty: {}", trim_white_space(rule.penalty)));
  else if (kind->key == "idle") return std::nullopt;
  return fmt::format("{{{}}}", join(entries, ", "));
}

std::optional<std::string> count_field_text(std::string_view text) {
  text = trim_white_space(text);
  std::string_view digits = text;
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
  // An integer literal is kept exactly, even past a double's 2^53.
  std::int64_t whole = 0;
  const auto w = std::from_chars(digits.data(), digits.data() + digits.size(), whole);
  if (!digits.empty() && w.ec == std::errc() && w.ptr == digits.data() + digits.size()) return fmt::format("{}", whole);
  double x = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), x);
  if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size() || !std::isfinite(x))
    return std::nullopt;
  // A rounded seed is another seed: whole numbers that fit an integer
  // literal are written in full.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (x == std::trunc(x) && x >= -kTwo63 && x < kTwo63) return fmt::format("{}", static_cast<std::int64_t>(x));
  return number_field_text(text);
}

std::string build_solve_call(const BuilderModel& m) {
  const auto t = [](const std::string& s) { return trim_white_space(s); };
  const auto label_or = [&](const std::string& s, std::string_view fallback) {
    return cypher_name(blank(s) ? fallback : t(s));
  };
  const auto where = [&](const std::string& s) { return blank(s) ? std::string() : fmt::format(" WHERE {}", t(s)); };

  std::vector<std::string> lines;
  lines.push_back(fmt::format("MATCH (t:{}){} WITH collect(t) AS tasks", label_or(m.task_label, "Task"),
                              where(m.task_filter)));
  lines.push_back(fmt::format("MATCH (r:{}){} WITH tasks, collect(r) AS resources",
                              label_or(m.resource_label, "Resource"), where(m.resource_filter)));

  std::vector<std::string> entries{"tasks: tasks", "resources: resources"};

  std::vector<std::string> task;
  if (!blank(m.duration) && t(m.duration) != "t.duration")
    task.push_back(fmt::format("duration: {}", cypher_string(t(m.duration))));
  for (const auto& [key, field] : {std::pair<std::string_view, const std::string*>{"target", &m.target},
                                   {"earliest", &m.earliest},
                                   {"latest", &m.latest},
                                   {"priority", &m.priority}})
    if (!blank(*field)) task.push_back(fmt::format("{}: {}", key, cypher_string(t(*field))));
  if (!blank(m.participant_type)) {
    const std::string node =
        blank(m.participant_label) ? std::string("(p)") : fmt::format("(p:{})", cypher_name(t(m.participant_label)));
    const std::string rel = fmt::format("[:{}]", cypher_name(t(m.participant_type)));
    const std::string pattern = m.participant_direction == "out" ? fmt::format("(t)-{}->{}", rel, node)
                                                                 : fmt::format("{}-{}->(t)", node, rel);
    task.push_back(fmt::format("participants: {}", cypher_string(fmt::format("[{} | p]", pattern))));
  }
  if (!task.empty()) entries.push_back(fmt::format("task: {{{}}}", join(task, ", ")));

  std::vector<std::string> resource;
  switch (m.windows_mode) {
    case WindowsMode::FromResource: break;
    case WindowsMode::SameWindow:
      if (!blank(m.window_start) && !blank(m.window_end))
        resource.push_back(fmt::format("windows: [[{}, {}]]", t(m.window_start), t(m.window_end)));
      break;
    case WindowsMode::Expression:
      if (!blank(m.windows)) resource.push_back(fmt::format("windows: {}", cypher_string(t(m.windows))));
      break;
    case WindowsMode::Always: resource.push_back("windows: null"); break;
  }
  if (!blank(m.units)) resource.push_back(fmt::format("units: {}", t(m.units)));
  if (!blank(m.max_work)) resource.push_back(fmt::format("maxWork: {}", t(m.max_work)));
  if (!resource.empty()) entries.push_back(fmt::format("resource: {{{}}}", join(resource, ", ")));

  if (!blank(m.changeover)) entries.push_back(fmt::format("participant: {{changeover: {}}}", t(m.changeover)));

  std::optional<std::string> eligible;
  if (m.eligibility_mode == EligibilityMode::Skills && !blank(m.task_requires) && !blank(m.resource_has))
    eligible = fmt::format("all(s IN [(t)-[:{}]->(s) | s] WHERE EXISTS {{ (r)-[:{}]->(s) }})",
                           cypher_name(t(m.task_requires)), cypher_name(t(m.resource_has)));
  else if (m.eligibility_mode == EligibilityMode::Expression && !blank(m.eligibility))
    eligible = std::string(t(m.eligibility));
  if (eligible) entries.push_back(fmt::format("pair: {{eligible: {}}}", cypher_string(*eligible)));

  std::vector<std::string> constraints;
  for (const BuilderRule& rule : m.rules)
    if (auto text = rule_constraint(rule)) constraints.push_back(std::move(*text));
  if (!constraints.empty()) entries.push_back(fmt::format("constraints: [{}]", join(constraints, ", ")));

  std::vector<std::string_view> kept;
  for (const std::string& name : m.objective)
    for (std::string_view term : kObjectiveTerms)
      if (name == term) kept.push_back(term);
  if (!std::equal(kept.begin(), kept.end(), kObjectiveTerms.begin(), kObjectiveTerms.end())) {
    std::vector<std::string> quoted;
    for (std::string_view name : kept) quoted.push_back(cypher_string(name));
    entries.push_back(fmt::format("objective: [{}]", join(quoted, ", ")));
  }
  if (auto n = count_field_text(m.search_millis)) entries.push_back(fmt::format("searchMillis: {}", *n));
  if (auto n = count_field_text(m.random_seed)) entries.push_back(fmt::format("randomSeed: {}", *n));

  const std::string options = fmt::format("{{\n  {}\n}}", join(entries, ",\n  "));
  switch (m.output) {
    case BuilderOutput::Chart:
      lines.push_back(fmt::format("CALL qdb.schedule.solve.stats({})", options));
      lines.push_back("YIELD schedule, tasksAssigned, tasksUnassigned");
      lines.push_back("RETURN schedule, tasksAssigned, tasksUnassigned");
      break;
    case BuilderOutput::Rows:
      lines.push_back(fmt::format("CALL qdb.schedule.solve({})", options));
      lines.push_back("YIELD task, resources, start, end, unassignedReason");
      lines.push_back("RETURN task, resources, start, end, unassignedReason ORDER BY start");
      break;
    case BuilderOutput::WriteBookings:
      lines.push_back(fmt::format("CALL qdb.schedule.solve({})", options));
      lines.push_back("YIELD task, resources, start, end WHERE start IS NOT NULL");
      lines.push_back("UNWIND resources AS resource");
      lines.push_back(fmt::format("CREATE (resource)-[b:{} {{start: start, end: end}}]->(task)",
                                  label_or(m.booking_type, "BOOKED")));
      lines.push_back("RETURN count(b) AS bookings");
      break;
  }
  return join(lines, "\n");
}

}  // namespace qdb::app
