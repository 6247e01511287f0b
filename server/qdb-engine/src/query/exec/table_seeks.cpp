/*
 * Turns seek arguments into byte ranges over encoded keys and scans those ranges, falling back to
 * whole-table reads where no ranges can be formed. decode_seek_ranges builds the plan, then
 * walk_ranges scans one prefix after another and asks seek_entry_verdict what to do with each
 * entry it meets. An index entry leads to its row through the primary key at its end. Accepted
 * rows become row maps for queries, or key, bytes and values for writers. Reads through a TxView
 * compare the view with the store before using an index, while the writers' functions read the
 * store directly. The one state kept between calls is a row map layout per thread.
 */
#include "query/exec/table_seeks.h"

#include <algorithm>
#include <optional>
#include <type_traits>
#include <unordered_map>

#include "db/database.h"
#include "query/exec/stored_tables.h"
#include "query/exec/table_values.h"
#include "store/table_store.h"
#include "storage/table_row.h"
#include "util/thread_owned.h"

namespace qdb::exec {
namespace {

constexpr std::string_view kMalformedSeek = "SQL: internal: a malformed seek";
constexpr std::string_view kMalformedTyped = "SQL: internal: a malformed type read";
// Beyond this many key prefixes a seek reads the table whole.
constexpr std::size_t kMaxSeekPrefixes = 10000;

// Borrows the bytes without copying, so the result must not outlive them. string_view compares
// chars as unsigned bytes, which the bound checks on encoded keys rely on.
std::string_view view_of(KeyView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

EngineError malformed(std::string_view text) { return EngineError::query(std::string(text)); }

// Keeps the order of `positions`, which is the order in which the key's components are encoded.
// Each position must be a valid column number of `s`.
std::vector<ColumnType> column_types(const TableSchema& s, std::span<const std::uint16_t> positions) {
  std::vector<ColumnType> out;
  out.reserve(positions.size());
  for (std::uint16_t p : positions) out.push_back(s.columns[p].ty);
  return out;
}

// Column 0 is left out when the schema has a row key, while `values` still holds a slot for it, so
// both are indexed by the same position. The shorter of the two ends the copy, and the owner entry
// is added last.
Value owned_row_map(const TableSchema& schema, std::span<const Value> values, NodeId owner) {
  const std::size_t first = schema.has_row_key() ? 1 : 0;
  std::vector<MapEntry> entries;
  entries.reserve(schema.columns.size() + 1);
  for (std::size_t i = first; i < schema.columns.size() && i < values.size(); ++i) {
    entries.push_back({schema.columns[i].name, values[i]});
  }
  entries.push_back({std::string(kOwnerKey), Value::integer(static_cast<std::int64_t>(owner.value))});
  return Value::map(ValueMap(std::move(entries)));
}

// The fallback when a seek cannot use its arguments or its index. It resolves the table through
// the view, so pending rows are handled there, and the caller's filter must drop the rows that do
// not match.
Result<Value> every_row(const TxView& view, const Value& source) {
  std::vector<Value> rows;
  QDB_TRY(resolve_table_value(view, source.as_table(), [&](Value row) -> Result<bool> {
    rows.push_back(std::move(row));
    return true;
  }));
  return Value::list(std::move(rows));
}

// Walks each prefix's entries from its start key; `take` answers false to
// end the whole read (or nothing, to read every range whole). Errors met inside a visitor end the walk and are kept.
template <class Scan, class Take>
Result<> walk_ranges(const SeekRanges& ranges, Scan&& scan, Take&& take) {
  // The scan callback can answer just true or false, so an error is parked here and returned once
  // the scan has ended.
  std::optional<EngineError> error;
  bool done = false;
  // The prefixes are ascending and distinct, so walking them in turn gives entries in key order. A
  // Stop verdict ends the current prefix's scan, and the loop then goes on to the next prefix.
  for (const std::string& prefix : ranges.prefixes) {
    // With prefix P and lower bound 3 the scan starts at the bytes of P followed by those of 3, so
    // entries below the bound are never visited. An exclusive bound starts at the same place and
    // leaves the equal entries to the Skip verdict.
    std::string start = prefix;
    if (ranges.lower) start += ranges.lower->bytes;
    QDB_TRY(scan(start, [&](KeyView entry, KeyView extra) {
      auto verdict = seek_entry_verdict(entry, prefix, ranges);
      if (!verdict) {
        error = std::move(verdict.error());
        return false;
      }
      if (*verdict == SeekVerdict::Stop) return false;
      if (*verdict == SeekVerdict::Skip) return true;
      // The return type of `take` picks the protocol: Result<> reads on until an error, while
      // Result<bool> can also end the whole read by answering false.
      if constexpr (std::is_same_v<decltype(take(entry, extra)), Result<>>) {
        auto r = take(entry, extra);
        if (!r) error = std::move(r.error());
        return r.has_value();
      } else {
        Result<bool> more = take(entry, extra);
        if (!more) {
          error = std::move(more.error());
          return false;
        }
        done = !*more;
        return *more;
      }
    }));
    // Checked after each scan, because a scan that its visitor stopped still returns success.
    if (error) return Unexpected(std::move(*error));
    if (done) break;
  }
  return {};
}

// The rows of one local index's ranges, each fetched by the key its entry
// ends with (an entry whose row is gone is passed over), every range read
// whole.
template <class Take>
Result<> walk_index_ranges(const TableStore& store, std::uint64_t table, std::uint16_t index,
                           std::span<const ColumnType> key_types, const SeekRanges& ranges, Take&& take) {
  // The entry is passed twice because walk_ranges hands its visitor two views, and an index scan
  // has just the one.
  return walk_ranges(
      ranges,
      [&](const std::string& start, auto&& visit) {
        return store.scan_index(table, index, key_view(start), [&](KeyView entry) { return visit(entry, entry); });
      },
      [&](KeyView entry, KeyView) -> Result<> {
        // An entry is the encoded index columns followed by the row's primary key. Measuring the
        // columns finds where the key starts: if they take 12 bytes, the primary key is everything
        // from byte 12 on.
        const std::size_t len = QDB_TRY(key_prefix_length(key_types, entry));
        const KeyView pk = entry.subspan(len);
        const std::optional<std::string> row = QDB_TRY(store.get_row(table, pk));
        if (!row) return {};
        // `row` lives until this call returns, so `take` must decode or copy the bytes rather than
        // keep the view.
        return take(pk, key_view(*row));
      });
}

// The row limit of a seek's optional last two arguments: limit + offset,
// or none when they are absent or not both whole numbers from 0.
std::optional<std::size_t> seek_row_cap(std::span<const Value> args) {
  // Eleven arguments are the source, the ordinal, the seven of the seek at 2 to 8, the limit at 9
  // and the offset at 10. LIMIT 10 OFFSET 5 gives a cap of 15, because the skipped rows have to be
  // read too. A sum that overflows gives no cap, so the seek reads its ranges whole.
  if (args.size() != 11 || !args[9].is(Value::Kind::Int) || !args[10].is(Value::Kind::Int)) return std::nullopt;
  const std::int64_t limit = args[9].as_int();
  const std::int64_t offset = args[10].as_int();
  std::int64_t cap = 0;
  if (limit < 0 || offset < 0 || __builtin_add_overflow(limit, offset, &cap)) return std::nullopt;
  return static_cast<std::size_t>(cap);
}

// A negative ordinal means the primary key. Any other must already have been checked against the
// schema's indexes, as both callers do first.
std::vector<ColumnType> seek_key_types(const TableSchema& s, std::int64_t ordinal) {
  return ordinal < 0 ? column_types(s, s.key) : column_types(s, s.indexes[static_cast<std::size_t>(ordinal)].columns);
}

// The row map layout of the schema this thread last sought in, kept with
// the schema it refers to: a seek per outer row reads one table again and
// again, and sorting its column names each time costs more than the seek.
const RowMapLayout& layout_of(const SharedSchema& schema) {
  struct Last {
    SharedSchema schema;
    std::optional<RowMapLayout> layout;
  };
  constinit thread_local ThreadOwned<Last> kept;
  Last& last = *kept;
  // The layout refers to the schema, so it is destroyed before the handle that keeps that schema
  // alive is replaced. Testing the layout as well covers the first call on a thread.
  if (last.schema != schema || !last.layout) {
    last.layout.reset();
    last.schema = schema;
    last.layout.emplace(*schema);
  }
  return *last.layout;
}

// Whether the tree holds for the table exactly the rows the view sees.
bool index_matches_view(const TxView& view, std::uint64_t table) {
  // Rows pending for this view mean that the tree and the view differ for the table, so an index
  // scan could show entries the view must not see or miss ones it should.
  return pending_table_rows(view.store_view(), table).empty();
}

}  // namespace

Result<SeekPlan> decode_seek_ranges(std::span<const Value> rest, std::span<const ColumnType> key_types,
                                    std::string_view malformed_text) {
  // The seven are: 0 the prefix lists, 1 to 3 the lower bound (present, value, inclusive), 4 to 6
  // the upper bound likewise. The bound values at 2 and 5 may be of any kind and are looked at
  // later.
  if (rest.size() != 7 || !rest[0].is(Value::Kind::List) || !rest[1].is(Value::Kind::Bool) ||
      !rest[3].is(Value::Kind::Bool) || !rest[4].is(Value::Kind::Bool) || !rest[6].is(Value::Kind::Bool)) {
    return Unexpected(malformed(malformed_text));
  }
  const auto prefix_lists = rest[0].as_list();
  const bool has_lower = rest[1].as_bool();
  const bool has_upper = rest[4].as_bool();
  const std::size_t p = prefix_lists.size();
  const std::size_t k = key_types.size();
  // A bound applies to the column right after the prefix columns. When the prefixes already cover
  // the whole key no such column is left, so bounds cannot be expressed.
  if (p > k || (p == k && (has_lower || has_upper))) return SeekPlan(CannotSeek{});
  SeekRanges out;
  // Starts from one empty prefix, so the first column has something to extend. With no prefix
  // lists it stays empty and matches the whole key space, narrowed by the bounds alone.
  out.prefixes.emplace_back();
  for (std::size_t i = 0; i < p; ++i) {
    const Value& element = prefix_lists[i];
    // A NULL in place of a candidate list matches nothing, since comparing with NULL is never
    // true. No later column can change that.
    if (element.is_null()) return SeekPlan(NoRows{});
    if (!element.is(Value::Kind::List)) return SeekPlan(CannotSeek{});
    if (const auto one = element.as_list(); one.size() == 1 && !one[0].is_null()) {
      // One candidate (an equality): appended to each prefix in place.
      const std::optional<Value> cast = cast_to_column_type(key_types[i], one[0]);
      if (!cast) return SeekPlan(CannotSeek{});
      std::string bytes;
      QDB_TRY(encode_key_value(bytes, key_types[i], *cast));
      for (std::string& prefix : out.prefixes) prefix += bytes;
      continue;
    }
    std::vector<std::string> encoded;
    for (const Value& candidate : element.as_list()) {
      // NULL candidates match nothing and are dropped. A list that is empty or holds just NULLs
      // therefore ends as NoRows below.
      if (candidate.is_null()) continue;
      const std::optional<Value> cast = cast_to_column_type(key_types[i], candidate);
      // A candidate that does not cast gives up the seek instead of being dropped, so the caller's
      // filter still decides about the rows it might match.
      if (!cast) return SeekPlan(CannotSeek{});
      std::string bytes;
      QDB_TRY(encode_key_value(bytes, key_types[i], *cast));
      encoded.push_back(std::move(bytes));
    }
    // Duplicates are removed after encoding, so values that differ as written but encode alike
    // count once. Without this a row would be returned twice.
    std::ranges::sort(encoded);
    encoded.erase(std::unique(encoded.begin(), encoded.end()), encoded.end());
    if (encoded.empty()) return SeekPlan(NoRows{});
    // Dividing first keeps the product from overflowing. 100 prefixes with 100 candidates make
    // exactly 10000 and pass; with 101 candidates the quotient is 99, 100 exceeds it, and the
    // table is read whole.
    if (out.prefixes.size() > kMaxSeekPrefixes / encoded.size() ||
        out.prefixes.size() * encoded.size() > kMaxSeekPrefixes) {
      return SeekPlan(CannotSeek{});
    }
    std::vector<std::string> next;
    next.reserve(out.prefixes.size() * encoded.size());
    // With the older prefixes in the outer loop the result stays ascending: A and B extended by x
    // and y give Ax, Ay, Bx, By.
    for (const std::string& old : out.prefixes) {
      for (const std::string& e : encoded) next.push_back(old + e);
    }
    out.prefixes = std::move(next);
  }
  if (p < k) out.range_type = key_types[p];
  // Returns a plan when the bound settles the whole seek, and nothing when decoding should go on.
  // A NULL bound settles it as NoRows, because no comparison with NULL holds.
  const auto bound = [&](bool has, const Value& v, bool inclusive,
                         std::optional<SeekBound>& into) -> std::optional<SeekPlan> {
    if (!has) return std::nullopt;
    if (v.is_null()) return SeekPlan(NoRows{});
    if (!out.range_type) return std::nullopt;
    const std::optional<Value> cast = cast_to_column_type(*out.range_type, v);
    std::string bytes;
    // An encoding error is treated like a failed cast: the bound is left out and the range grows.
    // That is harmless to the caller's filter, but table_seek must then not apply a row limit.
    if (!cast || !encode_key_value(bytes, *out.range_type, *cast)) {
      out.widened = true;  // the range only widens
      return std::nullopt;
    }
    into = SeekBound{std::move(bytes), inclusive};
    return std::nullopt;
  };
  if (auto r = bound(has_lower, rest[2], rest[3].as_bool(), out.lower)) return *r;
  if (auto r = bound(has_upper, rest[5], rest[6].as_bool(), out.upper)) return *r;
  return SeekPlan(std::move(out));
}

Result<SeekVerdict> seek_entry_verdict(KeyView entry, std::string_view prefix, const SeekRanges& ranges) {
  const std::string_view e = view_of(entry);
  // Entries come in key order and the scan starts at or after the prefix, so the first entry
  // without it lies past the whole range.
  if (!e.starts_with(prefix)) return SeekVerdict::Stop;
  if (!ranges.range_type || (!ranges.lower && !ranges.upper)) return SeekVerdict::Take;
  const KeyView after = entry.subspan(prefix.size());
  // Just the bounded column's bytes are compared, not the rest of the entry. With an inclusive
  // upper bound of 7, an entry for (7, 2) would otherwise sort after the bare 7 and end the scan
  // too early.
  const std::size_t len = QDB_TRY(key_component_length(after, *ranges.range_type));
  const std::string_view component = e.substr(prefix.size(), len);
  if (ranges.upper) {
    // Later entries have this component or a greater one, so passing the upper bound ends the
    // prefix. For 3 < b <= 7 the entries with b = 3 are skipped, 4 to 7 are taken, and 8 stops.
    const int c = component.compare(ranges.upper->bytes);
    if (c > 0 || (c == 0 && !ranges.upper->inclusive)) return SeekVerdict::Stop;
  }
  // Skip rather than Stop, since several entries can share the bound's value and the wanted ones
  // follow them.
  if (ranges.lower && !ranges.lower->inclusive && component == ranges.lower->bytes) return SeekVerdict::Skip;
  return SeekVerdict::Take;
}

Result<Value> table_seek(const TxView& view, std::span<const Value> args, bool* stopped) {
  // Cleared before anything else, so each early return and whole-table fallback reports that no
  // limit was applied.
  if (stopped != nullptr) *stopped = false;
  if (args.size() < 2 || !args[1].is(Value::Kind::Int)) return Unexpected(malformed(kMalformedSeek));
  const Value& source = args[0];
  if (source.is_null()) return Value::list({});
  // A source that is not a table is handed back unchanged, before the number of arguments is
  // checked.
  if (!source.is(Value::Kind::Table)) return source;
  const auto* stored = std::get_if<TableVal::Stored>(&source.as_table().form);
  if (stored == nullptr) return Value::list({});
  const ResolvedTable t = QDB_TRY(table_in_transaction(view, stored->id));
  const TableSchema& s = *t.schema;
  const std::int64_t ordinal = args[1].as_int();
  if (ordinal >= 0) {
    const auto i = static_cast<std::uint64_t>(ordinal);
    // A global index covers all tables of a type and is not read here. The range check also has to
    // come before seek_key_types, which indexes with the ordinal.
    if (i >= s.indexes.size() || s.indexes[i].global || !index_matches_view(view, t.id)) {
      return every_row(view, source);
    }
  }
  const std::vector<ColumnType> key_types = seek_key_types(s, ordinal);
  if (args.size() != 9 && args.size() != 11) return Unexpected(malformed(kMalformedSeek));
  const SeekPlan plan = QDB_TRY(decode_seek_ranges(args.subspan(2, 7), key_types, kMalformedSeek));
  if (std::holds_alternative<CannotSeek>(plan)) return every_row(view, source);
  if (std::holds_alternative<NoRows>(plan)) return Value::list({});
  const SeekRanges& ranges = std::get<SeekRanges>(plan);
  // A widened range holds rows the WHERE drops, so its first rows are not
  // the first the query keeps; key order holds only for the primary key.
  const std::optional<std::size_t> cap = ordinal < 0 && !ranges.widened ? seek_row_cap(args) : std::nullopt;
  // Tells that a limit was in force, not that it was reached: it is also set when the ranges run
  // out first or the cap is 0.
  if (stopped != nullptr) *stopped = cap.has_value();
  // Must return before the walk, which tests the cap after appending and would otherwise give one
  // row for a cap of 0.
  if (cap && *cap == 0) return Value::list({});
  const TableStore& store = view.database().table_store();
  const auto schemas = store.registry().schemas();
  std::vector<Value> rows;
  // The reference points into per-thread state and holds until layout_of is called for another
  // schema on this thread.
  const RowMapLayout& layout = layout_of(t.schema);
  const auto append = [&](KeyView pk, KeyView row) -> Result<> {
    std::vector<Value> values = QDB_TRY(decode_stored_row(schemas, pk, row, s));
    rows.push_back(layout.map(std::move(values)));
    return {};
  };
  const auto scan = [&](const std::string& start, auto&& visit) {
    return scan_resolved_rows(view, t, key_view(start), [&](KeyView pk, KeyView row) { return visit(pk, row); });
  };
  if (cap) {
    QDB_TRY(walk_ranges(ranges, scan, [&](KeyView pk, KeyView row) -> Result<bool> {
      QDB_TRY(append(pk, row));
      // With a cap of 15 the fifteenth row makes this false, which ends the current scan and the
      // remaining prefixes. The offset's rows are still in the list for the caller to skip.
      return rows.size() < *cap;
    }));
  } else if (ordinal < 0) {
    QDB_TRY(walk_ranges(ranges, scan, append));
  } else {
    const auto index = static_cast<std::uint16_t>(ordinal);
    QDB_TRY(walk_index_ranges(store, t.id, index, key_types, ranges, append));
  }
  return Value::list(std::move(rows));
}

Result<std::vector<StoredRowRead>> read_rows_for_write(const TableStore& store, const ResolvedTable& t) {
  std::vector<StoredRowRead> out;
  QDB_TRY(store.scan_rows(t.id, std::nullopt, nullptr, [&](KeyView pk, KeyView row) {
    // Key and bytes are copied during the scan; the values are filled in by a second pass once the
    // scan is over.
    out.push_back(StoredRowRead{std::string(view_of(pk)), std::string(view_of(row)), {}});
    return true;
  }));
  const auto schemas = store.registry().schemas();
  for (StoredRowRead& r : out) r.values = QDB_TRY(decode_stored_row(schemas, key_view(r.pk), key_view(r.bytes), *t.schema));
  return out;
}

Result<std::optional<std::vector<StoredRowRead>>> seek_rows_for_write(const TableStore& store, const ResolvedTable& t,
                                                                      std::int64_t ordinal,
                                                                      std::span<const Value> rest) {
  using Out = std::optional<std::vector<StoredRowRead>>;
  const TableSchema& s = *t.schema;
  if (ordinal >= 0 && (static_cast<std::uint64_t>(ordinal) >= s.indexes.size() ||
                       s.indexes[static_cast<std::size_t>(ordinal)].global)) {
    // The empty optional tells the caller to read every row, whereas an engaged but empty vector
    // means that the seek matches none.
    return Out();
  }
  const std::vector<ColumnType> key_types = seek_key_types(s, ordinal);
  const SeekPlan plan = QDB_TRY(decode_seek_ranges(rest, key_types, kMalformedSeek));
  if (std::holds_alternative<CannotSeek>(plan)) return Out();
  std::vector<StoredRowRead> rows;
  if (std::holds_alternative<NoRows>(plan)) return Out(std::move(rows));
  const SeekRanges& ranges = std::get<SeekRanges>(plan);
  const auto schemas = store.registry().schemas();
  const auto append = [&](KeyView pk, KeyView row) -> Result<> {
    std::vector<Value> values = QDB_TRY(decode_stored_row(schemas, pk, row, s));
    rows.push_back(StoredRowRead{std::string(view_of(pk)), std::string(view_of(row)), std::move(values)});
    return {};
  };
  if (ordinal < 0) {
    // The writer's own view: the tree holds the unit's writes already.
    QDB_TRY(walk_ranges(
        ranges,
        [&](const std::string& start, auto&& visit) {
          return store.scan_rows(t.id, key_view(start), nullptr, [&](KeyView pk, KeyView row) { return visit(pk, row); });
        },
        append));
    return Out(std::move(rows));
  }
  const auto index = static_cast<std::uint16_t>(ordinal);
  QDB_TRY(walk_index_ranges(store, t.id, index, key_types, ranges, append));
  // An index gives its rows in index order; a write goes through them in
  // key order, as a read of the whole table would.
  std::ranges::sort(rows, [](const StoredRowRead& a, const StoredRowRead& b) { return a.pk < b.pk; });
  return Out(std::move(rows));
}

Result<Value> typed_table_read(const TxView& view, std::span<const Value> args) {
  if (args.size() < 2 || !args[0].is(Value::Kind::String) || !args[1].is(Value::Kind::Int)) {
    return Unexpected(malformed(kMalformedTyped));
  }
  const std::string_view name = args[0].as_string();
  const TableStore& store = view.database().table_store();
  std::optional<std::uint32_t> type;
  std::uint32_t schema_number = 0;
  for (const auto& [id, entry] : store.types()) {
    if (entry.name == name) {
      type = id;
      schema_number = entry.schema;
      break;
    }
  }
  if (!type) return Unexpected(query_error("there is no table type `{}`", name));
  const SharedSchema schema = QDB_TRY(store.schema_by_number(schema_number));
  if (!schema) return Unexpected(corrupt("table schema {} is not defined", schema_number));
  const auto schemas = store.registry().schemas();

  // Whether the view shows the table's owner holding it: the owning
  // property is always read through the view, which sees what the
  // statement may see, not what another unit wrote.
  std::unordered_map<std::uint64_t, std::pair<bool, NodeId>> liveness;
  // Answers from the cache after the first lookup, as the index walk asks again for each entry. A
  // table is live when it has the wanted type and its owner's property, as the view sees it, still
  // holds a stored table with this very id.
  const auto live = [&](std::uint64_t id, const TableRecord& record) -> Result<bool> {
    if (const auto it = liveness.find(id); it != liveness.end()) return it->second.first;
    bool is_live = false;
    if (record.table_type == type) {
      auto held = view.node_property(record.owner, record.key);
      // An owner the view cannot find means that the table is not live; any other error fails the
      // read.
      if (!held && held.error().kind() != EngineError::Kind::NodeNotFound) return Unexpected(std::move(held.error()));
      if (held && *held && (*held)->is(Value::Kind::Table)) {
        const auto* s = std::get_if<TableVal::Stored>(&(*held)->as_table().form);
        is_live = s != nullptr && s->id == id;
      }
    }
    liveness.emplace(id, std::pair{is_live, record.owner});
    return is_live;
  };
  const auto tables = QDB_TRY(store.list_tables());
  std::vector<Value> rows;
  const auto append = [&](KeyView pk, KeyView row, NodeId owner) -> Result<> {
    // Decodes with the type's schema for every table, so all row maps of one read share the same
    // columns.
    const std::vector<Value> values = QDB_TRY(decode_stored_row(schemas, pk, row, *schema));
    rows.push_back(owned_row_map(*schema, values, owner));
    return {};
  };

  const std::int64_t ordinal = args[1].as_int();
  bool use_index = ordinal >= 0 && static_cast<std::uint64_t>(ordinal) < schema->indexes.size() &&
                   schema->indexes[static_cast<std::size_t>(ordinal)].global;
  if (use_index) {
    // The index spans all tables of the type, so one live table with pending rows rules it out for
    // the whole read. Tables that are not live are passed over, as their entries are dropped later
    // anyway.
    for (const auto& [id, record] : tables) {
      if (!QDB_TRY(live(id, record))) continue;
      if (!index_matches_view(view, id)) {
        use_index = false;
        break;
      }
    }
  }
  if (use_index) {
    const IndexDef& ix = schema->indexes[static_cast<std::size_t>(ordinal)];
    const std::vector<ColumnType> key_types = column_types(*schema, ix.columns);
    const SeekPlan plan = QDB_TRY(decode_seek_ranges(args.subspan(2), key_types, kMalformedTyped));
    if (std::holds_alternative<NoRows>(plan)) return Value::list({});
    // CannotSeek matches neither test and falls through to the whole read below.
    if (const auto* ranges = std::get_if<SeekRanges>(&plan)) {
      std::unordered_map<std::uint64_t, TableRecord> records(tables.begin(), tables.end());
      QDB_TRY(walk_ranges(
          *ranges,
          [&](const std::string& start, auto&& visit) {
            return store.scan_type_index(*type, static_cast<std::uint16_t>(ordinal), key_view(start),
                                         [&](KeyView entry) { return visit(entry, entry); });
          },
          [&](KeyView entry, KeyView) -> Result<> {
            const std::size_t len = QDB_TRY(key_prefix_length(key_types, entry));
            // A global index entry is the encoded index columns, then the table id, then the row's
            // primary key, so the key starts after both lengths.
            const auto [raw_id, id_len] = QDB_TRY(decode_key_int(entry.subspan(len)));
            if (raw_id < 0) return Unexpected(EngineError::corrupt("a negative table id"));
            // Tested while the id is still in its wide form, so the cast below cannot cut off high
            // bits and land on another table's id.
            if (raw_id > static_cast<__int128>(kMaxTableId)) return {};
            const auto id = static_cast<std::uint64_t>(raw_id);
            const auto rec = records.find(id);
            // The index can hold entries of tables that are not listed or that the view does not
            // show as held; those rows are left out.
            if (rec == records.end() || !QDB_TRY(live(id, rec->second))) return {};
            const KeyView pk = entry.subspan(len + id_len);
            const std::optional<std::string> row = QDB_TRY(store.get_row(id, pk));
            if (!row) return {};
            return append(pk, key_view(*row), rec->second.owner);
          }));
      return Value::list(std::move(rows));
    }
  }
  // Reads each live table through the view, pending rows included, and ignores the seek arguments.
  // The rows come table by table, not in the order of any index.
  for (const auto& [id, record] : tables) {
    if (!QDB_TRY(live(id, record))) continue;
    std::optional<EngineError> error;
    QDB_TRY(store.scan_rows(view.store_view(), id, std::nullopt, [&](KeyView pk, KeyView row) {
      auto r = append(pk, row, record.owner);
      if (!r) error = std::move(r.error());
      return r.has_value();
    }));
    if (error) return Unexpected(std::move(*error));
  }
  return Value::list(std::move(rows));
}

}  // namespace qdb::exec
