/*
 * Turns the tokens of MATCH, UNWIND and SET into syntax trees, with most of the work going into
 * graph patterns. A pattern part reads an optional path variable and shortest-path wrapper, then
 * hands over to a chain reader that alternates nodes with relationships or quantified groups. The
 * optional pieces, relationship and quantifier, answer with an empty optional and leave the cursor
 * alone when their first token is absent, and the loops end on that. Property values and
 * predicates go back through parse_expression. The only state passed between the routines is the
 * cursor, so the order of reads is the grammar.
 */
#include "query/parser/pattern.h"

#include <limits>

#include "query/parser/expression.h"

namespace qdb {
namespace {

using K = Token::Kind;

// Held as a signed 64-bit value so that take_count compares before it narrows: 4294967296 is
// refused, where the cast alone would turn it into 0.
constexpr std::int64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

// A repetition bound or variable-length bound is an unsigned 32-bit count;
// a larger literal is refused rather than cut to its low bits. At an Int.
Result<std::uint32_t> take_count(TokenCursor& c) {
  const std::int64_t n = c.peek().int_value();
  if (n > kMaxCount) return Unexpected(parse_error("a repetition bound must be at most {}, found {}", kMaxCount, n));
  c.advance();
  return static_cast<std::uint32_t>(n);
}

// Also true for a default-constructed node that was never read, which parse_pattern_chain relies
// on.
bool is_empty_node(const NodePattern& n) { return !n.var && n.labels.empty() && n.props.empty() && !n.where_; }

// Inside a node pattern the opening parenthesis is never followed directly by another one, so two
// in a row can only open a group.
bool two_parens(const TokenCursor& c) { return c.at(K::LParen) && c.at(K::LParen, 1); }

// A parenthesised group with its quantifier, as one step.
[[gnu::noinline]] Result<std::pair<RelPattern, NodePattern>> parse_group_step(TokenCursor& c) {
  // Taken at the opening parenthesis, before the cursor moves, so the hidden names of two groups
  // in one statement differ.
  const std::size_t group = c.position();
  c.advance();
  NodePattern first = QDB_TRY(parse_node_pattern(c));
  std::vector<std::pair<RelPattern, NodePattern>> pairs;
  for (;;) {
    auto rel = QDB_TRY(parse_rel_pattern(c));
    if (!rel) break;
    if (rel->length) {
      return Unexpected(parse_error("a quantified path pattern cannot contain a variable-length relationship"));
    }
    // Reads a single node only, so a group nested in a group fails here at its second parenthesis,
    // and so does a quantifier written after an inner relationship.
    NodePattern node = QDB_TRY(parse_node_pattern(c));
    pairs.emplace_back(std::move(*rel), std::move(node));
  }
  if (pairs.empty()) return Unexpected(parse_error("a quantified path pattern needs at least one relationship"));
  OptExpr where_;
  // This predicate stands after the last node and belongs to the whole group; a WHERE inside a
  // node's own parentheses was already taken by parse_node_pattern.
  if (c.eat_token(K::Where)) where_ = QDB_TRY(parse_expression(c));
  QDB_TRY(c.expect_token(K::RParen));
  const auto q = QDB_TRY(parse_path_quantifier(c));
  if (!q) {
    return Unexpected(
        parse_error("expected a quantifier (`+`, `*` or `{{n,m}}`) after a parenthesised path pattern, found {}",
                    c.peek().debug_string()));
  }
  // Unnamed elements are numbered in written order, and named ones use up no number. For
  // ((a)-[]->()) at position 5, a keeps its name, the relationship becomes U+0001 followed by 5.0,
  // and the last node 5.1.
  std::size_t counter = 0;
  hidden_name(group, counter, first.var);
  for (auto& [rel, node] : pairs) {
    hidden_name(group, counter, rel.var);
    hidden_name(group, counter, node.var);
  }
  Pattern inner{std::nullopt, std::move(first), std::move(pairs), std::nullopt};
  RelPattern step;
  step.quantified = Box<QuantifiedPath>(QuantifiedPath{std::move(inner), std::move(where_), q->min, q->max});
  NodePattern after;
  // The node after a group may be left out. At the end of the chain, or before another group, the
  // step carries an empty node instead, so each step still pairs with one.
  if (c.at(K::LParen) && !c.at(K::LParen, 1)) after = QDB_TRY(parse_node_pattern(c));
  return std::pair{std::move(step), std::move(after)};
}

}  // namespace

// A written name is kept. The dot keeps the two numbers apart: group 1 with counter 12 gives 1.12,
// group 11 with counter 2 gives 11.2. Clashes with written variables cannot occur, because
// expect_identifier refuses names beginning with U+0001.
void hidden_name(std::size_t group, std::size_t& counter, std::optional<std::string>& slot) {
  if (slot) return;
  slot = "\x01" + std::to_string(group) + "." + std::to_string(counter);
  ++counter;
}

// Only looks ahead: false means one shortest path, true means all of them, empty means no wrapper.
// The parenthesis is required, so the bare word is not taken as a wrapper.
std::optional<bool> shortest_kind(const TokenCursor& c) {
  if (!c.at(K::LParen, 1)) return std::nullopt;
  if (c.peek_keyword("shortestPath")) return false;
  if (c.peek_keyword("allShortestPaths")) return true;
  return std::nullopt;
}

Result<Pattern> parse_pattern_part(TokenCursor& c) {
  // Patterns nest through their property values and predicates.
  auto guard = QDB_TRY(c.enter());
  Pattern p;
  if (c.at(K::Ident) && c.at(K::Eq, 1)) {
    p.path_var = QDB_TRY(expect_identifier(c));
    c.advance();
  }
  p.shortest = shortest_kind(c);
  // Tests whether a value is present, not the value: shortestPath stores false and must still
  // enter here. The two advances pass the word and its parenthesis.
  if (p.shortest) {
    c.advance();
    c.advance();
  }
  PatternChain chain = QDB_TRY(parse_pattern_chain(c));
  p.start = std::move(chain.start);
  p.steps = std::move(chain.steps);
  if (p.shortest) {
    QDB_TRY(c.expect_token(K::RParen));
    // A single quantified relationship such as -[:T]->+ passes, since the chain stores it as a
    // length and not as a quantified group.
    for (const auto& step : p.steps) {
      if (step.first.quantified) {
        return Unexpected(parse_error("shortestPath/allShortestPaths do not accept a quantified path pattern"));
      }
    }
  }
  return p;
}

Result<PatternChain> parse_pattern_chain(TokenCursor& c) {
  PatternChain chain;
  if (!two_parens(c)) chain.start = QDB_TRY(parse_node_pattern(c));
  // Checked after the start has been read, so a written () before a group counts the same as an
  // omitted start.
  const bool implicit_start = two_parens(c) && is_empty_node(chain.start);
  for (;;) {
    if (two_parens(c)) {
      chain.steps.push_back(QDB_TRY(parse_group_step(c)));
      continue;
    }
    auto rel = QDB_TRY(parse_rel_pattern(c));
    if (!rel) break;
    const auto q = QDB_TRY(parse_path_quantifier(c));
    if (q) {
      if (rel->length) return Unexpected(parse_error("a relationship cannot have both a `*` length and a quantifier"));
      if (rel->where_) {
        return Unexpected(parse_error("relationship pattern predicates are not allowed on quantified relationships"));
      }
      // Stored in the same form as a star length, so -[:T]->{2,3} ends up with the bounds 2 and 3.
      rel->length = VarLength{q->min, q->max};
    }
    NodePattern node = QDB_TRY(parse_node_pattern(c));
    chain.steps.emplace_back(std::move(*rel), std::move(node));
  }
  // An omitted start before a group that runs at least once starts where the
  // group's first node does.
  if (implicit_start && !chain.steps.empty() && chain.steps[0].first.quantified &&
      (*chain.steps[0].first.quantified)->min != 0) {
    // Copied, not moved, as the group keeps its own node. With ((a:A)-->(b))+ the start gets label
    // A; with * the group may run zero times, and the label would then wrongly restrict the start.
    const NodePattern& first = (*chain.steps[0].first.quantified)->pattern.start;
    chain.start.labels = first.labels;
    chain.start.props = first.props;
  }
  return chain;
}

Result<NodePattern> parse_node_pattern(TokenCursor& c) {
  QDB_TRY(c.expect_token(K::LParen));
  NodePattern n;
  if (c.at(K::Ident)) n.var = QDB_TRY(expect_identifier(c));
  while (c.eat_token(K::Colon)) n.labels.push_back(QDB_TRY(expect_identifier(c)));
  if (c.at(K::LBrace)) n.props = QDB_TRY(parse_property_map(c));
  if (c.eat_token(K::Where)) n.where_ = QDB_TRY(parse_expression(c));
  QDB_TRY(c.expect_token(K::RParen));
  return n;
}

// An empty upper bound means no limit. Thus + gives 1 and none, {3} gives 3 and 3, {,5} gives 0
// and 5, and {2,} gives 2 and none.
Result<std::optional<PathQuantifier>> parse_path_quantifier(TokenCursor& c) {
  if (c.eat_token(K::Plus)) return std::optional(PathQuantifier{1, std::nullopt});
  if (c.eat_token(K::Star)) return std::optional(PathQuantifier{0, std::nullopt});
  if (!c.eat_token(K::LBrace)) return std::optional<PathQuantifier>();
  std::optional<std::uint32_t> lower;
  std::optional<std::uint32_t> upper;
  if (c.at(K::Int)) lower = QDB_TRY(take_count(c));
  if (c.eat_token(K::Comma)) {
    if (c.at(K::Int)) upper = QDB_TRY(take_count(c));
  } else {
    if (!lower) {
      return Unexpected(
          parse_error("expected a repetition count in a path quantifier, found {}", c.peek().debug_string()));
    }
    upper = lower;
  }
  QDB_TRY(c.expect_token(K::RBrace));
  const std::uint32_t min = lower.value_or(0);
  if (upper) {
    // Order is tested before zero, so {3,0} reports reversed bounds, while {0} and {,0} reach the
    // next check.
    if (*upper < min)
      return Unexpected(parse_error("a path quantifier's upper bound must not be below its lower bound"));
    if (*upper == 0) return Unexpected(parse_error("a path quantifier must allow at least one repetition"));
  }
  return std::optional(PathQuantifier{min, upper});
}

// Once the first < or - is taken the relationship is committed, and anything malformed after it is
// an error, not the end of the chain.
Result<std::optional<RelPattern>> parse_rel_pattern(TokenCursor& c) {
  const bool left = c.at(K::Lt);
  if (!left && !c.at(K::Dash)) return std::optional<RelPattern>();
  if (left) {
    c.advance();
    QDB_TRY(c.expect_token(K::Dash));
  } else {
    c.advance();
  }
  RelPattern r;
  if (c.eat_token(K::LBracket)) {
    if (c.at(K::Ident)) r.var = QDB_TRY(expect_identifier(c));
    if (c.eat_token(K::Colon)) {
      r.types.push_back(QDB_TRY(expect_identifier(c)));
      while (c.eat_token(K::Pipe)) r.types.push_back(QDB_TRY(expect_identifier(c)));
    }
    // *2..5 sets both bounds, *3 sets both to 3, and *2.. sets only the minimum.
    if (c.eat_token(K::Star)) {
      VarLength len;
      if (c.at(K::Int)) len.min = QDB_TRY(take_count(c));
      if (eat_range_dots(c)) {
        if (c.at(K::Int)) len.max = QDB_TRY(take_count(c));
      } else {
        len.max = len.min;
      }
      r.length = len;
    }
    if (c.at(K::LBrace)) r.props = QDB_TRY(parse_property_map(c));
    if (c.eat_token(K::Where)) {
      if (r.length) {
        return Unexpected(
            parse_error("relationship pattern predicates are not allowed on variable-length relationships"));
      }
      r.where_ = QDB_TRY(parse_expression(c));
    }
    QDB_TRY(c.expect_token(K::RBracket));
  }
  QDB_TRY(c.expect_token(K::Dash));
  if (left) {
    // Arrows on both ends, <-[]->, allow either direction.
    r.both_arrows = c.eat_token(K::Gt);
    // The direction alone could not tell <-[]-> from a plain --, so both_arrows stays set for
    // refuse_both_arrows.
    r.dir = r.both_arrows ? Direction::Undirected : Direction::Left;
  } else if (c.eat_token(K::Gt)) {
    r.dir = Direction::Right;
  } else {
    r.dir = Direction::Undirected;
  }
  return std::optional(std::move(r));
}

Result<> refuse_both_arrows(const Pattern& p, std::string_view clause) {
  for (const auto& [rel, node] : p.steps) {
    if (rel.both_arrows) {
      return Unexpected(
          parse_error("{} cannot make a relationship that points both ways (`<-[]->`): give it one direction", clause));
    }
  }
  return {};
}

// Entries keep their written order, and a repeated key is kept twice. {} gives an empty list; a
// trailing comma fails, because a key must follow it.
Result<PropList> parse_property_map(TokenCursor& c) {
  auto guard = QDB_TRY(c.enter());
  QDB_TRY(c.expect_token(K::LBrace));
  PropList entries;
  if (!c.at(K::RBrace)) {
    for (;;) {
      std::string key = QDB_TRY(parse_name(c));
      QDB_TRY(c.expect_token(K::Colon));
      Expr value = QDB_TRY(parse_expression(c));
      entries.emplace_back(std::move(key), std::move(value));
      if (!c.eat_token(K::Comma)) break;
    }
  }
  QDB_TRY(c.expect_token(K::RBrace));
  return entries;
}

// Starts at the word MATCH; the caller says through the flag whether it is optional. The closing
// WHERE covers all the comma-separated patterns together.
Result<Clause> parse_match_clause(TokenCursor& c, bool optional) {
  QDB_TRY(c.expect_token(K::Match));
  Clause::Match m{{}, std::nullopt, optional};
  m.patterns.push_back(QDB_TRY(parse_pattern_part(c)));
  while (c.eat_token(K::Comma)) m.patterns.push_back(QDB_TRY(parse_pattern_part(c)));
  if (c.eat_token(K::Where)) m.where_ = QDB_TRY(parse_expression(c));
  return Clause(std::move(m));
}

Result<Clause> parse_unwind_clause(TokenCursor& c) {
  QDB_TRY(c.expect_keyword("UNWIND"));
  Expr e = QDB_TRY(parse_expression(c));
  QDB_TRY(c.expect_token(K::As));
  std::string var = QDB_TRY(expect_identifier(c));
  return Clause(Clause::Unwind{std::move(e), std::move(var)});
}

// The token after the variable picks the form: a colon gives labels, a dot a property or a slot,
// anything else a whole-entity assignment. n.list[0] = 5 becomes a slot with key list, index 0 and
// value 5. Only one key is read, so n.a.b = 1 fails at the second dot.
Result<SetItem> parse_set_item(TokenCursor& c) {
  // The variable may stand in parentheses: SET (n).name = 1.
  const bool parenthesised = c.eat_token(K::LParen);
  std::string var = QDB_TRY(expect_identifier(c));
  if (parenthesised) QDB_TRY(c.expect_token(K::RParen));
  if (c.at(K::Colon)) {
    std::vector<std::string> labels;
    while (c.eat_token(K::Colon)) labels.push_back(QDB_TRY(expect_identifier(c)));
    return SetItem{SetItem::Labels{std::move(var), std::move(labels)}};
  }
  if (c.eat_token(K::Dot)) {
    std::string key = QDB_TRY(expect_key_name(c));
    if (c.eat_token(K::LBracket)) {
      Expr index = QDB_TRY(parse_expression(c));
      QDB_TRY(c.expect_token(K::RBracket));
      QDB_TRY(c.expect_token(K::Eq));
      Expr value = QDB_TRY(parse_expression(c));
      return SetItem{SetItem::Slot{std::move(var), std::move(key), std::move(index), std::move(value)}};
    }
    QDB_TRY(c.expect_token(K::Eq));
    Expr value = QDB_TRY(parse_expression(c));
    return SetItem{SetItem::Property{std::move(var), std::move(key), std::move(value)}};
  }
  // The += operator arrives as two tokens, Plus and then Eq.
  const bool merge = c.eat_token(K::Plus);
  QDB_TRY(c.expect_token(K::Eq));
  Expr value = QDB_TRY(parse_expression(c));
  return SetItem{SetItem::Entity{std::move(var), std::move(value), merge}};
}

Result<std::vector<SetItem>> parse_set_items(TokenCursor& c) {
  std::vector<SetItem> items;
  items.push_back(QDB_TRY(parse_set_item(c)));
  while (c.eat_token(K::Comma)) items.push_back(QDB_TRY(parse_set_item(c)));
  return items;
}

}  // namespace qdb
