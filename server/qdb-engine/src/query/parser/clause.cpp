/*
 * Reads one query clause from a token cursor and returns it as a Clause value or a parse error.
 * parse_clause asks clause_rule which rule fits the current token, then runs that rule. The choice
 * is made by peeking, so a rule starts with its opening word still current and has to step over
 * it. The cursor is the one piece of state the rules share, and they read strictly forward.
 * FOREACH bodies come back through parse_clause, and CALL { } hands its body to parse_statement.
 */
#include "query/parser/clause.h"

#include <string>
#include <vector>

#include "query/parser/alter_table.h"
#include "query/parser/definition.h"
#include "query/parser/expression.h"
#include "query/parser/pattern.h"
#include "query/parser/projection.h"
#include "query/parser/statement.h"
#include "query/sql/sql_block.h"
#include "text/unicode.h"

namespace qdb {
namespace {

using K = Token::Kind;

// Most rules below run once per clause, not once per nesting level, so
// their frames need not be kept small; FOREACH and CALL { } recurse: they
// count their levels and keep the recursing part in a frame of its own.

Result<Clause> parse_return(TokenCursor& c) {
  c.advance();
  Projection p = QDB_TRY(parse_projection(c));
  return Clause(Clause::Return{std::move(p)});
}

Result<Clause> parse_with(TokenCursor& c) {
  c.advance();
  Projection p = QDB_TRY(parse_projection(c));
  // Stays empty when no WHERE follows. The condition is read after the whole projection, so it has
  // to stand last in the clause.
  OptExpr where_;
  if (c.eat_token(K::Where)) where_ = QDB_TRY(parse_expression(c));
  return Clause(Clause::With{std::move(p), std::move(where_)});
}

Result<Clause> parse_set(TokenCursor& c) {
  c.advance();
  auto items = QDB_TRY(parse_set_items(c));
  return Clause(Clause::Set{std::move(items)});
}

// [DETACH] DELETE a, b: variables only.
Result<Clause> parse_delete(TokenCursor& c) {
  // Either word may open this rule, so there is no blind advance() here: DETACH is optional and
  // DELETE is then required, which makes a lone DETACH an error.
  const bool detach = c.eat_token(K::Detach);
  QDB_TRY(c.expect_token(K::Delete));
  Clause::Delete d{detach, {}};
  // At least one variable is required, and an eaten comma demands another, so a trailing comma is
  // an error.
  d.vars.push_back(QDB_TRY(expect_identifier(c)));
  while (c.eat_token(K::Comma)) d.vars.push_back(QDB_TRY(expect_identifier(c)));
  return Clause(std::move(d));
}

// Reads a run of :Name parts and returns an empty list when no colon is current. parse_remove
// checks for the colon first, so the list it gets has at least one label.
Result<std::vector<std::string>> parse_labels(TokenCursor& c) {
  std::vector<std::string> labels;
  while (c.eat_token(K::Colon)) labels.push_back(QDB_TRY(expect_identifier(c)));
  return labels;
}

Result<Clause> parse_remove(TokenCursor& c) {
  c.advance();
  Clause::Remove r;
  // One item per turn, and the token after the variable decides its form. REMOVE a:X:Y, b.k gives
  // two items: Labels with a and [X, Y], then Property with b and k.
  for (;;) {
    std::string var = QDB_TRY(expect_identifier(c));
    if (c.at(K::Colon)) {
      auto labels = QDB_TRY(parse_labels(c));
      r.items.push_back(RemoveItem{RemoveItem::Labels{std::move(var), std::move(labels)}});
    } else {
      QDB_TRY(c.expect_token(K::Dot));
      std::string key = QDB_TRY(expect_key_name(c));
      r.items.push_back(RemoveItem{RemoveItem::Property{std::move(var), std::move(key)}});
    }
    if (!c.eat_token(K::Comma)) break;
  }
  return Clause(std::move(r));
}

Result<Clause> parse_merge(TokenCursor& c) {
  c.advance();
  Pattern pattern = QDB_TRY(parse_pattern_part(c));
  QDB_TRY(refuse_both_arrows(pattern, "MERGE"));
  Clause::Merge m{std::move(pattern), {}, {}};
  while (c.eat_keyword("ON")) {
    // Remembered before the word is skipped, because the target list is chosen after the SET items
    // have been read, when the cursor is well past CREATE or MATCH.
    const bool create = c.at(K::Create);
    if (!create && !c.at(K::Match)) {
      return Unexpected(parse_error("expected CREATE or MATCH after ON, found {}", c.peek().debug_string()));
    }
    c.advance();
    QDB_TRY(c.expect_token(K::Set));
    auto items = QDB_TRY(parse_set_items(c));
    // A repeated ON CREATE (or ON MATCH) adds to the earlier items: dropping
    // them would lose writes the statement spelled out.
    auto& list = create ? m.on_create : m.on_match;
    for (auto& item : items) list.push_back(std::move(item));
  }
  return Clause(std::move(m));
}

Result<Clause> parse_foreach(TokenCursor& c) {
  c.advance();
  // Kept in a named local so that it lives until the function returns and spans the nested
  // parse_clause calls below.
  auto guard = QDB_TRY(c.enter());
  QDB_TRY(c.expect_token(K::LParen));
  std::string var = QDB_TRY(expect_identifier(c));
  QDB_TRY(c.expect_keyword("IN"));
  Expr list = QDB_TRY(parse_expression(c));
  QDB_TRY(c.expect_token(K::Pipe));
  Clause::Foreach f{std::move(var), std::move(list), {}};
  // Any clause is read here; execution refuses the ones that do not update.
  while (!c.at(K::RParen)) {
    auto clause = QDB_TRY(parse_clause(c));
    // A malformed clause has already returned through QDB_TRY. An empty result here means that no
    // clause starts at this token.
    if (!clause) {
      return Unexpected(parse_error("expected an updating clause in FOREACH, found {}", c.peek().debug_string()));
    }
    f.body.push_back(std::move(*clause));
  }
  c.advance();
  return Clause(std::move(f));
}

// The one character of a FIELDTERMINATOR string.
Result<char32_t> field_terminator(const Token& t) {
  // The token is inspected but not consumed; parse_load_csv advances once the value has been
  // accepted.
  if (!t.is(K::Str)) {
    return Unexpected(parse_error("expected a quoted separator after FIELDTERMINATOR, found {}", t.debug_string()));
  }
  const std::string& s = t.text();
  // The length is in characters, not bytes, so a separator that takes several bytes in UTF-8 is
  // accepted. An empty string is refused here too, before anything is decoded.
  if (utf8_length(s) != 1) return Unexpected(parse_error("FIELDTERMINATOR must be a single character"));
  std::size_t pos = 0;
  const char32_t ch = decode_utf8(s, pos);
  // A quote or a line break as the separator makes records ambiguous.
  if (ch == U'"' || ch == U'\r' || ch == U'\n') {
    return Unexpected(parse_error("FIELDTERMINATOR cannot be a double quote, a carriage return or a line feed"));
  }
  return ch;
}

Result<Clause> parse_load_csv(TokenCursor& c) {
  c.advance();
  QDB_TRY(c.expect_keyword("CSV"));
  bool with_headers = false;
  if (c.eat_keyword("WITH")) {
    QDB_TRY(c.expect_keyword("HEADERS"));
    with_headers = true;
  }
  QDB_TRY(c.expect_keyword("FROM"));
  Expr from = QDB_TRY(parse_expression(c));
  QDB_TRY(c.expect_token(K::As));
  std::string var = QDB_TRY(expect_identifier(c));
  // Left empty when FIELDTERMINATOR is absent, so no default separator is chosen at this stage.
  std::optional<char32_t> terminator;
  if (c.eat_keyword("FIELDTERMINATOR")) {
    terminator = QDB_TRY(field_terminator(c.peek()));
    c.advance();
  }
  return Clause(Clause::LoadCsv{with_headers, std::move(from), std::move(var), terminator});
}

// SEARCH :Label(prop) FOR atom [LIMIT n].
Result<Clause> parse_search(TokenCursor& c) {
  c.advance();
  QDB_TRY(c.expect_token(K::Colon));
  std::string label = QDB_TRY(expect_identifier(c));
  QDB_TRY(c.expect_token(K::LParen));
  std::string prop = QDB_TRY(expect_identifier(c));
  QDB_TRY(c.expect_token(K::RParen));
  QDB_TRY(c.expect_keyword("FOR"));
  // Uses parse_postfix, not parse_expression as most clauses here do, in line with the atom in the
  // grammar above.
  Expr query = QDB_TRY(parse_postfix(c));
  std::optional<std::uint64_t> limit;
  if (c.eat_keyword("LIMIT")) {
    // Literal integers are never negative: a minus sign is a token of its own.
    if (!c.at(K::Int)) {
      return Unexpected(parse_error("expected a non-negative integer after LIMIT, found {}", c.peek().debug_string()));
    }
    // The cast can't wrap, since the literal is not negative. LIMIT 0 is accepted and differs from
    // no LIMIT, which leaves the optional empty.
    limit = static_cast<std::uint64_t>(c.next_token().int_value());
  }
  return Clause(Clause::Search{std::move(label), std::move(prop), std::move(query), limit});
}

// CALL procedure name: dotted parts; after a dot the keywords create, delete
// and set stand for their words (apoc.create.node).
Result<std::string> parse_procedure_name(TokenCursor& c) {
  // The first part must be a plain identifier; the keyword words are accepted after a dot only.
  std::string name = QDB_TRY(expect_identifier(c));
  while (c.eat_token(K::Dot)) {
    const Token& t = c.peek();
    name += '.';
    switch (t.kind()) {
      case K::Ident: name += t.text(); break;
      // Keyword parts are added in fixed lower case, however the query spelled them, while
      // identifier parts keep their own text.
      case K::Create: name += "create"; break;
      case K::Delete: name += "delete"; break;
      case K::Set: name += "set"; break;
      default: return Unexpected(parse_error("expected procedure name, found {}", t.debug_string()));
    }
    c.advance();
  }
  return name;
}

Result<Clause> parse_procedure_call(TokenCursor& c) {
  Clause::Call call;
  call.name = QDB_TRY(parse_procedure_name(c));
  // The parentheses are optional: a bare name and a name followed by () both give an empty
  // argument list.
  if (c.eat_token(K::LParen)) {
    if (!c.at(K::RParen)) {
      for (;;) {
        call.args.push_back(QDB_TRY(parse_expression(c)));
        if (!c.eat_token(K::Comma)) break;
      }
    }
    QDB_TRY(c.expect_token(K::RParen));
  }
  if (c.eat_keyword("YIELD")) {
    YieldList y = QDB_TRY(parse_yield_list(c));
    call.yields = std::move(y.items);
    call.where_ = std::move(y.where_);
  }
  return Clause(std::move(call));
}

Result<OnError> parse_on_error(TokenCursor& c) {
  // The caller has already eaten ON, so reading starts at ERROR.
  QDB_TRY(c.expect_keyword("ERROR"));
  if (c.eat_keyword("CONTINUE")) return OnError::Continue;
  if (c.eat_keyword("BREAK")) return OnError::Break;
  if (c.eat_keyword("FAIL")) return OnError::Fail;
  return Unexpected(parse_error("expected CONTINUE, BREAK or FAIL after ON ERROR, found {}", c.peek().debug_string()));
}

// After CALL { ... } IN: [[n] CONCURRENT] TRANSACTIONS and the options OF n
// ROWS, ON ERROR ..., REPORT STATUS AS v in any order, each at most once.
Result<Clause> parse_in_transactions(TokenCursor& c, Query query) {
  bool concurrent = false;
  OptExpr count;
  // Three forms lead here. IN TRANSACTIONS leaves concurrent false; IN CONCURRENT TRANSACTIONS
  // sets it without a count; IN 4 CONCURRENT TRANSACTIONS sets it with a count of 4. TRANSACTIONS
  // must be ruled out before the count is parsed, or the word itself would be taken as the count.
  if (c.eat_keyword("CONCURRENT")) {
    concurrent = true;
  } else if (!c.peek_keyword("TRANSACTIONS")) {
    count = QDB_TRY(parse_postfix(c));
    QDB_TRY(c.expect_keyword("CONCURRENT"));
    concurrent = true;
  }
  QDB_TRY(c.expect_keyword("TRANSACTIONS"));
  OptExpr batch_size;
  std::optional<OnError> on_error;
  bool report = false;
  std::optional<std::string> status;
  // The test before each && keeps a repeated option from being eaten. In OF 10 ROWS OF 20 ROWS the
  // second OF fails all three conditions, ends the loop and stays current for the code that reads
  // on.
  for (;;) {
    if (!batch_size && c.eat_keyword("OF")) {
      batch_size = QDB_TRY(parse_expression(c));
      if (!c.eat_keyword("ROWS")) QDB_TRY(c.expect_keyword("ROW"));
    } else if (!on_error && c.eat_keyword("ON")) {
      on_error = QDB_TRY(parse_on_error(c));
    } else if (!report && c.eat_keyword("REPORT")) {
      report = true;
      QDB_TRY(c.expect_keyword("STATUS"));
      if (!c.eat_token(K::As)) {
        return Unexpected(parse_error("expected AS after REPORT STATUS, found {}", c.peek().debug_string()));
      }
      status = QDB_TRY(expect_identifier(c));
    } else {
      break;
    }
  }
  // Without ON ERROR the mode is Fail, so REPORT STATUS alone is refused as well. The check waits
  // until the loop is done because the two options may come in either order.
  const OnError mode = on_error.value_or(OnError::Fail);
  if (status && mode == OnError::Fail) {
    return Unexpected(parse_error("REPORT STATUS requires ON ERROR CONTINUE or ON ERROR BREAK"));
  }
  // Without OF n ROWS the batch size is the literal 1000.
  Expr batch = batch_size ? std::move(**batch_size) : Expr(Expr::Literal{Value::integer(1000)});
  // Two levels of optional keep three cases apart: outer empty means not concurrent, outer set
  // with inner empty means concurrent without a count, and both set carries the count.
  std::optional<OptExpr> concurrency;
  if (concurrent) concurrency = std::move(count);
  return Clause(
      Clause::CallInTransactions{std::move(query), std::move(batch), mode, std::move(status), std::move(concurrency)});
}

// The variable scope of CALL (...): none, all (*) or a list of names.
struct CallScope {
  // None means that no parentheses were written. CALL () is Names with an empty list, which is a
  // different state.
  enum class Kind : std::uint8_t { None, All, Names };
  Kind kind = Kind::None;
  std::vector<std::string> names;
};

Result<Clause> parse_call_sql(TokenCursor& c, CallScope scope) {
  // Left unset for (*) only. With no scope written it holds an empty list, just as with CALL (),
  // so a SQL block gets outer names only if the query lists them or writes the star.
  std::optional<std::vector<std::string>> sql_scope;
  if (scope.kind != CallScope::Kind::All) {
    QDB_TRY(check_call_scope_names(scope.names));
    sql_scope = std::move(scope.names);
  }
  // The one place a SQL block may change a table.
  auto block = QDB_TRY(parse_sql_block(c.take_text()));
  return Clause(Clause::CallSql{std::move(sql_scope), std::move(block)});
}

// After `{`. Nested subqueries recurse through here, so this frame is kept
// apart from the rest of CALL.
[[gnu::noinline]] Result<Clause> parse_call_subquery(TokenCursor& c, const CallScope& scope) {
  Result<Query> query = parse_statement(c);
  if (!query) return Unexpected(std::move(query.error()));
  QDB_TRY(c.expect_token(K::RBrace));
  // Runs on the finished query, so the body must be parsed first. With no scope, or with (*), the
  // query goes on unchanged.
  if (scope.kind == CallScope::Kind::Names) QDB_TRY(import_call_scope(scope.names, *query));
  if (c.eat_keyword("IN")) return parse_in_transactions(c, std::move(*query));
  return Clause(Clause::CallSubquery{std::move(*query)});
}

Result<Clause> parse_call(TokenCursor& c) {
  c.advance();
  CallScope scope;
  if (c.eat_token(K::LParen)) {
    if (c.eat_token(K::Star)) {
      scope.kind = CallScope::Kind::All;
    } else {
      scope.kind = CallScope::Kind::Names;
      while (!c.at(K::RParen)) {
        scope.names.push_back(QDB_TRY(expect_identifier(c)));
        if (!c.eat_token(K::Comma)) break;
      }
    }
    QDB_TRY(c.expect_token(K::RParen));
    // A scope must be followed by a block. Without this check, CALL (a) proc() would reach
    // parse_procedure_call, which takes no scope, and the list would be silently lost.
    if (!c.at(K::Sql) && !c.at(K::LBrace)) {
      return Unexpected(
          parse_error("expected {{ or SQL {{ after the CALL variable scope, found {}", c.peek().debug_string()));
    }
  }
  if (c.at(K::Sql)) return parse_call_sql(c, std::move(scope));
  if (c.eat_token(K::LBrace)) return parse_call_subquery(c, scope);
  return parse_procedure_call(c);
}

// After SHOW and a kind word: INDEX or INDEXES.
template <class Show>
Result<Clause> show_kind(TokenCursor& c) {
  // parse_show has only peeked at the kind word, so it is skipped here; the index word after it is
  // required.
  c.advance();
  QDB_TRY(expect_index_word(c));
  return Clause(Show{});
}

Result<Clause> parse_show(TokenCursor& c) {
  c.advance();
  const Token& t = c.peek();
  if (eat_index_word(c)) return Clause(Clause::ShowIndexes{});
  // RANGE and ELEMENT are accepted but not recorded: both give the same clause as plain SHOW
  // INDEXES.
  if (is_keyword(t, "RANGE") || is_keyword(t, "ELEMENT")) return show_kind<Clause::ShowIndexes>(c);
  if (is_keyword(t, "POINT")) return show_kind<Clause::ShowPointIndexes>(c);
  if (is_keyword(t, "VECTOR")) return show_kind<Clause::ShowVectorIndexes>(c);
  if (is_keyword(t, "SPATIAL")) return show_kind<Clause::ShowSpatialIndexes>(c);
  if (is_keyword(t, "FULLTEXT")) return show_kind<Clause::ShowFulltextIndexes>(c);
  if (is_keyword(t, "TABLE")) {
    c.advance();
    if (c.eat_keyword("TYPES")) return Clause(Clause::ShowTableTypes{});
    return Unexpected(parse_error("expected TYPES after SHOW TABLE, found {}", c.peek().debug_string()));
  }
  if (eat_constraint_keyword(c)) return Clause(Clause::ShowConstraints{});
  return Unexpected(parse_error("expected INDEXES or CONSTRAINTS after SHOW, found {}", t.debug_string()));
}

// DROP POINT|VECTOR|SPATIAL INDEX name.
template <class Drop>
Result<Clause> drop_named(TokenCursor& c) {
  c.advance();
  QDB_TRY(expect_index_word(c));
  std::string name = QDB_TRY(expect_identifier(c));
  return Clause(Drop{{std::move(name)}});
}

Result<Clause> parse_drop(TokenCursor& c) {
  c.advance();
  const Token& t = c.peek();
  // Looks one token ahead, so nothing is consumed unless both words match. DROP TABLE without TYPE
  // falls through to the error at the end.
  if (is_keyword(t, "TABLE") && c.peek_keyword("TYPE", 1)) {
    c.advance();
    c.advance();
    const bool if_exists = QDB_TRY(parse_if_exists(c));
    std::string name = QDB_TRY(expect_identifier(c));
    const bool detach = c.eat_token(K::Detach);
    return Clause(Clause::DropTableType{std::move(name), if_exists, detach});
  }
  if (is_keyword(t, "POINT")) return drop_named<Clause::DropPointIndex>(c);
  if (is_keyword(t, "VECTOR")) return drop_named<Clause::DropVectorIndex>(c);
  if (is_keyword(t, "SPATIAL")) return drop_named<Clause::DropSpatialIndex>(c);
  // A fulltext index is dropped by its label and property, not by name as the three kinds above
  // are.
  if (is_keyword(t, "FULLTEXT")) {
    c.advance();
    QDB_TRY(expect_index_word(c));
    LabelProp target = QDB_TRY(parse_index_target(c));
    return Clause(Clause::DropFulltextIndex{{std::move(target.label), std::move(target.prop)}});
  }
  // parse_drop_index is entered with this word still current, unlike parse_constraint below, whose
  // keyword has already been eaten.
  if (is_keyword(t, "ELEMENT") || is_keyword(t, "RANGE") || is_keyword(t, "INDEX") || is_keyword(t, "INDEXES")) {
    return parse_drop_index(c);
  }
  if (eat_constraint_keyword(c)) return parse_constraint(c, ConstraintCommand::Drop);
  return Unexpected(parse_error("expected INDEX or CONSTRAINT after DROP, found {}", t.debug_string()));
}

// ALTER TABLE TYPE Name actions, or ALTER TABLE var.key actions.
Result<Clause> parse_alter_table(TokenCursor& c) {
  // Skips ALTER and TABLE unchecked; clause_rule picks this rule only after seeing both.
  c.advance();
  c.advance();
  // TYPE counts as a keyword only when an identifier follows. In ALTER TABLE type.orders the next
  // token is a dot, so type is read as the variable.
  if (c.peek_keyword("TYPE") && c.at(K::Ident, 1)) {
    c.advance();
    std::string name = QDB_TRY(expect_identifier(c));
    auto actions = QDB_TRY(parse_alter_table_actions(c));
    return Clause(Clause::AlterTableType{std::move(name), std::move(actions)});
  }
  std::string var = QDB_TRY(expect_identifier(c));
  if (!c.eat_token(K::Dot)) {
    return Unexpected(parse_error("ALTER TABLE names a table property, as in ALTER TABLE {}.orders \u2026", var));
  }
  std::string key = QDB_TRY(parse_name(c));
  auto actions = QDB_TRY(parse_alter_table_actions(c));
  return Clause(Clause::AlterTable{std::move(var), std::move(key), std::move(actions)});
}

Result<Clause> parse_optional_match(TokenCursor& c) {
  // Only OPTIONAL has been recognised so far, so a missing MATCH is left for parse_match_clause to
  // detect.
  c.advance();
  return parse_match_clause(c, true);
}

Result<Clause> parse_match(TokenCursor& c) { return parse_match_clause(c, false); }

// The rule for the clause that starts at the current token, by the table of
// clause starts; none when no clause starts here.
using ClauseRule = Result<Clause> (*)(TokenCursor&);
struct WordRule {
  std::string_view word;
  ClauseRule rule;
};
// Holds opening words that arrive as identifier tokens; words with a token kind of their own
// belong in the switch of clause_rule. The first match wins, and as the words are distinct, their
// order doesn't affect the result.
constexpr WordRule kWordRules[] = {
    {"CALL", parse_call},
    {"DROP", parse_drop},
    {"LOAD", parse_load_csv},
    {"SHOW", parse_show},
    {"WITH", parse_with},
    {"MERGE", parse_merge},
    {"REMOVE", parse_remove},
    {"UNWIND", parse_unwind_clause},
    {"SEARCH", parse_search},
    {"FOREACH", parse_foreach},
    {"OPTIONAL", parse_optional_match},
};

ClauseRule clause_rule(const TokenCursor& c) {
  const Token& t = c.peek();
  switch (t.kind()) {
    case K::Match: return parse_match;
    case K::Create: return parse_create_clause;
    case K::Return: return parse_return;
    case K::Set: return parse_set;
    case K::Delete:
    case K::Detach: return parse_delete;
    case K::Ident: break;
    default: return nullptr;
  }
  // Both words are tested because parse_alter_table skips both. ALTER before anything else starts
  // no clause.
  if (is_keyword(t, "ALTER") && c.peek_keyword("TABLE", 1)) return parse_alter_table;
  for (const WordRule& r : kWordRules) {
    if (is_keyword(t, r.word)) return r.rule;
  }
  return nullptr;
}

}  // namespace

// FOREACH bodies and subqueries recurse through here: one call site keeps
// the frame to one clause result.
Result<std::optional<Clause>> parse_clause(TokenCursor& c) {
  const ClauseRule rule = clause_rule(c);
  // An empty optional is not an error: the cursor has not moved, and the caller decides what the
  // token means. parse_foreach, for one, turns it into a parse error.
  if (rule == nullptr) return std::optional<Clause>();
  Result<Clause> clause = rule(c);
  if (!clause) return Unexpected(std::move(clause.error()));
  return std::optional<Clause>(std::move(*clause));
}

}  // namespace qdb
