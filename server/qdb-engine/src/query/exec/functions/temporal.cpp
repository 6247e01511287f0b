#include "query/exec/functions/temporal.h"

#include <limits>
#include <optional>
#include <string_view>

#include "query/exec/value_compare.h"
#include "text/unicode.h"
#include "value/temporal.h"

namespace qdb::exec {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// An INTEGER field of a map; none when absent or of another kind.
std::optional<std::int64_t> int_field(const ValueMap& m, std::string_view key) {
  const Value* v = m.find(key);
  if (v == nullptr || !v->is(Value::Kind::Int)) return std::nullopt;
  return v->as_int();
}

std::int64_t int_field_or(const ValueMap& m, std::string_view key, std::int64_t fallback) {
  return int_field(m, key).value_or(fallback);
}

EngineError out_of_range(std::string_view fn) { return query_error("{}(): the value is out of range", fn); }

// The fields of a date map, checked: a month outside 1..12 or a day the
// month does not have (2024-02-30) is refused rather than rolled over, and
// the week, quarter and ordinal fields, which would select another day, are
// refused rather than ignored.
Result<std::int64_t> checked_date_days(std::string_view fn, const ValueMap& m, std::int64_t year) {
  static constexpr std::string_view kUnread[] = {"week",       "weekYear",  "weekDay",   "dayOfWeek",
                                                 "quarter",    "dayOfQuarter", "dayOfYear", "ordinalDay"};
  for (const std::string_view key : kUnread) {
    if (m.find(key) != nullptr) return Unexpected(query_error("{}() map field '{}' is not supported", fn, key));
  }
  const std::int64_t month = int_field_or(m, "month", 1);
  const std::int64_t day = int_field_or(m, "day", 1);
  if (month < 1 || month > 12) return Unexpected(query_error("{}(): month {} is out of range", fn, month));
  if (day < 1 || day > days_in_month(year, month)) {
    return Unexpected(query_error("{}(): day {} is out of range for month {} of {}", fn, day, month, year));
  }
  const auto days = days_from_civil(year, month, day);
  if (!days) return Unexpected(out_of_range(fn));
  return *days;
}

// hour, minute and second (unchecked as such) and nanosecond (0..10^9-1)
// folded into nanoseconds with checked arithmetic.
Result<std::int64_t> checked_nanos_of_day(std::string_view fn, const ValueMap& m) {
  const std::int64_t nanos = int_field_or(m, "nanosecond", 0);
  if (nanos < 0 || nanos >= kNanosPerSecond) {
    return Unexpected(query_error("{}(): nanosecond {} is out of range", fn, nanos));
  }
  std::int64_t total = nanos;
  const std::pair<std::string_view, std::int64_t> parts[] = {
      {"hour", 3'600'000'000'000}, {"minute", 60'000'000'000}, {"second", kNanosPerSecond}};
  for (const auto& [key, unit] : parts) {
    std::int64_t term = 0;
    if (__builtin_mul_overflow(int_field_or(m, key, 0), unit, &term) || __builtin_add_overflow(total, term, &total)) {
      return Unexpected(out_of_range(fn));
    }
  }
  return total;
}

// The nanosecond field of a date-time map: a negative one counts as 0, one
// of a second or more is refused (it would not fit the field, or silently
// carry).
Result<std::uint32_t> datetime_nanos(std::string_view fn, const ValueMap& m) {
  const std::int64_t n = int_field_or(m, "nanosecond", 0);
  if (n >= kNanosPerSecond) return Unexpected(query_error("{}(): nanosecond {} is out of range", fn, n));
  return static_cast<std::uint32_t>(n < 0 ? 0 : n);
}

// The seconds of the day from hour, minute and second, checked.
Result<std::int64_t> checked_seconds_of_day(std::string_view fn, const ValueMap& m) {
  std::int64_t total = 0;
  const std::pair<std::string_view, std::int64_t> parts[] = {{"hour", 3600}, {"minute", 60}, {"second", 1}};
  for (const auto& [key, unit] : parts) {
    std::int64_t term = 0;
    if (__builtin_mul_overflow(int_field_or(m, key, 0), unit, &term) || __builtin_add_overflow(total, term, &total)) {
      return Unexpected(out_of_range(fn));
    }
  }
  return total;
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The local calendar day of a date-time: floor((seconds + offset) / 86400).
std::int64_t local_days_of(const DateTimeVal& dt) {
  const __int128 local = static_cast<__int128>(dt.epoch_seconds) + dt.offset_seconds;
  __int128 q = local / 86'400;
  if (local % 86'400 < 0) --q;
  return static_cast<std::int64_t>(q);
}

EngineError not_accepted(std::string_view fn, const Value& v) {
  return query_error("{}() does not accept a {}", fn, value_type_name(v));
}

struct ZoneChoice {
  enum class Kind : std::uint8_t { None, Offset, Named } kind = Kind::None;
  std::int32_t offset = 0;
  std::optional<TzId> zone;
};

std::optional<std::int32_t> utc_or_offset(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  if (t == "UTC" || t == "utc" || t == "Z" || t == "z") return 0;
  return parse_utc_offset(t);
}

Result<ZoneChoice> zone_choice_of_text(std::string_view text) {
  if (const auto off = utc_or_offset(text)) return ZoneChoice{ZoneChoice::Kind::Offset, *off, std::nullopt};
  if (const auto zone = TzId::from_name(trim_white_space(text))) return ZoneChoice{ZoneChoice::Kind::Named, 0, zone};
  return Unexpected(query_error(
      "unknown timezone '{}' (use an offset like '+05:00'/'Z' or an IANA name like 'Europe/London')", text));
}

Result<std::int32_t> offset_of_text(std::string_view text) {
  if (const auto off = utc_or_offset(text)) return *off;
  return Unexpected(query_error("unsupported timezone '{}' (use an offset like '+05:00' or 'Z')", text));
}

Result<Value> datetime_from_map(const ValueMap& m) {
  constexpr std::string_view fn = "datetime";
  ZoneChoice zone;
  if (const Value* tz = m.find("timezone"); tz != nullptr && tz->is(Value::Kind::String)) {
    zone = QDB_TRY(zone_choice_of_text(tz->as_string()));
  }
  if (const Value* dt = m.find("datetime"); dt != nullptr && dt->is(Value::Kind::DateTime)) {
    const DateTimeVal& src = dt->as_datetime();
    switch (zone.kind) {
      case ZoneChoice::Kind::None: return *dt;
      case ZoneChoice::Kind::Offset:
        return Value::datetime(DateTimeVal{src.epoch_seconds, src.nanos, zone.offset, std::nullopt});
      case ZoneChoice::Kind::Named: return Value::datetime(src.with_zone(*zone.zone));
    }
  }
  std::optional<std::pair<std::int64_t, std::uint32_t>> instant;
  if (const auto s = int_field(m, "epochSeconds")) {
    instant = {*s, QDB_TRY(datetime_nanos(fn, m))};
  } else if (const auto ms = int_field(m, "epochMillis")) {
    const std::int64_t sec = floor_div(*ms, 1000);
    instant = {sec, static_cast<std::uint32_t>((*ms - sec * 1000) * 1'000'000)};
  }
  if (instant) {
    switch (zone.kind) {
      case ZoneChoice::Kind::None:
        return Value::datetime(DateTimeVal{instant->first, instant->second, 0, std::nullopt});
      case ZoneChoice::Kind::Offset:
        return Value::datetime(DateTimeVal{instant->first, instant->second, zone.offset, std::nullopt});
      case ZoneChoice::Kind::Named: {
        const auto d = DateTimeVal::from_instant_in_zone(instant->first, instant->second, *zone.zone);
        if (!d) return Unexpected(out_of_range(fn));
        return Value::datetime(*d);
      }
    }
  }
  if (const auto year = int_field(m, "year")) {
    const std::int64_t days = QDB_TRY(checked_date_days(fn, m, *year));
    const CivilDate date = civil_from_days(days);
    const std::uint32_t nanos = QDB_TRY(datetime_nanos(fn, m));
    const std::int64_t hour = int_field_or(m, "hour", 0);
    const std::int64_t minute = int_field_or(m, "minute", 0);
    const std::int64_t second = int_field_or(m, "second", 0);
    QDB_TRY(checked_seconds_of_day(fn, m));
    const auto d = zone.kind == ZoneChoice::Kind::Named
                       ? DateTimeVal::from_civil_zone(date.year, date.month, date.day, hour, minute, second, nanos,
                                                      *zone.zone)
                       : DateTimeVal::from_civil_offset(date.year, date.month, date.day, hour, minute, second, nanos,
                                                        zone.offset);
    if (!d) return Unexpected(out_of_range(fn));
    return Value::datetime(*d);
  }
  return Unexpected(EngineError::query(
      "datetime() map must give a 'year', an 'epochSeconds'/'epochMillis', or a 'datetime' to re-zone"));
}

}  // namespace

Result<Value> make_date(const Value& arg) {
  switch (arg.kind()) {
    case Value::Kind::Null: return Value();
    case Value::Kind::String: {
      if (const auto days = parse_date_text(arg.as_string())) return Value::date(DateVal{*days});
      if (const auto dt = parse_datetime_text(arg.as_string())) return Value::date(DateVal{local_days_of(*dt)});
      return Value();
    }
    case Value::Kind::Map: {
      const ValueMap& m = arg.as_map();
      const auto year = int_field(m, "year");
      if (!year) return Unexpected(EngineError::query("date() map needs a 'year'"));
      return Value::date(DateVal{QDB_TRY(checked_date_days("date", m, *year))});
    }
    case Value::Kind::Date: return arg;
    case Value::Kind::DateTime: return Value::date(DateVal{local_days_of(arg.as_datetime())});
    case Value::Kind::LocalDateTime: return Value::date(DateVal{floor_div(arg.as_local_datetime().epoch_seconds, 86'400)});
    default: return Unexpected(not_accepted("date", arg));
  }
}

Result<Value> make_time(const Value& arg) {
  switch (arg.kind()) {
    case Value::Kind::Null: return Value();
    case Value::Kind::String: {
      const auto split = split_offset_suffix(trim_white_space(arg.as_string()));
      if (!split) return Value();
      const auto t = parse_time_text(split->time);
      if (!t) return Value();
      return Value::time(TimeVal{t->nanos_of_day(), split->offset_seconds});
    }
    case Value::Kind::Map: {
      const ValueMap& m = arg.as_map();
      std::int32_t offset = 0;
      if (const Value* tz = m.find("timezone"); tz != nullptr && tz->is(Value::Kind::String)) {
        offset = QDB_TRY(offset_of_text(tz->as_string()));
      }
      return Value::time(TimeVal{QDB_TRY(checked_nanos_of_day("time", m)), offset});
    }
    case Value::Kind::Time: return arg;
    default: return Unexpected(not_accepted("time", arg));
  }
}

Result<Value> make_localtime(const Value& arg) {
  switch (arg.kind()) {
    case Value::Kind::Null: return Value();
    case Value::Kind::String: {
      const auto t = parse_time_text(trim_white_space(arg.as_string()));
      return t ? Value::local_time(LocalTimeVal{t->nanos_of_day()}) : Value();
    }
    case Value::Kind::Map: return Value::local_time(LocalTimeVal{QDB_TRY(checked_nanos_of_day("localtime", arg.as_map()))});
    case Value::Kind::LocalTime: return arg;
    default: return Unexpected(not_accepted("localtime", arg));
  }
}

Result<Value> make_localdatetime(const Value& arg) {
  constexpr std::string_view fn = "localdatetime";
  switch (arg.kind()) {
    case Value::Kind::Null: return Value();
    case Value::Kind::String: {
      const auto t = parse_local_datetime_text(arg.as_string());
      return t ? Value::local_datetime(*t) : Value();
    }
    case Value::Kind::Map: {
      const ValueMap& m = arg.as_map();
      const auto year = int_field(m, "year");
      if (!year) return Unexpected(EngineError::query("localdatetime() map needs a 'year'"));
      const std::int64_t days = QDB_TRY(checked_date_days(fn, m, *year));
      const std::int64_t in_day = QDB_TRY(checked_seconds_of_day(fn, m));
      const std::uint32_t nanos = QDB_TRY(datetime_nanos(fn, m));
      std::int64_t seconds = 0;
      if (__builtin_mul_overflow(days, 86'400, &seconds) || __builtin_add_overflow(seconds, in_day, &seconds)) {
        return Unexpected(out_of_range(fn));
      }
      return Value::local_datetime(LocalDateTimeVal{seconds, nanos});
    }
    case Value::Kind::LocalDateTime: return arg;
    default: return Unexpected(not_accepted(fn, arg));
  }
}

Result<Value> make_datetime(const Value& arg) {
  switch (arg.kind()) {
    case Value::Kind::Null: return Value();
    case Value::Kind::String: {
      const auto t = parse_datetime_text(arg.as_string());
      return t ? Value::datetime(*t) : Value();
    }
    case Value::Kind::Map: return datetime_from_map(arg.as_map());
    case Value::Kind::DateTime: return arg;
    default: return Unexpected(not_accepted("datetime", arg));
  }
}

Result<Value> make_duration(const Value& arg) {
  switch (arg.kind()) {
    case Value::Kind::Null: return Value();
    case Value::Kind::String: {
      const auto d = parse_duration_text(arg.as_string());
      return d ? Value::duration(*d) : Value();
    }
    case Value::Kind::Duration: return arg;
    case Value::Kind::Map: break;
    default: return Unexpected(not_accepted("duration", arg));
  }
  const ValueMap& m = arg.as_map();
  // Each component a checked sum of its fields times their units.
  const auto sum = [&](std::initializer_list<std::pair<std::string_view, std::int64_t>> parts) -> Result<std::int64_t> {
    std::int64_t total = 0;
    for (const auto& [key, unit] : parts) {
      std::int64_t term = 0;
      if (__builtin_mul_overflow(int_field_or(m, key, 0), unit, &term) ||
          __builtin_add_overflow(total, term, &total)) {
        return Unexpected(query_error("duration(): '{}' is out of range", key));
      }
    }
    return total;
  };
  const std::int64_t months = QDB_TRY(sum({{"years", 12}, {"quarters", 3}, {"months", 1}}));
  const std::int64_t days = QDB_TRY(sum({{"weeks", 7}, {"days", 1}}));
  std::int64_t seconds = QDB_TRY(sum({{"hours", 3600}, {"minutes", 60}, {"seconds", 1}}));
  const std::int64_t sub = QDB_TRY(sum({{"milliseconds", 1'000'000}, {"microseconds", 1000}, {"nanoseconds", 1}}));
  if (__builtin_add_overflow(seconds, sub / kNanosPerSecond, &seconds)) {
    return Unexpected(EngineError::query("duration(): 'seconds' is out of range"));
  }
  return Value::duration(DurationVal{months, days, seconds, static_cast<std::int32_t>(sub % kNanosPerSecond)});
}

Result<Value> truncate_temporal(TruncKind kind, const std::vector<Value>& args) {
  if (args.size() < 2 || args.size() > 3) return Unexpected(EngineError::query("truncate() takes 2 or 3 arguments"));
  const Value& unit_v = args[0];
  if (unit_v.is_null()) return Value();
  if (!unit_v.is(Value::Kind::String)) {
    return Unexpected(query_error("truncate() unit must be a string, got {}", value_type_name(unit_v)));
  }
  std::string unit(unit_v.as_string());
  for (char& c : unit) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  const Value& v = args[1];
  if (v.is_null()) return Value();
  CivilDateTime f;
  std::uint32_t nanos = 0;
  std::int32_t offset = 0;
  std::optional<TzId> zone;
  switch (v.kind()) {
    case Value::Kind::DateTime: {
      const DateTimeVal& dt = v.as_datetime();
      f = dt.to_civil();
      nanos = dt.nanos;
      offset = dt.offset_seconds;
      zone = dt.zone;
      break;
    }
    case Value::Kind::Date: {
      const CivilDate d = civil_from_days(v.as_date().days);
      f = CivilDateTime{d.year, d.month, d.day, 0, 0, 0};
      break;
    }
    case Value::Kind::LocalDateTime:
      f = civil_from_epoch_seconds(v.as_local_datetime().epoch_seconds);
      nanos = v.as_local_datetime().nanos;
      break;
    default: return Unexpected(query_error("truncate() expects a temporal value, got {}", value_type_name(v)));
  }
  // How far down the fields are cut: 0 keeps all, larger cuts more.
  enum Level { KeepMicro, KeepMilli, KeepSecond, KeepMinute, KeepHour, KeepDay, ToMonth, ToYear };
  Level level;
  if (unit == "millennium" || unit == "century" || unit == "decade") {
    const std::int64_t step = unit == "millennium" ? 1000 : unit == "century" ? 100 : 10;
    f.year = floor_div(f.year, step) * step;
    level = ToYear;
  } else if (unit == "year" || unit == "weekyear") {
    level = ToYear;
  } else if (unit == "quarter") {
    f.month = (f.month - 1) / 3 * 3 + 1;
    level = ToMonth;
  } else if (unit == "month") {
    level = ToMonth;
  } else if (unit == "week") {
    const auto days = days_from_civil(f.year, f.month, f.day);
    if (!days) return Unexpected(out_of_range("truncate"));
    const std::int64_t d = *days;
    const std::int64_t back = ((d + 3) % 7 + 7) % 7;
    const CivilDate monday = civil_from_days(d - back);
    f.year = monday.year, f.month = monday.month, f.day = monday.day;
    level = KeepDay;
  } else if (unit == "day") {
    level = KeepDay;
  } else if (unit == "hour") {
    level = KeepHour;
  } else if (unit == "minute") {
    level = KeepMinute;
  } else if (unit == "second") {
    level = KeepSecond;
  } else if (unit == "millisecond") {
    level = KeepMilli;
  } else if (unit == "microsecond") {
    level = KeepMicro;
  } else {
    return Unexpected(query_error(
        "truncate(): unknown unit `{}` (expected one of year, quarter, month, week, day, hour, minute, second, \u2026)",
        unit));
  }
  if (level == KeepMicro) nanos = nanos / 1000 * 1000;
  if (level == KeepMilli) nanos = nanos / 1'000'000 * 1'000'000;
  if (level >= KeepSecond) nanos = 0;
  if (level >= KeepMinute) f.second = 0;
  if (level >= KeepHour) f.minute = 0;
  if (level >= KeepDay) f.hour = 0;
  if (level >= ToMonth) f.day = 1;
  if (level >= ToYear) f.month = 1;
  switch (kind) {
    case TruncKind::Date: {
      const auto days = days_from_civil(f.year, f.month, f.day);
      if (!days) return Unexpected(out_of_range("truncate"));
      return Value::date(DateVal{*days});
    }
    case TruncKind::DateTime: {
      const auto d = zone ? DateTimeVal::from_civil_zone(f.year, f.month, f.day, f.hour, f.minute, f.second, nanos, *zone)
                          : DateTimeVal::from_civil_offset(f.year, f.month, f.day, f.hour, f.minute, f.second, nanos,
                                                           offset);
      if (!d) return Unexpected(out_of_range("truncate"));
      return Value::datetime(*d);
    }
    case TruncKind::LocalDateTime: {
      const auto s = epoch_seconds_from_civil(f.year, f.month, f.day, f.hour, f.minute, f.second);
      if (!s) return Unexpected(out_of_range("truncate"));
      return Value::local_datetime(LocalDateTimeVal{*s, nanos});
    }
  }
  return Value();
}

}  // namespace qdb::exec
