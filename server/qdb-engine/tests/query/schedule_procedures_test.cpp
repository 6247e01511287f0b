// The scheduling procedures around the solver: plans of the map and graph
// forms, those of the golden files' calls among them, checked by the
// independent plan checker, the column lists of every
// procedure under both prefixes, task labels cut at characters, lengths of
// time floored and saturated, and the run's deadline, cancellation and
// memory budget stopping the reader and the search. The rows, summaries and
// documents themselves are pinned in golden/cypher_exec/schedule_*.txt.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "exec_test_util.h"
#include "query/exec/gds/schedule_input.h"
#include "query/exec/gds/schedule_procedures.h"
#include "query/exec/statement_entry.h"
#include "query/gds/control/run_control.h"
#include "query/gds/schedule/graph.h"
#include "query/gds/schedule/rows.h"
#include "query_text_cases.h"
#include "schedule_checker.h"
#include "schedule_fixture.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// Takes schedules from query text or a projected graph through the reader, the model build and the
// solver, and checks the outcome from outside. Calls are written as query literals, turned into
// values by the fixture's database, read into an input with its time axis, built into a model and
// then moved into the run. The finished plan is judged against the original input, not just by its
// score. Further tests cover result columns, label cutting and duration conversion. The last ones
// bound the work by a hand-moved clock, a cancellation and memory limits.
class ManualClock final : public Clock {
 public:
  // Both readings come from the same field, so moving it forward by hand advances wall time and
  // monotonic time together.
  std::uint64_t wall_nanos() const override { return mono; }
  std::uint64_t mono_nanos() const override { return mono; }
  std::uint64_t mono = 5'000'000'000;
};

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The leading bits of the first byte give the sequence length. For é the first byte is 0xC3,
    // and 0xC3 >> 5 is 6, so two bytes; for 日 it is 0xE6, and 0xE6 >> 4 is 14, so three. A
    // continuation byte in first position matches no pattern and yields 0.
    const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    // The second condition catches a character cut off at the end of the text, which is what a
    // label cut at a byte count would leave. It also keeps the loop below inside the string.
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      // Each following byte must have 10 as its top two bits.
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

// The map-form calls of the golden file, as maps.
const char* const kMapCalls[] = {
    "{tasks: [{name: 'a', duration: 60, target: 0}, {name: 'b', duration: 30, target: 30, kind: 'x'}, {name: 'c', "
    "duration: 90, earliest: 100, required: 2}, {name: 'd', duration: 600}], resources: [{name: 'r1', start: 0, end: "
    "480}, {name: 'r2', windows: [[0, 240], {start: 300, end: 480, costRate: 2}]}], randomSeed: 7, maxIterations: 50}",
    "{tasks: [{id: 1, duration: 45, who: 'ann'}, {id: 2, duration: 45, who: 'ann'}], resources: [{id: 'room'}], "
    "task: {participants: 't.who'}, participant: {windows: [[0, 60], [120, 300]]}, objective: ['unassigned', "
    "'drift'], randomSeed: 1, maxIterations: 20}",
    "{tasks: [{name: 'x', duration: 30, skill: 'weld'}, {name: 'y', duration: 30, skill: 'paint'}], resources: "
    "[{name: 'r1', skills: ['weld'], start: 0, end: 100}, {name: 'r2', skills: ['paint', 'weld'], start: 0, end: "
    "100}], needs: [{where: 't.skill IN r.skills'}], travel: [{from: {name: 'x', duration: 30, skill: 'weld'}, to: "
    "{name: 'y', duration: 30, skill: 'paint'}, time: 5}], randomSeed: 11, maxIterations: 30}",
    // Eight tasks on two resources with set-ups between kinds and a
    // precedence: the search has choices to make.
    "{tasks: [i IN range(0, 7) | {name: 'k' + i, duration: 20 + 5 * (i % 3), kind: CASE WHEN i % 2 = 0 THEN 'p' "
    "ELSE 'q' END, target: 15 * i}], resources: [{name: 'm1', start: 0, end: 200}, {name: 'm2', start: 0, end: "
    "200}], setups: [{from: 'p', to: 'q', time: 10}, {from: 'q', to: 'p', time: 10}], constraints: [{type: "
    "'precedence', tasks: [{name: 'k0', duration: 20, kind: 'p', target: 0}, {name: 'k1', duration: 25, kind: 'q', "
    "target: 15}]}], randomSeed: 2, maxIterations: 200}",
};

// The braces opening at `open` with what they hold, quoted text skipped.
std::string braced(const std::string& text, std::size_t open) {
  int depth = 0;
  bool quoted = false;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      // A backslash inside quotes takes the next character with it, so an escaped quote does not
      // end the text.
      if (c == '\\') {
        ++i;
      } else if (c == '\'') {
        quoted = false;
      }
    } else if (c == '\'') {
      quoted = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      // The depth falls to zero at the brace that matches the first one. For {a: {b: 1}} it runs
      // 1, 2, 1, 0, and the result includes both outer braces.
      return text.substr(open, i + 1 - open);
    }
  }
  // Reached when the braces never close, or when there are none from the starting point on.
  return {};
}

// The call map of a CALL text: the braces after its first parenthesis.
std::string first_map_argument(const std::string& call) {
  // Looks for a parenthesis directly followed by a brace, so a call whose first argument is a
  // graph name does not match there. In CALL p({a: 1}) the match is at 6 and the map starts at 7,
  // hence the added one.
  const std::size_t open = call.find("({");
  return open == std::string::npos ? std::string() : braced(call, open + 1);
}

// The call maps of the map-form golden file's solve calls that succeed.
std::vector<std::string> golden_call_maps() {
  std::vector<std::string> out;
  for (const auto& c : testing::read_cases(testing::golden_path("cypher_exec/schedule_map_form.txt"))) {
    // These are prefix matches, so longer names such as solve.stats are taken in too.
    const bool solve = c.statement.starts_with("CALL gds.schedule.solve") ||
                       c.statement.starts_with("CALL qdb.schedule.solve");
    // Calls whose expected result is an error have no plan to check, so they are left out.
    if (solve && !c.expected.starts_with("error:")) out.push_back(first_map_argument(c.statement));
  }
  return out;
}

class ScheduleProcedures : public ::testing::Test {
 protected:
  void SetUp() override { exec::install_cypher_executor(); }
  // Passing null takes the executor installed by SetUp away again, so it does not outlast the
  // test.
  void TearDown() override { install_statement_executor(nullptr); }

  Result<StatementResult> run(const std::string& text) {
    // A text that fails to parse or check returns its error here and never reaches the database.
    // What does run commits on its own, so a later call sees what an earlier one created.
    Query q = QDB_TRY(parse_checked_query(text));
    return db().run_autocommit(q, {});
  }
  // Lets the query engine evaluate the text as an expression, so tests can write maps as query
  // literals, list comprehensions included. A failure is recorded without ending the test, and the
  // caller gets a default value.
  Value value_of(const std::string& text) {
    auto r = run("RETURN " + text + " AS v");
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().to_string());
    return r && !r->rows.empty() ? r->rows[0][0] : Value();
  }
  std::vector<std::string> columns(const std::string& text) {
    auto r = run(text);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().to_string());
    return r ? r->columns : std::vector<std::string>{};
  }
  Database& db() { return fx_.db(); }

  // The two resources get their hours in different ways: r1 from its own start and end, r2 from a
  // linked Availability node. Task b requires two resources, so it needs both at once. A failed
  // assertion here leaves this helper but not the calling test.
  void graph() {
    ASSERT_TRUE(run("CREATE (r1:Resource {name: 'r1', start: 0, end: 300}), (r2:Resource {name: 'r2'}), "
                    "(w:Availability {start: 0, end: 200}), (r2)-[:HAS_AVAILABILITY]->(w), "
                    "(a:Task {name: 'a', duration: 60}), (b:Task {name: 'b', duration: 50, required: 2}), "
                    "(c:Task {name: 'c', duration: 40, target: 10}), (p:Person {name: 'p'}), (c)-[:INVOLVES]->(p), "
                    "(a)-[:TRAVEL {time: 5}]->(c)"));
    // The projection comes after the creation because it captures the graph as it stands. The
    // property lists name the fields the schedule input is to be read from.
    ASSERT_TRUE(run("CALL gds.graph.project('g', '*', '*', {nodeProperties: ['name', 'start', 'end', 'duration', "
                    "'required', 'target'], relationshipProperties: ['time']})"));
  }

  testing::ExecDb fx_;
};

TEST_F(ScheduleProcedures, PlansOfBothFormsPassThePlanChecker) {
  const exec::TxView view = fx_.view();
  std::vector<std::string> calls(std::begin(kMapCalls), std::end(kMapCalls));
  const std::vector<std::string> golden = golden_call_maps();
  // Guards against a golden file that yields few or no maps, with which the loop below would pass
  // while checking little.
  ASSERT_GE(golden.size(), 6u);
  calls.insert(calls.end(), golden.begin(), golden.end());
  for (const std::string& text : calls) {
    SCOPED_TRACE(text);
    const Value call = value_of(text);
    auto in = exec::schedule_cypher_input(view, call.as_map(), {});
    ASSERT_TRUE(in) << in.error().to_string();
    // Some of these calls carry expressions as text, such as 't.who', so the model build is given
    // a context tied to the statement's view. The graph form further down passes null instead.
    const exec::StatementScheduleContext context(view, {});
    auto model = schedule_model_build(&context, in->input, call.as_map(), in->axis);
    ASSERT_TRUE(model) << model.error().to_string();
    // The model is moved into the run, so from here on the local one must not be used; the check
    // reads it back from the solved result.
    auto solved = schedule_run(std::move(*model), 0);
    ASSERT_TRUE(solved) << solved.error().to_string();
    // The checker returns a list of complaints, and comparing with an empty list makes a failure
    // print them.
    EXPECT_EQ(schedule_test::check_plan(in->input, *solved->model, solved->plan), std::vector<std::string>{});
    // A call with an empty task list is valid but has nothing to place.
    if (!in->input.tasks.empty()) {
      EXPECT_GT(solved->score.placed, 0u);
    }
  }
  graph();
  const auto projection = db().graph_projections().at("g");
  const Value config = value_of("{randomSeed: 4, maxIterations: 50}");
  auto in = schedule_graph_input(*projection, &config.as_map());
  ASSERT_TRUE(in) << in.error().to_string();
  ASSERT_EQ(in->input.tasks.size(), 3u);
  ASSERT_EQ(in->input.timelines.size(), 3u);  // two resources, then the person
  EXPECT_FALSE(in->input.timelines[2].isResource);
  // The person has no windows of its own, and that must arrive as absent rather than as an empty
  // list.
  EXPECT_FALSE(in->input.timelines[2].windows.has_value());
  ASSERT_EQ(in->input.travel.size(), 1u);
  auto model = schedule_model_build(nullptr, in->input, config.as_map(), in->axis);
  ASSERT_TRUE(model) << model.error().to_string();
  auto solved = schedule_run(std::move(*model), 0);
  ASSERT_TRUE(solved) << solved.error().to_string();
  EXPECT_EQ(schedule_test::check_plan(in->input, *solved->model, solved->plan), std::vector<std::string>{});
  // All three tasks fit, including b, which occupies both resources at the same time.
  EXPECT_EQ(solved->score.placed, 3u);
}

// The graph of the graph-form golden file, projected as there, and the
// options of its stream call.
TEST_F(ScheduleProcedures, TheGoldenGraphsPlanPassesThePlanChecker) {
  const auto cases = testing::read_cases(testing::golden_path("cypher_exec/schedule_graph_form.txt"));
  ASSERT_GE(cases.size(), 3u);
  // The cases are picked by position, so the checks on their opening words catch a golden file
  // whose order has changed. The first creates the graph, the second projects it and the third
  // holds the options.
  ASSERT_TRUE(cases[0].statement.starts_with("CREATE"));
  ASSERT_TRUE(run(cases[0].statement));
  ASSERT_TRUE(run(cases[1].statement));
  ASSERT_TRUE(cases[2].statement.starts_with("CALL gds.schedule.stream('plan', {"));
  // The first brace in this statement is the one opening the options map, as the check above has
  // just confirmed.
  const Value config = value_of(braced(cases[2].statement, cases[2].statement.find('{')));
  const auto projection = db().graph_projections().at("plan");
  auto in = schedule_graph_input(*projection, &config.as_map());
  ASSERT_TRUE(in) << in.error().to_string();
  auto model = schedule_model_build(nullptr, in->input, config.as_map(), in->axis);
  ASSERT_TRUE(model) << model.error().to_string();
  auto solved = schedule_run(std::move(*model), 0);
  ASSERT_TRUE(solved) << solved.error().to_string();
  EXPECT_EQ(schedule_test::check_plan(in->input, *solved->model, solved->plan), std::vector<std::string>{});
  EXPECT_EQ(solved->score.placed, 4u);
}

// A resource given no windows means one thing in both forms: nothing limits
// when it works.
TEST_F(ScheduleProcedures, AResourceWithoutWindowsIsAlwaysAvailableInBothForms) {
  const exec::TxView view = fx_.view();
  const Value call = value_of(
      "{tasks: [{name: 'a', duration: 60}, {name: 'b', duration: 30, earliest: 500}], resources: [{name: 'free'}], "
      "randomSeed: 3, maxIterations: 20}");
  auto map_in = exec::schedule_cypher_input(view, call.as_map(), {});
  ASSERT_TRUE(map_in) << map_in.error().to_string();
  ASSERT_TRUE(run("CREATE (:Resource {name: 'free'}), (:Task {name: 'a', duration: 60}), "
                  "(:Task {name: 'b', duration: 30, earliest: 500})"));
  ASSERT_TRUE(run("CALL gds.graph.project('w', '*', '*', {nodeProperties: ['name', 'duration', 'earliest']})"));
  const Value config = value_of("{randomSeed: 3, maxIterations: 20}");
  auto graph_in = schedule_graph_input(*db().graph_projections().at("w"), &config.as_map());
  ASSERT_TRUE(graph_in) << graph_in.error().to_string();
  // One generic lambda serves both results, so the two forms are held to identical expectations.
  // The model is built from the same config in both cases, which leaves the input as the one thing
  // that can differ.
  const auto check = [&](const auto* in) {
    ASSERT_EQ(in->input.timelines.size(), 1u);
    EXPECT_FALSE(in->input.timelines[0].windows.has_value());
    auto model = schedule_model_build(nullptr, in->input, config.as_map(), in->axis);
    ASSERT_TRUE(model) << model.error().to_string();
    // Absent windows in the input become a flag in the model. It is read before the model is moved
    // into the run.
    EXPECT_TRUE(model->timelines[0].alwaysAvailable);
    auto solved = schedule_run(std::move(*model), 0);
    ASSERT_TRUE(solved) << solved.error().to_string();
    // Task b may not start before 500, so placing both tasks shows that no default end of the day
    // cuts the resource short.
    EXPECT_EQ(solved->score.placed, 2u);
    EXPECT_EQ(schedule_test::check_plan(in->input, *solved->model, solved->plan), std::vector<std::string>{});
  };
  check(&*map_in);
  check(&*graph_in);
}

TEST_F(ScheduleProcedures, EveryProcedureHasItsColumnsUnderBothPrefixes) {
  graph();
  const std::vector<std::string> summary = {"assignmentCount", "computeMillis", "nodeCount", "objective",
                                            "participantCount", "postProcessingMillis", "preProcessingMillis",
                                            "ranIterations", "resourceCount", "taskCount", "tasksAssigned",
                                            "tasksUnassigned"};
  std::vector<std::string> stats = summary;
  // Position 9 lies between resourceCount and taskCount, which keeps the stats columns in
  // alphabetical order.
  stats.insert(stats.begin() + 9, "schedule");
  std::vector<std::string> written = summary, mutated = summary;
  // The columns for written relationships follow the shared summary at the end and are not sorted
  // into it.
  written.insert(written.end(), {"relationshipsWritten", "writeMillis"});
  mutated.insert(mutated.end(), {"relationshipsWritten", "mutateMillis"});
  // The smallest call that still has work: one task with a duration and one resource without any
  // property.
  const std::string call = "{tasks: [{duration: 10}], resources: [{}]}";
  // The loop variable is a string and not a character pointer, since the texts below are joined
  // with +.
  for (const std::string prefix : {"gds", "qdb"}) {
    SCOPED_TRACE(prefix);
    EXPECT_EQ(columns("CALL " + prefix + ".schedule.solve(" + call + ")"),
              (std::vector<std::string>{"task", "resource", "resources", "start", "end", "drift", "previous", "next",
                                        "unassignedReason"}));
    EXPECT_EQ(columns("CALL " + prefix + ".schedule.solve.stats(" + call + ")"), stats);
    const std::vector<std::string> audit = {"kind", "task", "timeline", "message"};
    EXPECT_EQ(columns("CALL " + prefix + ".schedule.audit(" + call + ")"), audit);
    // The audit takes either a call map or the name of a projected graph, and both must give the
    // same columns.
    EXPECT_EQ(columns("CALL " + prefix + ".schedule.audit('g')"), audit);
    EXPECT_EQ(columns("CALL " + prefix + ".schedule.stream('g')"),
              (std::vector<std::string>{"taskId", "resourceId", "start", "end", "drift", "travelTime",
                                        "unassignedReason"}));
    EXPECT_EQ(columns("CALL " + prefix + ".schedule.stats('g')"), stats);
    // The prefix is part of the relationship type, giving ON_gds and ON_qdb, so the second pass
    // does not meet a type left by the first.
    EXPECT_EQ(columns("CALL " + prefix + ".schedule.write('g', {writeRelationshipType: 'ON_" + prefix + "'})"),
              written);
    EXPECT_EQ(columns("CALL " + prefix + ".schedule.mutate('g', {mutateRelationshipType: 'ON_" + prefix + "'})"),
              mutated);
  }
}

TEST(ScheduleLabels, TaskLabelsAreCutAtCharacters) {
  struct Case {
    Value element;
    std::string label;
  };
  // A value's debug text is String("..."): eight code points before the text.
  const std::vector<Case> cases = {
      {Value::string(std::string(51, 'a') + "日本"), "task String(\"" + std::string(51, 'a') + "日…: duration"},
      {Value::string(std::string(50, 'a')), "task String(\"" + std::string(50, 'a') + "\"): duration"},
      {Value::string(std::string(100, 'x')), "task String(\"" + std::string(52, 'x') + "…: duration"},
  };
  // The cut falls after 60 code points of debug text. In the first case 8 + 51 + 1 makes 60, so
  // one of the two wide characters stays. In the second 8 + 50 + 2 for the closing quote and
  // parenthesis is exactly 60, so nothing is cut. In the third 8 + 52 makes 60.
  for (const Case& c : cases) {
    const std::string got = exec::task_field_label(normalise_element(c.element), "duration");
    EXPECT_TRUE(valid_utf8(got)) << got;
    EXPECT_EQ(got, c.label);
  }
  // Multibyte text at every offset around the cut stays whole.
  for (std::size_t pad = 0; pad < 8; ++pad) {
    // The repeated pair é日 is five bytes long, so pads from 0 to 7 move the cut across each byte
    // position in it. With 80 characters before padding, the text is long enough to be cut each
    // time.
    std::string text(pad, 'a');
    for (int i = 0; i < 40; ++i) text += "é日";
    const std::string got = exec::task_field_label(normalise_element(Value::string(text)), "need count");
    EXPECT_TRUE(valid_utf8(got)) << got;
    EXPECT_TRUE(got.ends_with("…: need count")) << got;
  }
  // A graph node is labelled by its id, without the quoted debug text a value gets.
  EXPECT_EQ(exec::task_field_label(ScheduleElement{NodeId(5)}, "duration"), "task node 5: duration");
}

TEST(ScheduleLengths, DurationsFloorTheirSecondsAndSaturate) {
  ScheduleModel m;
  m.timeAxis = TimeAxisKind::date_time(0);
  struct Case {
    double minutes;
    std::int64_t seconds;
    std::int32_t nanos;
  };
  // Nanoseconds stay non-negative because seconds are floored: -0.000000001 minutes is -60 ns,
  // stored as -1 s plus 999,999,940 ns. NaN becomes zero. The two huge values stop at the ends of
  // a signed 64-bit count of nanoseconds, so the lowest, -9,223,372,036.854775808 s, is stored as
  // -9,223,372,037 s plus 145,224,192 ns.
  const Case cases[] = {
      {30, 1800, 0},
      {-0.5, -30, 0},
      {-0.000000001, -1, 999'999'940},
      {std::numeric_limits<double>::quiet_NaN(), 0, 0},
      {3e17, 9'223'372'036, 854'775'807},
      {-3e17, -9'223'372'037, 145'224'192},
  };
  for (const Case& c : cases) {
    const Value v = schedule_length_value(m, c.minutes);
    ASSERT_TRUE(v.is(Value::Kind::Duration)) << c.minutes;
    EXPECT_EQ(v.as_duration().months, 0);
    EXPECT_EQ(v.as_duration().days, 0);
    EXPECT_EQ(v.as_duration().seconds, c.seconds) << c.minutes;
    EXPECT_EQ(v.as_duration().nanos, c.nanos) << c.minutes;
  }
  // On a plain number axis the length has no unit, so it comes back as the number itself and not
  // as a duration.
  m.timeAxis = TimeAxisKind::number();
  EXPECT_EQ(schedule_length_value(m, 30), Value::float64(30));
}

TEST_F(ScheduleProcedures, DeadlineCancellationAndBudgetStopTheCall) {
  const exec::TxView view = fx_.view();
  const Value call = value_of(kMapCalls[3]);
  // Reads and builds afresh for each part, since a run consumes its model. The checks inside are
  // the non-fatal kind because the lambda returns a value.
  auto model = [&]() {
    auto in = exec::schedule_cypher_input(view, call.as_map(), {});
    EXPECT_TRUE(in);
    auto m = schedule_model_build(nullptr, in->input, call.as_map(), in->axis);
    EXPECT_TRUE(m);
    return std::move(*m);
  };
  const std::string expired = "GDS computation cancelled or timed out";
  auto jobs = std::make_shared<GdsJobState>();
  ManualClock clock;
  {
    const Value limits = value_of("{timeoutMillis: 10}");
    // The guard is not passed to the run or the reader; it acts on them while it is in scope. Each
    // part therefore has its own block, so that one limit is gone before the next is set.
    auto guard = RunControl::from_config(jobs, &limits.as_map(), clock);
    ASSERT_TRUE(guard);
    ScheduleModel m = model();
    // The model is built while no time has passed, then the clock moves 11 ms, just beyond the 10
    // ms allowed. The refusal thus comes from the run and not from the build.
    clock.mono += 11'000'000;
    auto solved = schedule_run(std::move(m), 0, clock);
    ASSERT_FALSE(solved);
    EXPECT_EQ(solved.error().text(), expired);
    // The reader is tried under the same expired guard and must stop with the same message.
    auto in = exec::schedule_cypher_input(view, call.as_map(), {});
    ASSERT_FALSE(in);
    EXPECT_EQ(in.error().text(), expired);
  }
  {
    auto guard = RunControl::from_config(jobs, nullptr, clock);
    ASSERT_TRUE(guard);
    ScheduleModel m = model();
    // The count is raised after the guard exists and the model is built, so the cancellation
    // reaches a call already under way. This guard has no configured timeout, which leaves
    // cancellation as the cause.
    jobs->cancel_generation.fetch_add(1);
    auto solved = schedule_run(std::move(m), 0, clock);
    ASSERT_FALSE(solved);
    EXPECT_EQ(solved.error().text(), expired);
  }
  {
    // Here the model comes before the guard, unlike above. With 64 bytes allowed, building it
    // under the guard could be refused first, and the run's own reservation would go untested.
    ScheduleModel m = model();
    const Value limits = value_of("{memoryLimitBytes: 64}");
    auto guard = RunControl::from_config(jobs, &limits.as_map(), clock);
    ASSERT_TRUE(guard);
    auto solved = schedule_run(std::move(m), 0, clock);
    ASSERT_FALSE(solved);
    EXPECT_EQ(solved.error().text(), "GDS buffer reservation exceeds memoryLimitBytes");
  }
}


// What the reader and the model build hold grows with tasks times resources
// (every task a candidate list over every resource): it is charged to the
// call's memoryLimitBytes and to the statement's budget as it grows, in
// both forms, and given back after the call. What fits still answers.
TEST_F(ScheduleProcedures, TheInputAndModelAreChargedToBothBudgets) {
  // 2000 tasks over 200 resources: about 10 MB of candidates in the input,
  // 5 MB in the model.
  const std::string elements =
      "tasks: [i IN range(1, 2000) | {id: i, duration: 1}], resources: [r IN range(1, 200) | {id: r}], "
      "maxIterations: 0, seedRuns: 1";
  // Appends extra options to the shared map text. With iterations at 0 and one seed run, the size
  // of the input dominates the call rather than the search.
  auto map_call = [&](const std::string& more) {
    return "CALL gds.schedule.solve.stats({" + elements + more + "}) YIELD schedule RETURN count(*) AS n";
  };
  // The limit is 4 MiB, well below what 2000 × 200 = 400,000 task and resource pairs take; the 64
  // MiB of the next call leaves room for them.
  const auto refused = run(map_call(", memoryLimitBytes: 4194304"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "GDS buffer reservation exceeds memoryLimitBytes");
  const auto fits = run(map_call(", memoryLimitBytes: 67108864"));
  ASSERT_TRUE(fits) << fits.error().to_string();
  // The stats form yields one summary row, so the count is 1 whatever the number of tasks.
  EXPECT_EQ(fits->rows[0][0], Value::integer(1));

  ASSERT_TRUE(run("UNWIND range(1, 200) AS r CREATE (:Resource {name: r})"));
  ASSERT_TRUE(run("UNWIND range(1, 2000) AS i CREATE (:Task {name: i, duration: 1})"));
  // Builds the graph form at the same size, 2000 tasks over 200 resources, so both forms must
  // outgrow the same budget.
  ASSERT_TRUE(run("CALL gds.graph.project('g', ['Resource', 'Task'], '*', {nodeProperties: ['duration']})"));
  constexpr std::uint64_t kBudget = std::uint64_t{4} << 20;
  const std::string over_budget =
      fmt::format("the statement needs more memory than QDB_QUERY_MAX_MEMORY ({} bytes) allows", kBudget);
  // One budget object serves both texts in turn, so whatever the first failed to give back would
  // show up before the second starts.
  auto budget = std::make_shared<ByteBudget>(kBudget, "QDB_QUERY_MAX_MEMORY");
  // Neither text sets memoryLimitBytes, so the refusal has to come from the statement's budget, as
  // the expected message states.
  for (const std::string& text :
       {map_call(""), std::string("CALL gds.schedule.stats('g', {maxIterations: 0, seedRuns: 1}) YIELD schedule "
                                  "RETURN count(*) AS n")}) {
    auto q = parse_checked_query(text);
    ASSERT_TRUE(q) << text;
    {
      // The control holds for this inner block. Leaving the block drops it together with the
      // refused result, before the budget's use is read.
      const ControlInstall installed(QueryControl::create(std::nullopt, budget));
      const auto r = exec::CypherExecutor().execute_read_only(db(), *q, {});
      ASSERT_FALSE(r) << text;
      EXPECT_EQ(r.error().text(), over_budget) << text;
    }
    // A refused call must return what it had charged before it was stopped, not just the part that
    // failed.
    EXPECT_EQ(budget->used(), 0u) << text;
    // The same text succeeds without the installed control, which shows that the budget was the
    // reason for the refusal and not the query itself.
    const auto alone = run(text);
    ASSERT_TRUE(alone) << text << ": " << alone.error().to_string();
  }
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
