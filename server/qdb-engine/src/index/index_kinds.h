// index_kinds.h: the index kinds every database holds, registered in the
// order the paged flush writes their stores: hash, range, composite,
// composite range, element, relationship, full-text, point, vector,
// spatial.
//
// Each kind's set is reached through the registry (find_set); the kinds
// themselves stay private to index_kinds.cpp.
#pragma once

#include "index/secondary_index.h"

namespace qdb {

IndexKindRegistry standard_index_kinds();

}  // namespace qdb
