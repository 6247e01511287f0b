// json.h: the application's JSON reading and writing: a checked parser for
// documents read from files, the pretty printer of the files it writes, and
// helpers that read records out of parsed values with messages naming the
// offending field.
//
// The parser refuses what nlohmann's DOM would take silently: a key given
// twice in one object ("duplicate field `{}`", where the DOM keeps the last),
// nesting deeper than kJsonDepthLimit, and anything but white space after the
// document. Every message ends with the line and column of the offence.
// Pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qdb::app {

// A value or the text of why there is none; the application's messages are
// sentences shown to the user, so its failures carry text.
template <class T = void>
using Fallible = std::expected<T, std::string>;

// Early return of the error text of a Fallible; yields its value otherwise.
#define QDB_APP_TRY(e)                                        \
  ({                                                          \
    auto r_ = (e);                                            \
    if (!r_) return std::unexpected(std::move(r_.error()));   \
    *std::move(r_);                                           \
  })

inline constexpr std::size_t kJsonDepthLimit = 128;

// Parses one JSON document (UTF-8). White space may follow it; nothing else.
Fallible<nlohmann::json> parse_json_document(std::string_view text);

// The written form of the application's files: two spaces of indentation per
// level, one member per line, ": " between key and value, no line feed after
// the last bracket. Fails only for text that is not UTF-8.
Fallible<std::string> pretty_json(const nlohmann::ordered_json& value);

// Reading records out of parsed values. Each function names what it expected
// in the way the application's readers report it: "missing field `query`",
// "invalid type: null, expected a string".
namespace json_read {

// The JSON type of a value as messages name it: "null", "a boolean",
// "an integer", "a float", "a string", "a sequence", "a map".
std::string type_name(const nlohmann::json& v);

Fallible<> expect_object(const nlohmann::json& v, std::string_view what);
Fallible<> expect_array(const nlohmann::json& v, std::string_view what);
Fallible<std::string> string(const nlohmann::json& v);
Fallible<bool> boolean(const nlohmann::json& v);
// Integers only: a fraction, an exponent form (which the parser reads as a
// float) or a value out of range fails.
Fallible<std::int64_t> int64(const nlohmann::json& v);
Fallible<std::uint64_t> uint64(const nlohmann::json& v);

// The member of an object, or null when absent (callers tell the two apart
// with contains()).
const nlohmann::json* member(const nlohmann::json& object, std::string_view key);
std::string missing(std::string_view key);

// Each element of a JSON array read by `read`; the first refusal refuses all.
template <class F>
auto each(const nlohmann::json& list, F&& read) -> Fallible<std::vector<typename decltype(read(list))::value_type>> {
  using T = typename decltype(read(list))::value_type;
  if (auto ok = expect_array(list, "a sequence"); !ok) return std::unexpected(ok.error());
  std::vector<T> out;
  out.reserve(list.size());
  for (const auto& item : list) {
    auto v = read(item);
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace json_read

}  // namespace qdb::app
