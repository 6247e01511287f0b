// definition.h: what follows CREATE (patterns, index kinds, constraints,
// table types), the DROP forms of indexes and constraints, the index and
// constraint targets, and the small readers the DROP and ALTER rules share
// with them. Routines read at the cursor and give their value or the first
// Parse error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/parser/ast.h"
#include "query/parser/cursor.h"

namespace qdb {

// At the Create token.
Result<Clause> parse_create_clause(TokenCursor& c);
// After DROP, at RANGE, ELEMENT, INDEX or INDEXES: the index and its target.
Result<Clause> parse_drop_index(TokenCursor& c);

// INDEX or INDEXES: taken, or "expected INDEX, found {}".
Result<> expect_index_word(TokenCursor& c);
bool eat_index_word(TokenCursor& c);
// CONSTRAINT or CONSTRAINTS: taken, true.
bool eat_constraint_keyword(TokenCursor& c);
// IF EXISTS: true; nothing consumed without IF.
Result<bool> parse_if_exists(TokenCursor& c);
// IF NOT EXISTS: true; nothing consumed without IF.
Result<bool> parse_if_not_exists(TokenCursor& c);
// TYPED or `::`: taken, true.
bool eat_typed(TokenCursor& c);
// The one property of the list, or "{} takes a single property".
Result<std::string> single_property(const std::vector<std::string>& props, std::string_view form);

// An optional index name and IF NOT EXISTS; empty when no name.
Result<std::string> parse_index_name(TokenCursor& c);
// ON :Label(prop).
struct LabelProp {
  std::string label;
  std::string prop;
};
Result<LabelProp> parse_index_target(TokenCursor& c);
// FOR (v:Label) ON (v.prop).
Result<LabelProp> parse_for_node_property(TokenCursor& c);
struct LabelProps {
  std::string label;
  std::vector<std::string> props;
};
Result<LabelProps> parse_node_index_target(TokenCursor& c);
// ()-[r:TYPE]-() and its arrowed forms: the type.
Result<std::string> parse_rel_type_pattern(TokenCursor& c);
// None (position restored) when the target is not FOR ()-[...]-().
struct RelTypeProp {
  std::string rel_type;
  std::string prop;
};
Result<std::optional<RelTypeProp>> try_parse_rel_index_target(TokenCursor& c);

// The most dimensions a vector index takes.
inline constexpr std::uint64_t kMaxVectorDimensions = 65536;

struct VectorOptions {
  std::uint64_t dimensions = 0;
  std::string similarity = "cosine";
};
// OPTIONS {indexConfig: {`vector.dimensions`: n, `vector.similarity_function`:
// 'name'}}; other entries and values of other kinds are ignored, but an
// unknown similarity function or more than kMaxVectorDimensions dimensions
// are refused.
Result<VectorOptions> parse_vector_options(TokenCursor& c);

// After CONSTRAINT: the constraint body; a DROP takes no IF NOT EXISTS and
// builds the Drop form of each variant.
enum class ConstraintCommand : std::uint8_t { Create, Drop };
Result<Clause> parse_constraint(TokenCursor& c, ConstraintCommand command);
Result<std::vector<std::string>> parse_constraint_properties(TokenCursor& c);
// The words of a property type (with NOT, NULL, < and >) read as one type.
Result<PropertyType> parse_constraint_type(TokenCursor& c);
Result<std::string> require_single_label(const std::vector<std::string>& labels, std::string_view form);

}  // namespace qdb
