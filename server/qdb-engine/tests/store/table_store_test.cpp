/*
 * Tests the table store through the mutations it takes and the strings its tree holds. A stored
 * image pins the byte format and is then damaged, one edit at a time, to see each damaged copy
 * refused with its message. Other tests apply mutations and compare the strings, the types and the
 * drop marks before and after, run undo entries, and read rows through scans that merge pending
 * images. Small builders encode rows and keys with the real codecs, while must and undo wrap calls
 * that are expected to succeed.
 */
#include "store/table_store.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "golden_file.h"
#include "storage/record_loc.h"
#include "storage/table_schema_codec.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using K = ColumnType::Kind;
using Strings = std::vector<std::string>;

ByteString bytes_of(std::string_view s) { return ByteString(s.begin(), s.end()); }

Column col(std::string name, ColumnType ty, bool not_null = false) { return Column{std::move(name), ty, not_null, {}}; }

// (id INTEGER, v STRING, w INTEGER), keyed by id, a plain index on v.
TableSchema people() {
  return TableSchema{{col("id", ColumnType::of(K::Integer), true), col("v", ColumnType::string()),
                      col("w", ColumnType::of(K::Integer))},
                     {0},
                     {IndexDef{"idx_v", {1}, false, false}},
                     {}};
}

// (_row INTEGER, tag STRING) with a GLOBAL index on tag.
TableSchema tagged() {
  return TableSchema{{col("_row", ColumnType::of(K::Integer), true), col("tag", ColumnType::string())},
                     {0},
                     {IndexDef{"idx_tag", {1}, false, true}},
                     {}};
}

// Every string but the next-table-id counter, which no undo lowers: an id
// once handed out is never handed out again.
Strings strings_but_counter(const TableStore& store);

Strings strings_of(const TableStore& store) {
  Strings out;
  auto r = store.scan_all([&](KeyView k) {
    out.emplace_back(reinterpret_cast<const char*>(k.data()), k.size());
    return true;
  });
  EXPECT_TRUE(r);
  return out;
}

std::string error_of(const auto& r) { return r ? std::string("<ok>") : r.error().text(); }

Mutation define(std::uint32_t n, const TableSchema& s) {
  return Mutation::DefineTableSchema{n, encode_table_schema(s)};
}
// Owner and property key follow from t and a constant, so the same arguments give an equal
// mutation, which the replay of table 5 needs.
Mutation create(std::uint64_t t, std::uint32_t schema, std::optional<std::uint32_t> type = std::nullopt) {
  return Mutation::CreateTable{t, schema, type, NodeId(40 + t), PropKeyId(3)};
}

struct Row {
  std::string pk;
  std::string row;
};
// The columns come from people() whatever number is passed, so schema must be the number people()
// was defined under in the store at hand.
Row people_row(std::uint32_t schema, std::int64_t id, std::string_view v, std::int64_t w) {
  const TableSchema s = people();
  const std::vector<Value> vals{Value::integer(id), Value::string(v), Value::integer(w)};
  return {*encode_key_columns(s.key, s.columns, vals), *encode_row(schema, s, vals)};
}
Row tagged_row(std::uint32_t schema, std::int64_t n, std::string_view tag) {
  const TableSchema s = tagged();
  const std::vector<Value> vals{Value::integer(n), Value::string(tag)};
  return {*encode_key_columns(s.key, s.columns, vals), *encode_row(schema, s, vals)};
}
Mutation put(std::uint64_t t, const Row& r) { return Mutation::PutRow{t, bytes_of(r.pk), bytes_of(r.row)}; }
Mutation del(std::uint64_t t, const Row& r) { return Mutation::DeleteRow{t, bytes_of(r.pk)}; }

TableApplied must(TableStore& s, const Mutation& m, std::uint64_t drop_version = 0) {
  auto r = s.apply(m, drop_version);
  EXPECT_TRUE(r) << error_of(r);
  return r ? std::move(*r) : TableApplied{};
}

void undo(TableStore& s, const TableUndo& u) {
  if (u.mutation) must(s, *u.mutation);
  if (u.clear_drop_mark) s.clear_drop_mark(*u.clear_drop_mark);
}

// Two schemas, a typed table with a GLOBAL index holding two rows, a plain
// table with a row, a dropped table and the counter.
TableStore sample_store() {
  // Later steps lean on earlier ones: schemas in number order, then type 0 over schema 2, then the
  // tables. Table ids 1 to 3 leave the counter at 4, and table 3 is dropped at version 5 but not
  // purged.
  TableStore s;
  must(s, define(1, people()));
  must(s, define(2, tagged()));
  must(s, Mutation::CreateTableType{0, "tags", 2});
  must(s, create(1, 1));
  must(s, put(1, people_row(1, 7, "ann", 3)));
  must(s, create(2, 2, 0));
  must(s, put(2, tagged_row(2, 1, "red")));
  must(s, put(2, tagged_row(2, 2, "blue")));
  must(s, create(3, 1));
  must(s, Mutation::DropTable{3}, 5);
  return s;
}

// Each string is written as a two-byte length, high byte first, and then its bytes: a length of
// 300 gives 01 2C. Zero bytes inside the strings need no escape. A string must stay under 65536
// bytes.
std::string image_of(const Strings& strings) {
  std::string out;
  for (const std::string& k : strings) {
    out.push_back(static_cast<char>(k.size() >> 8));
    out.push_back(static_cast<char>(k.size() & 0xFF));
    out += k;
  }
  return out;
}

Strings strings_of_image(const std::vector<std::uint8_t>& image) {
  Strings out;
  for (std::size_t at = 0; at + 2 <= image.size();) {
    const std::size_t n = (std::size_t{image[at]} << 8) | image[at + 1];
    out.emplace_back(reinterpret_cast<const char*>(image.data() + at + 2), n);
    at += 2 + n;
  }
  return out;
}

TEST(TableStore, TheTreeImageIsPinnedAndReadsBack) {
  const TableStore s = sample_store();
  const Strings strings = strings_of(s);
  // Compares the bytes of a freshly built store with the stored file, so a change of format fails
  // here even if writer and reader agree with each other.
  testing::expect_golden("table/tree_image.bin", key_view(image_of(strings)));

  const Strings pinned = strings_of_image(testing::read_golden("table/tree_image.bin"));
  auto back = TableStore::from_strings(pinned);
  ASSERT_TRUE(back) << error_of(back);
  EXPECT_EQ(back->registry().count(), 2u);
  EXPECT_EQ(back->next_table_id(), 4u);
  // Dropped at version 5, read back as 0: the mark in the tree carries the table but not the
  // version.
  EXPECT_EQ(back->dropped(), (std::map<std::uint64_t, std::uint64_t>{{3, 0}}));
  const auto tables = back->list_tables();
  ASSERT_TRUE(tables);
  // The dropped table 3 still counts, as its record stays until a purge.
  ASSERT_EQ(tables->size(), 3u);
  EXPECT_EQ((*tables)[1].first, 2u);
  EXPECT_EQ((*tables)[1].second.table_type, std::optional<std::uint32_t>(0));
  EXPECT_EQ((*tables)[1].second.rows, 2u);
  EXPECT_EQ((*tables)[1].second.next_row, 3u);
  // The global index of type 0, position 0: blue before red, each with its table and key.
  Strings global;
  ASSERT_TRUE(back->scan_type_index(0, 0, {}, [&](KeyView e) {
    global.emplace_back(reinterpret_cast<const char*>(e.data()), e.size());
    return true;
  }));
  // Each entry holds the text, then table 2, then the row key: 0x15 0x02 is followed by 0x15 0x02
  // for blue and by 0x15 0x01 for red. The literals are split after \x01 because the b of blue
  // would be read as part of the hex escape.
  EXPECT_EQ(global, (Strings{std::string("\x01" "blue\0\0\x15\x02\x15\x02", 11),
                             std::string("\x01" "red\0\0\x15\x02\x15\x01", 10)}));
}

// Edits of the pinned image that no writer makes; each must be refused as Corrupt.
TEST(TableStore, DamagedTreesAreRefused) {
  const Strings good = strings_of_image(testing::read_golden("table/tree_image.bin"));
  ASSERT_FALSE(good.empty());
  const std::string defs = reserved_prefix(kSchemaDefId);
  const std::string counter = reserved_prefix(kNextTableIdId);
  // First string with the prefix. On a miss it records a failure and returns 0, a valid index
  // because the list was checked not to be empty.
  auto find = [&](std::string_view prefix) -> std::size_t {
    for (std::size_t i = 0; i < good.size(); ++i) {
      if (good[i].starts_with(prefix)) return i;
    }
    ADD_FAILURE() << "no string with the prefix";
    return 0;
  };
  const std::size_t schema1 = find(defs + std::string("\0\0\0\x01", 4));
  const std::size_t schema2 = find(defs + std::string("\0\0\0\x02", 4));
  const std::size_t record1 = find(table_record_key(1));
  const std::size_t row1 = find(row_key_prefix(1));
  struct Case {
    std::string_view what;
    std::function<void(Strings&)> edit;
    std::string_view error;
    bool at_open;  // else found by reading every table
  };
  // The edits use the indexes found above, so they need a copy of good with the strings in the
  // same places. Four are caught while the store opens: schema order, a second definition, a short
  // entry and the counter's length. The other three need a table to be read.
  const Case cases[] = {
      {"schema 3 before schema 2",
       [&](Strings& s) { s[schema2].replace(defs.size(), 4, std::string("\0\0\0\x03", 4)); },
       "table schema 3 defined before schema 2", true},
      {"schema defined twice",
       [&](Strings& s) { s.push_back(defs + std::string("\0\0\0\x01", 4) + good[schema2].substr(defs.size() + 4)); },
       "table schema 1 is defined twice, differently", true},
      {"short schema entry", [&](Strings& s) { s.push_back(defs + std::string("\0\0\x01", 3)); },
       "a table schema entry of 3 bytes is too short", true},
      {"seven-byte counter",
       [&](Strings& s) {
         // The counter entry is its prefix and eight bytes, so dropping the last byte leaves the
         // seven that the message names.
         for (auto& k : s) {
           if (k.starts_with(counter)) k.pop_back();
         }
       },
       "the next table id entry holds 7 bytes, not 8", true},
      {"non-canonical table id",
       [&](Strings& s) { s.push_back(std::string("\x16\x00\x05\x00", 4) + good[record1].substr(3)); },
       "a non-canonical integer in a table key", false},
      {"truncated record", [&](Strings& s) { s[record1].resize(s[record1].size() - 2); },
       "unexpected end of buffer", false},
      {"row with a trailing byte", [&](Strings& s) { s[row1].push_back('\x01'); },
       "trailing bytes after a table row", false},
  };
  (void)schema1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    Strings damaged = good;
    c.edit(damaged);
    auto opened = TableStore::from_strings(damaged);
    if (c.at_open) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().kind(), EngineError::Kind::Corrupt);
      EXPECT_EQ(opened.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(opened) << error_of(opened);
    // Listing the tables and reading every row of table 1 meets the damage.
    // (Table 2's type lives in the log, not in the tree.)
    Result<> failure;
    // Listing decodes the table keys and records, so the bad id and the cut record stop here; the
    // trailing byte in a row is met when the row is decoded.
    auto tables = opened->list_tables();
    if (!tables) {
      failure = Unexpected(tables.error());
    } else {
      auto record = opened->table_by_id(1);
      ASSERT_TRUE(record && *record) << error_of(record);
      auto resolved = opened->stored_table(1, **record);
      ASSERT_TRUE(resolved) << error_of(resolved);
      // The callback can only say stop, so a decoding error is kept here, and the scan itself may
      // end as a success.
      Result<> decode;
      auto scan = opened->scan_rows(1, std::nullopt, nullptr, [&](KeyView pk, KeyView row) {
        auto v = decode_stored_row(opened->registry().schemas(), pk, row, *resolved->schema);
        if (!v) decode = Unexpected(v.error());
        return bool(v);
      });
      if (!scan) failure = scan;
      if (!decode) failure = decode;
    }
    // failure starts as a success, so a case whose damage goes unnoticed ends here.
    ASSERT_FALSE(failure);
    EXPECT_EQ(failure.error().kind(), EngineError::Kind::Corrupt);
    EXPECT_EQ(failure.error().text(), c.error);
  }
}

TEST(TableStore, MutationEdgeCases) {
  TableStore s;
  must(s, define(1, people()));
  EXPECT_FALSE(must(s, define(1, people())).changed);
  EXPECT_EQ(error_of(s.apply(define(1, tagged()), 0)), "table schema 1 is defined twice, differently");
  EXPECT_EQ(error_of(s.apply(define(3, tagged()), 0)), "table schema 3 defined before schema 2");
  EXPECT_EQ(error_of(s.apply(define(0, tagged()), 0)), "table schema 0 is not a valid number");

  EXPECT_EQ(error_of(s.apply(create(0, 1), 1)), "table id 0 is out of range");
  EXPECT_EQ(error_of(s.apply(create(kMaxTableId + 1, 1), 1)), "table id 18446744073709551599 is out of range");
  must(s, create(kMaxTableId, 1), 1);
  // The largest id is still usable, and it pushes the counter to a value that create itself
  // refuses.
  EXPECT_EQ(s.next_table_id(), kMaxTableId + 1);
  must(s, create(5, 1), 1);
  EXPECT_EQ(s.next_table_id(), kMaxTableId + 1);  // a lower id leaves the counter alone
  // The second argument decides: with 1, a create that is already there is an error; with 0, it
  // passes as a replay without change.
  EXPECT_EQ(error_of(s.apply(create(5, 1), 1)), "table 5 is created twice");
  EXPECT_FALSE(must(s, create(5, 1), 0).changed);  // the same create replayed

  const Row a = people_row(1, 1, "a", 1);
  EXPECT_TRUE(must(s, put(5, a)).changed);
  const Strings after_first = strings_of(s);
  const TableApplied same = must(s, put(5, a));
  EXPECT_FALSE(same.changed);
  EXPECT_FALSE(same.undo.mutation);
  EXPECT_EQ(strings_of(s), after_first);

  const Row a2 = people_row(1, 1, "b", 2);
  const TableApplied replaced = must(s, put(5, a2));
  ASSERT_TRUE(replaced.undo.mutation);
  // The undo of a replacement is a put of the old row, and the row count stays at 1 since the key
  // is the same.
  EXPECT_EQ(*replaced.undo.mutation, put(5, a));
  EXPECT_EQ((*s.table_by_id(5))->rows, 1u);
  std::vector<std::string> index;
  ASSERT_TRUE(s.scan_index(5, 0, {}, [&](KeyView e) {
    index.emplace_back(reinterpret_cast<const char*>(e.data()), e.size());
    return true;
  }));
  // The entry for the old text a has to leave when b comes in, or an index scan would still find
  // it.
  EXPECT_EQ(index, (Strings{std::string("\x01" "b\0\0\x15\x01", 6)}));

  EXPECT_EQ(error_of(s.apply(put(6, a), 0)), "row written to missing table 6");
  // Deletes of something missing are accepted without change, unlike the put above.
  EXPECT_FALSE(must(s, del(6, a)).changed);
  EXPECT_FALSE(must(s, del(5, people_row(1, 9, "", 0))).changed);
  // The row now holds b, yet a deletes it: both encode the same key 1.
  EXPECT_TRUE(must(s, del(5, a)).changed);
  EXPECT_EQ((*s.table_by_id(5))->rows, 0u);

  EXPECT_TRUE(must(s, Mutation::DropTable{5}, 9).changed);
  EXPECT_FALSE(must(s, Mutation::DropTable{5}, 10).changed);
  // The second drop must not overwrite the version of the first.
  EXPECT_EQ(s.dropped().at(5), 9u);
  EXPECT_TRUE(*s.table_by_id(5));  // kept until the purge
  EXPECT_FALSE(must(s, Mutation::PurgeTable{77}).changed);
  EXPECT_TRUE(must(s, Mutation::PurgeTable{5}).changed);
  EXPECT_FALSE(*s.table_by_id(5));
  EXPECT_TRUE(s.dropped().empty());

  EXPECT_EQ(error_of(s.apply(Mutation(Mutation::DefineLabel{}), 0)).substr(0, 22), "not a table mutation: ");
  EXPECT_EQ(error_of(s.apply(Mutation::AlterTable{6, 1, {}}, 0)), "ALTER of missing table 6");
  EXPECT_EQ(error_of(s.apply(Mutation::AlterTableType{4, 1}, 0)), "ALTER of missing table type 4");
  EXPECT_FALSE(must(s, Mutation::DropTableType{4}).changed);
}

TEST(TableStore, RowNumbersRiseWithTheRowsWritten) {
  TableStore s;
  must(s, define(1, tagged()));
  must(s, create(1, 1));
  must(s, put(1, tagged_row(1, 7, "x")));
  // The number after the largest row written: 7 gives 8, and the later 5 does not lower it.
  EXPECT_EQ((*s.table_by_id(1))->next_row, 8u);
  must(s, put(1, tagged_row(1, 5, "x")));
  EXPECT_EQ((*s.table_by_id(1))->next_row, 8u);
  EXPECT_EQ((*s.table_by_id(1))->rows, 2u);
  must(s, put(1, tagged_row(1, -1, "x")));  // as unsigned, the largest number: held, not wrapped
  EXPECT_EQ((*s.table_by_id(1))->next_row, ~std::uint64_t{0});
}

Strings strings_but_counter(const TableStore& store) {
  Strings out;
  // The strings can be moved out because strings_of returns a list of its own, which lives until
  // the loop ends.
  for (std::string& k : strings_of(store)) {
    if (!k.starts_with(reserved_prefix(kNextTableIdId))) out.push_back(std::move(k));
  }
  return out;
}

TEST(TableStore, EveryUndoRestoresTheStore) {
  // The columns are those of people(), so stored rows stay valid, but idx_w is added and idx_v
  // moves from position 0 to 1, so its entries must be rewritten.
  const TableSchema wider{{col("id", ColumnType::of(K::Integer), true), col("v", ColumnType::string()),
                           col("w", ColumnType::of(K::Integer))},
                          {0},
                          {IndexDef{"idx_w", {2}, false, false}, IndexDef{"idx_v", {1}, true, false}},
                          {}};
  TableSchema tagged2 = tagged();
  tagged2.indexes.push_back(IndexDef{"idx_row", {0}, false, true});
  const Mutation cases[] = {
      create(9, 1),
      put(1, people_row(1, 8, "new", 1)),
      put(1, people_row(1, 7, "changed", 1)),
      del(1, people_row(1, 7, "", 0)),
      Mutation::DropTable{1},
      Mutation::AlterTable{1, 3, std::nullopt},     // other indexes: rebuilt
      Mutation::AlterTable{1, 2, std::uint32_t{0}},  // into the type's global index
      Mutation::AlterTable{2, 2, std::nullopt},     // out of it
      Mutation::CreateTableType{1, "more", 1},
      Mutation::AlterTableType{0, 4},  // another global index list
      Mutation::DropTableType{0},
  };
  for (const Mutation& m : cases) {
    SCOPED_TRACE(debug_string(m));
    // A new store per case, with schemas 3 and 4 defined before the strings are taken, so they
    // belong to both sides of the comparison.
    TableStore s = sample_store();
    must(s, define(3, wider));
    must(s, define(4, tagged2));
    const Strings before = strings_but_counter(s);
    const auto types = s.types();
    const auto dropped = s.dropped();
    const TableApplied applied = must(s, m, 11);
    ASSERT_TRUE(applied.changed);
    // At least one of the three must differ, or the undo check would pass without proving
    // anything. The types need their own check, as they are not among the tree's strings.
    EXPECT_NE(strings_but_counter(s) == before && s.types() == types && s.dropped() == dropped, true);
    undo(s, applied.undo);
    EXPECT_EQ(strings_but_counter(s), before);
    EXPECT_EQ(s.types(), types);
    EXPECT_EQ(s.dropped(), dropped);
    // The create of table 9 moves the counter to 10 and its undo leaves it there; the other cases
    // keep the 4 of the sample.
    EXPECT_EQ(s.next_table_id(), m.is<Mutation::CreateTable>() ? 10u : 4u);
  }
}

TEST(TableStore, AnOversizedKeyChangesNothing) {
  TableStore s;
  const TableSchema by_text{{col("k", ColumnType::string(), true), col("n", ColumnType::of(K::Integer))},
                            {0},
                            {IndexDef{"idx_n", {1}, false, false}},
                            {}};
  must(s, define(1, by_text));
  must(s, create(1, 1));
  // The key is not in the row's 4096 bytes; the tree's key limit refuses it.
  const std::vector<Value> v{Value::string(std::string(kMaxTreeKey, 'k')), Value::integer(1)};
  const std::string pk = *encode_key_columns(by_text.key, by_text.columns, v);
  const std::string row = *encode_row(1, by_text, v);
  const Strings before = strings_of(s);
  const auto r = s.apply(Mutation::PutRow{1, bytes_of(pk), bytes_of(row)}, 0);
  ASSERT_FALSE(r);
  // The index entry and the row count must be untouched as well, not just the row.
  EXPECT_EQ(strings_of(s), before);
}

TEST(TableStore, MergedScanAndVisibleRows) {
  TableStore s;
  must(s, define(1, people()));
  must(s, create(1, 1));
  for (std::int64_t id : {2, 4, 6}) must(s, put(1, people_row(1, id, "s", id)));
  // A pending image of a row: bytes for a written row, no value for a deleted one.
  auto image = [](std::int64_t id, std::optional<std::string_view> v) {
    const Row r = people_row(1, id, v.value_or(""), 0);
    std::optional<PendingValue> value;
    if (v) value = std::make_shared<const std::vector<std::uint8_t>>(r.row.begin(), r.row.end());
    return std::pair<std::string, std::optional<PendingValue>>{r.pk, value};
  };
  RowImages unit;
  unit.insert(image(1, "new"));       // before every stored row
  unit.insert(image(4, std::nullopt));  // hides a stored row
  unit.insert(image(5, "between"));
  unit.insert(image(6, "changed"));
  unit.insert(image(9, std::nullopt));  // removes nothing that is stored
  RowImages older;
  older.insert(image(6, "older"));  // the unit's image of 6 wins
  older.insert(image(7, "after"));
  // Order matters: for a key in both, the image from the earlier part is kept, so 6 reads as
  // changed, not older.
  const RowImages* parts[] = {&unit, &older};
  const RowImages merged = gather_row_images(parts);

  auto scan = [&](std::optional<std::int64_t> start, std::size_t limit) {
    std::vector<std::string> seen;
    std::string from;
    // from has to outlive the scan, since the start key is a view into it.
    if (start) from = people_row(1, *start, "", 0).pk;
    auto r = s.scan_rows(1, start ? std::optional<KeyView>(key_view(from)) : std::nullopt, &merged,
                         [&](KeyView pk, KeyView row) {
                           const auto v = decode_row(row, pk, people());
                           EXPECT_TRUE(v);
                           seen.push_back(std::to_string((*v)[0].as_int()) + ":" + std::string((*v)[1].as_string()));
                           return seen.size() < limit;
                         });
    EXPECT_TRUE(r);
    return seen;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(scan(std::nullopt, 99), (V{"1:new", "2:s", "5:between", "6:changed", "7:after"}));
  EXPECT_EQ(scan(5, 99), (V{"5:between", "6:changed", "7:after"}));
  // Key 4 is hidden by the unit, so a scan that starts on it begins at 5.
  EXPECT_EQ(scan(4, 99), (V{"5:between", "6:changed", "7:after"}));
  EXPECT_EQ(scan(std::nullopt, 2), (V{"1:new", "2:s"}));
  // 3 stored, +1 (1), -1 (4), +1 (5), 0 (6), 0 (9), +1 (7).
  EXPECT_EQ(*s.visible_rows(1, &merged), 5u);
  EXPECT_EQ(*s.visible_rows(1, nullptr), 3u);
  EXPECT_EQ(error_of(s.visible_rows(8, nullptr)), "table 8 does not exist");
  EXPECT_EQ(error_of(s.scan_rows(8, std::nullopt, nullptr, [](KeyView, KeyView) { return true; })),
            "table 8 does not exist");
}

TEST(TableStore, ListRowsSetting) {
  struct Case {
    std::optional<std::string> text;
    std::uint64_t rows;
  };
  // A leading plus and the largest 64-bit number are accepted, and 0 is a value of its own, not
  // the default. Unset, empty, negative, padded, fractional or too large text falls back to 10000.
  const Case cases[] = {
      {std::nullopt, 10000}, {"+25", 25}, {"0", 0}, {"25", 25}, {"18446744073709551615", 18446744073709551615ULL},
      {"-1", 10000}, {"", 10000}, {" 25", 10000}, {"2.5", 10000}, {"+", 10000}, {"18446744073709551616", 10000},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_table_max_list_rows(c.text), c.rows) << c.text.value_or("<unset>");
}

TEST(TableStore, EventRowsReadUnderTheCurrentSchema) {
  TableStore s;
  must(s, define(1, people()));
  TableSchema wider = people();
  wider.columns.push_back(Column{"extra", ColumnType::string(), false, Value::string("none")});
  must(s, define(2, wider));
  must(s, create(1, 1));
  const Row r = people_row(1, 7, "ann", 3);
  must(s, put(1, r));
  must(s, Mutation::AlterTable{1, 2, std::nullopt});
  // The row was written with three columns; reading it under schema 2 fills the fourth from the
  // default.
  const auto values = s.resolve_event_table(1, key_view(r.pk), key_view(r.row));
  ASSERT_TRUE(values) << error_of(values);
  ASSERT_EQ(values->size(), 4u);
  EXPECT_TRUE(Value::identical((*values)[1], Value::string("ann")));
  EXPECT_TRUE(Value::identical((*values)[3], Value::string("none")));
  const auto missing = s.resolve_event_table(2, key_view(r.pk), key_view(r.row));
  ASSERT_FALSE(missing);
  // A missing table is reported as a Query error, not as damage in the store.
  EXPECT_EQ(missing.error().kind(), EngineError::Kind::Query);
  EXPECT_EQ(missing.error().text(), "table 2 does not exist");
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb
