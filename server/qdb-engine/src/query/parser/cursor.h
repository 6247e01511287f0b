// cursor.h: TokenCursor, the parser's position in the tokens of one
// statement, with the token tests and the expectation messages every grammar
// rule shares.
//
// The cursor also bounds the work a hostile text can cause: nesting deeper
// than kMaxQueryDepth fails with "query nested too deeply" (the parser and
// every walk over the tree recurse once per level; each nesting construct
// is a level: a parenthesis, a list, a chain of binary operators, of
// property reads or of null tests however long (its operands nest on their
// own; walks take the chain in a loop), a NOT, a subquery, a FOREACH; the
// parts of a UNION, read and walked in a loop, are not; the deepest statements take up to 1 MB of
// stack optimised and 4 MB in the unoptimised sanitizer build, within the
// 8 MB of a thread), and the total work is capped at
// kStepsPerToken steps per token, which keeps parse time linear in the
// statement whatever the backtracking. Both failures are final: a
// speculative attempt that meets one does not fall back, the whole parse
// fails. One cursor per parse; not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/parser/ast.h"
#include "query/token.h"
#include "util/ascii.h"
#include "util/error.h"

namespace qdb {

inline constexpr std::uint64_t kStepsPerToken = 64;

// Speculative attempts whose failure at a position is remembered, so a
// fallback that meets the same position again goes straight to its own path.
enum class Attempt : std::uint8_t {
  ParenPattern = 1,   // `(` read as a pattern predicate
  Comprehension = 2,  // `[` read as a list or pattern comprehension
  ShortSubquery = 4,  // EXISTS { pattern } / COUNT { pattern }
};

class TokenCursor;

// One level of nesting, held while a rule recurses; extend() adds a level
// for each node a loop nests (x[0][1] nests as deep as it is long).
class DepthGuard {
 public:
  DepthGuard(DepthGuard&& o) noexcept : cursor_(o.cursor_), levels_(o.levels_) { o.levels_ = 0; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  DepthGuard& operator=(DepthGuard&&) = delete;
  ~DepthGuard();

  [[nodiscard]] Result<> extend();

 private:
  friend class TokenCursor;
  DepthGuard(TokenCursor* c, std::size_t levels) : cursor_(c), levels_(levels) {}

  TokenCursor* cursor_;
  std::size_t levels_;
};

class TokenCursor {
 public:
  // The tokens must end in Eof, as lex_cypher gives them.
  explicit TokenCursor(std::vector<Token> tokens);

  // The token `ahead` places after the current one; Eof past the end.
  const Token& peek(std::size_t ahead = 0) const {
    const std::size_t i = pos_ + ahead;
    return i < tokens_.size() ? tokens_[i] : tokens_.back();
  }
  bool at(Token::Kind k, std::size_t ahead = 0) const { return peek(ahead).is(k); }
  std::size_t position() const { return pos_; }
  void restore(std::size_t pos) { pos_ = pos; }
  std::size_t token_count() const { return tokens_.size(); }

  // Advances unless on the final Eof.
  void advance() {
    ++steps_;
    if (pos_ + 1 < tokens_.size()) ++pos_;
  }

  bool eat_token(const Token& t);
  bool eat_token(Token::Kind k);  // for kinds without a payload
  Token next_token();
  // The current token's text (see Token::text), then advance: one copy of
  // the text where next_token().text() makes two.
  std::string take_text();
  // An Ident equal to the word, ASCII case-insensitively.
  bool eat_keyword(std::string_view word);
  bool peek_keyword(std::string_view word, std::size_t ahead = 0) const;
  Result<> expect_token(Token::Kind k);
  Result<> expect_keyword(std::string_view word);

  // One more level of nesting, or the final depth error.
  [[nodiscard]] Result<DepthGuard> enter();
  // A guard holding no level yet, for loops that nest as they go.
  DepthGuard guard() { return DepthGuard(this, 0); }

  // The final error a bound set, if any: speculative attempts check it
  // before they fall back.
  const std::optional<EngineError>& fatal() const { return fatal_; }

  bool failed_before(Attempt a, std::size_t pos) const {
    return pos < attempts_.size() && (attempts_[pos] & static_cast<std::uint8_t>(a)) != 0;
  }
  void remember_failure(Attempt a, std::size_t pos) {
    if (pos < attempts_.size()) attempts_[pos] |= static_cast<std::uint8_t>(a);
  }

  // Work done so far, in steps (tokens taken and rules entered).
  std::uint64_t steps() const { return steps_; }
  std::uint64_t step_budget() const { return step_budget_; }
  std::size_t depth() const { return depth_; }

 private:
  friend class DepthGuard;
  Result<> add_level();

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::uint64_t steps_ = 0;
  std::uint64_t step_budget_;
  std::vector<std::uint8_t> attempts_;
  std::optional<EngineError> fatal_;
};

// True when the token is an Ident spelling the word (ASCII case-insensitive).
bool is_keyword(const Token& t, std::string_view word);

// "expected {}, found {}" and "expected identifier, found {}".
EngineError expected_error(const Token& expected, const Token& found);

// "invalid integer literal '{}'", the lexer's error for an integer out of
// range, for a MinIntMagnitude token that stands anywhere but under a minus.
EngineError invalid_integer_literal(const Token& magnitude);

}  // namespace qdb
