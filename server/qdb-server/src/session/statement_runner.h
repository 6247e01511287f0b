// statement_runner.h: how a session hands a statement to the engine, behind
// one interface: the Cypher executor implements it; tests implement it with
// fixed answers. Shared by every connection thread: thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "value/value.h"

namespace qdb::session {

// A result held whole: column names and rows of values in column order.
struct ServerRows {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;
};

struct StatementRequest {
  std::string_view user;
  std::string_view database;
  std::string_view query;
  const ValueMap& parameters;
};

class StatementRunner {
 public:
  virtual ~StatementRunner() = default;
  // Runs one auto-commit statement to its end.
  virtual Result<ServerRows> run(const StatementRequest& request) = 0;
};

}  // namespace qdb::session
