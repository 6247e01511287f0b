/*
 * Turns the texts of CHECK declarations into named Check records. Each text is trimmed, parsed and
 * walked; the walk gathers the columns it reads into one shared list and stops at the first
 * construct that needs more than the row. The compile step then matches that list against the
 * table's columns and settles a name. Finished checks join the output before the next declaration
 * is handled, so later names are tested against them too, and one failure returns an error in
 * place of the whole list.
 */
#include "query/sql/check_constraints.h"

#include <algorithm>
#include <array>

#include "query/sql/sql_parser.h"
#include "util/ascii.h"

namespace qdb {
namespace {

// The result is a view into the argument, which must outlive it; a text of blanks only comes back
// empty.
std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

EngineError row_error(std::string text) { return EngineError::query("SQL: " + text); }

Result<> walk(const SqlExpr& e, std::vector<std::string>& names);

Result<> walk_box(const sql::SqlExprBox& b, std::vector<std::string>& names) { return walk(*b, names); }

// An absent part reads no columns and counts as success.
Result<> walk_opt(const sql::OptSqlExpr& b, std::vector<std::string>& names) {
  if (b) QDB_TRY(walk(**b, names));
  return {};
}

Result<> walk(const SqlExpr& e, std::vector<std::string>& names) {
  using X = SqlExpr;
  if (e.as<X::Literal>() != nullptr) return {};
  if (const auto* c = e.as<X::Column>()) {
    // Duplicates are found by exact spelling, so `Qty` and `qty` both stay in the list; each later
    // finds the same column, because that match ignores ASCII case.
    if (std::find(names.begin(), names.end(), c->name) == names.end()) names.push_back(c->name);
    return {};
  }
  if (const auto* p = e.as<X::Param>()) {
    return Unexpected(row_error(fmt::format("${} cannot be read here: the expression reads only the row's columns",
                                            p->path.empty() ? std::string() : p->path.front())));
  }
  if (e.as<X::Exists>() != nullptr || e.as<X::InQuery>() != nullptr || e.as<X::Subquery>() != nullptr) {
    return Unexpected(row_error("a subquery cannot be used here: the expression reads only the row's columns"));
  }
  if (e.as<X::Default>() != nullptr) return Unexpected(row_error("DEFAULT cannot be used here"));
  if (const auto* b = e.as<X::Binary>()) {
    // A chain of operators is as deep as it is long: walk its spine in a
    // loop, the leftmost operand first.
    std::vector<const SqlExpr*> rights{&*b->right};
    // For a + b + c the rights gathered are c, b and the loop ends at a. Walking a first and then
    // the rights backwards yields the names in written order: a, b, c.
    const SqlExpr* left = &*b->left;
    while (const auto* inner = left->as<X::Binary>()) {
      rights.push_back(&*inner->right);
      left = &*inner->left;
    }
    QDB_TRY(walk(*left, names));
    for (auto it = rights.rbegin(); it != rights.rend(); ++it) QDB_TRY(walk(**it, names));
    return {};
  }
  if (const auto* f = e.as<X::Function>()) {
    // An aggregate is refused before its arguments are walked, so their names are not added.
    if (is_sql_aggregate_name(f->name, f->args.size(), f->star)) {
      return Unexpected(row_error(fmt::format("{}() aggregates rows; the expression reads one row", f->name)));
    }
    for (const SqlExpr& a : f->args) QDB_TRY(walk(a, names));
    return walk_opt(f->filter, names);
  }
  if (const auto* n = e.as<X::Neg>()) return walk_box(n->operand, names);
  if (const auto* n = e.as<X::Not>()) return walk_box(n->operand, names);
  if (const auto* i = e.as<X::IsNull>()) return walk_box(i->expr, names);
  if (const auto* i = e.as<X::IsBool>()) return walk_box(i->expr, names);
  if (const auto* d = e.as<X::IsDistinct>()) {
    QDB_TRY(walk_box(d->left, names));
    return walk_box(d->right, names);
  }
  if (const auto* b = e.as<X::Between>()) {
    QDB_TRY(walk_box(b->expr, names));
    QDB_TRY(walk_box(b->low, names));
    return walk_box(b->high, names);
  }
  if (const auto* i = e.as<X::InList>()) {
    QDB_TRY(walk_box(i->expr, names));
    for (const SqlExpr& x : i->list) QDB_TRY(walk(x, names));
    return {};
  }
  if (const auto* i = e.as<X::InValue>()) {
    QDB_TRY(walk_box(i->expr, names));
    return walk_box(i->list, names);
  }
  if (const auto* l = e.as<X::Like>()) {
    QDB_TRY(walk_box(l->expr, names));
    QDB_TRY(walk_box(l->pattern, names));
    return walk_opt(l->escape, names);
  }
  if (const auto* c = e.as<X::Case>()) {
    QDB_TRY(walk_opt(c->operand, names));
    for (const auto& br : c->branches) {
      QDB_TRY(walk_box(br.when, names));
      QDB_TRY(walk_box(br.then, names));
    }
    return walk_opt(c->else_, names);
  }
  if (const auto* c = e.as<X::Cast>()) return walk_box(c->expr, names);
  // Reached when no test above matched. The expression then counts as reading nothing, so a new
  // kind with operands needs its own branch.
  return {};
}

}  // namespace

// Names compare without regard to ASCII case. min and max aggregate only with exactly one
// argument: min(x) does, min(a, b) is a plain call. Any name outside these counts as an aggregate
// just when it is written with a star.
bool is_sql_aggregate_name(std::string_view name, std::size_t args, bool star) {
  static constexpr std::array<std::string_view, 18> kAlways = {
      "sum",      "avg",      "count",     "total",     "every",      "stddev",     "collect", "listagg",
      "var_pop",  "bool_or",  "variance",  "var_samp",  "bool_and",   "array_agg",  "string_agg",
      "stddev_pop", "stddev_samp", "group_concat"};
  for (std::string_view a : kAlways) {
    if (ascii_iequals(name, a)) return true;
  }
  if (ascii_iequals(name, "min") || ascii_iequals(name, "max")) return args == 1;
  return star;
}

Result<> check_row_expression(const SqlExpr& e, std::vector<std::string>& names) { return walk(e, names); }

Result<std::vector<Check>> compile_check_constraints(std::span<const CheckDecl> decls, std::span<const Column> columns,
                                                     std::span<const Check> existing,
                                                     std::span<const std::string> taken) {
  std::vector<Check> out;
  // Compares exact spelling, unlike the column match; an existing check without a name matches
  // nothing.
  const auto used = [&](std::string_view name) {
    const auto named = [&](const Check& c) { return c.name && *c.name == name; };
    return std::any_of(existing.begin(), existing.end(), named) || std::any_of(out.begin(), out.end(), named) ||
           std::find(taken.begin(), taken.end(), name) != taken.end();
  };
  for (const CheckDecl& d : decls) {
    const std::string text(trim(d.expr));
    const auto fail = [&](const std::string& why) {
      return Unexpected(EngineError::query(fmt::format("CHECK ({}): {}", text, why)));
    };
    auto parsed = parse_sql_expression(text);
    if (!parsed) return fail(parsed.error().text());
    std::vector<std::string> read;
    if (auto checked = check_row_expression(*parsed, read); !checked) return fail(checked.error().text());
    for (const std::string& name : read) {
      const bool known = std::any_of(columns.begin(), columns.end(), [&](const Column& c) { return ascii_iequals(c.name, name); });
      if (!known) return fail(fmt::format("there is no column `{}`", name));
    }
    std::string name;
    if (d.name) {
      if (used(*d.name)) return Unexpected(EngineError::query(fmt::format("constraint name `{}` is used twice", *d.name)));
      name = *d.name;
    } else {
      // Numbering starts after the checks already there: with two existing and one built, check_4
      // is tried first, then check_5 if that is in use. The assignment inside the condition leaves
      // the free name in `name` when the loop ends.
      std::size_t n = existing.size() + out.size() + 1;
      while (used(name = fmt::format("check_{}", n))) ++n;
    }
    out.push_back(Check{std::move(name), text});
  }
  return out;
}

}  // namespace qdb
