/*
 * Reads a table definition's tokens and builds a TableDef from them. parse_table_type_body takes
 * one comma-separated entry at a time and tells its form by the first word: an index, a primary
 * key, a check or, failing those, a column. What a column says of itself about key, uniqueness and
 * checks goes into the same lists that table-level entries fill. The first failure leaves through
 * QDB_TRY, and the half-built value is dropped.
 */
#include "query/parser/table_def.h"

#include <limits>

#include "query/parser/definition.h"
#include "query/parser/expression.h"

namespace qdb {
namespace {

using K = Token::Kind;

bool is_check(const Token& t) { return t.is(K::SqlExpr) && t.sql_expr_kind() == Token::SqlExprKind::Check; }

// Whether the word continues a multi-word column type after `last`.
bool continues_type(const TokenCursor& c, const std::vector<std::string>& words) {
  // `words` must not be empty: its last word decides what may follow.
  const Token& t = c.peek();
  if (!t.is(K::Ident)) return false;
  const std::string& last = words.back();
  const auto is = [](const std::string& w, std::string_view x) { return ascii_iequals(w, x); };
  const std::string& w = t.text();
  if (is(last, "DOUBLE")) return is(w, "PRECISION");
  if (is(last, "CHARACTER")) return is(w, "VARYING");
  if (is(last, "LOCAL") || is(last, "ZONED")) return is(w, "TIME") || is(w, "DATETIME");
  if (is(last, "WITH") || is(last, "WITHOUT")) return is(w, "TIME");
  // WITH or WITHOUT belongs to the type only when TIME comes after it, so that word is looked at
  // before anything is consumed.
  if ((is(last, "TIME") || is(last, "DATETIME") || is(last, "TIMESTAMP")) && (is(w, "WITH") || is(w, "WITHOUT"))) {
    return c.peek_keyword("TIME", 1);
  }
  // ZONE needs a word ahead of TIME: `TIMESTAMP WITH TIME` has three words and takes it, while a
  // plain `TIME` stops there.
  return is(last, "TIME") && is(w, "ZONE") && words.size() >= 2;
}

}  // namespace

Result<ColumnTypeWords> parse_column_type_words(TokenCursor& c, std::string_view column) {
  ColumnTypeWords out;
  out.words.push_back(QDB_TRY(expect_identifier(c)));
  while (continues_type(c, out.words)) out.words.push_back(c.take_text());
  if (c.eat_token(K::LParen)) {
    for (;;) {
      const Token& t = c.peek();
      // Tested before the cast below, which would wrap: 4294967295 is kept, 4294967296 is an
      // error. A number must follow `(` and each comma, so `()` fails here too.
      if (!t.is(K::Int) || t.int_value() > std::numeric_limits<std::uint32_t>::max()) {
        return Unexpected(
            parse_error("expected a whole number in the type of column `{}`, found {}", column, t.debug_string()));
      }
      out.args.push_back(static_cast<std::uint32_t>(t.int_value()));
      c.advance();
      if (!c.eat_token(K::Comma)) break;
    }
    QDB_TRY(c.expect_token(K::RParen));
  }
  return out;
}

Result<std::vector<std::string>> parse_name_list(TokenCursor& c) {
  QDB_TRY(c.expect_token(K::LParen));
  std::vector<std::string> names;
  names.push_back(QDB_TRY(parse_name(c)));
  while (c.eat_token(K::Comma)) names.push_back(QDB_TRY(parse_name(c)));
  QDB_TRY(c.expect_token(K::RParen));
  return names;
}

Result<ParsedColumn> parse_column_def(TokenCursor& c) {
  ParsedColumn col;
  col.def.name = QDB_TRY(parse_name(c));
  ColumnTypeWords ty = QDB_TRY(parse_column_type_words(c, col.def.name));
  col.def.ty = std::move(ty.words);
  col.def.ty_args = std::move(ty.args);
  // Options come in any order; the first token that starts none of them ends the column and stays
  // unread for the caller.
  for (;;) {
    if (c.eat_token(K::Not)) {
      QDB_TRY(c.expect_token(K::Null));
      col.def.not_null = true;
    } else if (c.eat_token(K::Null)) {
      // NULL is the default; written out, it changes nothing.
    } else if (c.eat_keyword("UNIQUE")) {
      col.unique = true;
    } else if (c.eat_keyword("PRIMARY")) {
      QDB_TRY(c.expect_keyword("KEY"));
      col.primary_key = true;
    } else if (c.eat_keyword("DEFAULT")) {
      col.def.default_ = QDB_TRY(parse_expression(c));
    } else if (is_check(c.peek())) {
      col.checks.push_back(CheckDecl{std::nullopt, c.take_text()});
    } else {
      return col;
    }
  }
}

Result<IndexDecl> parse_table_index_decl(TokenCursor& c) {
  IndexDecl d;
  d.global = c.eat_keyword("GLOBAL");
  d.unique = c.eat_keyword("UNIQUE");
  // INDEX is tried first even after UNIQUE. With the two tests swapped, `UNIQUE INDEX (a)` would
  // leave INDEX unread, to be taken for the index's name.
  if (!c.eat_keyword("INDEX") && !d.unique) {
    return Unexpected(parse_error("expected INDEX or UNIQUE, found {}", c.peek().debug_string()));
  }
  if (d.global && d.unique) {
    return Unexpected(parse_error("a global index cannot be UNIQUE; a unique index holds within each table"));
  }
  if (!c.at(K::LParen)) d.name = QDB_TRY(parse_name(c));
  d.columns = QDB_TRY(parse_name_list(c));
  return d;
}

Result<TableDef> parse_table_type_body(TokenCursor& c) {
  // Column defaults may hold table values in turn.
  auto guard = QDB_TRY(c.enter());
  TableDef def;
  bool has_key = false;
  // Both key forms, `id INT PRIMARY KEY` and `PRIMARY KEY (a, b)`, end here, so a second key is
  // refused whichever form came first. The named columns are not looked up, as they may be
  // declared further on.
  const auto set_key = [&](std::vector<std::string> key) -> Result<> {
    if (has_key) return Unexpected(parse_error("a table has one PRIMARY KEY"));
    has_key = true;
    def.key = std::move(key);
    return {};
  };
  for (;;) {
    std::optional<std::string> constraint;
    if (eat_constraint_keyword(c)) constraint = QDB_TRY(parse_name(c));
    const Token& t = c.peek();
    if (is_keyword(t, "INDEX") || is_keyword(t, "GLOBAL") || is_keyword(t, "UNIQUE")) {
      IndexDecl d = QDB_TRY(parse_table_index_decl(c));
      if (constraint) {
        // `CONSTRAINT k UNIQUE (a)` names the index k; a plain INDEX, or a UNIQUE with its own
        // name, is refused.
        if (!d.unique || d.name) {
          return Unexpected(parse_error("CONSTRAINT name is followed by UNIQUE (columns) or CHECK (\u2026)"));
        }
        d.name = std::move(constraint);
      }
      def.indexes.push_back(std::move(d));
    } else if (is_keyword(t, "PRIMARY")) {
      c.advance();
      QDB_TRY(c.expect_keyword("KEY"));
      // Checked before the list is read, as a second key is the fault.
      if (has_key) return Unexpected(parse_error("a table has one PRIMARY KEY"));
      QDB_TRY(set_key(QDB_TRY(parse_name_list(c))));
    } else if (is_check(t)) {
      def.checks.push_back(CheckDecl{std::move(constraint), c.take_text()});
    } else if (constraint) {
      return Unexpected(parse_error("expected UNIQUE (\u2026) or CHECK (\u2026) after the constraint name, found {}",
                                    t.debug_string()));
    } else {
      ParsedColumn col = QDB_TRY(parse_column_def(c));
      // These lines read col.def.name, so they must run before col.def is moved into def.columns.
      // `id INT UNIQUE` adds an unnamed unique index on id.
      if (col.primary_key) QDB_TRY(set_key({col.def.name}));
      if (col.unique) def.indexes.push_back(IndexDecl{std::nullopt, {col.def.name}, true, false});
      for (auto& check : col.checks) def.checks.push_back(std::move(check));
      def.columns.push_back(std::move(col.def));
    }
    if (!c.eat_token(K::Comma)) break;
  }
  QDB_TRY(c.expect_token(K::RParen));
  return def;
}

}  // namespace qdb
