/*
 * Checks a graph-algorithm configuration against a static table that maps a lower-cased algorithm
 * name to the option keys it takes beyond a shared set. gds_common_config finds the name, refuses
 * keys outside both sets, then bounds "concurrency"; other option values are left to whoever reads
 * them. The small readers after it work on the same nullable map and hold no state.
 */
#include "query/gds/algorithms/algorithm_config.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <random>
#include <span>
#include <vector>

#include "query/procedures/procedure_args.h"

namespace qdb {
namespace {

// Added to the algorithm's own keys for every name except gds.schedule, which returns before the
// lists are joined.
constexpr std::array<std::string_view, 8> kCommonKeys = {
    "timeoutMillis",     "memoryLimitBytes", "nodeLabels",           "relationshipTypes",
    "writeProperty",     "mutateProperty",   "writeRelationshipType", "mutateRelationshipType"};

// One list serves all five path procedures, so a key is accepted by each of them: "k" passes this
// check for gds.shortestpath.dijkstra as well as for gds.shortestpath.yens.
constexpr std::array<std::string_view, 8> kPathKeys = {"sourceNode",       "targetNode",        "targetNodes",
                                                       "relationshipWeightProperty", "latitudeProperty",
                                                       "longitudeProperty", "pointProperty",     "k"};

// The keys of the scheduling procedures, which take their own options.
constexpr std::array<std::string_view, 0> kNoKeys = {};

// The span borrows one of the key arrays, whose lengths differ; they have static storage, so the
// table never dangles.
struct AlgorithmKeys {
  std::string_view name;
  std::span<const std::string_view> keys;
};

constexpr std::array<std::string_view, 3> kWcc = {"relationshipWeightProperty", "threshold", "consecutiveIds"};
constexpr std::array<std::string_view, 1> kScc = {"consecutiveIds"};
constexpr std::array<std::string_view, 10> kKnn = {"nodeProperties", "topK",        "similarityCutoff", "sampleRate",
                                                   "maxIterations",  "deltaThreshold", "randomSeed", "randomJoins",
                                                   "exact",          "concurrency"};
// The only list with "orientation": for other checked names that option is refused as unsupported
// before an adjacency view is built.
constexpr std::array<std::string_view, 2> kDegree = {"relationshipWeightProperty", "orientation"};
constexpr std::array<std::string_view, 7> kLeiden = {"maxLevels",  "gamma", "theta", "tolerance",
                                                     "randomSeed", "relationshipWeightProperty", "consecutiveIds"};
constexpr std::array<std::string_view, 9> kFastRp = {"embeddingDimension", "iterationWeights", "normalizationStrength",
                                                     "nodeSelfInfluence",  "randomSeed",       "featureProperties",
                                                     "propertyRatio",      "relationshipWeightProperty",
                                                     "concurrency"};
constexpr std::array<std::string_view, 6> kLouvain = {"relationshipWeightProperty", "maxIterations", "maxLevels",
                                                      "tolerance", "includeIntermediateCommunities", "consecutiveIds"};
constexpr std::array<std::string_view, 6> kPageRank = {"sourceNodes",   "concurrency",   "relationshipWeightProperty",
                                                       "maxIterations", "dampingFactor", "tolerance"};
constexpr std::array<std::string_view, 6> kNodeSimilarity = {"similarityMetric",  "similarityCutoff", "degreeCutoff",
                                                             "upperDegreeCutoff", "topK",             "topN"};
constexpr std::array<std::string_view, 3> kLabelPropagation = {"maxIterations", "relationshipWeightProperty",
                                                               "consecutiveIds"};

// The size must equal the number of entries. Too many do not compile, while too few leave entries
// with an empty name, which an empty algorithm name would then match. An algorithm listed here
// also needs its branch in run_branch of algorithm_dispatch.cpp.
constexpr std::array<AlgorithmKeys, 19> kAlgorithms = {{
    {"gds.wcc", kWcc},
    {"gds.scc", kScc},
    {"gds.knn", kKnn},
    {"gds.degree", kDegree},
    {"gds.leiden", kLeiden},
    {"gds.fastrp", kFastRp},
    {"gds.louvain", kLouvain},
    {"gds.pagerank", kPageRank},
    {"gds.betweenness", kNoKeys},
    {"gds.trianglecount", kNoKeys},
    {"gds.localclusteringcoefficient", kNoKeys},
    {"gds.nodesimilarity", kNodeSimilarity},
    {"gds.labelpropagation", kLabelPropagation},
    {"gds.shortestpath.dijkstra", kPathKeys},
    {"gds.shortestpath.astar", kPathKeys},
    {"gds.shortestpath.yens", kPathKeys},
    {"gds.shortestpath.hourglass", kPathKeys},
    {"gds.allshortestpaths.dijkstra", kPathKeys},
    {"gds.schedule", kNoKeys},
}};

}  // namespace

Result<> gds_common_config(std::string_view algorithm, const ValueMap* config) {
  const auto it = std::ranges::find(kAlgorithms, algorithm, &AlgorithmKeys::name);
  if (it == kAlgorithms.end()) return Unexpected(query_error("unknown GDS algorithm `{}`", algorithm));
  // The scheduling procedures check their own options.
  if (algorithm == "gds.schedule") return {};
  std::vector<std::string_view> allowed(kCommonKeys.begin(), kCommonKeys.end());
  allowed.insert(allowed.end(), it->keys.begin(), it->keys.end());
  QDB_TRY(reject_unknown_options(config, allowed));
  // Reached only by algorithms whose list holds the key (KNN, FastRP and PageRank); for the others
  // it has already been refused as unsupported.
  if (config != nullptr && config->find("concurrency") != nullptr) {
    const std::int64_t c = QDB_TRY(config_integer(config, "concurrency", 1));
    if (c <= 0) return Unexpected(query_error("{} must be positive", "concurrency"));
    // For PageRank 64 passes and 65 fails; for KNN even 2 fails. Zero and negative values got
    // their own message above.
    if (c > 64 || (algorithm == "gds.knn" && c != 1)) {
      return Unexpected(EngineError::query("concurrency must be 1..64 (KNN supports only 1)"));
    }
  }
  return {};
}

// The bound applies to whatever config_integer returns. A caller may therefore cast the result to
// an unsigned type without changing its value.
Result<std::int64_t> positive_integer_option(const ValueMap* config, std::string_view key, std::int64_t fallback) {
  const std::int64_t v = QDB_TRY(config_integer(config, key, fallback));
  if (v <= 0) return Unexpected(query_error("{} must be positive", key));
  return v;
}

Result<> require_undirected(bool undirected) {
  if (!undirected) return Unexpected(EngineError::query("algorithm requires an UNDIRECTED relationship projection"));
  return {};
}

Result<std::uint64_t> config_random_seed(const ValueMap* config) {
  if (config != nullptr && config->find("randomSeed") != nullptr) {
    // The cast wraps modulo 2^64, so negative seeds are valid and stay distinct: -1 becomes
    // 18446744073709551615.
    return static_cast<std::uint64_t>(QDB_TRY(config_integer(config, "randomSeed", 0)));
  }
  std::random_device device;
  // Two 32-bit draws fill the upper and lower halves. The first is widened before the shift,
  // because shifting a 32-bit value by 32 is undefined.
  return (std::uint64_t{device()} << 32) ^ device();
}

}  // namespace qdb
