/*
 * Keeps the calling thread's statement check in a thread-local pointer that each scope sets and
 * then restores, so nested scopes must end in reverse order.
 */
#include "query/exec/statement_authorizer.h"

namespace qdb::exec {
namespace {
thread_local const StatementAuthorizer* t_check = nullptr;
}  // namespace

AuthorizerScope::AuthorizerScope(StatementAuthorizer check) : check_(std::move(check)), previous_(t_check) {
  t_check = &check_;
}

AuthorizerScope::~AuthorizerScope() { t_check = previous_; }

Result<> authorize_statement(const Query& statement) {
  if (t_check == nullptr || !*t_check) return {};
  return (*t_check)(statement);
}

}  // namespace qdb::exec
