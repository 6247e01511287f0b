// completion_order.h: the order in which the query editor offers
// completion candidates. Pure; safe on any thread.
#pragma once

#include <string_view>

namespace qdb::app {

// True when `a` sorts before `b`: the shorter text (in bytes) first; texts
// of equal length by their full Unicode lower-cased bytes, a lower-cased
// prefix first. Texts equal but for case are not less either way, so a
// stable sort keeps their order.
bool completion_less(std::string_view a, std::string_view b);

}  // namespace qdb::app
