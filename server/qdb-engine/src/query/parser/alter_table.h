// alter_table.h: the action list of ALTER TABLE var.key and ALTER TABLE TYPE
// Name: columns added, dropped, renamed and altered, indexes and checks
// added, constraints dropped, a table type set. The table schema code gives
// the actions their meaning; this reads them at the cursor and gives them or
// the first Parse error.
#pragma once

#include <vector>

#include "query/parser/ast.h"
#include "query/parser/cursor.h"

namespace qdb {

// One or more actions separated by commas; stops after the first action not
// followed by a comma.
Result<std::vector<AlterAction>> parse_alter_table_actions(TokenCursor& c);

}  // namespace qdb
