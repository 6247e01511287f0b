/*
 * Turns a declared table into a validated TableSchema. Columns are settled first, including the
 * added row-number column, because the key and the indexes are stored as positions into the
 * finished list. Key columns are then marked NOT NULL, defaults are checked against that, and
 * indexes are resolved and named. The first failed check returns a query error and no schema.
 */
#include "value/table_schema.h"

#include <algorithm>

#include "value/decimal/decimal_value.h"
#include "value/settings.h"

namespace qdb {

namespace {

constexpr std::string_view kRowColumn = "_row";

// Types refused both in a primary key and in an index; the two loops in new_ share this test.
bool keyless_type(const ColumnType& ty) {
  using K = ColumnType::Kind;
  return ty.kind == K::Duration || ty.kind == K::Point || ty.kind == K::List || ty.kind == K::Map;
}

// The narrowing loses nothing: at most 1024 declared columns plus the row column are ever
// searched.
std::optional<std::uint16_t> position_of(const std::vector<Column>& columns, std::string_view name) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name == name) return static_cast<std::uint16_t>(i);
  }
  return std::nullopt;
}

}  // namespace

// Different column lists can give one name: a plain index on `a_b` and one on `a` and `b` both
// become "idx_a_b". new_ refuses the second.
std::string auto_index_name(bool unique, std::span<const std::string> columns) {
  std::string out = unique ? "unique" : "idx";
  for (const std::string& c : columns) {
    out += '_';
    out += c;
  }
  return out;
}

std::vector<std::string> key_column_names(const TableSchema& schema, std::span<const std::uint16_t> positions) {
  std::vector<std::string> out;
  for (std::uint16_t p : positions) {
    if (p < schema.columns.size()) out.push_back(quote_identifier_if_needed(schema.columns[p].name));
  }
  return out;
}

Result<TableSchema> TableSchema::new_(std::vector<Column> columns, std::span<const std::string> key,
                                      std::span<const IndexDecl> indexes, std::vector<Check> checks) {
  if (columns.empty()) return Unexpected(query_error("a table needs at least one column"));
  if (columns.size() > kMaxDeclaredColumns) {
    return Unexpected(query_error("a table may have at most {} columns", kMaxDeclaredColumns));
  }
  // The reserved name is refused even when a primary key is declared, since has_row_key recognises
  // a numbered table partly by that name. Names are compared exactly, so two that differ in case
  // are distinct.
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].name == kRowColumn) {
      return Unexpected(
          query_error("`{}` is reserved for the row number of a table without a primary key", columns[i].name));
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (columns[j].name == columns[i].name) {
        return Unexpected(query_error("column `{}` is declared twice", columns[i].name));
      }
    }
  }
  TableSchema s;
  if (key.empty()) {
    s.columns.reserve(columns.size() + 1);
    // The row column must stand first, as has_row_key and user_columns rely on position 0. It
    // moves the declared columns up by one, so an index on the first of them stores position 1.
    s.columns.push_back(Column{std::string(kRowColumn), ColumnType::of(ColumnType::Kind::Integer), true, {}});
    for (Column& c : columns) s.columns.push_back(std::move(c));
    s.key = {0};
  } else {
    s.columns = std::move(columns);
    for (const std::string& name : key) {
      const auto p = position_of(s.columns, name);
      if (!p) return Unexpected(query_error("unknown column `{}`", name));
      s.key.push_back(*p);
    }
  }
  for (std::size_t i = 0; i < s.key.size(); ++i) {
    if (std::find(s.key.begin(), s.key.begin() + static_cast<std::ptrdiff_t>(i), s.key[i]) !=
        s.key.begin() + static_cast<std::ptrdiff_t>(i)) {
      return Unexpected(query_error("a primary key column is listed twice"));
    }
    Column& c = s.columns[s.key[i]];
    if (keyless_type(c.ty)) {
      return Unexpected(query_error("column `{}` is {} and cannot be part of a primary key", c.name, c.ty.render()));
    }
    // Must come before the defaults are checked, so that a null default on a key column is refused
    // there.
    c.not_null = true;
  }
  for (Column& c : s.columns) {
    if (!c.default_value) continue;
    // The value the check hands back replaces the declared one. A null default on a nullable
    // column is dropped, which keeps default_value free of nulls.
    Value accepted = QDB_TRY(check_typed_column_value(c.ty, c.name, *c.default_value));
    if (accepted.is_null()) {
      if (c.not_null) return Unexpected(query_error("column `{}` is NOT NULL and cannot default to null", c.name));
      c.default_value.reset();
    } else {
      c.default_value = std::move(accepted);
    }
  }
  if (indexes.size() > kMaxTableIndexes) {
    return Unexpected(query_error("a table may have at most {} indexes", kMaxTableIndexes));
  }
  for (const IndexDecl& d : indexes) {
    IndexDef ix;
    for (const std::string& name : d.columns) {
      const auto p = position_of(s.columns, name);
      if (!p) return Unexpected(query_error("unknown column `{}`", name));
      ix.columns.push_back(*p);
    }
    if (ix.columns.empty()) return Unexpected(query_error("an index needs at least one column"));
    for (std::size_t i = 0; i < ix.columns.size(); ++i) {
      if (std::find(ix.columns.begin(), ix.columns.begin() + static_cast<std::ptrdiff_t>(i), ix.columns[i]) !=
          ix.columns.begin() + static_cast<std::ptrdiff_t>(i)) {
        return Unexpected(query_error("an index lists a column twice"));
      }
      const Column& c = s.columns[ix.columns[i]];
      if (keyless_type(c.ty)) {
        return Unexpected(query_error("column `{}` is {} and cannot be indexed", c.name, c.ty.render()));
      }
    }
    // Generated names take part in the duplicate test too: two unnamed plain indexes on `a` both
    // become "idx_a", and the second is an error.
    ix.name = d.name ? *d.name : auto_index_name(d.unique, d.columns);
    for (const IndexDef& earlier : s.indexes) {
      if (earlier.name == ix.name) return Unexpected(query_error("index `{}` is declared twice", ix.name));
    }
    ix.unique = d.unique;
    s.indexes.push_back(std::move(ix));
  }
  s.checks = std::move(checks);
  return s;
}

}  // namespace qdb
