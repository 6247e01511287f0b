// Seek planning: the key or index read a WHERE allows for the one table a
// SELECT reads, as the hidden seek and typed calls carry it.
#include <gtest/gtest.h>

#include <string>

#include "query/sql/sql_compile.h"
#include "query/sql/sql_parser.h"
#include "storage/table_schema_codec.h"
#include "store/table_store.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using K = ColumnType::Kind;

Column col(std::string name, ColumnType ty) { return Column{std::move(name), ty, false, {}}; }

// orders (id, kind, ts, other) keyed by id with a local index on (kind, ts);
// pairs (a, b) keyed by (a, b); rows (_row, x) numbered; the type events
// (_row, x, y) with a global index on x and a local one on y.
TableStore store() {
  // Only the schema numbers and index positions made here give the expected calls their meaning,
  // so reordering tables or indexes changes the strings the cases compare.
  TableStore s;
  // ASSERT_TRUE needs a function returning void, which this lambda is and store() is not. A failed
  // definition leaves only the lambda, and store() goes on to the next table.
  const auto define = [&](std::uint32_t n, const TableSchema& t) {
    ASSERT_TRUE(s.apply(Mutation::DefineTableSchema{n, encode_table_schema(t)}, 0).has_value());
  };
  const ColumnType i = ColumnType::of(K::Integer);
  // Key and index columns are positions in the column list: {0} is id and {1, 2} is (kind, ts).
  // Inserting a column before them would silently change what is indexed.
  define(1, TableSchema{{col("id", i), col("kind", ColumnType::string()), col("ts", i), col("other", i)},
                        {0},
                        {IndexDef{"by_kind_ts", {1, 2}, false, false}},
                        {}});
  define(2, TableSchema{{col("a", i), col("b", i)}, {0, 1}, {}, {}});
  define(3, TableSchema{{col("_row", i), col("x", i)}, {0}, {}, {}});
  // by_x comes second in the index list, so a typed read through it carries index 1. The last flag
  // of IndexDef is what sets the global by_x apart from the local by_y.
  define(4, TableSchema{{col("_row", i), col("x", i), col("y", i)},
                        {0},
                        {IndexDef{"by_y", {2}, false, false}, IndexDef{"by_x", {1}, false, true}},
                        {}});
  // The type refers to schema 4, so it comes after that definition. This is an EXPECT because
  // store() returns a value.
  EXPECT_TRUE(s.apply(Mutation::CreateTableType{0, "events", 4}, 0).has_value());
  return s;
}

std::string shown(std::string s) {
  for (std::size_t p; (p = s.find("\\u{1}")) != std::string::npos;) s.replace(p, 5, "^A");
  return s;
}

// The call planned for `WHERE text` over a stored table of the schema, or
// over the type when schema is 0.
std::string plan(const TableStore& tables, std::uint32_t schema, const std::string& where) {
  // The name lookups answer false and the evaluator gives null, so what a case plans comes from
  // the WHERE, the source and the stored schemas.
  auto visible = [](std::string_view) { return false; };
  auto hidden = [](std::string_view) { return false; };
  auto evaluate = [](const Expr&) -> Result<Value> { return Value::null(); };
  SqlServices services{visible, hidden, evaluate, &tables, nullptr};
  SqlCompileContext ctx(services);
  ScopeSource src;
  src.binding = "t";
  Expr rows = typed_scan_call("events");
  // Stored rows arrive through a hidden parameter, so the parameter, its value and its shape are
  // each pushed once, at the same position. The shape names the schema; with schema 0 nothing is
  // injected and rows stays a scan of the type.
  if (schema != 0) {
    ctx.injects.push_back(Inject{"\x01p1", Expr(Expr::Variable{"t"}), true});
    ctx.inject_values.push_back(Value::null());
    ctx.shapes.push_back(SourceShape{SourceShape::Table{schema, {}}});
    rows = Expr(Expr::Param{"\x01p1"});
  }
  ctx.scopes.push_back(ScopeFrame{});
  auto e = parse_sql_expression(where);
  if (!e) return "parse error: " + e.error().text();
  // There are three outcomes: an error, a result holding no call, shown as "none", and a planned
  // call.
  auto r = choose_sql_seek(ctx, *e, src, rows);
  if (!r) return "error: " + r.error().text();
  if (!*r) return "none";
  return shown(debug_string(**r));
}

std::string seek(std::string_view index, std::string_view keys, std::string_view bounds) {
  // Index -1 stands for the table's own key, and 0 or more is a position in the schema's index
  // list. Doubled braces are literal braces for fmt.
  return fmt::format("FunctionCall {{ name: \"^Asql.seek\", args: [Param(\"^Ap1\"), Literal(Int({})), List([{}]), {}], distinct: false }}",
                     index, keys, bounds);
}

TEST(SqlSeekPlanning, KeysIndexesAndBounds) {
  const TableStore tables = store();
  // Bounds are six arguments, three for the lower end and three for the upper: whether it is set,
  // its value, and whether it is inclusive. For `id > 3 AND id <= 9` they are true, 3, false,
  // true, 9, true; here neither end is set.
  const std::string none_bounds =
      "Literal(Bool(false)), Literal(Null), Literal(Bool(false)), Literal(Bool(false)), Literal(Null), "
      "Literal(Bool(false))";
  struct Case {
    std::uint32_t schema;
    std::string where;
    std::string want;
  };
  // An equality plans a seek with the column on either side and in either letter case, but not
  // against another column of the row or under another binding. OR, NOT and <> give none. With `id
  // = 1 AND id = 2` the call carries just the first value, so it can read more rows than the WHERE
  // accepts. A key of two columns needs its first: `b = 1` alone gives none. Neither _row nor the
  // type's local index on y yields a seek.
  const Case cases[] = {
      {1, "id = 1", seek("-1", "List([Literal(Int(1))])", none_bounds)},
      {1, "1 = id", seek("-1", "List([Literal(Int(1))])", none_bounds)},
      {1, "t.ID = 1", seek("-1", "List([Literal(Int(1))])", none_bounds)},
      {1, "id = other", "none"},
      {1, "u.id = 1", "none"},
      {1, "id > 3 AND id <= 9",
       seek("-1", "",
            "Literal(Bool(true)), Literal(Int(3)), Literal(Bool(false)), Literal(Bool(true)), Literal(Int(9)), "
            "Literal(Bool(true))")},
      {1, "3 < id",
       seek("-1", "",
            "Literal(Bool(true)), Literal(Int(3)), Literal(Bool(false)), Literal(Bool(false)), Literal(Null), "
            "Literal(Bool(false))")},
      {1, "id BETWEEN 3 AND 9",
       seek("-1", "",
            "Literal(Bool(true)), Literal(Int(3)), Literal(Bool(true)), Literal(Bool(true)), Literal(Int(9)), "
            "Literal(Bool(true))")},
      {1, "id NOT BETWEEN 3 AND 9", "none"},
      {1, "id IN (1, 2, 3)", seek("-1", "List([Literal(Int(1)), Literal(Int(2)), Literal(Int(3))])", none_bounds)},
      {1, "id IN $ids", seek("-1", "Param(\"ids\")", none_bounds)},
      {1, "id NOT IN (1, 2)", "none"},
      {1, "id = 1 OR id = 2", "none"},
      {1, "id <> 1", "none"},
      {1, "id = 1 AND id = 2", seek("-1", "List([Literal(Int(1))])", none_bounds)},
      // The index on (kind, ts) scores 3 against the key's 2.
      {1, "id = 5 AND ts >= $from AND ts < $to AND kind IN ('a', 'b')",
       seek("0", "List([Literal(String(\"a\")), Literal(String(\"b\"))])",
            "Literal(Bool(true)), Param(\"from\"), Literal(Bool(true)), Literal(Bool(true)), Param(\"to\"), "
            "Literal(Bool(false))")},
      {1, "kind = 'a' AND id = 1", seek("-1", "List([Literal(Int(1))])", none_bounds)},
      {2, "b = 1", "none"},
      {2, "a = 1 AND b = 2", seek("-1", "List([Literal(Int(1))]), List([Literal(Int(2))])", none_bounds)},
      {3, "_row = 5", "none"},
      {0, "x = 1",
       "FunctionCall { name: \"^Asql.typed\", args: [Literal(String(\"events\")), Literal(Int(1)), "
       "List([List([Literal(Int(1))])]), " + none_bounds + "], distinct: false }"},
      {0, "y = 1", "none"},
      {0, "_row = 1", "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(plan(tables, c.schema, c.where), c.want) << c.where;
}

}  // namespace
}  // namespace qdb
