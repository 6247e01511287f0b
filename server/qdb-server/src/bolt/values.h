// values.h: engine values on the wire. value_to_bolt turns a result value
// into its PackStream form (nodes and relationships from their element maps,
// temporal values as Bolt structures); bolt_to_value turns a client's
// parameter into an engine value, placing what it cannot as Null.
//
// The Bolt 5 flag (negotiated major version above 4) decides element ids and
// which date-time structures are used. Pure functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "bolt/packstream.h"
#include "value/value.h"

namespace qdb::bolt {

// Structure signatures of values.
inline constexpr std::uint8_t kNode = 0x4E;
inline constexpr std::uint8_t kRelationship = 0x52;
inline constexpr std::uint8_t kDate = 0x44;
inline constexpr std::uint8_t kLocalTime = 0x74;
inline constexpr std::uint8_t kTime = 0x54;
inline constexpr std::uint8_t kLocalDateTime = 0x64;
inline constexpr std::uint8_t kLegacyDateTime = 0x46;
inline constexpr std::uint8_t kLegacyDateTimeZoneId = 0x66;
inline constexpr std::uint8_t kDateTime = 0x49;
inline constexpr std::uint8_t kDateTimeZoneId = 0x69;
inline constexpr std::uint8_t kDuration = 0x45;
inline constexpr std::uint8_t kPoint2D = 0x58;
inline constexpr std::uint8_t kPoint3D = 0x59;

// Never fails.
BoltValue value_to_bolt(const Value& value, bool bolt5);
// Appends the PackStream form of value_to_bolt(value, bolt5) without building
// the intermediate tree: the path of result rows.
void encode_value(const Value& value, bool bolt5, std::string& out);

// Never fails; what has no place becomes Null.
Value bolt_to_value(const BoltValue& value);
// The same, adding every payload it builds to the charge before building it
// (as value_footprint counts them); none when the charge refuses.
std::optional<Value> bolt_to_value(const BoltValue& value, ByteCharge& charge);

// The decimal text of an Int value as a String, Null for anything else.
BoltValue element_id_text(const Value& id);
// False for exactly _id, _labels, _start, _end and _type.
bool is_property_key(std::string_view key);
// Every property entry of an element map, in key order, converted.
BoltValue element_properties(const ValueMap& element, bool bolt5);

// The map that stands for a table on the way out: "$qdbType" "table",
// "type" for a table of a named type, "version" 1. Rows are not part of it.
Value table_value_as_map(const TableVal& table);

}  // namespace qdb::bolt
