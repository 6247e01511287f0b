// property_type.h: PropertyType, the type a property type constraint
// requires, with its canonical text, its reading from text and the test of a
// value against it. Plain values; pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qdb {

class Value;

class PropertyType {
 public:
  enum class Kind : std::uint8_t {
    Boolean,
    String,
    Integer,
    Float,
    Date,
    LocalTime,
    ZonedTime,
    LocalDateTime,
    ZonedDateTime,
    Duration,
    Point,
    Decimal,
    List,   // of one scalar element type
    Table,  // optionally of a named table type
  };

  // One of the twelve scalar kinds.
  static PropertyType scalar(Kind k) { return PropertyType(k, Kind::Boolean, false, {}); }
  // The element must be scalar: lists of lists or of tables are not types.
  static PropertyType list(Kind element) { return PropertyType(Kind::List, element, false, {}); }
  static PropertyType table() { return PropertyType(Kind::Table, Kind::Boolean, false, {}); }
  static PropertyType table(std::string name) {
    return PropertyType(Kind::Table, Kind::Boolean, true, std::move(name));
  }

  Kind kind() const { return kind_; }
  Kind element() const { return element_; }
  // A table type of a named table type: its name.
  bool has_table_name() const { return has_name_; }
  const std::string& table_name() const { return name_; }

  bool operator==(const PropertyType& o) const {
    return kind_ == o.kind_ && (kind_ != Kind::List || element_ == o.element_) &&
           (kind_ != Kind::Table || (has_name_ == o.has_name_ && name_ == o.name_));
  }

 private:
  PropertyType(Kind k, Kind element, bool has_name, std::string name)
      : kind_(k), element_(element), has_name_(has_name), name_(std::move(name)) {}

  Kind kind_;
  Kind element_;
  bool has_name_;
  std::string name_;
};

// "INTEGER", "LOCAL DATETIME", "LIST<STRING NOT NULL>", "TABLE orders".
std::string property_type_name(const PropertyType& t);
// The type a text names (synonyms, any ASCII case, free spacing), or none.
std::optional<PropertyType> parse_property_type(std::string_view text);
// Whether the value has the type; null has none.
bool property_type_accepts(const PropertyType& t, const Value& v);

}  // namespace qdb
