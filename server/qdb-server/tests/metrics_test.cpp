/*
 * Checks the metrics text the server renders: counters, a duration histogram and per-database
 * counts. Each test fills a Metrics object or a stub manager, renders with a given clock value,
 * and reads the text back either through samples() or by direct search where order and escaping
 * matter. Times go in as nanoseconds and come out as seconds.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <map>

namespace qdb::metrics {
namespace QDB_FILE_LOCAL {

// The sample lines of the text, by name and labels.
std::map<std::string, std::string> samples(const std::string& text) {
  // Keyed by name plus labels, so a sample printed twice would collapse into one entry and show up
  // as a wrong size().
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    // The text has to end in a newline: the loop finds each line by the one that closes it.
    const auto end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.starts_with("#")) continue;
    // Splits at the last space, because a label value may itself contain spaces while the number
    // after it does not.
    const auto space = line.rfind(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

TEST(Metrics, FreshServerReadsZero) {
  Metrics m(0);
  // Started at 0 and rendered at 5.5 s, the uptime reads 5: whole seconds, rounded down.
  const auto text = render_metrics(m, {}, 0, 5'500'000'000);
  ASSERT_TRUE(text.starts_with("# HELP qdb_build_info Quarvel DB build information.\n# TYPE qdb_build_info gauge\n"
                               "qdb_build_info{version=\"2.1.5\"} 1\n"));
  // Without databases the family still prints its HELP and TYPE lines, just no samples.
  EXPECT_TRUE(text.ends_with("# HELP qdb_database_relationships Live relationships per database (omitted while the "
                             "database is locked for writing).\n# TYPE qdb_database_relationships gauge\n"));
  const auto s = samples(text);
  EXPECT_EQ(s.at("qdb_uptime_seconds"), "5");
  EXPECT_EQ(s.at("qdb_statements_total{outcome=\"ok\"}"), "0");
  EXPECT_EQ(s.at("qdb_statement_duration_seconds_bucket{le=\"+Inf\"}"), "0");
  EXPECT_EQ(s.at("qdb_statement_duration_seconds_sum"), "0");
  EXPECT_EQ(s.at("qdb_statement_duration_seconds_count"), "0");
  // 32 distinct samples; adding a metric or a bucket means changing this sum.
  EXPECT_EQ(s.size(), 1u + 1 + 5 + 4 + 1 + 15 + 5);
}

TEST(Metrics, StatementsFillTheHistogram) {
  Metrics m(0);
  m.record_statement(Outcome::Ok, 7'000'000);
  m.record_statement(Outcome::Timeout, 12'000'000'000);
  m.record_statement(Outcome::Error, 1'900'000);  // 1.9 ms counts as 1
  // Buckets are cumulative. 7 ms is above 0.005 and first counts in 0.01; 12 s exceeds the 10 s
  // bound and counts only in +Inf.
  const auto s = samples(render_metrics(m, {}, 3, 0));
  EXPECT_EQ(s.at("qdb_statements_total{outcome=\"ok\"}"), "1");
  EXPECT_EQ(s.at("qdb_statements_total{outcome=\"timeout\"}"), "1");
  EXPECT_EQ(s.at("qdb_statements_total{outcome=\"error\"}"), "1");
  EXPECT_EQ(s.at("qdb_statement_duration_seconds_bucket{le=\"0.001\"}"), "1");
  EXPECT_EQ(s.at("qdb_statement_duration_seconds_bucket{le=\"0.005\"}"), "1");
  EXPECT_EQ(s.at("qdb_statement_duration_seconds_bucket{le=\"0.01\"}"), "2");
  EXPECT_EQ(s.at("qdb_statement_duration_seconds_bucket{le=\"10\"}"), "2");
  EXPECT_EQ(s.at("qdb_statement_duration_seconds_bucket{le=\"+Inf\"}"), "3");
  // 0.007 + 12 + 0.0019: the sum keeps the full 1.9 ms, although the bucket choice cut it to 1 ms.
  EXPECT_EQ(s.at("qdb_statement_duration_seconds_sum"), "12.0089");
  EXPECT_EQ(s.at("qdb_statements_running"), "3");
}

// Stub whose database names and counts the test sets directly; the security overrides return fixed
// answers.
struct FixedManager final : server::ManagerAccess {
  std::vector<std::string> names;
  std::map<std::string, DatabaseCounts> open;
  Result<server::Principal> authenticate(std::string_view, std::string_view, std::string_view) override {
    return Unexpected(EngineError::unauthorized("invalid credentials"));
  }
  Result<std::string> home_database(const server::Principal&) override { return std::string("neo4j"); }
  Result<server::SessionUser> session_user(const server::Principal&) override { return server::SessionUser{}; }
  std::string default_database_name() const override { return "neo4j"; }
  Result<> require_privilege(const server::Principal&, std::uint8_t, std::string_view, std::string_view) override {
    return {};
  }
  std::optional<Result<bool>> classify_security_command(std::string_view) override { return std::nullopt; }
  Result<server::SecurityAnswer> run_security_command(const server::Principal&, std::string_view,
                                                      const ValueMap&) override {
    return Unexpected(EngineError::query("no security commands here"));
  }
  std::vector<std::string> list_databases() override { return names; }
  std::optional<DatabaseCounts> try_database_counts(const std::string& name) override {
    auto it = open.find(name);
    // A name that is listed but has no counts plays the database that is locked for writing.
    if (it == open.end()) return std::nullopt;
    return it->second;
  }
};

TEST(Metrics, DatabasesInNameOrderWithEscapedLabels) {
  FixedManager mgr;
  // Given out of order on purpose. Sorting is by byte, so a"q comes before a.b (0x22 is below
  // 0x2E), then b; "locked" yields no counts and is dropped, which leaves 3.
  mgr.names = {"b", "a\"q", "a.b", "locked"};
  mgr.open = {{"b", {"b", 3, 4}}, {"a\"q", {"a\"q", 1, 0}}, {"a.b", {"a.b", 2, 2}}};
  const auto counts = collect_database_counts(mgr);
  ASSERT_EQ(counts.size(), 3u);
  EXPECT_EQ(counts[0].name, "a\"q");
  EXPECT_EQ(counts[1].name, "a.b");
  const auto text = render_metrics(Metrics(0), counts, 0, 0);
  EXPECT_NE(text.find("qdb_database_nodes{database=\"a\\\"q\"} 1\nqdb_database_nodes{database=\"a.b\"} 2\n"
                      "qdb_database_nodes{database=\"b\"} 3\n"),
            std::string::npos);
  EXPECT_EQ(text.find("database=\"locked\""), std::string::npos);
}

}  // namespace
}  // namespace qdb::metrics
