#include "json_parse.h"

#include <charconv>
#include <cmath>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "text/unicode.h"

namespace qdb::mcp {
namespace {

// Past this many members an object looks names up in a hash index, so a
// body of many distinct names costs linear time.
constexpr std::size_t kIndexedMembers = 16;

// Whether a number whose conversion left the double range was too large
// (rather than too small): the decimal exponent of its first significant
// digit decides.
bool overflows(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  const std::size_t e = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = text.substr(e + 1);
    const bool negative = digits.starts_with('-');
    if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
    for (char c : digits) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  const std::size_t dot = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return false;
  const long long lead = first < dot ? static_cast<long long>(dot - first) - 1 : -static_cast<long long>(first - dot);
  return lead + exponent > 0;
}

// A number's value with the kinds nlohmann gives: integers without fraction or
// exponent are unsigned when not negative, signed when negative, and become
// doubles past 64 bits; a double beyond the range is refused.
std::optional<Json> number_value(std::string_view text) {
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (text.find_first_of(".eE") == std::string_view::npos) {
    if (text.starts_with('-')) {
      std::int64_t v = 0;
      if (const auto r = std::from_chars(begin, end, v); r.ec == std::errc() && r.ptr == end) return Json(v);
    } else {
      std::uint64_t v = 0;
      if (const auto r = std::from_chars(begin, end, v); r.ec == std::errc() && r.ptr == end) return Json(v);
    }
  }
  double d = 0;
  const auto r = std::from_chars(begin, end, d);
  if (r.ec == std::errc::result_out_of_range) {
    if (overflows(text)) return std::nullopt;
    return Json(text.starts_with('-') ? -0.0 : 0.0);
  }
  if (r.ec != std::errc() || r.ptr != end || !std::isfinite(d)) return std::nullopt;
  return Json(d);
}

// Strings are checked here rather than by the reader: mostly ASCII, they
// pass a word test; the full check also refuses the encoded surrogate the
// reader writes for a lone "\\udc00"-style escape, which is no character.
bool valid_text(const char* s, std::size_t n) {
  return all_ascii(reinterpret_cast<const std::uint8_t*>(s), n) || utf8_valid(std::string_view(s, n));
}

struct Builder : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Builder> {
  // Members gather with names that can still move; the object is made once,
  // at its size, when it closes.
  struct Frame {
    bool object = false;
    std::vector<std::pair<std::string, Json>> members;
    Json::array_t items;
    std::string key;
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
  };

  explicit Builder(std::size_t max_depth) : max_depth(max_depth) {}

  std::size_t max_depth;
  // Frames are kept when they close, so the next container at that depth
  // reuses their buffers.
  std::vector<Frame> frames;
  std::size_t depth = 0;
  std::optional<Json> root;

  bool add(Json&& v) {
    if (depth == 0) {
      root = std::move(v);
      return true;
    }
    Frame& top = frames[depth - 1];
    if (!top.object) {
      top.items.push_back(std::move(v));
      return true;
    }
    auto& members = top.members;
    // A repeated name replaces the first member's value in place.
    if (top.index) {
      const auto [it, fresh] = top.index->try_emplace(top.key, members.size());
      if (!fresh) {
        members[it->second].second = std::move(v);
        return true;
      }
    } else {
      for (auto& member : members) {
        if (member.first == top.key) {
          member.second = std::move(v);
          return true;
        }
      }
    }
    members.emplace_back(std::move(top.key), std::move(v));
    if (!top.index && members.size() > kIndexedMembers) {
      top.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
      for (std::size_t i = 0; i < members.size(); ++i) top.index->emplace(members[i].first, i);
    }
    return true;
  }

  bool open(bool object) {
    if (depth >= max_depth) return false;
    if (depth == frames.size()) frames.emplace_back();
    frames[depth++].object = object;
    return true;
  }

  bool close() {
    Frame& top = frames[--depth];
    Json done;
    if (top.object) {
      Json::object_t members;
      members.reserve(top.members.size());
      for (auto& [k, v] : top.members) members.emplace_back(std::move(k), std::move(v));
      done = Json(std::move(members));
      top.members.clear();
      top.index.reset();
    } else {
      done = Json(std::move(top.items));
      top.items = Json::array_t();
    }
    return add(std::move(done));
  }

  bool Null() { return add(Json(nullptr)); }
  bool Bool(bool b) { return add(Json(b)); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    std::optional<Json> v = number_value(std::string_view(s, n));
    return v && add(std::move(*v));
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return valid_text(s, n) && add(Json(std::string(s, n)));
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (!valid_text(s, n)) return false;
    frames[depth - 1].key.assign(s, n);
    return true;
  }
  bool StartObject() { return open(true); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(false); }
  bool EndArray(rapidjson::SizeType) { return close(); }
};

bool json_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The reader refuses an exponent above 308 even where the number is finite
// (0e400, 0.0e999): such a text goes to nlohmann's own reader, whose
// callback keeps the nesting limit and drops what lies past it unbuilt.
std::optional<Json> parse_slowly(std::string_view text, std::size_t max_depth) {
  bool too_deep = false;
  Json value = Json::parse(
      text,
      [&](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            static_cast<std::size_t>(depth) >= max_depth) {
          too_deep = true;
          return false;
        }
        return true;
      },
      false);
  if (too_deep || value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Json> parse_json_within(std::string_view text, std::size_t max_depth) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  rapidjson::MemoryStream stream(text.data(), text.size());
  Builder builder(max_depth);
  rapidjson::Reader reader;
  constexpr unsigned kFlags =
      rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseStopWhenDoneFlag;
  const rapidjson::ParseResult read = reader.Parse<kFlags>(stream, builder);
  if (read.Code() == rapidjson::kParseErrorNumberTooBig) return parse_slowly(text, max_depth);
  if (read.IsError() || !builder.root) return std::nullopt;
  // What follows the value may only be white space, up to the end or to a
  // NUL byte, which ends the text for nlohmann's reader as well.
  for (std::size_t i = stream.Tell(); i < text.size() && text[i] != '\0'; ++i) {
    if (!json_white_space(text[i])) return std::nullopt;
  }
  return std::move(builder.root);
}

}  // namespace qdb::mcp
