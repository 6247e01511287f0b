// updates.h: the clauses that write: CREATE and MERGE (elements from a
// pattern), SET, REMOVE, DELETE and FOREACH. Every write goes straight to the
// database and becomes part of the statement's unit of work; reads later in
// the statement see it. The first error ends the clause; the statement entry
// decides what becomes of the writes made before it. Rows keep their order.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "query/exec/binding/row.h"
#include "query/exec/tx_view.h"
#include "query/parser/ast.h"
#include "query/plan/row_context.h"
#include "util/error.h"

namespace qdb {
class Database;
}

namespace qdb::exec {

// Longest list a SET of one list element may grow a property to.
inline constexpr std::size_t kMaxSetListElements = 1'000'000;

// A pattern element's properties as CREATE sets them: a null value is a
// property not set, and the first refused value is the row's error.
Result<std::vector<std::pair<std::string, Value>>> evaluate_property_entries(const TxView& view, const PropList& props,
                                                                             const Row& row, const Params& params);

// One output row per input row with the pattern's new elements bound.
Result<std::vector<Row>> create_pattern(const TxView& view, Database& db, const Pattern& pattern,
                                        const Params& params, std::vector<Row> rows);
Result<std::vector<Row>> execute_merge(const TxView& view, Database& db, const Pattern& pattern,
                                       const std::vector<SetItem>& on_create, const std::vector<SetItem>& on_match,
                                       const Params& params, std::vector<Row> rows);
Result<> apply_set_items(const TxView& view, Database& db, const std::vector<SetItem>& items, const Params& params,
                         const std::vector<Row>& rows);
Result<Value> set_list_element(const std::optional<Value>& present, std::int64_t index, const std::string& var,
                               const std::string& key, Value value);
Result<> execute_remove(const TxView& view, Database& db, const std::vector<RemoveItem>& items,
                        const std::vector<Row>& rows);
Result<> execute_delete(const TxView& view, Database& db, bool detach, const std::vector<std::string>& vars,
                        const std::vector<Row>& rows);
Result<> execute_foreach(const TxView& view, Database& db, const std::string& var, const Expr& list,
                         const std::vector<Clause>& body, const Params& params, const std::vector<Row>& rows);

}  // namespace qdb::exec
