/*
 * Checks the text that build_solve_call writes for a builder model: whole for two models, and line
 * by line for smaller edits. The line checks go through has_entry, which asks entries_of for the
 * options; that in turn cuts the text with lines_of and keeps only the indented lines. The pieces
 * the text is made of, such as quoting, rule constraints, number reading and trimming, are also
 * called directly with tables of inputs. The tests share no state, and each builds its own model.
 */
#include <gtest/gtest.h>

#include "schedule/builder.h"
#include "text/unicode.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

// The lines of the call between the options map's braces.
std::vector<std::string> lines_of(const std::string& text) {
  // Splits at each newline and keeps empty pieces, so a text with two newlines gives three lines
  // and an empty text gives one empty line.
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', from);
    // On the last line nl is npos, so nl - from is a count far past the end, which substr cuts
    // down to the rest of the text.
    out.push_back(text.substr(from, nl - from));
    if (nl == std::string::npos) return out;
    from = nl + 1;
  }
}

// The entry lines of the options map, without indent and trailing comma.
std::vector<std::string> entries_of(const BuilderModel& m) {
  std::vector<std::string> out;
  for (const std::string& line : lines_of(build_solve_call(m))) {
    // Options are the lines indented by two spaces; MATCH, CALL, YIELD, RETURN and the closing
    // brace start in the first column and are skipped.
    if (!line.starts_with("  ")) continue;
    std::string e = line.substr(2);
    // The last option carries no comma, so the strip depends on finding one: "  tasks: tasks,"
    // becomes "tasks: tasks".
    if (e.ends_with(',')) e.pop_back();
    out.push_back(e);
  }
  return out;
}

// Compares by prefix, so a bare key such as "objective" asks whether the option is written at all.
// A full entry checks its value too, but would also accept a longer line that begins the same way.
bool has_entry(const BuilderModel& m, std::string_view prefix) {
  for (const auto& e : entries_of(m))
    if (e.starts_with(prefix)) return true;
  return false;
}

// Options left at their defaults are not written. Only the inputs, the search time and the seed
// remain, though the default objective is a list of several terms.
TEST(BuilderCall, InitialModelGivesTheTenLines) {
  EXPECT_EQ(build_solve_call(BuilderModel::defaults()),
            "MATCH (t:Task) WITH collect(t) AS tasks\n"
            "MATCH (r:Resource) WITH tasks, collect(r) AS resources\n"
            "CALL qdb.schedule.solve.stats({\n"
            "  tasks: tasks,\n"
            "  resources: resources,\n"
            "  searchMillis: 2000,\n"
            "  randomSeed: 1\n"
            "})\n"
            "YIELD schedule, tasksAssigned, tasksUnassigned\n"
            "RETURN schedule, tasksAssigned, tasksUnassigned");
}

TEST(BuilderCall, FullerModelGivesTheSixteenLines) {
  BuilderModel m;
  m.task_label = "Visit";
  m.resource_label = "Carer";
  m.participant_label = "Dancer";
  m.task_filter = "t.date = date('2026-10-19')";
  // The outer spaces have to go: the expected text has one space on each side of r.active.
  m.resource_filter = " r.active ";
  m.duration = "t.minutes";
  m.target = "t.preferred";
  m.participant_type = "DANCES_IN";
  m.changeover = "15";
  m.windows_mode = WindowsMode::SameWindow;
  // The window's bounds are written bare, as are units and maxWork, while duration, target and
  // eligible become quoted strings in the options.
  m.window_start = "datetime('2026-10-19T08:00Z')";
  m.window_end = "datetime('2026-10-19T18:00Z')";
  m.units = "1";
  m.max_work = "480";
  // The model names no skill relationships here, so REQUIRES and HAS in the expected text come
  // from its defaults.
  m.eligibility_mode = EligibilityMode::Skills;
  BuilderRule rule;
  rule.amount = "480";
  rule.per = "participant";
  m.rules = {rule};
  m.objective = {"unassigned", "violations"};
  // Rows calls solve instead of solve.stats, yields the columns of a task and is the output that
  // sorts by start.
  m.output = BuilderOutput::Rows;
  EXPECT_EQ(build_solve_call(m),
            "MATCH (t:Visit) WHERE t.date = date('2026-10-19') WITH collect(t) AS tasks\n"
            "MATCH (r:Carer) WHERE r.active WITH tasks, collect(r) AS resources\n"
            "CALL qdb.schedule.solve({\n"
            "  tasks: tasks,\n"
            "  resources: resources,\n"
            "  task: {duration: 't.minutes', target: 't.preferred', participants: '[(p:Dancer)-[:DANCES_IN]->(t) | p]'},\n"
            "  resource: {windows: [[datetime('2026-10-19T08:00Z'), datetime('2026-10-19T18:00Z')]], units: 1, maxWork: 480},\n"
            "  participant: {changeover: 15},\n"
            "  pair: {eligible: 'all(s IN [(t)-[:REQUIRES]->(s) | s] WHERE EXISTS { (r)-[:HAS]->(s) })'},\n"
            "  constraints: [{type: 'maxWork', amount: 480, per: 'participant'}],\n"
            "  objective: ['unassigned', 'violations'],\n"
            "  searchMillis: 2000,\n"
            "  randomSeed: 1\n"
            "})\n"
            "YIELD task, resources, start, end, unassignedReason\n"
            "RETURN task, resources, start, end, unassignedReason ORDER BY start");
}

TEST(BuilderCall, WriteBookingsCreatesTheTypedRelationship) {
  BuilderModel m;
  m.output = BuilderOutput::WriteBookings;
  m.booking_type = "Booked by";
  const auto lines = lines_of(build_solve_call(m));
  // Asserted first, because lines.end() - 4 would point before the beginning of a shorter list.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[2], "CALL qdb.schedule.solve({");
  // Tasks without a start are filtered out before anything is created, and UNWIND makes one
  // relationship for each resource of a task, so the count is of bookings and not of tasks.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
            (std::vector<std::string>{"YIELD task, resources, start, end WHERE start IS NOT NULL",
                                      "UNWIND resources AS resource",
                                      "CREATE (resource)-[b:`Booked by` {start: start, end: end}]->(task)",
                                      "RETURN count(b) AS bookings"}));
  // U+3000 counts as white space, so this type is blank and BOOKED takes its place, written
  // without backticks.
  m.booking_type = " \u3000";
  EXPECT_NE(build_solve_call(m).find("[b:BOOKED {"), std::string::npos);
}

TEST(BuilderCall, NamesAndStringsAreQuoted) {
  struct Case {
    std::string_view in, name, string;
  };
  // A name stays bare only if it reads as a plain identifier: a space, a leading digit, an accent
  // or an empty name brings backticks, and a backtick inside is doubled. In a string both the
  // backslash and the quote get a backslash, so a\'b becomes a\\\'b between its quotes.
  for (const Case& c : std::initializer_list<Case>{
           {"Work_Order2", "Work_Order2", "'Work_Order2'"},
           {"Work Order", "`Work Order`", "'Work Order'"},
           {"2nd", "`2nd`", "'2nd'"},
           {"Caf\u00e9", "`Caf\u00e9`", "'Caf\u00e9'"},
           {"a`b", "`a``b`", "'a`b'"},
           {"O'Brien", "`O'Brien`", "'O\\'Brien'"},
           {"a\\'b", "`a\\'b`", "'a\\\\\\'b'"},
           {"", "``", "''"},
       }) {
    EXPECT_EQ(cypher_name(c.in), c.name) << c.in;
    EXPECT_EQ(cypher_string(c.in), c.string) << c.in;
  }
  BuilderModel m;
  // A label of white space alone falls back to Task instead of giving an empty quoted name.
  m.task_label = " \t";
  m.resource_label = "My Room";
  const auto lines = lines_of(build_solve_call(m));
  EXPECT_EQ(lines[0], "MATCH (t:Task) WITH collect(t) AS tasks");
  EXPECT_EQ(lines[1], "MATCH (r:`My Room`) WITH tasks, collect(r) AS resources");
  // The expression becomes a string inside the call, so its own quotes and backslash are escaped
  // once more: 'x\y' turns into \'x\\y\'.
  m.target = "t.note = 'x\\y'";
  EXPECT_TRUE(has_entry(m, "task: {target: 't.note = \\'x\\\\y\\''}"));
}

TEST(BuilderCall, TaskAndResourceOptions) {
  struct Case {
    const char* what;
    void (*edit)(BuilderModel&);
    const char* entry;  // nullptr: no such entry at all
    const char* key;
  };
  // A null entry means the option is left out altogether, not written empty. That holds for a
  // half-filled choice, such as a window with a start and no end, and for a text whose mode is not
  // chosen, as in the last case.
  const Case cases[] = {
      {"default duration", [](BuilderModel& m) { m.duration = " t.duration\u00a0"; }, nullptr, "task:"},
      {"blank duration", [](BuilderModel& m) { m.duration = " "; }, nullptr, "task:"},
      {"other duration", [](BuilderModel& m) { m.duration = "t.d * 2"; }, "task: {duration: 't.d * 2'}", "task:"},
      {"no label", [](BuilderModel& m) { m.participant_type = "DANCES_IN"; },
       "task: {participants: '[(p)-[:DANCES_IN]->(t) | p]'}", "task:"},
      {"out", [](BuilderModel& m) { m.participant_type = "DANCES_IN"; m.participant_direction = "out"; },
       "task: {participants: '[(t)-[:DANCES_IN]->(p) | p]'}", "task:"},
      {"only a start", [](BuilderModel& m) { m.windows_mode = WindowsMode::SameWindow; m.window_start = "0"; },
       nullptr, "resource:"},
      {"always", [](BuilderModel& m) { m.windows_mode = WindowsMode::Always; m.window_start = "0"; m.window_end = "9"; },
       "resource: {windows: null}", "resource:"},
      {"expression", [](BuilderModel& m) { m.windows_mode = WindowsMode::Expression; m.windows = "r.slots"; },
       "resource: {windows: 'r.slots'}", "resource:"},
      {"skills, no has", [](BuilderModel& m) { m.eligibility_mode = EligibilityMode::Skills; m.resource_has = ""; },
       nullptr, "pair:"},
      {"eligible expression", [](BuilderModel& m) { m.eligibility_mode = EligibilityMode::Expression; m.eligibility = "r.x = t.x"; },
       "pair: {eligible: 'r.x = t.x'}", "pair:"},
      {"any", [](BuilderModel& m) { m.eligibility = "r.x = t.x"; }, nullptr, "pair:"},
  };
  for (const Case& c : cases) {
    BuilderModel m;
    c.edit(m);
    const auto entries = entries_of(m);
    // Collects every entry under the key instead of the first, so an option written twice fails as
    // well.
    std::vector<std::string> found;
    for (const auto& e : entries)
      if (e.starts_with(c.key)) found.push_back(e);
    if (c.entry == nullptr) EXPECT_TRUE(found.empty()) << c.what;
    else EXPECT_EQ(found, std::vector<std::string>{c.entry}) << c.what;
  }
}

TEST(BuilderCall, RuleConstraints) {
  struct Case {
    BuilderRule rule;
    std::optional<std::string> want;
  };
  // A rule without its needed number gives nothing, and idle needs a penalty. Fields a kind does
  // not use are dropped, such as the 5 in the third case, and so is per when it is "resource". The
  // kind is compared with its case.
  const Case cases[] = {
      {{"maxContinuous", " 240", "30 ", "participant", "1440", "0.1"},
       "{type: 'maxContinuous', amount: 240, breakLength: 30, per: 'participant', period: 1440, penalty: 0.1}"},
      {{"maxTasks", " ", "", "resource", "", ""}, std::nullopt},
      {{"maxTasks", "3", "5", "all", "", ""}, "{type: 'maxTasks', count: 3, per: 'all'}"},
      {{"idle", "", "", "resource", "", ""}, std::nullopt},
      {{"idle", "", "", "resource", "", "0.1"}, "{type: 'idle', penalty: 0.1}"},
      {{"maxWork", "480", "", "resource", "", ""}, "{type: 'maxWork', amount: 480}"},
      {{"MaxWork", "480", "", "resource", "", ""}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(rule_constraint(c.rule), c.want) << c.rule.kind;
  BuilderModel m;
  // Unfinished rules are skipped and the others keep their order: cases 1 and 3 give nothing,
  // leaving case 5 and then case 2. The indexes depend on the table, so new cases belong at its
  // end.
  m.rules = {cases[1].rule, cases[5].rule, cases[3].rule, cases[2].rule};
  EXPECT_TRUE(has_entry(m, "constraints: [{type: 'maxWork', amount: 480}, {type: 'maxTasks', count: 3, per: 'all'}]"));
  m.rules = {cases[1].rule};
  EXPECT_FALSE(has_entry(m, "constraints"));
}

TEST(BuilderCall, Objective) {
  BuilderModel m;
  EXPECT_FALSE(has_entry(m, "objective"));
  // Any order other than the default makes the option appear; here penalty and drift trade places.
  std::swap(m.objective[3], m.objective[4]);
  EXPECT_TRUE(has_entry(m, "objective: ['violations', 'unassigned', 'stability', 'drift', 'penalty', 'travel', "
                           "'cost', 'affinity', 'workload']"));
  // Unknown terms are dropped, but the list is still written when nothing is left, since an empty
  // list differs from the default. "Cost" below is dropped for its capital.
  m.objective = {"bogus"};
  EXPECT_TRUE(has_entry(m, "objective: []"));
  m.objective = {"drift", "Cost", "cost"};
  EXPECT_TRUE(has_entry(m, "objective: ['drift', 'cost']"));
}

TEST(BuilderCall, CountFields) {
  struct Case {
    std::string_view in;
    std::optional<std::string> want;
  };
  // Whole numbers keep all their digits: going through a double would spoil 12345678901234567, as
  // it lies above 9007199254740992. One more than the largest 64-bit integer no longer fits and is
  // written with an exponent. A text that is no finite number gives nothing.
  for (const Case& c : std::initializer_list<Case>{
           {"abc", std::nullopt},
           {"inf", std::nullopt},
           {"nan", std::nullopt},
           {"", std::nullopt},
           {"12x", std::nullopt},
           {" 1e6 ", "1000000"},
           {"1234567", "1234567"},
           {"+7", "7"},
           {"-3", "-3"},
           {"2.50", "2.5"},
           {"0.0001", "1.000e-4"},
           {"9223372036854775807", "9223372036854775807"},
           {"9223372036854775808", "9.223e18"},  // past an integer literal
           {"12345678901234567", "12345678901234567"},  // past a double's 2^53
           {"1.5e3", "1500"},
           {"\u2003 42\u3000", "42"},
       }) {
    EXPECT_EQ(count_field_text(c.in), c.want) << c.in;
  }
  BuilderModel m;
  m.random_seed = "1234567";
  // A field that does not read as a number leaves its option out, and the seed after it is still
  // written.
  m.search_millis = "inf";
  const auto entries = entries_of(m);
  EXPECT_EQ(entries.back(), "randomSeed: 1234567");
  EXPECT_FALSE(has_entry(m, "searchMillis"));
}

TEST(BuilderCall, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space("\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000 x y\t\n\v\f\r"), "x y");
  // U+200B is not white space; a lone continuation byte is kept.
  EXPECT_EQ(trim_white_space("\u200bx"), "\u200bx");
  // The byte 0x80 also ends real white space, such as U+2000 with its bytes E2 80 80, so trimming
  // from the end has to recognise a whole character before it removes anything.
  EXPECT_EQ(trim_white_space("x\x80"), "x\x80");
  EXPECT_EQ(trim_white_space("\xe2\x80"), "\xe2\x80");
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
