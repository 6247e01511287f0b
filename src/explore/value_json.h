// value_json.h: the JSON forms of the values a server returns, and the nodes
// and relationships a result holds. Values arrive as the client decodes them
// (Bolt 4.4: nodes "N", relationships "R", unbound relationships "r" and
// paths "P" as structures; tables as maps tagged "$qdbType": "table").
//
// Objects keep their members in insertion order (nlohmann's ordered_json);
// they are written by this file's own writer, pretty (two-space indentation)
// or compact, with floats in their shortest round-trip form and always with a
// fraction or an exponent ("1.0"). Nothing here fails: a value of unexpected
// shape takes its default (null, an empty text, array or object). Pure
// functions; safe on any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bolt/packstream.h"
#include "explore/graph_view.h"

namespace qdb::app {

using Json = nlohmann::ordered_json;

inline constexpr std::uint8_t kNodeSignature = 0x4E;            // "N"
inline constexpr std::uint8_t kRelationshipSignature = 0x52;    // "R"
inline constexpr std::uint8_t kUnboundRelSignature = 0x72;      // "r"
inline constexpr std::uint8_t kPathSignature = 0x50;            // "P"

// A map holding "$qdbType": "table" (key and value compared byte for byte).
bool is_table_value(const bolt::BoltValue& v);

// Null, booleans and integers as they are; floats, NaN and infinities as
// null; strings; bytes as "0x" and lower-case hex; lists; maps with their
// entries in order (a repeated key keeps the first position and the last
// value); nodes, relationships and paths by the functions below; any other
// structure as {"structure": signature, "fields": [...]}.
Json bolt_value_to_json(const bolt::BoltValue& v);
// Null unless the value is a node (relationship) structure.
Json node_to_json(const bolt::BoltValue& v, bool with_element_type);
Json relationship_to_json(const bolt::BoltValue& v, bool with_element_type);

// A path's nodes as stored and its relationships bound to the nodes they
// join by its sequence (built "R" structures); both empty for a value that
// is not a usable path. Pairs that name no node are skipped.
std::pair<bolt::BoltValue::List, bolt::BoltValue::List> path_parts(const bolt::BoltValue& v);

// "table", else by kind: "null", "boolean", "integer", "float", "string",
// "bytes", "json" (lists and maps), "structure".
std::string_view property_type_label(const bolt::BoltValue& v);

// "TABLE{type part} · {rows} row(s)" for a table value, else nothing.
std::optional<std::string> table_summary(const bolt::BoltValue& v);

// The record of a node structure whose first field is an Int, and of a
// relationship structure whose first three fields are Ints.
std::optional<GraphNode> graph_node_from_value(const bolt::BoltValue& v);
std::optional<GraphRel> graph_relationship_from_value(const bolt::BoltValue& v);

// The node and relationship structures in rows of values, each id once (the
// first met, rows then columns in order, lists and maps and the fields of
// other structures followed), in ascending id order. Relationships of paths
// are the built ones of path_parts.
// The values are not copied: they point into the rows, which must outlive
// the result, or into `built` for what a path's sequence makes.
struct ResultElements {
  std::vector<std::pair<std::int64_t, const bolt::BoltValue*>> nodes;
  std::vector<std::pair<std::int64_t, const bolt::BoltValue*>> relationships;
  std::deque<bolt::BoltValue> built;  // a deque: moving it keeps the addresses
};
ResultElements collect_result_elements(const ResultRows& rows);

// {"columns", "rows" (one object per row, keyed by column), "nodes",
// "edges", "truncated"}.
Json result_to_json(const std::vector<std::string>& columns, const ResultRows& rows, bool truncated);
// The same as json_pretty_text(result_to_json(...)), written without
// building the document first.
std::string result_json_text(const std::vector<std::string>& columns, const ResultRows& rows, bool truncated);

// The inspector's text of a property: a table's summary, a string as it is,
// a JSON text (bytes) without quotes, anything else in the pretty form.
std::string value_to_json_text(const bolt::BoltValue& v);
// "null", "boolean", "integer", "float", "string", "bytes", "json" (lists and
// maps), "structure" or "table".
std::string_view value_type_word(const bolt::BoltValue& v);

// The two written forms.
void write_json(const Json& value, bool pretty, std::string& out);
std::string json_pretty_text(const Json& value);
std::string json_compact_text(const Json& value);

}  // namespace qdb::app
