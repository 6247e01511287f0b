// column_type.h: the declared type of a table column, a small value copied
// freely, and the errors that name it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "value/decimal/decimal.h"
#include "util/error.h"

namespace qdb {

class Value;

struct ColumnType {
  enum class Kind : std::uint8_t {
    Integer = 1,
    Float,
    Decimal,
    Boolean,
    String,
    Bytes,
    Date,
    LocalTime,
    Time,
    LocalDateTime,
    DateTime,
    Duration,
    Point,
    List,
    Map,
  };

  Kind kind = Kind::Integer;
  std::uint8_t precision = 0;              // Decimal: 1..38
  std::uint8_t scale = 0;                  // Decimal: 0..precision
  std::optional<std::uint32_t> max_chars;  // String: at least 1 when present

  static ColumnType of(Kind k) { return ColumnType{k, 0, 0, std::nullopt}; }
  static ColumnType decimal(std::uint8_t precision, std::uint8_t scale) {
    return ColumnType{Kind::Decimal, precision, scale, std::nullopt};
  }
  static ColumnType string(std::optional<std::uint32_t> max_chars = std::nullopt) {
    return ColumnType{Kind::String, 0, 0, max_chars};
  }

  // The SQL spelling: INTEGER, "DECIMAL(5, 2)", "VARCHAR(10)", LOCAL TIME...
  std::string render() const;

  bool operator==(const ColumnType&) const = default;
};

// A type as written in DDL: its name as words (matched in ASCII upper case,
// joined by one blank) and the numbers in parentheses after it. Query errors.
Result<ColumnType> parse_column_type(std::span<const std::string> words, std::span<const std::uint32_t> args);

// The status text that begins every column type error.
inline constexpr std::string_view kTypeErrorCode = "Quarvel.ClientError.Statement.TypeError";

// "{code}: column `{name}` is {type}, but the value is {kind}"
EngineError column_type_mismatch_error(const ColumnType& ty, std::string_view column, const Value& value);
// "{code}: column `{name}`: {decimal error}"
EngineError column_value_error(std::string_view column, DecimalError e);

}  // namespace qdb
