/*
 * Converts between JSON text and Value in both directions. Reading is recursive descent over one
 * JsonCursor: json_to_value picks a reader from the first character, and the array and object
 * readers call it back for their members, all moving the same position and sharing its depth
 * count. A failure is returned as a message and ends the whole read, leaving the cursor wherever
 * it stopped. Writing is a single recursive walk that appends to the caller's string under a byte
 * cap, and the uncapped entry points run that same walk with the largest possible cap.
 */
#include "value/json_text.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <locale.h>
#include <vector>

#include <fmt/format.h>

#include "text/base64.h"
#include "text/unicode.h"
#include "util/bytes.h"
#include "value/float_text.h"
#include "value/spatial_json.h"

namespace qdb {
namespace {

using Fail = std::unexpected<std::string>;

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// json_to_value does not skip space itself, so callers run this before each value and each
// punctuation mark.
void skip_space(JsonCursor& cur) {
  while (!cur.at_end() && is_json_space(cur.text[cur.pos])) ++cur.pos;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The offset of the first quotation mark or backslash at or after p, or the
// text's size.
std::size_t plain_run_end(std::string_view t, std::size_t p) {
  while (p < t.size() && t[p] != '"' && t[p] != '\\') ++p;
  return p;
}

// Returns p unchanged when no digit is there, so callers get the number of digits by subtraction.
std::size_t skip_digits(std::string_view t, std::size_t p) {
  while (p < t.size() && is_digit(t[p])) ++p;
  return p;
}

// The character at the cursor, whole, for the message that names it.
std::string char_at(const JsonCursor& cur) {
  // Needs at least one byte at the cursor, because the lead byte is read without a check;
  // json_to_value has ruled out the end of text before it calls this.
  std::size_t p = cur.pos;
  const std::string_view rest = cur.text.substr(p);
  const auto lead = static_cast<unsigned char>(rest[0]);
  // The UTF-8 lead byte tells the length: 0xE2 is at least 0xE0 and below 0xF0, so three bytes are
  // taken. The min below keeps a character cut off by the end of the text within bounds.
  std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return std::string(rest.substr(0, std::min(n, rest.size())));
}

// Finds the token's extent by hand first, then converts exactly that slice. The cursor must stand
// on a minus sign or a digit. A point or an exponent makes the result a float even when its value
// is whole, so 1e2 reads as 100.0 and not as the integer 100.
JsonResult read_number(JsonCursor& cur) {
  const std::string_view t = cur.text;
  const std::size_t start = cur.pos;
  std::size_t p = start;
  if (t[p] == '-') ++p;
  const std::size_t int_begin = p;
  p = skip_digits(t, p);
  const std::size_t int_digits = p - int_begin;
  bool is_float = false;
  std::size_t frac_digits = 0;
  if (p < t.size() && t[p] == '.') {
    is_float = true;
    const std::size_t q = skip_digits(t, p + 1);
    frac_digits = q - (p + 1);
    p = q;
  }
  bool exp_ok = true;
  if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
    is_float = true;
    ++p;
    if (p < t.size() && (t[p] == '+' || t[p] == '-')) ++p;
    const std::size_t q = skip_digits(t, p);
    // An exponent mark needs at least one digit after it, so 1e and 1e+ are refused.
    exp_ok = q > p;
    p = q;
  }
  cur.pos = p;
  const std::string_view token = t.substr(start, p - start);
  // Digits on one side of the point are enough; a lone minus sign has none and fails here.
  if (int_digits + frac_digits == 0 || !exp_ok) return Fail("invalid JSON number");
  if (!is_float) {
    std::int64_t i = 0;
    // from_chars takes no leading '+', but does take '-' and leading zeros.
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), i);
    // An integer outside 64 bits is not an error: 9223372036854775808 fails this test and is read
    // again below as a float, to the nearest double.
    if (ec == std::errc() && end == token.data() + token.size()) return Value::integer(i);
  }
  double f = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), f);
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone out of range (and for subnormals);
    // strtod rounds to an infinity, zero or a subnormal as the text asks. In
    // the C locale, whatever locale the program has set for numbers.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
    // The token is a slice of a larger text with no terminator after it, and strtod_l needs one,
    // hence the copy.
    const std::string copy(token);
    // 1e400 becomes infinity here and is accepted as a float, not reported as an error.
    f = strtod_l(copy.c_str(), nullptr, c_locale);
  } else if (ec != std::errc() || end != token.data() + token.size()) {
    return Fail("invalid JSON number");
  }
  return Value::float64(f);
}

// The cursor must stand on the opening bracket; on success it ends just past the closing one.
JsonResult read_array(JsonCursor& cur) {
  ++cur.pos;
  skip_space(cur);
  // The empty array is handled apart because the loop below demands a value first. That also makes
  // [1,] fail: after the comma, json_to_value meets the bracket and rejects it as an unexpected
  // character.
  if (!cur.at_end() && cur.text[cur.pos] == ']') {
    ++cur.pos;
    return Value::list({});
  }
  // Room for a short array at once, rather than growing by one, two, four.
  std::vector<Value> items;
  items.reserve(4);
  for (;;) {
    skip_space(cur);
    JsonResult v = json_to_value(cur);
    // A failed member discards the items gathered so far and passes its message up as it is.
    if (!v) return v;
    items.push_back(std::move(*v));
    skip_space(cur);
    if (cur.at_end()) return Fail("expected `,` or `]` in JSON array");
    const char c = cur.text[cur.pos++];
    if (c == ']') return Value::list(std::move(items));
    if (c != ',') return Fail("expected `,` or `]` in JSON array");
  }
}

// Works like read_array, with a key and a colon before each value. Entries are gathered in text
// order, duplicates included, and settled only when the map is built.
JsonResult read_object(JsonCursor& cur) {
  ++cur.pos;
  skip_space(cur);
  if (!cur.at_end() && cur.text[cur.pos] == '}') {
    ++cur.pos;
    return Value::map(ValueMap{});
  }
  std::vector<MapEntry> entries;
  entries.reserve(8);
  for (;;) {
    skip_space(cur);
    // Checked on each round, so a comma before the closing brace fails here too. It also meets
    // read_json_string's need to start on a quotation mark.
    if (cur.at_end() || cur.text[cur.pos] != '"') return Fail("expected string key in JSON object");
    auto key = read_json_string(cur);
    if (!key) return Fail(std::move(key.error()));
    skip_space(cur);
    if (cur.at_end() || cur.text[cur.pos] != ':') return Fail("expected `:` in JSON object");
    ++cur.pos;
    skip_space(cur);
    JsonResult v = json_to_value(cur);
    if (!v) return v;
    entries.push_back(MapEntry{std::move(*key), std::move(*v)});
    skip_space(cur);
    if (cur.at_end()) return Fail("expected `,` or `}` in JSON object");
    const char c = cur.text[cur.pos++];
    // ValueMap sorts once and keeps the last of equal keys, which is the
    // JSON rule that a repeated member replaces the earlier one.
    if (c == '}') return Value::map(ValueMap(std::move(entries)));
    if (c != ',') return Fail("expected `,` or `}` in JSON object");
  }
}

}  // namespace

// Leaves the cursor alone on a mismatch, which lets a caller try one literal after another. What
// follows the literal is not looked at: in truex the match succeeds and the x is left for the
// caller to refuse.
bool match_json_literal(JsonCursor& cur, std::string_view literal) {
  if (cur.text.substr(cur.pos, literal.size()) != literal) return false;
  cur.pos += literal.size();
  return true;
}

// Reads exactly four digits in either case, most significant first: 00e9 runs through 0, 0, 14 and
// 14 * 16 + 9 = 233. Four digits reach at most 0xFFFF, so the narrowing at the end loses nothing.
std::expected<std::uint16_t, std::string> read_json_hex4(JsonCursor& cur) {
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    if (cur.at_end()) return Fail("short unicode escape in JSON");
    const int d = hex_digit(cur.text[cur.pos]);
    if (d < 0) return Fail("bad hex digit in JSON");
    ++cur.pos;
    v = v * 16 + static_cast<unsigned>(d);
  }
  return static_cast<std::uint16_t>(v);
}

// The cursor must stand on the opening quotation mark, which is skipped unread. On success it ends
// just past the closing one, and the result holds the text with its escapes resolved.
std::expected<std::string, std::string> read_json_string(JsonCursor& cur) {
  const std::string_view t = cur.text;
  ++cur.pos;
  std::string out;
  for (;;) {
    // Copy the plain run up to the next quote or backslash in one go.
    const std::size_t p = plain_run_end(t, cur.pos);
    out.append(t.data() + cur.pos, p - cur.pos);
    cur.pos = p;
    if (cur.at_end()) return Fail("unterminated JSON string");
    if (t[cur.pos] == '"') {
      ++cur.pos;
      return out;
    }
    // plain_run_end stops only at a quotation mark, a backslash or the end, and two of those are
    // dealt with, so this is a backslash.
    ++cur.pos;
    if (cur.at_end()) return Fail("bad escape in JSON string");
    const char e = t[cur.pos++];
    switch (e) {
      case '"': out += '"'; break;
      case '/': out += '/'; break;
      case '\\': out += '\\'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto v = read_json_hex4(cur);
        if (!v) return Fail(std::move(v.error()));
        char32_t c = *v;
        // Characters above 0xFFFF arrive as two escapes, a high surrogate followed by a low one,
        // and are joined before encoding; neither half has a UTF-8 form of its own.
        if (c >= 0xD800 && c <= 0xDBFF) {
          // Near the end of the text substr gives a shorter piece, which compares unequal, so a
          // cut-off pair fails here without reading past the end.
          if (t.substr(cur.pos, 2) != "\\u") return Fail("bad surrogate pair in JSON");
          cur.pos += 2;
          auto w = read_json_hex4(cur);
          if (!w) return Fail(std::move(w.error()));
          if (*w < 0xDC00 || *w > 0xDFFF) return Fail("bad low surrogate in JSON");
          // Each half carries ten bits. For d83d and de00: 0x3D * 0x400 is 0xF400, plus 0x200 and
          // 0x10000 gives 0x1F600.
          c = 0x10000 + (c - 0xD800) * 0x400 + (*w - 0xDC00);
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
          return Fail("bad codepoint in JSON");
        }
        append_utf8(c, out);
        break;
      }
      default: return Fail("bad escape in JSON string");
    }
  }
}

// Reads one value from the cursor and leaves the cursor right after it, so the caller decides what
// may follow. White space in front must already be skipped.
JsonResult json_to_value(JsonCursor& cur) {
  if (cur.at_end()) return Fail("unexpected end of JSON");
  switch (cur.text[cur.pos]) {
    case '"': {
      // Most strings hold no escape: make the value straight from the text.
      const std::size_t end = plain_run_end(cur.text, cur.pos + 1);
      // When the run stops at a backslash or at the end of the text, the cursor has not moved yet,
      // so read_json_string starts over from the opening quotation mark.
      if (end < cur.text.size() && cur.text[end] == '"') {
        const std::string_view body = cur.text.substr(cur.pos + 1, end - cur.pos - 1);
        cur.pos = end + 1;
        return Value::string(body);
      }
      auto s = read_json_string(cur);
      if (!s) return Fail(std::move(s.error()));
      return Value::string(*s);
    }
    case 't':
    case 'f':
      if (match_json_literal(cur, "true")) return Value::boolean(true);
      if (match_json_literal(cur, "false")) return Value::boolean(false);
      return Fail("invalid JSON literal");
    case 'n':
      if (match_json_literal(cur, "null")) return Value::null();
      return Fail("invalid JSON literal");
    case '[':
    case '{': {
      // Each nested array or object takes further stack frames, so this limit keeps hostile or
      // accidental deep nesting from exhausting the stack.
      if (cur.depth >= kMaxValueDepth) {
        return Fail(fmt::format("value nesting is deeper than {} levels", kMaxValueDepth));
      }
      ++cur.depth;
      JsonResult r = cur.text[cur.pos] == '[' ? read_array(cur) : read_object(cur);
      // Runs after failure as well as success, because readers report errors by returning. Depth
      // therefore counts open containers only: [[],[]] reaches 2, not 3.
      --cur.depth;
      return r;
    }
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return read_number(cur);
    default:
      return Fail(fmt::format("unexpected character `{}` in JSON", char_at(cur)));
  }
}

JsonResult parse_json_text(std::string_view text) {
  JsonCursor cur{text};
  skip_space(cur);
  JsonResult v = json_to_value(cur);
  if (!v) return v;
  skip_space(cur);
  // Holds the text to a single value: 1 2 reads the 1 and then fails here.
  if (!cur.at_end()) return Fail("trailing characters after JSON value");
  return v;
}

// Values reach the sink one by one as their lines are read, so when a later line is malformed, the
// values before it have already been delivered. The first bad line ends the read.
Result<void> read_json_lines(std::string_view text, FunctionRef<void(Value)> sink) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // Worked out before end is replaced by the text size, since npos is what tells a last line
    // without a newline from the others.
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Drops the carriage return of a CRLF line ending.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = next;
    if (trim_white_space(line).empty()) continue;
    JsonResult v = parse_json_text(line);
    if (!v) return Unexpected(EngineError::query(std::move(v.error())));
    sink(std::move(*v));
  }
  return {};
}

void append_base64(std::span<const std::uint8_t> b, std::string& out) { base64_encode(b, out); }

// Copies stretches of ordinary bytes in one go and breaks them only for a character that needs an
// escape. Bytes from 0x80 up count as ordinary, so UTF-8 text goes out unescaped.
void write_json_string(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    // run marks the first byte not yet written; it steps over the escaped character, whose
    // replacement is added below.
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  // Writes what follows the last escape, or the whole text when there was none.
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

namespace {

// Writes v, stopping (false) once the text would pass cap bytes: a list that
// holds one long text many times writes it out each time.
bool write_json_within(const Value& v, std::string& out, std::size_t cap) {
  // The cap is measured against all of out, including what the caller had in it before. When false
  // is returned, the part already written stays there.
  switch (v.kind()) {
    case Value::Kind::Null: out += "null"; break;
    case Value::Kind::Bool: out += v.as_bool() ? "true" : "false"; break;
    case Value::Kind::Int: {
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, v.as_int());
      out.append(buf, r.ptr);
      break;
    }
    case Value::Kind::Float:
      // JSON has no notation for NaN or the infinities, so they are written as null. A whole float
      // such as 1.0 is written as 1, which reads back as an integer.
      if (std::isfinite(v.as_float())) {
        append_float_text(v.as_float(), out);
      } else {
        out += "null";
      }
      break;
    case Value::Kind::String:
      // Tests before copying, so an oversized text is never written. The min keeps the unsigned
      // subtraction from wrapping: with cap 10 and 12 bytes in out, the room left is 0. Quotation
      // marks and escapes are not counted here; the check at the end covers them.
      if (v.as_string().size() > cap - std::min(cap, out.size())) return false;
      write_json_string(v.as_string(), out);
      break;
    case Value::Kind::Bytes:
      // A lower bound on the base64 length: 10 bytes give 10 / 3 * 4 = 12, and the real text is
      // longer. The exact size is settled by the check at the end.
      if (v.as_bytes().size() / 3 * 4 > cap - std::min(cap, out.size())) return false;
      out += '"';
      append_base64(v.as_bytes(), out);
      out += '"';
      break;
    case Value::Kind::List: {
      out += '[';
      bool first = true;
      for (const Value& e : v.as_list()) {
        if (!first) out += ',';
        first = false;
        // Every element checks the cap, so a long list stops soon after passing it instead of
        // being written out in full.
        if (!write_json_within(e, out, cap)) return false;
      }
      out += ']';
      break;
    }
    case Value::Kind::Map: {
      out += '{';
      bool first = true;
      for (const MapEntry& e : v.as_map()) {
        if (!first) out += ',';
        first = false;
        // Keys are written without a check of their own; the value that follows them notices when
        // they have passed the cap.
        write_json_string(e.key, out);
        out += ':';
        if (!write_json_within(e.value, out, cap)) return false;
      }
      out += '}';
      break;
    }
    case Value::Kind::Spatial: return write_json_within(spatial_value_json(v.as_spatial()), out, cap);
    // Written as a bare number with its scale shown, such as 1.50. read_number makes a float of
    // that, so the decimal kind does not survive a round trip.
    case Value::Kind::Decimal: v.as_decimal().to_text(out); break;
    default:
      // Points, temporal values, durations and tables: their display text.
      write_json_string(v.to_text(), out);
      break;
  }
  // Filling the cap exactly still counts as success.
  return out.size() <= cap;
}

}  // namespace

// With the largest size as the cap no text can exceed it, so the result carries no information and
// is dropped.
void value_to_json(const Value& v, std::string& out) { (void)write_json_within(v, out, SIZE_MAX); }

// After false, out holds incomplete JSON, which the caller must not use as a document.
bool value_to_json_within(const Value& v, std::string& out, std::size_t cap) { return write_json_within(v, out, cap); }

std::string value_to_json_string(const Value& v) {
  std::string out;
  value_to_json(v, out);
  return out;
}

}  // namespace qdb
