/*
 * Runs the tools that clients call by name and builds the text they get back. call_tool compares
 * the name branch by branch, checks the arguments, and only then connects as the caller, so a bad
 * argument costs no connection. Database branches work through run_read_query, run_autocommit,
 * get_schema or load_caller_access, and shape the result as compact JSON once the connection is
 * closed. finish then splits failures: a refused sign-in is returned as AuthFailure, and other
 * errors become a ToolResult with is_error set. The documentation tools work from the DocTable and
 * do not connect.
 */
#include "tools.h"

#include <limits>

#include <fmt/format.h>

#include "format.h"
#include "json_parse.h"
#include "schema.h"
#include "text/unicode.h"

namespace qdb::mcp {
namespace {

using driver::ClientMap;
using driver::ClientValue;
using driver::DriverConnection;
using driver::QueryResult;

constexpr std::string_view kReadCypher = "read-cypher", kWriteCypher = "write-cypher", kAdminCypher = "admin-cypher",
                           kExplainCypher = "explain-cypher", kGetSchema = "get-schema",
                           kListDatabases = "list-databases", kListQueries = "list-queries",
                           kTerminateQuery = "terminate-query", kReadDoc = "read-doc", kListDocs = "list-docs",
                           kSearchDocs = "search-docs";

constexpr std::string_view kPlanNote =
    "Operators in execution order, first to last; indented details belong to the operator above.";

// Zero rows, is_error set and no database; with database empty, handle_tools_call logs the one
// that was asked for.
ToolResult error_result(std::string text) { return {std::move(text), 0, true, {}}; }

// An argument check's refusal, or the settled value.
template <class T>
using Checked = std::expected<T, std::string>;

const Json* member(const Json& args, const char* key) {
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// White space alone counts as empty, yet the text is returned untrimmed, so a caller that needs it
// trimmed must do that itself, as explain-cypher does for the leading part.
Checked<std::string> required_text(const Json& args, const char* key) {
  const Json* v = member(args, key);
  if (v == nullptr || !v->is_string() || trim_white_space(v->get_ref<const std::string&>()).empty()) {
    return std::unexpected(fmt::format("`{}` is required and must be a non-empty string", key));
  }
  return v->get<std::string>();
}

// Absent, null and blank all settle as an empty name, and surrounding white space is dropped: "
// sales " becomes "sales".
Checked<std::string> database_arg(const Json& args) {
  const Json* v = member(args, "database");
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return std::unexpected(std::string("`database` must be a string"));
  return std::string(trim_white_space(v->get_ref<const std::string&>()));
}

Checked<std::uint64_t> max_rows_arg(const McpConfig& config, const Json& args) {
  const Json* v = member(args, "max_rows");
  if (v == nullptr || v->is_null()) return config.default_max_rows;
  // n stays 0 for each refused input: 0 itself, -5, 2.5 and the string "10" all end in the same
  // error. A positive value is cut to max_rows_cap, so with a cap of 1000 a request for 5000 gives
  // 1000.
  std::uint64_t n = 0;
  if (v->is_number_unsigned()) {
    n = v->get<std::uint64_t>();
  } else if (v->is_number_integer() && v->get<std::int64_t>() > 0) {
    n = static_cast<std::uint64_t>(v->get<std::int64_t>());
  }
  if (n == 0) return std::unexpected(std::string("`max_rows` must be a positive integer"));
  return std::min(n, config.max_rows_cap);
}

// Only a literal true turns vectors on; the string "true" or the number 1 reads as false, without
// an error.
bool include_vectors_arg(const Json& args) {
  const Json* v = member(args, "include_vectors");
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// Never refuses: whole numbers from 0 up are clamped to 1 through 25, so 0 gives 1 and 100 gives
// 25, while -3, 2.5, null or text fall back to 8.
std::uint64_t search_limit_arg(const Json& args) {
  const Json* v = member(args, "limit");
  if (v == nullptr) return 8;
  if (v->is_number_unsigned()) return std::clamp<std::uint64_t>(v->get<std::uint64_t>(), 1, 25);
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
    return std::clamp<std::uint64_t>(static_cast<std::uint64_t>(v->get<std::int64_t>()), 1, 25);
  }
  return 8;
}

}  // namespace

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Pieces between Unicode white space, empty ones skipped.
std::vector<std::string_view> words(std::string_view text, std::size_t count) {
  // The pieces are views into text, so it must outlive them; leading_words copies them while
  // lowering the case.
  std::vector<std::string_view> out;
  std::size_t pos = 0, start = 0;
  // Stops as soon as count pieces are found, so a long query is not scanned to its end. With "
  // MATCH (n)" and a count of 1, the two leading spaces only move start to 2, and the space at 7
  // closes the piece covering 2 to 6.
  while (pos < text.size() && out.size() < count) {
    const std::size_t here = pos;
    const char32_t c = decode_utf8(text, pos);
    if (!is_white_space(c)) continue;
    if (here > start) out.push_back(text.substr(start, here - start));
    start = pos;
  }
  // The last piece may have no white space after it; it is added only when the loop ran off the
  // end, not when it stopped at count.
  if (out.size() < count && start < text.size() && pos >= text.size()) out.push_back(text.substr(start));
  return out;
}

using Outcome = std::expected<ToolResult, ToolError>;

std::expected<ToolResult, AuthFailure> finish(Outcome outcome) {
  if (outcome) return std::move(*outcome);
  ToolError& e = outcome.error();
  if (e.kind == ToolError::Kind::Unauthorized) return std::unexpected(AuthFailure{std::move(e.message)});
  return error_result(e.text());
}

// The "db" of the statement's final summary: the database it ran on.
std::string summary_database(const QueryResult& r) {
  const auto it = r.summary_metadata.find("db");
  const auto* name = it == r.summary_metadata.end() ? nullptr : it->second.get_if<std::string>();
  return name ? *name : std::string();
}

ToolResult ran_on(ToolResult result, const QueryResult& r) {
  result.database = summary_database(r);
  return result;
}

ToolResult rows_result(const McpConfig& config, const QueryResult& r, bool include_vectors) {
  auto [answer, rows] = format_rows(config, r, r.has_more, include_vectors);
  return ran_on(json_tool_result(answer, rows), r);
}

// Returns a ToolResult from the enclosing function when the check failed, otherwise declares var
// with the value. It expands to several statements, so it must stand in a braced block, and var
// must be a name not yet used there.
#define QDB_MCP_CHECK(var, expr)                      \
  auto var##_checked = (expr);                        \
  if (!var##_checked) return error_result(std::move(var##_checked.error())); \
  auto var = std::move(*var##_checked)

// The counterpart for database steps: it returns the ToolError as unexpected, so it fits functions
// and lambdas whose error type is ToolError. This is why the branches of call_tool, whose own
// error is AuthFailure, wrap their database work in a lambda and pass its Outcome to finish.
#define QDB_MCP_TRY(var, expr)                                        \
  auto var##_tried = (expr);                                          \
  if (!var##_tried) return std::unexpected(std::move(var##_tried.error())); \
  auto var = std::move(*var##_tried)

}  // namespace

std::expected<DriverConnection, ToolError> connect_driver(const McpConfig& config, const BasicCredentials& credentials,
                                                          std::string_view database) {
  std::optional<driver::ForwardedSignIn> forwarded;
  // The caller's identity is forwarded only when a key is configured and a caller is given;
  // otherwise forwarded stays empty and the sign-in uses user and password alone.
  if (!config.forwarded_sign_in_key.empty() && !credentials.caller.empty()) {
    forwarded = driver::ForwardedSignIn{credentials.caller, config.forwarded_sign_in_key};
  }
  auto conn = DriverConnection::connect(config.bolt_uri, credentials.user, credentials.password, database,
                                        config.connect_timeout, config.operation_limit(), forwarded);
  if (!conn) return std::unexpected(tool_error_from_driver(conn.error()));
  conn->tx_timeout = config.transaction_timeout;
  return std::move(*conn);
}

std::expected<AccessRights, ToolError> load_caller_access(const McpConfig& config,
                                                          const BasicCredentials& credentials) {
  QDB_MCP_TRY(conn, connect_driver(config, credentials, ""));
  auto rights = load_access(conn);
  // Closed before rights is looked at, so the connection ends on success and failure alike.
  conn.close();
  return rights;
}

ClientValue json_to_client_value(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return ClientValue();
    case Json::value_t::boolean: return ClientValue::boolean(j.get<bool>());
    case Json::value_t::number_integer: return ClientValue::integer(j.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      // Integers above the signed 64-bit maximum have no integer form here and turn into a float:
      // 9223372036854775807 stays an integer, 9223372036854775808 becomes a double.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return ClientValue::integer(static_cast<std::int64_t>(u));
      }
      return ClientValue::float64(static_cast<double>(u));
    }
    case Json::value_t::number_float: return ClientValue::float64(j.get<double>());
    case Json::value_t::string: return ClientValue::from_str(j.get_ref<const std::string&>());
    case Json::value_t::array: {
      driver::ClientList items;
      items.reserve(j.size());
      for (const auto& item : j) items.push_back(json_to_client_value(item));
      return ClientValue(std::move(items));
    }
    case Json::value_t::object: {
      ClientMap m;
      for (const auto& [k, v] : j.items()) m.insert_or_assign(k, json_to_client_value(v));
      return ClientValue(std::move(m));
    }
    default: return ClientValue();
  }
}

std::expected<ClientMap, std::string> tool_params(const Json& arguments) {
  const std::string refusal = "`params` must be a JSON object";
  const Json* v = member(arguments, "params");
  if (v == nullptr || v->is_null()) return ClientMap{};
  // Declared outside the block below because object may point at it until the end.
  Json parsed;
  const Json* object = v;
  // The parameters may also arrive as JSON text: a string holding {"age": 30} gives the same map
  // as the object itself, blank text gives an empty map, and the text 5 parses but is refused as
  // it is no object. kMaxParamsDepth bounds the nesting of that text.
  if (v->is_string()) {
    const std::string& text = v->get_ref<const std::string&>();
    if (trim_white_space(text).empty()) return ClientMap{};
    std::optional<Json> read = parse_json_within(text, kMaxParamsDepth);
    if (!read) return std::unexpected(refusal);
    parsed = std::move(*read);
    object = &parsed;
  }
  if (!object->is_object()) return std::unexpected(refusal);
  ClientMap out;
  for (const auto& [k, item] : object->items()) out.insert_or_assign(k, json_to_client_value(item));
  return out;
}

std::expected<QueryResult, ToolError> run_read_query(DriverConnection& conn, std::string_view query, ClientMap params,
                                                     std::uint64_t max_rows) {
  if (auto begun = conn.begin(true); !begun) return std::unexpected(tool_error_from_driver(begun.error()));
  auto r = conn.run(query, std::move(params), max_rows);
  if (!r) {
    conn.close();
    return std::unexpected(tool_error_from_driver(r.error()));
  }
  // Rolled back even after success: a read tool never changes data.
  if (auto ended = conn.end_transaction(driver::kRollback); !ended) {
    return std::unexpected(tool_error_from_driver(ended.error()));
  }
  return std::move(*r);
}

std::expected<QueryResult, ToolError> run_explain_query(DriverConnection& conn, std::string_view statement,
                                                        ClientMap params) {
  return run_read_query(conn, statement, std::move(params), kExplainRowLimit);
}

// No BEGIN is sent, so the statement commits on its own and there is nothing to roll back
// afterwards. A failure closes the connection here, which lets callers leave through QDB_MCP_TRY
// without closing it themselves.
std::expected<QueryResult, ToolError> run_autocommit(DriverConnection& conn, std::string_view statement,
                                                     ClientMap params, std::uint64_t row_limit) {
  auto r = conn.run(statement, std::move(params), row_limit);
  if (!r) {
    conn.close();
    return std::unexpected(tool_error_from_driver(r.error()));
  }
  return std::move(*r);
}

// Adds advice only to Database errors whose message contains "read-only"; others pass unchanged.
// The match depends on the wording of the message.
ToolError read_only_refusal(ToolError e) {
  if (e.kind == ToolError::Kind::Database && e.message.find("read-only") != std::string::npos) {
    e.message += ". read-cypher cannot change data; use write-cypher if you are allowed to write.";
  }
  return e;
}

ToolResult json_tool_result(const Json& value, std::uint64_t rows) { return {compact(value), rows, false, {}}; }

std::vector<std::string> leading_words(std::string_view text, std::size_t count) {
  std::vector<std::string> out;
  for (std::string_view w : words(text, count)) out.push_back(ascii_lower(w));
  return out;
}

Json database_entries(const AccessRights& rights) {
  Json out = Json::array();
  for (const auto& db : rights.databases) out.push_back(database_access_json(db));
  return out;
}

bool is_admin_statement(std::string_view query) {
  const auto w = leading_words(query, 3);
  // A missing word yields a control character that equals no keyword, so "SHOW" alone is not
  // administration and no index runs past the end.
  const auto at = [&](std::size_t i) { return i < w.size() ? std::string_view(w[i]) : std::string_view("\x01"); };
  const auto one_of = [](std::string_view word, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), word) != set.end();
  };
  const std::string_view w1 = at(0), w2 = at(1), w3 = at(2);
  if (one_of(w1, {"grant", "deny", "revoke"})) return true;
  // "CREATE USER ann" passes on its second word, and CREATE OR REPLACE on its second and third;
  // "CREATE (n)" has "(n)" in second place and does not pass.
  if (one_of(w1, {"create", "drop"})) return one_of(w2, {"database", "user", "role"}) || (w2 == "or" && w3 == "replace");
  if (w1 == "alter") return one_of(w2, {"database", "current", "user"});
  if (w1 == "rename") return one_of(w2, {"user", "role"});
  if (w1 == "show") {
    return one_of(w2, {"user", "users", "role", "roles", "home", "current", "default", "database", "databases",
                       "privilege", "privileges"});
  }
  return false;
}

bool ends_other_work(std::string_view query) {
  // Quoting and spacing do not hide the names from this test.
  std::string flat;
  for (char c : ascii_lower(query)) {
    if (c != '`' && c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') flat += c;
  }
  // The text "CALL `dbms`.`killQuery`('q')" flattens to "calldbms.killquery('q')". The searched
  // name stops at "killquer" so that it covers both killQuery and killQueries.
  return flat.find("terminatetransaction") != std::string::npos || flat.find("dbms.killquer") != std::string::npos ||
         flat.find("dbms.killtransaction") != std::string::npos;
}

// Cuts entries from the end of the listed members, last member first, so callers put the ones to
// keep longest in front. An answer within the budget is left untouched and false is returned;
// members not in the list are never shortened.
bool fit_to_budget(Json& answer, std::initializer_list<const char*> members, std::uint64_t budget,
                   const std::string& note) {
  // Built up front only to be measured: their braces (2) are not added to the answer, but one
  // joining comma (1) is. A note of "x" makes marks 29 bytes long and extra 28.
  Json marks = Json::object();
  marks["truncated"] = true;
  marks["note"] = note;
  // Room for the two marks and their separating commas.
  const std::size_t extra = compact_size(marks) - 2 + 1;
  std::size_t size = compact_size(answer);
  if (size <= budget) return false;
  for (auto it = std::rbegin(members); it != std::rend(members) && size + extra > budget; ++it) {
    auto found = answer.find(*it);
    if (found == answer.end()) continue;
    Json& list = *found;
    // Sizes are subtracted per entry, not recomputed, so a large answer is
    // cut in one pass.
    while (!list.empty() && size + extra > budget) {
      // While other entries remain, the removed one takes a comma with it. From [10,20,30], 10
      // bytes, dropping 30 takes off 2 + 1 and leaves 7, the length of [10,20]; an object entry
      // also loses its quoted key and a colon.
      const std::size_t comma = list.size() > 1 ? 1 : 0;
      if (list.is_array()) {
        size -= compact_size(list.back()) + comma;
        list.erase(list.size() - 1);
      } else {
        auto& members_ref = list.get_ref<Json::object_t&>();
        const auto last = std::prev(members_ref.end());
        size -= compact_size(Json(last->first)) + 1 + compact_size(last->second) + comma;
        members_ref.erase(last);
      }
    }
  }
  answer["truncated"] = true;
  answer["note"] = note;
  return true;
}

std::expected<ToolResult, AuthFailure> call_tool(const McpConfig& config, const BasicCredentials& credentials,
                                                 std::string_view name, const Json& args, DocTable docs) {
  if (name == kReadDoc) {
    QDB_MCP_CHECK(path, required_text(args, "path"));
    const Json* s = member(args, "section");
    std::optional<std::string_view> section;
    if (s != nullptr && s->is_string()) section = s->get_ref<const std::string&>();
    auto page = read_doc(docs, path, section, config.byte_budget);
    if (!page) return error_result(std::move(page.error()));
    return ToolResult{std::move(*page), 0, false, {}};
  }
  if (name == kListDocs) {
    const Json* s = member(args, "section");
    return json_tool_result(list_docs(docs, s != nullptr && s->is_string() ? s->get_ref<const std::string&>() : ""), 0);
  }
  if (name == kSearchDocs) {
    QDB_MCP_CHECK(query, required_text(args, "query"));
    return json_tool_result(search_docs(docs, query, search_limit_arg(args)), 0);
  }
  if (name == kGetSchema) {
    QDB_MCP_CHECK(database, database_arg(args));
    return finish([&]() -> Outcome {
      QDB_MCP_TRY(conn, connect_driver(config, credentials, database));
      QDB_MCP_TRY(results, get_schema(conn));
      conn.close();
      Json answer = schema_answer(results, database);
      // Constraints are cut first and nodes last, since the list is trimmed from its end.
      fit_to_budget(answer, {"nodes", "relationships", "patterns", "indexes", "constraints"}, config.byte_budget,
                    fmt::format("Schema stopped at about {} bytes to fit the context window. Read the rest with "
                                "read-cypher: CALL db.indexes() or SHOW CONSTRAINTS.",
                                config.byte_budget));
      return ran_on(json_tool_result(answer, 1), results.metadata);
    }());
  }
  if (name == kReadCypher) {
    QDB_MCP_CHECK(query, required_text(args, "query"));
    if (config.read_only && ends_other_work(query)) {
      return error_result("read-cypher cannot end queries or transactions on a read-only endpoint");
    }
    QDB_MCP_CHECK(params, tool_params(args));
    QDB_MCP_CHECK(max_rows, max_rows_arg(config, args));
    const bool vectors = include_vectors_arg(args);
    QDB_MCP_CHECK(database, database_arg(args));
    return finish([&]() -> Outcome {
      QDB_MCP_TRY(conn, connect_driver(config, credentials, database));
      auto r = run_read_query(conn, query, std::move(params), max_rows);
      conn.close();
      if (!r) return std::unexpected(read_only_refusal(std::move(r.error())));
      return rows_result(config, *r, vectors);
    }());
  }
  if (name == kExplainCypher) {
    QDB_MCP_CHECK(query, required_text(args, "query"));
    std::string_view q = query;
    std::size_t pos = 0;
    while (pos < q.size()) {
      // A trial position: pos moves on only if the character was white space, so the first other
      // character stays in q.
      std::size_t next = pos;
      if (!is_white_space(decode_utf8(q, next))) break;
      pos = next;
    }
    q.remove_prefix(pos);
    const auto first = leading_words(q, 1);
    // A view into first, which therefore has to stay alive as long as word is used.
    const std::string_view word = first.empty() ? std::string_view() : std::string_view(first[0]);
    if (word == "profile") return error_result("PROFILE runs the query; explain-cypher only plans it. Remove PROFILE.");
    // A query that already begins with EXPLAIN is sent with its own prefix, since another would
    // double it; " MATCH (n) RETURN n" becomes "EXPLAIN MATCH (n) RETURN n".
    const std::string statement = word == "explain" ? std::string(q) : fmt::format("EXPLAIN {}", q);
    QDB_MCP_CHECK(params, tool_params(args));
    QDB_MCP_CHECK(database, database_arg(args));
    return finish([&]() -> Outcome {
      QDB_MCP_TRY(conn, connect_driver(config, credentials, database));
      QDB_MCP_TRY(r, run_explain_query(conn, statement, std::move(params)));
      conn.close();
      Json plan = plan_lines(r.records);
      const std::uint64_t lines = plan.size();
      Json answer = Json::object();
      answer["plan"] = std::move(plan);
      answer["note"] = kPlanNote;
      return ran_on(json_tool_result(answer, lines), r);
    }());
  }
  // On a read-only endpoint the name falls through to the unknown-tool error at the end.
  if (name == kWriteCypher && !config.read_only) {
    QDB_MCP_CHECK(query, required_text(args, "query"));
    QDB_MCP_CHECK(params, tool_params(args));
    QDB_MCP_CHECK(max_rows, max_rows_arg(config, args));
    QDB_MCP_CHECK(database, database_arg(args));
    return finish([&]() -> Outcome {
      QDB_MCP_TRY(conn, connect_driver(config, credentials, database));
      QDB_MCP_TRY(r, run_autocommit(conn, query, std::move(params), max_rows));
      conn.close();
      auto [answer, rows] = format_rows(config, r, r.has_more, false);
      // The write counters come with the final summary of the pull.
      if (const auto it = r.summary_metadata.find("stats"); it != r.summary_metadata.end()) {
        if (const auto* stats = it->second.get_if<ClientMap>()) {
          Json counters = Json::object();
          for (const auto& [k, v] : *stats) counters[k] = format_value(v, RenderOptions{});
          answer["counters"] = std::move(counters);
        }
      }
      return ran_on(json_tool_result(answer, rows), r);
    }());
  }
  if (name == kListDatabases) {
    return finish([&]() -> Outcome {
      QDB_MCP_TRY(rights, load_caller_access(config, credentials));
      Json answer = Json::object();
      answer["user"] = rights.user;
      answer["roles"] = rights.roles;
      answer["databases"] = database_entries(rights);
      // Counted before the cut, so the logged rows are the databases found, not those left in the
      // answer.
      const std::uint64_t count = rights.databases.size();
      fit_to_budget(answer, {"databases"}, config.byte_budget,
                    fmt::format("Databases stopped at about {} bytes to fit the context window. List them with "
                                "admin-cypher: SHOW DATABASES.",
                                config.byte_budget));
      return json_tool_result(answer, count);
    }());
  }
  if (name == kListQueries) {
    return finish([&]() -> Outcome {
      QDB_MCP_TRY(conn, connect_driver(config, credentials, ""));
      QDB_MCP_TRY(r, run_autocommit(conn, "SHOW TRANSACTIONS", {}, config.max_rows_cap));
      conn.close();
      return rows_result(config, r, false);
    }());
  }
  if (name == kTerminateQuery) {
    QDB_MCP_CHECK(id, required_text(args, "query_id"));
    return finish([&]() -> Outcome {
      QDB_MCP_TRY(conn, connect_driver(config, credentials, ""));
      // The id travels as a parameter and not as part of the statement text, so quotes in it
      // cannot change the statement.
      QDB_MCP_TRY(r, run_autocommit(conn, "TERMINATE TRANSACTION $id", {{"id", ClientValue::from_str(id)}},
                                    kTerminateRowLimit));
      conn.close();
      std::string message;
      if (!r.records.empty()) {
        if (const auto it = r.records.front().find("message"); it != r.records.front().end()) {
          if (const auto* s = it->second.get_if<std::string>()) message = *s;
        }
      }
      Json answer = Json::object();
      answer["query_id"] = id;
      answer["message"] = message;
      ToolResult result = ran_on(json_tool_result(answer, 1), r);
      // Only the exact reply "Query found" counts as success; no row, or a message that is not a
      // string, leaves message empty and so marks an error.
      result.is_error = message != "Query found";
      return result;
    }());
  }
  if (name == kAdminCypher && config.admin_tools && !config.read_only) {
    QDB_MCP_CHECK(query, required_text(args, "query"));
    if (!is_admin_statement(query)) {
      return error_result(
          "admin-cypher runs user, role, privilege and database administration only; use read-cypher or write-cypher "
          "for graph queries");
    }
    QDB_MCP_CHECK(params, tool_params(args));
    return finish([&]() -> Outcome {
      // Runs on the database named system, whatever database argument was sent.
      QDB_MCP_TRY(conn, connect_driver(config, credentials, "system"));
      QDB_MCP_TRY(r, run_autocommit(conn, query, std::move(params), config.max_rows_cap));
      conn.close();
      return rows_result(config, r, false);
    }());
  }
  // Reached by a misspelt name and by a tool that is switched off; both get a tool error, not a
  // JSON-RPC one.
  return error_result(fmt::format("unknown tool `{}`", name));
}

}  // namespace qdb::mcp
