/*
 * Reads what follows CREATE, and the index and constraint forms that DROP shares, into Clause
 * values. parse_create_clause picks a form by its leading words and falls through to a
 * comma-separated list of patterns when none fits. The index forms read a target into labels and
 * properties, and a template then builds the relationship, single or composite variant from it.
 * Since both commands use the same target readers, a grammar change in one of them changes CREATE
 * and DROP together. Errors leave the cursor where reading stopped; only
 * try_parse_rel_index_target puts it back.
 */
#include "query/parser/definition.h"

#include "query/parser/expression.h"
#include "query/parser/pattern.h"
#include "query/parser/table_def.h"

namespace qdb {
namespace {

using K = Token::Kind;

// v.prop: the property.
Result<std::string> parse_var_prop(TokenCursor& c) {
  // The variable must be a valid identifier but is then dropped; the clause keeps only the
  // property.
  QDB_TRY(expect_identifier(c));
  QDB_TRY(c.expect_token(K::Dot));
  return expect_identifier(c);
}

// INDEX / RANGE INDEX targets: a relationship target first, else a node one.
template <class Rel, class One, class Many>
Result<Clause> parse_index_targets(TokenCursor& c) {
  // The relationship attempt has to restore the cursor when it gives none, because the node reader
  // below starts from the same token.
  if (auto rel = QDB_TRY(try_parse_rel_index_target(c))) {
    return Clause(Rel{{std::move(rel->rel_type), std::move(rel->prop)}});
  }
  LabelProps t = QDB_TRY(parse_node_index_target(c));
  // (n.a) gives One with property a, and (n.a, n.b) gives Many with the list [a, b]. The list is
  // never empty here, since parse_node_index_target adds at least one property before it succeeds.
  if (t.props.size() == 1) return Clause(One{{std::move(t.label), std::move(t.props[0])}});
  return Clause(Many{{std::move(t.label), std::move(t.props)}});
}

// OPTIONS { indexConfig: { `vector.dimensions`: 3, ... } }: the entries read
// from literal values only; anything else is left alone. The checks come
// after the last entry, since a later entry overrides an earlier one.
Result<> read_index_config(const PropList& config, VectorOptions& out) {
  for (const auto& [key, value] : config) {
    // A parameter or a computed value is no Literal, so the field keeps what it had: 0 dimensions
    // or "cosine" if nothing was set before.
    if (!value->is<Expr::Literal>()) continue;
    const Value& v = value->as<Expr::Literal>().value;
    if (ascii_iequals(key, "vector.dimensions") && v.is(Value::Kind::Int)) {
      // A negative count is written as a signed expression, never a literal.
      out.dimensions = static_cast<std::uint64_t>(v.as_int());
    } else if (ascii_iequals(key, "vector.similarity_function") && v.is(Value::Kind::String)) {
      // Kept as the user spelled it: 'COSINE' passes the case-insensitive check below and goes
      // into the clause in capitals.
      out.similarity = std::string(v.as_string());
    }
  }
  // 65536 passes and 65537 is refused. The comparison is unsigned, so -9223372036854775808, which
  // parse_unary does fold into a literal, arrives as 2^63 and is refused as well.
  if (out.dimensions > kMaxVectorDimensions) {
    return Unexpected(
        parse_error("vector.dimensions {} is above the limit of {}", out.dimensions, kMaxVectorDimensions));
  }
  // A misspelt name must not quietly build an index of another similarity.
  if (!ascii_iequals(out.similarity, "cosine") && !ascii_iequals(out.similarity, "euclidean") &&
      !ascii_iequals(out.similarity, "l2")) {
    return Unexpected(
        parse_error("unknown vector.similarity_function '{}': expected 'cosine' or 'euclidean'", out.similarity));
  }
  return {};
}

}  // namespace

Result<> expect_index_word(TokenCursor& c) {
  if (eat_index_word(c)) return {};
  return Unexpected(parse_error("expected INDEX, found {}", c.peek().debug_string()));
}

bool eat_index_word(TokenCursor& c) { return c.eat_keyword("INDEX") || c.eat_keyword("INDEXES"); }

bool eat_constraint_keyword(TokenCursor& c) { return c.eat_keyword("CONSTRAINT") || c.eat_keyword("CONSTRAINTS"); }

Result<bool> parse_if_exists(TokenCursor& c) {
  if (!c.eat_keyword("IF")) return false;
  if (!c.eat_keyword("EXISTS")) {
    return Unexpected(parse_error("expected EXISTS after IF, found {}", c.peek().debug_string()));
  }
  return true;
}

Result<bool> parse_if_not_exists(TokenCursor& c) {
  if (!c.eat_keyword("IF")) return false;
  // NOT is a token kind of its own, while IF and EXISTS are plain identifiers compared by text,
  // hence the two sorts of test.
  QDB_TRY(c.expect_token(K::Not));
  if (!c.eat_keyword("EXISTS")) {
    return Unexpected(parse_error("expected EXISTS after IF NOT, found {}", c.peek().debug_string()));
  }
  return true;
}

bool eat_typed(TokenCursor& c) {
  if (c.eat_keyword("TYPED")) return true;
  // The `::` arrives as two Colon tokens. Both are seen before either is taken, so a single colon
  // stays unread.
  if (c.at(K::Colon) && c.at(K::Colon, 1)) {
    c.advance();
    c.advance();
    return true;
  }
  return false;
}

Result<std::string> single_property(const std::vector<std::string>& props, std::string_view form) {
  // An empty list is refused like a long one. The form opens the message: two properties under "IS
  // UNIQUE" give "IS UNIQUE takes a single property".
  if (props.size() != 1) return Unexpected(parse_error("{} takes a single property", form));
  return props[0];
}

Result<std::string> require_single_label(const std::vector<std::string>& labels, std::string_view form) {
  if (labels.size() != 1) {
    return Unexpected(
        parse_error("{} takes a single label; a label alternation (n:A|B) is only valid with a plain IS UNIQUE", form));
  }
  return labels[0];
}

Result<std::string> parse_index_name(TokenCursor& c) {
  std::string name;
  // IF can also be a name, so it counts as the guard only with NOT behind it: `IF NOT EXISTS FOR`
  // has no name, while `IF FOR` names the index IF.
  const bool guard_next = c.peek_keyword("IF") && c.at(K::Not, 1);
  if (!c.peek_keyword("FOR") && !guard_next) name = QDB_TRY(expect_identifier(c));
  // Tested a second time because a name may have been taken in between, as in `idx IF NOT EXISTS`.
  // The caller gets only the name and cannot tell whether the guard was there.
  if (c.peek_keyword("IF") && c.at(K::Not, 1)) {
    c.advance();
    c.advance();
    QDB_TRY(c.expect_keyword("EXISTS"));
  }
  return name;
}

Result<LabelProp> parse_index_target(TokenCursor& c) {
  QDB_TRY(c.expect_keyword("ON"));
  QDB_TRY(c.expect_token(K::Colon));
  std::string label = QDB_TRY(expect_identifier(c));
  QDB_TRY(c.expect_token(K::LParen));
  std::string prop = QDB_TRY(expect_identifier(c));
  // A comma after the first property fails here, so a composite index can only be written with the
  // FOR syntax.
  QDB_TRY(c.expect_token(K::RParen));
  return LabelProp{std::move(label), std::move(prop)};
}

Result<LabelProp> parse_for_node_property(TokenCursor& c) {
  QDB_TRY(c.expect_keyword("FOR"));
  QDB_TRY(c.expect_token(K::LParen));
  QDB_TRY(expect_identifier(c));
  QDB_TRY(c.expect_token(K::Colon));
  std::string label = QDB_TRY(expect_identifier(c));
  QDB_TRY(c.expect_token(K::RParen));
  QDB_TRY(c.expect_keyword("ON"));
  // The parentheses are optional but must pair up: ON n.loc and ON (n.loc) give the same target,
  // and ON (n.loc without the closing one fails.
  const bool paren = c.eat_token(K::LParen);
  std::string prop = QDB_TRY(parse_var_prop(c));
  if (paren) QDB_TRY(c.expect_token(K::RParen));
  return LabelProp{std::move(label), std::move(prop)};
}

Result<LabelProps> parse_node_index_target(TokenCursor& c) {
  // The short form is wrapped as a list of one, so callers can count properties the same way for
  // both syntaxes.
  if (c.peek_keyword("ON")) {
    LabelProp t = QDB_TRY(parse_index_target(c));
    return LabelProps{std::move(t.label), {std::move(t.prop)}};
  }
  // The name and the guard are read only to get past them; LabelProps has no field for either.
  QDB_TRY(parse_index_name(c));
  QDB_TRY(c.expect_keyword("FOR"));
  QDB_TRY(c.expect_token(K::LParen));
  QDB_TRY(expect_identifier(c));
  QDB_TRY(c.expect_token(K::Colon));
  LabelProps t;
  t.label = QDB_TRY(expect_identifier(c));
  QDB_TRY(c.expect_token(K::RParen));
  QDB_TRY(c.expect_keyword("ON"));
  // Commas are read only inside parentheses. Without them one property is taken, and a comma
  // behind it is left for the caller.
  if (c.eat_token(K::LParen)) {
    t.props.push_back(QDB_TRY(parse_var_prop(c)));
    while (c.eat_token(K::Comma)) t.props.push_back(QDB_TRY(parse_var_prop(c)));
    QDB_TRY(c.expect_token(K::RParen));
  } else {
    t.props.push_back(QDB_TRY(parse_var_prop(c)));
  }
  return t;
}

Result<std::string> parse_rel_type_pattern(TokenCursor& c) {
  QDB_TRY(c.expect_token(K::LParen));
  QDB_TRY(c.expect_token(K::RParen));
  // The direction is accepted but not returned: ()-[:T]-(), ()<-[:T]-() and ()-[:T]->() all give
  // T. After a `<` no `>` is taken, so an arrow at both ends fails at the next expected
  // parenthesis.
  const bool left = c.eat_token(K::Lt);
  QDB_TRY(c.expect_token(K::Dash));
  QDB_TRY(c.expect_token(K::LBracket));
  // The relationship variable is optional and unused, so it is skipped without being read as an
  // identifier.
  if (c.at(K::Ident)) c.advance();
  QDB_TRY(c.expect_token(K::Colon));
  std::string type = QDB_TRY(expect_identifier(c));
  QDB_TRY(c.expect_token(K::RBracket));
  QDB_TRY(c.expect_token(K::Dash));
  if (!left) c.eat_token(K::Gt);
  QDB_TRY(c.expect_token(K::LParen));
  QDB_TRY(c.expect_token(K::RParen));
  return type;
}

Result<std::optional<RelTypeProp>> try_parse_rel_index_target(TokenCursor& c) {
  // The ON :Label(prop) form has no relationship counterpart, so it goes to the node reader
  // untouched.
  if (c.peek_keyword("ON")) return std::optional<RelTypeProp>();
  const std::size_t start = c.position();
  const auto name = parse_index_name(c);
  // A failed name is no error yet: after the restore, the node reader meets the same tokens and
  // reports the problem itself. The empty parentheses after FOR mark a relationship, since a node
  // target has a variable there.
  if (!name || !(c.peek_keyword("FOR") && c.at(K::LParen, 1) && c.at(K::RParen, 2))) {
    c.restore(start);
    return std::optional<RelTypeProp>();
  }
  // From here on errors are returned instead of restoring, because `FOR ()` cannot begin a node
  // target.
  QDB_TRY(c.expect_keyword("FOR"));
  RelTypeProp t;
  t.rel_type = QDB_TRY(parse_rel_type_pattern(c));
  QDB_TRY(c.expect_keyword("ON"));
  const bool paren = c.eat_token(K::LParen);
  t.prop = QDB_TRY(parse_var_prop(c));
  if (paren) {
    // Checked before the closing parenthesis so that (r.a, r.b) gets this message and not a plain
    // "expected )" one.
    if (c.at(K::Comma)) return Unexpected(parse_error("a relationship index covers a single property"));
    QDB_TRY(c.expect_token(K::RParen));
  }
  return std::optional(std::move(t));
}

Result<VectorOptions> parse_vector_options(TokenCursor& c) {
  VectorOptions out;
  // Without OPTIONS the defaults stand, 0 dimensions and "cosine", and no token is taken.
  if (!c.eat_keyword("OPTIONS")) return out;
  const PropList options = QDB_TRY(parse_property_map(c));
  for (const auto& [key, value] : options) {
    if (ascii_iequals(key, "indexConfig") && value->is<Expr::Map>()) {
      QDB_TRY(read_index_config(value->as<Expr::Map>().entries, out));
    }
  }
  return out;
}

// On success the list holds at least one property; the callers decide whether more than one is
// allowed.
Result<std::vector<std::string>> parse_constraint_properties(TokenCursor& c) {
  std::vector<std::string> props;
  if (c.eat_token(K::LParen)) {
    props.push_back(QDB_TRY(parse_var_prop(c)));
    while (c.eat_token(K::Comma)) props.push_back(QDB_TRY(parse_var_prop(c)));
    QDB_TRY(c.expect_token(K::RParen));
  } else {
    props.push_back(QDB_TRY(parse_var_prop(c)));
  }
  return props;
}

// Joins the words with single spaces, so LIST<INTEGER NOT NULL> is looked up as "LIST < INTEGER
// NOT NULL >". Identifiers are taken greedily: in `STRING foo` the second word becomes part of the
// type name, so nothing that starts with a word can follow the type in the grammar.
Result<PropertyType> parse_constraint_type(TokenCursor& c) {
  std::string text;
  for (;;) {
    const Token& t = c.peek();
    std::string_view piece;
    switch (t.kind()) {
      case K::Ident: piece = t.text(); break;
      case K::Not: piece = "NOT"; break;
      case K::Null: piece = "NULL"; break;
      case K::Lt: piece = "<"; break;
      case K::Gt: piece = ">"; break;
      default: break;
    }
    // The breaks above leave only the switch; this one ends the loop at the first token that
    // cannot belong to a type. The Ident test lets an identifier with empty text count as a word.
    if (piece.empty() && !t.is(K::Ident)) break;
    if (!text.empty()) text += ' ';
    text += piece;
    c.advance();
  }
  if (auto ty = parse_property_type(text)) return std::move(*ty);
  return Unexpected(parse_error(
      "unknown property type `{}`: expected BOOLEAN, STRING, INTEGER, FLOAT, DATE,                  LOCAL TIME, "
      "ZONED TIME, LOCAL DATETIME, ZONED DATETIME, DURATION, POINT,                  LIST<type NOT NULL>, TABLE or "
      "TABLE Name",
      text));
}

namespace {

// The Create or the Drop variant of a constraint, by the command.
template <class Create, class Drop, class... F>
Clause constraint_clause(ConstraintCommand command, F&&... fields) {
  // Fields go in by position, so the Create and the Drop variant must have the same members in the
  // same order as the arguments of the call.
  if (command == ConstraintCommand::Drop) return Clause(Drop{{std::forward<F>(fields)...}});
  return Clause(Create{{std::forward<F>(fields)...}});
}

}  // namespace

Result<Clause> parse_constraint(TokenCursor& c, ConstraintCommand command) {
  const bool drop = command == ConstraintCommand::Drop;
  // The name and the guard leave no trace in the clause. DROP has no guard,
  // so there IF is a name.
  if (!c.peek_keyword("FOR") && (drop || !c.peek_keyword("IF"))) QDB_TRY(expect_identifier(c));
  // In a CREATE the word IF is always the guard, whatever follows it, unlike in parse_index_name;
  // a constraint there cannot be named IF.
  if (!drop && c.eat_keyword("IF")) {
    QDB_TRY(c.expect_token(K::Not));
    QDB_TRY(c.expect_keyword("EXISTS"));
  }
  if (c.peek_keyword("FOR") && c.at(K::LParen, 1) && c.at(K::RParen, 2)) {
    // Takes FOR only, since parse_rel_type_pattern starts at the opening parenthesis.
    c.advance();
    std::string type = QDB_TRY(parse_rel_type_pattern(c));
    QDB_TRY(c.expect_keyword("REQUIRE"));
    std::vector<std::string> props = QDB_TRY(parse_constraint_properties(c));
    QDB_TRY(c.expect_keyword("IS"));
    std::string prop = QDB_TRY(single_property(props, "a property type constraint"));
    if (!eat_typed(c)) {
      return Unexpected(parse_error("a relationship constraint must be a property type: REQUIRE r.prop IS :: TYPE"));
    }
    // A DROP must also spell a known type, although its clause names the constraint by
    // relationship type and property alone.
    PropertyType ty = QDB_TRY(parse_constraint_type(c));
    if (drop) return Clause(Clause::DropPropertyTypeConstraint{true, std::move(type), std::move(prop)});
    return Clause(Clause::CreatePropertyTypeConstraint{true, std::move(type), std::move(prop), std::move(ty)});
  }
  QDB_TRY(c.expect_keyword("FOR"));
  QDB_TRY(c.expect_token(K::LParen));
  QDB_TRY(expect_identifier(c));
  QDB_TRY(c.expect_token(K::Colon));
  std::vector<std::string> labels;
  labels.push_back(QDB_TRY(expect_identifier(c)));
  while (c.eat_token(K::Pipe)) labels.push_back(QDB_TRY(expect_identifier(c)));
  QDB_TRY(c.expect_token(K::RParen));
  QDB_TRY(c.expect_keyword("REQUIRE"));
  bool each = false;
  // EACH before a dot is a variable of that name: REQUIRE EACH.id reads property id, while REQUIRE
  // EACH n.tags sets the modifier.
  if (c.peek_keyword("EACH") && !c.at(K::Dot, 1)) {
    c.advance();
    each = true;
  }
  std::vector<std::string> props = QDB_TRY(parse_constraint_properties(c));
  QDB_TRY(c.expect_keyword("IS"));
  // With EACH the type is not even tried, so REQUIRE EACH n.x IS :: STRING runs on to the refusal
  // that follows the UNIQUE branch.
  if (!each && eat_typed(c)) {
    std::string prop = QDB_TRY(single_property(props, "a property type constraint"));
    std::string label = QDB_TRY(require_single_label(labels, "a property type constraint"));
    PropertyType ty = QDB_TRY(parse_constraint_type(c));
    if (drop) return Clause(Clause::DropPropertyTypeConstraint{false, std::move(label), std::move(prop)});
    return Clause(Clause::CreatePropertyTypeConstraint{false, std::move(label), std::move(prop), std::move(ty)});
  }
  if (c.eat_keyword("UNIQUE")) {
    std::string prop = QDB_TRY(single_property(props, "IS UNIQUE"));
    if (each) {
      std::string label = QDB_TRY(require_single_label(labels, "REQUIRE EACH \u2026 IS UNIQUE"));
      return constraint_clause<Clause::CreateElementUniqueConstraint, Clause::DropElementUniqueConstraint>(
          command, std::move(label), std::move(prop));
    }
    // (n:A|B) keeps both labels in one group constraint, and (n:A) falls through to the plain
    // form. EACH had to be handled first because it takes a single label.
    if (labels.size() >= 2) {
      return constraint_clause<Clause::CreateGroupUniqueConstraint, Clause::DropGroupUniqueConstraint>(
          command, std::move(labels), std::move(prop));
    }
    return constraint_clause<Clause::CreateConstraint, Clause::DropConstraint>(command, std::move(labels[0]),
                                                                               std::move(prop));
  }
  // Stands before the remaining forms so that none of them can drop the modifier silently.
  if (each) return Unexpected(parse_error("REQUIRE EACH is only valid with IS UNIQUE"));
  if (c.eat_token(K::Not)) {
    QDB_TRY(c.expect_token(K::Null));
    std::string prop = QDB_TRY(single_property(props, "IS NOT NULL"));
    std::string label = QDB_TRY(require_single_label(labels, "IS NOT NULL"));
    return constraint_clause<Clause::CreateExistenceConstraint, Clause::DropExistenceConstraint>(
        command, std::move(label), std::move(prop));
  }
  if (c.eat_keyword("NODE")) {
    QDB_TRY(c.expect_keyword("KEY"));
    // A node key may span several properties, so only the labels are limited to one and the whole
    // property list is passed on.
    std::string label = QDB_TRY(require_single_label(labels, "IS NODE KEY"));
    return constraint_clause<Clause::CreateNodeKeyConstraint, Clause::DropNodeKeyConstraint>(command, std::move(label),
                                                                                             std::move(props));
  }
  return Unexpected(parse_error("expected UNIQUE, NOT NULL, NODE KEY or `:: TYPE` after REQUIRE \u2026 IS, found {}",
                                c.peek().debug_string()));
}

Result<Clause> parse_drop_index(TokenCursor& c) {
  if (c.eat_keyword("RANGE")) {
    QDB_TRY(expect_index_word(c));
    // A relationship target gives DropRelIndex with or without the word RANGE; the two kinds
    // differ only for node targets.
    return parse_index_targets<Clause::DropRelIndex, Clause::DropRangeIndex, Clause::DropCompositeRangeIndex>(c);
  }
  if (c.eat_keyword("ELEMENT")) {
    QDB_TRY(expect_index_word(c));
    LabelProps target = QDB_TRY(parse_node_index_target(c));
    if (target.props.size() != 1) return Unexpected(parse_error("an ELEMENT index covers a single property"));
    return Clause(Clause::DropElementIndex{{std::move(target.label), std::move(target.props[0])}});
  }
  QDB_TRY(expect_index_word(c));
  return parse_index_targets<Clause::DropRelIndex, Clause::DropIndex, Clause::DropCompositeIndex>(c);
}

Result<Clause> parse_create_clause(TokenCursor& c) {
  QDB_TRY(c.expect_token(K::Create));
  // The reference stays on the word after CREATE while the cursor moves on, because advance()
  // changes an index and leaves the stored tokens alone.
  const Token& t = c.peek();
  // Both words are checked before either is taken, so TABLE without TYPE still reaches the later
  // rules at its own position.
  if (is_keyword(t, "TABLE") && c.peek_keyword("TYPE", 1)) {
    c.advance();
    c.advance();
    const bool if_not_exists = QDB_TRY(parse_if_not_exists(c));
    std::string name = QDB_TRY(expect_identifier(c));
    QDB_TRY(c.expect_token(K::LParen));
    TableDef def = QDB_TRY(parse_table_type_body(c));
    return Clause(Clause::CreateTableType{std::move(name), std::move(def), if_not_exists});
  }
  if (is_keyword(t, "RANGE")) {
    c.advance();
    QDB_TRY(expect_index_word(c));
    return parse_index_targets<Clause::CreateRelIndex, Clause::CreateRangeIndex, Clause::CreateCompositeRangeIndex>(c);
  }
  if (is_keyword(t, "POINT") || is_keyword(t, "SPATIAL") || is_keyword(t, "VECTOR")) {
    const bool point = is_keyword(t, "POINT");
    const bool vector = is_keyword(t, "VECTOR");
    c.advance();
    QDB_TRY(expect_index_word(c));
    std::string name = QDB_TRY(parse_index_name(c));
    LabelProp target = QDB_TRY(parse_for_node_property(c));
    if (point)
      return Clause(Clause::CreatePointIndex{{std::move(name), std::move(target.label), std::move(target.prop)}});
    if (!vector) {
      return Clause(Clause::CreateSpatialIndex{{std::move(name), std::move(target.label), std::move(target.prop)}});
    }
    // OPTIONS is read for a vector index only; after a POINT or SPATIAL index the word is left
    // unread.
    VectorOptions o = QDB_TRY(parse_vector_options(c));
    return Clause(Clause::CreateVectorIndex{std::move(name), std::move(target.label), std::move(target.prop),
                                            o.dimensions, std::move(o.similarity)});
  }
  if (is_keyword(t, "ELEMENT")) {
    c.advance();
    QDB_TRY(expect_index_word(c));
    LabelProps target = QDB_TRY(parse_node_index_target(c));
    if (target.props.size() != 1) {
      return Unexpected(
          parse_error("an ELEMENT index covers a single property (composite ELEMENT indexes are not supported)"));
    }
    return Clause(Clause::CreateElementIndex{{std::move(target.label), std::move(target.props[0])}});
  }
  if (is_keyword(t, "FULLTEXT")) {
    c.advance();
    QDB_TRY(expect_index_word(c));
    // Only the ON :Label(prop) form is read here, so a full-text index has neither a name nor the
    // FOR syntax.
    LabelProp target = QDB_TRY(parse_index_target(c));
    std::optional<std::string> language;
    if (c.eat_keyword("LANGUAGE")) {
      // The language must be a quoted string, and a bare word is refused. Its value is passed on
      // unchecked; without LANGUAGE the field stays empty.
      if (!c.at(K::Str)) {
        return Unexpected(parse_error("expected a language string after LANGUAGE, found {}", c.peek().debug_string()));
      }
      language = c.take_text();
    }
    return Clause(Clause::CreateFulltextIndex{std::move(target.label), std::move(target.prop), std::move(language)});
  }
  if (eat_index_word(c)) {
    return parse_index_targets<Clause::CreateRelIndex, Clause::CreateIndex, Clause::CreateCompositeIndex>(c);
  }
  if (eat_constraint_keyword(c)) return parse_constraint(c, ConstraintCommand::Create);
  // No command word matched, so this must be data to create. At least one pattern is required, and
  // each is checked for arrows at both ends as soon as it is read, which stops at the first
  // offending part.
  Clause::Create create;
  do {
    create.patterns.push_back(QDB_TRY(parse_pattern_part(c)));
    QDB_TRY(refuse_both_arrows(create.patterns.back(), "CREATE"));
  } while (c.eat_token(K::Comma));
  return Clause(std::move(create));
}

}  // namespace qdb
