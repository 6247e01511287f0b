/*
 * Turns the words and numbers of a declared column type into a ColumnType, and turns that value
 * back into text for messages. Parsing folds the words into one upper-case name, looks it up among
 * the types without arguments, then tries the character and decimal families, and ends in a query
 * error. Aliases collapse to one kind, so rendering gives a canonical name, not the spelling used
 * in the declaration. The two error builders share a status prefix, and the functions keep no
 * mutable state.
 */
#include "value/column_type.h"

#include <fmt/format.h>

#include "value/value.h"

namespace qdb {

std::string ColumnType::render() const {
  switch (kind) {
    case Kind::Integer: return "INTEGER";
    case Kind::Float: return "FLOAT";
    case Kind::Decimal: return fmt::format("DECIMAL({}, {})", precision, scale);
    case Kind::Boolean: return "BOOLEAN";
    // Length decides the name: VARCHAR without a length was stored as an unbounded string, so it
    // comes back as STRING.
    case Kind::String: return max_chars ? fmt::format("VARCHAR({})", *max_chars) : std::string("STRING");
    case Kind::Bytes: return "BYTES";
    case Kind::Date: return "DATE";
    case Kind::LocalTime: return "LOCAL TIME";
    case Kind::Time: return "ZONED TIME";
    case Kind::LocalDateTime: return "LOCAL DATETIME";
    case Kind::DateTime: return "DATETIME";
    case Kind::Duration: return "DURATION";
    case Kind::Point: return "POINT";
    case Kind::List: return "LIST";
    case Kind::Map: return "MAP";
  }
  // Reached only when kind holds a value outside the enumeration.
  return "UNKNOWN";
}

Result<ColumnType> parse_column_type(std::span<const std::string> words, std::span<const std::uint32_t> args) {
  std::string name;
  for (const std::string& w : words) {
    if (!name.empty()) name += ' ';
    // Folds ASCII letters only, independent of locale; other bytes pass unchanged. The words
    // "double" and "precision" become "DOUBLE PRECISION".
    for (char c : w) name += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  using K = ColumnType::Kind;
  struct Plain {
    std::string_view name;
    K kind;
  };
  // Entries must be upper case with single blanks, or the folded name never matches. TIMESTAMP and
  // TIME are the local kinds, while DATETIME is the zoned one.
  static constexpr Plain kPlain[] = {
      {"INT", K::Integer}, {"INTEGER", K::Integer}, {"BIGINT", K::Integer}, {"SMALLINT", K::Integer},
      {"INT64", K::Integer}, {"REAL", K::Float}, {"FLOAT", K::Float}, {"FLOAT64", K::Float}, {"DOUBLE", K::Float},
      {"DOUBLE PRECISION", K::Float}, {"BOOL", K::Boolean}, {"BOOLEAN", K::Boolean}, {"TEXT", K::String},
      {"STRING", K::String}, {"BLOB", K::Bytes}, {"BYTES", K::Bytes}, {"BYTEA", K::Bytes}, {"DATE", K::Date},
      {"TIME", K::LocalTime}, {"LOCALTIME", K::LocalTime}, {"LOCAL TIME", K::LocalTime},
      {"TIME WITHOUT TIME ZONE", K::LocalTime}, {"ZONED TIME", K::Time}, {"TIME WITH TIME ZONE", K::Time},
      {"TIMESTAMP", K::LocalDateTime}, {"LOCALDATETIME", K::LocalDateTime}, {"LOCAL DATETIME", K::LocalDateTime},
      {"TIMESTAMP WITHOUT TIME ZONE", K::LocalDateTime}, {"DATETIME", K::DateTime}, {"TIMESTAMPTZ", K::DateTime},
      {"ZONED DATETIME", K::DateTime}, {"TIMESTAMP WITH TIME ZONE", K::DateTime}, {"DURATION", K::Duration},
      {"INTERVAL", K::Duration}, {"POINT", K::Point}, {"LIST", K::List}, {"ARRAY", K::List}, {"MAP", K::Map},
      {"JSON", K::Map},
  };
  for (const Plain& p : kPlain) {
    if (p.name != name) continue;
    // TEXT(10) fails here, although VARCHAR(10) is accepted below.
    if (!args.empty()) return Unexpected(query_error("type {} takes no arguments", name));
    return p.kind == K::String ? ColumnType::string() : ColumnType::of(p.kind);
  }
  if (name == "CHAR" || name == "VARCHAR" || name == "CHARACTER" || name == "CHARACTER VARYING") {
    if (args.empty()) return ColumnType::string();
    // The size test comes first, so args[0] is the sole argument. Refusing zero keeps max_chars at
    // least 1 when present.
    if (args.size() != 1 || args[0] == 0) return Unexpected(query_error("{} takes one positive length", name));
    return ColumnType::string(args[0]);
  }
  if (name == "DECIMAL" || name == "NUMERIC") {
    if (args.size() > 2) return Unexpected(query_error("DECIMAL takes (precision[, scale])"));
    // DECIMAL alone means (38, 0), and DECIMAL(5) means (5, 0).
    const std::uint32_t precision = args.empty() ? 38 : args[0];
    const std::uint32_t scale = args.size() == 2 ? args[1] : 0;
    if (precision < 1 || precision > 38) {
      return Unexpected(query_error("DECIMAL precision must be between 1 and 38, got {}", precision));
    }
    // Equality is allowed: DECIMAL(2, 2) holds fractions up to 0.99.
    if (scale > precision) {
      return Unexpected(query_error("DECIMAL scale {} is larger than its precision {}", scale, precision));
    }
    // Both numbers are at most 38 by now, so narrowing loses nothing; an unchecked 261 would turn
    // into 5.
    return ColumnType::decimal(static_cast<std::uint8_t>(precision), static_cast<std::uint8_t>(scale));
  }
  return Unexpected(query_error(
      "unknown column type {}; use INTEGER, FLOAT, DECIMAL(p, s), BOOLEAN, STRING, VARCHAR(n), BYTES, DATE, TIME, "
      "ZONED TIME, TIMESTAMP, DATETIME, DURATION, POINT, LIST or MAP",
      name));
}

EngineError column_type_mismatch_error(const ColumnType& ty, std::string_view column, const Value& value) {
  return query_error("{}: column `{}` is {}, but the value is {}", kTypeErrorCode, column, ty.render(),
                     value_kind_name(value));
}

// For Overflow the text after the column name is "decimal out of range: needs more than 38
// digits".
EngineError column_value_error(std::string_view column, DecimalError e) {
  return query_error("{}: column `{}`: {}", kTypeErrorCode, column, decimal_error_message(e));
}

}  // namespace qdb
