/*
 * Turns runtime values into the forms SQL asks for and words the error when one does not fit. A
 * cast enters at sql_cast, which rebuilds the target type from its arguments and settles NULL;
 * cast_to then branches on the target type first and the value's kind second. String casts and
 * text arguments share sql_value_text, so a value reads the same in both. sql_rows_source stands
 * apart: it reports the columns a value offers to FROM, which sql_exec.cpp records in a plan and
 * later compares to decide whether the plan still fits.
 */
#include "query/sql/sql_convert.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <vector>

#include "store/table_store.h"
#include "table/table_value.h"
#include "text/unicode.h"
#include "util/ascii.h"
#include "value/column_type.h"
#include "value/decimal/decimal_value.h"
#include "value/float_text.h"
#include "value/table_schema.h"

namespace qdb {
namespace {

using K = Value::Kind;

// Below 2^63 with room: a float this close to the limit may round past it.
constexpr double kCastIntLimit = 9.2e18;

// A string as itself, as the message names it; other values by their text.
std::string shown(const Value& v) { return v.is(K::String) ? std::string(v.as_string()) : v.to_text(); }

EngineError cast_failed(const Value& v, const ColumnType& ty) {
  return query_error("{}: cannot cast {} {} to {}", kSqlCastFailedCode, sql_type_name(v), shown(v), ty.render());
}

std::optional<std::int64_t> float_to_int(double f) {
  if (!std::isfinite(f) || std::fabs(f) >= kCastIntLimit) return std::nullopt;
  return static_cast<std::int64_t>(std::trunc(f));
}

Result<Value> cast_to(const Value& v, const ColumnType& ty) {
  // Reports v as it came in, even after a branch has parsed it into something else. Each refusal
  // in this function goes through here, so errors from inner checks are replaced by the one cast
  // message.
  const auto fail = [&] { return Unexpected(cast_failed(v, ty)); };
  switch (ty.kind) {
    case ColumnType::Kind::Integer: {
      switch (v.kind()) {
        case K::Bool: return Value::integer(v.as_bool() ? 1 : 0);
        case K::Int: return v;
        case K::Float: {
          if (auto i = float_to_int(v.as_float())) return Value::integer(*i);
          return fail();
        }
        case K::String: {
          const std::string_view t = trim_white_space(v.as_string());
          // Integer text is tried before float text to keep all 64 bits: "9223372036854775807" is
          // exact here, while as a double it would round to 2^63 and be refused. Text such as
          // "3.9" fails this step, is read as a float below and gives 3.
          if (auto i = parse_integer_text(t)) return Value::integer(*i);
          if (auto f = parse_float_text(t)) {
            if (auto i = float_to_int(*f)) return Value::integer(*i);
          }
          return fail();
        }
        case K::Decimal: {
          const DecimalVal d = v.as_decimal();
          if (auto i = DecimalVal::to_i64(d.coef, d.scale)) return Value::integer(*i);
          return fail();
        }
        default: return fail();
      }
    }
    case ColumnType::Kind::Float: {
      switch (v.kind()) {
        case K::Bool: return Value::float64(v.as_bool() ? 1.0 : 0.0);
        // Integers beyond 2^53 in magnitude may round to a neighbouring double.
        case K::Int: return Value::float64(static_cast<double>(v.as_int()));
        case K::Float: return v;
        case K::String: {
          // The one float reader: locale-free, no hex, like toFloat.
          if (auto f = parse_float_text(v.as_string())) return Value::float64(*f);
          return fail();
        }
        case K::Decimal: return Value::float64(v.as_decimal().to_f64());
        default: return fail();
      }
    }
    case ColumnType::Kind::Decimal: {
      // Strings are parsed to a decimal first, then every admitted kind goes through
      // check_typed_column_value, which applies the target type's own limits. Booleans are refused
      // here, unlike in the integer and float casts.
      Value number = v;
      if (v.is(K::String)) {
        auto d = DecimalVal::parse(trim_white_space(v.as_string()));
        if (!d) return fail();
        number = Value::decimal(*d);
      } else if (!v.is(K::Int) && !v.is(K::Float) && !v.is(K::Decimal)) {
        return fail();
      }
      auto fitted = check_typed_column_value(ty, "CAST", number);
      if (!fitted) return fail();
      return std::move(*fitted);
    }
    case ColumnType::Kind::Boolean: {
      switch (v.kind()) {
        case K::Bool: return v;
        case K::Int: return Value::boolean(v.as_int() != 0);
        // NaN compares unequal to 0.0 and so becomes true; -0.0 becomes false.
        case K::Float: return Value::boolean(v.as_float() != 0.0);
        case K::String: {
          // Only the listed words count, after trimming and lowercasing: " Yes " is true, but "2"
          // fails although the integer 2 casts to true.
          const std::string t = ascii_lower(trim_white_space(v.as_string()));
          static constexpr std::string_view kTrue[] = {"1", "t", "y", "yes", "on", "true"};
          static constexpr std::string_view kFalse[] = {"0", "f", "n", "no", "off", "false"};
          for (std::string_view w : kTrue) {
            if (t == w) return Value::boolean(true);
          }
          for (std::string_view w : kFalse) {
            if (t == w) return Value::boolean(false);
          }
          return fail();
        }
        default: return fail();
      }
    }
    case ColumnType::Kind::String: {
      // The dereference relies on v not being NULL, the one kind without a text; sql_cast returns
      // for NULL before it gets here.
      std::string text = *sql_value_text(v);
      if (ty.max_chars) {
        std::size_t chars = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
          // Continuation bytes of UTF-8 (10xxxxxx) are not counted, so the limit is in code points
          // and the cut lands on the first byte of a character. With a limit of 2, "aéb" is four
          // bytes: a and é are counted, the second byte of é is skipped, and b at index 3 cuts the
          // text to "aé". Longer text is shortened, not refused.
          if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
          if (chars == *ty.max_chars) {
            text.resize(i);
            break;
          }
          ++chars;
        }
      }
      return Value::string(text);
    }
    default: {
      auto same = check_typed_column_value(ty, "CAST", v);
      if (!same) return fail();
      return std::move(*same);
    }
  }
}

}  // namespace

// The views point at string literals, so they stay valid after v is gone.
std::string_view sql_type_name(const Value& v) {
  switch (v.kind()) {
    case K::Null: return "NULL";
    case K::Bool: return "BOOLEAN";
    case K::Int: return "INTEGER";
    case K::Float: return "FLOAT";
    case K::String: return "STRING";
    case K::Bytes: return "BYTES";
    case K::List: return "LIST";
    case K::Map: return "MAP";
    case K::Point: return "POINT";
    case K::Spatial: return v.as_spatial().domain == SpatialDomain::Geography ? "GEOGRAPHY" : "GEOMETRY";
    case K::DateTime: return "DATETIME";
    case K::Date: return "DATE";
    case K::LocalTime: return "LOCALTIME";
    case K::Time: return "TIME";
    case K::LocalDateTime: return "LOCALDATETIME";
    case K::Duration: return "DURATION";
    case K::Decimal: return "DECIMAL";
    case K::Table: return "TABLE";
  }
  return "NULL";
}

std::optional<std::string> sql_value_text(const Value& v) {
  switch (v.kind()) {
    case K::Null: return std::nullopt;
    case K::Bool: return std::string(v.as_bool() ? "true" : "false");
    case K::Int: return std::to_string(v.as_int());
    case K::Float: return float_text(v.as_float());
    case K::String: return std::string(v.as_string());
    case K::Decimal: return v.as_decimal().to_text();
    default: {
      // The bound is the largest size_t, so it never limits the text and the result of the call
      // can be dropped.
      std::string out;
      (void)v.plain_text_within(out, SIZE_MAX);
      return out;
    }
  }
}

Result<> sql_check_arity(std::string_view name, std::size_t given, std::size_t min, std::optional<std::size_t> max) {
  if (given >= min && (!max || given <= *max)) return {};
  std::string want;
  // An exact count is worded as one number. With min 1 and max 3, four arguments give "takes 1 to
  // 3 argument(s), got 4".
  if (max && *max == min) {
    want = std::to_string(min);
  } else if (!max) {
    want = fmt::format("at least {}", min);
  } else {
    want = fmt::format("{} to {}", min, *max);
  }
  return Unexpected(query_error("{}(): takes {} argument(s), got {}", name, want, given));
}

// The two layers differ in meaning: an empty optional is a NULL argument for the caller to handle,
// while the error is a wrong type. Booleans count as a wrong type here.
Result<std::optional<double>> sql_number_arg(std::string_view name, const Value& v) {
  switch (v.kind()) {
    case K::Null: return std::optional<double>();
    case K::Int: return std::optional<double>(static_cast<double>(v.as_int()));
    case K::Float: return std::optional<double>(v.as_float());
    case K::Decimal: return std::optional<double>(v.as_decimal().to_f64());
    default: return Unexpected(query_error("{}(): expects a number, not a {}", name, sql_type_name(v)));
  }
}

// Lists, temporal values and other kinds do have a text in sql_value_text, but are refused here
// instead of being turned into strings silently.
Result<std::optional<std::string>> sql_text_arg(std::string_view name, const Value& v) {
  switch (v.kind()) {
    case K::Null:
    case K::String:
    case K::Bool:
    case K::Int:
    case K::Float:
    case K::Decimal: return sql_value_text(v);
    default: return Unexpected(query_error("{}(): expects a string, not a {}", name, sql_type_name(v)));
  }
}

std::optional<std::int64_t> parse_integer_text(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  // Catches both empty text and a lone sign.
  if (i == text.size()) return std::nullopt;
  // Checking the digits here is what keeps a second sign out: "+-5" would otherwise reach
  // from_chars as "-5" and be accepted. Blanks fail too, so callers trim first.
  for (std::size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return std::nullopt;
  }
  // Read as the magnitude with its sign, so the smallest value fits.
  std::string signed_digits = negative ? "-" : "";
  signed_digits.append(text.substr(i));
  std::int64_t out = 0;
  const auto r = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), out);
  // Overflow shows up in ec: "-9223372036854775808" is read, "9223372036854775808" gives none.
  if (r.ec != std::errc() || r.ptr != signed_digits.data() + signed_digits.size()) return std::nullopt;
  return out;
}

Result<Value> sql_cast(std::span<const Value> args) {
  if (args.size() < 2 || !args[1].is(K::String)) return Unexpected(query_error("cast(): missing type"));
  std::vector<std::string> words;
  const std::string_view text = args[1].as_string();
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t j = text.find(' ', i);
    const std::size_t end = j == std::string_view::npos ? text.size() : j;
    // Runs of blanks produce no empty words: in "a  b" the second blank gives end == i and is
    // skipped.
    if (end > i) words.emplace_back(text.substr(i, end - i));
    i = end + 1;
  }
  std::vector<std::uint32_t> numbers;
  for (std::size_t k = 2; k < args.size(); ++k) {
    const Value& n = args[k];
    // Anything but an integer from 0 to 2^32-1 becomes 0 instead of being left out, so the numbers
    // after it keep their positions.
    numbers.push_back(n.is(K::Int) && n.as_int() >= 0 && n.as_int() <= 0xFFFFFFFFll
                          ? static_cast<std::uint32_t>(n.as_int())
                          : 0);
  }
  const ColumnType ty = QDB_TRY(parse_column_type(words, numbers));
  // Tested after the type is parsed, so a malformed type is an error even when the value is NULL.
  if (args[0].is(K::Null)) return Value::null();
  return cast_to(args[0], ty);
}

Result<SourceShape> sql_rows_source(const Value& v, const TableStore* tables) {
  switch (v.kind()) {
    case K::Null: return SourceShape{SourceShape::Unknown{}};
    case K::List: {
      const auto items = v.as_list();
      if (items.empty()) return SourceShape{SourceShape::Unknown{}};
      // Only the first item decides the columns; the later ones are not looked at.
      if (!items[0].is(K::Map)) {
        return Unexpected(query_error("SQL: FROM needs a table or a list of maps, but the list holds {}",
                                      sql_type_name(items[0])));
      }
      std::vector<std::string> keys;
      // Keys keep the map's order, and shape_still in sql_exec.cpp compares them in that order, so
      // a different order makes a cached plan stale.
      for (const MapEntry& e : items[0].as_map()) keys.emplace_back(e.key);
      return SourceShape{SourceShape::Keys{std::move(keys)}};
    }
    case K::Table: {
      const TableVal& t = v.as_table();
      std::shared_ptr<const TableSchema> schema;
      std::optional<std::uint32_t> number;
      // A defined table carries its schema and needs no store. The null test has to stay between
      // this branch and the next ones, which dereference tables.
      if (const auto* d = std::get_if<DefinedTable>(&t.form)) {
        schema = d->schema;
      } else if (tables == nullptr) {
        return Unexpected(query_error("SQL: no table store to read {} from", t.to_text()));
      } else if (const auto* s = std::get_if<StoredTable>(&t.form)) {
        auto record = QDB_TRY(tables->table_by_id(s->id));
        if (!record) return Unexpected(query_error("table {} does not exist", s->id));
        ResolvedTable resolved = QDB_TRY(tables->stored_table(s->id, *record));
        schema = resolved.schema;
        // Only a stored table records a schema number; for the other two forms it stays empty.
        number = resolved.schema_number;
      } else {
        const auto& typed = std::get<TypedTable>(t.form);
        const TableTypeEntry* entry = tables->table_type_by_name(typed.name);
        if (entry == nullptr) return Unexpected(query_error("there is no table type `{}`", typed.name));
        schema = QDB_TRY(tables->schema_by_number(entry->schema));
      }
      std::vector<std::string> columns;
      for (const Column& c : schema->user_columns()) columns.push_back(c.name);
      return SourceShape{SourceShape::Table{number, std::move(columns)}};
    }
    default:
      return Unexpected(query_error("SQL: FROM needs a table or a list of maps, not {}", sql_type_name(v)));
  }
}

}  // namespace qdb
