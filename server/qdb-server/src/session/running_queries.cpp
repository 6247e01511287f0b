// Listing and stopping running statements: CALL dbms.listQueries and SHOW
// TRANSACTIONS, CALL dbms.killQuery(ies) and TERMINATE TRANSACTIONS.
#include "session/session.h"
#include "session/statement_text.h"
#include "text/unicode.h"

namespace qdb::session {

namespace {

// Quoted texts of the statement, then the text parameters the statement
// names with "$", in ascending name order.
std::vector<std::string> requested_ids(std::string_view text, const ValueMap& params) {
  std::vector<std::string> ids;
  for (std::size_t at = 0;;) {
    const std::size_t open = text.find_first_of("'\"", at);
    if (open == std::string_view::npos) break;
    const std::size_t close = text.find(text[open], open + 1);
    if (close == std::string_view::npos) break;
    ids.emplace_back(text.substr(open + 1, close - open - 1));
    at = close + 1;
  }
  for (const auto& [name, value] : params) {
    if (text.find("$" + std::string(name)) == std::string_view::npos) continue;
    if (value.is(Value::Kind::String)) {
      ids.emplace_back(value.as_string());
    } else if (value.is(Value::Kind::List)) {
      for (const Value& item : value.as_list()) {
        if (item.is(Value::Kind::String)) ids.emplace_back(item.as_string());
      }
    }
  }
  return ids;
}

}  // namespace

std::optional<ServerRows> Session::list_queries(std::string_view query, const ValueMap& params) {
  const StatementPrefix prefix(query);
  const std::string_view text = prefix.statement();
  const bool listing = prefix.starts_with("call dbms.listqueries") || prefix.starts_with("show transaction");
  const bool stopping = prefix.starts_with("call dbms.killquer") || prefix.starts_with("terminate transaction");
  if (!listing && !stopping) return std::nullopt;
  const server::QueryRegistry& registry = *server_state->queries;
  server::QueryCaller caller{user, false};
  // A refused privilege only narrows the caller to its own statements.
  caller.may_see_all = manager
                           ->require_privilege(*principal, server::kPrivilegeExecuteAdmin, "system",
                                               listing ? "dbms.listQueries" : "dbms.killQuery")
                           .has_value();
  ServerRows out;
  if (listing) {
    out.columns = server::kListQueryColumns;
    out.rows = server::list_query_rows(registry.snapshot(), caller, listener::mono_now());
  } else {
    out.columns = server::kKillQueryColumns;
    out.rows = server::kill_query_rows(registry, requested_ids(text, params), caller);
  }
  return out;
}

}  // namespace qdb::session
