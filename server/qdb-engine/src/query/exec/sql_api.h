// sql_api.h: read-only SQL from plain Cypher: the function sql.value and
// the procedures sql.query, sql.explain, sql.page and sql.types. The text
// comes as a string and its parameters as a map; statements that change a
// table are refused before they run.
//
// Parsed statements are kept per thread by their exact text (texts of at
// most 16 KiB; the cache is emptied past 255 entries). No lock is taken.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "query/exec/tx_view.h"
#include "query/procedures/procedure_output.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb::exec {

inline constexpr std::size_t kSqlCacheEntries = 255;
inline constexpr std::size_t kSqlCacheTextBytes = 16 * 1024;
inline constexpr std::int64_t kSqlPageMaxLimit = 10000;

// sql.page, sql.explain, sql.query and sql.types (lower-cased names); none
// for any other name.
Result<std::optional<ProcedureOutput>> call_sql_procedure(const TxView& view, std::string_view lower_name,
                                                          const std::vector<Value>& args);

// The number of statements this thread's cache holds, for tests.
std::size_t sql_statement_cache_size();

}  // namespace qdb::exec
