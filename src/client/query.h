// query.h: the work of query threads over one connection each: a tab's
// script split into statements and run one after the other, and the
// cancelling of a running script from a second connection. Everything here
// blocks and runs on a worker thread, never on the GUI thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "client/bolt.h"

namespace qdb::app {

// One statement of a script: its text without the semicolon, trimmed, with
// its comments, and the 1-based line of its first content character.
struct ScriptStatement {
  std::string text;
  std::uint32_t line = 0;
  bool operator==(const ScriptStatement&) const = default;
};

// Cuts a script at the semicolons outside strings, backtick names and
// comments (block comments nest); statements of only white space and
// comments are dropped. Errors: "unterminated string literal starting on
// line {}", "unterminated backtick-quoted identifier starting on line {}",
// "unterminated block comment starting on line {}".
std::expected<std::vector<ScriptStatement>, std::string> split_statements(std::string_view script);

// CREATE [OR …] DATABASE, DROP/START/STOP DATABASE, ALTER [COMPOSITE]
// DATABASE, in any case.
bool is_database_command(std::string_view statement);

struct ScriptOutcome {
  ClientResult result;  // of the last statement
  std::uint32_t statements = 0;
  std::uint64_t elapsed_ms = 0;  // steady clock, connect to last result
  bool changes_databases = false;
};

// The rows a script keeps of its last statement; earlier ones keep none.
inline constexpr std::uint64_t kScriptMaxRows = 1000;

// Runs every statement as its own auto-commit transaction on one connection,
// stopping at the first failure ("statement {k} of {n} (starting on line
// {}) failed after {k-1} completed: {}"). `on_connection` is called once
// with the connection id before the first statement is sent.
std::expected<ScriptOutcome, std::string> run_script(const ServerTarget& target, std::string_view database,
                                                     std::string_view script, const BoltParams& params,
                                                     const std::function<void(const std::string&)>& on_connection,
                                                     const ClientOptions& options = {});

// Terminates, from a new connection, the transactions the server lists for
// the connection id: their number, 0 when none matched.
std::expected<std::uint64_t, std::string> cancel_query(const ServerTarget& target, std::string_view connection_id,
                                                       const ClientOptions& options = {});

}  // namespace qdb::app
