// table_store.h: TableStore, everything one database keeps for its relational
// tables beyond the table values in node properties: the schema registry, the
// table types, one record per table, the rows, the tables' own index entries,
// the global index entries of table types, the next-table-id counter and the
// drop marks of tables waiting for their purge.
//
// All of it is one set of byte strings in the tree "tables" (a value rides
// behind its key in the same string). A paged database opens the tree from
// its page store and flushes it with the rest; any other database keeps the
// same tree in memory only (it is never published, so reads see its delta)
// and rebuilds it from its log at open.
//
// No lock of its own: apply and the other changes run under the database's
// exclusive access, reads under its shared access. Changes go through apply
// (and the two rollback steps, truncate_schema_defs and clear_drop_mark).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "paged/index_tree.h"
#include "paged/pending_merge.h"
#include "storage/mutation.h"
#include "storage/table_key.h"
#include "storage/table_row.h"
#include "store/schema_registry.h"
#include "util/error.h"
#include "util/function_ref.h"
#include "value/ids.h"

namespace qdb {

class TxView;
class Versions;

inline constexpr std::string_view kTablesTreeName = "tables";

struct TableRecord {
  std::uint32_t schema = 0;
  std::optional<std::uint32_t> table_type;
  std::uint64_t rows = 0;
  std::uint64_t next_row = 1;
  NodeId owner;
  PropKeyId key;
  bool operator==(const TableRecord&) const = default;
};

std::string encode_table_record(const TableRecord& r);
Result<TableRecord> decode_table_record(KeyView bytes);

struct TableTypeEntry {
  std::string name;
  std::uint32_t schema = 0;
  bool operator==(const TableTypeEntry&) const = default;
};

// A table as its readers need it: its record with the schema it is read under.
struct ResolvedTable {
  std::optional<std::string> type_name;
  TableRecord record;
  SharedSchema schema;
  std::uint64_t id = 0;
  std::uint32_t schema_number = 0;
};

// What undoes one applied mutation: nothing, a mutation to apply, or the
// clearing of a table's drop mark.
struct TableUndo {
  std::optional<Mutation> mutation;
  std::optional<std::uint64_t> clear_drop_mark;
};

struct TableApplied {
  bool changed = false;
  TableUndo undo;
};

// A view's row images of one table: primary key to the row it sees, or none
// where it sees no row.
using RowImages = PendingEntries;

// The row images of a view gathered from its parts, the unit's own changes
// first: a key in several parts takes the first part's image.
RowImages gather_row_images(std::span<const RowImages* const> parts);

// One change map's images of a table for a reader at the position: for each
// primary key, the row as the key held it at the position (the oldest state
// a commit after it replaced), or none where it held no row. An open unit's
// pending view is read at kPendingSnapshot, where each of its states counts.
RowImages pending_rows_for_table(const Versions& map, std::uint64_t table, std::uint64_t position);

// The images of a table a view must lay over the stored rows: none without a
// read context; else those of the committed versions at its snapshot, then
// those of the pending view of the unit it is outside of. The writes of a
// unit are in the tree at once, so the pending view holds the rows as the
// last commit left them; a reader pinned before later commits must see what
// its snapshot saw, so a key both parts hold takes the snapshot's image.
RowImages pending_table_rows(const TxView& view, std::uint64_t table);

using RowVisitor = FunctionRef<bool(KeyView pk, KeyView row)>;
using KeyLength = FunctionRef<Result<std::size_t>(KeyView rest)>;

// QDB_TABLE_MAX_LIST_ROWS, the most rows a table value turns into a list: an
// unsigned decimal with an optional leading "+"; 10000 when unset or not such
// a number (a sign alone, "-", blanks, other characters, above 64 bits).
std::uint64_t parse_table_max_list_rows(const std::optional<std::string>& text);
// The setting as the process environment holds it, read once.
std::uint64_t table_max_list_rows();

class TableStore {
 public:
  // The memory form: empty registry, no types, next table id 1.
  TableStore();
  // The paged form over the tree "tables" of the page store's view; an
  // empty tree when the store has none.
  static Result<TableStore> open(const PageView& view);
  // A memory form over the given strings, read as open reads a tree (tests,
  // and tools that rebuild a store from its strings).
  static Result<TableStore> from_strings(std::span<const std::string> strings);

  Result<TableApplied> apply(const Mutation& m, std::uint64_t drop_version);

  Result<std::optional<TableRecord>> table_by_id(std::uint64_t id) const;
  Result<std::optional<std::string>> get_row(std::uint64_t id, KeyView pk) const;
  Result<SharedSchema> schema_by_number(std::uint32_t n) const;
  Result<SharedSchema> effective_schema(const TableRecord& record) const;
  Result<ResolvedTable> stored_table(std::uint64_t id, const TableRecord& record) const;
  Result<std::vector<std::pair<std::uint64_t, TableRecord>>> list_tables() const;

  // The stored rows of a table in key order from an optional start key (included).
  Result<> scan_stored_rows(std::uint64_t id, std::optional<KeyView> start, KeyLength key_length,
                            RowVisitor visitor) const;
  // The rows as a view sees them: the stored rows merged with its images
  // (none: the stored rows). "table {} does not exist" without a record.
  Result<> scan_rows(std::uint64_t id, std::optional<KeyView> start, const RowImages* images,
                     RowVisitor visitor) const;
  // The same with the images the view must see (pending_table_rows).
  Result<> scan_rows(const TxView& view, std::uint64_t id, std::optional<KeyView> start, RowVisitor visitor) const;
  // The number of rows a view with these images sees.
  Result<std::uint64_t> visible_rows(std::uint64_t id, const RowImages* images) const;
  // Global index entries of one index of a type from a seek position; the
  // visitor gets each entry after the type and index position.
  Result<> scan_type_index(std::uint32_t type, std::uint16_t index, KeyView seek,
                           FunctionRef<bool(KeyView entry)> visitor) const;
  // The entries of one index of a table from an index key on; the visitor
  // gets each entry after the index prefix (index key, pk).
  Result<> scan_index(std::uint64_t id, std::uint16_t index, KeyView from,
                      FunctionRef<bool(KeyView entry)> visitor) const;

  // The values of a row named by a change event, under the table's
  // effective schema. "table {} does not exist" (Query) without a record.
  Result<std::vector<Value>> resolve_event_table(std::uint64_t id, KeyView pk, KeyView row) const;

  // A row put under its key by a writer that encoded it from `values`,
  // which are therefore not decoded again: what a PutRow of the same bytes
  // does. A writer that read the key's stored row in the same operation
  // hands it over as `prior` (the bytes, or none when the key held no row),
  // and the store does not look the key up again. Answers whether the key
  // held a row and, when the store looked it up, that row.
  struct RowWritten {
    bool changed = false;
    bool existed = false;
    std::optional<std::string> looked_up;
  };
  using PriorRow = std::optional<std::optional<std::string_view>>;
  Result<RowWritten> write_row(std::uint64_t id, KeyView pk, KeyView row, std::span<const Value> values,
                               PriorRow prior = std::nullopt);

  // Rollback steps.
  void truncate_schema_defs(std::size_t count);
  void clear_drop_mark(std::uint64_t id);

  // No table record was ever made and none is left: next table id 1.
  bool is_empty() const { return next_table_id_ == 1; }

  const SchemaRegistry& registry() const { return registry_; }
  const std::map<std::uint32_t, TableTypeEntry>& types() const { return types_; }
  const TableTypeEntry* table_type_by_name(std::string_view name) const;
  std::uint64_t next_table_id() const { return next_table_id_; }
  const std::map<std::uint64_t, std::uint64_t>& dropped() const { return dropped_; }

  // Every string of the tree in order, for tests and dumps.
  Result<> scan_all(FunctionRef<bool(KeyView)> visitor) const;
  // The tree, for the paged flush; a held record is written into it first.
  IndexTreeStore& tree_store() {
    settle_record();
    return tree_;
  }
  const PageView& view() const { return view_; }
  void set_view(PageView view) { view_ = std::move(view); }

 private:
  class Batch;
  Result<> load();
  IndexTree& tree() { return *tree_.tree(); }
  const IndexTree& tree() const { return *tree_.tree(); }
  // The first string at or after the key, when it begins with the key: the
  // bytes after it.
  Result<std::optional<std::string>> entry_after(std::string_view key) const;
  Result<> collect_prefix(std::string_view prefix, std::vector<std::string>& out, std::size_t limit = SIZE_MAX) const;

  Result<TableApplied> apply_define_schema(const Mutation::DefineTableSchema& m);
  Result<TableApplied> apply_create_table(const Mutation::CreateTable& m);
  Result<TableApplied> apply_put_row(const Mutation::PutRow& m);
  Result<TableApplied> apply_delete_row(const Mutation::DeleteRow& m);
  Result<TableApplied> apply_drop_table(std::uint64_t id, std::uint64_t drop_version);
  Result<TableApplied> apply_purge_table(std::uint64_t id);
  Result<TableApplied> apply_alter_table(const Mutation::AlterTable& m);
  Result<TableApplied> apply_create_type(const Mutation::CreateTableType& m);
  Result<TableApplied> apply_alter_type(const Mutation::AlterTableType& m);
  Result<TableApplied> apply_drop_type(std::uint32_t id);

  // Index entries of one row.
  Result<> row_index_entries(std::uint64_t id, const TableSchema& s, std::optional<std::uint32_t> type,
                             std::span<const Value> values, std::string_view pk, bool tables, bool globals,
                             std::vector<std::string>& out) const;
  // Index entries of every row of a table.
  Result<> table_index_entries(std::uint64_t id, const TableSchema& s, std::optional<std::uint32_t> type, bool tables,
                               bool globals, std::vector<std::string>& out) const;

  // Writes a held record's string into the tree.
  void settle_record();
  void hold_record(std::uint64_t id, const TableRecord& old, const TableRecord& next);

  // The record of the table the last row writes went to, while it is newer
  // than the record string in the tree (which holds `in_tree`): a run of
  // row writes rewrites that string once, not once a row. Every read of a
  // record takes it over the tree's; any other change and the flush write
  // it into the tree first.
  struct HeldRecord {
    std::uint64_t id = 0;
    TableRecord record;
    TableRecord in_tree;
  };

  IndexTreeStore tree_;
  std::optional<HeldRecord> held_;
  PageView view_;
  SchemaRegistry registry_;
  std::map<std::uint32_t, TableTypeEntry> types_;
  std::uint64_t next_table_id_ = 1;
  bool has_counter_entry_ = false;  // the tree holds the counter string
  std::map<std::uint64_t, std::uint64_t> dropped_;  // table id -> drop version
  // write_row's strings, kept for the next row (most rows need no new room).
  std::string row_key_;
  std::string row_string_;
};

}  // namespace qdb
