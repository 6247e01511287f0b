// procedure_args.h: the argument checks the procedure families share.
#pragma once

#include <cstddef>
#include <span>

#include "util/error.h"
#include "value/value.h"

namespace qdb {

// "expected {}..={} arguments, got {}" unless min <= count <= max.
Result<> check_arity(std::size_t count, std::size_t min, std::size_t max);

// The elements of a List; "expected a list" for any other kind, Null included.
Result<std::span<const Value>> expect_list_arg(const Value& v);

}  // namespace qdb
