// Seek planning: which rows of the one FROM source a WHERE lets the table
// layer find by key or index instead of reading them all. It only narrows
// the rows read; the whole WHERE still filters them afterwards.
#include <fmt/format.h>

#include "query/sql/check_constraints.h"
#include "query/sql/sql_compile.h"
#include "query/sql/sql_rename.h"
#include "store/table_store.h"

namespace qdb {
namespace {

// The one place that switches the planned reads on: the table layer answers
// `seek` and `typed` with keys, indexes and bounds. Off, every source is
// read whole and a FROM Type read needs ALLOW SCAN.
constexpr bool kTableSeeksAnswered = true;

using E = SqlExpr;

// Values and ListValue are equalities: Values holds the expressions of = or IN (...), while
// ListValue holds one expression that yields the whole list when evaluated. Lower and Upper are
// the two ends of a range.
enum class SeekKind : std::uint8_t { Values, ListValue, Lower, Upper };

// One condition on one column, taken from a conjunct. inclusive matters only for Lower and Upper;
// equalities leave it false.
struct SeekConstraint {
  std::uint16_t column = 0;
  SeekKind kind = SeekKind::Values;
  bool inclusive = false;
  // Points into the WHERE tree, which must outlive the constraint. Only an IN list can hold a
  // number other than one, so the other kinds are read as values[0].
  std::vector<const SqlExpr*> values;
};

// Splits the WHERE into conditions that must all hold. An OR is not split: it comes out as a
// single conjunct.
void flatten_and_chain(const SqlExpr& e, std::vector<const SqlExpr*>& out) {
  // Iterative: an AND chain is as deep as it is long.
  std::vector<const SqlExpr*> stack{&e};
  while (!stack.empty()) {
    const SqlExpr* cur = stack.back();
    stack.pop_back();
    const auto* b = cur->as<E::Binary>();
    if (b == nullptr || b->op != SqlBinOp::And) {
      out.push_back(cur);
      continue;
    }
    // The right side goes on the stack first so that the left is popped first. a AND b AND c,
    // parsed as (a AND b) AND c, therefore comes out as a, b, c. The order matters because
    // first_of picks the earliest constraint.
    stack.push_back(&*b->right);
    stack.push_back(&*b->left);
  }
}

// Folds only A to Z; other bytes, including those of non-ASCII letters, must match exactly.
bool fold_eq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Gives the column's position in the schema, or none when the expression is not a bare column of
// this source. A qualified name must match the binding, and without a binding it is refused; an
// unqualified name is looked up directly.
std::optional<std::uint16_t> seek_column_index(const std::optional<std::string>& binding, const TableSchema& schema,
                                               const SqlExpr& e) {
  const auto* c = e.as<E::Column>();
  if (c == nullptr) return std::nullopt;
  if (c->table && !(binding && fold_eq(*binding, *c->table))) return std::nullopt;
  // The row key column is passed over, so a condition on it gives no constraint here. Positions
  // still count it: the first ordinary column is then 1, not 0.
  const std::size_t first = schema.has_row_key() ? 1 : 0;
  // An exact match over all columns is tried before a folded one. With columns Id and id, the name
  // id must give position 1, where a single folded pass would stop at 0.
  for (std::size_t i = first; i < schema.columns.size(); ++i) {
    if (schema.columns[i].name == c->name) return static_cast<std::uint16_t>(i);
  }
  for (std::size_t i = first; i < schema.columns.size(); ++i) {
    if (fold_eq(schema.columns[i].name, c->name)) return static_cast<std::uint16_t>(i);
  }
  return std::nullopt;
}

// Declared early because it and sql_expr_is_row_independent call each other.
bool all_row_independent(std::initializer_list<const SqlExpr*> es);

// True when the expression can be computed once, before any row of the source is read, as a seek
// value must be. A false answer only loses a possible seek, since the WHERE still filters. Every
// column reference counts as dependent, whichever table it belongs to.
bool sql_expr_is_row_independent(const SqlExpr& e) {
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, E::Literal> || std::is_same_v<T, E::Param>) {
          return true;
        } else if constexpr (std::is_same_v<T, E::Neg> || std::is_same_v<T, E::Not>) {
          return sql_expr_is_row_independent(*x.operand);
        } else if constexpr (std::is_same_v<T, E::IsNull> || std::is_same_v<T, E::IsBool> ||
                             std::is_same_v<T, E::Cast>) {
          return sql_expr_is_row_independent(*x.expr);
        } else if constexpr (std::is_same_v<T, E::Binary>) {
          // The operator chain down its left spine, in a loop.
          const SqlExpr* cur = &e;
          while (const auto* b = cur->as<E::Binary>()) {
            if (!sql_expr_is_row_independent(*b->right)) return false;
            cur = &*b->left;
          }
          return sql_expr_is_row_independent(*cur);
        } else if constexpr (std::is_same_v<T, E::IsDistinct>) {
          return all_row_independent({&*x.left, &*x.right});
        } else if constexpr (std::is_same_v<T, E::Between>) {
          return all_row_independent({&*x.expr, &*x.low, &*x.high});
        } else if constexpr (std::is_same_v<T, E::InList>) {
          for (const SqlExpr& i : x.list) {
            if (!sql_expr_is_row_independent(i)) return false;
          }
          return sql_expr_is_row_independent(*x.expr);
        } else if constexpr (std::is_same_v<T, E::InValue>) {
          return all_row_independent({&*x.expr, &*x.list});
        } else if constexpr (std::is_same_v<T, E::Like>) {
          return all_row_independent({&*x.expr, &*x.pattern}) && (!x.escape || sql_expr_is_row_independent(**x.escape));
        } else if constexpr (std::is_same_v<T, E::Case>) {
          if (x.operand && !sql_expr_is_row_independent(**x.operand)) return false;
          if (x.else_ && !sql_expr_is_row_independent(**x.else_)) return false;
          for (const auto& b : x.branches) {
            if (!all_row_independent({&*b.when, &*b.then})) return false;
          }
          return true;
        } else if constexpr (std::is_same_v<T, E::Function>) {
          // count(*) has no arguments, so without this test the loop below would find nothing
          // dependent and accept an aggregate.
          if (is_sql_aggregate_name(x.name, x.args.size(), x.star) || x.filter) return false;
          for (const SqlExpr& a : x.args) {
            if (!sql_expr_is_row_independent(a)) return false;
          }
          return true;
        } else {
          return false;  // Column, subqueries, DEFAULT
        }
      },
      e.v);
}

bool all_row_independent(std::initializer_list<const SqlExpr*> es) {
  for (const SqlExpr* e : es) {
    if (!sql_expr_is_row_independent(*e)) return false;
  }
  return true;
}

// Adds what one conjunct says about single columns: one constraint for a comparison or IN, two for
// BETWEEN, and none for a form it does not recognise, such as a + 1 = 5. Adding none is not an
// error, but seek_is_exact takes it as a sign that the seek cannot answer the conjunct.
void constraints_of(const SqlExpr& c, const std::optional<std::string>& binding, const TableSchema& schema,
                    std::vector<SeekConstraint>& out) {
  const auto col = [&](const SqlExpr& x) { return seek_column_index(binding, schema, x); };
  if (const auto* b = c.as<E::Binary>()) {
    if (b->op != SqlBinOp::Eq && b->op != SqlBinOp::Lt && b->op != SqlBinOp::Le && b->op != SqlBinOp::Gt &&
        b->op != SqlBinOp::Ge) {
      return;
    }
    const auto lc = col(*b->left);
    const auto rc = col(*b->right);
    SqlBinOp op = b->op;
    const SqlExpr* value = nullptr;
    std::uint16_t column = 0;
    // Exactly one side must be a column and the other free of columns. a = b on two columns of the
    // table gives no constraint, because the value would change with each row.
    if (lc && !rc && sql_expr_is_row_independent(*b->right)) {
      column = *lc;
      value = &*b->right;
    } else if (rc && !lc && sql_expr_is_row_independent(*b->left)) {
      column = *rc;
      value = &*b->left;
      // value < column is column > value.
      op = op == SqlBinOp::Lt ? SqlBinOp::Gt : op == SqlBinOp::Le ? SqlBinOp::Ge
         : op == SqlBinOp::Gt ? SqlBinOp::Lt : op == SqlBinOp::Ge ? SqlBinOp::Le : op;
    } else {
      return;
    }
    // By now the column is on the left. For 5 > a the operator was turned from > to <, which makes
    // 5 an exclusive Upper bound on a.
    switch (op) {
      case SqlBinOp::Eq: out.push_back({column, SeekKind::Values, false, {value}}); break;
      case SqlBinOp::Lt: out.push_back({column, SeekKind::Upper, false, {value}}); break;
      case SqlBinOp::Le: out.push_back({column, SeekKind::Upper, true, {value}}); break;
      case SqlBinOp::Gt: out.push_back({column, SeekKind::Lower, false, {value}}); break;
      case SqlBinOp::Ge: out.push_back({column, SeekKind::Lower, true, {value}}); break;
      default: break;
    }
    return;
  }
  if (const auto* b = c.as<E::Between>()) {
    const auto column = col(*b->expr);
    // NOT BETWEEN allows two separate ranges, which one pair of bounds cannot express. Otherwise a
    // BETWEEN 3 AND 7 becomes an inclusive Lower 3 and an inclusive Upper 7.
    if (b->negated || !column || !all_row_independent({&*b->low, &*b->high})) return;
    out.push_back({*column, SeekKind::Lower, true, {&*b->low}});
    out.push_back({*column, SeekKind::Upper, true, {&*b->high}});
    return;
  }
  if (const auto* in = c.as<E::InList>()) {
    const auto column = col(*in->expr);
    if (in->negated || !column) return;
    SeekConstraint k{*column, SeekKind::Values, false, {}};
    for (const SqlExpr& v : in->list) {
      // One dependent item discards the whole list. For a IN (1, b), seeking only 1 would miss the
      // rows where a equals b, and the later filter cannot bring back rows that were never read.
      if (!sql_expr_is_row_independent(v)) return;
      k.values.push_back(&v);
    }
    out.push_back(std::move(k));
    return;
  }
  if (const auto* in = c.as<E::InValue>()) {
    const auto column = col(*in->expr);
    if (in->negated || !column || !sql_expr_is_row_independent(*in->list)) return;
    out.push_back({*column, SeekKind::ListValue, false, {&*in->list}});
  }
}

// The earliest constraint on the column, or null. When kind is given it alone decides and equality
// is ignored. The result points into cs, so cs must not grow while it is in use.
const SeekConstraint* first_of(const std::vector<SeekConstraint>& cs, std::uint16_t column, bool equality,
                               std::optional<SeekKind> kind = std::nullopt) {
  for (const SeekConstraint& c : cs) {
    if (c.column != column) continue;
    const bool eq = c.kind == SeekKind::Values || c.kind == SeekKind::ListValue;
    if (kind ? c.kind == *kind : eq == equality) return &c;
  }
  return nullptr;
}

// A conjunct's constraints come in conjunct order; one the chosen seek
// answers whole is the first equality of a fixed column or the first bound
// of each side on the range column.
bool constraint_used(const std::vector<SeekConstraint>& cs, const SeekConstraint& c,
                     std::span<const std::uint16_t> columns, std::size_t e, bool b) {
  // Compares addresses, not contents, so c must be an element of cs itself. For a = 1 AND a = 2
  // the seek uses only a = 1, and the second constraint is reported as unused.
  for (std::size_t i = 0; i < e; ++i) {
    if (columns[i] == c.column) return first_of(cs, c.column, true) == &c;
  }
  // b is true only when a column follows the e fixed ones, so testing it first keeps columns[e] in
  // range.
  if (!b || c.column != columns[e]) return false;
  return first_of(cs, c.column, false, c.kind) == &c;
}

// Whether the WHERE is true exactly for the rows whose keys the seek's
// ranges hold, once the values convert exactly: every conjunct gave
// constraints the seek uses, on columns whose SQL comparison is the key's
// byte order (integers and strings).
bool seek_is_exact(const std::vector<const SqlExpr*>& conjuncts, const std::optional<std::string>& binding,
                   const TableSchema& schema, const std::vector<SeekConstraint>& cs,
                   std::span<const std::uint16_t> columns, std::size_t e, bool b) {
  for (const SqlExpr* c : conjuncts) {
    // Each conjunct is analysed again on its own because cs does not record which conjunct a
    // constraint came from.
    std::vector<SeekConstraint> own;
    constraints_of(*c, binding, schema, own);
    if (own.empty()) return false;
  }
  // With a seek on (a, b), a = 1 AND b > 3 AND b > 5 is not exact: the seek takes b > 3 and leaves
  // b > 5 to the filter.
  for (const SeekConstraint& c : cs) {
    if (!constraint_used(cs, c, columns, e, b) || !key_order_is_value_order(schema.columns[c.column].ty)) return false;
  }
  return true;
}

}  // namespace

// For other column types a seek may still be planned; it is just not reported as exact.
bool key_order_is_value_order(const ColumnType& ty) {
  return ty.kind == ColumnType::Kind::Integer || ty.kind == ColumnType::Kind::String;
}

// Recognises two forms of rows: a call of the hidden typed function with a literal type name, and
// a parameter that injects a table with a known schema. Anything else, and also a failed schema
// lookup, gives none, so the caller goes on without a seek instead of failing.
Result<std::optional<SeekSource>> sql_seek_source(SqlCompileContext& ctx, const Expr& rows) {
  using Out = std::optional<SeekSource>;
  const TableStore* tables = ctx.services.tables;
  if (tables == nullptr) return Out();
  if (const auto* f = std::get_if<Expr::FunctionCall>(&rows.v)) {
    if (f->name != hidden_sql_function("typed") || f->args.empty()) return Out();
    const auto* name = std::get_if<Expr::Literal>(&f->args[0].v);
    if (name == nullptr || !name->value.is(Value::Kind::String)) return Out();
    const TableTypeEntry* entry = tables->table_type_by_name(name->value.as_string());
    if (entry == nullptr) return Out();
    auto s = tables->schema_by_number(entry->schema);
    if (!s || !*s) return Out();
    // Keeps the type name argument, not the whole call, because the callers build a new call
    // around it.
    return Out(SeekSource{*s, true, f->args[0]});
  }
  const auto* p = std::get_if<Expr::Param>(&rows.v);
  if (p == nullptr) return Out();
  // k counts the source injects before the wanted one, since shapes has entries for sources only.
  // With injects {x, s1, s2}, where x is not a source, looking up s2 ends with k = 1 and reads
  // shapes[1].
  std::size_t k = 0;
  bool found = false;
  for (const Inject& i : ctx.injects) {
    if (i.param == p->name) {
      found = i.source;
      break;
    }
    if (i.source) ++k;
  }
  if (!found || k >= ctx.shapes.size()) return Out();
  const auto* t = std::get_if<SourceShape::Table>(&ctx.shapes[k].v);
  if (t == nullptr || !t->type) return Out();
  auto s = tables->schema_by_number(*t->type);
  if (!s || !*s) return Out();
  return Out(SeekSource{*s, false, rows});
}

// Collects the constraints, scores each candidate key by how much of it they fix, and compiles
// values for the winner only. None means that no candidate has a usable condition on its first
// column. The schema and typed fields of the plan are left for the caller to fill.
Result<std::optional<PlannedSeek>> plan_schema_seek(SqlCompileContext& ctx, const SqlExpr& where,
                                                    const std::optional<std::string>& binding,
                                                    const TableSchema& schema, bool typed) {
  using Out = std::optional<PlannedSeek>;
  std::vector<const SqlExpr*> conjuncts;
  flatten_and_chain(where, conjuncts);
  std::vector<SeekConstraint> cs;
  for (const SqlExpr* c : conjuncts) constraints_of(*c, binding, schema, cs);

  // Candidates: the primary key, then the local indexes (a stored table), or
  // the global indexes (a table type); the first of the highest score wins.
  struct Candidate {
    // -1 for the primary key, otherwise the position in schema.indexes. Skipped indexes do not
    // shift it: with a global index at 0 and a local one at 1, a stored table's candidate is 1.
    std::int64_t index;
    std::vector<std::uint16_t> columns;
  };
  // best will point into this vector, so it must be complete before the scoring loop starts.
  std::vector<Candidate> candidates;
  if (!typed) candidates.push_back({-1, schema.key});
  for (std::size_t i = 0; i < schema.indexes.size(); ++i) {
    if (schema.indexes[i].global == typed) candidates.push_back({static_cast<std::int64_t>(i), schema.indexes[i].columns});
  }
  const Candidate* best = nullptr;
  std::size_t best_score = 0;
  std::size_t best_e = 0;
  bool best_b = false;
  for (const Candidate& c : candidates) {
    // Counts the leading columns fixed by equalities and stops at the first gap: for a key on (a,
    // b, c), conditions on a and c alone give e = 1.
    std::size_t e = 0;
    while (e < c.columns.size() && first_of(cs, c.columns[e], true) != nullptr) ++e;
    const bool b = e < c.columns.size() && first_of(cs, c.columns[e], false) != nullptr;
    // An equality outweighs a bound. With a = 1 AND b > 5, a key on (a) scores 2 and an index on
    // (a, b) scores 3, so the index wins; with b = 5 it would score 4.
    const std::size_t score = 2 * e + (b ? 1 : 0);
    // The strict comparison keeps the earlier candidate on a tie, so the primary key is preferred,
    // and it never picks a candidate that scores 0.
    if (score > best_score) {
      best = &c;
      best_score = score;
      best_e = e;
      best_b = b;
    }
  }
  if (best == nullptr) return Out();

  PlannedSeek out;
  out.index = best->index;
  out.key_columns = best->columns;
  out.equalities = best_e;
  ExprPlacement plain{ExprPlacement::Plain{}};
  for (std::size_t i = 0; i < best_e; ++i) {
    const SeekConstraint& c = *first_of(cs, best->columns[i], true);
    // Also true for an IN list of one item. It is false for ListValue, whose length is unknown
    // until it is evaluated.
    out.single_value.push_back(c.kind == SeekKind::Values && c.values.size() == 1);
    // A ListValue already yields a list and is passed as it is. The other equalities are wrapped
    // below, so a = 5 becomes the one-item list [5] and every entry of key_values stands for a
    // list.
    if (c.kind == SeekKind::ListValue) {
      out.key_values.push_back(QDB_TRY(compile_sql_expr(ctx, *c.values[0], plain)));
      continue;
    }
    std::vector<Expr> items;
    for (const SqlExpr* v : c.values) items.push_back(QDB_TRY(compile_sql_expr(ctx, *v, plain)));
    out.key_values.push_back(Expr(Expr::List{std::move(items)}));
  }
  if (best_b) {
    const std::uint16_t column = best->columns[best_e];
    // best_b promises at least one bound, not both, so each side is looked up by its kind and may
    // stay unset.
    if (const SeekConstraint* c = first_of(cs, column, false, SeekKind::Lower)) {
      out.lower = SqlSeekBound{QDB_TRY(compile_sql_expr(ctx, *c->values[0], plain)), c->inclusive};
    }
    if (const SeekConstraint* c = first_of(cs, column, false, SeekKind::Upper)) {
      out.upper = SqlSeekBound{QDB_TRY(compile_sql_expr(ctx, *c->values[0], plain)), c->inclusive};
    }
  }
  out.exact = seek_is_exact(conjuncts, binding, schema, cs, best->columns, best_e, best_b);
  return Out(std::move(out));
}

// Builds the seek call and returns it, leaving source and rows untouched.
Result<std::optional<Expr>> choose_sql_seek(SqlCompileContext& ctx, const SqlExpr& where, const ScopeSource& source,
                                            const Expr& rows) {
  using Out = std::optional<Expr>;
  const std::optional<SeekSource> from = QDB_TRY(sql_seek_source(ctx, rows));
  if (!from) return Out();
  std::optional<PlannedSeek> planned = QDB_TRY(plan_schema_seek(ctx, where, source.binding, *from->schema, from->typed));
  if (!planned) return Out();
  return Out(seek_call(from->source, planned->index, std::move(planned->key_values), std::move(planned->lower),
                       std::move(planned->upper), from->typed ? "typed" : "seek"));
}

// Replaces rows with the seek call and also returns the plan. When there is no plan or an error
// occurs, rows and source stay as they were and the source is read as before.
Result<std::optional<PlannedSeek>> plan_sql_seek(SqlCompileContext& ctx, const SqlExpr& where, ScopeSource& source,
                                                 Expr& rows) {
  using Out = std::optional<PlannedSeek>;
  if (!kTableSeeksAnswered) return Out();
  const std::optional<SeekSource> from = QDB_TRY(sql_seek_source(ctx, rows));
  if (!from) return Out();
  std::optional<PlannedSeek> planned = QDB_TRY(plan_schema_seek(ctx, where, source.binding, *from->schema, from->typed));
  if (!planned) return Out();
  planned->schema = from->schema;
  planned->typed = from->typed;
  // The values are copied into the call, not moved, because the returned plan still carries them.
  rows = seek_call(from->source, planned->index, planned->key_values, planned->lower, planned->upper,
                   from->typed ? "typed" : "seek");
  // Set only after rows has become a seek, so a source named by its type that got no plan is not
  // marked as planned.
  if (source.type_name) source.seek_planned = true;
  return Out(std::move(planned));
}

}  // namespace qdb
