// algorithm_config.h: the configuration check every graph-algorithm run and
// estimate makes first (the keys each algorithm accepts and the bounds of
// "concurrency"), and the small option readers the algorithms share.
// Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/error.h"
#include "value/value.h"

namespace qdb {

// `algorithm`: the lower-cased procedure name without its mode ("gds.wcc").
// "unknown GDS algorithm `{}`", then "unsupported configuration option `{}`",
// then the "concurrency" bounds. `config` may be null.
Result<> gds_common_config(std::string_view algorithm, const ValueMap* config);

// config_integer of the key; "{key} must be positive" for 0 or below.
Result<std::int64_t> positive_integer_option(const ValueMap* config, std::string_view key, std::int64_t fallback);

// "algorithm requires an UNDIRECTED relationship projection" unless the
// projection is undirected.
Result<> require_undirected(bool undirected);

// "randomSeed" as unsigned 64 bits when given, else a fresh random value.
Result<std::uint64_t> config_random_seed(const ValueMap* config);

}  // namespace qdb
