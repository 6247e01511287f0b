/*
 * Reads the comma-separated actions of an ALTER TABLE statement into a list of AlterAction values.
 * parse_action takes the leading word and hands the cursor to the reader for it, which consumes
 * the rest of that action and leaves a following comma to the list loop. The readers peek at words
 * that cannot start a valid form, so that changing the primary key or renaming the table gets a
 * message of its own. The first error ends the list, and the actions read before it are dropped.
 */
#include "query/parser/alter_table.h"

#include <optional>
#include <string>

#include "query/parser/definition.h"
#include "query/parser/expression.h"
#include "query/parser/table_def.h"

namespace qdb {
namespace {

using K = Token::Kind;
using A = AlterAction;

// The kind is asked for only once the token is known to be a SqlExpr; the order of the two tests
// matters.
bool at_sql_expr(const TokenCursor& c, Token::SqlExprKind kind) {
  return c.at(K::SqlExpr) && c.peek().sql_expr_kind() == kind;
}

// The text of a following USING (...), taken; none without one.
std::optional<std::string> eat_using(TokenCursor& c) {
  if (!at_sql_expr(c, Token::SqlExprKind::Using)) return std::nullopt;
  return c.take_text();
}

Result<AlterAction> set_column_type(TokenCursor& c, std::string column) {
  ColumnTypeWords ty = QDB_TRY(parse_column_type_words(c, column));
  auto using_ = eat_using(c);
  return AlterAction{A::SetColumnType{std::move(column), std::move(ty.words), std::move(ty.args), std::move(using_)}};
}

Result<AlterAction> parse_add(TokenCursor& c) {
  std::optional<std::string> constraint;
  if (eat_constraint_keyword(c)) constraint = QDB_TRY(parse_name(c));
  // An index declaration is tried before CHECK and before a column, so after ADD these three words
  // are taken as an index and not as a column name; ADD COLUMN gets past this test.
  if (c.peek_keyword("INDEX") || c.peek_keyword("GLOBAL") || c.peek_keyword("UNIQUE")) {
    IndexDecl d = QDB_TRY(parse_table_index_decl(c));
    if (constraint) {
      // ADD CONSTRAINT u UNIQUE (a) gives an unnamed unique declaration that takes the name u
      // below. A declaration with a name of its own would have two, and one that is not unique is
      // no constraint.
      if (d.name || !d.unique) {
        return Unexpected(parse_error("ADD CONSTRAINT name is followed by UNIQUE (columns) or CHECK (\u2026)"));
      }
      d.name = std::move(constraint);
    }
    return AlterAction{A::AddIndex{std::move(d)}};
  }
  if (at_sql_expr(c, Token::SqlExprKind::Check)) {
    // The constraint name is optional here: without ADD CONSTRAINT the check is stored with no
    // name.
    return AlterAction{A::AddCheck{CheckDecl{std::move(constraint), c.take_text()}}};
  }
  if (constraint) {
    return Unexpected(parse_error("expected UNIQUE (\u2026) or CHECK (\u2026) after the constraint name, found {}",
                                  c.peek().debug_string()));
  }
  // PRIMARY is looked at only when COLUMN was absent, so ADD PRIMARY KEY is refused here while ADD
  // COLUMN goes on to the column definition.
  if (!c.eat_keyword("COLUMN") && c.peek_keyword("PRIMARY")) {
    return Unexpected(
        parse_error("a table's primary key is fixed when it is created; copy the rows into a new table to change it"));
  }
  const bool if_not_exists = QDB_TRY(parse_if_not_exists(c));
  ParsedColumn col = QDB_TRY(parse_column_def(c));
  // This catches the other spelling, PRIMARY KEY written within the column's own definition.
  if (col.primary_key) {
    return Unexpected(
        parse_error("a column added later cannot be the primary key; it is fixed when the table is created"));
  }
  return AlterAction{A::AddColumn{std::move(col.def), if_not_exists, col.unique, std::move(col.checks)}};
}

Result<AlterAction> parse_rename(TokenCursor& c) {
  // RENAME TO x lacks a column name and is an attempt to rename the table; after RENAME COLUMN the
  // next word is read as a name.
  if (!c.eat_keyword("COLUMN") && c.peek_keyword("TO")) {
    return Unexpected(parse_error("a table is named by its property; to rename it, SET n.new = n.old REMOVE n.old"));
  }
  std::string from = QDB_TRY(parse_name(c));
  QDB_TRY(c.expect_keyword("TO"));
  std::string to = QDB_TRY(parse_name(c));
  return AlterAction{A::RenameColumn{std::move(from), std::move(to)}};
}

Result<AlterAction> parse_alter_column(TokenCursor& c) {
  c.eat_keyword("COLUMN");
  std::string column = QDB_TRY(parse_name(c));
  if (c.eat_token(K::Set)) {
    if (c.eat_keyword("DEFAULT")) {
      Expr value = QDB_TRY(parse_expression(c));
      return AlterAction{A::SetDefault{std::move(column), std::move(value)}};
    }
    if (c.eat_token(K::Not)) {
      QDB_TRY(c.expect_token(K::Null));
      return AlterAction{A::SetNotNull{std::move(column), true}};
    }
    // DATA is optional, so SET DATA TYPE and SET TYPE read alike.
    c.eat_keyword("DATA");
    if (c.eat_keyword("TYPE")) return set_column_type(c, std::move(column));
    return Unexpected(
        parse_error("expected DEFAULT, NOT NULL or [DATA] TYPE after SET, found {}", c.peek().debug_string()));
  }
  if (c.eat_keyword("DROP")) {
    // Dropping a default is the SetDefault action with no value.
    if (c.eat_keyword("DEFAULT")) return AlterAction{A::SetDefault{std::move(column), std::nullopt}};
    QDB_TRY(c.expect_token(K::Not));
    QDB_TRY(c.expect_token(K::Null));
    return AlterAction{A::SetNotNull{std::move(column), false}};
  }
  QDB_TRY(c.expect_keyword("TYPE"));
  return set_column_type(c, std::move(column));
}

Result<AlterAction> parse_drop(TokenCursor& c) {
  // Both DROP INDEX and DROP CONSTRAINT become DropConstraint; this flag records which word was
  // written.
  const bool index = eat_index_word(c);
  if (index || eat_constraint_keyword(c)) {
    const bool if_exists = QDB_TRY(parse_if_exists(c));
    std::string name = QDB_TRY(parse_name(c));
    return AlterAction{A::DropConstraint{std::move(name), if_exists, index}};
  }
  if (!c.eat_keyword("COLUMN") && c.peek_keyword("PRIMARY")) {
    return Unexpected(parse_error("a table's primary key cannot be dropped"));
  }
  const bool if_exists = QDB_TRY(parse_if_exists(c));
  std::string name = QDB_TRY(parse_name(c));
  return AlterAction{A::DropColumn{std::move(name), if_exists}};
}

Result<AlterAction> parse_action(TokenCursor& c) {
  if (c.eat_keyword("ADD")) return parse_add(c);
  if (c.eat_keyword("RENAME")) return parse_rename(c);
  if (c.eat_keyword("ALTER")) return parse_alter_column(c);
  if (c.eat_keyword("DROP")) return parse_drop(c);
  if (c.eat_token(K::Set)) {
    QDB_TRY(c.expect_keyword("TYPE"));
    std::string name = QDB_TRY(expect_identifier(c));
    return AlterAction{A::SetType{std::move(name)}};
  }
  return Unexpected(
      parse_error("expected ADD, DROP, RENAME, ALTER or SET in ALTER TABLE, found {}", c.peek().debug_string()));
}

}  // namespace

Result<std::vector<AlterAction>> parse_alter_table_actions(TokenCursor& c) {
  std::vector<AlterAction> actions;
  actions.push_back(QDB_TRY(parse_action(c)));
  while (c.eat_token(K::Comma)) actions.push_back(QDB_TRY(parse_action(c)));
  return actions;
}

}  // namespace qdb
