// script_import.h: qdb.cypher.import(path): a Cypher script file replayed
// statement by statement, each as an auto-commit statement of its own, with
// the client directive `:param name => expression` setting parameters for
// the statements after it. A failing statement does not stop the import; the
// result counts what ran and what failed and keeps the first failure's text.
// Statements already run stay committed whatever happens later.
//
// The file is read like a LOAD CSV file source (beneath the import root);
// each statement is authorized like the caller's own (statement_authorizer.h).
// Lines and statements are bounded, and scripts may not nest without end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "query/parser/ast.h"
#include "query/plan/row_context.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb {
class Database;
}

namespace qdb::exec {

inline constexpr std::size_t kMaxScriptLineBytes = std::size_t{64} << 20;
inline constexpr int kMaxScriptDepth = 8;

struct ScriptItem {
  enum class Kind : std::uint8_t { Statement, Directive } kind = Kind::Statement;
  std::string text;
};

struct ScriptImportResult {
  std::uint64_t statements_run = 0;
  std::uint64_t failed = 0;
  std::optional<std::string> first_error;
};

// The one argument of a file-taking maintenance procedure, folded as a
// constant: "procedure `{}` takes exactly one argument: a file path",
// "procedure `{}` expects a string path, got {}".
Result<std::string> file_path_argument(const Clause::Call& call, const Params& params);

// Fails only when the file cannot be opened or read (or scripts nest too
// deep); everything else is counted.
Result<ScriptImportResult> import_cypher_script(Database& db, std::string_view path);

// Runs one item against the database with the script's parameters; never
// fails itself.
void run_script_item(Database& db, const ScriptItem& item, Params& params, ScriptImportResult& result);

// Whether the collected text holds nothing but white space and // comments.
bool script_text_blank(std::string_view text);

}  // namespace qdb::exec
