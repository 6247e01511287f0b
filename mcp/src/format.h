// format.h: query results as bounded JSON for an agent: a fixed form per
// value kind, long texts cut, bytes and long numeric vectors summarised,
// rows stopped at the byte budget with a note on how to see the rest.
// Pure functions; never fail on data.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "access.h"
#include "config.h"
#include "lib/connection.h"

namespace qdb::mcp {

inline constexpr std::size_t kMaxTextChars = 4000;
inline constexpr std::size_t kVectorSummaryItems = 32;

struct RenderOptions {
  bool include_vectors = false;
};

Json format_value(const driver::ClientValue& v, const RenderOptions& options);

// The rows object ("columns", "rows", "row_count", and "truncated" with its
// "note" when rows were left out) and the number of rows it holds.
std::pair<Json, std::uint64_t> format_rows(const McpConfig& config, const driver::QueryResult& result, bool has_more,
                                           bool include_vectors);

// The "operator" texts of an EXPLAIN result's rows.
Json plan_lines(const std::vector<driver::ClientMap>& rows);

// The temporal texts of format_value, exposed for their own tests.
std::string date_text(std::int64_t days);
std::string time_text(__int128 nanoseconds);
std::string offset_text(std::int64_t offset_seconds);
std::string duration_text(const driver::Duration& d);

// Compact JSON, characters outside ASCII as UTF-8.
std::string compact(const Json& j);
// compact(j).size(), without building the text.
std::size_t compact_size(const Json& j);

}  // namespace qdb::mcp
