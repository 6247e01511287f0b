// The engine's scheduling procedures answered over Bolt by the project's own
// server on 127.0.0.1 (port 0), their results read into schedules the way
// the result pane does, and drawn by the schedule view. A build whose
// engine does not offer the procedures skips.
#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "client/query.h"
#include "imgui_fixture.h"
#include "schedule/builder.h"
#include "schedule/schedule.h"
#include "server/bolt_server.h"
#include "test_server.h"
#include "ui/schedule_view.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

// A seeded model: two resources with windows, three tasks that fit and one
// that cannot.
constexpr std::string_view kModel =
    "{tasks: [{name: 'a', duration: 60, target: 0}, {name: 'b', duration: 30, target: 30}, "
    "{name: 'c', duration: 90, earliest: 100, required: 2}, {name: 'd', duration: 600}], "
    "resources: [{name: 'r1', start: 0, end: 480}, {name: 'r2', windows: [[0, 240], [300, 480]]}], "
    "randomSeed: 7, maxIterations: 50}";

class Solve : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = test::start_test_server();
    ASSERT_TRUE(server_);
    target_ = ServerTarget{test::bolt_url(*server_), "neo4j", "secretpass", std::nullopt};
  }
  // The statement's result; skips the test when the engine has no such
  // procedure.
  std::optional<ClientResult> run(const std::string& statement) {
    auto outcome = run_script(target_, "", statement, {}, [](const std::string&) {});
    if (!outcome && outcome.error().find("ProcedureNotFound") != std::string::npos) return std::nullopt;
    EXPECT_TRUE(outcome) << outcome.error();
    if (!outcome) return ClientResult{};
    return std::move(outcome->result);
  }

  // Draws the set once; the labels the view recorded.
  std::vector<std::string> draw(const ScheduleSet& set) {
    test::ImGuiHarness ui;
    ScheduleViewStates states;
    Outbox out;
    record_widgets(true);
    // The first frame fits; the second draws with the kept range.
    for (int i = 0; i < 2; ++i) {
      out.clear();
      ui.frame([&] { schedule_view(1, 1, set, states, out); });
      for (auto& m : out) {
        if (auto* s = std::get_if<msg::SetScheduleView>(&m)) states[s->tab_id] = s->state;
      }
      if (i == 0) take_drawn_widgets();
    }
    std::vector<std::string> labels;
    for (const auto& w : take_drawn_widgets()) labels.push_back(w.label);
    record_widgets(false);
    return labels;
  }

  std::unique_ptr<server::BoltServer> server_;
  ServerTarget target_;
};

bool has(const std::vector<std::string>& labels, std::string_view want) {
  return std::ranges::find(labels, want) != labels.end();
}

TEST_F(Solve, StatsDocumentBecomesTheSchedule) {
  const auto result = run(fmt::format("CALL qdb.schedule.solve.stats({}) YIELD schedule RETURN schedule", kModel));
  if (!result) GTEST_SKIP() << "this engine has no qdb.schedule.solve.stats";
  const ScheduleSet set = schedule_rows(result->columns, result->rows);
  ASSERT_EQ(set.schedules.size(), 1u);
  const Schedule& s = set.schedules[0];
  EXPECT_EQ(s.title, "Row 1.schedule");
  EXPECT_TRUE(s.from_value);
  ASSERT_EQ(s.timelines.size(), 2u);
  EXPECT_EQ(s.timelines[0].title, "r1");
  EXPECT_EQ(s.items.size(), 3u);
  EXPECT_EQ(s.unassigned, (std::vector<UnassignedTask>{{"d", "NoFittingWindow"}}));
  ASSERT_FALSE(s.objective.empty());
  EXPECT_EQ(s.objective.front().name, "violations");
  for (const auto& item : s.items) EXPECT_FALSE(item.timelines.empty()) << item.label;

  const auto labels = draw(set);
  EXPECT_TRUE(has(labels, "schedule-canvas"));
  EXPECT_TRUE(has(labels, "strong:3 placed"));
  EXPECT_TRUE(has(labels, "group:NoFittingWindow \u00b7 1"));
  EXPECT_TRUE(has(labels, "objective:unassigned=1"));
}

TEST_F(Solve, PlanRowsBecomeOneScheduleByResource) {
  const auto result = run(fmt::format(
      "CALL qdb.schedule.solve({}) YIELD task, resources, start, end, unassignedReason "
      "RETURN task.name AS task, [r IN resources | r.name] AS resources, start, end, unassignedReason",
      kModel));
  if (!result) GTEST_SKIP() << "this engine has no qdb.schedule.solve";
  const ScheduleSet set = schedule_rows(result->columns, result->rows);
  ASSERT_EQ(set.schedules.size(), 1u);
  const Schedule& s = set.schedules[0];
  EXPECT_EQ(s.title, "Rows \u00b7 start \u2192 end by resources");
  std::vector<std::string> lanes;
  for (const auto& t : s.timelines) lanes.push_back(t.title);
  EXPECT_EQ(lanes, (std::vector<std::string>{"r1", "r2"}));
  ASSERT_EQ(s.items.size(), 3u);
  std::size_t on_both = 0;
  for (const auto& item : s.items) on_both += item.timelines.size() == 2;
  EXPECT_EQ(on_both, 1u);  // c needs two resources
  EXPECT_EQ(s.unassigned, (std::vector<UnassignedTask>{{"d", "NoFittingWindow"}}));

  const auto labels = draw(set);
  EXPECT_TRUE(has(labels, "schedule-canvas"));
  EXPECT_TRUE(has(labels, "strong:3 placed"));
}

// The builder's call over nodes, with a seed past a float's three digits:
// the engine takes every key the call writes.
TEST_F(Solve, BuilderCallRunsOverNodes) {
  ASSERT_TRUE(run("CREATE (:Task {name: 'a', duration: 60}), (:Task {name: 'b', duration: 30, priority: 2}), "
                  "(:Task {name: 'c', duration: 900}), (:Resource {name: 'r1', start: 0, end: 480})"));
  BuilderModel m;
  m.search_millis = "50";
  m.random_seed = "1234567";
  m.rules = {BuilderRule{}};
  m.rules[0].amount = "480";
  m.objective = {"unassigned", "violations"};
  const auto result = run(build_solve_call(m));
  if (!result) GTEST_SKIP() << "this engine has no qdb.schedule.solve.stats";
  ASSERT_EQ(result->columns, (std::vector<std::string>{"schedule", "tasksAssigned", "tasksUnassigned"}));
  ASSERT_EQ(result->rows.size(), 1u);
  EXPECT_EQ(result->rows[0][1], BoltValue::integer(2));
  const ScheduleSet set = schedule_rows(result->columns, result->rows);
  ASSERT_EQ(set.schedules.size(), 1u);
  EXPECT_EQ(set.schedules[0].items.size(), 2u);
  EXPECT_EQ(set.schedules[0].unassigned.size(), 1u);
  const auto labels = draw(set);
  EXPECT_TRUE(has(labels, "schedule-canvas"));
  EXPECT_TRUE(has(labels, "strong:2 placed"));

  m.output = BuilderOutput::WriteBookings;
  const auto written = run(build_solve_call(m));
  ASSERT_TRUE(written);
  ASSERT_EQ(written->rows.size(), 1u);
  EXPECT_EQ(written->rows[0][0], BoltValue::integer(2));
  const auto booked = run("MATCH (:Resource)-[b:BOOKED]->(t:Task) RETURN t.name AS n ORDER BY n");
  ASSERT_TRUE(booked);
  EXPECT_EQ(booked->rows.size(), 2u);
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
