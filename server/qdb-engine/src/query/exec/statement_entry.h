// statement_entry.h: the Cypher executor the database runs statements
// through: the general entry (EXPLAIN, the refusal of schema commands inside
// an explicit transaction, then the statement in the unit open on the
// database or in one of its own), the read-only entries (refusing anything
// that writes before it runs, optionally pinned to a commit position) and the
// scope check. install_cypher_executor plugs it into the database layer.
#pragma once

#include <cstdint>
#include <memory>

#include "db/statements.h"

namespace qdb::exec {

class CypherExecutor final : public StatementExecutor {
 public:
  Result<StatementResult> execute_statement(Database& db, const ParsedStatement& s, const Params& p) override;
  Result<StatementResult> execute_read_only(Database& db, const ParsedStatement& s, const Params& p) override;
  Result<StatementResult> execute_read_only_at(Database& db, std::uint64_t version, const ParsedStatement& s,
                                               const Params& p) override;
  Result<StatementResult> run_statement(Database& db, const ParsedStatement& s, const Params& p) override;
  bool clause_writes(const Clause& c) const override;
  Result<> check_variable_scopes(const ParsedStatement& s) const override;
};

// Installs one CypherExecutor for the process (again: replaces it).
void install_cypher_executor();

}  // namespace qdb::exec
