#include "files/json.h"

#include <iterator>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace qdb::app {
namespace {

using Json = nlohmann::json;

// An input iterator over the text that records how far the parser has read,
// so events that carry no position (a repeated key) can still name one.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, const char** mark) : p_(p), mark_(mark) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    *mark_ = p_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_;
  const char** mark_;
};

// "at line {} column {}" of a byte offset: lines counted from 1, the column
// is the number of bytes since the last line feed, plus one.
std::string position_text(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("at line {} column {}", line, offset - line_start + 1);
}

// nlohmann's messages read "[json.exception.parse_error.101] parse error at
// line 1, column 2: syntax error while parsing value - ..."; keep the part a
// user can act on, since the position is written our own way.
std::string parser_reason(const std::string& what) {
  std::string_view w = what;
  if (const auto colon = w.find(": "); colon != std::string_view::npos) w.remove_prefix(colon + 2);
  return std::string(w);
}

// Builds the DOM like nlohmann's own SAX DOM parser, but refuses repeated
// keys and deep nesting. Its own stack, so depth costs no native stack.
class CheckedBuilder {
 public:
  CheckedBuilder(const char* base, const char** mark) : base_(base), mark_(mark) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }

  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    Json& object = *stack_.back();
    if (object.contains(k)) return fail(fmt::format("duplicate field `{}`", k), key_start());
    pending_key_ = &object[k];
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // nlohmann counts the offending character as read.
    error_offset_ = position > 0 ? position - 1 : 0;
    error_ = parser_reason(ex.what());
    return false;
  }

  Json take_root() { return std::move(root_); }
  bool failed() const { return error_.has_value(); }
  const std::string& error() const { return *error_; }
  std::size_t error_offset() const { return error_offset_; }

 private:
  bool fail(std::string message, std::size_t offset) {
    error_ = std::move(message);
    error_offset_ = offset;
    return false;
  }
  // How far the parser has read.
  std::size_t own_offset() const { return static_cast<std::size_t>(*mark_ - base_); }
  // Where the key just read starts: the parser stands after its closing
  // quote; step back to the opening one (a quote not escaped by an odd run
  // of backslashes).
  std::size_t key_start() const {
    std::size_t i = own_offset() - 1;  // the closing quote
    while (i > 0) {
      --i;
      if (base_[i] != '"') continue;
      std::size_t slashes = 0;
      while (i > slashes && base_[i - 1 - slashes] == '\\') ++slashes;
      if (slashes % 2 == 0) return i;
    }
    return 0;
  }

  // Where the next value goes: the root, the element after an array's last,
  // or the member a key just named.
  Json* slot() {
    if (stack_.empty()) return &root_;
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(nullptr);
      return &top.back();
    }
    return pending_key_;
  }
  bool put(Json v) {
    *slot() = std::move(v);
    return true;
  }
  bool open(Json container) {
    if (stack_.size() >= kJsonDepthLimit) {
      // The bracket just read is the one too deep.
      return fail(fmt::format("nesting deeper than {} levels", kJsonDepthLimit), own_offset() - 1);
    }
    Json* at = slot();
    *at = std::move(container);
    stack_.push_back(at);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  const char* base_;
  const char** mark_;
  Json root_;
  std::vector<Json*> stack_;
  Json* pending_key_ = nullptr;
  std::optional<std::string> error_;
  std::size_t error_offset_ = 0;
};

}  // namespace

Fallible<nlohmann::json> parse_json_document(std::string_view text) {
  const char* mark = text.data();
  CheckedBuilder builder(text.data(), &mark);
  CountingIterator first(text.data(), &mark);
  CountingIterator last(text.data() + text.size(), &mark);
  bool ok = false;
  try {
    ok = Json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& e) {
    // Allocation failure is the only throw left once the SAX handler reports
    // parse errors itself.
    return std::unexpected(std::string(e.what()));
  }
  if (!ok || builder.failed()) {
    const std::string reason = builder.failed() ? builder.error() : std::string("not a JSON document");
    return std::unexpected(fmt::format("{} {}", reason, position_text(text, builder.error_offset())));
  }
  return builder.take_root();
}

Fallible<std::string> pretty_json(const nlohmann::ordered_json& value) {
  try {
    return value.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(parser_reason(e.what()));
  }
}

namespace json_read {

std::string type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    case Json::value_t::number_float: return "a float";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "a sequence";
    case Json::value_t::object: return "a map";
    case Json::value_t::binary: return "bytes";
    case Json::value_t::discarded: break;
  }
  return "nothing";
}

namespace {
std::string invalid(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", type_name(v), expected);
}
}  // namespace

Fallible<> expect_object(const Json& v, std::string_view what) {
  if (!v.is_object()) return std::unexpected(invalid(v, what));
  return {};
}

Fallible<> expect_array(const Json& v, std::string_view what) {
  if (!v.is_array()) return std::unexpected(invalid(v, what));
  return {};
}

Fallible<std::string> string(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid(v, "a string"));
  return v.get<std::string>();
}

Fallible<bool> boolean(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid(v, "a boolean"));
  return v.get<bool>();
}

Fallible<std::int64_t> int64(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(u);
    }
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected i64", u));
  }
  return std::unexpected(invalid(v, "i64"));
}

Fallible<std::uint64_t> uint64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u64", v.get<std::int64_t>()));
  }
  return std::unexpected(invalid(v, "u64"));
}

const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string missing(std::string_view key) { return fmt::format("missing field `{}`", key); }

}  // namespace json_read

}  // namespace qdb::app
