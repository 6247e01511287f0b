// pattern.h: path patterns (node and relationship patterns, quantified
// groups, shortest paths), property maps, and the MATCH, UNWIND and SET item
// bodies. Routines read at the cursor and give their value or the first
// Parse error.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/parser/ast.h"
#include "query/parser/cursor.h"

namespace qdb {

// One comma-separated part of a pattern: [p =] chain, or shortestPath(...)
// / allShortestPaths(...) around the chain.
Result<Pattern> parse_pattern_part(TokenCursor& c);
// The refusal of a pattern that CREATE or MERGE would make (`clause`) with a
// relationship written with arrows at both ends, which gives it no direction.
Result<> refuse_both_arrows(const Pattern& p, std::string_view clause);

// false for shortestPath, true for allShortestPaths, each only before `(`;
// nothing consumed.
std::optional<bool> shortest_kind(const TokenCursor& c);

// The start node and steps of one path, quantified groups included.
struct PatternChain {
  NodePattern start;
  std::vector<std::pair<RelPattern, NodePattern>> steps;
};
Result<PatternChain> parse_pattern_chain(TokenCursor& c);
Result<NodePattern> parse_node_pattern(TokenCursor& c);

struct PathQuantifier {
  std::uint32_t min = 0;
  std::optional<std::uint32_t> max;
};
// `+`, `*`, `{n}`, `{n,}`, `{,m}`, `{n,m}`; none when the token starts none.
Result<std::optional<PathQuantifier>> parse_path_quantifier(TokenCursor& c);

// None, without consuming, when the current token is neither `<` nor `-`.
Result<std::optional<RelPattern>> parse_rel_pattern(TokenCursor& c);

// `{` key: value, ... `}`; keys by parse_name.
Result<PropList> parse_property_map(TokenCursor& c);

Result<Clause> parse_match_clause(TokenCursor& c, bool optional);
Result<Clause> parse_unwind_clause(TokenCursor& c);
Result<SetItem> parse_set_item(TokenCursor& c);
Result<std::vector<SetItem>> parse_set_items(TokenCursor& c);

// Stores U+0001, the group number, "." and the counter into an empty slot,
// then counts; a named slot is left alone.
void hidden_name(std::size_t group, std::size_t& counter, std::optional<std::string>& slot);

}  // namespace qdb
