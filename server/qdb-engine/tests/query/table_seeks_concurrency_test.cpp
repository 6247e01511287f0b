// Seeks beside another session's open unit: one thread leaves a unit open
// with inserted, updated and deleted rows, some of them in indexed columns;
// another reads the table by key seek, index seek and a typed read through a
// global index, and sees exactly the committed rows, as does a reader pinned
// to a snapshot older than the unit's commit. Meant to run under TSan too.
#include <latch>
#include <tuple>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/read_versions.h"
#include "db/tables.h"
#include "db_test_util.h"
#include "query/exec/table_seeks.h"
#include "query/exec/table_values.h"
#include "temp_dir.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::iv;
using testing::sv;

Value list(std::vector<Value> v) { return Value::list(std::move(v)); }

// (id INTEGER PRIMARY KEY, grp INTEGER, name STRING, INDEX (grp),
// GLOBAL INDEX (name))
TableSchema schema() {
  using K = ColumnType::Kind;
  std::vector<Column> cols = {{"id", ColumnType::of(K::Integer), false, {}},
                              {"grp", ColumnType::of(K::Integer), false, {}},
                              {"name", ColumnType::of(K::String), false, {}}};
  const std::vector<std::string> key = {"id"};
  // The position in this list is the ordinal the reads pass: 0 seeks by grp and 1 by name, while
  // read_all passes -1 for the primary key. Reordering the list means changing read_all too.
  const std::vector<IndexDecl> ix = {IndexDecl{std::nullopt, {"grp"}, false, false},
                                     IndexDecl{std::nullopt, {"name"}, false, true}};
  TableSchema s = *TableSchema::new_(std::move(cols), key, ix, {});
  s.indexes[1].global = true;
  return s;
}

// Builds the arguments of one seek. The candidate is wrapped twice: the inner list holds the
// values to look for, and the outer has one entry, as the key and both indexes here have one
// column each. iv(1) thus becomes [[1]].
std::vector<Value> seek(Value source, std::int64_t ordinal, Value candidates) {
  return {std::move(source), iv(ordinal), list({list({std::move(candidates)})}), Value::boolean(false), Value(),
          Value::boolean(false), Value::boolean(false), Value(), Value::boolean(false)};
}

std::vector<Value> seek_in(Value source, std::int64_t ordinal, std::vector<Value> candidates) {
  return {std::move(source), iv(ordinal), list({list(std::move(candidates))}), Value::boolean(false), Value(),
          Value::boolean(false), Value::boolean(false), Value(), Value::boolean(false)};
}

// "id:grp:name" of each row, in order.
std::string rows_text(const Result<Value>& rows) {
  // An error becomes text rather than stopping the caller, which runs on the reader thread, so it
  // shows up later as a mismatch against the expected rows.
  if (!rows) return "error: " + rows.error().to_string();
  std::string out;
  for (const Value& r : rows->as_list()) {
    const ValueMap& m = r.as_map();
    out += fmt::format("{}{}:{}:{}", out.empty() ? "" : " ", m.find("id")->to_text(), m.find("grp")->to_text(),
                       m.find("name")->as_string());
  }
  return out;
}

struct Reads {
  std::string by_key;
  std::string by_index;
  std::string typed;
};

// Reads the same table three ways under one view; a null ctx reads the live state. The first two
// reads take the stored table's value, the typed one the type's name.
Reads read_all(Database& db, const Value& table, const ReadContext* ctx) {
  const exec::TxView view(db, ctx);
  Reads r;
  // One id for each kind of change the writer makes: 2 is updated, 5 deleted and 11 inserted.
  r.by_key = rows_text(exec::table_seek(view, seek_in(table, -1, {iv(2), iv(5), iv(11)})));
  r.by_index = rows_text(exec::table_seek(view, seek(table, 0, iv(1))));
  r.typed = rows_text(exec::typed_table_read(view, seek(sv("Item"), 1, sv("n1"))));
  return r;
}

// Keeps the reader out only while the writer is calling into the database, not for the whole unit:
// the writer lets go between its changes and its commit, and that gap is where the reader gets in.
class Gate {
 public:
  std::unique_lock<std::shared_mutex> write() { return std::unique_lock(lock_); }
  std::shared_lock<std::shared_mutex> read() { return std::shared_lock(lock_); }

 private:
  std::shared_mutex lock_;
};

class TableSeekConcurrencyTest : public ::testing::TestWithParam<StorageEngine> {};

TEST_P(TableSeekConcurrencyTest, ReadersBesideAnOpenUnitSeeOnlyCommittedRows) {
  testing::TempDir tmp;
  auto db = testing::must_open(tmp / "db", GetParam());
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->tables().create_table_type("Item", schema()));
  const NodeId owner = *db->create_node({}, {});
  const PropKeyId key = *db->prop_key_or_define("t");
  ASSERT_TRUE(db->tables().set_table_property(owner, key, TableVal{TableVal::OfType{"Item"}}));
  const Value table = **db->node_property(owner, key);
  const std::uint64_t id = std::get<TableVal::Stored>(table.as_table().form).id;
  const auto put = [&](std::int64_t i, std::int64_t grp, std::string name) -> Result<> {
    const ResolvedTable t = QDB_TRY(db->tables().live_table(id));
    const CheckedRow row = QDB_TRY(db->tables().check_row(t, {iv(i), iv(grp), sv(name)}));
    return db->tables().put_row(t, row.values, row.pk);
  };
  ASSERT_TRUE(db->begin_unit());
  // grp is i % 4, so rows 1, 5 and 9 have grp 1, and only row 1 is named n1 before the writer's
  // unit.
  for (std::int64_t i = 1; i <= 10; ++i) ASSERT_TRUE(put(i, i % 4, "n" + std::to_string(i)));
  ASSERT_TRUE(db->commit_unit());

  // Beside uncommitted or newer rows the indexes are not read: the seek
  // answers every row the reader sees, for the caller to filter.
  const std::string all_committed = "1:1:n1 2:2:n2 3:3:n3 4:0:n4 5:1:n5 6:2:n6 7:3:n7 8:0:n8 9:1:n9 10:2:n10";
  const Reads committed{"2:2:n2 5:1:n5", all_committed, all_committed};
  // Row 2 moved to grp 1 and the name n1, 5 is gone and 11 is new. Index 0 then gives 1, 2, 9 and
  // 11 for grp 1, and the name n1 gives 1, 2 and 11.
  const Reads after{"2:1:n1 11:1:n1", "1:1:n1 2:1:n1 9:1:n9 11:1:n1", "1:1:n1 2:1:n1 11:1:n1"};
  Gate gate;
  // The latches fix the order: the writer changes rows, the reader reads beside them, the writer
  // commits, the reader reads again. Without read_beside the commit could come first, and the
  // first read would see the new rows.
  std::latch unit_open(1), read_beside(1), committed_latch(1);
  Reads beside, pinned, live;
  std::string writer_error;

  std::jthread writer([&] {
    {
      const auto lock = gate.write();
      // A lambda of its own, so that QDB_TRY leaves just these steps on an error and unit_open is
      // still counted down; otherwise the reader would wait forever.
      const auto r = [&]() -> Result<> {
        QDB_TRY(db->begin_unit());
        QDB_TRY(put(11, 1, "n1"));  // inserted, into both indexes
        const ResolvedTable t = QDB_TRY(db->tables().live_table(id));
        const CheckedRow two = QDB_TRY(db->tables().check_row(t, {iv(2), iv(2), sv("n2")}));
        QDB_TRY(db->tables().update_row(t, two.pk, {iv(2), iv(1), sv("n1")}));  // moved in both indexes
        const CheckedRow five = QDB_TRY(db->tables().check_row(t, {iv(5), iv(1), sv("n5")}));
        QDB_TRY(db->tables().delete_row(id, five.pk));
        return {};
      }();
      if (!r) writer_error = r.error().to_string();
    }
    unit_open.count_down();
    read_beside.wait();
    {
      const auto lock = gate.write();
      if (auto c = db->commit_unit(); !c) writer_error = c.error().to_string();
    }
    committed_latch.count_down();
  });
  std::jthread reader([&] {
    unit_open.wait();
    std::uint64_t version = 0, handle = 0;
    {
      const auto lock = gate.read();
      // Taken while the unit is open, so version is from before its commit; the pinned read uses
      // it again after the commit. The handle is held until the reads are done and then released.
      std::tie(version, handle) = db->read_versions().begin_read_snapshot();
      ReadVersions reads = db->read_versions();
      const ReadContext ctx = reads.read_context(db->committed_version(), reads.pending_view());
      beside = read_all(*db, table, &ctx);
    }
    read_beside.count_down();
    committed_latch.wait();
    const auto lock = gate.read();
    const ReadContext ctx = db->read_versions().read_context(version, db->read_versions().pending_view());
    pinned = read_all(*db, table, &ctx);
    live = read_all(*db, table, nullptr);
    db->snapshots().release(handle);
  });
  // The results and writer_error are plain strings written by the threads, so both must be joined
  // before they are read here.
  writer.join();
  reader.join();
  ASSERT_EQ(writer_error, "");
  for (const auto& [who, got, want] : {std::tuple{"beside the unit", &beside, &committed},
                                       std::tuple{"pinned before the commit", &pinned, &committed},
                                       std::tuple{"after the commit", &live, &after}}) {
    EXPECT_EQ(got->by_key, want->by_key) << who;
    EXPECT_EQ(got->by_index, want->by_index) << who;
    EXPECT_EQ(got->typed, want->typed) << who;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, TableSeekConcurrencyTest,
                         ::testing::Values(StorageEngine::Resident, StorageEngine::Paged),
                         [](const auto& info) { return std::string(testing::engine_env_name(info.param)); });

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
