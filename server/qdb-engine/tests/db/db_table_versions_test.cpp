// Stored tables as readers see them: a reader inside the writing unit sees
// the unit's rows, a reader outside it the last commit's, and a reader
// pinned to a commit the rows as that commit left them, whatever the later
// units and single writes outside a unit did.
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/database.h"
#include "db/read_versions.h"
#include "db_crash_harness.h"
#include "db_test_util.h"
#include "query/exec/stored_tables.h"
#include "store/table_store.h"
#include "temp_dir.h"
#include "test_seed.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using Rows = std::map<std::string, std::string>;  // encoded key -> row bytes

std::string row_of(std::int64_t id, std::string v) {
  const std::vector<Value> values = {Value::integer(id), Value::string(std::move(v)), Value::integer(id * 10)};
  auto r = encode_row(1, testing::crash_table_schema(), values);
  EXPECT_TRUE(r);
  return r ? *r : std::string();
}

ByteString bytes(const std::string& s) { return ByteString(s.begin(), s.end()); }

Mutation put(std::int64_t id, const std::string& v) {
  return Mutation::PutRow{1, bytes(testing::crash_table_key(id)), bytes(row_of(id, v))};
}
Mutation del(std::int64_t id) { return Mutation::DeleteRow{1, bytes(testing::crash_table_key(id))}; }

// The rows and the row count a view sees of table 1.
struct Seen {
  Rows rows;
  std::uint64_t count = 0;
};

Seen seen_by(const exec::TxView& view) {
  Seen out;
  auto t = exec::table_in_transaction(view, 1);
  EXPECT_TRUE(t) << t.error().to_string();
  if (t) out.count = t->record.rows;
  auto r = exec::scan_table_rows(view, 1, std::nullopt, [&](KeyView k, KeyView v) {
    out.rows.emplace(std::string(reinterpret_cast<const char*>(k.data()), k.size()),
                     std::string(reinterpret_cast<const char*>(v.data()), v.size()));
    return true;
  });
  EXPECT_TRUE(r) << r.error().to_string();
  return out;
}

Seen seen_at(Database& db, std::optional<std::uint64_t> version) {
  if (!version) return seen_by(exec::TxView(db));
  const ReadContext ctx = db.read_versions().read_context(*version, db.read_versions().pending_view());
  return seen_by(exec::TxView(db, &ctx));
}

Rows rows_of(std::initializer_list<std::pair<std::int64_t, std::string>> rows) {
  Rows out;
  for (const auto& [id, v] : rows) out[testing::crash_table_key(id)] = row_of(id, v);
  return out;
}

void expect_seen(Database& db, std::optional<std::uint64_t> version, const Rows& want, const char* who) {
  const Seen s = seen_at(db, version);
  EXPECT_EQ(s.rows, want) << who;
  EXPECT_EQ(s.count, want.size()) << who;
}

class DatabaseTableVersionsTest : public ::testing::TestWithParam<StorageEngine> {};

TEST_P(DatabaseTableVersionsTest, ReadersSeeTheRowsOfTheirPosition) {
  testing::TempDir tmp;
  auto db = testing::must_open(tmp / "db", GetParam());
  ASSERT_TRUE(db);
  ASSERT_TRUE(testing::create_crash_table(*db));
  ASSERT_TRUE(db->begin_unit());
  for (std::int64_t id = 1; id <= 3; ++id) ASSERT_TRUE(db->record_mutation(put(id, "a")));
  ASSERT_TRUE(db->commit_unit());
  const Rows first = rows_of({{1, "a"}, {2, "a"}, {3, "a"}});

  const auto [pinned, handle] = db->read_versions().begin_read_snapshot();
  // Writes outside a unit commit one by one, and the pinned reader keeps
  // the rows its commit left.
  ASSERT_TRUE(db->record_mutation(put(4, "b")));
  ASSERT_TRUE(db->record_mutation(del(1)));
  ASSERT_TRUE(db->record_mutation(put(2, "b")));
  EXPECT_GT(db->committed_version(), pinned);
  const Rows second = rows_of({{2, "b"}, {3, "a"}, {4, "b"}});
  expect_seen(*db, pinned, first, "pinned, after single writes");
  expect_seen(*db, std::nullopt, second, "live, after single writes");

  // An open unit: its own reader sees its rows; one outside it the last
  // commit's; the pinned one its own, also for a key both changed.
  ASSERT_TRUE(db->begin_unit());
  ASSERT_TRUE(db->record_mutation(put(5, "c")));
  ASSERT_TRUE(db->record_mutation(del(3)));
  ASSERT_TRUE(db->record_mutation(put(2, "c")));
  ASSERT_TRUE(db->record_mutation(del(7)));  // no such row: nothing changes
  const Rows third = rows_of({{2, "c"}, {4, "b"}, {5, "c"}});
  expect_seen(*db, std::nullopt, third, "inside the unit");
  expect_seen(*db, db->committed_version(), second, "outside the unit");
  expect_seen(*db, pinned, first, "pinned, beside the unit");
  ASSERT_TRUE(db->commit_unit());

  expect_seen(*db, std::nullopt, third, "after the commit");
  expect_seen(*db, pinned, first, "pinned, after the commit");
  db->snapshots().release(handle);
  ASSERT_TRUE(db->record_mutation(put(6, "d")));
  EXPECT_TRUE(db->versions().empty());

  auto missing = exec::table_in_transaction(exec::TxView(*db), 99);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "table 99 does not exist");
}

// A seeded run of units, rollbacks and single writes among readers pinned
// to earlier commits, checked against the states each commit left.
TEST_P(DatabaseTableVersionsTest, ReadersMatchAModelOfCommits) {
  const std::uint64_t seed = testing::test_seed();
  SCOPED_TRACE("QDB_TEST_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  testing::TempDir tmp;
  auto opened = testing::open_durable(tmp / "db", GetParam(), Durability::Buffered);
  ASSERT_TRUE(opened) << opened.error().to_string();
  Database& db = **opened;
  ASSERT_TRUE(testing::create_crash_table(db));

  std::map<std::uint64_t, Rows> at;  // committed version -> rows
  Rows live;
  at[db.committed_version()] = live;
  std::map<std::uint64_t, std::uint64_t> readers;  // handle -> version
  int text = 0;
  auto random_write = [&](Rows& rows) -> Mutation {
    const auto id = static_cast<std::int64_t>(rng() % 12);
    const std::string k = testing::crash_table_key(id);
    if (rng() % 3 == 0) {
      rows.erase(k);
      return del(id);
    }
    const std::string v = "v" + std::to_string(++text);
    rows[k] = row_of(id, v);
    return put(id, v);
  };
  auto check_all = [&](const Rows& unit_rows, const char* when) {
    expect_seen(db, std::nullopt, unit_rows, when);
    expect_seen(db, db.committed_version(), at.at(db.committed_version()), when);
    for (const auto& [handle, version] : readers) expect_seen(db, version, at.at(version), when);
  };

  for (int step = 0; step < 120 && !::testing::Test::HasFailure(); ++step) {
    switch (rng() % 5) {
      case 0: {  // a single write outside a unit
        ASSERT_TRUE(db.record_mutation(random_write(live)));
        at[db.committed_version()] = live;
        break;
      }
      case 1:
      case 2: {  // an explicit unit, committed or rolled back
        Rows unit_rows = live;
        ASSERT_TRUE(db.begin_unit());
        const int n = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < n; ++i) {
          ASSERT_TRUE(db.record_mutation(random_write(unit_rows)));
          check_all(unit_rows, "inside a unit");
        }
        if (rng() % 3 == 0) {
          ASSERT_TRUE(db.rollback_unit());
        } else {
          ASSERT_TRUE(db.commit_unit());
          live = unit_rows;
          at[db.committed_version()] = live;
        }
        break;
      }
      case 3: {  // a reader pins the last commit
        const auto [version, handle] = db.read_versions().begin_read_snapshot();
        readers[handle] = version;
        break;
      }
      default:
        if (!readers.empty()) {
          auto it = readers.begin();
          std::advance(it, static_cast<std::ptrdiff_t>(rng() % readers.size()));
          db.snapshots().release(it->first);
          readers.erase(it);
        }
        break;
    }
    check_all(live, "between units");
  }
  for (const auto& [handle, version] : readers) db.snapshots().release(handle);
  ASSERT_TRUE(db.record_mutation(random_write(live)));
  EXPECT_TRUE(db.versions().empty());
}

INSTANTIATE_TEST_SUITE_P(Engines, DatabaseTableVersionsTest,
                         ::testing::Values(StorageEngine::Resident, StorageEngine::Paged),
                         [](const auto& info) { return std::string(testing::engine_env_name(info.param)); });

}  // namespace
}  // namespace qdb
