/*
 * Turns token kinds and whole tokens into the text that messages show, and sorts a bare word into
 * keyword or identifier. The printed form starts from the kind's name and adds the payload that
 * the kind selects. Keyword lookup relies on two parallel tables, one of words and one of kinds,
 * joined by a shared index.
 */
#include "query/token.h"

#include "text/cypher_words.h"
#include "text/escape.h"
#include "value/float_text.h"

namespace qdb {

const char* kind_name(Token::Kind kind) {
  using K = Token::Kind;
  switch (kind) {
    case K::Ident: return "Ident";
    case K::Param: return "Param";
    case K::Int: return "Int";
    case K::Float: return "Float";
    case K::Str: return "Str";
    case K::Match: return "Match";
    case K::Create: return "Create";
    case K::Return: return "Return";
    case K::Where: return "Where";
    case K::Set: return "Set";
    case K::Delete: return "Delete";
    case K::Detach: return "Detach";
    case K::As: return "As";
    case K::And: return "And";
    case K::Or: return "Or";
    case K::Not: return "Not";
    case K::True: return "True";
    case K::False: return "False";
    case K::Null: return "Null";
    case K::LParen: return "LParen";
    case K::RParen: return "RParen";
    case K::LBracket: return "LBracket";
    case K::RBracket: return "RBracket";
    case K::LBrace: return "LBrace";
    case K::RBrace: return "RBrace";
    case K::Colon: return "Colon";
    case K::Comma: return "Comma";
    case K::Dot: return "Dot";
    case K::Semicolon: return "Semicolon";
    case K::Eq: return "Eq";
    case K::RegexMatch: return "RegexMatch";
    case K::Ne: return "Ne";
    case K::Lt: return "Lt";
    case K::Gt: return "Gt";
    case K::Le: return "Le";
    case K::Ge: return "Ge";
    case K::Dash: return "Dash";
    case K::Plus: return "Plus";
    case K::Star: return "Star";
    case K::Slash: return "Slash";
    case K::Percent: return "Percent";
    case K::Pipe: return "Pipe";
    case K::Sql: return "Sql";
    case K::SqlExpr: return "SqlExpr";
    case K::Eof: return "Eof";
    case K::MinIntMagnitude: return "MinIntMagnitude";
  }
  // Reached only by a value outside the enumerators; with no default above, a compiler that checks
  // enum switches can report a kind left out.
  return "?";
}

std::string Token::debug_string() const {
  std::string out = kind_name(kind_);
  switch (kind_) {
    case Kind::Ident:
    case Kind::Param:
    case Kind::Str:
    case Kind::Sql:
    // Carried as text because 9223372036854775808 does not fit in the signed 64-bit int_.
    case Kind::MinIntMagnitude:
      out += '(';
      append_quoted_text(text_, out);
      out += ')';
      break;
    case Kind::SqlExpr:
      out += '(';
      append_quoted_text(text_, out);
      out += ", \"";
      // One of two fixed words, so it needs no escaping and goes between plain quotes.
      out += sql_expr_word();
      out += "\")";
      break;
    case Kind::Int:
      out += '(';
      out += std::to_string(int_);
      out += ')';
      break;
    case Kind::Float:
      out += '(';
      append_float_debug_text(float_, out);
      out += ')';
      break;
    // Keywords, punctuation and Eof stay a bare name, such as Match.
    default: break;
  }
  return out;
}

// Compares lengths only: two swapped entries would still compile and give words the wrong kind, so
// edit both tables in step.
static_assert(std::size(kKeywordKinds) == kCypherKeywords.size());

Token keyword_or_ident(std::string_view word) {
  // The index found in the word table selects the kind at the same position, so index 0 gives
  // Match.
  if (const auto i = cypher_keyword_index(word)) return Token(kKeywordKinds[*i]);
  return Token::ident(std::string(word));
}

}  // namespace qdb
