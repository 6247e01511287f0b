// query_text_cases.h: statements run end to end through the database's
// autocommit entry, pinned by the files of a folder under tests/golden/. Each
// case is the statement, a line "----", then the result: the column names
// joined by " | ", then one line per row (values as Cypher literals joined by
// " | "); or, for a statement that fails, "error: <message>". Cases are
// separated by blank lines; lines starting with '#' are comments; a case that
// is the single word "restart" closes and reopens the database. Every file
// starts on an empty database of its own. QDB_UPDATE_GOLDEN=1 rewrites the
// expected results (review the diff before committing it).
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "db_test_util.h"
#include "golden_file.h"
#include "query/parser/statement.h"
#include "temp_dir.h"
#include "value/cypher_literal.h"

namespace qdb::testing {

struct TextCase {
  std::vector<std::string> comments;
  std::string statement;
  std::string expected;
};

inline std::vector<TextCase> read_cases(const std::string& path) {
  std::ifstream f(path);
  std::vector<TextCase> cases;
  TextCase cur;
  bool in_expected = false;
  const auto flush = [&] {
    if (!cur.statement.empty()) cases.push_back(cur);
    cur = TextCase{};
    in_expected = false;
  };
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty()) {
      flush();
      continue;
    }
    if (!in_expected && cur.statement.empty() && line[0] == '#') {
      cur.comments.push_back(line);
      continue;
    }
    if (!in_expected && line == "----") {
      in_expected = true;
      continue;
    }
    std::string& into = in_expected ? cur.expected : cur.statement;
    if (!into.empty()) into += '\n';
    into += line;
  }
  flush();
  return cases;
}

inline std::string literal(const Value& v) {
  auto s = cypher_literal(v);
  return s ? *s : "<" + s.error().text() + ">";
}

inline std::string render(Database& db, const std::string& text) {
  auto q = parse_checked_query(text);
  if (!q) return "error: " + q.error().to_string();
  auto r = db.run_autocommit(*q, {});
  if (!r) return "error: " + r.error().to_string();
  std::string out = fmt::format("{}", fmt::join(r->columns, " | "));
  for (const auto& row : r->rows) {
    std::vector<std::string> cells;
    for (const Value& v : row) cells.push_back(literal(v));
    out += "\n" + fmt::format("{}", fmt::join(cells, " | "));
  }
  return out;
}

// Runs every case of one file against a fresh database.
inline void run_query_text_file(const std::string& folder, const std::string& file) {
  const std::string path = golden_path(folder + "/" + file);
  std::vector<TextCase> cases = read_cases(path);
  ASSERT_FALSE(cases.empty()) << path;
  TempDir dir;
  std::unique_ptr<Database> db = must_open(dir / "db", StorageEngine::Resident);
  ASSERT_TRUE(db);
  const bool update = std::getenv("QDB_UPDATE_GOLDEN") != nullptr;
  for (TextCase& c : cases) {
    if (c.statement == "restart") {
      db.reset();
      db = must_open(dir / "db", StorageEngine::Resident);
      ASSERT_TRUE(db);
      continue;
    }
    const std::string got = render(*db, c.statement);
    if (update) {
      c.expected = got;
    } else {
      EXPECT_EQ(got, c.expected) << file << ": " << c.statement;
    }
  }
  if (update) {
    std::ofstream out(path);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      if (i > 0) out << "\n";
      for (const std::string& comment : cases[i].comments) out << comment << "\n";
      out << cases[i].statement << "\n";
      if (cases[i].statement != "restart") out << "----\n" << cases[i].expected << "\n";
    }
  }
}

// The .txt files of a golden folder, sorted.
inline std::vector<std::string> query_text_files(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(golden_path(folder))) {
    if (e.path().extension() == ".txt") out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A test name for a file: its stem with every other byte than a letter or
// digit made '_'.
inline std::string query_text_test_name(const std::string& file) {
  std::string n = file.substr(0, file.size() - 4);
  for (char& ch : n) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return n;
}

}  // namespace qdb::testing
