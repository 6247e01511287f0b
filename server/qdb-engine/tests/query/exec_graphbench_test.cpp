// The graph benchmark's query set answered through the engine: the
// benchmark's own generator writes a small graph, its load statements bring
// it in (batched UNWIND with $rows, as its Bolt runner does), every query
// runs with the benchmark's parameter ids, and the benchmark's oracle checks
// the reduced answers. Needs node and the benchmark folder beside the test
// binary (CMake copies it there); skips itself without either.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "db_test_util.h"
#include "query/exec/statement_entry.h"
#include "query/parser/statement.h"
#include "temp_dir.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// Fields as std::getline finds them: "a,,b" gives three with an empty one in the middle, but
// "a,b," gives only two, since nothing follows the last separator, and an empty line gives none.
std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(line);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  return out;
}

// One query of the plan. read_plan fills it by position, so the order of the members must stay in
// step with the braces there.
struct BenchQuery {
  std::string key, result, text, verify, cleanup;
  bool param = false;
};

// What plan.js printed, sorted by kind of line. The ids are shared: each query with param set runs
// once for every one of them.
struct Plan {
  std::vector<std::string> schema;
  std::string load_persons, load_knows;
  std::vector<BenchQuery> queries;
  std::vector<std::int64_t> ids;
};

// The first field of a line names its kind, and lines of other kinds are passed over. A known kind
// with too few fields throws from at(). A file that can't be opened gives an empty plan, which the
// test's checks on queries and ids catch.
Plan read_plan(const std::string& path) {
  Plan p;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    const auto fields = split(line, '\t');
    if (fields.empty()) continue;
    if (fields[0] == "schema") p.schema.push_back(fields.at(1));
    if (fields[0] == "load_persons") p.load_persons = fields.at(1);
    if (fields[0] == "load_knows") p.load_knows = fields.at(1);
    if (fields[0] == "id") p.ids.push_back(std::stoll(fields.at(1)));
    if (fields[0] == "query") {
      // The file has the param flag as field 3, before the text, while the struct has it last,
      // hence the jump from 2 to 4 and back to 3.
      BenchQuery q{fields.at(1), fields.at(2), fields.at(4), fields.at(5), fields.at(6), fields.at(3) == "1"};
      // A dash stands for no statement. It becomes empty text, which is what the test loop looks
      // at to skip the step.
      if (q.verify == "-") q.verify.clear();
      if (q.cleanup == "-") q.cleanup.clear();
      p.queries.push_back(std::move(q));
    }
  }
  return p;
}

// The CSV rows as maps of the benchmark's columns (all but city integers).
std::vector<Value> read_csv(const std::string& path) {
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);
  const auto header = split(line, ',');
  std::vector<Value> rows;
  while (std::getline(f, line)) {
    const auto cells = split(line, ',');
    std::vector<MapEntry> entries;
    // Stops at the shorter of the two, so a row whose last cell is empty gets a map without that
    // column.
    for (std::size_t i = 0; i < header.size() && i < cells.size(); ++i) {
      Value v = header[i] == "city" ? Value::string(cells[i]) : Value::integer(std::stoll(cells[i]));
      entries.push_back(MapEntry{header[i], std::move(v)});
    }
    rows.push_back(Value::map(ValueMap(std::move(entries))));
  }
  return rows;
}

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

// Kinds other than integer, float and string, such as booleans and lists, come out as null.
std::string json_value(const Value& v) {
  if (v.is(Value::Kind::Int)) return std::to_string(v.as_int());
  if (v.is(Value::Kind::Float)) return fmt::format("{}", v.as_float());
  if (v.is(Value::Kind::String)) return json_string(v.as_string());
  return "null";
}

// The benchmark's reductions of a result (its bench runner's, for Bolt).
std::string reduce(const std::string& mode, const StatementResult& r) {
  const auto col = [&](std::size_t c, const std::vector<Value>& row) { return json_value(row.at(c)); };
  // The first cell of the first row, or null when the query gave no rows.
  if (mode == "scalar") return r.rows.empty() ? "null" : col(0, r.rows[0]);
  // Nothing of the values is kept here; the number of rows goes to the oracle in a field of its
  // own.
  if (mode == "count" || mode == "none") return "null";
  std::vector<std::string> items;
  // Rows (1, 2) and (3, 4) give [[1,2],[3,4]] as pairs, and [1,3] in the modes not named here,
  // which keep the first column only.
  for (const auto& row : r.rows) items.push_back(mode == "pairs" ? "[" + col(0, row) + "," + col(1, row) + "]" : col(0, row));
  return "[" + fmt::format("{}", fmt::join(items, ",")) + "]";
}

// The executor is installed by a free function and not per database, so TearDown takes it out
// again after each test.
class GraphBenchTest : public ::testing::Test {
 protected:
  void SetUp() override { exec::install_cypher_executor(); }
  void TearDown() override { install_statement_executor(nullptr); }

  // A parse error comes back in the same Result as an error of the run, so callers check once.
  Result<StatementResult> run(Database& db, const std::string& text, Params params = {}) {
    Query q = QDB_TRY(parse_checked_query(text));
    return db.run_autocommit(q, params);
  }
};

TEST_F(GraphBenchTest, QuerySetAnswersAsTheOracleSays) {
  const char* over = std::getenv("QDB_GRAPHBENCH_DIR");
  // Made absolute because the path also goes into the node command lines below.
  const std::string gb = std::filesystem::absolute(over ? over : "graphbench").string();
  if (!std::filesystem::exists(gb + "/queries.js")) GTEST_SKIP() << "no graph benchmark folder at " << gb;
  if (std::system("node --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  testing::TempDir dir;
  const std::string data = dir / "data";
  ASSERT_EQ(std::system(fmt::format("node '{}/gen.js' --persons 2000 --knows 12000 --seed 1 --out '{}' > /dev/null",
                                    gb, data).c_str()),
            0);
  const std::string plan_file = dir / "plan.tsv";
  ASSERT_EQ(std::system(fmt::format("node '{}/server/qdb-engine/tests/graphbench/plan.js' '{}' '{}' > '{}'",
                                    QDB_SOURCE_DIR, gb, data, plan_file).c_str()),
            0);
  const Plan plan = read_plan(plan_file);
  // With no queries the loop below would run nothing and send the oracle an empty list; with no
  // ids the queries that take one would be left out.
  ASSERT_FALSE(plan.queries.empty());
  ASSERT_FALSE(plan.ids.empty());

  std::unique_ptr<Database> db = testing::must_open(dir / "db", StorageEngine::Resident);
  ASSERT_TRUE(db);
  for (const std::string& s : plan.schema) ASSERT_TRUE(run(*db, s)) << s;
  const auto load = [&](const std::string& text, const std::vector<Value>& rows) {
    // 12,000 rows go in as 5,000, 5,000 and 2,000; an empty file sends no statement.
    for (std::size_t at = 0; at < rows.size(); at += 5000) {
      const std::size_t end = std::min(rows.size(), at + 5000);
      Params p{{"rows", Value::list(std::vector<Value>(rows.begin() + at, rows.begin() + end))}};
      auto r = run(*db, text, p);
      ASSERT_TRUE(r) << text << ": " << r.error().to_string();
    }
  };
  load(plan.load_persons, read_csv(data + "/persons.csv"));
  load(plan.load_knows, read_csv(data + "/knows.csv"));

  std::vector<std::string> results;
  for (const BenchQuery& q : plan.queries) {
    std::vector<std::optional<std::int64_t>> params;
    if (q.param) {
      params.assign(plan.ids.begin(), plan.ids.end());
    } else {
      // One round without an id, so that a query that takes no parameter still runs once.
      params.push_back(std::nullopt);
    }
    for (const auto& id : params) {
      Params p;
      if (id) p["id"] = Value::integer(*id);
      auto r = run(*db, q.text, p);
      ASSERT_TRUE(r) << q.key << ": " << r.error().to_string();
      std::size_t rows = r->rows.size();
      std::string values = reduce(q.result, *r);
      // With a verify statement the values come from reading the data back, while rows stays the
      // count of the query's own answer. This has to come before the cleanup, which may undo what
      // is being read.
      if (!q.verify.empty()) {
        auto v = run(*db, q.verify);
        ASSERT_TRUE(v) << q.verify << ": " << v.error().to_string();
        values = reduce("scalar", *v);
      }
      // Runs within the round of each id, so the next id doesn't start on what this one left.
      if (!q.cleanup.empty()) {
        ASSERT_TRUE(run(*db, q.cleanup)) << q.cleanup;
      }
      // Doubled braces print one, giving for example
      // {"key":"q","param":{"id":5},"rows":2,"values":[1,3]}.
      results.push_back(fmt::format("{{\"key\":{},\"param\":{},\"rows\":{},\"values\":{}}}", json_string(q.key),
                                    id ? fmt::format("{{\"id\":{}}}", *id) : "null", rows, values));
    }
  }
  const std::string results_file = dir / "results.json";
  {
    // The inner block closes the stream, so the whole file is written before check.js opens it.
    std::ofstream out(results_file);
    out << "[" << fmt::format("{}", fmt::join(results, ",\n")) << "]\n";
  }
  // The exit status of check.js is the verdict on all the results.
  EXPECT_EQ(std::system(fmt::format("node '{}/server/qdb-engine/tests/graphbench/check.js' '{}' '{}' '{}'",
                                    QDB_SOURCE_DIR, gb, data, results_file).c_str()),
            0);
}

}  // namespace
}  // namespace qdb
