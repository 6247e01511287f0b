/*
 * Reads a property type from text, writes one back as canonical text, and tests values against
 * one. Parsing cuts the text into words and handles a leading TABLE apart, because a table name
 * keeps its case. Other text is folded to upper case with single spaces, then matched exactly. A
 * list is unwrapped once, and its element goes through the same look-up as a plain scalar. Nothing
 * is shared between calls but a constant table of names.
 */
#include "index/property_type.h"

#include <vector>

#include "text/unicode.h"
#include "value/value.h"

namespace qdb {
namespace {

using K = PropertyType::Kind;

// Each scalar spelling here is also an entry of kNames in scalar_of, so a printed scalar type
// parses back to the same kind.
const char* scalar_name(K k) {
  switch (k) {
    case K::Boolean: return "BOOLEAN";
    case K::String: return "STRING";
    case K::Integer: return "INTEGER";
    case K::Float: return "FLOAT";
    case K::Date: return "DATE";
    case K::LocalTime: return "LOCAL TIME";
    case K::ZonedTime: return "ZONED TIME";
    case K::LocalDateTime: return "LOCAL DATETIME";
    case K::ZonedDateTime: return "ZONED DATETIME";
    case K::Duration: return "DURATION";
    case K::Point: return "POINT";
    case K::Decimal: return "DECIMAL";
    case K::List: return "LIST";
    case K::Table: return "TABLE";
  }
  // Reached only by a value outside the enum, since the switch covers each kind.
  return "?";
}

// A fixed ASCII set, independent of the locale. All six are below 0x80, so no byte of a multi-byte
// UTF-8 character is taken for a space.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The words are views into the text, so they must not outlive it.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    // Trailing spaces leave nothing after start, and this test keeps the empty word out: "INT "
    // gives one word.
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Folds ASCII letters only; other bytes must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    if (up(a[i]) != up(b[i])) return false;
  }
  return true;
}

// One pass from left to right that does not look again at what it has put in. The pattern must not
// be empty: the search would then find the same place for ever.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  for (std::size_t p = s.find(from); p != std::string::npos; p = s.find(from, i)) {
    out.append(s, i, p - i);
    out += to;
    i = p + from.size();
  }
  out.append(s, i, std::string::npos);
  s = std::move(out);
}

// A table type's name: Unicode letters, digits and underscores.
bool is_type_name(std::string_view w) {
  std::size_t p = 0;
  while (p < w.size()) {
    const char32_t c = decode_utf8(w, p);
    const auto gc = general_category(c);
    const bool letter = gc <= GeneralCategory::Lo;
    // Letter numbers and other numbers count as digits too, so a superscript two is accepted.
    const bool digit = gc == GeneralCategory::Nd || gc == GeneralCategory::Nl || gc == GeneralCategory::No;
    if (!letter && !digit && c != U'_') return false;
  }
  return true;
}

// Expects upper case and single spaces, as parse_property_type prepares them. LIST and TABLE are
// not entries, so a bare "LIST" names no type.
std::optional<K> scalar_of(std::string_view t) {
  struct Entry {
    std::string_view text;
    K kind;
  };
  static constexpr Entry kNames[] = {
      {"INT", K::Integer},
      {"INTEGER", K::Integer},
      {"SIGNED INTEGER", K::Integer},
      {"BOOL", K::Boolean},
      {"BOOLEAN", K::Boolean},
      {"STRING", K::String},
      {"VARCHAR", K::String},
      {"FLOAT", K::Float},
      {"DATE", K::Date},
      {"POINT", K::Point},
      {"DURATION", K::Duration},
      {"DECIMAL", K::Decimal},
      {"NUMERIC", K::Decimal},
      {"LOCAL TIME", K::LocalTime},
      {"TIME WITHOUT TIME ZONE", K::LocalTime},
      {"ZONED TIME", K::ZonedTime},
      {"TIME WITH TIME ZONE", K::ZonedTime},
      {"LOCAL DATETIME", K::LocalDateTime},
      {"TIMESTAMP WITHOUT TIME ZONE", K::LocalDateTime},
      {"ZONED DATETIME", K::ZonedDateTime},
      {"TIMESTAMP WITH TIME ZONE", K::ZonedDateTime},
  };
  for (const auto& e : kNames) {
    if (e.text == t) return e.kind;
  }
  return std::nullopt;
}

}  // namespace

std::string property_type_name(const PropertyType& t) {
  // The parser drops the NOT NULL again, so "LIST<INTEGER NOT NULL>" reads back as the same list
  // type.
  if (t.kind() == K::List) return std::string("LIST<") + scalar_name(t.element()) + " NOT NULL>";
  if (t.kind() == K::Table) return t.has_table_name() ? "TABLE " + t.table_name() : "TABLE";
  return scalar_name(t.kind());
}

std::optional<PropertyType> parse_property_type(std::string_view text) {
  const auto words = words_of(text);
  if (!words.empty() && iequals(words[0], "table")) {
    if (words.size() == 1) return PropertyType::table();
    // The word comes from the original text, so "table Orders" keeps the capital O. It is copied
    // because the type may outlive the text.
    if (words.size() == 2 && is_type_name(words[1])) return PropertyType::table(std::string(words[1]));
    return std::nullopt;
  }
  std::string norm;
  for (const auto w : words) {
    if (!norm.empty()) norm += ' ';
    norm += w;
  }
  for (char& c : norm) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  // Spaces are single by now, so one pass for each pattern is enough: "LIST < INT >" becomes "LIST
  // <INT >", then "LIST <INT>", then "LIST<INT>".
  replace_all(norm, "< ", "<");
  replace_all(norm, " >", ">");
  replace_all(norm, " <", "<");
  for (const std::string_view prefix : {"LIST<", "ARRAY<"}) {
    if (norm.size() >= 5 && norm.starts_with(prefix) && norm.ends_with('>')) {
      std::string_view inner(norm);
      if (inner.size() < prefix.size() + 1) return std::nullopt;
      inner = inner.substr(prefix.size(), inner.size() - prefix.size() - 1);
      // The suffix is nine characters with its leading space and is optional, so LIST<INT> and
      // LIST<INT NOT NULL> give equal types. It is dropped once only, and outside a list it
      // matches nothing.
      if (inner.ends_with(" NOT NULL")) inner.remove_suffix(9);
      // The element text is already normalised, and an element must be
      // scalar, so it is looked up directly: no reading nests, whatever the
      // text (LIST<…>, ARRAY<…> and TABLE … elements match nothing).
      if (const auto k = scalar_of(inner)) return PropertyType::list(*k);
      return std::nullopt;
    }
  }
  if (const auto k = scalar_of(norm)) return PropertyType::scalar(*k);
  return std::nullopt;
}

// Kinds must match exactly, with no conversion: an Int is not accepted as FLOAT.
bool property_type_accepts(const PropertyType& t, const Value& v) {
  using V = Value::Kind;
  switch (t.kind()) {
    case K::Boolean: return v.is(V::Bool);
    case K::String: return v.is(V::String);
    case K::Integer: return v.is(V::Int);
    case K::Float: return v.is(V::Float);
    case K::Date: return v.is(V::Date);
    case K::LocalTime: return v.is(V::LocalTime);
    case K::ZonedTime: return v.is(V::Time);
    case K::LocalDateTime: return v.is(V::LocalDateTime);
    case K::ZonedDateTime: return v.is(V::DateTime);
    case K::Duration: return v.is(V::Duration);
    case K::Point: return v.is(V::Point);
    case K::Decimal: return v.is(V::Decimal);
    case K::Table: return v.is(V::Table);
    case K::List: {
      if (!v.is(V::List)) return false;
      // The element is scalar, so the recursion goes one level deep. An empty list passes, while a
      // single element of another kind, or a null, refuses the whole list.
      const PropertyType element = PropertyType::scalar(t.element());
      for (const Value& e : v.as_list()) {
        if (!property_type_accepts(element, e)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace qdb
