// schema_statements.h: the statements and short texts of the information
// panel's schema: the index and constraint records it lists, the statements
// that its "New index" and "New constraint" dialogs write from their forms
// (or the first problem of a form, in words), the drop statements of listed
// indexes and constraints, and the texts of the listed rows.
// Every name that enters a statement is quoted with backtick_name, always.
// Pure text work; safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qdb::app {

// The index kinds the information panel names.
enum class IndexKind : std::uint8_t { Index, Range, Element, Relationship, FullText, Vector, Point, Spatial };
std::string_view index_kind_name(IndexKind kind);  // "Index", ..., "Full-text", ...

struct IndexInfo {
  std::string label;  // the label or relationship type; empty when the server gave none
  std::vector<std::string> properties;
  std::string name;  // may be empty
  std::optional<std::string> detail;
  IndexKind kind = IndexKind::Index;
};

struct ConstraintInfo {
  enum class Kind : std::uint8_t { Unique, Required, EachUnique, NodeKey, UniqueAcrossLabels, Type, RelType, Other };
  Kind kind = Kind::Unique;
  std::vector<std::string> labels;  // one, or several for uniqueness across labels
  std::vector<std::string> properties;
  std::string type_text;  // the property type, or the stored text of Other
};

// The "New index" dialog's fields, as typed.
struct IndexForm {
  std::string name;        // optional for most kinds
  std::string label;       // node label, or relationship type for Relationship
  std::string properties;  // property names separated by commas
  std::string option;      // Full-text: language; Vector: dimensions
  std::string similarity = "cosine";  // Vector: "cosine" or "euclidean"
  IndexKind kind = IndexKind::Index;
  // The last refusal of a submit (kept while typing), and whether its
  // statement is running.
  std::optional<std::string> error{};
  bool busy = false;

  bool operator==(const IndexForm&) const = default;
};

// The "New constraint" dialog's fields, as typed; `type_text` is the chosen
// property type of the two property-type kinds.
struct ConstraintForm {
  ConstraintInfo::Kind kind = ConstraintInfo::Kind::Unique;
  std::string type_text;
  std::string label;
  std::string properties;
  std::optional<std::string> error{};
  bool busy = false;

  bool operator==(const ConstraintForm&) const = default;
};

// The name between backticks, each backtick inside doubled: how every name
// goes into a statement the application writes.
std::string backtick_name(std::string_view name);

// The statement that creates what the form describes, or the sentence that
// names its first problem.
std::expected<std::string, std::string> create_index_cypher(const IndexForm& form);
std::expected<std::string, std::string> create_constraint_cypher(const ConstraintForm& form);

// ":{}({})" or, for a relationship index, "[:{}]({})".
std::string index_target_text(const IndexInfo& index);
std::string constraint_target_text(const ConstraintInfo& c);
std::string constraint_type_text(const ConstraintInfo& c);
std::string drop_index_cypher(const IndexInfo& index);
// What follows CREATE CONSTRAINT or DROP CONSTRAINT for a constraint; none
// for Other.
std::optional<std::string> schema_constraint_cypher(const ConstraintInfo& c);

}  // namespace qdb::app
