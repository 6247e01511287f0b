// The database's table operations: rows checked, completed and kept unique;
// tables created, copied, dropped with their property and purged once no
// reader sees them; table types created, changed and dropped.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/tables.h"
#include "db_test_util.h"
#include "storage/storage_meta.h"
#include "store/table_store.h"
#include "temp_dir.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::iv;
using testing::sv;

Column col(std::string name, ColumnType::Kind kind, bool not_null = false, std::optional<Value> def = std::nullopt) {
  return Column{std::move(name), ColumnType::of(kind), not_null, std::move(def)};
}

// (id INTEGER PRIMARY KEY, email STRING UNIQUE, name STRING NOT NULL,
// n INTEGER DEFAULT 7, f FLOAT)
TableSchema people_schema() {
  using K = ColumnType::Kind;
  std::vector<Column> cols = {col("id", K::Integer), col("email", K::String), col("name", K::String, true),
                              col("n", K::Integer, false, iv(7)), col("f", K::Float)};
  const std::vector<std::string> key = {"id"};
  const std::vector<IndexDecl> ix = {IndexDecl{std::nullopt, {"email"}, true, false}};
  auto s = TableSchema::new_(std::move(cols), key, ix, {});
  EXPECT_TRUE(s) << s.error().to_string();
  return *s;
}

TableVal defined(const TableSchema& s) { return TableVal{TableVal::Define{std::make_shared<const TableSchema>(s)}}; }

RowSlots slots(std::vector<std::optional<Value>> v) { return v; }

class TableOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::must_open(tmp_ / "db", StorageEngine::Paged);
    ASSERT_TRUE(db_);
    owner_ = *db_->create_node({"Owner"}, {});
    key_ = *db_->prop_key_or_define("t");
    ASSERT_TRUE(db_->tables().set_table_property(owner_, key_, defined(people_schema())));
  }
  std::uint64_t table_id(NodeId n) {
    auto v = db_->node_property(n, key_);
    EXPECT_TRUE(v && *v && (*v)->is(Value::Kind::Table));
    return std::get<TableVal::Stored>((*v)->as_table().form).id;
  }
  ResolvedTable live() { return *db_->tables().live_table(table_id(owner_)); }
  void insert(std::int64_t id, std::string_view email) {
    Tables t = db_->tables();
    auto row = t.check_row(live(), slots({iv(id), sv(email), sv("x"), std::nullopt, std::nullopt}));
    ASSERT_TRUE(row) << row.error().to_string();
    ASSERT_TRUE(t.put_row(live(), row->values, row->pk));
  }
  testing::TempDir tmp_;
  std::unique_ptr<Database> db_;
  NodeId owner_;
  PropKeyId key_;
};

TEST_F(TableOperationsTest, RowsAreCheckedAndCompleted) {
  const ResolvedTable t = live();
  auto ok = db_->tables().check_row(t, slots({iv(1), Value(), sv("a"), std::nullopt, std::nullopt}));
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ(ok->values[3], iv(7));  // the default
  EXPECT_TRUE(ok->values[4].is_null());

  struct Case {
    RowSlots slots;
    EngineError::Kind kind;
    std::string_view text;
  };
  const Value table = Value::table(defined(people_schema()));
  const Value nan_list = Value::list({Value::float64(std::nan(""))});
  const Case cases[] = {
      {slots({iv(1), sv("a")}), EngineError::Kind::Query, "a row of this table has 5 values, not 2"},
      {slots({iv(1), sv("a"), Value(), std::nullopt, std::nullopt}), EngineError::Kind::Constraint,
       "column `name` is NOT NULL"},
      {slots({iv(1), table, sv("a"), std::nullopt, std::nullopt}), EngineError::Kind::Query,
       "Quarvel.ClientError.Statement.TypeError: column `email` cannot hold this value"},
      {slots({iv(1), nan_list, sv("a"), std::nullopt, std::nullopt}), EngineError::Kind::Query,
       "Quarvel.ClientError.Statement.TypeError: column `email` cannot hold this value"},
      {slots({iv(1), sv("a"), sv("a"), std::nullopt, Value::float64(std::nan(""))}), EngineError::Kind::Query,
       "Quarvel.ClientError.Statement.TypeError: column `f` cannot hold this value"},
  };
  for (const Case& c : cases) {
    auto r = db_->tables().check_row(t, c.slots);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST_F(TableOperationsTest, UniquenessHoldsForKeysAndUniqueIndexes) {
  insert(1, "a@x");
  insert(2, "b@x");
  Tables t = db_->tables();
  const auto conflicts = [&](std::int64_t id, Value email) {
    auto row = t.check_row(live(), slots({iv(id), std::move(email), sv("x"), std::nullopt, std::nullopt}));
    EXPECT_TRUE(row);
    auto c = t.row_conflicts(live(), row->values, row->pk);
    EXPECT_TRUE(c);
    std::vector<std::string> out;
    for (const RowConflict& x : *c) out.push_back(unique_row_error(x, *live().schema));
    return out;
  };
  EXPECT_EQ(conflicts(1, sv("z@x")), std::vector<std::string>{"a row with this primary key (id) already exists"});
  EXPECT_EQ(conflicts(3, sv("a@x")),
            std::vector<std::string>{"a row with these values of `unique_email` already exists"});
  EXPECT_TRUE(conflicts(3, sv("c@x")).empty());
  // NULLs never collide.
  insert(3, "");
  auto null_row = t.check_row(live(), slots({iv(4), Value(), sv("x"), std::nullopt, std::nullopt}));
  ASSERT_TRUE(null_row && t.put_row(live(), null_row->values, null_row->pk));
  auto null_again = t.check_row(live(), slots({iv(5), Value(), sv("x"), std::nullopt, std::nullopt}));
  EXPECT_TRUE(t.row_conflicts(live(), null_again->values, null_again->pk)->empty());

  // Replacing a row with its own values passes; taking another's key or
  // email fails and leaves the rows as they were.
  const std::string pk1 = t.check_row(live(), slots({iv(1), sv("a@x"), sv("x"), std::nullopt, std::nullopt}))->pk;
  EXPECT_TRUE(t.update_row(live(), pk1, slots({iv(1), sv("a@x"), sv("y"), std::nullopt, std::nullopt})));
  auto moved = t.update_row(live(), pk1, slots({iv(2), sv("a@x"), sv("y"), std::nullopt, std::nullopt}));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), EngineError::Kind::Constraint);
  EXPECT_EQ(moved.error().text(), "a row with this primary key (id) already exists");
  auto stolen = t.update_row(live(), pk1, slots({iv(1), sv("b@x"), sv("y"), std::nullopt, std::nullopt}));
  ASSERT_FALSE(stolen);
  EXPECT_EQ(stolen.error().text(), "a row with these values of `unique_email` already exists");
  // A new key moves the row.
  ASSERT_TRUE(t.update_row(live(), pk1, slots({iv(9), sv("a@x"), sv("y"), std::nullopt, std::nullopt})));
  EXPECT_FALSE(*db_->table_store().get_row(live().id, key_view(pk1)));
  EXPECT_EQ(live().record.rows, 4u);
  EXPECT_FALSE(*t.delete_row(live().id, pk1));
}

TEST_F(TableOperationsTest, TablesFollowTheirPropertyAndArePurgedOnceUnseen) {
  insert(1, "a@x");
  insert(2, "b@x");
  const std::uint64_t first = table_id(owner_);
  // The first table of a paged database on disk raises the release the
  // directory needs.
  auto meta = StorageMeta::read(*db_->file_system(), tmp_ / "db");
  ASSERT_TRUE(meta && *meta && (*meta)->minimum_release);
  EXPECT_EQ((*meta)->minimum_release->minor, 1);

  // Assigning the value a property holds changes nothing; assigning it to
  // another node copies the rows into a table of its own.
  const Value held = **db_->node_property(owner_, key_);
  ASSERT_TRUE(db_->set_node_prop(owner_, "t", held));
  EXPECT_EQ(table_id(owner_), first);
  const NodeId other = *db_->create_node({}, {});
  ASSERT_TRUE(db_->set_node_prop(other, "t", held));
  const std::uint64_t copy = table_id(other);
  EXPECT_NE(copy, first);
  EXPECT_EQ(db_->tables().live_table(copy)->record.rows, 2u);
  insert(3, "c@x");
  EXPECT_EQ(db_->tables().live_table(copy)->record.rows, 2u);

  // A reader pinned before the drop keeps the table until it goes.
  const auto [version, handle] = db_->begin_read_snapshot();
  ASSERT_TRUE(db_->remove_node_prop(other, "t"));
  EXPECT_FALSE(db_->tables().live_table(copy));
  EXPECT_TRUE(*db_->table_store().table_by_id(copy));
  db_->snapshots().release(handle);
  (void)version;
  // Overwriting commits, and the purge after it takes both dropped tables.
  ASSERT_TRUE(db_->set_node_prop(owner_, "t", iv(1)));
  EXPECT_FALSE(*db_->table_store().table_by_id(copy));
  EXPECT_FALSE(*db_->table_store().table_by_id(first));
  EXPECT_TRUE(db_->table_store().dropped().empty());

  // Deleting the node drops its table; inside a unit nothing is purged
  // until the unit commits.
  ASSERT_TRUE(db_->tables().set_table_property(owner_, key_, defined(people_schema())));
  const std::uint64_t third = table_id(owner_);
  ASSERT_TRUE(db_->begin_unit());
  ASSERT_TRUE(db_->delete_node(owner_));
  EXPECT_TRUE(db_->table_store().dropped().contains(third));
  ASSERT_TRUE(db_->commit_unit());
  EXPECT_FALSE(*db_->table_store().table_by_id(third));
  // A rolled-back overwrite keeps the table live.
  ASSERT_TRUE(db_->tables().set_table_property(other, key_, defined(people_schema())));
  const std::uint64_t fourth = table_id(other);
  ASSERT_TRUE(db_->begin_unit());
  ASSERT_TRUE(db_->set_node_prop(other, "t", iv(2)));
  ASSERT_TRUE(db_->rollback_unit());
  EXPECT_TRUE(db_->tables().live_table(fourth));
  EXPECT_EQ(table_id(other), fourth);
}

// A drop that a reader kept from its purge at the commit is purged by the
// first commit after a reopen.
TEST_F(TableOperationsTest, ADropLeftByAReaderIsPurgedAfterAReopen) {
  insert(1, "a@x");
  const std::uint64_t first = table_id(owner_);
  const auto [version, handle] = db_->begin_read_snapshot();
  (void)version;
  (void)handle;
  ASSERT_TRUE(db_->set_node_prop(owner_, "t", iv(1)));
  ASSERT_TRUE(db_->table_store().dropped().contains(first));
  db_.reset();
  db_ = testing::must_open(tmp_ / "db", StorageEngine::Paged);
  ASSERT_TRUE(db_);
  EXPECT_TRUE(db_->table_store().dropped().contains(first));
  EXPECT_TRUE(*db_->table_store().table_by_id(first));
  ASSERT_TRUE(db_->create_node({}, {}));
  EXPECT_FALSE(*db_->table_store().table_by_id(first));
  EXPECT_TRUE(db_->table_store().dropped().empty());
}

TEST_F(TableOperationsTest, TableTypesAreCreatedChangedAndDropped) {
  Tables t = db_->tables();
  ASSERT_TRUE(t.create_table_type("Person", people_schema()));
  ASSERT_TRUE(t.create_table_type("person", people_schema()));  // names are case-sensitive
  auto twice = t.create_table_type("Person", people_schema());
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "table type Person already exists");
  EXPECT_EQ(t.table_type_by_name("person")->first, 1u);
  ASSERT_TRUE(t.drop_table_type(1));
  ASSERT_TRUE(t.create_table_type("other", people_schema()));
  EXPECT_EQ(t.table_type_by_name("other")->first, 1u);  // the highest id comes back
  EXPECT_EQ(t.table_type_by_name("nope").error().text(), "there is no table type `nope`");
  EXPECT_EQ(t.drop_table_type(7).error().text(), "table type 7 does not exist");

  // Two tables of the type; one of them dropped while a reader holds it.
  const NodeId a = *db_->create_node({}, {});
  const NodeId b = *db_->create_node({}, {});
  ASSERT_TRUE(t.set_table_property(a, key_, TableVal{TableVal::OfType{"Person"}}));
  ASSERT_TRUE(t.set_table_property(b, key_, TableVal{TableVal::OfType{"Person"}}));
  const std::uint64_t ta = table_id(a);
  const std::uint64_t tb = table_id(b);
  EXPECT_EQ(t.live_tables_of_type(0)->size(), 2u);
  const auto [version, handle] = db_->begin_read_snapshot();
  (void)version;
  ASSERT_TRUE(db_->remove_node_prop(b, "t"));
  const std::uint32_t old_number = db_->table_store().types().at(0).schema;

  // A new column: the live table follows the type, the dropped one keeps
  // the schema its rows were written under and leaves the type.
  TableSchema wider = people_schema();
  wider.columns.push_back(col("extra", ColumnType::Kind::String));
  ASSERT_TRUE(t.alter_table_type(0, wider, std::nullopt));
  EXPECT_EQ(t.live_table(ta)->schema->columns.size(), 6u);
  const TableRecord dropped = **db_->table_store().table_by_id(tb);
  EXPECT_FALSE(dropped.table_type);
  EXPECT_EQ(dropped.schema, old_number);
  db_->snapshots().release(handle);

  // Dropping the type detaches its tables, which keep their columns.
  ASSERT_TRUE(t.drop_table_type(0));
  const ResolvedTable after = *t.live_table(ta);
  EXPECT_FALSE(after.record.table_type);
  EXPECT_EQ(after.schema->columns.size(), 6u);
  EXPECT_FALSE(after.type_name);
}

TEST_F(TableOperationsTest, SchemaChangesRewriteRowsOnlyWhenTypesChange) {
  const TableSchema s = people_schema();
  TableSchema renamed_type = s;
  renamed_type.columns[0].ty = ColumnType::of(ColumnType::Kind::String);
  TableSchema kept_plus = s;
  kept_plus.columns.push_back(col("extra", ColumnType::Kind::String));
  TableSchema kept_changed = s;
  kept_changed.columns[3].ty = ColumnType::of(ColumnType::Kind::String);
  EXPECT_FALSE(schema_change_rewrites_rows(s, s));
  EXPECT_FALSE(schema_change_rewrites_rows(s, kept_plus));
  EXPECT_TRUE(schema_change_rewrites_rows(s, renamed_type));
  EXPECT_TRUE(schema_change_rewrites_rows(s, kept_changed));

  // A key type change rewrites: two rows that now share a key collide.
  insert(1, "a@x");
  insert(2, "b@x");
  Tables t = db_->tables();
  const ResolvedTable before = live();
  SchemaRowList rows;
  for (std::int64_t id : {1, 2}) {
    const auto row = t.check_row(before, slots({iv(id), sv("?"), sv("x"), std::nullopt, std::nullopt}));
    rows.emplace_back(row->pk, std::vector<Value>{sv("same"), sv(id == 1 ? "a@x" : "b@x"), sv("x"), iv(7), Value()});
  }
  ASSERT_TRUE(db_->begin_unit());
  auto r = t.set_table_schema(before.id, renamed_type, std::nullopt, rows);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "a row with this primary key (id) already exists");
  ASSERT_TRUE(db_->rollback_unit());
  EXPECT_EQ(live().record.rows, 2u);
  EXPECT_EQ(live().schema_number, before.schema_number);
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
