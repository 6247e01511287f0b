// storage_description.h: StorageDescription, the facts about how one
// database is stored, as qdb.storage returns them in one row and SHOW
// DATABASES takes its engine, format and writer columns from.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qdb {

struct StorageDescription {
  std::string engine;                         // "resident", "hybrid" or "paged"
  std::string format;                         // "nimbrel" with a paged graph, else "1.x"
  std::optional<std::string> written_by;      // storage.meta's writer release
  std::optional<std::string> minimum_reader;  // storage.meta's minimum release
  std::string server;                         // the running engine's release
  std::uint64_t generation = 0;               // published paged generation
  std::uint64_t page_bytes = 0;
  std::uint64_t live_page_bytes = 0;
  std::uint64_t log_bytes = 0;
  std::uint64_t cache_capacity_bytes = 0;
  std::uint64_t cache_bytes = 0;
  std::uint64_t pinned_bytes = 0;
  double cache_hit_ratio = 0;

  bool operator==(const StorageDescription&) const = default;
};

// The column names of the row, in the order of the fields above.
inline constexpr std::array<std::string_view, 13> kStorageDescriptionColumns = {
    "engine",         "format",       "writtenBy",  "minimumReader",      "server",
    "generation",     "pageBytes",    "livePageBytes", "logBytes",        "cacheCapacityBytes",
    "cacheBytes",     "pinnedBytes",  "cacheHitRatio"};

}  // namespace qdb
