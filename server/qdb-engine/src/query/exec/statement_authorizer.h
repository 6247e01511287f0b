// statement_authorizer.h: the check a server makes of every statement that
// runs on a caller's behalf without passing through its session, such as the
// statements of a script that qdb.cypher.import replays: the privileges the
// statement needs, tested against the caller's grants. A scope installs it
// for the calling thread; without one nothing is checked (an embedded
// database has no users).
#pragma once

#include <functional>

#include "query/parser/ast.h"
#include "util/error.h"

namespace qdb::exec {

using StatementAuthorizer = std::function<Result<>(const Query&)>;

class AuthorizerScope {
 public:
  explicit AuthorizerScope(StatementAuthorizer check);
  ~AuthorizerScope();
  AuthorizerScope(const AuthorizerScope&) = delete;
  AuthorizerScope& operator=(const AuthorizerScope&) = delete;

 private:
  StatementAuthorizer check_;
  const StatementAuthorizer* previous_;
};

// OK without an installed check.
Result<> authorize_statement(const Query& statement);

}  // namespace qdb::exec
