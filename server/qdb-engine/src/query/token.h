// token.h: the tokens of the Cypher lexer and their printed form, which parse
// error messages show ("expected identifier, found Int(42)"). A token is a
// small value; copy it freely.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qdb {

class Token {
 public:
  // In the lexer's order; keywords are the fourteen bare words the lexer
  // recognises, every other word is an Ident.
  enum class Kind : std::uint8_t {
    Ident,  // a bare word or a backtick-quoted name, as written
    Param,  // $name, without the $
    Int,
    Float,
    Str,  // escapes resolved
    Match,
    Create,
    Return,
    Where,
    Set,
    Delete,
    Detach,
    As,
    And,
    Or,
    Not,
    True,
    False,
    Null,
    LParen,
    RParen,
    LBracket,
    RBracket,
    LBrace,
    RBrace,
    Colon,
    Comma,
    Dot,
    Semicolon,
    Eq,
    RegexMatch,  // =~
    Ne,          // <>
    Lt,
    Gt,
    Le,
    Ge,
    Dash,
    Plus,
    Star,
    Slash,
    Percent,
    Pipe,
    Sql,      // the raw text between the braces of SQL { ... }
    SqlExpr,  // the raw text between the parentheses of USING (...) or CHECK (...)
    Eof,
    // 9223372036854775808, one past the largest integer, as written: the
    // magnitude of the smallest integer, which the parser reads only under
    // a unary minus (-9223372036854775808) and refuses anywhere else as the
    // integer literal out of range it is.
    MinIntMagnitude,
  };

  // The word before a SqlExpr group.
  enum class SqlExprKind : std::uint8_t { Using, Check };

  // A token without a payload: a keyword, punctuation or Eof.
  explicit Token(Kind kind) : kind_(kind) {}

  static Token ident(std::string text) { return Token(Kind::Ident, std::move(text)); }
  static Token param(std::string name) { return Token(Kind::Param, std::move(name)); }
  static Token integer(std::int64_t i) {
    Token t(Kind::Int);
    t.int_ = i;
    return t;
  }
  static Token float64(double f) {
    Token t(Kind::Float);
    t.float_ = f;
    return t;
  }
  static Token str(std::string text) { return Token(Kind::Str, std::move(text)); }
  static Token sql(std::string raw) { return Token(Kind::Sql, std::move(raw)); }
  static Token sql_expr(std::string raw, SqlExprKind kind) {
    Token t(Kind::SqlExpr, std::move(raw));
    t.sql_kind_ = kind;
    return t;
  }

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  // The text of Ident, Param, Str, Sql, SqlExpr and MinIntMagnitude; empty
  // for the others.
  const std::string& text() const { return text_; }
  std::int64_t int_value() const { return int_; }
  double float_value() const { return float_; }
  SqlExprKind sql_expr_kind() const { return sql_kind_; }
  // "USING" or "CHECK".
  std::string_view sql_expr_word() const { return sql_kind_ == SqlExprKind::Using ? "USING" : "CHECK"; }

  // The variant name, with the payload in parentheses where there is one:
  // Ident("n"), Int(42), Float(1.0), SqlExpr("x > 0", "CHECK"), Match.
  std::string debug_string() const;

  // Where the token starts in the statement text, in bytes (the text's
  // length for Eof). Not part of the token's identity.
  std::uint32_t offset() const { return offset_; }
  void set_offset(std::uint32_t offset) { offset_ = offset; }

  // The same variant and payload; floats compare by value.
  bool operator==(const Token& o) const {
    return kind_ == o.kind_ && text_ == o.text_ && sql_kind_ == o.sql_kind_ &&
           (kind_ == Kind::Int ? int_ == o.int_ : true) && (kind_ == Kind::Float ? float_ == o.float_ : true);
  }

 private:
  // The lexer fills tokens in place in its output vector.
  friend class CypherLexer;

  // By reference, so a factory's argument moves into place once.
  Token(Kind kind, std::string&& text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  SqlExprKind sql_kind_ = SqlExprKind::Using;
  std::uint32_t offset_ = 0;  // fills the padding before the payload
  union {
    std::int64_t int_ = 0;
    double float_;
  };
  std::string text_;
};

// "Ident", "Match", "LParen"...: the variant's name.
const char* kind_name(Token::Kind kind);

// The keyword kinds, in the order of kCypherKeywords (text/cypher_words.h).
inline constexpr Token::Kind kKeywordKinds[] = {
    Token::Kind::Match, Token::Kind::Create, Token::Kind::Return, Token::Kind::Where, Token::Kind::Set,
    Token::Kind::Delete, Token::Kind::Detach, Token::Kind::As, Token::Kind::And, Token::Kind::Or,
    Token::Kind::Not, Token::Kind::True, Token::Kind::False, Token::Kind::Null,
};

// The keyword token when the word, its ASCII letters upper-cased, is one of
// the reserved words (text/cypher_words.h); otherwise an Ident carrying the
// word as written.
Token keyword_or_ident(std::string_view word);

}  // namespace qdb
