/*
 * Reads a database's indexes and constraints by running a fixed series of SHOW statements and
 * turning each returned row into an entry. Every statement goes through one helper that wraps the
 * result for lookup by column name, so the order of the server's columns does not matter. Missing
 * cells become empty texts and do not fail the read; a failing statement does, and drops what was
 * gathered before it. Entries keep the order of the statements and of the rows within them.
 */
#include "explore/values.h"

#include <optional>

#include <fmt/format.h>

#include "text/unicode.h"

namespace qdb::app {
namespace {

using Kind = ConstraintInfo::Kind;

// A listing's cell by column name: a text as it is, an integer as its
// decimal text; anything else, a missing column or a short row is absent.
class Listing {
 public:
  // Takes the result over, so the rows handed out by rows() live as long as the Listing.
  explicit Listing(ClientResult r) : result_(std::move(r)) {}
  const std::vector<BoltValue::List>& rows() const { return result_.rows; }
  std::optional<std::string> cell(const BoltValue::List& row, std::string_view column) const {
    for (std::size_t i = 0; i < result_.columns.size(); ++i) {
      if (result_.columns[i] != column) continue;
      // The first column of that name decides; a row too short to reach it counts as having no
      // cell.
      if (i >= row.size()) return std::nullopt;
      const BoltValue& v = row[i];
      if (v.is(BoltValue::Kind::String)) return v.as_string();
      if (v.is(BoltValue::Kind::Int)) return fmt::format("{}", v.as_int());
      return std::nullopt;
    }
    return std::nullopt;
  }

 private:
  ClientResult result_;
};

// Keeps at most kSchemaListingRows rows per statement and reduces a client error to its display
// text, the error type read_schema returns.
std::expected<Listing, std::string> list(BoltClient& client, std::string_view statement, std::string_view database) {
  auto r = client.run(statement, database, {}, kSchemaListingRows);
  if (!r) return std::unexpected(r.error().display());
  return Listing(std::move(*r));
}

// Fills what all index listings have in common; name and detail are left to the caller.
IndexInfo index_of(const Listing& l, const BoltValue::List& row, IndexKind kind) {
  IndexInfo ix;
  ix.kind = kind;
  ix.label = l.cell(row, "label").value_or("");
  ix.properties = split_property_names(l.cell(row, "property").value_or(""));
  return ix;
}

// Unlike split_property_names, this neither trims nor drops empty pieces: "A||B" gives "A", "" and
// "B". Only an entirely empty text gives no labels.
std::vector<std::string> split_labels(const std::string& label) {
  std::vector<std::string> out;
  if (label.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = label.find('|', start);
    out.push_back(label.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return out;
}

}  // namespace

std::vector<std::string> split_property_names(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    // Without a further comma the piece runs to the end of the text, and `start` then becomes size
    // + 1, which ends the loop. For "a, b" the commas are at 1 and 4 (the end), giving "a" and
    // "b".
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view piece = trim_white_space(text.substr(start, comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

std::pair<Kind, std::string> constraint_kind_from_type(std::string_view type) {
  struct Plain {
    std::string_view text;
    Kind kind;
  };
  static constexpr Plain kPlain[] = {{"UNIQUE", Kind::Unique},
                                     {"NODE_PROPERTY_EXISTENCE", Kind::Required},
                                     {"ELEMENT_UNIQUE", Kind::EachUnique},
                                     {"NODE_KEY", Kind::NodeKey},
                                     {"GROUP_UNIQUE", Kind::UniqueAcrossLabels}};
  // These types say everything by their kind, so the text beside it stays empty.
  for (const auto& p : kPlain) {
    if (type == p.text) return {p.kind, ""};
  }
  const auto typed = [&](std::string_view prefix) -> std::optional<std::string> {
    // The length test keeps the subtraction below from wrapping around.
    // "NODE_PROPERTY_TYPE(STRING)" has 26 characters and its prefix 19, which leaves 26 - 19 - 1 =
    // 6 for "STRING".
    if (type.size() <= prefix.size() || !type.starts_with(prefix) || !type.ends_with(')')) return std::nullopt;
    return std::string(type.substr(prefix.size(), type.size() - prefix.size() - 1));
  };
  if (auto inner = typed("NODE_PROPERTY_TYPE(")) return {Kind::Type, std::move(*inner)};
  if (auto inner = typed("RELATIONSHIP_PROPERTY_TYPE(")) return {Kind::RelType, std::move(*inner)};
  // An unknown type is kept word for word, so it can still be shown; a missing one arrives as an
  // empty text and also ends here.
  return {Kind::Other, std::string(type)};
}

std::expected<SchemaListing, std::string> read_schema(BoltClient& client, std::string_view database) {
  SchemaListing out;
  {
    auto l = list(client, "SHOW INDEXES", database);
    if (!l) return std::unexpected(std::move(l.error()));
    for (const auto& row : l->rows()) {
      // A missing or unknown type is listed as a plain Index, so no row is lost.
      const std::string type = l->cell(row, "type").value_or("");
      const IndexKind kind = type == "RANGE"          ? IndexKind::Range
                             : type == "ELEMENT"      ? IndexKind::Element
                             : type == "RELATIONSHIP" ? IndexKind::Relationship
                                                      : IndexKind::Index;
      out.indexes.push_back(index_of(*l, row, kind));
    }
  }
  // For these listings the statement itself decides the kind; no type column is read.
  struct Special {
    std::string_view statement;
    IndexKind kind;
  };
  static constexpr Special kSpecial[] = {{"SHOW FULLTEXT INDEXES", IndexKind::FullText},
                                         {"SHOW VECTOR INDEXES", IndexKind::Vector},
                                         {"SHOW POINT INDEXES", IndexKind::Point},
                                         {"SHOW SPATIAL INDEXES", IndexKind::Spatial}};
  for (const auto& s : kSpecial) {
    auto l = list(client, s.statement, database);
    if (!l) return std::unexpected(std::move(l.error()));
    for (const auto& row : l->rows()) {
      IndexInfo ix = index_of(*l, row, s.kind);
      std::string detail;
      if (s.kind == IndexKind::FullText) detail = l->cell(row, "language").value_or("");
      if (s.kind == IndexKind::Vector) {
        // A vector index always gets a detail, even when its cells are missing, because the fixed
        // words remain.
        detail = fmt::format("{} dims \u00b7 {}", l->cell(row, "dimensions").value_or(""),
                             l->cell(row, "similarityFunction").value_or(""));
      }
      // An empty detail is not stored, so an absent language leaves the field at its default.
      if (!detail.empty()) ix.detail = std::move(detail);
      ix.name = l->cell(row, "name").value_or("");
      out.indexes.push_back(std::move(ix));
    }
  }
  auto l = list(client, "SHOW CONSTRAINTS", database);
  if (!l) return std::unexpected(std::move(l.error()));
  for (const auto& row : l->rows()) {
    ConstraintInfo c;
    auto [kind, type_text] = constraint_kind_from_type(l->cell(row, "type").value_or(""));
    c.kind = kind;
    c.type_text = std::move(type_text);
    // Labels are separated by bars but properties by commas, hence the two splitters.
    c.labels = split_labels(l->cell(row, "label").value_or(""));
    c.properties = split_property_names(l->cell(row, "property").value_or(""));
    out.constraints.push_back(std::move(c));
  }
  return out;
}

}  // namespace qdb::app
