/*
 * Turns the index and constraint forms into Cypher statements, and listed indexes and constraints
 * into drop statements and row texts. A form's label and property texts are first cleaned and
 * split; the checks then run in order and the first failure comes back as a sentence in the error
 * half of the result. Names are quoted only as they enter a statement, so the row texts show them
 * bare. The constraint path copies its form into a ConstraintInfo and gets its clause from the
 * function that also serves listed constraints. No state is shared between calls.
 */
#include "explore/schema_statements.h"

#include <charconv>

#include <fmt/format.h>

#include "text/unicode.h"

namespace qdb::app {
namespace {

// Read by the numeric value of IndexKind, so the order here must follow the enumerators; a new
// kind needs its text at the same position.
constexpr std::string_view kIndexKindNames[] = {"Index",     "Range",  "Element", "Relationship",
                                                "Full-text", "Vector", "Point",   "Spatial"};

using Built = std::expected<std::string, std::string>;

Built refuse(std::string_view text) { return std::unexpected(std::string(text)); }

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += sep;
    out += i;
  }
  return out;
}

// "n.`a`, n.`b`"
std::string qualified(const std::vector<std::string>& props, std::string_view var) {
  std::string out;
  for (const auto& p : props) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{}.{}", var, backtick_name(p));
  }
  return out;
}

// Trimmed, then every leading ':' dropped (white space after them stays).
std::string cleaned_label(std::string_view label) {
  // " ::Person " gives "Person". A text of colons alone ends up empty, which both create functions
  // refuse as a missing label.
  std::string_view t = trim_white_space(label);
  while (!t.empty() && t.front() == ':') t.remove_prefix(1);
  return std::string(t);
}

// Splits at each comma, trims the pieces and drops empty ones: "a, ,b," gives {a, b}. Order and
// duplicates stay. As the split comes before any quoting, a comma cannot be part of a property
// name here.
std::vector<std::string> property_list(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t comma = text.find(',');
    // Without a further comma, substr takes the whole rest, so the last piece is handled before
    // the loop ends.
    const std::string_view piece = trim_white_space(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// An optional '+' and decimal digits only, within u32.
std::optional<std::uint32_t> dimensions(std::string_view text) {
  // std::from_chars does not accept a leading plus sign, so one is removed first; a second one
  // fails the digit check below.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Digits alone can still be too large: 4294967295 passes, 4294967296 gives an out-of-range error
  // and so no value.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// A Cypher string body between single quotes: the backslash first, since the
// server's lexer reads escapes, then the quote.
std::string quoted_string_body(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out;
}

// Gives at least one piece: the whole text when it holds no '|'.
std::vector<std::string> split_labels(std::string_view label) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t bar = label.find('|');
    out.emplace_back(label.substr(0, bar));
    if (bar == std::string_view::npos) break;
    label.remove_prefix(bar + 1);
  }
  return out;
}

}  // namespace

// "a`b" becomes "`a``b`". Going byte by byte is sound for UTF-8, where a backtick byte never
// occurs inside a longer character.
std::string backtick_name(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    out += c;
    if (c == '`') out += '`';
  }
  return out + "`";
}

std::string_view index_kind_name(IndexKind kind) { return kIndexKindNames[static_cast<std::size_t>(kind)]; }

Built create_index_cypher(const IndexForm& form) {
  const std::string label = cleaned_label(form.label);
  if (label.empty()) return refuse(form.kind == IndexKind::Relationship ? "Enter a relationship type." : "Enter a label.");
  const std::vector<std::string> props = property_list(form.properties);
  if (props.empty()) return refuse("Enter at least one property.");
  // Of the kinds, just Index and Range accept several properties; for the others, exactly one is
  // left once the next check has passed.
  const bool single = form.kind != IndexKind::Index && form.kind != IndexKind::Range;
  if (single && props.size() > 1) return std::unexpected(fmt::format("A {} index covers one property.", index_kind_name(form.kind)));
  const std::string_view name = trim_white_space(form.name);
  // The trailing space belongs to the name, so the formats below read correctly both ways: "INDEX
  // `i` IF NOT EXISTS" and "INDEX IF NOT EXISTS".
  const std::string name_part = name.empty() ? std::string() : backtick_name(name) + " ";
  const std::string l = backtick_name(label);
  switch (form.kind) {
    case IndexKind::Index:
      return fmt::format("CREATE INDEX {}IF NOT EXISTS FOR (n:{}) ON ({})", name_part, l, qualified(props, "n"));
    case IndexKind::Range:
      return fmt::format("CREATE RANGE INDEX {}IF NOT EXISTS FOR (n:{}) ON ({})", name_part, l, qualified(props, "n"));
    case IndexKind::Element:
      return fmt::format("CREATE ELEMENT INDEX {}IF NOT EXISTS FOR (n:{}) ON ({})", name_part, l,
                         qualified(props, "n"));
    case IndexKind::Relationship:
      return fmt::format("CREATE INDEX {}IF NOT EXISTS FOR ()-[r:{}]-() ON ({})", name_part, l, qualified(props, "r"));
    case IndexKind::FullText: {
      const std::string_view language = trim_white_space(form.option);
      const std::string language_part =
          language.empty() ? std::string() : fmt::format(" LANGUAGE '{}'", quoted_string_body(language));
      // front() is the complete list here, since a second property was refused above. An empty
      // language leaves out the LANGUAGE clause.
      return fmt::format("CREATE FULLTEXT INDEX ON :{}({}){}", l, backtick_name(props.front()), language_part);
    }
    case IndexKind::Vector: {
      if (name.empty()) return refuse("A vector index needs a name (it is dropped by name).");
      const auto dims = dimensions(trim_white_space(form.option));
      if (!dims) return refuse("Enter the vector's dimensions, e.g. 384.");
      // Anything but the exact word "euclidean" becomes "cosine", so the form's own text never
      // reaches the statement.
      const std::string_view similarity = form.similarity == "euclidean" ? "euclidean" : "cosine";
      // Doubled braces are fmt's escape for single ones: with 384 dimensions the options begin
      // {indexConfig: {`vector.dimensions`: 384.
      return fmt::format(
          "CREATE VECTOR INDEX {}IF NOT EXISTS FOR (n:{}) ON ({}) OPTIONS {{indexConfig: {{`vector.dimensions`: {}, "
          "`vector.similarity_function`: '{}'}}}}",
          name_part, l, qualified(props, "n"), *dims, similarity);
    }
    case IndexKind::Point:
      if (name.empty()) return refuse("A point index needs a name (it is dropped by name).");
      return fmt::format("CREATE POINT INDEX {}IF NOT EXISTS FOR (n:{}) ON ({})", name_part, l, qualified(props, "n"));
    case IndexKind::Spatial: break;
  }
  // The dialog never offers this kind.
  return refuse("Choose a kind.");
}

Built create_constraint_cypher(const ConstraintForm& form) {
  using K = ConstraintInfo::Kind;
  const std::string label = cleaned_label(form.label);
  if (label.empty()) return refuse("Enter a label.");
  std::vector<std::string> props = property_list(form.properties);
  if (props.empty()) return refuse("Enter a property.");
  if (props.size() > 1 && form.kind != K::NodeKey) return refuse("Only a node key covers several properties.");
  ConstraintInfo c;
  // A '|' in the label is what turns Unique into UniqueAcrossLabels; the other kinds keep their
  // kind.
  c.kind = form.kind == K::Unique && label.find('|') != std::string::npos ? K::UniqueAcrossLabels : form.kind;
  // Split before quoting, so that the '|' stays outside the backticks: "A|B" is written as
  // `A`|`B`, not as one name.
  c.labels = split_labels(label);
  c.properties = std::move(props);
  c.type_text = form.type_text;
  auto pattern = schema_constraint_cypher(c);
  // Empty for Kind::Other alone, which has no clause to write.
  if (!pattern) return refuse("Choose a kind.");
  return fmt::format("CREATE CONSTRAINT IF NOT EXISTS {}", *pattern);
}

std::string index_target_text(const IndexInfo& index) {
  if (index.kind == IndexKind::Relationship) return fmt::format("[:{}]({})", index.label, joined(index.properties, ", "));
  return fmt::format(":{}({})", index.label, joined(index.properties, ", "));
}

std::string constraint_target_text(const ConstraintInfo& c) {
  const std::string target = joined(c.labels, "|");
  if (c.kind == ConstraintInfo::Kind::RelType) return fmt::format("[:{}]({})", target, joined(c.properties, ", "));
  return fmt::format(":{}({})", target, joined(c.properties, ", "));
}

std::string constraint_type_text(const ConstraintInfo& c) {
  using K = ConstraintInfo::Kind;
  switch (c.kind) {
    case K::Unique: return "unique";
    case K::Required: return "required";
    case K::EachUnique: return "each unique";
    case K::NodeKey: return "node key";
    case K::UniqueAcrossLabels: return "unique across labels";
    case K::Type:
    case K::RelType: return fmt::format("type {}", c.type_text);
    case K::Other: break;
  }
  return c.type_text;
}

// Vector, point and spatial indexes are identified by name, the others by their kind, label and
// properties.
std::string drop_index_cypher(const IndexInfo& index) {
  const std::string l = backtick_name(index.label);
  switch (index.kind) {
    case IndexKind::FullText: {
      std::vector<std::string> names;
      for (const auto& p : index.properties) names.push_back(backtick_name(p));
      // Full-text properties stand without a variable, as in :`Doc`(`title`, `body`).
      return fmt::format("DROP FULLTEXT INDEX ON :{}({})", l, joined(names, ", "));
    }
    case IndexKind::Relationship:
      return fmt::format("DROP INDEX FOR ()-[r:{}]-() ON ({})", l, qualified(index.properties, "r"));
    // Dropped by name; an unnamed one under the quoted empty name.
    case IndexKind::Vector: return fmt::format("DROP {} INDEX {}", "VECTOR", backtick_name(index.name));
    case IndexKind::Point: return fmt::format("DROP {} INDEX {}", "POINT", backtick_name(index.name));
    case IndexKind::Spatial: return fmt::format("DROP {} INDEX {}", "SPATIAL", backtick_name(index.name));
    case IndexKind::Range:
      return fmt::format("DROP {}INDEX FOR (n:{}) ON ({})", "RANGE ", l, qualified(index.properties, "n"));
    case IndexKind::Element:
      return fmt::format("DROP {}INDEX FOR (n:{}) ON ({})", "ELEMENT ", l, qualified(index.properties, "n"));
    case IndexKind::Index: break;
  }
  // Reached by the plain Index kind, whose statement has no kind word before INDEX.
  return fmt::format("DROP {}INDEX FOR (n:{}) ON ({})", "", l, qualified(index.properties, "n"));
}

std::optional<std::string> schema_constraint_cypher(const ConstraintInfo& c) {
  using K = ConstraintInfo::Kind;
  // The test guards front(), which is undefined on an empty vector. NodeKey is the one kind below
  // that writes the whole property list instead.
  const std::string first = c.properties.empty() ? std::string() : backtick_name(c.properties.front());
  std::string labels;
  for (std::size_t i = 0; i < c.labels.size(); ++i) labels += (i ? "|" : "") + backtick_name(c.labels[i]);
  switch (c.kind) {
    case K::Unique:
    case K::UniqueAcrossLabels: return fmt::format("FOR (n:{}) REQUIRE n.{} IS UNIQUE", labels, first);
    case K::Required: return fmt::format("FOR (n:{}) REQUIRE n.{} IS NOT NULL", labels, first);
    case K::EachUnique: return fmt::format("FOR (n:{}) REQUIRE EACH n.{} IS UNIQUE", labels, first);
    case K::NodeKey: return fmt::format("FOR (n:{}) REQUIRE ({}) IS NODE KEY", labels, qualified(c.properties, "n"));
    case K::Type: return fmt::format("FOR (n:{}) REQUIRE n.{} IS :: {}", labels, first, c.type_text);
    case K::RelType: return fmt::format("FOR ()-[r:{}]-() REQUIRE r.{} IS :: {}", labels, first, c.type_text);
    case K::Other: break;
  }
  return std::nullopt;
}

}  // namespace qdb::app
