/*
 * Renames a column inside the text of a SQL expression by splicing the new name over the tokens
 * that refer to it, so everything between those tokens is copied through untouched. One pass over
 * the tokens marks the words that stand in syntactic positions; the unmarked ones are resolved
 * against the column list and replaced. The old and new texts are then parsed, the rename is
 * applied to the old tree, and the two trees must print the same or the rename is refused. Text
 * and tree resolve names through the same lookup, so they agree on what counts as a reference.
 */
#include "query/sql/sql_rename.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "query/sql/sql_ast.h"
#include "query/sql/sql_parser.h"
#include "query/sql/sql_token.h"

namespace qdb {
namespace {

using K = SqlTokenKind;
using sql::SqlExpr;

// Folds A to Z only; other bytes, including those of non-ASCII letters, must be equal. The length
// test first keeps b[i] in range.
bool ascii_fold_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// A quoted identifier is never a keyword here, so a column written "as" is not taken for AS.
bool word_is(const SqlToken& t, std::string_view w) { return t.is(K::Word) && sql_word_equals(t.text(), w); }

// Words that may follow the first word of a type name, as in DOUBLE PRECISION or TIMESTAMP WITH
// TIME ZONE.
bool is_type_continuation(const SqlToken& t) {
  static constexpr std::string_view kWords[] = {"WITH", "WITHOUT", "TIME", "ZONE", "VARYING", "PRECISION"};
  for (std::string_view w : kWords) {
    if (word_is(t, w)) return true;
  }
  return false;
}

// Which tokens stand where a column reference can: the walk keeps, for each
// open parenthesis, the word that called it, and skips the syntax words the
// parser reads by position.
std::vector<bool> syntax_words(const std::vector<SqlToken>& toks) {
  std::vector<bool> syntax(toks.size(), false);
  std::vector<std::string_view> callers;  // per open parenthesis: the word before it, or ""
  bool in_type = false;                   // inside the words of a type name
  for (std::size_t i = 0; i < toks.size(); ++i) {
    const SqlToken& t = toks[i];
    const SqlToken* prev = i > 0 ? &toks[i - 1] : nullptr;
    // For the last token this is the token itself, which keeps the lookahead in range; a word is
    // neither a parenthesis, a dot nor a string, so no lookahead test fires.
    const SqlToken& next = i + 1 < toks.size() ? toks[i + 1] : toks.back();
    if (t.is(K::LParen)) {
      // An entry is pushed even without a word before the parenthesis, so that each closing one
      // pops its own.
      callers.push_back(prev != nullptr && prev->is(K::Word) ? prev->text() : std::string_view());
      in_type = false;
      continue;
    }
    if (t.is(K::RParen)) {
      if (!callers.empty()) callers.pop_back();
      in_type = false;
      continue;
    }
    if (!t.is(K::Word) && !t.is(K::Quoted)) {
      in_type = false;
      continue;
    }
    const std::string_view caller = callers.empty() ? std::string_view() : callers.back();
    bool skip = false;
    // In x::double precision AND y, the word precision continues the type and AND ends it, so y is
    // a candidate again. This runs before the tests below, which may start a new type.
    if (in_type) {
      skip = is_type_continuation(t);
      in_type = skip;
    }
    if (prev != nullptr && prev->is(K::DoubleColon)) {
      skip = in_type = true;
    } else if (prev != nullptr && word_is(*prev, "AS")) {
      // An alias, or the type of CAST(x AS type).
      skip = true;
      // Outside CAST only the one word after AS is skipped; inside it the type may run over
      // several words.
      in_type = sql_word_equals(caller, "CAST");
    } else if (prev != nullptr && (word_is(*prev, "COLLATE"))) {
      skip = true;
    }
    if (t.is(K::Word)) {
      if (next.is(K::LParen) || next.is(K::Dot)) skip = true;  // a call, or a qualifier
      // A typed literal such as DATE '...'; without a string after it, date can still be a column.
      if (next.is(K::Str) && (sql_word_equals(t.text(), "DATE") || sql_word_equals(t.text(), "TIME") ||
                              sql_word_equals(t.text(), "DATETIME") || sql_word_equals(t.text(), "TIMESTAMP"))) {
        skip = true;
      }
      static constexpr std::string_view kBareCalls[] = {"CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP",
                                                        "LOCALTIME", "LOCALTIMESTAMP"};
      for (std::string_view w : kBareCalls) skip = skip || sql_word_equals(t.text(), w);
      if (prev != nullptr && prev->is(K::LParen)) {
        // In EXTRACT(year FROM ts) the first word names a field, while ts stays a candidate.
        if (sql_word_equals(caller, "EXTRACT")) skip = true;
        if (sql_word_equals(caller, "TRIM") &&
            (sql_word_equals(t.text(), "LEADING") || sql_word_equals(t.text(), "TRAILING") ||
             sql_word_equals(t.text(), "BOTH"))) {
          skip = true;
        }
      }
      // FOR of substr(s FROM a FOR b) follows an operand; a column named
      // for follows the keyword, a parenthesis, a comma or an operator.
      if ((sql_word_equals(caller, "SUBSTR") || sql_word_equals(caller, "SUBSTRING")) &&
          sql_word_equals(t.text(), "FOR") && prev != nullptr && !syntax[i - 1] &&
          ((prev->is(K::Word) && !is_sql_reserved_word(prev->text())) || prev->is(K::Quoted) || prev->is(K::Int) ||
           prev->is(K::Float) || prev->is(K::Str) || prev->is(K::RParen) || prev->is(K::Param))) {
        // In substr(s FROM a FOR b), a is an unskipped operand, so FOR is syntax; in substr(for,
        // 1) the parenthesis comes before it, so it stays a candidate.
        skip = true;
      }
    }
    // In t.c the c stays a candidate; in a.b.c the token three back from c is a dot, so c is
    // skipped.
    if (prev != nullptr && prev->is(K::Dot)) {
      // After a dot: the column of t.column, unless the path is a
      // parameter's ($p.key) or longer than a qualifier.
      if (i < 2 || toks[i - 2].is(K::Param) || (i >= 3 && toks[i - 3].is(K::Dot))) skip = true;
    }
    syntax[i] = skip;
  }
  return syntax;
}

// Renames, outside subqueries, every column reference that the name rule
// resolves to old_name. Iterative: an operator chain is as deep as it is long.
void rename_in_tree(SqlExpr& root, std::string_view old_name, const std::string& new_name,
                    std::span<const std::string> columns) {
  // The pointers stay valid because names are changed in place and no node is added or moved.
  std::vector<SqlExpr*> stack{&root};
  const auto push = [&](sql::SqlExprBox& b) { stack.push_back(&*b); };
  const auto push_opt = [&](sql::OptSqlExpr& b) {
    if (b) stack.push_back(&**b);
  };
  while (!stack.empty()) {
    SqlExpr* e = stack.back();
    stack.pop_back();
    std::visit(
        [&](auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, SqlExpr::Column>) {
            // columns[m] is compared exactly, so old_name must be spelled as in columns, while the
            // reference may differ in case: with the column Qty, qty is renamed too.
            const std::size_t m = match_sql_name(columns, x.name);
            if (m != std::string::npos && columns[m] == old_name) x.name = new_name;
          } else if constexpr (std::is_same_v<T, SqlExpr::Neg> || std::is_same_v<T, SqlExpr::Not>) {
            push(x.operand);
          } else if constexpr (std::is_same_v<T, SqlExpr::Binary> || std::is_same_v<T, SqlExpr::IsDistinct>) {
            push(x.left);
            push(x.right);
          } else if constexpr (std::is_same_v<T, SqlExpr::IsNull> || std::is_same_v<T, SqlExpr::IsBool> ||
                               std::is_same_v<T, SqlExpr::Cast> || std::is_same_v<T, SqlExpr::InQuery>) {
            // For InQuery only the tested operand is walked.
            push(x.expr);
          } else if constexpr (std::is_same_v<T, SqlExpr::Between>) {
            push(x.expr);
            push(x.low);
            push(x.high);
          } else if constexpr (std::is_same_v<T, SqlExpr::InList>) {
            push(x.expr);
            for (SqlExpr& a : x.list) stack.push_back(&a);
          } else if constexpr (std::is_same_v<T, SqlExpr::InValue>) {
            push(x.expr);
            push(x.list);
          } else if constexpr (std::is_same_v<T, SqlExpr::Like>) {
            push(x.expr);
            push(x.pattern);
            push_opt(x.escape);
          } else if constexpr (std::is_same_v<T, SqlExpr::Case>) {
            push_opt(x.operand);
            for (auto& b : x.branches) {
              push(b.when);
              push(b.then);
            }
            push_opt(x.else_);
          } else if constexpr (std::is_same_v<T, SqlExpr::Function>) {
            for (SqlExpr& a : x.args) stack.push_back(&a);
            push_opt(x.filter);
          }
        },
        e->v);
  }
}

}  // namespace

// An exact match beats an earlier folded one: among ID and id, the name id gives 1, while Id gives
// 0, the first that folds equal. Without a match the result is npos.
std::size_t match_sql_name(std::span<const std::string> candidates, std::string_view name) {
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i] == name) return i;
  }
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (ascii_fold_equal(candidates[i], name)) return i;
  }
  return std::string::npos;
}

Result<std::string> rename_sql_column(std::string_view text, std::string_view old_name, std::string_view new_name,
                                      std::span<const std::string> columns) {
  SqlLexed lexed = QDB_TRY(tokenize_sql(text, true));
  const std::string replacement = quote_sql_identifier(new_name);
  const std::vector<bool> syntax = syntax_words(lexed.tokens);
  std::string out;
  out.reserve(text.size());
  // End of the old text already carried over. In a > 0 AND a < 9 the references span 0 to 1 and 10
  // to 11, so the second round copies bytes 1 to 10 before the replacement, and the tail starts at
  // 11.
  std::size_t copied = 0;
  bool changed = false;
  for (std::size_t i = 0; i < lexed.tokens.size(); ++i) {
    const SqlToken& t = lexed.tokens[i];
    if ((!t.is(K::Word) && !t.is(K::Quoted)) || syntax[i]) continue;
    const std::size_t m = match_sql_name(columns, t.text());
    if (m == std::string::npos || columns[m] != old_name) continue;
    const SqlSpan span = lexed.spans[i];
    out.append(text.substr(copied, span.begin - copied));
    out += replacement;
    copied = span.end;
    changed = true;
  }
  // Returned before any parsing, so a text without a reference only has to tokenize.
  if (!changed) return std::string(text);
  out.append(text.substr(copied));

  // The guard: the new text must be the old tree with only the references
  // renamed, or a stored CHECK or DEFAULT would silently mean something else.
  const auto refuse = [&] {
    return Unexpected(query_error("SQL: renaming column {} to {} would change more than its references in `{}`",
                                  sql_echo(old_name), sql_echo(new_name), sql_echo(text)));
  };
  Result<SqlExpr> before = parse_sql_expression(text);
  if (!before) return Unexpected(std::move(before.error()));
  Result<SqlExpr> after = parse_sql_expression(out);
  // A parse error here would describe the edited text, which the caller never wrote, so the
  // refusal quotes the original instead.
  if (!after) return refuse();
  // The tree takes the plain name, whereas the text took the form from quote_sql_identifier.
  rename_in_tree(*before, old_name, std::string(new_name), columns);
  if (sql::debug_string(*before) != sql::debug_string(*after)) return refuse();
  return out;
}

}  // namespace qdb
