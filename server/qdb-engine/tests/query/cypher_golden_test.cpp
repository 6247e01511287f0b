// Statement texts and the trees they parse to, pinned by the files under
// tests/golden/cypher/. Each case is the statement, a line "----", then the
// tree: one line per clause in debug form, "UNION" or "UNION ALL" between
// the parts, "EXPLAIN" or "PROFILE" first when flagged; or, for a statement
// that fails, "error at <line>:<column>: <message>". Cases are separated by
// blank lines; lines starting with '#' are comments. QDB_UPDATE_GOLDEN=1
// rewrites the expected trees (review the diff before committing it).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "golden_file.h"
#include "query/parser/statement.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

std::string render(std::string_view text) {
  TextPosition at;
  auto q = parse_query(text, at);
  if (!q) return fmt::format("error at {}:{}: {}", at.line, at.column, q.error().text());
  std::string out;
  const auto line = [&](std::string_view s) {
    if (!out.empty()) out += '\n';
    out += s;
  };
  if (q->explain) line("EXPLAIN");
  if (q->profile) line("PROFILE");
  for (const Query* part = &*q; part != nullptr; part = part->union_ ? &*part->union_->next : nullptr) {
    for (const Clause& c : part->clauses) line(debug_string(c));
    if (part->union_) line(part->union_->all ? "UNION ALL" : "UNION");
  }
  return out;
}

struct GoldenCase {
  std::vector<std::string> comments;
  std::string statement;
  std::string expected;
};

std::vector<GoldenCase> read_cases(const std::string& path) {
  std::ifstream f(path);
  std::vector<GoldenCase> cases;
  GoldenCase cur;
  enum { Statement, Expected } state = Statement;
  bool started = false;
  const auto flush = [&] {
    if (started) cases.push_back(std::move(cur));
    cur = GoldenCase{};
    started = false;
    state = Statement;
  };
  std::string line;
  while (std::getline(f, line)) {
    if (state == Statement) {
      if (!started && line.empty()) continue;
      if (!started && line.starts_with("#")) {
        cur.comments.push_back(line);
        continue;
      }
      if (line == "----") {
        state = Expected;
        continue;
      }
      if (started) cur.statement += '\n';
      cur.statement += line;
      started = true;
    } else if (line.empty()) {
      flush();
    } else {
      if (!cur.expected.empty()) cur.expected += '\n';
      cur.expected += line;
    }
  }
  flush();
  return cases;
}

void check_file(const std::string& name) {
  const std::string path = testing::golden_path("cypher/" + name);
  std::vector<GoldenCase> cases = read_cases(path);
  ASSERT_FALSE(cases.empty()) << path;
  const char* update = std::getenv("QDB_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    std::ofstream out(path, std::ios::trunc);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      if (i > 0) out << '\n';
      for (const auto& c : cases[i].comments) out << c << '\n';
      out << cases[i].statement << "\n----\n" << render(cases[i].statement) << '\n';
    }
    return;
  }
  for (const auto& c : cases) EXPECT_EQ(render(c.statement), c.expected) << name << ":\n" << c.statement;
}

class CypherGolden : public ::testing::TestWithParam<const char*> {};

TEST_P(CypherGolden, StatementsParseToTheirTrees) { check_file(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Files, CypherGolden,
                         ::testing::Values("statement.txt", "reading.txt", "updating.txt", "call.txt", "subquery.txt",
                                           "operators.txt", "quantifiers.txt", "schema.txt", "alter_table.txt"),
                         [](const auto& info) {
                           std::string n = info.param;
                           return n.substr(0, n.find('.'));
                         });

}  // namespace
}  // namespace qdb
