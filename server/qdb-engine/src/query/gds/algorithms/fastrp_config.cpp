/*
 * Reads the options one by one into a FastRpConfig and returns at the first failure, so later
 * steps can rely on earlier checks. Two rules span several options: there must be iteration
 * weights or a nonzero self influence, and a positive ratio needs feature names. The property
 * dimension comes last, from the accepted dimension and ratio.
 */
#include "query/gds/algorithms/fastrp_config.h"

#include <algorithm>
#include <cmath>

#include "query/procedures/procedure_args.h"

namespace qdb {

Result<FastRpConfig> fastrp_config(const ValueMap* config) {
  FastRpConfig out;
  // The default of 0 fails the next check, which makes this option mandatory.
  const std::int64_t dimension = QDB_TRY(config_integer(config, "embeddingDimension", 0));
  if (dimension < 1) return Unexpected(EngineError::query("embeddingDimension must be positive"));
  // Without a memory limit a huge dimension would be allocated as asked:
  // n x D x 24 bytes.
  if (dimension > kMaxEmbeddingDimension) {
    return Unexpected(query_error("embeddingDimension must be at most {}", kMaxEmbeddingDimension));
  }
  out.embedding_dimension = static_cast<std::uint64_t>(dimension);
  const Value* weights = config == nullptr ? nullptr : config->find("iterationWeights");
  // Without the option the default weights of the struct stay. An empty list does replace them,
  // and then passes only with a nonzero nodeSelfInfluence.
  if (weights != nullptr) {
    const std::span<const Value> items = QDB_TRY(expect_list_arg(*weights));
    out.iteration_weights.clear();
    for (const Value& w : items) out.iteration_weights.push_back(QDB_TRY(expect_finite_number(w)));
  }
  out.node_self_influence = QDB_TRY(config_number_option(config, "nodeSelfInfluence", 0.0));
  if (out.iteration_weights.empty() && out.node_self_influence == 0.0) {
    return Unexpected(EngineError::query("iterationWeights must be nonempty or nodeSelfInfluence nonzero"));
  }
  out.normalization_strength = QDB_TRY(config_number_option(config, "normalizationStrength", 0.0));
  const double ratio = QDB_TRY(config_number_option(config, "propertyRatio", 0.0));
  if (ratio < 0.0 || ratio > 1.0) return Unexpected(EngineError::query("propertyRatio must be in [0,1]"));
  if (const Value* features = config == nullptr ? nullptr : config->find("featureProperties")) {
    for (const Value& f : QDB_TRY(expect_list_arg(*features))) {
      const std::string name(QDB_TRY(expect_string_arg(f)));
      // Names are compared exactly and kept in the order listed.
      if (std::ranges::find(out.feature_properties, name) != out.feature_properties.end()) {
        return Unexpected(EngineError::query("duplicate featureProperties"));
      }
      out.feature_properties.push_back(name);
    }
  }
  if (ratio > 0.0 && out.feature_properties.empty()) {
    return Unexpected(EngineError::query("positive propertyRatio requires featureProperties"));
  }
  // The seed is only validated; its value is not stored in the result.
  if (config != nullptr && config->find("randomSeed") != nullptr) QDB_TRY(config_integer(config, "randomSeed", 0));
  // Rounds down: a ratio of 0.3 with dimension 128 gives 38.4, so 38 property dimensions. A small
  // positive ratio can therefore give 0.
  const double p = std::floor(ratio * static_cast<double>(out.embedding_dimension));
  // ratio <= 1 keeps p within the dimension; the test keeps a conversion of
  // an out-of-range double from being undefined.
  out.property_dimension = p >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(p);
  return out;
}

}  // namespace qdb
