// SQL texts and the trees they parse to, pinned by the files under
// tests/golden/sql/. Each case is the text, a line "----", then the tree's
// diagnostic form, or "error: <message>". statement.txt and change.txt hold
// SQL blocks, expression.txt CHECK and DEFAULT texts. Cases are separated by
// blank lines; lines starting with '#' are comments. QDB_UPDATE_GOLDEN=1
// rewrites the expected trees (review the diff before committing it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "golden_file.h"
#include "query/sql/sql_parser.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

std::string render(const std::string& file, const std::string& text) {
  if (file == "expression.txt") {
    auto e = parse_sql_expression(text);
    return e ? sql::debug_string(*e) : "error: " + e.error().text();
  }
  auto s = parse_sql_statement(text);
  return s ? sql::debug_string(*s) : "error: " + s.error().text();
}

struct GoldenCase {
  std::vector<std::string> comments;
  std::string text;
  std::string expected;
};

std::vector<GoldenCase> read_cases(const std::string& path) {
  std::ifstream f(path);
  std::vector<GoldenCase> cases;
  GoldenCase cur;
  bool in_expected = false;
  bool started = false;
  const auto flush = [&] {
    if (started) cases.push_back(std::move(cur));
    cur = GoldenCase{};
    started = false;
    in_expected = false;
  };
  std::string line;
  while (std::getline(f, line)) {
    if (!in_expected) {
      if (!started && line.empty()) continue;
      if (!started && line.starts_with("#")) {
        cur.comments.push_back(line);
      } else if (line == "----") {
        in_expected = true;
      } else {
        if (started) cur.text += '\n';
        cur.text += line;
        started = true;
      }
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

class SqlGolden : public ::testing::TestWithParam<const char*> {};

TEST_P(SqlGolden, TextsParseToTheirTrees) {
  const std::string name = GetParam();
  const std::string path = testing::golden_path("sql/" + name);
  const std::vector<GoldenCase> cases = read_cases(path);
  ASSERT_FALSE(cases.empty()) << path;
  const char* update = std::getenv("QDB_UPDATE_GOLDEN");
  if (update != nullptr && std::string(update) == "1") {
    std::ofstream out(path, std::ios::trunc);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      if (i > 0) out << '\n';
      for (const auto& c : cases[i].comments) out << c << '\n';
      out << cases[i].text << "\n----\n" << render(name, cases[i].text) << '\n';
    }
    return;
  }
  for (const auto& c : cases) EXPECT_EQ(render(name, c.text), c.expected) << name << ":\n" << c.text;
}

INSTANTIATE_TEST_SUITE_P(Files, SqlGolden, ::testing::Values("statement.txt", "change.txt", "expression.txt"),
                         [](const auto& info) {
                           std::string n = info.param;
                           return n.substr(0, n.find('.'));
                         });

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
