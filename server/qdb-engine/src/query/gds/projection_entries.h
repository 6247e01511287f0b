// projection_entries.h: the grammar of a graph projection request: node and
// relationship projection entries, property mappings, and how a mapping
// picks a value out of an element's map. Shared by gds.graph.project and
// gds.graph.project.estimate, so both select and size the same things.
// Pure; thread-safe.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/gds/projected_graph.h"
#include "util/error.h"
#include "value/value.h"

namespace qdb {

// Projected property name to its specification: a String (the source
// property) or a Map with the optional keys "property" and "defaultValue".
using PropertyMappings = std::map<std::string, Value, std::less<>>;
using PropertyValues = std::map<std::string, Value, std::less<>>;

struct ProjectionEntry {
  // The projected label or type; "*" keeps the stored ones.
  std::string name;
  // The stored label or type selected; "*" selects everything.
  std::string selector;
  // "NATURAL", "REVERSE" or "UNDIRECTED"; always "NATURAL" for nodes.
  std::string orientation = "NATURAL";
  PropertyMappings properties;
};

ProjectionEntry default_projection_entry(std::string_view name);
// A String, a List of Strings, or a Map (entries in key order):
// "projection must be a string, list or map".
Result<std::vector<ProjectionEntry>> parse_projection_arg(const Value& value, bool is_node);
// One list element: "expected a string".
Result<ProjectionEntry> parse_projection_list_item(const Value& value);
// One key and value of a map-form projection.
Result<ProjectionEntry> parse_projection_entry(std::string_view key, const Value& value, bool is_node);
// Absent (null pointer): none; otherwise a String, a List of Strings or a Map:
// "properties must be a string, list or map".
Result<PropertyMappings> parse_property_mappings(const Value* value);
// The projected value of one mapping for an element map: the source's value
// unless absent or null, else the default (null unless given).
Result<std::pair<std::string, Value>> apply_property_mapping(std::string_view name, const Value& specification,
                                                             const Value& element_map);
// Every mapping's value, by projected name.
Result<PropertyValues> projected_property_values(const Value& element_map, const PropertyMappings& mappings);
// The selector is "*" or one of the labels.
bool entry_matches_labels(const ProjectionEntry& entry, std::span<const Value> labels);
ProjectedArc copy_projected_arc(const ProjectedArc& arc);

}  // namespace qdb
