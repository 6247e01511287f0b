/*
 * Keeps table data as whole strings in one ordered tree, each value appended to its key, so a
 * lookup is a seek to a prefix and a changed value is a removal plus an insertion. load() rebuilds
 * the schema registry, the id counter and the drop marks from that tree; table types live in
 * types_ beside it. apply() sends a mutation to its handler, which returns the reversing mutation
 * where there is one. Row writes keep the table's changed record in held_, so record reads look
 * there first, and settle_record() must run before another table's rows or another kind of
 * mutation is handled.
 */
#include "store/table_store.h"

#include <algorithm>

#include "storage/codec.h"
#include "storage/record_loc.h"
#include "store/tx_view.h"
#include "store/versions.h"
#include "util/env.h"

namespace qdb {

namespace {

// Bounds what one pass of apply_purge_table() gathers: rows in its first loop, strings in its
// second.
constexpr std::size_t kPurgeBatch = 4096;

// High byte first, so that bytewise order is numeric order: 255 is 00 00 00 FF and sorts before
// 256, 00 00 01 00. The schema definitions rely on this to load in number order.
void put_be32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}
void put_be16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}
void put_be64(std::string& out, std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

// The view borrows the key's bytes; code here that keeps a key beyond a scan's visitor copies it
// into a std::string.
std::string_view text_of(KeyView k) { return {reinterpret_cast<const char*>(k.data()), k.size()}; }

// Prefixes are a few bytes and scans test one per row: a loop costs less
// than a library call.
bool starts_with(KeyView k, std::string_view prefix) {
  if (k.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (k[i] != static_cast<std::uint8_t>(prefix[i])) return false;
  }
  return true;
}

// The table's record once a row of these values is written: one row more
// unless it replaced one, and the next row key past an integer row key.
TableRecord record_after_row_write(const TableRecord& record, const TableSchema& schema,
                                   std::span<const Value> values, bool replaced) {
  TableRecord next = record;
  if (schema.has_row_key() && !values.empty() && values[0].is(Value::Kind::Int)) {
    const auto v = static_cast<std::uint64_t>(values[0].as_int());
    // max() keeps the counter from moving back: with next_row 8, writing key 3 leaves 8 and
    // writing key 8 gives 9. The test for the top value stops v + 1 from wrapping to 0.
    next.next_row = std::max(next.next_row, v == ~std::uint64_t{0} ? v : v + 1);
  }
  if (!replaced) ++next.rows;
  return next;
}

std::string schema_def_key(std::uint32_t n) {
  std::string k = reserved_prefix(kSchemaDefId);
  put_be32(k, n);
  return k;
}

// The counter's value is part of its key, so raising it means removing the string of the old value
// and inserting another.
std::string counter_key(std::uint64_t next) {
  std::string k = reserved_prefix(kNextTableIdId);
  put_be64(k, next);
  return k;
}

std::string type_index_prefix(std::uint32_t type) {
  std::string k = reserved_prefix(kTypeIndexId);
  put_be32(k, type);
  return k;
}

std::string table_prefix(std::uint64_t id) {
  std::string k;
  encode_key_int(k, id);
  return k;
}

// The record is the tail of its string. Removing it therefore takes the exact old field values,
// not just the table's id.
std::string record_string(std::uint64_t id, const TableRecord& r) { return table_record_key(id) + encode_table_record(r); }

}  // namespace

// The changes of one mutation, gathered before any is made: every key is
// checked against the tree's limit first, so a mutation is applied whole or
// not at all.
class TableStore::Batch {
 public:
  void remove(std::string k) { removes_.push_back(std::move(k)); }
  void insert(std::string k) { inserts_.push_back(std::move(k)); }
  void insert_all(std::vector<std::string>& ks) {
    for (auto& k : ks) inserts_.push_back(std::move(k));
    ks.clear();
  }
  void remove_all(std::vector<std::string>& ks) {
    for (auto& k : ks) removes_.push_back(std::move(k));
    ks.clear();
  }
  // Removals are not checked, since they add no string to the tree.
  Result<> check() const {
    for (const auto& k : inserts_) QDB_TRY(check_tree_key(kTablesTreeName, TreeKeyOrder::Bytewise, key_bytes(k)));
    return {};
  }
  // After check(): nothing here fails. The store inserts only strings the
  // tree does not hold (a changed value is removed as its old string first),
  // so every insert is new to the tree: a later removal before a flush drops
  // it instead of leaving a removal mark for scans to step over.
  Result<> commit(IndexTree& t) {
    QDB_TRY(check());
    // An index entry that a row write leaves unchanged can stand in both lists. Removing first
    // lets the insert put it back; the other order would lose it.
    for (const auto& k : removes_) t.remove(key_bytes(k));
    for (const auto& k : inserts_) QDB_TRY(t.insert_new(key_bytes(k)));
    return {};
  }

 private:
  std::vector<std::string> removes_;
  std::vector<std::string> inserts_;
};

// Equal records must encode to equal bytes: settle_record() and scan_all() encode the old record
// again to find its string in the tree. The field order is the one decode_table_record() reads.
std::string encode_table_record(const TableRecord& r) {
  ByteBuf out;
  out.push_back(1);
  write_varint(out, r.schema);
  // Shifted by one so that 0 can mean no type: type 0 is written as 1 and type 4 as 5.
  write_varint(out, r.table_type ? std::uint64_t{*r.table_type} + 1 : 0);
  write_varint(out, r.rows);
  write_varint(out, r.next_row);
  write_varint(out, r.owner.value);
  write_varint(out, r.key.value);
  return std::string(reinterpret_cast<const char*>(out.data()), out.size());
}

Result<TableRecord> decode_table_record(KeyView bytes) {
  Reader in(bytes);
  if (QDB_TRY(in.read_u8()) != 1) return Unexpected(corrupt("unknown table meta format"));
  TableRecord r;
  r.schema = QDB_TRY(in.read_u32());
  const std::uint64_t type = QDB_TRY(in.read_varint());
  if (type > std::uint64_t{0xFFFFFFFF}) return Unexpected(corrupt("u32 varint out of range"));
  if (type != 0) r.table_type = static_cast<std::uint32_t>(type - 1);
  r.rows = QDB_TRY(in.read_varint());
  r.next_row = QDB_TRY(in.read_varint());
  r.owner = NodeId(QDB_TRY(in.read_varint()));
  r.key = PropKeyId(QDB_TRY(in.read_u32()));
  // The record fills the rest of its string, so leftover bytes are treated as damage.
  if (!in.at_end()) return Unexpected(corrupt("trailing bytes after a table record"));
  return r;
}

// Null parts are skipped. Where two parts hold the same row the order of the parts decides, so
// callers put the image that must win first.
RowImages gather_row_images(std::span<const RowImages* const> parts) {
  RowImages out;
  for (const RowImages* p : parts) {
    if (p == nullptr) continue;
    for (const auto& [k, v] : *p) out.emplace(k, v);  // an earlier part's image stays
  }
  return out;
}

// Finds what each changed row held at `position`: the before-image of the first version in its
// queue committed later. With versions at commits 5 and 9 and position 6, the image of 9 is taken,
// as it is what stood between the two. This needs the queues in ascending commit order. Rows with
// no later version get no image, so their stored form applies.
RowImages pending_rows_for_table(const Versions& map, std::uint64_t table, std::uint64_t position) {
  RowImages out;
  const TableRowQueues* rows = map.table_rows(table);
  if (rows == nullptr) return out;
  for (const auto& [pk, queue] : *rows) {
    for (const TableRowVersion& v : queue) {
      if (v.commit <= position) continue;
      out.emplace_hint(out.end(), pk, v.before);
      break;
    }
  }
  return out;
}

RowImages pending_table_rows(const TxView& view, std::uint64_t table) {
  // Without a read context there are no images, and the stored rows are read as they stand.
  if (!view.has_read_context()) return {};
  RowImages at_snapshot;
  RowImages unit;
  if (const auto snapshot = view.snapshot(); snapshot && view.sources().committed != nullptr) {
    at_snapshot = pending_rows_for_table(*view.sources().committed, table, *snapshot);
  }
  if (const auto& pending = view.pending()) unit = pending_rows_for_table(*pending, table, kPendingSnapshot);
  if (unit.empty()) return at_snapshot;
  if (at_snapshot.empty()) return unit;
  // The snapshot's image comes first: if a row was changed both by a later commit and by the
  // pending unit, the image at the snapshot is the one to show.
  const RowImages* parts[] = {&at_snapshot, &unit};
  return gather_row_images(parts);
}

// Unset, empty, non-digit and overflowing texts all give the default: "+25" is 25, while "10k" and
// "-5" are 10000. "0" is accepted as 0.
std::uint64_t parse_table_max_list_rows(const std::optional<std::string>& text) {
  constexpr std::uint64_t kDefault = 10000;
  if (!text) return kDefault;
  std::string_view t = *text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return kDefault;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return kDefault;
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, static_cast<std::uint64_t>(c - '0'), &v)) {
      return kDefault;
    }
  }
  return v;
}

std::uint64_t table_max_list_rows() {
  // Read once, at the first call; a later change of the environment variable has no effect in this
  // process.
  static const std::uint64_t rows = parse_table_max_list_rows(Env::process().get("QDB_TABLE_MAX_LIST_ROWS"));
  return rows;
}

// The row is decoded against the schema the table has now. A missing table is a query error here,
// whereas the row write paths report it as corruption.
Result<std::vector<Value>> TableStore::resolve_event_table(std::uint64_t id, KeyView pk, KeyView row) const {
  const auto record = QDB_TRY(table_by_id(id));
  if (!record) return Unexpected(query_error("table {} does not exist", id));
  const ResolvedTable t = QDB_TRY(stored_table(id, *record));
  return decode_stored_row(registry_.schemas(), pk, row, *t.schema);
}

TableStore::TableStore() : tree_(IndexTree(std::string(kTablesTreeName), TreeKeyOrder::Bytewise, StoreKind::Table)) {}

Result<TableStore> TableStore::open(const PageView& view) {
  TableStore store;
  IndexTree::Opened opened =
      QDB_TRY(IndexTree::open(view, std::string(kTablesTreeName), TreeKeyOrder::Bytewise, StoreKind::Table));
  store.tree_ = IndexTreeStore(std::move(opened.tree));
  // Set before load(), whose scans read the tree through view_.
  store.view_ = view;
  QDB_TRY(store.load());
  return store;
}

Result<TableStore> TableStore::from_strings(std::span<const std::string> strings) {
  TableStore store;
  // All strings go in before load() runs, since it derives the registry, the counter and the drop
  // marks by scanning them.
  for (const std::string& k : strings) QDB_TRY(store.tree().insert_new(key_bytes(k)));
  QDB_TRY(store.load());
  return store;
}

Result<> TableStore::load() {
  // The visitors can only stop a scan by returning false, so they leave their error here. It is
  // looked at after each scan, before the next part is read.
  Result<> err;
  const std::string defs = reserved_prefix(kSchemaDefId);
  QDB_TRY(tree().range(view_, key_bytes(defs), [&](KeyBytes k) {
    if (!starts_with(k, defs)) return false;
    const KeyView rest = k.subspan(defs.size());
    if (rest.size() < 4) {
      err = Unexpected(corrupt("a table schema entry of {} bytes is too short", rest.size()));
      return false;
    }
    // The number is stored high byte first, so the scan meets schemas as 1, 2, 3 and so on, the
    // order in which define() accepts new ones.
    const std::uint32_t n = (std::uint32_t{rest[0]} << 24) | (std::uint32_t{rest[1]} << 16) |
                            (std::uint32_t{rest[2]} << 8) | rest[3];
    auto r = registry_.define(n, rest.subspan(4));
    if (!r) {
      err = Unexpected(std::move(r.error()));
      return false;
    }
    return true;
  }));
  QDB_TRY(std::move(err));

  const std::string counter = reserved_prefix(kNextTableIdId);
  QDB_TRY(tree().range(view_, key_bytes(counter), [&](KeyBytes k) {
    if (!starts_with(k, counter)) return false;
    const KeyView rest = k.subspan(counter.size());
    // Taking 1 for a damaged counter would hand out ids that exist.
    if (rest.size() != 8) {
      err = Unexpected(corrupt("the next table id entry holds {} bytes, not 8", rest.size()));
      return false;
    }
    std::uint64_t v = 0;
    for (std::uint8_t b : rest) v = (v << 8) | b;
    next_table_id_ = v;
    has_counter_entry_ = true;
    // apply_create_table() replaces the counter's entry instead of adding a second, so the first
    // match ends the scan.
    return false;
  }));
  QDB_TRY(std::move(err));

  const std::string marks = reserved_prefix(kDropMarkId);
  QDB_TRY(tree().range(view_, key_bytes(marks), [&](KeyBytes k) {
    if (!starts_with(k, marks)) return false;
    auto id = decode_table_id(k.subspan(marks.size()));
    if (!id) {
      err = Unexpected(std::move(id.error()));
      return false;
    }
    // The drop's version is not read from the mark, so a mark found at load gets version 0.
    dropped_[id->first] = 0;
    return true;
  }));
  return err;
}

// Looks at one string only, the first at or past `key`, and returns what follows the key in it, or
// none if it does not begin with the key. The answer is right only where at most one string can
// begin with `key`: a table's record key, or a row prefix plus a whole primary key, which is why
// primary keys must stay prefix-free.
Result<std::optional<std::string>> TableStore::entry_after(std::string_view key) const {
  std::optional<std::string> out;
  QDB_TRY(tree().range(view_, key_bytes(key), [&](KeyBytes k) {
    if (starts_with(k, key)) out = std::string(text_of(k.subspan(key.size())));
    return false;
  }));
  return out;
}

// Appends to `out`, and the limit counts what `out` already holds, so callers pass it empty. The
// limit is tested after the append: a matching string is taken even for a limit of 0.
Result<> TableStore::collect_prefix(std::string_view prefix, std::vector<std::string>& out, std::size_t limit) const {
  return tree().range(view_, key_bytes(prefix), [&](KeyBytes k) {
    if (!starts_with(k, prefix)) return false;
    out.emplace_back(text_of(k));
    return out.size() < limit;
  });
}

// Being const, this cannot settle the held record; it swaps the string in passing, so the visitor
// sees the strings that settle_record() would leave.
Result<> TableStore::scan_all(FunctionRef<bool(KeyView)> visitor) const {
  if (!held_) return tree().range(view_, std::nullopt, [&](KeyBytes k) { return visitor(k); });
  // The held record's string stands where the tree's stale one does: no
  // other string begins with a table's record key.
  const std::string stale = record_string(held_->id, held_->in_tree);
  const std::string fresh = record_string(held_->id, held_->record);
  return tree().range(view_, std::nullopt, [&](KeyBytes k) {
    return text_of(k) == stale ? visitor(key_view(fresh)) : visitor(k);
  });
}

// Writes the held record back: the string built from in_tree goes and the one built from the
// current record comes in. A hundred rows written in a row to one table thus cost one rewrite of
// its record instead of a hundred.
void TableStore::settle_record() {
  if (!held_) return;
  const HeldRecord h = std::move(*held_);
  held_.reset();
  // Row writes hold a record even when they leave it unchanged; its string in the tree is then
  // already right.
  if (h.record == h.in_tree) return;
  tree().remove(key_bytes(record_string(h.id, h.in_tree)));
  // A record string lies far below the tree's key limit, the one refusal
  // of a new string.
  (void)tree().insert_new(key_bytes(record_string(h.id, h.record)));
}

Result<std::optional<TableRecord>> TableStore::table_by_id(std::uint64_t id) const {
  // The held copy comes first, because the tree's string for this table may be out of date until
  // settle_record().
  if (held_ && held_->id == id) return std::optional<TableRecord>(held_->record);
  const auto bytes = QDB_TRY(entry_after(table_record_key(id)));
  if (!bytes) return std::optional<TableRecord>();
  return std::optional<TableRecord>(QDB_TRY(decode_table_record(key_view(*bytes))));
}

// `pk` must be a whole primary key. A shorter one would match the first row beginning with it and
// return the rest of that row's key as if it were row data.
Result<std::optional<std::string>> TableStore::get_row(std::uint64_t id, KeyView pk) const {
  return entry_after(row_key_prefix(id) + std::string(text_of(pk)));
}

Result<SharedSchema> TableStore::schema_by_number(std::uint32_t n) const {
  const SharedSchema* s = registry_.find(n);
  if (s == nullptr) return Unexpected(corrupt("table schema {} is not defined", n));
  return *s;
}

Result<SharedSchema> TableStore::effective_schema(const TableRecord& record) const {
  // For a table with a type the record's own schema number is passed over in favour of the type's.
  // Altering a type therefore changes the schema of its tables without touching their records.
  std::uint32_t n = record.schema;
  if (record.table_type) {
    auto it = types_.find(*record.table_type);
    if (it == types_.end()) return Unexpected(corrupt("table type {} does not exist", *record.table_type));
    n = it->second.schema;
  }
  return schema_by_number(n);
}

Result<ResolvedTable> TableStore::stored_table(std::uint64_t id, const TableRecord& record) const {
  ResolvedTable t;
  t.schema = QDB_TRY(effective_schema(record));
  // at() cannot throw here: effective_schema() has already returned an error if the type is
  // missing.
  t.schema_number = record.table_type ? types_.at(*record.table_type).schema : record.schema;
  if (record.table_type) t.type_name = types_.at(*record.table_type).name;
  t.record = record;
  t.id = id;
  return t;
}

// Walks the types one by one. The pointer leads into types_, so it must not be kept across a
// mutation that drops or alters a type.
const TableTypeEntry* TableStore::table_type_by_name(std::string_view name) const {
  for (const auto& [id, e] : types_) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// Goes from table to table by seeking, not by reading rows: after table 3 it seeks the record key
// of table 4, which passes over the strings of table 3. Ids that do not exist cost nothing, as the
// seek lands on the next id present.
Result<std::vector<std::pair<std::uint64_t, TableRecord>>> TableStore::list_tables() const {
  std::vector<std::pair<std::uint64_t, TableRecord>> out;
  std::uint64_t next = 1;
  for (;;) {
    std::optional<std::string> found;
    QDB_TRY(tree().range(view_, key_bytes(table_record_key(next)), [&](KeyBytes k) {
      found = std::string(text_of(k));
      return false;
    }));
    if (!found) break;
    const auto [d, n] = QDB_TRY(decode_table_id(key_view(*found)));
    // Tables never have ids above kMaxTableId, since apply_create_table() refuses them, so the
    // walk is over here.
    if (d > kMaxTableId) break;
    // The seek went past every id below `next`: a smaller one means the
    // tree is out of order, and following it would loop.
    if (d < next) return Unexpected(corrupt("table {} follows table {} in the table store", d, next - 1));
    // A record has a zero byte right after the id. If the first string found for an id has
    // something else there, the id has no record and is passed over.
    if (found->size() > n && (*found)[n] == '\0') {
      if (held_ && held_->id == d) {
        out.emplace_back(d, held_->record);
      } else {
        out.emplace_back(d, QDB_TRY(decode_table_record(key_view(*found).subspan(n + 1))));
      }
    }
    next = d + 1;
  }
  return out;
}

// Key and row share one string, and `key_length` tells where the key ends. `start` is inclusive:
// the scan begins at the first row whose string is not below it. An error from `key_length` ends
// the scan and is returned, while a visitor that returns false ends it with success.
Result<> TableStore::scan_stored_rows(std::uint64_t id, std::optional<KeyView> start, KeyLength key_length,
                                      RowVisitor visitor) const {
  const std::string prefix = row_key_prefix(id);
  std::string from = prefix;
  if (start) from.append(text_of(*start));
  Result<> err;
  QDB_TRY(tree().range(view_, key_bytes(from), [&](KeyBytes k) {
    if (!starts_with(k, prefix)) return false;
    const KeyView rest = k.subspan(prefix.size());
    auto n = key_length(rest);
    if (!n) {
      err = Unexpected(std::move(n.error()));
      return false;
    }
    return visitor(rest.subspan(0, *n), rest.subspan(*n));
  }));
  return err;
}

Result<> TableStore::scan_rows(std::uint64_t id, std::optional<KeyView> start, const RowImages* images,
                               RowVisitor visitor) const {
  const auto record = QDB_TRY(table_by_id(id));
  if (!record) return Unexpected(query_error("table {} does not exist", id));
  const SharedSchema schema = QDB_TRY(effective_schema(*record));
  auto key_length = [&](KeyView rest) { return primary_key_length(*schema, rest); };
  // With no images the merge is skipped and stored rows go straight to the visitor.
  if (images == nullptr || images->empty()) return scan_stored_rows(id, start, key_length, visitor);
  bool keep_going = true;
  auto emit = [&](std::span<const std::uint8_t> k, std::span<const std::uint8_t> v) { return visitor(k, v); };
  std::optional<std::string> from;
  if (start) from = std::string(text_of(*start));
  PendingMerge<decltype(emit)> merge(*images, from, emit, keep_going);
  QDB_TRY(scan_stored_rows(id, start, key_length, [&](KeyView k, KeyView v) { return merge.visit_stored(k, v); }));
  // An image may belong to a row since deleted that sorts after the last stored row, which the
  // scan of the tree alone would not reach.
  merge.visit_leftovers();
  return {};
}

Result<> TableStore::scan_rows(const TxView& view, std::uint64_t id, std::optional<KeyView> start,
                               RowVisitor visitor) const {
  if (!view.has_read_context()) return scan_rows(id, start, nullptr, visitor);
  // The images must outlive the scan, since the merge works on them by reference.
  const RowImages images = pending_table_rows(view, id);
  return scan_rows(id, start, &images, visitor);
}

// Corrects the record's count by each image: one more if the row existed then, one less if it
// exists in the tree now. With 10 stored rows, one deleted since the snapshot gives 11, and one
// inserted since brings it back to 10; a row only changed cancels out. This costs a lookup per
// image.
Result<std::uint64_t> TableStore::visible_rows(std::uint64_t id, const RowImages* images) const {
  const auto record = QDB_TRY(table_by_id(id));
  if (!record) return Unexpected(query_error("table {} does not exist", id));
  __int128 rows = record->rows;
  if (images != nullptr) {
    for (const auto& [k, v] : *images) {
      if (v) ++rows;
      if (QDB_TRY(get_row(id, key_view(k)))) --rows;
    }
  }
  // The sum is signed and wide so that it can dip below zero without wrapping; a negative result
  // is given as 0.
  return static_cast<std::uint64_t>(std::max<__int128>(rows, 0));
}

// The visitor gets each entry without its prefix: the encoded index columns, the table's id, then
// the row's primary key, as row_index_entries() builds them. `seek` is compared with that same
// form.
Result<> TableStore::scan_type_index(std::uint32_t type, std::uint16_t index, KeyView seek,
                                     FunctionRef<bool(KeyView entry)> visitor) const {
  std::string prefix = type_index_prefix(type);
  put_be16(prefix, index);
  const std::string from = prefix + std::string(text_of(seek));
  return tree().range(view_, key_bytes(from), [&](KeyBytes k) {
    if (!starts_with(k, prefix)) return false;
    return visitor(k.subspan(prefix.size()));
  });
}

// As scan_type_index(), but for one table's own index, so the entries carry no table id: the index
// columns, then the primary key.
Result<> TableStore::scan_index(std::uint64_t id, std::uint16_t index, KeyView from_key,
                                FunctionRef<bool(KeyView entry)> visitor) const {
  const std::string prefix = index_key_prefix(id, index);
  const std::string from = prefix + std::string(text_of(from_key));
  return tree().range(view_, key_bytes(from), [&](KeyBytes k) {
    if (!starts_with(k, prefix)) return false;
    return visitor(k.subspan(prefix.size()));
  });
}

void TableStore::truncate_schema_defs(std::size_t count) {
  // Runs before the registry is cut, because the strings to remove are rebuilt from the encodings
  // it still holds.
  for (std::size_t n = registry_.count(); n > count; --n) {
    const std::string k = schema_def_key(static_cast<std::uint32_t>(n)) + registry_.encoding(static_cast<std::uint32_t>(n));
    tree().remove(key_bytes(k));
  }
  registry_.truncate(count);
}

void TableStore::clear_drop_mark(std::uint64_t id) {
  // The id's absence from dropped_ means there is no mark in the tree either, so the removal is
  // saved.
  if (dropped_.erase(id) == 0) return;
  tree().remove(key_bytes(drop_mark_key(id)));
}

// Builds the index strings of one row. `tables` asks for the table's own indexes, `globals` for
// those shared by all tables of its type. Entries are appended to `out`, which may be left partly
// filled on an error. An index is numbered by its position in s.indexes, so a changed index list
// can give an old number to another index; the ALTER handlers rebuild the entries for that reason.
Result<> TableStore::row_index_entries(std::uint64_t id, const TableSchema& s, std::optional<std::uint32_t> type,
                                       std::span<const Value> values, std::string_view pk, bool tables, bool globals,
                                       std::vector<std::string>& out) const {
  for (std::size_t i = 0; i < s.indexes.size(); ++i) {
    const IndexDef& ix = s.indexes[i];
    // A global index also needs a type, as its entries lie under the type's prefix; a table
    // without one gets none.
    if (ix.global ? !(globals && type) : !tables) continue;
    const std::string ikey = QDB_TRY(encode_key_columns(ix.columns, s.columns, values));
    std::string k;
    if (ix.global) {
      k = type_index_prefix(*type);
      put_be16(k, static_cast<std::uint16_t>(i));
      k += ikey;
      // Tables of one type share this index, so the id is needed to tell apart rows with equal
      // columns and equal primary keys.
      encode_key_int(k, id);
    } else {
      k = index_key_prefix(id, static_cast<std::uint16_t>(i));
      k += ikey;
    }
    // The primary key at the end keeps entries distinct when several rows have the same values in
    // the indexed columns.
    k += pk;
    out.push_back(std::move(k));
  }
  return {};
}

Result<> TableStore::table_index_entries(std::uint64_t id, const TableSchema& s, std::optional<std::uint32_t> type,
                                         bool tables, bool globals, std::vector<std::string>& out) const {
  // Spares a scan of the whole table when none of its indexes is asked for.
  const bool any = std::any_of(s.indexes.begin(), s.indexes.end(), [&](const IndexDef& ix) {
    return ix.global ? (globals && type.has_value()) : tables;
  });
  if (!any) return {};
  Result<> err;
  auto key_length = [&](KeyView rest) { return primary_key_length(s, rest); };
  QDB_TRY(scan_stored_rows(id, std::nullopt, key_length, [&](KeyView pk, KeyView row) {
    auto values = decode_stored_row(registry_.schemas(), pk, row, s);
    if (!values) {
      err = Unexpected(std::move(values.error()));
      return false;
    }
    auto r = row_index_entries(id, s, type, *values, text_of(pk), tables, globals, out);
    if (!r) {
      err = std::move(r);
      return false;
    }
    return true;
  }));
  return err;
}

Result<TableApplied> TableStore::apply(const Mutation& m, std::uint64_t drop_version) {
  using M = Mutation;
  // The other handlers must find the tree up to date: apply_alter_table(), for one, removes the
  // record's string by its exact bytes, and an unsettled record would name a string that is not
  // there. The row handlers settle by themselves, and only when the table changes.
  if (!m.is<M::PutRow>() && !m.is<M::DeleteRow>()) settle_record();
  if (const auto* d = std::get_if<M::DefineTableSchema>(&m.op)) return apply_define_schema(*d);
  if (const auto* c = std::get_if<M::CreateTable>(&m.op)) {
    // A create replayed over the record it made, already flushed, is no change.
    if (drop_version == 0) {
      const auto existing = QDB_TRY(table_by_id(c->table));
      if (existing && existing->schema == c->schema && existing->table_type == c->table_type &&
          existing->owner == c->owner && existing->key == c->key) {
        return TableApplied{};
      }
    }
    return apply_create_table(*c);
  }
  if (const auto* p = std::get_if<M::PutRow>(&m.op)) return apply_put_row(*p);
  if (const auto* d = std::get_if<M::DeleteRow>(&m.op)) return apply_delete_row(*d);
  if (const auto* d = std::get_if<M::DropTable>(&m.op)) return apply_drop_table(d->table, drop_version);
  if (const auto* p = std::get_if<M::PurgeTable>(&m.op)) return apply_purge_table(p->table);
  if (const auto* a = std::get_if<M::AlterTable>(&m.op)) return apply_alter_table(*a);
  if (const auto* c = std::get_if<M::CreateTableType>(&m.op)) return apply_create_type(*c);
  if (const auto* a = std::get_if<M::AlterTableType>(&m.op)) return apply_alter_type(*a);
  if (const auto* d = std::get_if<M::DropTableType>(&m.op)) return apply_drop_type(d->id);
  return Unexpected(corrupt("not a table mutation: {}", debug_string(m)));
}

Result<TableApplied> TableStore::apply_define_schema(const Mutation::DefineTableSchema& m) {
  const std::string k = schema_def_key(m.schema_id) +
                        std::string(reinterpret_cast<const char*>(m.schema.data()), m.schema.size());
  // Only a number that would be new has its string checked, and before define(), so a string over
  // the tree's limit leaves the registry untouched. For other numbers define() decides between an
  // error and no change.
  const bool fresh = m.schema_id == registry_.count() + 1;
  if (fresh) QDB_TRY(check_tree_key(kTablesTreeName, TreeKeyOrder::Bytewise, key_bytes(k)));
  const bool added = QDB_TRY(registry_.define(m.schema_id, m.schema));
  if (!added) return TableApplied{};
  QDB_TRY(tree().insert_new(key_bytes(k)));
  return TableApplied{true, {}};
}

Result<TableApplied> TableStore::apply_create_table(const Mutation::CreateTable& m) {
  if (m.table == 0 || m.table > kMaxTableId) return Unexpected(corrupt("table id {} is out of range", m.table));
  // Ids are not reused: a second create for an existing table is damage, apart from the replay
  // that apply() lets through.
  if (QDB_TRY(table_by_id(m.table))) return Unexpected(corrupt("table {} is created twice", m.table));
  TableRecord r;
  r.schema = m.schema;
  r.table_type = m.table_type;
  r.owner = m.owner;
  r.key = m.key;
  Batch b;
  b.insert(record_string(m.table, r));
  // The counter must stay above every created id. With the counter at 5, creating table 7 replaces
  // its entry by 8, while creating table 3 leaves it alone.
  const bool raise = next_table_id_ < m.table + 1;
  if (raise) {
    // A counter of 1 with no entry was never stored, so there is no string to remove.
    if (next_table_id_ != 1 || has_counter_entry_) b.remove(counter_key(next_table_id_));
    b.insert(counter_key(m.table + 1));
  }
  QDB_TRY(b.commit(tree()));
  // The fields in memory follow the commit, so a refused batch leaves them in agreement with the
  // tree.
  if (raise) {
    next_table_id_ = m.table + 1;
    has_counter_entry_ = true;
  }
  return TableApplied{true, {Mutation(Mutation::PurgeTable{m.table}), std::nullopt}};
}

// Holds the table's new record in place of rewriting its string (HeldRecord).
void TableStore::hold_record(std::uint64_t id, const TableRecord& old, const TableRecord& next) {
  // When the table is already held only the current record changes: in_tree must go on naming the
  // string that is really in the tree, or settle_record() could not remove it. Otherwise `old`
  // must be the record as stored. A held record of another table has to be settled before this
  // call, as it would be overwritten.
  if (held_ && held_->id == id) {
    held_->record = next;
  } else {
    held_ = HeldRecord{id, next, old};
  }
}

Result<TableApplied> TableStore::apply_put_row(const Mutation::PutRow& m) {
  if (held_ && held_->id != m.table) settle_record();
  const auto record = QDB_TRY(table_by_id(m.table));
  if (!record) return Unexpected(corrupt("row written to missing table {}", m.table));
  const SharedSchema s = QDB_TRY(effective_schema(*record));
  const KeyView pk(m.pk.data(), m.pk.size());
  const KeyView row(m.row.data(), m.row.size());
  // The key must be exactly one primary key, else the rows stop being prefix-free.
  if (QDB_TRY(primary_key_length(*s, pk)) != pk.size()) {
    return Unexpected(corrupt("a row key of table {} has trailing bytes", m.table));
  }
  // Decoded even when there are no indexes: this refuses bytes that do not fit the schema, and the
  // first value may move next_row.
  const std::vector<Value> values = QDB_TRY(decode_stored_row(registry_.schemas(), pk, row, *s));
  const auto old = QDB_TRY(get_row(m.table, pk));
  const std::string_view pk_text = text_of(pk);
  const std::string_view row_text = text_of(row);
  // The same bytes again change nothing, so there is nothing to undo either.
  if (old && *old == row_text) return TableApplied{};

  Batch b;
  const std::string prefix = row_key_prefix(m.table) + std::string(pk_text);
  std::vector<std::string> entries;
  if (old) {
    b.remove(prefix + *old);
    // The old values are read only for their index entries.
    if (!s->indexes.empty()) {
      const std::vector<Value> old_values = QDB_TRY(decode_stored_row(registry_.schemas(), pk, key_view(*old), *s));
      QDB_TRY(row_index_entries(m.table, *s, record->table_type, old_values, pk_text, true, true, entries));
      b.remove_all(entries);
    }
  }
  b.insert(prefix + std::string(row_text));
  QDB_TRY(row_index_entries(m.table, *s, record->table_type, values, pk_text, true, true, entries));
  b.insert_all(entries);

  // Computed from the record as it stood before the write; replacing a row leaves the count as it
  // is.
  const TableRecord next = record_after_row_write(*record, *s, values, old.has_value());
  QDB_TRY(b.commit(tree()));
  // Held even when unchanged: the next write of the same table then finds
  // its record without a search.
  hold_record(m.table, *record, next);
  // The reversing mutation puts the old bytes back, or deletes the row if there was none before.
  if (old) {
    return TableApplied{true, {Mutation(Mutation::PutRow{m.table, m.pk, ByteString(old->begin(), old->end())}), {}}};
  }
  return TableApplied{true, {Mutation(Mutation::DeleteRow{m.table, m.pk}), {}}};
}

// Does the tree work of apply_put_row() without building a reversing mutation or a Batch. The
// caller passes the values already decoded, and they must match `row`, since the index entries and
// next_row come from them. A given `prior` spares the lookup, but has to be exactly the stored
// row: the old string is rebuilt from it for removal.
Result<TableStore::RowWritten> TableStore::write_row(std::uint64_t id, KeyView pk, KeyView row,
                                                     std::span<const Value> values, PriorRow prior) {
  if (held_ && held_->id != id) settle_record();
  // A run of writes to one table reads its held record in place.
  std::optional<TableRecord> found;
  // After the settling above, a record still held can only be this table's.
  const TableRecord* record = held_ ? &held_->record : nullptr;
  if (record == nullptr) {
    found = QDB_TRY(table_by_id(id));
    if (!found) return Unexpected(corrupt("row written to missing table {}", id));
    record = &*found;
  }
  const SharedSchema s = QDB_TRY(effective_schema(*record));
  if (values.size() != s->columns.size()) {
    return Unexpected(internal_error("a row of {} values for a table of {} columns", values.size(), s->columns.size()));
  }
  if (QDB_TRY(primary_key_length(*s, pk)) != pk.size()) {
    return Unexpected(corrupt("a row key of table {} has trailing bytes", id));
  }
  RowWritten out;
  const std::string_view pk_text = text_of(pk);
  // A member reused from call to call, like row_string_ below, so that a run of writes does not
  // allocate anew for each row.
  std::string& key = row_key_;
  key = row_key_prefix(id);
  key += pk_text;
  const std::size_t prefix_size = key.size();
  std::optional<std::string_view> old;
  if (prior) {
    old = *prior;
  } else {
    // Kept in the result because `old` is only a view of it.
    out.looked_up = QDB_TRY(entry_after(key));
    if (out.looked_up) old = *out.looked_up;
  }
  out.existed = old.has_value();
  const std::string_view row_text = text_of(row);
  if (old && *old == row_text) {
    // Held even though nothing changed, so the next write to this table skips the search for its
    // record.
    hold_record(id, *record, *record);
    return out;
  }
  std::string& fresh = row_string_;
  fresh.assign(key);
  fresh += row_text;
  // Every key is checked before anything changes, as a batch does.
  QDB_TRY(check_tree_key(kTablesTreeName, TreeKeyOrder::Bytewise, key_bytes(fresh)));
  std::vector<std::string> old_entries;
  std::vector<std::string> new_entries;
  if (!s->indexes.empty()) {
    if (old) {
      const std::vector<Value> old_values = QDB_TRY(decode_stored_row(registry_.schemas(), pk, key_view(*old), *s));
      QDB_TRY(row_index_entries(id, *s, record->table_type, old_values, pk_text, true, true, old_entries));
    }
    QDB_TRY(row_index_entries(id, *s, record->table_type, values, pk_text, true, true, new_entries));
    // Entries the write leaves as they were stay in the tree.
    if (old_entries == new_entries) {
      old_entries.clear();
      new_entries.clear();
    }
    for (const auto& k : new_entries) QDB_TRY(check_tree_key(kTablesTreeName, TreeKeyOrder::Bytewise, key_bytes(k)));
  }
  // The new strings have all passed their check by now. Old strings go first: if only one of
  // several index entries changed, the others are in both lists and must be in the tree at the
  // end.
  if (old) {
    key.resize(prefix_size);
    key += *old;
    tree().remove(key_bytes(key));
    for (const auto& k : old_entries) tree().remove(key_bytes(k));
  }
  QDB_TRY(tree().insert_new(key_bytes(fresh)));
  for (const auto& k : new_entries) QDB_TRY(tree().insert_new(key_bytes(k)));

  hold_record(id, *record, record_after_row_write(*record, *s, values, old.has_value()));
  out.changed = true;
  return out;
}

Result<TableApplied> TableStore::apply_delete_row(const Mutation::DeleteRow& m) {
  if (held_ && held_->id != m.table) settle_record();
  const auto record = QDB_TRY(table_by_id(m.table));
  // Deleting from a missing table, or a missing row, is no change, whereas a write to a missing
  // table is an error.
  if (!record) return TableApplied{};
  const KeyView pk(m.pk.data(), m.pk.size());
  const auto old = QDB_TRY(get_row(m.table, pk));
  if (!old) return TableApplied{};
  const SharedSchema s = QDB_TRY(effective_schema(*record));
  const std::string_view pk_text = text_of(pk);
  Batch b;
  b.remove(row_key_prefix(m.table) + std::string(pk_text) + *old);
  const std::vector<Value> old_values = QDB_TRY(decode_stored_row(registry_.schemas(), pk, key_view(*old), *s));
  std::vector<std::string> entries;
  QDB_TRY(row_index_entries(m.table, *s, record->table_type, old_values, pk_text, true, true, entries));
  b.remove_all(entries);
  QDB_TRY(b.commit(tree()));
  // The test keeps the count from wrapping below zero.
  if (record->rows > 0) {
    TableRecord next = *record;
    // Only the count goes down. next_row stays: deleting row 8 does not bring it back from 9.
    --next.rows;
    hold_record(m.table, *record, next);
  }
  return TableApplied{true, {Mutation(Mutation::PutRow{m.table, m.pk, ByteString(old->begin(), old->end())}), {}}};
}

// Only marks the table; its record, rows and entries stay until apply_purge_table(). A second drop
// is no change and keeps the first one's version. The result carries the table's id instead of a
// reversing mutation.
Result<TableApplied> TableStore::apply_drop_table(std::uint64_t id, std::uint64_t drop_version) {
  if (dropped_.contains(id)) return TableApplied{};
  QDB_TRY(tree().insert_new(key_bytes(drop_mark_key(id))));
  dropped_[id] = drop_version;
  return TableApplied{true, {std::nullopt, id}};
}

Result<TableApplied> TableStore::apply_purge_table(std::uint64_t id) {
  const auto record = QDB_TRY(table_by_id(id));
  // A mark without a record still goes through the purge, which clears what is left under the
  // table's prefix and then the mark.
  if (!record && !dropped_.contains(id)) return TableApplied{};
  // Global entries lie under the type's prefix, outside the table's own, and can be worked out
  // only from the rows. They must therefore go before the rows do.
  if (record && record->table_type) {
    // The table's global entries, a batch of rows at a time.
    const SharedSchema s = QDB_TRY(effective_schema(*record));
    if (std::any_of(s->indexes.begin(), s->indexes.end(), [](const IndexDef& ix) { return ix.global; })) {
      std::optional<std::string> from;
      for (;;) {
        std::vector<std::string> entries;
        std::size_t seen = 0;
        std::optional<std::string> last;
        Result<> err;
        auto key_length = [&](KeyView rest) { return primary_key_length(*s, rest); };
        QDB_TRY(scan_stored_rows(id, from ? std::optional<KeyView>(key_view(*from)) : std::nullopt, key_length,
                                 [&](KeyView pk, KeyView row) {
                                   // The seek includes the row where the last pass ended, so that
                                   // row is skipped. With 8192 rows, two full passes are followed
                                   // by a third that sees none and ends the loop.
                                   if (from && text_of(pk) == *from) return true;
                                   auto values = decode_stored_row(registry_.schemas(), pk, row, *s);
                                   if (!values) {
                                     err = Unexpected(std::move(values.error()));
                                     return false;
                                   }
                                   auto r = row_index_entries(id, *s, record->table_type, *values, text_of(pk), false,
                                                              true, entries);
                                   if (!r) {
                                     err = std::move(r);
                                     return false;
                                   }
                                   last = std::string(text_of(pk));
                                   return ++seen < kPurgeBatch;
                                 }));
        QDB_TRY(std::move(err));
        // Entries are gathered during the scan and removed only after it, so the tree does not
        // change under its own scan.
        for (const auto& k : entries) tree().remove(key_bytes(k));
        if (seen < kPurgeBatch) break;
        from = last;
      }
    }
  }
  const std::string prefix = table_prefix(id);
  for (;;) {
    std::vector<std::string> keys;
    // Each pass starts at the front of the prefix again, since the strings of the pass before are
    // gone.
    QDB_TRY(collect_prefix(prefix, keys, kPurgeBatch));
    for (const auto& k : keys) tree().remove(key_bytes(k));
    if (keys.size() < kPurgeBatch) break;
  }
  // Comes last, so that a purge stopped by an error leaves the table marked as dropped.
  clear_drop_mark(id);
  return TableApplied{true, {}};
}

Result<TableApplied> TableStore::apply_alter_table(const Mutation::AlterTable& m) {
  const auto record = QDB_TRY(table_by_id(m.table));
  if (!record) return Unexpected(corrupt("ALTER of missing table {}", m.table));
  if (record->schema == m.schema && record->table_type == m.table_type) return TableApplied{};
  const SharedSchema s0 = QDB_TRY(effective_schema(*record));
  TableRecord next = *record;
  next.schema = m.schema;
  next.table_type = m.table_type;
  // Resolved through a trial record, so an unknown schema or type is refused before anything is
  // gathered.
  const SharedSchema s1 = QDB_TRY(effective_schema(next));
  Batch b;
  std::vector<std::string> entries;
  // The old type's global entries are dropped whether or not the indexes differ, because the type
  // itself may change. Those of the new type are built further down.
  if (record->table_type) {
    QDB_TRY(table_index_entries(m.table, *s0, record->table_type, false, true, entries));
    b.remove_all(entries);
  }
  b.remove(record_string(m.table, *record));
  b.insert(record_string(m.table, next));
  // The table's own entries are rebuilt only when the index lists differ. The rows are not
  // rewritten in either case.
  if (s0->indexes != s1->indexes) {
    // Counts through the old list, whose positions numbered the entries now in the tree. A global
    // index has none under the table's prefix, so nothing is collected for it.
    for (std::size_t i = 0; i < s0->indexes.size(); ++i) {
      QDB_TRY(collect_prefix(index_key_prefix(m.table, static_cast<std::uint16_t>(i)), entries));
      b.remove_all(entries);
    }
    QDB_TRY(table_index_entries(m.table, *s1, m.table_type, true, false, entries));
    b.insert_all(entries);
  }
  if (m.table_type) {
    QDB_TRY(table_index_entries(m.table, *s1, m.table_type, false, true, entries));
    b.insert_all(entries);
  }
  QDB_TRY(b.commit(tree()));
  return TableApplied{true, {Mutation(Mutation::AlterTable{m.table, record->schema, record->table_type}), {}}};
}

// Changes types_ only; no string of the tree is touched.
Result<TableApplied> TableStore::apply_create_type(const Mutation::CreateTableType& m) {
  if (types_.contains(m.id)) return Unexpected(corrupt("table type {} is created twice", m.id));
  types_[m.id] = TableTypeEntry{m.name, m.schema};
  return TableApplied{true, {Mutation(Mutation::DropTableType{m.id}), {}}};
}

Result<TableApplied> TableStore::apply_alter_type(const Mutation::AlterTableType& m) {
  auto it = types_.find(m.id);
  if (it == types_.end()) return Unexpected(corrupt("ALTER of missing table type {}", m.id));
  const std::uint32_t old_number = it->second.schema;
  if (old_number == m.schema) return TableApplied{};
  // Both schemas are looked up before anything changes, so an undefined number leaves the type as
  // it was.
  const SharedSchema s0 = QDB_TRY(schema_by_number(old_number));
  const SharedSchema s1 = QDB_TRY(schema_by_number(m.schema));
  TableApplied out{true, {Mutation(Mutation::AlterTableType{m.id, old_number}), {}}};
  if (s0->indexes != s1->indexes) {
    Batch b;
    std::vector<std::string> entries;
    // One prefix covers the global entries of all the type's tables, so they go at once; the loop
    // below builds them again table by table.
    QDB_TRY(collect_prefix(type_index_prefix(m.id), entries));
    b.remove_all(entries);
    for (const auto& [id, record] : QDB_TRY(list_tables())) {
      // A table without a type compares unequal too and is skipped.
      if (record.table_type != m.id) continue;
      for (std::size_t i = 0; i < s0->indexes.size(); ++i) {
        QDB_TRY(collect_prefix(index_key_prefix(id, static_cast<std::uint16_t>(i)), entries));
        b.remove_all(entries);
      }
      // Uses s1 directly, because effective_schema() gives the old schema until the type's number
      // is switched.
      QDB_TRY(table_index_entries(id, *s1, record.table_type, true, true, entries));
      b.insert_all(entries);
    }
    QDB_TRY(b.commit(tree()));
  }
  // Switched only after the commit, so a refused batch leaves the type with the schema its entries
  // were built for.
  it->second.schema = m.schema;
  return out;
}

Result<TableApplied> TableStore::apply_drop_type(std::uint32_t id) {
  auto it = types_.find(id);
  if (it == types_.end()) return TableApplied{};
  // Taken out before the erase, as the reversing mutation needs the name and schema to create the
  // type again.
  TableTypeEntry e = std::move(it->second);
  types_.erase(it);
  return TableApplied{true, {Mutation(Mutation::CreateTableType{id, std::move(e.name), e.schema}), {}}};
}

}  // namespace qdb
