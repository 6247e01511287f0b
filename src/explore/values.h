// values.h: the schema listing of the information panel read from a
// server: the indexes and constraints a database lists, into the explore
// state's SchemaInfo entries. Blocking; runs on a query thread over a
// connection the caller holds.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/bolt.h"
#include "explore/explore.h"

namespace qdb::app {

// The rows each listing statement keeps.
inline constexpr std::uint64_t kSchemaListingRows = 10000;

struct SchemaListing {
  std::vector<IndexInfo> indexes;
  std::vector<ConstraintInfo> constraints;
};

// SHOW INDEXES, then the full-text, vector, point and spatial listings, then
// SHOW CONSTRAINTS, all on `database` ("" for the default). The first
// failing statement fails the whole read with its display text.
std::expected<SchemaListing, std::string> read_schema(BoltClient& client, std::string_view database);

// A constraint's kind from the server's type text, exactly as written;
// the property-type forms carry the type between their parentheses, Other
// the whole text.
std::pair<ConstraintInfo::Kind, std::string> constraint_kind_from_type(std::string_view type);

// The names of a "property" value: split at commas, trimmed, empty ones
// dropped.
std::vector<std::string> split_property_names(std::string_view text);

}  // namespace qdb::app
