/*
 * Turns the schedule builder's form into a Cypher query that matches tasks and resources, calls
 * the solver and returns or writes the result. build_solve_call appends the query front to back to
 * one string; optional sections go through Items, which leaves a section out when it gets no
 * entry. Names and string values are quoted as needed, while filters, amounts and similar fields
 * are Cypher fragments that go in trimmed but otherwise as written. Rule kinds and objective terms
 * are matched against the tables at the top.
 */
#include "schedule/builder.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "schedule/labels.h"
#include "text/unicode.h"

namespace qdb::app {

// The third column names the map entry that takes a rule's amount, the fourth the one that takes
// its break length; rule_constraint skips an empty name. The keys go into the query as constraint
// types.
const std::array<RuleKind, 7> kRuleKinds = {{
    {"maxWork", "Most work", "amount", "", "480 or duration({hours: 8})"},
    {"minWork", "Least work", "amount", "", "240"},
    {"maxTasks", "Most tasks", "count", "", "3"},
    {"minTasks", "Fewest tasks", "count", "", "1"},
    {"maxSpan", "Longest span", "amount", "", "600"},
    {"maxContinuous", "Longest run without a break", "amount", "breakLength", "240"},
    {"idle", "Idle time (soft)", "", "", ""},
}};

// The order matters: build_solve_call omits the objective when the ticked terms equal this
// sequence, so reordering the table changes which selections are written out.
const std::array<std::string_view, 9> kObjectiveTerms = {"violations", "unassigned", "stability",
                                                         "penalty",    "drift",      "travel",
                                                         "cost",       "affinity",   "workload"};

const std::array<std::string_view, 4> kWindowsModeLabels = {
    "From r.start / r.end (or r.windows)", "The same window for all", "Expression", "Always"};
const std::array<std::string_view, 3> kEligibilityModeLabels = {"Any resource", "Has every skill the task requires",
                                                                "Expression over t and r"};
const std::array<std::string_view, 3> kBuilderOutputLabels = {"Preview as a chart (solve.stats)",
                                                              "One row per task (solve)", "Write bookings"};
// build_solve_call tests for "out" and treats any other stored value as "in".
const std::array<ChoiceLabel, 2> kParticipantDirections = {{{"in", "(p)-[rel]->(task)"}, {"out", "(task)-[rel]->(p)"}}};
const std::array<ChoiceLabel, 3> kRulePers = {
    {{"resource", "Each resource"}, {"participant", "Each participant"}, {"all", "Every timeline"}}};

// The result points into the static table and stays valid; an unknown key gives null.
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

namespace {

// Writes an ASCII identifier bare and puts anything else in backticks, doubling those inside:
// BOOKED stays as it is, Night shift becomes `Night shift`, and a`b becomes `a``b`. An empty name
// or one with non-ASCII letters is quoted too.
void append_name(std::string& out, std::string_view name) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  bool plain = !name.empty() && letter(name[0]);
  for (std::size_t i = 1; plain && i < name.size(); ++i) plain = letter(name[i]) || digit(name[i]);
  if (plain) {
    out += name;
    return;
  }
  out += '`';
  for (char c : name) {
    out += c;
    if (c == '`') out += '`';
  }
  out += '`';
}

// Escapes backslash and single quote so that an expression containing quotes stays one literal:
// t.kind = 'x' becomes 't.kind = \'x\''.
void append_string(std::string& out, std::string_view text) {
  out += '\'';
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
}

// A map or list written as its items come: the opening text before the
// first item, the separator between items, the closing text only when
// something was written.
class Items {
 public:
  // Holds a reference and three views, so the output string and the texts passed in must outlive
  // the object.
  Items(std::string& out, std::string_view open, std::string_view sep, std::string_view close)
      : out_(out), open_(open), sep_(sep), close_(close) {}
  // Call it once per entry, because each call writes the opening text or a separator. It returns
  // the output string itself, so the rest of an entry may be appended through either name.
  std::string& next() {
    out_ += opened_ ? sep_ : open_;
    opened_ = true;
    return out_;
  }
  bool opened() const { return opened_; }
  // No destructor does this: the caller closes after the last entry and before appending anything
  // else to the output.
  void close() {
    if (opened_) out_ += close_;
  }

 private:
  std::string& out_;
  std::string_view open_, sep_, close_;
  bool opened_ = false;
};

}  // namespace

std::string cypher_name(std::string_view name) {
  std::string out;
  append_name(out, name);
  return out;
}

// Escapes exactly as append_string does, but returns a new string for use inside fmt::format. A
// change to one belongs in both.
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

// Builds one constraint map, or nothing for an unknown kind or a blank required amount, and the
// caller then skips the rule. A maxWork rule with amount 480, per participant and the rest blank
// gives {type: 'maxWork', amount: 480, per: 'participant'}.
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
  // Other kinds are written without a penalty when it is blank; an idle rule takes no amount, so
  // without a penalty it is dropped.
  if (!blank(rule.penalty)) entries.push_back(fmt::format("penalty: {}", trim_white_space(rule.penalty)));
  else if (kind->key == "idle") return std::nullopt;
  return fmt::format("{{{}}}", join(entries, ", "));
}

// Normalises a numeric field: +42 gives 42 and 1e3 gives 1000, while fractions and whole numbers
// beyond 64 bits go to number_field_text. Blank, non-finite or partly numeric text gives nothing,
// and build_solve_call then omits the entry.
std::optional<std::string> count_field_text(std::string_view text) {
  text = trim_white_space(text);
  std::string_view digits = text;
  // std::from_chars rejects a leading plus, so one is removed first. "+-5" keeps its plus and
  // therefore fails to parse instead of passing as -5.
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
  // An integer literal is kept exactly, even past a double's 2^53.
  std::int64_t whole = 0;
  const auto w = std::from_chars(digits.data(), digits.data() + digits.size(), whole);
  // The pointer test demands that the whole text was consumed. "1e3" stops at the e and moves on
  // to the double parse; "12abc" fails both.
  if (!digits.empty() && w.ec == std::errc() && w.ptr == digits.data() + digits.size()) return fmt::format("{}", whole);
  double x = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), x);
  if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size() || !std::isfinite(x))
    return std::nullopt;
  // A rounded seed is another seed: whole numbers that fit an integer
  // literal are written in full.
  constexpr double kTwo63 = 9223372036854775808.0;
  // The range test must precede the cast, since converting an out-of-range double is undefined.
  // The upper bound is exclusive because 2^63 doesn't fit in an int64, while -2^63 does.
  if (x == std::trunc(x) && x >= -kTwo63 && x < kTwo63) return fmt::format("{}", static_cast<std::int64_t>(x));
  return number_field_text(text);
}


// Written straight into one text: the preview rebuilds it every frame.
std::string build_solve_call(const BuilderModel& m) {
  const auto t = [](const std::string& s) { return trim_white_space(s); };
  std::string out;
  out.reserve(1024);
  const auto label_or = [&](const std::string& s, std::string_view fallback) {
    const std::string_view v = t(s);
    append_name(out, v.empty() ? fallback : v);
  };
  const auto where = [&](const std::string& s) {
    if (const std::string_view v = t(s); !v.empty()) {
      out += " WHERE ";
      out += v;
    }
  };
  out += "MATCH (t:";
  label_or(m.task_label, "Task");
  out += ')';
  where(m.task_filter);
  // Collecting the tasks first leaves a single row, so the second MATCH runs once. Matching both
  // together would pair each task with each resource and fill the lists with repeats.
  out += " WITH collect(t) AS tasks\nMATCH (r:";
  label_or(m.resource_label, "Resource");
  out += ')';
  where(m.resource_filter);
  out += " WITH tasks, collect(r) AS resources\n";
  // The procedure chosen here must offer the columns that the YIELD for the same output names at
  // the end.
  out += m.output == BuilderOutput::Chart ? "CALL qdb.schedule.solve.stats({\n" : "CALL qdb.schedule.solve({\n";
  out += "  tasks: tasks,\n  resources: resources";

  {
    Items task(out, ",\n  task: {", ", ", "}");
    // The opening text carries the comma and line break, so an empty section leaves no trace. A
    // duration of t.duration is left out just like a blank one.
    if (const std::string_view d = t(m.duration); !d.empty() && d != "t.duration") {
      task.next() += "duration: ";
      append_string(out, d);
    }
    for (const auto& [key, field] : {std::pair<std::string_view, const std::string*>{"target", &m.target},
                                     {"earliest", &m.earliest},
                                     {"latest", &m.latest},
                                     {"priority", &m.priority}}) {
      if (const std::string_view v = t(*field); !v.empty()) {
        task.next() += key;
        out += ": ";
        append_string(out, v);
      }
    }
    // The relationship type decides whether participants are written; the label is optional. Type
    // ASSIGNED, label Person and direction "in" give the pattern [(p:Person)-[:ASSIGNED]->(t) |
    // p], which then goes in as a quoted string.
    if (const std::string_view type = t(m.participant_type); !type.empty()) {
      std::string node = "(p";
      if (const std::string_view label = t(m.participant_label); !label.empty()) {
        node += ':';
        append_name(node, label);
      }
      node += ')';
      std::string rel = "[:";
      append_name(rel, type);
      rel += ']';
      const std::string pattern = m.participant_direction == "out" ? fmt::format("[(t)-{}->{} | p]", rel, node)
                                                                   : fmt::format("[{}-{}->(t) | p]", node, rel);
      task.next() += "participants: ";
      append_string(out, pattern);
    }
    task.close();
  }

  {
    Items resource(out, ",\n  resource: {", ", ", "}");
    switch (m.windows_mode) {
      case WindowsMode::FromResource: break;
      case WindowsMode::SameWindow: {
        const std::string_view a = t(m.window_start), b = t(m.window_end);
        // Both ends are required, so a half-filled window writes nothing. 540 and 1020 give
        // windows: [[540, 1020]].
        if (!a.empty() && !b.empty()) fmt::format_to(std::back_inserter(resource.next()), "windows: [[{}, {}]]", a, b);
        break;
      }
      case WindowsMode::Expression:
        if (const std::string_view w = t(m.windows); !w.empty()) {
          resource.next() += "windows: ";
          append_string(out, w);
        }
        break;
      // Writes an explicit null, unlike FromResource, which leaves the entry out altogether.
      case WindowsMode::Always: resource.next() += "windows: null"; break;
    }
    // Units and the work limit go in unquoted, so Cypher evaluates them as part of the call's
    // argument; duration and the windows expression are passed as text.
    if (const std::string_view u = t(m.units); !u.empty()) (resource.next() += "units: ") += u;
    if (const std::string_view w = t(m.max_work); !w.empty()) (resource.next() += "maxWork: ") += w;
    resource.close();
  }

  if (const std::string_view c = t(m.changeover); !c.empty()) {
    out += ",\n  participant: {changeover: ";
    out += c;
    out += '}';
  }

  // Both relationship types must be filled in, or no pair entry is written. The expression holds
  // when the resource links to each skill the task links to; a task without such links accepts any
  // resource, because all() is true for an empty list.
  if (m.eligibility_mode == EligibilityMode::Skills && !blank(m.task_requires) && !blank(m.resource_has)) {
    std::string eligible = "all(s IN [(t)-[:";
    append_name(eligible, t(m.task_requires));
    eligible += "]->(s) | s] WHERE EXISTS { (r)-[:";
    append_name(eligible, t(m.resource_has));
    eligible += "]->(s) })";
    out += ",\n  pair: {eligible: ";
    append_string(out, eligible);
    out += '}';
  } else if (m.eligibility_mode == EligibilityMode::Expression && !blank(m.eligibility)) {
    out += ",\n  pair: {eligible: ";
    append_string(out, t(m.eligibility));
    out += '}';
  }

  {
    Items constraints(out, ",\n  constraints: [", ", ", "]");
    // Rules that rule_constraint refuses are skipped; if none remains, the whole constraints entry
    // is absent.
    for (const BuilderRule& rule : m.rules)
      if (auto text = rule_constraint(rule)) constraints.next() += *text;
    constraints.close();
  }

  // The ticked terms, repeats included, are written unless they are the
  // default order exactly.
  std::size_t known = 0;
  // Stays true while each recognised term equals the table entry at its position. Ticking
  // violations and stability fails at the second, where the table has unassigned. A list that
  // merely stops early is caught by the count afterwards. Names not in the table are ignored.
  bool same = true;
  for (const std::string& name : m.objective)
    for (std::string_view term : kObjectiveTerms)
      if (name == term) {
        // The bound is tested first because repeats can push known past the end of the table.
        if (known >= kObjectiveTerms.size() || kObjectiveTerms[known] != term) same = false;
        ++known;
      }
  if (!same || known != kObjectiveTerms.size()) {
    Items objective(out, ",\n  objective: [", ", ", "]");
    for (const std::string& name : m.objective)
      for (std::string_view term : kObjectiveTerms)
        if (name == term) append_string(objective.next(), term);
    // With nothing ticked an empty list is written, since leaving the entry out stands for the
    // default order. The close that follows then adds nothing.
    if (!objective.opened()) out += ",\n  objective: []";
    objective.close();
  }
  if (auto n = count_field_text(m.search_millis)) (out += ",\n  searchMillis: ") += *n;
  if (auto n = count_field_text(m.random_seed)) (out += ",\n  randomSeed: ") += *n;
  out += "\n})\n";

  switch (m.output) {
    case BuilderOutput::Chart:
      out += "YIELD schedule, tasksAssigned, tasksUnassigned\nRETURN schedule, tasksAssigned, tasksUnassigned";
      break;
    case BuilderOutput::Rows:
      out += "YIELD task, resources, start, end, unassignedReason\n"
             "RETURN task, resources, start, end, unassignedReason ORDER BY start";
      break;
    case BuilderOutput::WriteBookings:
      // Rows without a start are filtered out before anything is created. UNWIND gives one row per
      // resource, so a task with two resources gets two relationships and counts as two bookings.
      out += "YIELD task, resources, start, end WHERE start IS NOT NULL\nUNWIND resources AS resource\n"
             "CREATE (resource)-[b:";
      label_or(m.booking_type, "BOOKED");
      out += " {start: start, end: end}]->(task)\nRETURN count(b) AS bookings";
      break;
  }
  return out;
}

}  // namespace qdb::app
