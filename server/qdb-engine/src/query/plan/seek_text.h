// seek_text.h: the EXPLAIN and PROFILE text of a NodeAccess: where a
// pattern's start nodes come from, named with the database's label and key
// names ("NodeIndexSeek(:Person .email)"). Seek values are not shown. A token
// id the tables do not name renders as "?". Pure; thread-safe.
#pragma once

#include <span>
#include <string>

#include "query/plan/node_access.h"
#include "query/plan/plan_view.h"

namespace qdb {

std::string format_seek_operator(const NodeAccess& access, const DatabaseTokens& tokens);
// "(first, last)".
std::string format_key_list(std::span<const PropKeyId> keys, const DatabaseTokens& tokens);

}  // namespace qdb
