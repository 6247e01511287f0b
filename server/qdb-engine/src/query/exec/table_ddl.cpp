/*
 * Carries out ALTER TABLE and the statements that create, alter, drop and list table types. An
 * ALTER turns the current schema into a by-name form, applies one action to it, rebuilds a
 * TableSchema and keeps the result in an AlterState for the next action. Rows stay unread until an
 * action has to rewrite or test them; from then on the state holds them decoded, in step with its
 * schema. After the last action the caller hands the final schema, with the rows if they were
 * rewritten, to the database in one call. SET TYPE takes its own path, fitting a table's rows to
 * the type's schema.
 */
#include "query/exec/table_ddl.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "db/database.h"
#include "query/control/query_control.h"
#include "query/exec/evaluate.h"
#include "query/exec/sql_write.h"
#include "query/exec/stored_tables.h"
#include "query/exec/table_values.h"
#include "query/sql/check_constraints.h"
#include "query/sql/sql_convert.h"
#include "query/sql/sql_parser.h"
#include "query/sql/sql_rename.h"
#include "storage/table_key.h"
#include "util/ascii.h"
#include "storage/table_row.h"
#include "value/decimal/decimal_value.h"
#include "value/table_text.h"

namespace qdb::exec {
namespace {

// The declared form leaves the row-number column out, so a lookup there cannot find this name;
// RENAME COLUMN tests for it separately.
constexpr std::string_view kRowColumnName = "_row";

// The schema in the form an action edits: the row-number column left out,
// the key and the indexes by column name.
struct DeclaredSchema {
  std::vector<Column> columns;
  std::vector<std::string> key;
  std::vector<IndexDecl> indexes;
  std::vector<Check> checks;
  // Names of the indexes that are global. The flag travels beside the declarations and is set
  // again by name once the new schema is built.
  std::vector<std::string> global_indexes;
};

// Turns positions into names so that an action can add, drop or rename columns without renumbering
// the key and the indexes; TableSchema::new_ resolves the names again afterwards.
DeclaredSchema declare(const TableSchema& s) {
  DeclaredSchema d;
  for (const Column& c : s.user_columns()) d.columns.push_back(c);
  // A table keyed by row number has no key the user declared, so the key list stays empty for it.
  if (!s.has_row_key()) {
    for (std::uint16_t p : s.key) d.key.push_back(s.columns[p].name);
  }
  for (const IndexDef& ix : s.indexes) {
    IndexDecl decl;
    decl.name = ix.name;
    for (std::uint16_t p : ix.columns) decl.columns.push_back(s.columns[p].name);
    decl.unique = ix.unique;
    d.indexes.push_back(std::move(decl));
    if (ix.global) d.global_indexes.push_back(ix.name);
  }
  d.checks = s.checks;
  return d;
}

// Compares names exactly, so `a` and `A` are two columns here, unlike the names in a CHECK, which
// go through match_sql_name.
std::optional<std::size_t> declared_column(const DeclaredSchema& d, std::string_view name) {
  for (std::size_t i = 0; i < d.columns.size(); ++i) {
    if (d.columns[i].name == name) return i;
  }
  return std::nullopt;
}

std::vector<std::string> declared_names(const DeclaredSchema& d) {
  std::vector<std::string> out;
  for (const Column& c : d.columns) out.push_back(c.name);
  return out;
}

// What an action does to the values of a row. None means that nothing beyond mapping values by
// column name is needed; any other kind makes apply_alter_action load the rows and mark the state
// as rewritten.
struct RowRewrite {
  enum class Kind { None, DropValue, ConvertValue, Keep, Using } kind = Kind::None;
  // Index into the stored row, which counts the row-number column: declared column 1 is position 2
  // in a table keyed by row number and position 1 otherwise.
  std::size_t position = 0;
  std::string column;
  ColumnType ty;
  std::string using_text;
};

EngineError no_column(const AlterTarget& t, std::string_view name) {
  return query_error("{} has no column `{}`", t.label, name);
}

// The columns a CHECK text reads, as written.
Result<std::vector<std::string>> check_reads(const Check& c) {
  const SqlExpr e = QDB_TRY(parse_sql_expression(c.expr));
  std::vector<std::string> names;
  QDB_TRY(check_row_expression(e, names));
  return names;
}

// Whether a name the check reads resolves, by the compiler's rule, to the
// declared column at `at`.
bool reads_column(std::span<const std::string> reads, std::span<const std::string> columns, std::size_t at) {
  return std::ranges::any_of(reads, [&](const std::string& n) { return match_sql_name(columns, n) == at; });
}

std::string trim(std::string_view s) {
  // Blank text gives an empty string. For "  x " both b and e are 2, so the length is 2 - 2 + 1 =
  // 1.
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// The action's edit of the declared schema and its row rewrite; false for
// an action that ends with no change at all.
Result<bool> edit_declared(DeclaredSchema& d, RowRewrite& rw, const AlterTarget& target,
                           const AlterAction& action, AlterEvaluate evaluate, std::size_t offset) {
  using A = AlterAction;
  // ADD COLUMN leaves the rewrite at None: rows get the new value from remap_row_by_name, which
  // fills a column it cannot find with that column's default or null.
  if (const auto* add = std::get_if<A::AddColumn>(&action.v)) {
    const ColumnDef& def = add->column;
    if (declared_column(d, def.name)) {
      if (add->if_not_exists) return false;
      return Unexpected(query_error("{} already has a column `{}`", target.label, def.name));
    }
    Column col;
    col.name = def.name;
    col.ty = QDB_TRY(parse_column_type(def.ty, def.ty_args));
    col.not_null = def.not_null;
    if (def.default_) col.default_value = QDB_TRY(evaluate(**def.default_));
    // A default that evaluates to null counts as no default, since it could not fill a NOT NULL
    // column. The test uses the recorded row counts of the target's tables, so it fails early
    // without a scan; with zero rows everywhere the action goes on.
    const bool no_default = !col.default_value || col.default_value->is_null();
    if (col.not_null && no_default &&
        std::ranges::any_of(target.tables, [](const ResolvedTable& t) { return t.record.rows != 0; })) {
      return Unexpected(query_error("column `{}` is NOT NULL, so rows already in {} need a DEFAULT for it", def.name,
                                    target.label));
    }
    // A null default of a nullable column means none; the schema builder
    // refuses it for a NOT NULL one.
    if (col.default_value && col.default_value->is_null() && !col.not_null) col.default_value.reset();
    d.columns.push_back(std::move(col));
    // The index goes in unnamed; its name is settled when TableSchema::new_ builds the schema.
    if (add->unique) d.indexes.push_back(IndexDecl{std::nullopt, {def.name}, true, false});
    if (!add->checks.empty()) {
      // Names already used by indexes and checks, gathered after the column's own unique index was
      // added; that index has no name yet and is passed over.
      std::vector<std::string> taken;
      for (const IndexDecl& ix : d.indexes) {
        if (ix.name) taken.push_back(*ix.name);
      }
      for (const Check& c : d.checks) {
        if (c.name) taken.push_back(*c.name);
      }
      // Compiled after the column was appended to d.columns, because a check written with a new
      // column normally reads that column.
      std::vector<Check> compiled = QDB_TRY(compile_check_constraints(add->checks, d.columns, d.checks, taken));
      for (Check& c : compiled) d.checks.push_back(std::move(c));
    }
    return true;
  }
  if (const auto* drop = std::get_if<A::DropColumn>(&action.v)) {
    const auto at = declared_column(d, drop->name);
    if (!at) {
      if (drop->if_exists) return false;
      return Unexpected(no_column(target, drop->name));
    }
    // The refusals come before the erase, so that no key, index or check is left naming a column
    // that is gone.
    if (std::ranges::find(d.key, drop->name) != d.key.end()) {
      return Unexpected(
          query_error("`{}` is in the primary key of {}, so it cannot be dropped", drop->name, target.label));
    }
    for (const IndexDecl& ix : d.indexes) {
      if (std::ranges::find(ix.columns, drop->name) != ix.columns.end()) {
        return Unexpected(query_error("`{}` is in index `{}` of {}; drop the index first", drop->name,
                                      ix.name.value_or(""), target.label));
      }
    }
    const std::vector<std::string> names = declared_names(d);
    for (const Check& c : d.checks) {
      // The text is parsed afresh and its names resolved as the compiler would, so a check that
      // spells the column in another case can still block the drop.
      const std::vector<std::string> reads = QDB_TRY(check_reads(c));
      if (reads_column(reads, names, *at)) {
        return Unexpected(query_error("`{}` is read by CHECK `{}` of {}; drop the check first", drop->name,
                                      c.name.value_or(""), target.label));
      }
    }
    if (d.columns.size() == 1) {
      return Unexpected(query_error("`{}` is the only column of {}; a table needs one", drop->name, target.label));
    }
    d.columns.erase(d.columns.begin() + static_cast<std::ptrdiff_t>(*at));
    // The rows are loaded and lose the value now, rather than by a later mapping. If the same
    // statement then adds a column of the same name, it starts from its default and does not pick
    // up the old values.
    rw.kind = RowRewrite::Kind::DropValue;
    rw.position = *at + offset;
    return true;
  }
  if (const auto* ren = std::get_if<A::RenameColumn>(&action.v)) {
    const auto at = declared_column(d, ren->from);
    if (!at) return Unexpected(no_column(target, ren->from));
    // Tested after the lookup, so renaming a missing column to itself is still an error, while an
    // existing one ends with no change.
    if (ren->to == ren->from) return false;
    if (declared_column(d, ren->to) || ren->to == kRowColumnName) {
      return Unexpected(query_error("{} already has a column `{}`", target.label, ren->to));
    }
    // Only the references that resolve to the renamed column change: with
    // columns a and A, CHECK (A > 0) keeps reading A when a is renamed.
    const std::vector<std::string> names = declared_names(d);
    // The check texts still use the old name, so they are resolved against the column names as
    // they were before the rename.
    for (Check& c : d.checks) {
      const std::vector<std::string> reads = QDB_TRY(check_reads(c));
      if (reads_column(reads, names, *at)) c.expr = QDB_TRY(rename_sql_column(c.expr, ren->from, ren->to, names));
    }
    d.columns[*at].name = ren->to;
    // The key and the indexes refer to columns by name in this form, so both must follow the
    // rename or the rebuilt schema could not resolve them.
    for (std::string& k : d.key) {
      if (k == ren->from) k = ren->to;
    }
    for (IndexDecl& ix : d.indexes) {
      for (std::string& n : ix.columns) {
        if (n == ren->from) n = ren->to;
      }
    }
    // Keep holds each value at its position. Mapping by name would look for the new name among the
    // old columns, find nothing and replace the values with the default or null.
    rw.kind = RowRewrite::Kind::Keep;
    return true;
  }
  if (const auto* st = std::get_if<A::SetColumnType>(&action.v)) {
    const auto at = declared_column(d, st->column);
    if (!at) return Unexpected(no_column(target, st->column));
    const ColumnType ty = QDB_TRY(parse_column_type(st->ty, st->ty_args));
    Column& col = d.columns[*at];
    // The stored default has to fit the new type as well, and it is converted in place. This is
    // settled before any row is read, and it applies even when USING gives the conversion for the
    // rows.
    if (col.default_value) {
      // Inner failures are quoted by their text alone, here and below: a
      // status code at its front (TypeError) stays where the server reads it.
      auto fit = check_typed_column_value(ty, col.name, *col.default_value);
      if (!fit) {
        return Unexpected(
            query_error("the default of `{}` does not fit {}: {}", col.name, ty.render(), fit.error().text()));
      }
      col.default_value = std::move(*fit);
    }
    col.ty = ty;
    // With USING, the new values come from the expression, evaluated over the old row; without it,
    // the current value is converted directly.
    if (st->using_) {
      rw.kind = RowRewrite::Kind::Using;
      rw.using_text = *st->using_;
    } else {
      rw.kind = RowRewrite::Kind::ConvertValue;
    }
    rw.column = col.name;
    rw.ty = ty;
    rw.position = *at + offset;
    return true;
  }
  if (const auto* sd = std::get_if<A::SetDefault>(&action.v)) {
    const auto at = declared_column(d, sd->column);
    if (!at) return Unexpected(no_column(target, sd->column));
    Column& col = d.columns[*at];
    if (sd->default_) {
      Value v = QDB_TRY(evaluate(**sd->default_));
      // A null default is dropped for a nullable column but kept for a NOT NULL one, which leaves
      // the refusal to the schema builder, as in ADD COLUMN.
      if (v.is_null() && !col.not_null) {
        col.default_value.reset();
      } else {
        col.default_value = std::move(v);
      }
    } else {
      col.default_value.reset();
    }
    // Keep makes the rows load under the schema before this action, so they hold on to the old
    // default. With ADD COLUMN c DEFAULT 5 followed by SET DEFAULT 7, existing rows are filled
    // with 5 while loading and stay at 5; left unread, they could be filled with 7 by a later
    // action.
    rw.kind = RowRewrite::Kind::Keep;
    return true;
  }
  if (const auto* nn = std::get_if<A::SetNotNull>(&action.v)) {
    const auto at = declared_column(d, nn->column);
    if (!at) return Unexpected(no_column(target, nn->column));
    if (!nn->not_null && std::ranges::find(d.key, nn->column) != d.key.end()) {
      return Unexpected(
          query_error("`{}` is in the primary key of {}, so it stays NOT NULL", nn->column, target.label));
    }
    // No rewrite is set for either direction. Turning NOT NULL on is noticed by needs_row_check,
    // which makes the rows load and be searched for nulls; turning it off needs no rows.
    d.columns[*at].not_null = nn->not_null;
    return true;
  }
  if (const auto* ai = std::get_if<A::AddIndex>(&action.v)) {
    const IndexDecl& ix = ai->index;
    // Indexes and checks share one set of names, so a new index is compared with both. An unnamed
    // index skips the test here.
    if (ix.name) {
      const bool taken =
          std::ranges::any_of(d.indexes, [&](const IndexDecl& o) { return o.name == ix.name; }) ||
          std::ranges::any_of(d.checks, [&](const Check& c) { return c.name == ix.name; });
      if (taken) return Unexpected(query_error("{} already has an index or constraint `{}`", target.label, *ix.name));
    }
    if (ix.global) {
      if (!target.is_table_type) {
        return Unexpected(
            query_error("a GLOBAL INDEX spans the tables of a table type; {} is one table", target.label));
      }
      // apply_alter_action finds global indexes by name, so the name recorded for an unnamed one
      // must equal the name the built schema gives it: columns a and b give `idx_a_b`.
      d.global_indexes.push_back(ix.name ? *ix.name : fmt::format("idx_{}", fmt::join(ix.columns, "_")));
    }
    d.indexes.push_back(IndexDecl{ix.name, ix.columns, ix.unique, false});
    return true;
  }
  if (const auto* ac = std::get_if<A::AddCheck>(&action.v)) {
    std::vector<std::string> taken;
    for (const IndexDecl& ix : d.indexes) {
      if (ix.name) taken.push_back(*ix.name);
    }
    std::vector<Check> compiled =
        QDB_TRY(compile_check_constraints(std::span(&ac->check, 1), d.columns, d.checks, taken));
    for (Check& c : compiled) d.checks.push_back(std::move(c));
    return true;
  }
  if (const auto* dc = std::get_if<A::DropConstraint>(&action.v)) {
    // Indexes are searched before checks. The name also leaves global_indexes, so that a later
    // index of that name in the same statement is not made global by a leftover entry.
    auto ix = std::ranges::find_if(d.indexes, [&](const IndexDecl& o) { return o.name == dc->name; });
    if (ix != d.indexes.end()) {
      std::erase(d.global_indexes, dc->name);
      d.indexes.erase(ix);
      return true;
    }
    // With index_only set, a check of the given name is left alone and the action ends as if
    // nothing had matched.
    if (!dc->index_only) {
      auto ck = std::ranges::find_if(d.checks, [&](const Check& c) { return c.name == dc->name; });
      if (ck != d.checks.end()) {
        d.checks.erase(ck);
        return true;
      }
    }
    if (dc->if_exists) return false;
    return Unexpected(query_error("{} has no {} named `{}`", target.label,
                                  dc->index_only ? "index" : "index or constraint", dc->name));
  }
  // SET TYPE does not get this far from the statements below: the table type statement refuses it,
  // and the table statement sends it to set_table_type.
  return Unexpected(internal_error("SET TYPE is a statement of its own, not an ALTER action"));
}

// Whether the rows must be tested against constraints S1 adds to S0.
bool needs_row_check(const TableSchema& s0, const TableSchema& s1) {
  // Constraints are matched with the old schema by name, and those that were only removed or
  // loosened need no test. A renamed column would look new here, but a rename sets a rewrite, so
  // the caller does not depend on this answer then.
  for (const Column& c : s1.columns) {
    if (!c.not_null) continue;
    const bool was = std::ranges::any_of(s0.columns, [&](const Column& o) { return o.name == c.name && o.not_null; });
    if (!was) return true;
  }
  for (const Check& c : s1.checks) {
    // A check counts as known only if name and text both agree; one that was dropped and added
    // again under its name with another condition is tested.
    const bool was = std::ranges::any_of(s0.checks, [&](const Check& o) { return o.name == c.name && o.expr == c.expr; });
    if (!was) return true;
  }
  for (const IndexDef& ix : s1.indexes) {
    if (!ix.unique) continue;
    // Index columns are compared by position. That works for ADD COLUMN because it appends, so the
    // positions of existing columns do not shift.
    const bool was = std::ranges::any_of(
        s0.indexes, [&](const IndexDef& o) { return o.name == ix.name && o.columns == ix.columns && o.unique; });
    if (!was) return true;
  }
  return false;
}

// Checks the USING text before rows are read, so a bad expression or an unknown column fails on an
// empty table too. Names are compared without regard to ASCII case, against the user's columns
// before the action.
Result<> validate_using(const TableSchema& s0, std::string_view text) {
  const SqlExpr e = QDB_TRY(parse_sql_expression(text));
  std::vector<std::string> names;
  if (auto r = check_row_expression(e, names); !r) {
    return Unexpected(query_error("USING ({}): {}", trim(text), r.error().text()));
  }
  for (const std::string& n : names) {
    const bool known = std::ranges::any_of(s0.user_columns(), [&](const Column& c) { return ascii_iequals(c.name, n); });
    if (!known) return Unexpected(query_error("USING ({}): there is no column `{}`", trim(text), n));
  }
  return {};
}

Result<std::vector<Value>> rewrite_row(const RowRewrite& rw, const TableSchema& s0, const TableSchema& s1,
                                       std::vector<Value> values, const std::vector<Value>* using_values,
                                       std::size_t row) {
  // Expects values laid out as s0 and returns them laid out as s1. using_values is read only for
  // the Using kind and holds one result per row of the list, in list order.
  switch (rw.kind) {
    case RowRewrite::Kind::DropValue:
      values.erase(values.begin() + static_cast<std::ptrdiff_t>(rw.position));
      return values;
    case RowRewrite::Kind::ConvertValue: {
      auto fit = check_typed_column_value(rw.ty, rw.column, values[rw.position]);
      if (!fit) {
        return Unexpected(query_error("{}; give the conversion with ALTER COLUMN {} TYPE {} USING (\u2026)",
                                      fit.error().text(), rw.column, rw.ty.render()));
      }
      values[rw.position] = std::move(*fit);
      return values;
    }
    case RowRewrite::Kind::Keep: return values;
    case RowRewrite::Kind::Using: {
      // A type change moves no column, so the position found in the old schema is also valid in
      // s1. The result of USING must still fit the new type.
      const Column& col = s1.columns[rw.position];
      values[rw.position] = QDB_TRY(check_typed_column_value(col.ty, col.name, (*using_values)[row]));
      return values;
    }
    case RowRewrite::Kind::None: break;
  }
  // Reached when the rows were loaded just to be tested, for example for ADD COLUMN with UNIQUE:
  // the values are mapped to the new columns, or returned as they are if the schemas agree.
  if (s0 == s1) return values;
  return remap_row_by_name(s0.columns, values, s1.columns);
}

std::string type_name_of(const Value& v) { return std::string(sql_type_name(v)); }

}  // namespace

AlterState AlterState::new_(const TableSchema& schema) { return AlterState{schema, std::nullopt, false, {}}; }

// Builds a row for `to` by taking values from `from` by exact column name. Columns missing from
// `to` fall away. A row may be shorter than `from`: with columns a, b, the row [1] and a default
// of 5 for b, the result is [1, 5].
std::vector<Value> remap_row_by_name(std::span<const Column> from, std::span<const Value> row,
                                     std::span<const Column> to) {
  std::vector<Value> out;
  out.reserve(to.size());
  for (const Column& c : to) {
    std::optional<Value> v;
    for (std::size_t i = 0; i < from.size() && i < row.size(); ++i) {
      if (from[i].name == c.name) {
        v = row[i];
        break;
      }
    }
    out.push_back(v ? std::move(*v) : c.default_value.value_or(Value::null()));
  }
  return out;
}

std::vector<Value> user_column_names(const TableSchema& schema) {
  std::vector<Value> out;
  for (const Column& c : schema.user_columns()) out.push_back(Value::string(c.name));
  return out;
}

// Pairs row lists with table ids by index, so the lists must be in the order of `tables`, as
// apply_alter_action builds them. The rows are moved out and the optional is reset, so the caller
// cannot use them again.
TypeRowLists rows_by_table(std::span<const ResolvedTable> tables, std::optional<std::vector<SchemaRowList>>& rows) {
  TypeRowLists out;
  if (!rows) return out;
  for (std::size_t i = 0; i < tables.size() && i < rows->size(); ++i) {
    out.emplace_back(tables[i].id, std::move((*rows)[i]));
  }
  rows.reset();
  return out;
}

Result<SchemaRowList> load_table_rows(const TxView& view, const ResolvedTable& table, PackedRows* stored) {
  // Each row is decoded as the scan meets it; its bytes are copied only
  // when asked for.
  const auto schemas = view.database().table_store().registry().schemas();
  SchemaRowList out;
  // The recorded row count is just a hint for reserving memory, capped at 1u << 24 = 16777216
  // entries; more rows than that still load, with the vector growing as needed.
  const auto expected = static_cast<std::size_t>(std::min<std::uint64_t>(table.record.rows, 1u << 24));
  out.reserve(expected);
  if (stored != nullptr) *stored = PackedRows{};
  // A view with a read context may see other rows than the store's.
  if (view.has_read_context()) stored = nullptr;
  // The scan callback can only say whether to go on, so a decoding error is parked here, the scan
  // is stopped with false, and the error is returned after the scan's own result has been checked.
  Result<> failed;
  QDB_TRY(scan_table_rows(view, table.id, std::nullopt, [&](KeyView pk, KeyView row) {
    auto values = decode_stored_row(schemas, pk, row, *table.schema);
    if (!values) {
      failed = Unexpected(std::move(values.error()));
      return false;
    }
    const std::string_view key(reinterpret_cast<const char*>(pk.data()), pk.size());
    out.emplace_back(std::string(key), std::move(*values));
    if (stored != nullptr) {
      // Room for every row, judged from the first.
      if (stored->count == 0) stored->bytes.reserve(expected * (key.size() + row.size() + 8) + 64);
      stored->add(key, std::string_view(reinterpret_cast<const char*>(row.data()), row.size()));
    }
    return true;
  }));
  QDB_TRY(std::move(failed));
  return out;
}

// Tests the rows of one table against all constraints of `schema`, not just new ones: NOT NULL
// first, then unique indexes, then checks. The values must already be laid out as that schema.
Result<> check_constraints_against_rows(const TxView& view, const TableSchema& schema, const SchemaRowList& rows) {
  if (!rows.empty()) {
    for (std::size_t c = 0; c < schema.columns.size(); ++c) {
      if (!schema.columns[c].not_null) continue;
      const auto nulls = std::ranges::count_if(rows, [&](const auto& r) { return c < r.second.size() && r.second[c].is_null(); });
      if (nulls > 0) {
        return Unexpected(constraint_error("column `{}` is NOT NULL, but {} row{} hold{} null", schema.columns[c].name,
                                           nulls, nulls == 1 ? "" : "s", nulls == 1 ? "s" : ""));
      }
    }
    for (const IndexDef& ix : schema.indexes) {
      if (!ix.unique) continue;
      std::unordered_set<std::string> seen;
      for (const auto& [pk, values] : rows) {
        // A row with a null in any indexed column is left out of the comparison, so two rows (1,
        // null) do not clash, while two rows (1, 2) do.
        if (std::ranges::any_of(ix.columns, [&](std::uint16_t p) { return values[p].is_null(); })) continue;
        std::string key = QDB_TRY(encode_key_columns(ix.columns, schema.columns, values));
        if (!seen.insert(std::move(key)).second) {
          return Unexpected(constraint_error("rows already share values of `{}`, so it cannot be unique", ix.name));
        }
      }
    }
  }
  // Checks are compiled even when there are no rows, so a condition that does not compile is
  // reported for an empty table as well.
  if (schema.checks.empty()) return {};
  const TableChecks checks = QDB_TRY(compile_table_checks(view, schema));
  std::vector<std::vector<Value>> values;
  values.reserve(rows.size());
  for (const auto& [pk, v] : rows) values.push_back(v);
  return check_row_constraints(checks, view, schema, values);
}

// Takes the state from the schema before one action to the schema after it. On an error the rows
// may be partly rewritten while the schema is still the old one, so the state must be given up;
// both callers do so by returning the error.
Result<> apply_alter_action(const TxView& view, AlterState& state, const AlterTarget& target,
                            const AlterAction& action, AlterEvaluate evaluate) {
  const TableSchema& s0 = state.schema;
  // Declared positions skip the row-number column, while row values include it at the front; the
  // offset turns one into the other.
  const std::size_t offset = s0.has_row_key() ? 1 : 0;
  DeclaredSchema d = declare(s0);
  RowRewrite rw;
  // An action without effect, such as ADD COLUMN IF NOT EXISTS for a column that is there, leaves
  // the state untouched.
  if (!QDB_TRY(edit_declared(d, rw, target, action, evaluate, offset))) return {};
  TableSchema s1 = QDB_TRY(TableSchema::new_(d.columns, d.key, d.indexes, d.checks));
  for (IndexDef& ix : s1.indexes) ix.global = std::ranges::find(d.global_indexes, ix.name) != d.global_indexes.end();

  if (rw.kind == RowRewrite::Kind::None && !needs_row_check(s0, s1)) {
    // Rows that an earlier action loaded must follow the schema even though this action needs no
    // test, or the next action would read them by the wrong positions. Rows not loaded yet stay
    // unread.
    if (state.rows && !(s0 == s1)) {
      for (SchemaRowList& list : *state.rows) {
        for (auto& [pk, values] : list) values = remap_row_by_name(s0.columns, values, s1.columns);
      }
    }
    state.schema = std::move(s1);
    return {};
  }
  if (rw.kind == RowRewrite::Kind::Using) QDB_TRY(validate_using(s0, rw.using_text));
  // Loaded once per statement, by the first action that needs them; later actions work on the rows
  // as already edited.
  if (!state.rows) {
    std::vector<SchemaRowList> lists;
    state.stored.clear();
    for (const ResolvedTable& t : target.tables) {
      SchemaRowList rows = QDB_TRY(load_table_rows(view, t, &state.stored.emplace_back()));
      // Earlier actions may have changed the schema without loading rows, so what was read under
      // the table's own schema is brought up to s0. Matching by name is enough for those actions,
      // because drops and renames load the rows themselves.
      if (!(*t.schema == s0)) {
        for (auto& [pk, values] : rows) values = remap_row_by_name(t.schema->columns, values, s0.columns);
      }
      lists.push_back(std::move(rows));
    }
    state.rows = std::move(lists);
  }
  // Each row is rewritten where it stands in its list.
  for (SchemaRowList& list : *state.rows) {
    std::optional<std::vector<Value>> using_values;
    // USING is evaluated for the whole list before the loop below, which moves the old values away
    // and replaces them. The expression therefore sees the columns and types from before this
    // action.
    if (rw.kind == RowRewrite::Kind::Using) {
      std::vector<std::vector<Value>> values;
      values.reserve(list.size());
      for (const auto& [pk, v] : list) values.push_back(v);
      using_values = QDB_TRY(evaluate_using_expression(view, s0, rw.using_text, values));
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
      QDB_TRY(poll_query_control());
      list[i].second =
          QDB_TRY(rewrite_row(rw, s0, s1, std::move(list[i].second), using_values ? &*using_values : nullptr, i));
    }
    QDB_TRY(check_constraints_against_rows(view, s1, list));
  }
  // Rows loaded only to test a constraint do not set this flag, so the caller then stores the new
  // schema without passing rows.
  if (rw.kind != RowRewrite::Kind::None) state.rewritten = true;
  // s0 is a reference to state.schema, so this assignment has to come after the last use of s0.
  state.schema = std::move(s1);
  return {};
}

// ---- the statements ---------------------------------------------------------

namespace {

Result<SharedSchema> type_schema(const TableStore& store, std::uint32_t number) {
  auto s = store.schema_by_number(number);
  if (!s || !*s) return Unexpected(corrupt("table schema {} is not defined", number));
  return *s;
}

Result<std::vector<ResolvedTable>> type_tables(Database& db, std::uint32_t type) {
  return db.tables().live_tables_of_type(type);
}

Result<> alter_one_table(const TxView& view, const ResolvedTable& table, const std::string& label,
                         const std::vector<AlterAction>& actions, AlterEvaluate evaluate) {
  Database& db = view.database();
  // A table that belongs to a type shares its schema with the type's other tables, so it cannot be
  // altered alone.
  if (table.record.table_type) {
    const std::string name = table.type_name.value_or("?");
    return Unexpected(query_error("{} is a table of type {}; change every table of the type with ALTER TABLE TYPE {} \u2026",
                                  label, name, name));
  }
  AlterState state = AlterState::new_(*table.schema);
  const AlterTarget target{{table}, label, false};
  for (const AlterAction& a : actions) QDB_TRY(apply_alter_action(view, state, target, a, evaluate));
  // Both parts are needed: renaming a to b and back in one statement ends with an equal schema,
  // yet the state counts as rewritten and is still passed on.
  if (state.schema == *table.schema && !state.rewritten) return {};
  std::optional<SchemaRowList> rows;
  if (state.rewritten && state.rows && !state.rows->empty()) rows = std::move(state.rows->front());
  PackedRows* stored = nullptr;
  // The packed bytes are those read by the scan, before any edit, and go along only if they cover
  // every row. Under a read context none are collected, so the count is 0, differs from the row
  // count, and nothing is passed.
  if (rows && !state.stored.empty() && state.stored.front().count == rows->size()) stored = &state.stored.front();
  return db.tables().set_table_schema(table.id, state.schema, std::nullopt, rows, stored);
}

Result<> set_table_type(const TxView& view, const ResolvedTable& table, const std::string& label,
                        const std::string& type_name) {
  Database& db = view.database();
  const TableStore& store = db.table_store();
  const auto [type_id, number] = QDB_TRY(db.tables().table_type_by_name(type_name));
  // Taking the type the table already has is a no-op; moving from one type to another is refused
  // below.
  if (table.record.table_type == type_id) return {};
  if (table.record.table_type) {
    return Unexpected(query_error("{} is already a table of type {}", label, table.type_name.value_or("?")));
  }
  const SharedSchema ts = QDB_TRY(type_schema(store, number));
  // A column unknown to the type would vanish in the mapping by name further down, so it is
  // refused instead. The reverse is allowed: a column that only the type has is filled with its
  // default or null.
  for (const Column& c : table.schema->user_columns()) {
    const bool has = std::ranges::any_of(ts->columns, [&](const Column& o) { return o.name == c.name; });
    if (!has) {
      return Unexpected(query_error(
          "{} cannot take type {}: the type has no column `{}`; drop it or add it to the type first", label, type_name,
          c.name));
    }
  }
  // The loop below changes the values of a row but not its key, so both schemas have to agree on
  // whether rows are keyed by row number.
  if (table.schema->has_row_key() != ts->has_row_key()) {
    return Unexpected(
        query_error("{} cannot take type {}: one is keyed by a primary key and the other is not", label, type_name));
  }
  SchemaRowList rows = QDB_TRY(load_table_rows(view, table));
  for (auto& [pk, values] : rows) {
    QDB_TRY(poll_query_control());
    std::vector<Value> converted = remap_row_by_name(table.schema->columns, values, ts->columns);
    // Equal names do not mean equal types, so each value, defaults included, is fitted to the
    // type's column before the constraints are tested.
    for (std::size_t i = 0; i < converted.size(); ++i) {
      converted[i] = QDB_TRY(check_typed_column_value(ts->columns[i].ty, ts->columns[i].name, converted[i]));
    }
    values = std::move(converted);
  }
  QDB_TRY(check_constraints_against_rows(view, *ts, rows));
  return db.tables().set_table_schema(table.id, *ts, type_id, rows);
}

}  // namespace

Result<> execute_create_table_type(const TxView& view, const Clause::CreateTableType& c, const Params& params) {
  Database& db = view.database();
  if (db.table_store().table_type_by_name(c.name) != nullptr) {
    if (c.if_not_exists) return {};
    return Unexpected(query_error("table type {} already exists", c.name));
  }
  // Defaults are evaluated over an empty row: the statement runs outside any row, so its
  // expressions have no variables to read.
  const Row empty;
  auto eval = [&](const Expr& e) { return evaluate_expr(view, e, empty, params); };
  const Value built = QDB_TRY(build_table_schema(c.def, eval));
  const auto& def = std::get<TableVal::Define>(built.as_table().form);
  return db.tables().create_table_type(c.name, *def.schema);
}

Result<> execute_alter_table_type(const TxView& view, const Clause::AlterTableType& c, const Params& params) {
  // Refused before the type is looked up, so this error comes first even for an unknown type name.
  if (std::ranges::any_of(c.actions, [](const AlterAction& a) { return std::holds_alternative<AlterAction::SetType>(a.v); })) {
    return Unexpected(EngineError::query("SET TYPE changes a table, not a table type"));
  }
  Database& db = view.database();
  const auto [type_id, number] = QDB_TRY(db.tables().table_type_by_name(c.name));
  const SharedSchema current = QDB_TRY(type_schema(db.table_store(), number));
  // One state covers all tables of the type. Its row lists follow the order of target.tables,
  // which rows_by_table relies on to pair them with table ids.
  AlterTarget target{QDB_TRY(type_tables(db, type_id)), fmt::format("type {}", c.name), true};
  AlterState state = AlterState::new_(*current);
  const Row empty;
  auto eval = [&](const Expr& e) { return evaluate_expr(view, e, empty, params); };
  for (const AlterAction& a : c.actions) QDB_TRY(apply_alter_action(view, state, target, a, eval));
  if (state.schema == *current && !state.rewritten) return {};
  std::optional<TypeRowLists> rows;
  // The rewritten flag is set only after the rows were loaded, so state.rows has a value here.
  if (state.rewritten) rows = rows_by_table(target.tables, state.rows);
  return db.tables().alter_table_type(type_id, state.schema, rows);
}

Result<> execute_drop_table_type(const TxView& view, const Clause::DropTableType& c) {
  Database& db = view.database();
  const TableTypeEntry* entry = db.table_store().table_type_by_name(c.name);
  if (entry == nullptr) {
    if (c.if_exists) return {};
    return Unexpected(query_error("there is no table type `{}`", c.name));
  }
  const auto [type_id, number] = QDB_TRY(db.tables().table_type_by_name(c.name));
  const std::size_t n = QDB_TRY(type_tables(db, type_id)).size();
  // A type in use is dropped only with DETACH; otherwise the error gives the count, as in "used by
  // 2 tables; remove them first".
  if (n == 0 || c.detach) return db.tables().drop_table_type(type_id);
  const bool one = n == 1;
  return Unexpected(query_error(
      "table type {} is used by {} table{}; remove {} first, or DROP TABLE TYPE {} DETACH to keep {} as tables of {} own",
      c.name, n, one ? "" : "s", one ? "it" : "them", c.name, one ? "it" : "them", one ? "its" : "their"));
}

Result<QueryOutput> show_table_types(const TxView& view) {
  Database& db = view.database();
  const TableStore& store = db.table_store();
  QueryOutput out;
  out.columns = {"name", "columns", "indexes", "tables", "rows", "definition"};
  for (const auto& [id, entry] : store.types()) {
    const SharedSchema s = QDB_TRY(type_schema(store, entry.schema));
    std::vector<Value> indexes;
    for (const IndexDef& ix : s->indexes) indexes.push_back(Value::string(ix.name));
    const std::vector<ResolvedTable> tables = QDB_TRY(type_tables(db, id));
    // The total comes from the row counts in the table records, so listing the types scans no
    // rows.
    std::uint64_t rows = 0;
    for (const ResolvedTable& t : tables) rows += t.record.rows;
    out.rows.push_back({Value::string(entry.name), Value::list(user_column_names(*s)), Value::list(std::move(indexes)),
                        Value::integer(static_cast<std::int64_t>(tables.size())),
                        Value::integer(static_cast<std::int64_t>(rows)),
                        Value::string("TABLE " + table_definition_text(*s))});
  }
  return out;
}

Result<> execute_alter_table_statement(const TxView& view, const Clause::AlterTable& c, const Params& params,
                                       std::span<const Row> rows) {
  const bool set_type = std::ranges::any_of(
      c.actions, [](const AlterAction& a) { return std::holds_alternative<AlterAction::SetType>(a.v); });
  // Tested before the loop over rows, so a mixed statement is refused even when there are no input
  // rows.
  if (set_type && c.actions.size() != 1) {
    return Unexpected(EngineError::query("SET TYPE goes in an ALTER TABLE of its own"));
  }
  Database& db = view.database();
  const std::string label = fmt::format("{}.{}", c.var, c.key);
  for (const Row& row : rows) {
    const RowValue* cell = row.bound_cell(c.var);
    // A null variable means there is nothing to alter for this row. A variable that is neither
    // bound nor part of the row's layout is an error instead.
    if (cell != nullptr && cell->is_value() && cell->value().is_null()) continue;
    if (cell == nullptr || !cell->is_node()) {
      if (cell == nullptr && row.layout() != nullptr && row.layout()->find(c.var)) continue;  // unbound: null
      return Unexpected(query_error("ALTER TABLE {}.{}: `{}` is not a node", c.var, c.key, c.var));
    }
    const std::optional<PropKeyId> key = db.prop_key_id(c.key);
    // A property key the database does not know cannot be set on a node, so the row is skipped,
    // just as for a missing or null property.
    if (!key) continue;
    const std::optional<Value> v = QDB_TRY(view.node_property(cell->node_id(), *key));
    if (!v || v->is_null()) continue;
    if (!v->is(Value::Kind::Table)) {
      return Unexpected(query_error("ALTER TABLE {}.{}: the property holds {}, not a table", c.var, c.key,
                                    type_name_of(*v)));
    }
    const auto* stored = std::get_if<TableVal::Stored>(&v->as_table().form);
    // A table value that is not in the stored form has no table id to alter, so the row is passed
    // over without an error.
    if (stored == nullptr) continue;
    const ResolvedTable table = QDB_TRY(db.tables().live_table(stored->id));
    if (set_type) {
      QDB_TRY(set_table_type(view, table, label, std::get<AlterAction::SetType>(c.actions[0].v).name));
    } else {
      // Unlike for table types, expressions are evaluated over the current row, so a DEFAULT can
      // read its variables and differ from one row to the next.
      auto eval = [&](const Expr& e) { return evaluate_expr(view, e, row, params); };
      QDB_TRY(alter_one_table(view, table, label, c.actions, eval));
    }
  }
  return {};
}

}  // namespace qdb::exec
