// SQL texts and the trees they parse to, pinned by the files under
// tests/golden/sql/. Each case is the text, a line "----", then the tree's
// diagnostic form, or "error: <message>". statement.txt and change.txt hold
// SQL blocks, expression.txt CHECK and DEFAULT texts. Cases are separated by
// blank lines; lines starting with '#' are comments. tokens.txt holds texts
// and their tokens with byte spans, render.txt expressions and the short
// SQL text they are written back as, compile.txt queries and the Cypher
// clauses they compile to (U+0001 shown as ^A) over a fake outer row. QDB_UPDATE_GOLDEN=1
// rewrites the expected trees (review the diff before committing it).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "golden_file.h"
#include "query/sql/sql_compile.h"
#include "query/sql/sql_parser.h"
#include "table/table_value.h"
#include "value/table_schema.h"
#include "query/sql/sql_render.h"
#include "query/sql/sql_token.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// Each token as Kind(payload)@begin..end, one per line.
std::string render_tokens(const std::string& text) {
  auto r = tokenize_sql(text, true);
  if (!r) return "error: " + r.error().text();
  static constexpr const char* kNames[] = {
      "Word",  "Quoted",  "Str",    "Int", "Float", "Param", "LParen", "RParen", "Comma",
      "Dot",   "Semicolon", "Star", "Plus", "Minus", "Slash", "Percent", "Concat", "Eq",
      "Ne",    "Lt",      "Le",     "Gt",  "Ge",    "DoubleColon", "Eof"};
  std::string out;
  for (std::size_t i = 0; i < r->tokens.size(); ++i) {
    const SqlToken& t = r->tokens[i];
    if (!out.empty()) out += '\n';
    out += kNames[static_cast<int>(t.kind)];
    switch (t.kind) {
      case SqlTokenKind::Word:
      case SqlTokenKind::Quoted:
      case SqlTokenKind::Str:
      case SqlTokenKind::Param: out += "(" + std::string(t.text()) + ")"; break;
      case SqlTokenKind::Int:
      case SqlTokenKind::Float: out += "(" + render_sql_token(t) + ")"; break;
      default: break;
    }
    out += "@" + std::to_string(r->spans[i].begin) + ".." + std::to_string(r->spans[i].end);
  }
  return out;
}

// The outer row of the compile cases: variables c (whose properties hold
// tables and rows), rows, x and the unimported h; parameters since and x.
struct FakeOuter {
  Params params;
  std::map<std::string, Value> values;  // by the debug form of the outer expression

  FakeOuter() {
    params.emplace("since", Value::integer(5));
    params.emplace("x", Value::integer(1));
    const auto table = [](std::vector<std::string> names) {
      auto schema = std::make_shared<TableSchema>();
      for (auto& n : names) {
        schema->columns.push_back(Column{std::move(n), ColumnType::of(ColumnType::Kind::Integer), false, std::nullopt});
      }
      return Value::table(TableVal{DefinedTable{schema}});
    };
    values.emplace(debug_string(Expr(Expr::Variable{"c"})), Value::integer(7));
    values.emplace("Property(Variable(\"c\"), \"orders\")", table({"id", "qty", "cust"}));
    values.emplace("Property(Variable(\"c\"), \"customers\")", table({"id", "name"}));
    values.emplace("Property(Variable(\"c\"), \"items\")", table({"id", "Qty", "qty"}));
    values.emplace("Property(Variable(\"c\"), \"empty\")", Value::list({}));
    values.emplace("Property(Variable(\"c\"), \"name\")", Value::string("ann"));
    std::vector<MapEntry> row;
    row.push_back(MapEntry{"qty", Value::integer(2)});
    row.push_back(MapEntry{"id", Value::integer(1)});
    values.emplace(debug_string(Expr(Expr::Variable{"rows"})), Value::list({Value::map(ValueMap(std::move(row)))}));
  }
};

// The debug form writes U+0001 as \u{1}; the goldens show it as ^A.
std::string show_generated(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 5, "\\u{1}") == 0) {
      out += "^A";
      i += 4;
    } else if (s[i] == '\x01') {
      out += "^A";
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string render_compiled(const std::string& text) {
  auto s = parse_sql_statement(text);
  if (!s) return "error: " + s.error().text();
  const auto* q = std::get_if<sql::Query>(&s->v);
  if (q == nullptr) return "error: not a query";
  FakeOuter outer;
  const auto visible = [](std::string_view n) { return n == "c" || n == "rows" || n == "x"; };
  const auto hidden = [](std::string_view n) { return n == "h"; };
  const auto evaluate = [&](const Expr& e) -> Result<Value> {
    auto it = outer.values.find(debug_string(e));
    if (it == outer.values.end()) return Unexpected(query_error("no value for {}", debug_string(e)));
    return it->second;
  };
  SqlServices services{visible, hidden, evaluate, nullptr, &outer.params};
  SqlCompileContext ctx(services);
  auto r = compile_sql_query(ctx, *q);
  if (!r) return "error: " + show_generated(r.error().text());
  std::string out;
  for (const Clause& c : r->query.clauses) out += show_generated(debug_string(c)) + "\n";
  for (const Inject& i : ctx.injects) out += "inject " + show_generated(debug_string(i)) + "\n";
  for (const SourceShape& sh : ctx.shapes) out += "shape " + debug_string(sh) + "\n";
  for (const auto& [name, is_var] : ctx.resolution) out += "resolution " + name + (is_var ? " variable" : " parameter") + "\n";
  out += "columns";
  for (const std::string& c : r->columns) out += " " + c;
  return out;
}

std::string render(const std::string& file, const std::string& text) {
  if (file == "compile.txt") return render_compiled(text);
  if (file == "tokens.txt") return render_tokens(text);
  if (file == "render.txt") {
    auto e = parse_sql_expression(text);
    if (!e) return "error: " + e.error().text();
    auto t = sql_expr_to_text(*e);
    return t ? *t : "error: " + t.error().text();
  }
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

INSTANTIATE_TEST_SUITE_P(Files, SqlGolden, ::testing::Values("tokens.txt", "compile.txt", "render.txt", "statement.txt", "change.txt", "expression.txt"),
                         [](const auto& info) {
                           std::string n = info.param;
                           return n.substr(0, n.find('.'));
                         });

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
