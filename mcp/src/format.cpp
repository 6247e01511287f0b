/*
 * Turns query results into the JSON a tool call returns, keeping it small enough for a context
 * window. Rows go through format_rows, which renders each cell with format_value, measures the row
 * and stops at the byte budget. format_value recurses through lists, maps and graph values,
 * passing the same options down, and hands temporal values to the text helpers. Those helpers
 * compute in 128-bit integers with floor division, so negative counts and 64-bit extremes come out
 * right.
 */
#include "format.h"

#include <cmath>

#include <fmt/format.h>

namespace qdb::mcp {
namespace {

using namespace driver;
using i128 = __int128;

// Decimal text of a 128-bit integer. Digits are collected lowest first, the sign goes last, and
// the result is read backwards. The magnitude is negated as unsigned because the smallest value
// has no positive counterpart in i128.
std::string i128_text(i128 v) {
  if (v == 0) return "0";
  const bool neg = v < 0;
  unsigned __int128 u = neg ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  std::string out;
  while (u != 0) {
    out += static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  }
  if (neg) out += '-';
  return {out.rbegin(), out.rend()};
}

// At least two digits, as clock fields are written.
std::string two(i128 v) {
  std::string s = i128_text(v < 0 ? -v : v);
  if (s.size() < 2) s.insert(0, 2 - s.size(), '0');
  return v < 0 ? "-" + s : s;
}

// Division rounding toward negative infinity, where C++ rounds toward zero. Moments before the
// epoch need it: second -1 belongs to day -1, while plain division by 86400 would give day 0 and a
// negative time of day.
i128 floor_div(i128 a, i128 b) {
  i128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::string date_text_wide(i128 days) {
  // Civil from days, eras of 146097 days counted from 0000-03-01; wide so
  // that the extreme day counts a server may send cannot overflow.
  const i128 z = days + 719468;
  // Day 0 traced through: z is 719468, era 4, day of era 135080, year of era 369 and day of year
  // 306. That makes mp 10 and d 1, so the month is January and the year moves from 1969 to 1970.
  const i128 era = floor_div(z, 146097);
  const i128 doe = z - era * 146097;
  const i128 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  i128 y = yoe + era * 400;
  const i128 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are counted from March, so the leap day falls at the end of the counted year. mp 0 to 9
  // are March to December, 10 and 11 are January and February, which belong to the next civil
  // year; hence the increment of y below.
  const i128 mp = (5 * doy + 2) / 153;
  const i128 d = doy - (153 * mp + 2) / 5 + 1;
  const i128 m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  std::string year;
  // Years 0 to 9999 are padded to four digits. Outside that range the year carries a sign, as in
  // +10000, and no padding.
  if (y >= 0 && y <= 9999) {
    year = i128_text(y);
    year.insert(0, 4 - year.size(), '0');
  } else {
    year = (y > 0 ? "+" : "") + i128_text(y);
  }
  return year + "-" + two(m) + "-" + two(d);
}

// Splits the seconds into a day and a non-negative rest within that day. For -1 the day is -1 and
// the rest 86399, giving 1969-12-31T23:59:59.
std::string local_date_time_text(std::int64_t seconds, std::int64_t nanos) {
  const i128 day = floor_div(seconds, 86400);
  const i128 rest = static_cast<i128>(seconds) - day * 86400;
  return date_text_wide(day) + "T" + time_text(rest * 1'000'000'000 + nanos);
}

// Meant for non-finite values only: a finite positive number would come out as inf. number()
// checks this before calling.
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "inf" : "-inf";
}

// JSON has no NaN or infinity, and the writer would put null for them, so they travel as strings.
Json number(double v) { return std::isfinite(v) ? Json(v) : Json(float_text(v)); }

// The shortest decimal that reads back to v, without an exponent.
std::string plain_decimal(double v) {
  if (v == std::floor(v) && std::fabs(v) < 1e300) return fmt::format("{:.0f}", v);
  std::string s = fmt::format("{}", v);
  const std::size_t e = s.find('e');
  if (e == std::string::npos) return s;
  // The exponent form is undone by moving the point in the digit string, which keeps the shortest
  // digits exactly. For 1.5e-07 the digits are 15, dot is 1 and exp is -7, so point is -6: six
  // zeros follow "0." and the result is 0.00000015.
  const int exp = std::stoi(s.substr(e + 1));
  std::string mant = s.substr(0, e);
  const bool neg = mant.front() == '-';
  if (neg) mant.erase(0, 1);
  std::size_t dot = mant.find('.');
  std::string digits = mant;
  if (dot != std::string::npos) {
    digits.erase(dot, 1);
  } else {
    dot = mant.size();
  }
  const long point = static_cast<long>(dot) + exp;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return neg ? "-" + out : out;
}

// Cuts by characters, not bytes, so no UTF-8 sequence is split, and says how many characters were
// left out. A text over the limit in bytes but not in characters is returned whole.
Json long_text(const std::string& s) {
  if (s.size() <= kMaxTextChars) return s;  // no more characters than bytes
  // Count characters (lead bytes) up to the cut; the text is valid UTF-8.
  std::size_t chars = 0, cut = s.size();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    // True at one lead byte only, the first character past the limit. Counting goes on after it
    // because the note needs the total.
    if (chars == kMaxTextChars) cut = i;
    ++chars;
  }
  if (chars <= kMaxTextChars) return s;
  return s.substr(0, cut) + fmt::format("\u2026 <{} more characters>", chars - kMaxTextChars);
}

// Tells embedding-like lists, long and purely numeric, from ordinary ones. One null or string
// among the items is enough for the list to be shown in full.
bool numeric_vector(const ClientList& items) {
  if (items.size() < kVectorSummaryItems) return false;
  return std::all_of(items.begin(), items.end(), [](const ClientValue& v) {
    return v.kind() == ClientValue::Kind::Int || v.kind() == ClientValue::Kind::Float;
  });
}

Json list_json(const ClientList& items, const RenderOptions& o) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(format_value(item, o));
  return out;
}

// Properties after the fixed members; one named like a fixed member takes
// that member's place.
void add_properties(Json& out, const ClientMap& props, const RenderOptions& o) {
  for (const auto& [k, v] : props) out[k] = format_value(v, o);
}

}  // namespace

std::string date_text(std::int64_t days) { return date_text_wide(days); }

// The hour is not wrapped at 24. The fraction is padded to nine digits before its trailing zeros
// are dropped: 5000000 nanoseconds become 005000000 and then .005. Without the padding they would
// read as .5.
std::string time_text(i128 nanoseconds) {
  const i128 secs = floor_div(nanoseconds, 1'000'000'000);
  const i128 frac = nanoseconds - secs * 1'000'000'000;
  std::string out = two(secs / 3600) + ":" + two((secs / 60) % 60) + ":" + two(secs % 60);
  if (frac != 0) {
    std::string digits = i128_text(frac);
    digits.insert(0, 9 - digits.size(), '0');
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

// Widened before negation, since the smallest 64-bit value cannot be negated in 64 bits. An offset
// of -19800 seconds gives -05:30.
std::string offset_text(std::int64_t offset_seconds) {
  if (offset_seconds == 0) return "Z";
  const i128 abs = offset_seconds < 0 ? -static_cast<i128>(offset_seconds) : offset_seconds;
  return (offset_seconds > 0 ? "+" : "-") + two(abs / 3600) + ":" + two((abs / 60) % 60);
}

std::string duration_text(const Duration& d) {
  std::string out = "P";
  if (d.months != 0) {
    // Division truncates toward zero, so years and months share a sign: -14 months become -1Y-2M,
    // and 3 months become 0Y3M.
    const std::int64_t years = d.months / 12;
    out += fmt::format("{}Y{}M", years, d.months - 12 * years);
  }
  if (d.days != 0) out += fmt::format("{}D", d.days);
  // A size of 1 means only the P was written, so a zero duration still gets a component and reads
  // PT0S.
  if (d.seconds != 0 || d.nanoseconds != 0 || out.size() == 1) {
    const double secs = static_cast<double>(d.seconds) + static_cast<double>(d.nanoseconds) / 1e9;
    out += "T" + plain_decimal(secs) + "S";
  }
  return out;
}

Json format_value(const ClientValue& v, const RenderOptions& o) {
  return std::visit(
      [&](const auto& x) -> Json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, ClientNull>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t>) {
          return x;
        } else if constexpr (std::is_same_v<T, double>) {
          return number(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return long_text(x);
        } else if constexpr (std::is_same_v<T, ClientValue::Bytes>) {
          return fmt::format("<{} bytes>", x.size());
        } else if constexpr (std::is_same_v<T, ClientList>) {
          // The check runs at every nesting level, so a vector held in a node's property is
          // summarised like one returned as a column.
          if (!o.include_vectors && numeric_vector(x)) {
            return fmt::format("<vector of {} numbers omitted; set include_vectors to return it>", x.size());
          }
          return list_json(x, o);
        } else if constexpr (std::is_same_v<T, ClientMap>) {
          Json out = Json::object();
          for (const auto& [k, item] : x) out[k] = format_value(item, o);
          return out;
        } else if constexpr (std::is_same_v<T, ClientStruct>) {
          return fmt::format("<structure 0x{:02X}>", x.signature);
        } else if constexpr (std::is_same_v<T, Spatial>) {
          Json out = Json::object();
          out["spatial"] = x.domain;
          out["srid"] = x.srid;
          out["layout"] = x.layout;
          out["wkb"] = fmt::format("<{} bytes; use a spatial function such as spatial.asWKT() to read it>", x.wkb.size());
          return out;
        } else if constexpr (std::is_same_v<T, Node>) {
          Json out = Json::object();
          out["_id"] = x.id;
          out["_labels"] = list_json(x.labels, o);
          add_properties(out, x.properties, o);
          return out;
        } else if constexpr (std::is_same_v<T, Relationship>) {
          Json out = Json::object();
          out["_id"] = x.id;
          out["_type"] = x.type;
          out["_start"] = x.start;
          out["_end"] = x.end;
          add_properties(out, x.properties, o);
          return out;
        } else if constexpr (std::is_same_v<T, UnboundRelationship>) {
          Json out = Json::object();
          out["_id"] = x.id;
          out["_type"] = x.type;
          add_properties(out, x.properties, o);
          return out;
        } else if constexpr (std::is_same_v<T, Path>) {
          Json out = Json::object();
          out["nodes"] = list_json(x.nodes, o);
          out["relationships"] = list_json(x.relationships, o);
          return out;
        } else if constexpr (std::is_same_v<T, Date>) {
          return date_text(x.days);
        } else if constexpr (std::is_same_v<T, LocalTime>) {
          return time_text(x.nanoseconds);
        } else if constexpr (std::is_same_v<T, Time>) {
          return time_text(x.nanoseconds) + offset_text(x.offset_seconds);
        } else if constexpr (std::is_same_v<T, LocalDateTime>) {
          return local_date_time_text(x.seconds, x.nanoseconds);
        } else if constexpr (std::is_same_v<T, DateTime>) {
          // The offset is only appended; it does not shift the clock fields.
          return local_date_time_text(x.seconds, x.nanoseconds) + offset_text(x.offset_seconds);
        } else if constexpr (std::is_same_v<T, DateTimeZoneId>) {
          return local_date_time_text(x.seconds, x.nanoseconds) + "[" + x.zone_id + "]";
        } else if constexpr (std::is_same_v<T, Duration>) {
          return duration_text(x);
        } else if constexpr (std::is_same_v<T, Point2D>) {
          Json out = Json::object();
          out["srid"] = x.srid;
          out["x"] = number(x.x);
          out["y"] = number(x.y);
          return out;
        } else {
          // The last branch takes whatever type the tests above did not name. An alternative added
          // to the variant needs its own branch before this one.
          Json out = Json::object();
          out["srid"] = x.srid;
          out["x"] = number(x.x);
          out["y"] = number(x.y);
          out["z"] = number(x.z);
          return out;
        }
      },
      v.rep());
}

// Single-line output with UTF-8 kept. Invalid bytes are replaced, where the writer's default
// handler would throw. A change to these settings must be matched in quoted_size and compact_size.
std::string compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A string as the JSON writer escapes it (UTF-8 kept as it is).
static std::size_t quoted_size(std::string_view s) {
  std::size_t n = 2;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      n += 2;
    } else {
      n += c < 0x20 ? 6 : 1;
    }
  }
  return n;
}

// Byte for byte what compact() writes, without writing it: each row is
// measured once, and building its text only to count it would double the
// work of rendering.
std::size_t compact_size(const Json& j) {
  const auto digits = [](std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 10) {
      v /= 10;
      ++n;
    }
    return n;
  };
  switch (j.type()) {
    case Json::value_t::null: return 4;
    case Json::value_t::boolean: return j.get_ref<const Json::boolean_t&>() ? 4 : 5;
    case Json::value_t::number_integer: {
      const std::int64_t v = j.get_ref<const Json::number_integer_t&>();
      // The minus sign counts one byte, and the magnitude is taken in unsigned arithmetic so that
      // the smallest integer does not overflow.
      return v < 0 ? 1 + digits(0 - static_cast<std::uint64_t>(v)) : digits(static_cast<std::uint64_t>(v));
    }
    case Json::value_t::number_unsigned: return digits(j.get_ref<const Json::number_unsigned_t&>());
    case Json::value_t::number_float: {
      const double v = j.get_ref<const Json::number_float_t&>();
      if (!std::isfinite(v)) return 4;
      char buf[64];
      return static_cast<std::size_t>(nlohmann::detail::to_chars(buf, buf + sizeof buf, v) - buf);
    }
    case Json::value_t::string: return quoted_size(j.get_ref<const Json::string_t&>());
    case Json::value_t::array: {
      // Two brackets and one comma fewer than the items make size plus 1. [1,2,3] has 1 + 3 bytes
      // of punctuation and 3 of digits, 7 in all.
      std::size_t n = j.empty() ? 2 : 1 + j.size();
      for (const auto& item : j) n += compact_size(item);
      return n;
    }
    case Json::value_t::object: {
      std::size_t n = j.empty() ? 2 : 1 + j.size();
      // The added 1 is the colon after each key.
      for (const auto& [k, v] : j.get_ref<const Json::object_t&>()) n += quoted_size(k) + 1 + compact_size(v);
      return n;
    }
    default: return compact(j).size();
  }
}

std::pair<Json, std::uint64_t> format_rows(const McpConfig& config, const QueryResult& result, bool has_more,
                                           bool include_vectors) {
  const RenderOptions options{include_vectors};
  Json rows = Json::array();
  std::uint64_t total = 0;
  bool cut = false;
  // A repeated column name keeps one member, at its first position (the row
  // map already holds the later column's value).
  std::vector<const std::string*> columns;
  for (const auto& name : result.fields) {
    if (std::none_of(columns.begin(), columns.end(), [&](const std::string* c) { return *c == name; })) {
      columns.push_back(&name);
    }
  }
  for (const auto& record : result.records) {
    Json row = Json::object();
    // Members are appended straight to the object's underlying storage, without the lookup by key
    // that operator[] does. This relies on columns holding no repeated name.
    auto& members = row.get_ref<Json::object_t&>();
    members.reserve(columns.size());
    for (const std::string* name : columns) {
      const auto it = record.find(*name);
      // A column the record lacks becomes null, so every row has the same members in the same
      // order.
      members.emplace_back(*name, it == record.end() ? Json(nullptr) : format_value(it->second, options));
    }
    total += compact_size(row);
    // The row that crosses the budget is dropped, not shortened. With a budget of 65536 and rows
    // of 30000 bytes, two are kept; if the first row alone is too large, the result has no rows
    // and is marked truncated. Only row text is counted, not the commas between rows, the column
    // list or the note.
    if (total > config.byte_budget) {
      cut = true;
      break;
    }
    rows.push_back(std::move(row));
  }
  // Must be read before rows is moved from below.
  const std::uint64_t kept = rows.size();
  Json out = Json::object();
  out["columns"] = result.fields;
  out["rows"] = std::move(rows);
  out["row_count"] = kept;
  // The byte cut takes precedence over has_more, as raising max_rows would not help a result that
  // already fills the budget.
  if (cut) {
    out["truncated"] = true;
    out["note"] = fmt::format(
        "Rows stopped at about {} bytes to fit the context window. Return fewer or smaller columns, or page with "
        "SKIP and LIMIT.",
        config.byte_budget);
  } else if (has_more) {
    out["truncated"] = true;
    out["note"] = fmt::format(
        "More rows exist. Add an aggregation or LIMIT, page with SKIP, or raise max_rows (at most {}).",
        config.max_rows_cap);
  }
  return {std::move(out), kept};
}

// Keeps the operator text of each plan row in order. Rows where it is absent or not a string are
// skipped, so the array can be shorter than the input.
Json plan_lines(const std::vector<ClientMap>& rows) {
  Json out = Json::array();
  for (const auto& row : rows) {
    const auto it = row.find("operator");
    if (it == row.end()) continue;
    if (const auto* s = it->second.get_if<std::string>()) out.push_back(*s);
  }
  return out;
}

}  // namespace qdb::mcp
