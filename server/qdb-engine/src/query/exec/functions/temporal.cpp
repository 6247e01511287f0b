#include "query/exec/functions/temporal.h"

#include <limits>
#include <optional>
#include <string_view>

#include "query/exec/functions/clock_random.h"
#include "query/exec/value_compare.h"
#include "text/unicode.h"
#include "value/temporal.h"

namespace qdb::exec {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kNanosPerDay = 86'400 * kNanosPerSecond;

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

// ---- the fields a map may take from another temporal value ----

// The calendar date of a value that has one: a DATE, the local date of a
// DATETIME, the date of a LOCALDATETIME.
std::optional<std::int64_t> days_of(const Value& v);

// The time of day of a value that has one, and the offset or zone it was
// read in (a TIME or DATETIME) so that a new zone can convert it.
struct BaseTime {
  std::int64_t hour = 0;
  std::int64_t minute = 0;
  std::int64_t second = 0;
  std::int64_t nanos = 0;
  std::optional<std::int32_t> offset;
  std::optional<TzId> zone;
};

BaseTime split_nanos_of_day(std::int64_t nanos_of_day) {
  std::int64_t n = nanos_of_day % kNanosPerDay;
  if (n < 0) n += kNanosPerDay;
  const std::int64_t s = n / kNanosPerSecond;
  return BaseTime{s / 3600, s % 3600 / 60, s % 60, n % kNanosPerSecond, std::nullopt, std::nullopt};
}

std::optional<BaseTime> time_of(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::LocalTime: return split_nanos_of_day(v.as_local_time().nanos_of_day);
    case Value::Kind::Time: {
      BaseTime t = split_nanos_of_day(v.as_time().nanos_of_day);
      t.offset = v.as_time().offset_seconds;
      return t;
    }
    case Value::Kind::LocalDateTime: {
      const CivilDateTime c = civil_from_epoch_seconds(v.as_local_datetime().epoch_seconds);
      return BaseTime{c.hour, c.minute, c.second, v.as_local_datetime().nanos, std::nullopt, std::nullopt};
    }
    case Value::Kind::DateTime: {
      const DateTimeVal& dt = v.as_datetime();
      const CivilDateTime c = dt.to_civil();
      return BaseTime{c.hour, c.minute, c.second, dt.nanos, dt.offset_seconds, dt.zone};
    }
    default: return std::nullopt;
  }
}

// A map entry that is a temporal value with a date (or time); an entry of
// another kind counts as absent, like a numeric field that is no INTEGER.
std::optional<std::int64_t> base_days(const ValueMap& m, std::string_view key) {
  const Value* v = m.find(key);
  return v == nullptr ? std::nullopt : days_of(*v);
}

std::optional<BaseTime> base_time(const ValueMap& m, std::string_view key) {
  const Value* v = m.find(key);
  return v == nullptr ? std::nullopt : time_of(*v);
}

// ---- the date of a map ----

std::int64_t weekday_of(std::int64_t days) { return (days % 7 + 7 + 3) % 7 + 1; }  // Monday 1

struct WeekDate {
  std::int64_t week_year;
  std::int64_t week;
};

std::optional<WeekDate> week_date_of(std::int64_t days) {
  // The week belongs to the year of its Thursday.
  std::int64_t thursday;
  if (__builtin_add_overflow(days, 4 - weekday_of(days), &thursday)) return std::nullopt;
  const std::int64_t year = civil_from_days(thursday).year;
  const auto jan1 = days_from_civil(year, 1, 1);
  if (!jan1) return std::nullopt;
  return WeekDate{year, (thursday - *jan1) / 7 + 1};
}

bool is_leap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The day count a map selects, by calendar fields (year, month, day), by
// week (year as the week-based year, week, dayOfWeek), by quarter (year,
// quarter, dayOfQuarter) or by ordinal day (year, ordinalDay). A base date
// (the map's `date`) supplies what the map leaves out; without it the year
// is required and the other fields default to the first. Fields are checked:
// a month outside 1..12 or a day the month lacks (2024-02-30) is refused
// rather than rolled over. None when the map names no date at all.
Result<std::optional<std::int64_t>> map_days(std::string_view fn, const ValueMap& m,
                                              std::optional<std::int64_t> base) {
  const auto year = int_field(m, "year");
  if (!year && !base) return std::optional<std::int64_t>();
  enum class Form { Calendar, Week, Quarter, Ordinal };
  struct Keyed {
    std::string_view key;
    Form form;
  };
  static constexpr Keyed kKeys[] = {
      {"month", Form::Calendar},     {"day", Form::Calendar},       {"week", Form::Week},
      {"dayOfWeek", Form::Week},     {"weekDay", Form::Week},       {"quarter", Form::Quarter},
      {"dayOfQuarter", Form::Quarter}, {"ordinalDay", Form::Ordinal}, {"dayOfYear", Form::Ordinal},
  };
  std::optional<Keyed> first;
  for (const Keyed& k : kKeys) {
    if (!int_field(m, k.key)) continue;
    if (first && first->form != k.form) {
      return Unexpected(query_error("{}() map cannot combine '{}' with '{}'", fn, first->key, k.key));
    }
    if (!first) first = k;
  }
  const Form form = first ? first->form : Form::Calendar;
  // Without a base the year is given and every other field defaults to the first.
  const bool has_base = base.has_value();
  const std::int64_t base_day = base.value_or(0);
  const CivilDate b = has_base ? civil_from_days(base_day) : CivilDate{*year, 1, 1};
  const std::int64_t y = year.value_or(b.year);

  std::optional<std::int64_t> days;
  switch (form) {
    case Form::Calendar: {
      const std::int64_t month = int_field_or(m, "month", b.month);
      const std::int64_t day = int_field_or(m, "day", b.day);
      if (month < 1 || month > 12) return Unexpected(query_error("{}(): month {} is out of range", fn, month));
      if (day < 1 || day > days_in_month(y, month)) {
        return Unexpected(query_error("{}(): day {} is out of range for month {} of {}", fn, day, month, y));
      }
      days = days_from_civil(y, month, day);
      break;
    }
    case Form::Week: {
      WeekDate bw{y, 1};
      if (has_base) {
        const auto w = week_date_of(base_day);
        if (!w) return Unexpected(out_of_range(fn));
        bw = *w;
      }
      // Given with a week, the year is the week-based year.
      const std::int64_t wy = year.value_or(bw.week_year);
      const std::int64_t week = int_field_or(m, "week", bw.week);
      const auto dow_field = int_field(m, "dayOfWeek") ? int_field(m, "dayOfWeek") : int_field(m, "weekDay");
      const std::int64_t dow = dow_field.value_or(has_base ? weekday_of(base_day) : 1);
      if (dow < 1 || dow > 7) return Unexpected(query_error("{}(): dayOfWeek {} is out of range", fn, dow));
      days = days_from_week_date(wy, week, dow);
      // Week 53 exists in some years only; other failures are overflow.
      if (!days && (week < 1 || week > 52)) {
        return Unexpected(query_error("{}(): week {} is out of range for {}", fn, week, wy));
      }
      break;
    }
    case Form::Quarter: {
      const std::int64_t bq = (b.month - 1) / 3 + 1;
      const std::int64_t quarter = int_field_or(m, "quarter", bq);
      if (quarter < 1 || quarter > 4) return Unexpected(query_error("{}(): quarter {} is out of range", fn, quarter));
      const auto first_day = days_from_civil(y, 3 * (quarter - 1) + 1, 1);
      const auto next = quarter == 4 ? days_from_civil(y + 1, 1, 1) : days_from_civil(y, 3 * quarter + 1, 1);
      if (!first_day || !next) return Unexpected(out_of_range(fn));
      std::int64_t bd = 1;
      if (has_base) {
        const auto bq_first = days_from_civil(b.year, 3 * (bq - 1) + 1, 1);
        if (bq_first) bd = base_day - *bq_first + 1;
      }
      const std::int64_t day = int_field_or(m, "dayOfQuarter", bd);
      if (day < 1 || day > *next - *first_day) {
        return Unexpected(query_error("{}(): dayOfQuarter {} is out of range for quarter {} of {}", fn, day, quarter, y));
      }
      days = *first_day + day - 1;
      break;
    }
    case Form::Ordinal: {
      std::int64_t bd = 1;
      if (has_base) {
        const auto jan1 = days_from_civil(b.year, 1, 1);
        if (jan1) bd = base_day - *jan1 + 1;
      }
      const auto field = int_field(m, "ordinalDay") ? int_field(m, "ordinalDay") : int_field(m, "dayOfYear");
      const std::int64_t day = field ? *field : bd;
      if (day < 1 || day > (is_leap(y) ? 366 : 365)) {
        return Unexpected(query_error("{}(): ordinalDay {} is out of range for {}", fn, day, y));
      }
      days = days_from_ordinal_date(y, day);
      break;
    }
  }
  if (!days) return Unexpected(out_of_range(fn));
  return days;
}

// ---- the time of a map ----

// The fraction of a second a map gives through millisecond, microsecond and
// nanosecond; none when it gives none of them. A negative nanosecond counts
// as 0 where `clamp_negative` says so (the date-time maps); otherwise, and
// for the other two fields, a value outside its unit is refused, as is a sum
// of a second or more.
Result<std::optional<std::int64_t>> map_fraction(std::string_view fn, const ValueMap& m, bool clamp_negative) {
  const auto ms = int_field(m, "millisecond");
  const auto us = int_field(m, "microsecond");
  auto ns = int_field(m, "nanosecond");
  if (!ms && !us && !ns) return std::optional<std::int64_t>();
  if (ns && *ns < 0 && clamp_negative) ns = 0;
  if (ms && (*ms < 0 || *ms > 999)) return Unexpected(query_error("{}(): millisecond {} is out of range", fn, *ms));
  if (us && (*us < 0 || *us > 999'999)) {
    return Unexpected(query_error("{}(): microsecond {} is out of range", fn, *us));
  }
  if (ns && (*ns < 0 || *ns >= kNanosPerSecond)) {
    return Unexpected(query_error("{}(): nanosecond {} is out of range", fn, *ns));
  }
  const std::int64_t total = ms.value_or(0) * 1'000'000 + us.value_or(0) * 1000 + ns.value_or(0);
  if (total >= kNanosPerSecond) {
    return Unexpected(query_error("{}(): millisecond, microsecond and nanosecond add up to a second or more", fn));
  }
  return std::optional<std::int64_t>(total);
}

// The time of day of a map: its hour, minute and second (unchecked as such,
// so an hour of 25 runs into the next day) and fraction over those of the
// base time, or midnight.
struct MapTime {
  std::int64_t seconds_of_day = 0;
  std::int64_t nanos = 0;  // 0 .. 10^9 - 1
};

Result<MapTime> map_time(std::string_view fn, const ValueMap& m, const std::optional<BaseTime>& base,
                         bool clamp_negative) {
  const BaseTime b = base.value_or(BaseTime{});
  std::int64_t total = 0;
  const std::pair<std::string_view, std::int64_t> parts[] = {
      {"hour", b.hour * 3600}, {"minute", b.minute * 60}, {"second", b.second}};
  const std::int64_t units[] = {3600, 60, 1};
  for (std::size_t i = 0; i < 3; ++i) {
    std::int64_t term = parts[i].second;
    if (const auto v = int_field(m, parts[i].first); v && __builtin_mul_overflow(*v, units[i], &term)) {
      return Unexpected(out_of_range(fn));
    }
    if (__builtin_add_overflow(total, term, &total)) return Unexpected(out_of_range(fn));
  }
  const auto fraction = QDB_TRY(map_fraction(fn, m, clamp_negative));
  return MapTime{total, fraction.value_or(b.nanos)};
}

Result<std::int64_t> nanos_of_day_of(std::string_view fn, const MapTime& t) {
  std::int64_t n = 0;
  if (__builtin_mul_overflow(t.seconds_of_day, kNanosPerSecond, &n) || __builtin_add_overflow(n, t.nanos, &n)) {
    return Unexpected(out_of_range(fn));
  }
  return n;
}

// The nanosecond of the day shifted from one offset to another, within a day.
std::int64_t shift_time_of_day(std::int64_t nanos_of_day, std::int32_t from, std::int32_t to) {
  const __int128 n = static_cast<__int128>(nanos_of_day) + (static_cast<__int128>(to) - from) * kNanosPerSecond;
  __int128 r = n % kNanosPerDay;
  if (r < 0) r += kNanosPerDay;
  return static_cast<std::int64_t>(r);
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

std::optional<std::int64_t> days_of(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Date: return v.as_date().days;
    case Value::Kind::DateTime: return local_days_of(v.as_datetime());
    case Value::Kind::LocalDateTime: return floor_div(v.as_local_datetime().epoch_seconds, 86'400);
    default: return std::nullopt;
  }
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

// Whether a map gives any field that selects or changes a date or a time of
// day, beyond the value it takes them from.
bool has_field_override(const ValueMap& m) {
  static constexpr std::string_view kKeys[] = {
      "year",   "month",       "day",     "week",         "dayOfWeek",   "weekDay",     "quarter",
      "dayOfQuarter", "ordinalDay", "dayOfYear", "hour", "minute", "second", "millisecond",
      "microsecond", "nanosecond", "date", "time"};
  for (const std::string_view k : kKeys) {
    if (m.find(k) != nullptr) return true;
  }
  return false;
}

Result<Value> localdatetime_from_map(const ValueMap& m) {
  constexpr std::string_view fn = "localdatetime";
  // `datetime` supplies both parts; `date` and `time` override its parts.
  std::optional<std::int64_t> date_base = base_days(m, "datetime");
  std::optional<BaseTime> time_base = base_time(m, "datetime");
  if (const auto d = base_days(m, "date")) date_base = d;
  if (const auto t = base_time(m, "time")) time_base = t;
  const auto days = QDB_TRY(map_days(fn, m, date_base));
  if (!days) return Unexpected(EngineError::query("localdatetime() map needs a 'year'"));
  const MapTime t = QDB_TRY(map_time(fn, m, time_base, true));
  std::int64_t seconds = 0;
  if (__builtin_mul_overflow(*days, 86'400, &seconds) || __builtin_add_overflow(seconds, t.seconds_of_day, &seconds)) {
    return Unexpected(out_of_range(fn));
  }
  return Value::local_datetime(LocalDateTimeVal{seconds, static_cast<std::uint32_t>(t.nanos)});
}

// A wall-clock reading placed in a zone: with a fixed offset, or resolved by
// a named zone's rules.
Result<Value> place_local(std::string_view fn, std::int64_t days, const MapTime& t, const ZoneChoice& zone) {
  const CivilDate d = civil_from_days(days);
  const auto nanos = static_cast<std::uint32_t>(t.nanos);
  const auto v = zone.kind == ZoneChoice::Kind::Named
                     ? DateTimeVal::from_civil_zone(d.year, d.month, d.day, 0, 0, t.seconds_of_day, nanos, *zone.zone)
                     : DateTimeVal::from_civil_offset(d.year, d.month, d.day, 0, 0, t.seconds_of_day, nanos,
                                                      zone.offset);
  if (!v) return Unexpected(out_of_range(fn));
  return Value::datetime(*v);
}

// An instant shown in a zone (none: UTC).
Result<Value> place_instant(std::string_view fn, std::int64_t seconds, std::uint32_t nanos, const ZoneChoice& zone) {
  switch (zone.kind) {
    case ZoneChoice::Kind::None: return Value::datetime(DateTimeVal{seconds, nanos, 0, std::nullopt});
    case ZoneChoice::Kind::Offset: return Value::datetime(DateTimeVal{seconds, nanos, zone.offset, std::nullopt});
    case ZoneChoice::Kind::Named: {
      const auto d = DateTimeVal::from_instant_in_zone(seconds, nanos, *zone.zone);
      if (!d) return Unexpected(out_of_range(fn));
      return Value::datetime(*d);
    }
  }
  return Value();
}

ZoneChoice zone_of(const DateTimeVal& dt) {
  if (dt.zone) return ZoneChoice{ZoneChoice::Kind::Named, 0, dt.zone};
  return ZoneChoice{ZoneChoice::Kind::Offset, dt.offset_seconds, std::nullopt};
}

Result<Value> datetime_from_map(const ValueMap& m) {
  constexpr std::string_view fn = "datetime";
  ZoneChoice zone;
  if (const Value* tz = m.find("timezone"); tz != nullptr && tz->is(Value::Kind::String)) {
    zone = QDB_TRY(zone_choice_of_text(tz->as_string()));
  }
  const bool explicit_zone = zone.kind != ZoneChoice::Kind::None;
  // The value that `datetime` supplies: its date and time of day, and, for a
  // DATETIME, its zone (the same instant shown in the new zone when the map
  // names one).
  std::optional<std::int64_t> date_base;
  std::optional<BaseTime> time_base;
  ZoneChoice base_zone;
  if (const Value* dt = m.find("datetime"); dt != nullptr && dt->is(Value::Kind::DateTime)) {
    const DateTimeVal& src = dt->as_datetime();
    Value moved;
    switch (zone.kind) {
      case ZoneChoice::Kind::None: moved = *dt; break;
      case ZoneChoice::Kind::Offset:
        moved = Value::datetime(DateTimeVal{src.epoch_seconds, src.nanos, zone.offset, std::nullopt});
        break;
      case ZoneChoice::Kind::Named: moved = Value::datetime(src.with_zone(*zone.zone)); break;
    }
    if (!has_field_override(m)) return moved;
    date_base = days_of(moved);
    time_base = time_of(moved);
    base_zone = zone_of(moved.as_datetime());
  } else if (dt != nullptr && dt->is(Value::Kind::LocalDateTime)) {
    date_base = days_of(*dt);
    time_base = time_of(*dt);
  } else if (const auto s = int_field(m, "epochSeconds")) {
    const auto fraction = QDB_TRY(map_fraction(fn, m, true));
    return place_instant(fn, *s, static_cast<std::uint32_t>(fraction.value_or(0)), zone);
  } else if (const auto ms = int_field(m, "epochMillis")) {
    const std::int64_t sec = floor_div(*ms, 1000);
    return place_instant(fn, sec, static_cast<std::uint32_t>((*ms - sec * 1000) * 1'000'000), zone);
  }
  if (const auto d = base_days(m, "date")) date_base = d;
  // A `time` that was read in a zone of its own brings that zone along, or
  // is converted to the one the map names.
  std::optional<ZoneChoice> time_zone;
  if (const auto t = base_time(m, "time")) {
    time_base = t;
    if (t->zone) {
      time_zone = ZoneChoice{ZoneChoice::Kind::Named, 0, t->zone};
    } else if (t->offset) {
      time_zone = ZoneChoice{ZoneChoice::Kind::Offset, *t->offset, std::nullopt};
    }
  }
  const auto days = QDB_TRY(map_days(fn, m, date_base));
  if (!days) {
    return Unexpected(EngineError::query(
        "datetime() map must give a 'year', an 'epochSeconds'/'epochMillis', or a 'datetime' to re-zone"));
  }
  const MapTime t = QDB_TRY(map_time(fn, m, time_base, true));
  if (time_zone && explicit_zone) {
    // The wall-clock reading stands in the time's own zone on the new date
    // (a named zone's offset there, which a change of daylight saving time
    // between the two dates moves); the result is that instant shown in the
    // zone the map names.
    const Value local = QDB_TRY(place_local(fn, *days, t, *time_zone));
    return place_instant(fn, local.as_datetime().epoch_seconds, local.as_datetime().nanos, zone);
  }
  const ZoneChoice target = explicit_zone ? zone : time_zone ? *time_zone : base_zone;
  return place_local(fn, *days, t, target);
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
      const auto days = QDB_TRY(map_days("date", m, base_days(m, "date")));
      if (!days) return Unexpected(EngineError::query("date() map needs a 'year'"));
      return Value::date(DateVal{*days});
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
      const auto base = base_time(m, "time");
      const std::int64_t nanos = QDB_TRY(nanos_of_day_of("time", QDB_TRY(map_time("time", m, base, false))));
      const std::int32_t own = base && base->offset ? *base->offset : 0;
      if (const Value* tz = m.find("timezone"); tz != nullptr && tz->is(Value::Kind::String)) {
        const std::int32_t offset = QDB_TRY(offset_of_text(tz->as_string()));
        // A time read in an offset of its own is converted to the new one.
        if (base && base->offset) return Value::time(TimeVal{shift_time_of_day(nanos, own, offset), offset});
        return Value::time(TimeVal{nanos, offset});
      }
      return Value::time(TimeVal{nanos, own});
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
    case Value::Kind::Map: {
      const ValueMap& m = arg.as_map();
      const MapTime t = QDB_TRY(map_time("localtime", m, base_time(m, "time"), false));
      return Value::local_time(LocalTimeVal{QDB_TRY(nanos_of_day_of("localtime", t))});
    }
    case Value::Kind::LocalTime: return arg;
    default: return Unexpected(not_accepted("localtime", arg));
  }
}

Result<Value> make_localdatetime(const Value& arg) {
  switch (arg.kind()) {
    case Value::Kind::Null: return Value();
    case Value::Kind::String: {
      const auto t = parse_local_datetime_text(arg.as_string());
      return t ? Value::local_datetime(*t) : Value();
    }
    case Value::Kind::Map: return localdatetime_from_map(arg.as_map());
    case Value::Kind::LocalDateTime: return arg;
    default: return Unexpected(not_accepted("localdatetime", arg));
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

namespace {

// The map of fields a truncate() call names as its third argument; none
// when it names none (or null).
Result<const ValueMap*> truncate_fields(std::string_view fn, const std::vector<Value>& args) {
  if (args.size() < 3 || args[2].is_null()) return static_cast<const ValueMap*>(nullptr);
  if (!args[2].is(Value::Kind::Map)) {
    return Unexpected(query_error("{}() expects a map of fields, got {}", fn, value_type_name(args[2])));
  }
  return &args[2].as_map();
}

// The time of day a truncated value ends with: the map's hour, minute and
// second replace those the unit kept, and its fraction fields fill in below
// what the unit kept (a second truncated with {millisecond: 2} is .002, a
// millisecond .645 with {microsecond: 2} is .645002).
Result<MapTime> truncated_time_with_fields(std::string_view fn, const ValueMap& m, const BaseTime& cut) {
  const MapTime fields = QDB_TRY(map_time(fn, m, cut, false));
  const auto fraction = QDB_TRY(map_fraction(fn, m, false));
  const MapTime t{fields.seconds_of_day, cut.nanos + fraction.value_or(0)};
  if (t.nanos >= kNanosPerSecond) return Unexpected(out_of_range(fn));
  return t;
}


// The lower-cased unit of a truncate() call; none when the unit or the
// value is null (the call then gives null).
Result<std::optional<std::string>> truncate_unit(const std::vector<Value>& args) {
  if (args.size() < 2 || args.size() > 3) return Unexpected(EngineError::query("truncate() takes 2 or 3 arguments"));
  const Value& unit_v = args[0];
  if (unit_v.is_null()) return std::optional<std::string>();
  if (!unit_v.is(Value::Kind::String)) {
    return Unexpected(query_error("truncate() unit must be a string, got {}", value_type_name(unit_v)));
  }
  if (args[1].is_null()) return std::optional<std::string>();
  std::string unit(unit_v.as_string());
  for (char& c : unit) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
  return std::optional<std::string>(std::move(unit));
}

}  // namespace

Result<Value> truncate_temporal(TruncKind kind, const std::vector<Value>& args) {
  const std::string_view fn = kind == TruncKind::Date       ? "date.truncate"
                              : kind == TruncKind::DateTime ? "datetime.truncate"
                                                            : "localdatetime.truncate";
  auto unit_or_null = QDB_TRY(truncate_unit(args));
  if (!unit_or_null) return Value();
  const std::string unit = std::move(*unit_or_null);
  const Value& v = args[1];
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
    // weekYear cuts to January 1 of the calendar year, like year, not to the
    // Monday that starts the ISO week-based year.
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
  const auto cut_days = days_from_civil(f.year, f.month, f.day);
  if (!cut_days) return Unexpected(out_of_range("truncate"));
  std::int64_t days = *cut_days;
  MapTime t{f.hour * 3600 + f.minute * 60 + f.second, nanos};
  // The map's fields then replace those of the truncated value, as a
  // constructor's map replaces those of the value it names; fields the result
  // kind has no place for are not read, as in its constructor.
  if (const ValueMap* m = QDB_TRY(truncate_fields(fn, args))) {
    days = *QDB_TRY(map_days(fn, *m, days));
    if (kind != TruncKind::Date) {
      t = QDB_TRY(truncated_time_with_fields(fn, *m, BaseTime{f.hour, f.minute, f.second, nanos, {}, {}}));
    }
    // A new zone keeps the truncated wall-clock reading.
    if (const Value* tz = m->find("timezone"); kind == TruncKind::DateTime && tz != nullptr &&
                                               tz->is(Value::Kind::String)) {
      const ZoneChoice choice = QDB_TRY(zone_choice_of_text(tz->as_string()));
      zone = choice.zone;
      offset = choice.offset;
    }
  }
  switch (kind) {
    case TruncKind::Date: return Value::date(DateVal{days});
    case TruncKind::DateTime: {
      const ZoneChoice target = zone ? ZoneChoice{ZoneChoice::Kind::Named, 0, zone}
                                     : ZoneChoice{ZoneChoice::Kind::Offset, offset, std::nullopt};
      return place_local(fn, days, t, target);
    }
    case TruncKind::LocalDateTime: {
      std::int64_t seconds = 0;
      if (__builtin_mul_overflow(days, 86'400, &seconds) || __builtin_add_overflow(seconds, t.seconds_of_day, &seconds)) {
        return Unexpected(out_of_range(fn));
      }
      return Value::local_datetime(LocalDateTimeVal{seconds, static_cast<std::uint32_t>(t.nanos)});
    }
  }
  return Value();
}

Result<Value> truncate_time(bool zoned, const std::vector<Value>& args) {
  const std::string_view fn = zoned ? "time.truncate" : "localtime.truncate";
  auto unit_or_null = QDB_TRY(truncate_unit(args));
  if (!unit_or_null) return Value();
  const std::string unit = std::move(*unit_or_null);
  const Value& v = args[1];
  const auto base = time_of(v);
  if (!base) return Unexpected(query_error("truncate() expects a value with a time of day, got {}", value_type_name(v)));
  // Truncate by keeping whole multiples of the unit of the nanosecond of the day.
  std::int64_t unit_nanos;
  if (unit == "day") {
    unit_nanos = kNanosPerDay;
  } else if (unit == "hour") {
    unit_nanos = 3600 * kNanosPerSecond;
  } else if (unit == "minute") {
    unit_nanos = 60 * kNanosPerSecond;
  } else if (unit == "second") {
    unit_nanos = kNanosPerSecond;
  } else if (unit == "millisecond") {
    unit_nanos = 1'000'000;
  } else if (unit == "microsecond") {
    unit_nanos = 1000;
  } else {
    return Unexpected(query_error(
        "truncate(): unit `{}` does not apply to a time (expected one of day, hour, minute, second, millisecond, "
        "microsecond)",
        unit));
  }
  const std::int64_t of_day = (base->hour * 3600 + base->minute * 60 + base->second) * kNanosPerSecond + base->nanos;
  const BaseTime cut = split_nanos_of_day(of_day / unit_nanos * unit_nanos);
  std::int32_t offset = base->offset.value_or(0);
  MapTime t{cut.hour * 3600 + cut.minute * 60 + cut.second, cut.nanos};
  if (const ValueMap* m = QDB_TRY(truncate_fields(fn, args))) {
    t = QDB_TRY(truncated_time_with_fields(fn, *m, cut));
    if (const Value* tz = m->find("timezone"); zoned && tz != nullptr && tz->is(Value::Kind::String)) {
      offset = QDB_TRY(offset_of_text(tz->as_string()));
    }
  }
  const std::int64_t nanos = QDB_TRY(nanos_of_day_of(fn, t));
  if (zoned) return Value::time(TimeVal{nanos, offset});
  return Value::local_time(LocalTimeVal{nanos});
}

Result<Value> datetime_from_epoch(std::string_view fn, const std::vector<Value>& args) {
  for (const Value& a : args) {
    if (a.is_null()) return Value();
    if (!a.is(Value::Kind::Int)) return Unexpected(query_error("{}() expects INTEGER arguments, got {}", fn, value_type_name(a)));
  }
  if (args.size() == 1) {
    const std::int64_t ms = args[0].as_int();
    const std::int64_t sec = floor_div(ms, 1000);
    return Value::datetime(DateTimeVal{sec, static_cast<std::uint32_t>((ms - sec * 1000) * 1'000'000), 0, std::nullopt});
  }
  const std::int64_t nanos = args[1].as_int();
  if (nanos < 0 || nanos >= kNanosPerSecond) return Unexpected(query_error("{}(): nanosecond {} is out of range", fn, nanos));
  return Value::datetime(DateTimeVal{args[0].as_int(), static_cast<std::uint32_t>(nanos), 0, std::nullopt});
}

Result<Value> current_temporal_in_zone(TemporalKind kind, std::string_view fn, const Value& zone_arg) {
  if (zone_arg.is_null()) return Value();
  if (!zone_arg.is(Value::Kind::String)) {
    return Unexpected(query_error("{}() expects a time zone as a STRING, got {}", fn, value_type_name(zone_arg)));
  }
  const ZoneChoice zone = QDB_TRY(zone_choice_of_text(zone_arg.as_string()));
  const UtcInstant now = current_utc_instant();
  const DateTimeVal here = QDB_TRY(place_instant(fn, now.seconds, now.nanos, zone)).as_datetime();
  const __int128 local = static_cast<__int128>(here.epoch_seconds) + here.offset_seconds;
  const std::int64_t local_seconds = static_cast<std::int64_t>(local);
  const std::int64_t day = floor_div(local_seconds, 86'400);
  const std::int64_t nanos_of_day = (local_seconds - day * 86'400) * kNanosPerSecond + here.nanos;
  switch (kind) {
    case TemporalKind::DateTime: return Value::datetime(here);
    case TemporalKind::LocalDateTime: return Value::local_datetime(LocalDateTimeVal{local_seconds, here.nanos});
    case TemporalKind::Date: return Value::date(DateVal{day});
    case TemporalKind::Time: return Value::time(TimeVal{nanos_of_day, here.offset_seconds});
    case TemporalKind::LocalTime: return Value::local_time(LocalTimeVal{nanos_of_day});
  }
  return Value();
}

}  // namespace qdb::exec
