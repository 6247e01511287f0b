// value_text.h: the short one-line texts of returned values that the result
// views show (table cells, captions, timeline labels), the rows the element
// editor starts from, and the timeline position of numbers and temporal
// values. Built on the JSON forms of value_json.h. Pure functions; the GUI
// thread calls them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bolt/packstream.h"
#include "explore/graph_view.h"

namespace qdb::app {

struct ValueSummary {
  struct Null {
    bool operator==(const Null&) const = default;
  };
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Node {
    std::string label;  // the first label, or empty
    std::string caption;
    bool operator==(const Node&) const = default;
  };
  struct Relationship {
    std::string type;
    bool operator==(const Relationship&) const = default;
  };
  struct Path {
    std::uint64_t hops = 0;
    bool operator==(const Path&) const = default;
  };
  std::variant<Null, Text, Node, Relationship, Path> form;
  bool operator==(const ValueSummary&) const = default;
};

ValueSummary summarize_value(const bolt::BoltValue& v);
// "null", the text, ":{label} {caption}", "[:{type}]", "path ({} hops)".
std::string value_summary(const ValueSummary& s);

// The chosen property's text, else the first of name, title, label,
// caption, displayName, email, slug, key, id, else the first non-empty
// string, else "#{id}"; cut to 21 characters and "…" beyond 22.
std::string caption_property(const GraphNode& node, std::optional<std::string_view> chosen);
// The first property named so: Int and Float as numbers, a non-empty
// String as it is; nothing otherwise.
std::optional<std::string> property_text(const bolt::BoltValue::Map& properties, std::string_view name);

std::vector<PropertyEditRow> property_edit_rows(const bolt::BoltValue::Map& properties);

enum class TimeKind : std::uint8_t { Number, DateTime, LocalDateTime, Date, Time, LocalTime };
struct TimePoint {
  double instant_ms = 0;  // UTC where the value carries an offset
  double wall_ms = 0;     // on the value's own wall clock
  TimeKind kind = TimeKind::Number;
  bool operator==(const TimePoint&) const = default;
};
std::optional<TimePoint> value_as_time_point(const bolt::BoltValue& v);
std::optional<double> list_number_at(const bolt::BoltValue::List& list, std::size_t index);

// A timeline label's text of a value.
std::string schedule_cell_text(const bolt::BoltValue& v);
// Three decimals at most; scientific ("1.235e6") from a million up and
// below a thousandth.
std::string number_text(double x);

}  // namespace qdb::app
