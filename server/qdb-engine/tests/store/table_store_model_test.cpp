// The table store against a model kept in std::map: random creates, puts,
// deletes, drops, purges, statement undos and unit rollbacks; after every
// step the tree must hold exactly the strings the model implies.
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/record_loc.h"
#include "storage/table_schema_codec.h"
#include "store/table_store.h"
#include "test_seed.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using K = ColumnType::Kind;
using Strings = std::vector<std::string>;

Column col(std::string name, ColumnType ty, bool not_null = false) { return Column{std::move(name), ty, not_null, {}}; }

// Schema 1 for plain tables: an index on v. Schema 2, of type 0: a GLOBAL
// index on v and a plain one on w.
TableSchema schema_of(bool typed) {
  // The key is column 0. typed makes idx_v GLOBAL and adds idx_w at position 1, the position
  // expected_strings uses for its entries.
  TableSchema s{{col("id", ColumnType::of(K::Integer), true), col("v", ColumnType::string()),
                 col("w", ColumnType::of(K::Integer))},
                {0},
                {IndexDef{"idx_v", {1}, false, typed}},
                {}};
  if (typed) s.indexes.push_back(IndexDef{"idx_w", {2}, false, false});
  return s;
}

struct ModelRow {
  std::string v;
  std::int64_t w = 0;
};
struct ModelTable {
  bool typed = false;
  std::map<std::int64_t, ModelRow> rows;
};
// What the store should hold. A dropped table stays in tables with its rows, and is listed in
// dropped as well, until a purge removes both. next_id is the next table id and never goes down,
// not even on rollback.
struct Model {
  std::map<std::uint64_t, ModelTable> tables;
  std::set<std::uint64_t> dropped;
  std::uint64_t next_id = 1;
};

std::string fmt_byte(unsigned char c) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return {kDigits[c >> 4], kDigits[c & 15], ' '};
}

// The low bytes of v, highest first, so that byte order is number order: be(2, 4) is 00 00 00 02.
std::string be(std::uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

std::string pk_of(std::int64_t id) {
  std::string k;
  encode_key_int(k, id);
  return k;
}
std::string key_of_text(std::string_view v) {
  std::string k;
  EXPECT_TRUE(encode_key_value(k, ColumnType::string(), Value::string(v)));
  return k;
}
std::string row_bytes(bool typed, std::int64_t id, const ModelRow& r) {
  const std::vector<Value> vals{Value::integer(id), Value::string(r.v), Value::integer(r.w)};
  return *encode_row(typed ? 2 : 1, schema_of(typed), vals);
}

// Builds from the model alone the full list of strings the tree should hold. The set sorts them by
// unsigned bytes, the order strings_of must return them in for the comparison to hold.
Strings expected_strings(const Model& m) {
  std::set<std::string> out;
  for (std::uint32_t n : {1u, 2u}) {
    const auto enc = encode_table_schema(schema_of(n == 2));
    out.insert(reserved_prefix(kSchemaDefId) + be(n, 4) + std::string(enc.begin(), enc.end()));
  }
  // The counter appears with the first create; until then the store holds no such string.
  if (m.next_id > 1) out.insert(reserved_prefix(kNextTableIdId) + be(m.next_id, 8));
  for (std::uint64_t t : m.dropped) out.insert(drop_mark_key(t));
  for (const auto& [t, table] : m.tables) {
    // next_row is left at its default, so puts into these tables must not raise it.
    TableRecord r;
    r.schema = table.typed ? 2 : 1;
    if (table.typed) r.table_type = 0;
    r.rows = table.rows.size();
    r.owner = NodeId(t);
    r.key = PropKeyId(1);
    out.insert(table_record_key(t) + encode_table_record(r));
    for (const auto& [id, row] : table.rows) {
      const std::string pk = pk_of(id);
      out.insert(row_key_prefix(t) + pk + row_bytes(table.typed, id, row));
      std::string tid;
      encode_key_int(tid, t);
      if (table.typed) {
        // A global entry leads with the type and the index position, both 0 here, then the text,
        // then the table id, since tables of the type share the index, and last the row key.
        out.insert(reserved_prefix(kTypeIndexId) + be(0, 4) + be(0, 2) + key_of_text(row.v) + tid + pk);
        // w repeats across rows, so the row key at the end keeps the entries apart. pk_of serves
        // for w because it is an integer column too.
        out.insert(index_key_prefix(t, 1) + pk_of(row.w) + pk);
      } else {
        out.insert(index_key_prefix(t, 0) + key_of_text(row.v) + pk);
      }
    }
  }
  return Strings(out.begin(), out.end());
}

Strings strings_of(const TableStore& store) {
  Strings out;
  EXPECT_TRUE(store.scan_all([&](KeyView k) {
    out.emplace_back(reinterpret_cast<const char*>(k.data()), k.size());
    return true;
  }));
  return out;
}

std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt_byte(c);
  return out;
}

// The strings only one side holds, for the failure message.
std::string difference(const Strings& got, const Strings& want) {
  std::string out;
  std::set<std::string> a(got.begin(), got.end()), b(want.begin(), want.end());
  for (const auto& k : a) {
    if (!b.contains(k)) out += "\n  extra   " + hex(k);
  }
  for (const auto& k : b) {
    if (!a.contains(k)) out += "\n  missing " + hex(k);
  }
  return out;
}

ByteString bytes_of(std::string_view s) { return ByteString(s.begin(), s.end()); }

// Applies one random operation per step to the store and the model, then compares all strings.
// Undo takes different paths on the two sides: the store replays its undo entries, the model is
// put back from a copy, so an incomplete undo entry shows up as a difference.
TEST(TableStoreModel, RandomMutationsUndosAndRollbacksMatchTheModel) {
  const std::uint64_t seed = testing::test_seed();
  std::printf("table store model seed %llu (QDB_TEST_SEED replays it)\n", static_cast<unsigned long long>(seed));
  SCOPED_TRACE("QDB_TEST_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto pick = [&](std::uint64_t n) { return rng() % n; };

  TableStore store;
  Model model;
  // Drops get version 1. A refused mutation fails the test but returns an empty result, so the run
  // goes on to the comparison that shows its effect.
  auto apply = [&](const Mutation& m) -> TableApplied {
    auto r = store.apply(m, 1);
    EXPECT_TRUE(r) << debug_string(m) << ": " << r.error().text();
    return r ? std::move(*r) : TableApplied{};
  };
  for (std::uint32_t n : {1u, 2u}) apply(Mutation::DefineTableSchema{n, encode_table_schema(schema_of(n == 2))});
  apply(Mutation::CreateTableType{0, "t", 2});

  // The open unit: its undo entries and the model as it stood at its start
  // and at the start of the open statement.
  std::vector<TableUndo> undo_log;
  std::optional<Model> unit_start;
  // The length of undo_log when the statement began, and the model at that moment.
  std::optional<std::pair<std::size_t, Model>> statement_start;
  auto record = [&](const TableApplied& a) {
    // Changes outside a unit are not rolled back here, and a mutation without effect has nothing
    // to undo.
    if (a.changed && unit_start) undo_log.push_back(a.undo);
  };
  // Undoes the newest entry first, as a later entry assumes the state its predecessors left. The
  // entry is copied before pop_back destroys it. A drop mark is cleared by a call of its own, not
  // by a mutation.
  auto roll_back_to = [&](std::size_t mark) {
    while (undo_log.size() > mark) {
      const TableUndo u = undo_log.back();
      undo_log.pop_back();
      if (u.mutation) apply(*u.mutation);
      if (u.clear_drop_mark) store.clear_drop_mark(*u.clear_drop_mark);
    }
  };
  // Includes dropped tables that are not purged yet, so puts and deletes reach those as well.
  auto live_table = [&]() -> std::optional<std::uint64_t> {
    if (model.tables.empty()) return std::nullopt;
    auto it = model.tables.begin();
    std::advance(it, static_cast<long>(pick(model.tables.size())));
    return it->first;
  };

  const int steps = 2500;
  for (int step = 0; step < steps; ++step) {
    const std::uint64_t op = pick(100);
    std::string what;
    if (op < 6) {
      what = "create";
      const bool typed = pick(2) == 1;
      const std::uint64_t t = model.next_id;
      record(apply(Mutation::CreateTable{t, typed ? 2u : 1u, typed ? std::optional<std::uint32_t>(0) : std::nullopt,
                                         NodeId(t), PropKeyId(1)}));
      model.tables[t].typed = typed;
      model.next_id = t + 1;
    } else if (op < 60) {
      what = "put";
      const auto t = live_table();
      if (!t) continue;
      // Ids from -4 to 19: negative keys are covered, and the ids are so few that puts often
      // replace a row and deletes often find one.
      const std::int64_t id = static_cast<std::int64_t>(pick(24)) - 4;
      // About half the texts carry a zero byte and a z after the letter, so index keys must handle
      // a zero inside the text and keep it apart from the bare letter.
      const ModelRow row{std::string(1, static_cast<char>('a' + pick(4))) + (pick(2) ? std::string("\0z", 2) : ""),
                         static_cast<std::int64_t>(pick(5))};
      record(apply(Mutation::PutRow{*t, bytes_of(pk_of(id)), bytes_of(row_bytes(model.tables[*t].typed, id, row))}));
      model.tables[*t].rows[id] = row;
    } else if (op < 80) {
      what = "delete";
      const auto t = live_table();
      if (!t) continue;
      const std::int64_t id = static_cast<std::int64_t>(pick(24)) - 4;
      record(apply(Mutation::DeleteRow{*t, bytes_of(pk_of(id))}));
      model.tables[*t].rows.erase(id);
    } else if (op < 84) {
      what = "drop";
      const auto t = live_table();
      if (!t) continue;
      record(apply(Mutation::DropTable{*t}));
      model.dropped.insert(*t);
    } else if (op < 88) {
      // Purges run between units, of dropped tables.
      what = "purge";
      // A purge returns no undo, so one inside a unit could not be rolled back.
      if (unit_start || model.dropped.empty()) continue;
      const std::uint64_t t = *model.dropped.begin();
      const TableApplied a = apply(Mutation::PurgeTable{t});
      EXPECT_TRUE(a.changed);
      EXPECT_FALSE(a.undo.mutation || a.undo.clear_drop_mark);
      model.tables.erase(t);
      model.dropped.erase(t);
    } else if (op < 92) {
      what = "begin or commit";
      if (unit_start) {
        unit_start.reset();
        statement_start.reset();
        undo_log.clear();
      } else {
        unit_start = model;
      }
    } else if (op < 96) {
      what = "statement";
      if (!unit_start) continue;
      // With a statement open, about half the draws roll it back. Otherwise a new one starts,
      // which keeps the changes of the one before as part of the unit.
      if (statement_start && pick(2) == 0) {
        what = "statement rollback";
        roll_back_to(statement_start->first);
        // The undo of a create leaves the store's counter where it is, so the model's has to
        // outlive the restored copy.
        const std::uint64_t next = model.next_id;
        model = statement_start->second;
        model.next_id = next;
        statement_start.reset();
      } else {
        statement_start.emplace(undo_log.size(), model);
      }
    } else {
      what = "unit rollback";
      if (!unit_start) continue;
      roll_back_to(0);
      // A rolled-back create leaves its id used.
      const std::uint64_t next = model.next_id;
      model = *unit_start;
      model.next_id = next;
      unit_start.reset();
      statement_start.reset();
    }
    SCOPED_TRACE("step " + std::to_string(step) + ": " + what);
    const Strings got = strings_of(store);
    const Strings want = expected_strings(model);
    // A plain truth check, so a failure prints the differing strings in hex and not both full
    // lists.
    ASSERT_TRUE(got == want) << difference(got, want);
    ASSERT_EQ(store.next_table_id(), model.next_id);
    for (const auto& [t, table] : model.tables) {
      ASSERT_EQ(*store.visible_rows(t, nullptr), table.rows.size());
      const std::int64_t id = static_cast<std::int64_t>(pick(24)) - 4;
      const auto got = store.get_row(t, key_view(pk_of(id)));
      ASSERT_TRUE(got);
      const auto it = table.rows.find(id);
      ASSERT_EQ(got->has_value(), it != table.rows.end());
      if (it != table.rows.end()) {
        ASSERT_EQ(**got, row_bytes(table.typed, id, it->second));
      }
    }
    if (step % 250 == 249) {
      // What a reopen reads back from the same strings.
      auto reopened = TableStore::from_strings(strings_of(store));
      ASSERT_TRUE(reopened) << reopened.error().text();
      ASSERT_EQ(reopened->next_table_id(), model.next_id);
      std::set<std::uint64_t> dropped;
      // Versions are left out of the comparison: the drop marks in the strings hold none.
      for (const auto& [t, version] : reopened->dropped()) dropped.insert(t);
      ASSERT_EQ(dropped, model.dropped);
      const auto tables = reopened->list_tables();
      ASSERT_TRUE(tables);
      ASSERT_EQ(tables->size(), model.tables.size());
    }
  }
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
