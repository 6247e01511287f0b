// spatial_functions.h: the entry of the spatial.*, geometry.* and geography.*
// scalar functions, selected by the part of the lower-cased name after its
// first point: constructors, exporters, inspectors, predicates, relate and
// overlays. Every failure is a spatial error. Text outputs stop at
// kMaxSpatialOutputBytes. Pure functions over values; any thread.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "value/value.h"

namespace qdb {

// WKT, EWKT and GeoJSON outputs: one ordinate may take about 120 characters,
// so a value within the WKB limit could otherwise make text of hundreds of MB.
inline constexpr std::size_t kMaxSpatialOutputBytes = 16777216;

// The name is the full lower-cased name; the arguments are consumed.
Result<Value> call_spatial_function(std::string_view lower_name, std::vector<Value> args);
// The lower-cased parts after the namespace that it answers (for the
// documentation's checks).
std::vector<std::string_view> spatial_function_suffixes();

// The options map at `index` (empty when there is none); it must be a map
// whose keys are all among `allowed`.
Result<ValueMap> spatial_options_parse(const std::vector<Value>& args, std::size_t index,
                                       std::initializer_list<std::string_view> allowed);
Result<std::string_view> spatial_text_arg(const Value& value);

}  // namespace qdb
