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
  return "UNKNOWN";
}

EngineError column_type_mismatch_error(const ColumnType& ty, std::string_view column, const Value& value) {
  return query_error("{}: column `{}` is {}, but the value is {}", kTypeErrorCode, column, ty.render(),
                     value_kind_name(value));
}

EngineError column_value_error(std::string_view column, DecimalError e) {
  return query_error("{}: column `{}`: {}", kTypeErrorCode, column, decimal_error_message(e));
}

}  // namespace qdb
