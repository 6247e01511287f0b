// statements.h: how statements reach a database. StatementExecutor is what
// the query engine plugs in (the executor is built elsewhere); the guarded
// entry points of Database (statements.cpp) check the database's state for
// the kind of run and hand the parsed statement over.
//
// An executor is shared by every database of the process and called with
// the database's admission gate held in the mode the run needs.
//
// The statement tree is only declared here, so the database's headers stay
// free of the parser's.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/options.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb {

class Database;
struct Query;
struct Clause;

using Params = std::map<std::string, Value>;
using ParsedStatement = Query;

struct StatementResult {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
  UpdateStats stats;
};

class StatementExecutor {
 public:
  virtual ~StatementExecutor() = default;
  // An ordinary run; outside an explicit unit it calls back
  // Database::run_autocommit_unit for statements it runs itself.
  virtual Result<StatementResult> execute_statement(Database& db, const ParsedStatement& s, const Params& p) = 0;
  virtual Result<StatementResult> execute_read_only(Database& db, const ParsedStatement& s, const Params& p) = 0;
  virtual Result<StatementResult> execute_read_only_at(Database& db, std::uint64_t version,
                                                       const ParsedStatement& s, const Params& p) = 0;
  // Runs the statement over the database inside whatever unit is open.
  virtual Result<StatementResult> run_statement(Database& db, const ParsedStatement& s, const Params& p) = 0;
  // Whether the clause writes (CREATE, SET, writing procedures, ...).
  virtual bool clause_writes(const Clause& c) const = 0;
  virtual Result<> check_variable_scopes(const ParsedStatement& s) const = 0;
};

// The process's executor; none until the query engine installs one.
void install_statement_executor(std::shared_ptr<StatementExecutor> executor);
std::shared_ptr<StatementExecutor> statement_executor();

// Over every part of the statement (the first and each UNION part): whether
// a clause defines or drops an index, a constraint or a table type; whether a
// clause writes, as the executor judges it.
bool statement_has_schema_clause(const ParsedStatement& s);
bool statement_has_writing_clause(const ParsedStatement& s, const StatementExecutor& executor);
// Parses one statement text.
Result<std::shared_ptr<const ParsedStatement>> parse_statement_text(std::string_view text);

}  // namespace qdb
