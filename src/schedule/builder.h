// builder.h: the schedule builder's form state and the scheduling call it
// writes. Everything here is pure text work over the model; nothing reads
// the database, so the preview can be rebuilt every frame.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qdb::app {

enum class WindowsMode : std::uint8_t { FromResource = 0, SameWindow = 1, Expression = 2, Always = 3 };
enum class EligibilityMode : std::uint8_t { Any = 0, Skills = 1, Expression = 2 };
enum class BuilderOutput : std::uint8_t { Chart = 0, Rows = 1, WriteBookings = 2 };

// One row of the form's rule list; every field is text as typed.
struct BuilderRule {
  std::string kind = "maxWork";
  std::string amount;
  std::string break_length;
  std::string per = "resource";
  std::string period;
  std::string penalty;
  bool operator==(const BuilderRule&) const = default;
};

// A kind of rule the form offers: what it stores and writes, what it shows,
// and the names of its parameters (empty for none).
struct RuleKind {
  std::string_view key;
  std::string_view label;
  std::string_view first;
  std::string_view second;
  std::string_view hint;
};
extern const std::array<RuleKind, 7> kRuleKinds;
const RuleKind* rule_kind(std::string_view key);

// The objective terms in their default order of importance.
extern const std::array<std::string_view, 9> kObjectiveTerms;

// The labels the form shows for the choices, by stored value.
extern const std::array<std::string_view, 4> kWindowsModeLabels;
extern const std::array<std::string_view, 3> kEligibilityModeLabels;
extern const std::array<std::string_view, 3> kBuilderOutputLabels;
struct ChoiceLabel {
  std::string_view value;
  std::string_view label;
};
extern const std::array<ChoiceLabel, 2> kParticipantDirections;
extern const std::array<ChoiceLabel, 3> kRulePers;

// The builder's form: texts exactly as typed, trimmed only when the call is
// built.
struct BuilderModel {
  std::string task_label = "Task";
  std::string task_filter;
  std::string duration = "t.duration";
  std::string target;
  std::string earliest;
  std::string latest;
  std::string priority;
  std::string participant_type;
  std::string participant_direction = "in";
  std::string participant_label;
  std::string changeover;
  std::string resource_label = "Resource";
  std::string resource_filter;
  std::string window_start;
  std::string window_end;
  std::string windows;
  std::string units;
  std::string max_work;
  WindowsMode windows_mode = WindowsMode::FromResource;
  std::string task_requires = "REQUIRES";
  std::string resource_has = "HAS";
  std::string eligibility;
  EligibilityMode eligibility_mode = EligibilityMode::Any;
  std::vector<BuilderRule> rules;
  std::vector<std::string> objective{kObjectiveTerms.begin(), kObjectiveTerms.end()};
  std::string search_millis = "2000";
  std::string random_seed = "1";
  std::string booking_type = "BOOKED";
  BuilderOutput output = BuilderOutput::Chart;

  static BuilderModel defaults() { return {}; }
  bool operator==(const BuilderModel&) const = default;
};

// A label or relationship type ready for a pattern: plain identifiers as
// they are, anything else in backticks with inner backticks doubled.
std::string cypher_name(std::string_view name);
// A single-quoted string literal: backslashes doubled, quotes escaped.
std::string cypher_string(std::string_view text);
// The constraint map of a rule; none when the rule is incomplete or of an
// unknown kind.
std::optional<std::string> rule_constraint(const BuilderRule& rule);
// The number a count field (time budget, seed) holds as a literal: whole
// numbers in full as integers, others by number_field_text; none when the
// text is not a finite number.
std::optional<std::string> count_field_text(std::string_view text);
// The whole call, lines joined by line feeds, no line feed at the end.
std::string build_solve_call(const BuilderModel& model);

}  // namespace qdb::app
