// The database's table operations: rows checked, completed and kept unique;
// tables created, copied, dropped with their property and purged once no
// reader sees them; table types created, changed and dropped.
#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/read_versions.h"
#include "db/tables.h"
#include "db_test_util.h"
#include "query/exec/stored_tables.h"
#include "storage/fault_fs.h"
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
  const auto [version, handle] = db_->read_versions().begin_read_snapshot();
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
  const auto [version, handle] = db_->read_versions().begin_read_snapshot();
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
  const auto [version, handle] = db_->read_versions().begin_read_snapshot();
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

// Every string of the table store: rows, index entries, records, schemas.
std::vector<std::string> store_strings(const Database& db) {
  std::vector<std::string> out;
  auto r = db.table_store().scan_all([&](KeyView k) {
    out.emplace_back(reinterpret_cast<const char*>(k.data()), k.size());
    return true;
  });
  EXPECT_TRUE(r) << r.error().to_string();
  return out;
}

// The rows of a table as a reader at the version sees them (none: the live
// rows): key and row bytes.
using RawRows = std::vector<std::pair<std::string, std::string>>;
RawRows rows_seen(Database& db, std::uint64_t table, std::optional<std::uint64_t> version) {
  const ReadContext ctx = version ? db.read_versions().read_context(*version, nullptr) : ReadContext{};
  const exec::TxView view(db, version ? &ctx : nullptr);
  RawRows out;
  auto r = exec::scan_table_rows(view, table, std::nullopt, [&](KeyView pk, KeyView row) {
    out.emplace_back(std::string(reinterpret_cast<const char*>(pk.data()), pk.size()),
                     std::string(reinterpret_cast<const char*>(row.data()), row.size()));
    return true;
  });
  EXPECT_TRUE(r) << r.error().to_string();
  return out;
}

std::vector<std::vector<Value>> decoded(const Database& db, const ResolvedTable& t, const RawRows& rows) {
  std::vector<std::vector<Value>> out;
  for (const auto& [pk, row] : rows) {
    auto values = decode_stored_row(db.table_store().registry().schemas(), key_view(pk), key_view(row), *t.schema);
    EXPECT_TRUE(values) << values.error().to_string();
    if (values) out.push_back(std::move(*values));
  }
  return out;
}

// A rewrite that keeps every key (n INTEGER becomes FLOAT) replaces the rows
// in place under one undo entry: a row failing part way, a rollback of the
// unit and a commit read by a reader pinned before it all see every row as
// it was; a commit and a reopen see every row rewritten, index entries kept.
TEST_F(TableOperationsTest, AnInPlaceRewriteIsUndoneWholeAndSurvivesAReopen) {
  for (std::int64_t id = 1; id <= 5; ++id) insert(id, "e" + std::to_string(id) + "@x");
  const TableSchema s = people_schema();
  TableSchema wider = s;
  wider.columns[3].ty = ColumnType::of(ColumnType::Kind::Float);
  Tables t = db_->tables();
  const ResolvedTable before = live();
  const auto rewritten = [&](std::optional<std::int64_t> bad_at) {
    SchemaRowList rows;
    for (std::vector<Value>& v : decoded(*db_, before, rows_seen(*db_, before.id, std::nullopt))) {
      auto checked = t.check_row(before, RowSlots(v.begin(), v.end()));
      EXPECT_TRUE(checked);
      const bool bad = bad_at && v[0] == iv(*bad_at);
      v[3] = bad ? sv("not a number") : Value::float64(static_cast<double>(v[3].as_int()));
      rows.emplace_back(checked ? checked->pk : std::string(), std::move(v));
    }
    return rows;
  };
  const std::vector<std::string> strings_before = store_strings(*db_);
  const RawRows rows_before = rows_seen(*db_, before.id, std::nullopt);
  ASSERT_EQ(rows_before.size(), 5u);

  // The stored rows as a rewrite may be handed them, to take over as its
  // undo entry.
  const auto packed = [&] {
    PackedRows p;
    for (const auto& [pk, row] : rows_before) p.add(pk, row);
    return p;
  };
  for (const bool handed : {false, true}) {
    SCOPED_TRACE(handed ? "stored rows handed over" : "stored rows looked up");
    PackedRows stored = packed();
    PackedRows* given = handed ? &stored : nullptr;
    // Row 4 fails after rows 1 to 3 were replaced: alone and inside a unit.
    auto failed = t.set_table_schema(before.id, wider, std::nullopt, rewritten(4), given);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().text().find("column `n` is FLOAT, but the value is STRING"), std::string::npos)
        << failed.error().text();
    EXPECT_EQ(store_strings(*db_), strings_before);
    stored = packed();
    ASSERT_TRUE(db_->begin_unit());
    ASSERT_FALSE(t.set_table_schema(before.id, wider, std::nullopt, rewritten(4), given));
    ASSERT_TRUE(db_->rollback_unit());
    EXPECT_EQ(store_strings(*db_), strings_before);

    // One undo entry holds every old row, and rollback puts each back.
    stored = packed();
    ASSERT_TRUE(db_->begin_unit());
    ASSERT_TRUE(t.set_table_schema(before.id, wider, std::nullopt, rewritten(std::nullopt), given));
    RawRows gathered;
    std::size_t row_entries = 0;
    for (const UndoEntry& e : db_->undo_log()) {
      if (const auto* r = std::get_if<UndoEntry::TableRowsReplaced>(&e.v)) {
        r->rows.each([&](std::string_view pk, std::string_view row) { gathered.emplace_back(pk, row); });
      }
      if (const auto* i = std::get_if<UndoEntry::Inverse>(&e.v)) {
        row_entries += i->mutation.is<Mutation::PutRow>() || i->mutation.is<Mutation::DeleteRow>();
      }
    }
    EXPECT_EQ(gathered, rows_before);
    EXPECT_EQ(row_entries, 0u);
    ASSERT_TRUE(db_->rollback_unit());
    EXPECT_EQ(store_strings(*db_), strings_before);
  }
  // Stored rows that are not the rewritten ones are refused, the table unchanged.
  PackedRows wrong;
  for (auto it = rows_before.rbegin(); it != rows_before.rend(); ++it) wrong.add(it->first, it->second);
  auto refused = t.set_table_schema(before.id, wider, std::nullopt, rewritten(std::nullopt), &wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "the stored rows are not the rewritten ones");
  EXPECT_EQ(store_strings(*db_), strings_before);

  // A commit: the pinned reader keeps the old rows, the live one the new.
  const auto [pinned, handle] = db_->read_versions().begin_read_snapshot();
  PackedRows stored = packed();
  ASSERT_TRUE(t.set_table_schema(before.id, wider, std::nullopt, rewritten(std::nullopt), &stored));
  EXPECT_EQ(rows_seen(*db_, before.id, pinned), rows_before);
  db_->snapshots().release(handle);
  const std::vector<std::vector<Value>> values_before = decoded(*db_, before, rows_before);
  const std::vector<std::vector<Value>> rows_after = decoded(*db_, live(), rows_seen(*db_, before.id, std::nullopt));
  ASSERT_EQ(rows_after.size(), 5u);
  for (std::size_t i = 0; i < rows_after.size(); ++i) {
    EXPECT_EQ(rows_after[i][3], Value::float64(7.0));
    EXPECT_EQ(rows_after[i][1], values_before[i][1]);
  }
  const std::vector<std::string> strings_after = store_strings(*db_);
  EXPECT_NE(strings_after, strings_before);

  db_.reset();
  db_ = testing::must_open(tmp_ / "db", StorageEngine::Paged);
  ASSERT_TRUE(db_);
  EXPECT_EQ(store_strings(*db_), strings_after);
  // The unique index still holds each email.
  Tables again = db_->tables();
  auto dup = again.check_row(live(), slots({iv(9), sv("e2@x"), sv("x"), std::nullopt, std::nullopt}));
  ASSERT_TRUE(dup);
  auto conflicts = again.row_conflicts(live(), dup->values, dup->pk);
  ASSERT_TRUE(conflicts);
  ASSERT_EQ(conflicts->size(), 1u);
  EXPECT_TRUE(std::holds_alternative<RowConflict::Index>(conflicts->front().v));
}

Result<std::unique_ptr<Database>> open_on(std::shared_ptr<FaultFileSystem> fs, StorageEngine engine) {
  const MapEnv env;
  DatabaseOptions o = DatabaseOptions::durable("/db", env);
  o.engine = engine;
  return Database::open("f", std::move(o), std::nullopt, std::move(fs), env);
}

// The table's id, when the node's property holds a stored table.
std::optional<std::uint64_t> held_table(Database& db, NodeId n) {
  const auto k = db.prop_key_id("t");
  if (!k) return std::nullopt;
  auto v = db.node_property(n, *k);
  if (!v || !*v || !(*v)->is(Value::Kind::Table)) return std::nullopt;
  return std::get<TableVal::Stored>((*v)->as_table().form).id;
}

// Table property steps, each its own commit: a table defined, rows put,
// the table copied to a second node, the first property overwritten and
// the second node deleted (each dropping a table, which the commit's purge
// removes). Answers how many steps were acknowledged.
std::uint64_t table_steps(Database& db) {
  const auto run = [&](std::uint64_t step) -> Result<> {
    const PropKeyId key = QDB_TRY(db.prop_key_or_define("t"));
    switch (step) {
      case 0: {
        QDB_TRY(db.create_node({"A"}, {}));
        QDB_TRY(db.create_node({"B"}, {}));
        return db.tables().set_table_property(NodeId(0), key, defined(people_schema()));
      }
      case 1:
      case 2:
      case 3: {
        const ResolvedTable t = QDB_TRY(db.tables().live_table(*held_table(db, NodeId(0))));
        const auto i = static_cast<std::int64_t>(step);
        const CheckedRow row = QDB_TRY(
            db.tables().check_row(t, {iv(i), sv("e" + std::to_string(i)), sv("x"), std::nullopt, std::nullopt}));
        return db.tables().put_row(t, row.values, row.pk);
      }
      case 4: return db.set_node_prop(NodeId(1), "t", QDB_TRY(db.node_property(NodeId(0), key)).value());
      case 5: return db.set_node_prop(NodeId(0), "t", iv(1));
      default: return db.delete_node(NodeId(1));
    }
  };
  for (std::uint64_t step = 0; step < 7; ++step) {
    if (!run(step)) return step;
  }
  return 7;
}

class TableOperationsFaultTest : public ::testing::TestWithParam<StorageEngine> {};

// Each write and each sync of the steps fails in turn. After a crash the
// directory reopens with every acknowledged step in place, every table a
// property holds alive with its rows, and no dropped table left live. A
// failed purge never fails the commit before it, which stands.
TEST_P(TableOperationsFaultTest, EveryFailedWriteOrSyncLeavesPropertiesAndTablesAgreeing) {
  std::uint64_t ops[2] = {0, 0};
  {
    auto fs = std::make_shared<FaultFileSystem>();
    auto db = open_on(fs, GetParam());
    ASSERT_TRUE(db) << db.error().to_string();
    const std::uint64_t writes = fs->count(FsOp::Write);
    const std::uint64_t syncs = fs->count(FsOp::Sync);
    ASSERT_EQ(table_steps(**db), 7u);
    EXPECT_TRUE((*db)->table_store().dropped().empty());
    ops[0] = fs->count(FsOp::Write) - writes;
    ops[1] = fs->count(FsOp::Sync) - syncs;
  }
  for (FsOp op : {FsOp::Write, FsOp::Sync}) {
    const std::uint64_t total = ops[op == FsOp::Write ? 0 : 1];
    for (std::uint64_t nth = 1; nth <= total; ++nth) {
      SCOPED_TRACE(std::string(fs_op_name(op)) + " #" + std::to_string(nth) + " of " + std::to_string(total));
      auto fs = std::make_shared<FaultFileSystem>();
      std::uint64_t acked = 0;
      {
        auto db = open_on(fs, GetParam());
        ASSERT_TRUE(db) << db.error().to_string();
        fs->add_fault(Fault::on(op, nth));
        acked = table_steps(**db);
      }
      fs->crash();
      auto reopened = open_on(fs, GetParam());
      ASSERT_TRUE(reopened) << reopened.error().to_string();
      Database& db = **reopened;
      const std::optional<std::uint64_t> a = held_table(db, NodeId(0));
      if (acked >= 1 && acked < 6 && a) {
        EXPECT_GE(db.tables().live_table(*a)->record.rows, std::min<std::uint64_t>(acked - 1, 3));
      } else if (acked >= 1 && acked < 6) {
        // Only the overwrite may stand unacknowledged: its commit was in
        // the log before a later step of the commit failed.
        EXPECT_EQ(acked, 5u);
        EXPECT_EQ(**db.node_property(NodeId(0), *db.prop_key_id("t")), iv(1));
      }
      if (acked >= 6) {
        EXPECT_EQ(**db.node_property(NodeId(0), *db.prop_key_id("t")), iv(1));
      }
      if (acked >= 5 && acked < 7) {
        const auto b = held_table(db, NodeId(1));
        ASSERT_TRUE(b);
        EXPECT_EQ(db.tables().live_table(*b)->record.rows, 3u);
      }
      // Every table a property holds is live; every other table is dropped.
      std::set<std::uint64_t> held;
      for (NodeId n : {NodeId(0), NodeId(1)}) {
        if (auto v = db.node_property(n, db.prop_key_id("t").value_or(PropKeyId(0))); v && *v && (*v)->is(Value::Kind::Table)) {
          const auto id = std::get<TableVal::Stored>((*v)->as_table().form).id;
          EXPECT_TRUE(db.tables().live_table(id)) << id;
          held.insert(id);
        }
      }
      const auto tables = db.table_store().list_tables();
      ASSERT_TRUE(tables);
      for (const auto& [id, record] : *tables) {
        if (!held.contains(id)) {
          EXPECT_TRUE(db.table_store().dropped().contains(id)) << id;
        }
      }
      // The next commit purges what the failure left.
      ASSERT_TRUE(db.create_node({}, {}));
      EXPECT_TRUE(db.table_store().dropped().empty());
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// A purge whose own commit fails leaves the commit before it standing and
// reported as done; the next commit after a reopen purges.
TEST_P(TableOperationsFaultTest, AFailedPurgeDoesNotFailTheCommitBeforeIt) {
  // Some write of the log after the commit's own is the purge's: found by
  // failing each in turn.
  bool purge_failed = false;
  for (std::uint64_t nth = 1; nth <= 8 && !purge_failed; ++nth) {
    SCOPED_TRACE("log write #" + std::to_string(nth));
    auto fs = std::make_shared<FaultFileSystem>();
    NodeId stands;
    {
      auto db = open_on(fs, GetParam());
      ASSERT_TRUE(db) << db.error().to_string();
      const NodeId owner = *(*db)->create_node({}, {});
      const PropKeyId key = *(*db)->prop_key_or_define("t");
      ASSERT_TRUE((*db)->tables().set_table_property(owner, key, defined(people_schema())));
      const auto [version, handle] = (*db)->read_versions().begin_read_snapshot();
      (void)version;
      ASSERT_TRUE((*db)->set_node_prop(owner, "t", iv(1)));
      (*db)->snapshots().release(handle);
      fs->add_fault(Fault::on(FsOp::Write, nth).on_path("wal.log"));
      auto committed = (*db)->create_node({}, {});
      // The purge's failed log write trips the storage guard; the commit
      // before it was already acknowledged.
      if (!committed || !(*db)->storage_guard().failed()) continue;
      purge_failed = true;
      stands = *committed;
      // Memory holds what the log holds: the table dropped, its rows still
      // stored, for the purge that never committed could not be undone.
      EXPECT_EQ((*db)->table_store().dropped().size(), 1u) << "the failed purge was applied all the same";
      const auto tables = (*db)->table_store().list_tables();
      ASSERT_TRUE(tables);
      EXPECT_EQ(tables->size(), 1u);
    }
    fs->crash();
    auto db = open_on(fs, GetParam());
    ASSERT_TRUE(db) << db.error().to_string();
    EXPECT_TRUE((*db)->node_labels(stands)) << "the acknowledged commit is lost";
    EXPECT_EQ((*db)->table_store().dropped().size(), 1u) << "the purge never reached the log";
    ASSERT_TRUE((*db)->create_node({}, {}));
    EXPECT_TRUE((*db)->table_store().dropped().empty());
    const auto tables = (*db)->table_store().list_tables();
    ASSERT_TRUE(tables);
    EXPECT_TRUE(tables->empty());
  }
  EXPECT_TRUE(purge_failed) << "no failed write reached the purge";
}

INSTANTIATE_TEST_SUITE_P(Engines, TableOperationsFaultTest,
                         ::testing::Values(StorageEngine::Resident, StorageEngine::Paged),
                         [](const auto& info) { return std::string(testing::engine_env_name(info.param)); });

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
