// The table functions of Cypher and the row sources of compiled SQL: key and
// index seeks with their argument layout, reads over a table type, the list
// limit of a table turned into a list and UNWIND, which has none.
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/read_versions.h"
#include "db/tables.h"
#include "db_test_util.h"
#include "query/exec/statement_entry.h"
#include "query/exec/table_seeks.h"
#include "query/exec/table_values.h"
#include "query/parser/statement.h"
#include "temp_dir.h"
#include "test_seed.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::iv;
using testing::sv;

// The hex escape stops at the `s`, which is no hex digit, so each name is the byte 1 followed by
// plain text. The same prefix is spelled out in the `sql.owner` calls below.
const std::string kSeek = "\x01sql.seek";
const std::string kTyped = "\x01sql.typed";

Value nul() { return Value(); }
Value list(std::vector<Value> v) { return Value::list(std::move(v)); }

// (id INTEGER PRIMARY KEY, grp INTEGER, name STRING, INDEX (grp)); with
// `global` the index spans a table type.
TableSchema item_schema(bool global) {
  using K = ColumnType::Kind;
  // The order matters: rows are given as {id, grp, name}, and an index names its columns by
  // position, so name is column 2.
  std::vector<Column> cols = {{"id", ColumnType::of(K::Integer), false, {}},
                              {"grp", ColumnType::of(K::Integer), false, {}},
                              {"name", ColumnType::of(K::String), false, {}}};
  const std::vector<std::string> key = {"id"};
  const std::vector<IndexDecl> ix = {IndexDecl{std::nullopt, {"grp"}, false, global}};
  TableSchema s = *TableSchema::new_(std::move(cols), key, ix, {});
  // The flag is written on the built schema too, so an index spanning the type does not depend on
  // what `new_` takes over from the declaration.
  s.indexes[0].global = global;
  return s;
}

// The seven arguments after the ordinal.
std::vector<Value> seek_args(Value source, std::int64_t ordinal, Value prefix, std::optional<Value> lower = {},
                             bool lower_inclusive = true, std::optional<Value> upper = {},
                             bool upper_inclusive = true) {
  // Each bound travels as three values: whether it is present, its value, whether it is inclusive.
  // Presence needs its own flag because a null bound differs from none: a lower bound of null
  // matches no row, while an absent one leaves that end open.
  return {std::move(source), iv(ordinal),       std::move(prefix),        Value::boolean(lower.has_value()),
          lower.value_or(nul()), Value::boolean(lower_inclusive), Value::boolean(upper.has_value()),
          upper.value_or(nul()), Value::boolean(upper_inclusive)};
}

// Joins one column of the rows with commas, in the order they came, so a comparison checks order
// as well as content. An empty list gives "", a row without the column gives "?", and a value that
// is no list gives text that no expected string equals.
std::string ids_of(const Value& rows, std::string_view key = "id") {
  if (!rows.is(Value::Kind::List)) return "not a list: " + rows.to_text();
  std::string out;
  for (const Value& r : rows.as_list()) {
    const Value* v = r.as_map().find(key);
    out += (out.empty() ? "" : ",") + (v ? v->to_text() : std::string("?"));
  }
  return out;
}

class TableFunctionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exec::install_cypher_executor();
    db_ = testing::must_open(tmp_ / "db", StorageEngine::Resident);
    ASSERT_TRUE(db_);
    // Every table in these tests is held under the property `t`, which is why the statements below
    // read `n.t`.
    key_ = *db_->prop_key_or_define("t");
  }
  // The executor is installed outside the fixture object, so it is removed here or it would stay
  // in place for the next test.
  void TearDown() override { install_statement_executor(nullptr); }

  // A node holding a new table of the value, with rows id 1..n, grp id % 4.
  Value table_with_rows(const TableVal& value, std::int64_t n, std::string_view label = "Owner") {
    const NodeId node = *db_->create_node({std::string(label)}, {});
    EXPECT_TRUE(db_->tables().set_table_property(node, key_, value));
    // The property is read back because the value passed in may only define a table or name its
    // type. What the node holds is the stored form, which carries the table id; `std::get` throws
    // if it has another form.
    const Value held = **db_->node_property(node, key_);
    const auto id = std::get<TableVal::Stored>(held.as_table().form).id;
    // All rows go into one unit, committed after the loop. With n = 0 the unit is empty and the
    // table stays without rows.
    EXPECT_TRUE(db_->begin_unit());
    for (std::int64_t i = 1; i <= n; ++i) {
      const ResolvedTable t = *db_->tables().live_table(id);
      // With n = 20, grp 1 gets the ids 1, 5, 9, 13, 17 and grp 0 gets 4, 8, 12, 16, 20. The names
      // n1, n2 and so on are distinct.
      auto row = db_->tables().check_row(t, {iv(i), iv(i % 4), sv("n" + std::to_string(i))});
      EXPECT_TRUE(row) << row.error().to_string();
      EXPECT_TRUE(db_->tables().put_row(t, row->values, row->pk));
    }
    EXPECT_TRUE(db_->commit_unit());
    return held;
  }
  Result<Value> call(const std::string& name, std::vector<Value> args) {
    // The result has two layers: an error from the function, and an empty optional when no
    // function answers to the name. Both become an error here, so a caller has one thing to check.
    auto r = exec::call_table_function(exec::TxView(*db_), name, args);
    if (!r) return Unexpected(std::move(r.error()));
    if (!*r) return Unexpected(EngineError::query("not answered"));
    return std::move(**r);
  }
  // Failures come back as text in place of rows, so one string comparison covers both. Every cell
  // ends in a semicolon and rows are not set apart: one row of 21 and 21 reads "21;21;", and a
  // statement without rows gives "".
  std::string run(const std::string& text) {
    auto q = parse_checked_query(text);
    if (!q) return "parse: " + q.error().to_string();
    auto r = db_->run_autocommit(*q, {});
    if (!r) return r.error().text();
    std::string out;
    for (const auto& row : r->rows) {
      for (const Value& v : row) out += v.to_text() + ";";
    }
    return out;
  }
  // Members are destroyed in reverse order, so the database closes before its directory is
  // removed. Swapping the two declarations would break that.
  testing::TempDir tmp_;
  std::unique_ptr<Database> db_;
  PropKeyId key_;
};

TEST_F(TableFunctionsTest, SeeksReadTheKeyRangesTheyAreGiven) {
  const Value t = table_with_rows(TableVal{TableVal::Define{std::make_shared<const TableSchema>(item_schema(false))}}, 20);
  const std::string all = "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20";
  struct Case {
    std::vector<Value> args;
    std::string want;
  };
  // Ordinal -1 seeks the primary key and 0 the first index. The prefix holds one list of candidate
  // values per leading key column. Candidates are deduplicated and answered in key order, and null
  // matches nothing: {7, 3, 3, null} gives 3,7. On grp, {3, 0} gives the rows of group 0 first,
  // then those of group 3, by id within each group.
  const Case cases[] = {
      {seek_args(t, -1, list({list({iv(5)})})), "5"},
      {seek_args(t, -1, list({list({iv(7), iv(3), iv(3), nul()})})), "3,7"},
      {seek_args(t, -1, list({list({nul()})})), ""},
      {seek_args(t, -1, list({nul()})), ""},
      {seek_args(t, -1, list({list({Value::float64(1.5)})})), all},  // cannot seek: every row
      {seek_args(t, -1, list({list({Value::float64(4.0)})})), all},  // a FLOAT is no INTEGER key
      {seek_args(t, -1, list({}), iv(5), true, iv(8), false), "5,6,7"},
      {seek_args(t, -1, list({}), iv(5), false, iv(8), true), "6,7,8"},
      {seek_args(t, -1, list({}), std::nullopt, true, iv(2), true), "1,2"},
      {seek_args(t, -1, list({}), nul(), true), ""},
      {seek_args(t, -1, list({list({iv(5)})}), iv(1), true), all},  // a bound past the key: every row
      {seek_args(t, 0, list({list({iv(2)})})), "2,6,10,14,18"},
      {seek_args(t, 0, list({list({iv(3), iv(0)})})), "4,8,12,16,20,3,7,11,15,19"},
      {seek_args(t, 0, list({}), iv(3), true), "3,7,11,15,19"},
      {seek_args(t, 0, list({}), iv(0), false, iv(2), false), "1,5,9,13,17"},
      {seek_args(t, 5, list({list({iv(2)})})), all},  // no such index: every row
      {seek_args(nul(), -1, list({})), ""},
      {seek_args(Value::table(TableVal{TableVal::Define{std::make_shared<const TableSchema>(item_schema(false))}}),
                 -1, list({})),
       ""},
  };
  // Cases that cannot seek still succeed with all twenty rows, so the error check passes for them
  // too and only the ids tell them apart.
  for (const Case& c : cases) {
    auto r = call(kSeek, c.args);
    ASSERT_TRUE(r) << c.want << ": " << r.error().to_string();
    EXPECT_EQ(ids_of(*r), c.want) << Value::list(c.args).to_text();
  }
  // A list of rows passes through unchanged.
  const Value rows = list({Value::map(ValueMap({{"id", iv(1)}}))});
  // The source is already a list here, so neither ordinal nor prefix is applied to it.
  EXPECT_EQ(*call(kSeek, seek_args(rows, -1, list({}))), rows);
  // An IN list of 101 values on each of two key columns exceeds the prefix cap.
  std::vector<Value> many;
  // Two columns with 101 candidates each combine to 101 * 101 = 10201 prefixes. The decoder must
  // answer `CannotSeek`, which is a successful result and not an error.
  for (int i = 0; i < 101; ++i) many.push_back(iv(i));
  // The decoder takes the seven arguments without source and ordinal, plus the types of the key
  // columns, so it can be tested without a table.
  auto capped = exec::decode_seek_ranges(std::vector<Value>{list({list(many), list(many)}), Value::boolean(false), nul(),
                                                            Value::boolean(false), Value::boolean(false), nul(),
                                                            Value::boolean(false)},
                                         std::vector<ColumnType>(2, ColumnType::of(ColumnType::Kind::Integer)), "x");
  ASSERT_TRUE(capped);
  EXPECT_TRUE(std::holds_alternative<exec::CannotSeek>(*capped));
  // One candidate less on each column gives 100 * 100 = 10000 prefixes, which is still accepted.
  // The two checks together pin the cap to the exact side of the boundary.
  many.pop_back();
  auto hundred = exec::decode_seek_ranges(std::vector<Value>{list({list(many), list(many)}), Value::boolean(false), nul(),
                                                             Value::boolean(false), Value::boolean(false), nul(),
                                                             Value::boolean(false)},
                                          std::vector<ColumnType>(2, ColumnType::of(ColumnType::Kind::Integer)), "x");
  ASSERT_TRUE(hundred && std::holds_alternative<exec::SeekRanges>(*hundred));
  EXPECT_EQ(std::get<exec::SeekRanges>(*hundred).prefixes.size(), 10000u);

  // Wrong shapes are errors, unlike values that merely cannot seek: no ordinal, an ordinal that is
  // a string, too few arguments, and a prefix that is no list.
  for (const auto& bad : {std::vector<Value>{t}, std::vector<Value>{t, sv("0")}, std::vector<Value>{t, iv(-1), list({})},
                          seek_args(t, -1, iv(1))}) {
    auto r = call(kSeek, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "SQL: internal: a malformed seek");
  }
}

TEST_F(TableFunctionsTest, TypedReadsSeeTheLiveTablesOfTheType) {
  // The type must exist before a node can hold a table of it. Its index on grp spans the tables of
  // the type, which is what the ordinal 0 reads below go through.
  ASSERT_TRUE(db_->tables().create_table_type("Item", item_schema(true)));
  const TableVal of_type{TableVal::OfType{"Item"}};
  // The owners are the first three nodes of a fresh database, so A, B and C have the ids 0, 1 and
  // 2, as the owner column shows.
  table_with_rows(of_type, 3, "A");
  table_with_rows(of_type, 2, "B");
  table_with_rows(of_type, 4, "C");
  // C's table is dropped; a reader keeps its rows from the purge.
  const auto [version, handle] = db_->read_versions().begin_read_snapshot();
  (void)version;
  // Overwriting the property drops C's table. The snapshot is opened first, so the dropped rows
  // are still in the store when the type is read, and the read itself has to leave them out.
  ASSERT_EQ(run("MATCH (c:C) SET c.t = 1"), "");
  // Renders the ids and the owning node of each row side by side, because ids repeat between the
  // tables of a type.
  const auto typed = [&](std::int64_t ordinal, Value prefix) {
    std::vector<Value> args = seek_args(sv("Item"), ordinal, std::move(prefix));
    auto r = call(kTyped, std::move(args));
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? ids_of(*r) + " owners " + ids_of(*r, exec::kOwnerKey) : std::string();
  };
  // Tables come one after the other: ids 1 to 3 of owner 0, then 1 and 2 of owner 1. Owner 2 must
  // not appear.
  EXPECT_EQ(typed(-1, list({})), "1,2,3,1,2 owners 0,0,0,1,1");
  // In both live tables only the row with id 1 has grp 1, so the index gives one row per owner.
  EXPECT_EQ(typed(0, list({list({iv(1)})})), "1,1 owners 0,1");
  EXPECT_EQ(typed(0, list({list({nul()})})), " owners ");
  // The handle is released only after the typed reads, since the dropped rows have to stay in the
  // store until then.
  db_->snapshots().release(handle);

  auto unknown = call(kTyped, seek_args(sv("Nope"), -1, list({})));
  EXPECT_EQ(unknown.error().text(), "there is no table type `Nope`");
  auto bad = call(kTyped, {iv(1), iv(-1)});
  EXPECT_EQ(bad.error().text(), "SQL: internal: a malformed type read");
  // The owner of a typed row is its node as a map.
  auto owner = call("\x01sql.owner", {iv(1)});
  ASSERT_TRUE(owner) << owner.error().to_string();
  EXPECT_TRUE(owner->as_map().find("_id") != nullptr);
  // An id of the wrong type gives null, not an error.
  EXPECT_TRUE(call("\x01sql.owner", {sv("1")})->is_null());
}

TEST_F(TableFunctionsTest, ListsOfATableStopAtTheLimitAndUnwindDoesNot) {
  const std::uint64_t limit = table_max_list_rows();
  // The test writes about twice the limit in rows, so a large setting is refused at once.
  ASSERT_LE(limit, 20000u) << "QDB_TABLE_MAX_LIST_ROWS is set too high for this test";
  const auto schema = std::make_shared<const TableSchema>(item_schema(false));
  // One table sits exactly at the limit and one a single row past it, so an off-by-one in either
  // direction shows.
  const Value at = table_with_rows(TableVal{TableVal::Define{schema}}, static_cast<std::int64_t>(limit), "At");
  const Value over = table_with_rows(TableVal{TableVal::Define{schema}}, static_cast<std::int64_t>(limit) + 1, "Over");
  const exec::TxView view(*db_);
  auto fits = exec::table_to_list(view, at);
  ASSERT_TRUE(fits) << fits.error().to_string();
  EXPECT_EQ(fits->as_list().size(), limit);
  auto refused = exec::table_to_list(view, over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            fmt::format("Quarvel.ClientError.Statement.TableTooLarge: the table has {} rows, more than the {} a list "
                        "may hold; read it with SQL (`SQL {{ SELECT \u2026 LIMIT n }}`), `UNWIND`, or `sql.page`",
                        limit + 1, limit));
  // The ids run from 1 without gaps, so count and maximum agree only if no row was lost at the
  // end.
  EXPECT_EQ(run("MATCH (n:Over) UNWIND n.t AS r RETURN count(r), max(r.id)"),
            fmt::format("{};{};", limit + 1, limit + 1));
  EXPECT_EQ(run("MATCH (n:Over) UNWIND n.t AS r WITH r LIMIT 2 RETURN collect(r.id)"), "[1, 2];");
  // The clauses after UNWIND may write to the table store while it reads.
  EXPECT_EQ(run("MATCH (n:Over) UNWIND n.t AS r WITH r WHERE r.id % 1000 = 0 MATCH (m:At) "
                "SET m.u = TABLE (a INTEGER) RETURN count(*)"),
            fmt::format("{};", (limit + 1) / 1000));
  // Only the first element is asked for, but the comprehension needs the table as a list, so the
  // limit applies and the error text is the same.
  EXPECT_EQ(run("MATCH (n:Over) RETURN [x IN n.t | x.id][0]"), refused.error().text());
  EXPECT_EQ(run("MATCH (n:Over) RETURN size(n.t)"), fmt::format("{};", limit + 1));
  // The summary counts the rows without listing them.
  const Value summary = exec::resolve_tables(view, list({over}));
  EXPECT_EQ(*summary.as_list()[0].as_map().find("rows"), iv(static_cast<std::int64_t>(limit) + 1));
}

TEST_F(TableFunctionsTest, ATableDeepInALargeResultLeavesAsItsSummary) {
  const auto schema = std::make_shared<const TableSchema>(item_schema(false));
  (void)table_with_rows(TableVal{TableVal::Define{schema}}, 3);
  // Enough rows to be looked over in parts; the one table sits in a late one.
  auto q = parse_checked_query(
      "UNWIND range(1, 20000) AS i MATCH (n:Owner) RETURN i, CASE WHEN i = 19000 THEN [n.t] ELSE null END AS t");
  // The label matches one node, so the MATCH keeps the 20000 rows. The table is wrapped in a list,
  // so finding it means looking inside the cell and not only at its kind.
  ASSERT_TRUE(q);
  auto r = db_->run_autocommit(*q, {});
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->rows.size(), 20000u);
  for (std::size_t i = 0; i < r->rows.size(); ++i) {
    const Value& t = r->rows[i][1];
    // The row is recognised by its value of i, not by its position, so the check makes no
    // assumption about row order.
    if (r->rows[i][0] != iv(19000)) {
      ASSERT_TRUE(t.is_null()) << i;
      continue;
    }
    ASSERT_TRUE(t.is(Value::Kind::List));
    ASSERT_TRUE(t.as_list()[0].is(Value::Kind::Map)) << t.to_text();
    EXPECT_EQ(*t.as_list()[0].as_map().find("rows"), iv(3));
  }
}

TEST_F(TableFunctionsTest, SourceSchemasNameTheUserColumns) {
  const Value stored = table_with_rows(TableVal{TableVal::Define{std::make_shared<const TableSchema>(item_schema(false))}}, 1);
  const exec::TxView view(*db_);
  const auto s = exec::table_source_schema(view, stored.as_table());
  ASSERT_TRUE(s) << s.error().to_string();
  // The user's columns appear alone and in declaration order.
  EXPECT_EQ(s->columns, (std::vector<std::string>{"id", "grp", "name"}));
  EXPECT_TRUE(s->stored);
  EXPECT_EQ(s->schema_number, std::get<TableVal::Stored>(stored.as_table().form).schema);
  std::vector<Column> cols = {{"a", ColumnType::of(ColumnType::Kind::Integer), false, {}}};
  const auto numbered = std::make_shared<const TableSchema>(*TableSchema::new_(std::move(cols), {}, {}, {}));
  // A table that is only defined has columns but no stored schema, so its schema number is 0.
  const auto d = exec::table_source_schema(view, TableVal{TableVal::Define{numbered}});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->columns, std::vector<std::string>{"a"});
  EXPECT_FALSE(d->stored);
  EXPECT_EQ(d->schema_number, 0u);
  EXPECT_EQ(exec::table_source_schema(view, TableVal{TableVal::OfType{"Nope"}}).error().text(),
            "there is no table type `Nope`");
}

// Seeded writes, replacements, deletes and rolled-back units on a table with
// a UNIQUE index, against a map of its rows: every conflict the table finds
// is one the model has, and key and index seeks answer the model's rows.
TEST_F(TableFunctionsTest, RowOperationsAndSeeksMatchAModel) {
  // The seed is part of every failure message, so a failing run can be repeated with the same
  // sequence of operations.
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE("QDB_TEST_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const Value table = table_with_rows(TableVal{TableVal::Define{std::make_shared<const TableSchema>(item_schema(false))}}, 0);
  const auto id = std::get<TableVal::Stored>(table.as_table().form).id;
  // id -> (grp, name); names are unique among rows, grp is indexed.
  std::map<std::int64_t, std::pair<std::int64_t, std::string>> model;
  // `except` is the key of a row that may keep its own name when it is replaced. Inserts pass -1,
  // which is never a key because keys run from 0 to 29.
  const auto name_taken = [&](const std::string& name, std::int64_t except) {
    for (const auto& [k, v] : model) {
      if (k != except && v.second == name) return true;
    }
    return false;
  };
  // The schema's index is not unique; a unique one on name is added here.
  TableSchema unique = item_schema(false);
  // Column position 2 is name. The index is appended, so grp stays ordinal 0 and this one becomes
  // ordinal 1 in the seeks below.
  unique.indexes.push_back(IndexDef{"unique_name", {2}, true, false});
  ASSERT_TRUE(db_->tables().set_table_schema(id, unique, std::nullopt, std::nullopt));
  for (int step = 0; step < 400; ++step) {
    // The ranges are small on purpose of collision: 30 keys and 25 names over 400 steps make taken
    // keys and taken names frequent. As names are unique, the table never holds more than 25 rows.
    const std::int64_t k = static_cast<std::int64_t>(rng() % 30);
    const std::int64_t grp = static_cast<std::int64_t>(rng() % 4);
    const std::string name = "n" + std::to_string(rng() % 25);
    const bool in_rolled_back_unit = rng() % 5 == 0;
    if (in_rolled_back_unit) {
      ASSERT_TRUE(db_->begin_unit());
    }
    const ResolvedTable t = *db_->tables().live_table(id);
    const CheckedRow row = *db_->tables().check_row(t, {iv(k), iv(grp), sv(name)});
    // The copy is taken before the operation, so a rolled-back unit can put the model back to
    // where the table should be.
    auto saved = model;
    switch (rng() % 3) {
      case 0: {  // insert when nothing collides
        const auto conflicts = *db_->tables().row_conflicts(t, row.values, row.pk);
        // A conflict is expected exactly when the key or the name is taken.
        EXPECT_EQ(conflicts.empty(), !model.contains(k) && !name_taken(name, -1)) << "step " << step;
        if (conflicts.empty()) {
          ASSERT_TRUE(db_->tables().put_row(t, row.values, row.pk));
          model[k] = {grp, name};
        }
        break;
      }
      case 1: {  // replace an existing row, possibly under a new key
        // Without rows there is nothing to pick, and the modulo below would divide by zero.
        if (model.empty()) break;
        auto it = model.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(rng() % model.size()));
        const std::int64_t old = it->first;
        // Only the encoded key of this row is used. It follows from the id, so grp and name are
        // fillers.
        const CheckedRow old_row = *db_->tables().check_row(t, {iv(old), iv(0), sv("?")});
        // Keeping its own key or its own name is no conflict for a row; taking those of another
        // row is.
        const bool ok = (k == old || !model.contains(k)) && !name_taken(name, old);
        auto r = db_->tables().update_row(t, old_row.pk, {iv(k), iv(grp), sv(name)});
        EXPECT_EQ(r.has_value(), ok) << "step " << step << (r ? "" : ": " + r.error().to_string());
        if (r) {
          // The old key is erased first. In the other order, a replacement that keeps its key
          // would erase the row just written.
          model.erase(old);
          model[k] = {grp, name};
        }
        break;
      }
      default: {
        auto r = db_->tables().delete_row(id, row.pk);
        ASSERT_TRUE(r);
        // The call reports whether a row was there; `erase` on the model returns 1 in just that
        // case.
        EXPECT_EQ(*r, model.erase(k) == 1) << "step " << step;
      }
    }
    if (in_rolled_back_unit) {
      ASSERT_TRUE(db_->rollback_unit());
      model = std::move(saved);
    }
    // The full comparison runs at steps 39, 79 and so on up to 399, ten times, after a rollback
    // has been applied to both sides.
    if (step % 40 != 39) continue;
    std::string want_all;
    std::map<std::int64_t, std::string> by_grp;
    // The map iterates by ascending key, which is the order a seek is expected to answer in, both
    // for the whole table and within one group.
    for (const auto& [key, v] : model) {
      want_all += (want_all.empty() ? "" : ",") + std::to_string(key);
      by_grp[v.first] += (by_grp[v.first].empty() ? "" : ",") + std::to_string(key);
    }
    EXPECT_EQ(ids_of(*call(kSeek, seek_args(table, -1, list({})))), want_all) << "step " << step;
    for (std::int64_t g = 0; g < 4; ++g) {
      // For a group without rows `by_grp[g]` creates an empty string, which matches the empty
      // answer of the seek.
      EXPECT_EQ(ids_of(*call(kSeek, seek_args(table, 0, list({list({iv(g)})})))), by_grp[g]) << "group " << g;
    }
    for (const auto& [key, v] : model) {
      EXPECT_EQ(ids_of(*call(kSeek, seek_args(table, 1, list({list({sv(v.second)})})))), std::to_string(key));
    }
    // The row count kept in the table record has to follow inserts, deletes and rollbacks as well.
    EXPECT_EQ(db_->tables().live_table(id)->record.rows, model.size());
  }
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
