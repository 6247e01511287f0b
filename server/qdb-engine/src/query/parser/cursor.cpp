/*
 * Moves through one statement's tokens and charges the work against two bounds. Taking a token
 * goes through advance() and entering a nested rule through add_level(); both add to steps_, but
 * only add_level() compares the total with the budget, so reading tokens alone never fails.
 * restore() gives no steps back, so tokens read again are paid for again.
 */
#include "query/parser/cursor.h"

#include <cassert>

namespace qdb {
bool is_keyword(const Token& t, std::string_view word) {
  return t.is(Token::Kind::Ident) && ascii_iequals(t.text(), word);
}

EngineError expected_error(const Token& expected, const Token& found) {
  return parse_error("expected {}, found {}", expected.debug_string(), found.debug_string());
}

EngineError invalid_integer_literal(const Token& magnitude) {
  return parse_error("invalid integer literal '{}'", magnitude.text());
}

DepthGuard::~DepthGuard() {
  // A moved-from guard holds zero levels, so a level handed on inside a Result is given back once.
  if (levels_ > 0) cursor_->depth_ -= levels_;
}

Result<> DepthGuard::extend() {
  // Counted only after add_level() succeeds, so the destructor does not subtract a level that was
  // refused.
  QDB_TRY(cursor_->add_level());
  ++levels_;
  return {};
}

TokenCursor::TokenCursor(std::vector<Token> tokens) : tokens_(std::move(tokens)) {
  if (tokens_.empty() || !tokens_.back().is(Token::Kind::Eof)) tokens_.emplace_back(Token::Kind::Eof);
  // Three tokens, Eof included, get 64 * 3 + 1024 = 1216 steps.
  step_budget_ = kStepsPerToken * tokens_.size() + 1024;
  attempts_.assign(tokens_.size(), 0);
}

bool TokenCursor::eat_token(const Token& t) {
  if (!(peek() == t)) return false;
  advance();
  return true;
}

bool TokenCursor::eat_token(Token::Kind k) {
  if (!peek().is(k)) return false;
  advance();
  return true;
}

Token TokenCursor::next_token() {
  Token t = peek();
  advance();
  return t;
}

std::string TokenCursor::take_text() {
  std::string text = peek().text();
  advance();
  return text;
}

bool TokenCursor::eat_keyword(std::string_view word) {
  if (!is_keyword(peek(), word)) return false;
  advance();
  return true;
}

bool TokenCursor::peek_keyword(std::string_view word, std::size_t ahead) const { return is_keyword(peek(ahead), word); }

Result<> TokenCursor::expect_token(Token::Kind k) {
  if (eat_token(k)) return {};
  return Unexpected(expected_error(Token(k), peek()));
}

Result<> TokenCursor::expect_keyword(std::string_view word) {
  if (eat_keyword(word)) return {};
  return Unexpected(parse_error("expected `{}`, found {}", word, peek().debug_string()));
}

Result<> TokenCursor::add_level() {
  if (fatal_) return Unexpected(*fatal_);
  ++steps_;
  if (steps_ > step_budget_) {
    fatal_ = EngineError::parse("statement too complex");
    return Unexpected(*fatal_);
  }
  if (depth_ >= kMaxQueryDepth) {
    fatal_ = query_depth_error();
    return Unexpected(*fatal_);
  }
  ++depth_;
  return {};
}

Result<DepthGuard> TokenCursor::enter() {
  QDB_TRY(add_level());
  return DepthGuard(this, 1);
}

}  // namespace qdb
