// The statement-tree side of the entry points; it sees the parser's names
// and none of the stores'.
#include "db/statements.h"
#include "query/parser/ast.h"
#include "query/parser/statement.h"
#include "query/parser/statement_kind.h"

namespace qdb {
namespace {

template <class F>
bool any_clause(const ParsedStatement& s, F&& f) {
  for (const ParsedStatement* part = &s; part != nullptr; part = part->union_ ? &*part->union_->next : nullptr) {
    for (const Clause& c : part->clauses) {
      if (f(c)) return true;
    }
  }
  return false;
}

}  // namespace

bool statement_has_schema_clause(const ParsedStatement& s) { return has_schema_clause(s); }

bool statement_has_writing_clause(const ParsedStatement& s, const StatementExecutor& executor) {
  return any_clause(s, [&](const Clause& c) { return executor.clause_writes(c); });
}

Result<std::shared_ptr<const ParsedStatement>> parse_statement_text(std::string_view text) {
  Query q = QDB_TRY(parse_query(text));
  return std::shared_ptr<const ParsedStatement>(std::make_shared<Query>(std::move(q)));
}

}  // namespace qdb
