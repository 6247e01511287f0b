/*
 * Turns the string, list and map forms of a projection request into uniform entries, then applies
 * their property mappings to element maps. Parsing checks the shape of each mapping but stores its
 * specification as given. The specification is interpreted later, once per element, so the
 * applying functions depend on the parser having let through only strings and maps.
 */
#include "query/gds/projection_entries.h"

#include <array>

#include "query/procedures/procedure_args.h"

namespace qdb {
namespace {

constexpr std::array<std::string_view, 2> kNodeEntryKeys = {"label", "properties"};
constexpr std::array<std::string_view, 3> kRelEntryKeys = {"orientation", "properties", "type"};
constexpr std::array<std::string_view, 2> kMappingKeys = {"defaultValue", "property"};

}  // namespace

// Name and selector start out equal, so a bare "Person" selects the stored label Person and
// projects it under that name.
ProjectionEntry default_projection_entry(std::string_view name) {
  ProjectionEntry e;
  e.name = std::string(name);
  e.selector = std::string(name);
  return e;
}

Result<ProjectionEntry> parse_projection_list_item(const Value& value) {
  if (!value.is(Value::Kind::String)) return Unexpected(EngineError::query("expected a string"));
  return default_projection_entry(value.as_string());
}

Result<ProjectionEntry> parse_projection_entry(std::string_view key, const Value& value, bool is_node) {
  ProjectionEntry e = default_projection_entry(key);
  if (value.is(Value::Kind::String)) {
    // The key remains the projected name and the string becomes the selector: {P: "Person"}
    // projects Person as P.
    e.selector = std::string(value.as_string());
    return e;
  }
  if (!value.is(Value::Kind::Map)) return Unexpected(EngineError::query("invalid projection specification"));
  const ValueMap* m = &value.as_map();
  // Node entries have no orientation key, so a node map that gives one is refused here and the
  // lookup below falls back to NATURAL.
  if (is_node) {
    QDB_TRY(reject_unknown_options(m, kNodeEntryKeys));
  } else {
    QDB_TRY(reject_unknown_options(m, kRelEntryKeys));
  }
  // Without an explicit label or type, the entry's own key is the selector.
  e.selector = QDB_TRY(config_string(m, is_node ? "label" : "type", key));
  e.orientation = QDB_TRY(config_string(m, "orientation", "NATURAL"));
  // The comparison is exact, so "reverse" in lower case is refused.
  if (e.orientation != "NATURAL" && e.orientation != "REVERSE" && e.orientation != "UNDIRECTED") {
    return Unexpected(EngineError::query("invalid relationship orientation"));
  }
  e.properties = QDB_TRY(parse_property_mappings(m->find("properties")));
  return e;
}

Result<std::vector<ProjectionEntry>> parse_projection_arg(const Value& value, bool is_node) {
  std::vector<ProjectionEntry> out;
  if (value.is(Value::Kind::String)) {
    out.push_back(default_projection_entry(value.as_string()));
  } else if (value.is(Value::Kind::List)) {
    // Items are not deduplicated: a name listed twice yields two entries. The first bad item ends
    // the parse with its error.
    for (const Value& item : value.as_list()) out.push_back(QDB_TRY(parse_projection_list_item(item)));
  } else if (value.is(Value::Kind::Map)) {
    for (const MapEntry& entry : value.as_map()) {
      out.push_back(QDB_TRY(parse_projection_entry(entry.key, entry.value, is_node)));
    }
  } else {
    return Unexpected(EngineError::query("projection must be a string, list or map"));
  }
  return out;
}

Result<PropertyMappings> parse_property_mappings(const Value* value) {
  PropertyMappings out;
  if (value == nullptr) return out;
  if (value->is(Value::Kind::String)) {
    // The value doubles as the specification, so "age" maps the projected name age to the source
    // property age.
    out.emplace(std::string(value->as_string()), *value);
  } else if (value->is(Value::Kind::List)) {
    for (const Value& item : value->as_list()) {
      if (!item.is(Value::Kind::String)) return Unexpected(EngineError::query("expected a string"));
      // emplace keeps the existing entry, so a repeated name has no effect.
      out.emplace(std::string(item.as_string()), item);
    }
  } else if (value->is(Value::Kind::Map)) {
    for (const MapEntry& entry : value->as_map()) {
      if (entry.value.is(Value::Kind::Map)) {
        const ValueMap* spec = &entry.value.as_map();
        QDB_TRY(reject_unknown_options(spec, kMappingKeys));
        // Checked here so that a bad source name fails the request itself, before any element is
        // read. The default may be of any kind.
        if (const Value* p = spec->find("property"); p != nullptr && !p->is(Value::Kind::String)) {
          return Unexpected(EngineError::query("expected a string"));
        }
      } else if (!entry.value.is(Value::Kind::String)) {
        return Unexpected(EngineError::query("invalid projected property specification"));
      }
      out.emplace(entry.key, entry.value);
    }
  } else {
    return Unexpected(EngineError::query("properties must be a string, list or map"));
  }
  return out;
}

// With name years and specification {property: "age", defaultValue: 0}, an element {age: 30} gives
// years 30, while {age: null} or {} gives years 0.
Result<std::pair<std::string, Value>> apply_property_mapping(std::string_view name, const Value& specification,
                                                             const Value& element_map) {
  std::string source;
  Value fallback;
  if (specification.is(Value::Kind::String)) {
    source = std::string(specification.as_string());
  } else {
    // Anything that is not a string is read as a map without a further check;
    // parse_property_mappings guarantees this for the mappings it returns.
    const ValueMap* spec = &specification.as_map();
    source = QDB_TRY(config_string(spec, "property", name));
    if (const Value* d = spec->find("defaultValue")) fallback = *d;
  }
  // An element value that is not a map is treated as having no properties, so the fallback
  // applies.
  const Value* found = element_map.is(Value::Kind::Map) ? element_map.as_map().find(source) : nullptr;
  if (found != nullptr && !found->is(Value::Kind::Null)) return std::pair{std::string(name), *found};
  return std::pair{std::string(name), std::move(fallback)};
}

Result<PropertyValues> projected_property_values(const Value& element_map, const PropertyMappings& mappings) {
  PropertyValues out;
  // Each mapping yields an entry even when the element lacks the source, so the result has the
  // same names for every element.
  for (const auto& [name, spec] : mappings) {
    auto [key, value] = QDB_TRY(apply_property_mapping(name, spec, element_map));
    out.insert_or_assign(std::move(key), std::move(value));
  }
  return out;
}

bool entry_matches_labels(const ProjectionEntry& entry, std::span<const Value> labels) {
  if (entry.selector == "*") return true;
  // One matching label is enough, compared by exact case; values that are not strings are passed
  // over. An element without labels matches only "*".
  for (const Value& l : labels) {
    if (l.is(Value::Kind::String) && l.as_string() == entry.selector) return true;
  }
  return false;
}

ProjectedArc copy_projected_arc(const ProjectedArc& arc) { return arc; }

}  // namespace qdb
