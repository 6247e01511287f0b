/*
 * Reads comma-separated lists with loops that parse an entry first and look for a comma after it,
 * so a list has at least one entry and a comma commits to another; the first failure leaves the
 * routine through QDB_TRY.
 */
#include "query/parser/projection.h"

#include "query/parser/expression.h"

namespace qdb {

using K = Token::Kind;

Result<> parse_return_items(TokenCursor& c, std::vector<ReturnItem>& items) {
  for (;;) {
    Expr e = QDB_TRY(parse_expression(c));
    std::optional<std::string> alias;
    if (c.eat_token(K::As)) alias = QDB_TRY(expect_identifier(c));
    items.push_back(ReturnItem{std::move(e), std::move(alias)});
    if (!c.eat_token(K::Comma)) return {};
  }
}

Result<Projection> parse_projection(TokenCursor& c) {
  Projection p;
  p.distinct = c.eat_keyword("DISTINCT");
  if (c.eat_token(K::Star)) {
    p.star = true;
    // Extra items need the comma: `*, n.x AS y` sets star and adds one item, while `*` alone
    // leaves items empty.
    if (c.eat_token(K::Comma)) QDB_TRY(parse_return_items(c, p.items));
  } else {
    QDB_TRY(parse_return_items(c, p.items));
  }
  if (c.eat_keyword("ORDER")) {
    QDB_TRY(c.expect_keyword("BY"));
    for (;;) {
      Expr e = QDB_TRY(parse_expression(c));
      bool desc = false;
      if (c.eat_keyword("DESC") || c.eat_keyword("DESCENDING")) {
        desc = true;
      } else if (!c.eat_keyword("ASC")) {
        // The result is dropped because ascending is the default: `a DESC, b ASCENDING` gives desc
        // true, then false, as does `a DESC, b`.
        c.eat_keyword("ASCENDING");
      }
      p.order_by.push_back(OrderKey{std::move(e), desc});
      if (!c.eat_token(K::Comma)) break;
    }
  }
  if (c.eat_keyword("SKIP")) p.skip = QDB_TRY(parse_expression(c));
  if (c.eat_keyword("LIMIT")) p.limit = QDB_TRY(parse_expression(c));
  return p;
}

Result<YieldList> parse_yield_list(TokenCursor& c) {
  YieldList out;
  for (;;) {
    YieldItem item{QDB_TRY(expect_identifier(c)), std::nullopt};
    if (c.eat_token(K::As)) item.alias = QDB_TRY(expect_identifier(c));
    out.items.push_back(std::move(item));
    if (!c.eat_token(K::Comma)) break;
  }
  // Read once after the last item, so one condition covers the whole list.
  if (c.eat_token(K::Where)) out.where_ = QDB_TRY(parse_expression(c));
  return out;
}

}  // namespace qdb
