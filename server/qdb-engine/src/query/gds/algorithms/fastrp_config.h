// fastrp_config.h: the options of a FastRP run after their checks, read in a
// fixed order so that the first fault named is always the same one. Also
// read by the memory estimate, which sizes a run by its dimension.
// Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/error.h"
#include "value/value.h"

namespace qdb {

inline constexpr std::int64_t kMaxEmbeddingDimension = 65536;

struct FastRpConfig {
  std::vector<double> iteration_weights{0.0, 1.0, 1.0};
  std::vector<std::string> feature_properties;
  std::uint64_t embedding_dimension = 0;
  double node_self_influence = 0.0;
  double normalization_strength = 0.0;
  // floor(propertyRatio x embedding_dimension).
  std::uint64_t property_dimension = 0;
};

// config may be null (then "embeddingDimension must be positive"); a
// dimension above kMaxEmbeddingDimension is refused.
Result<FastRpConfig> fastrp_config(const ValueMap* config);

}  // namespace qdb
