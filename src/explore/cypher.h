// cypher.h: the editor's reading of Cypher text: tokens for colouring,
// keywords, the completion context and candidates at the cursor, bracket
// partners, and find and replace. This is not the engine's lexer: it takes
// any text, never fails, gives every byte a token and classes names by what
// stands around them. Offsets are byte offsets into UTF-8 text on character
// boundaries. Pure functions; the GUI thread calls them every frame.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qdb::app {

enum class EditorTokenKind : std::uint8_t {
  Keyword = 0,
  Function = 1,
  String = 2,
  Number = 3,
  Comment = 4,
  Label = 5,
  RelType = 6,
  Parameter = 7,
  Property = 8,
  Identifier = 9,
  Punct = 10,
  Command = 11,
  Whitespace = 12,
};

struct EditorToken {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  EditorTokenKind kind = EditorTokenKind::Punct;
  bool operator==(const EditorToken&) const = default;
};

// The 91 words, upper case, in the order completion offers them.
extern const std::array<std::string_view, 91> CYPHER_KEYWORDS;

// The tokens of the whole text, without gaps, in text order.
std::vector<EditorToken> tokenize_cypher(std::string_view text);
// ASCII case folding only; a word of 16 bytes or more is never a keyword.
bool is_keyword(std::string_view word);
// A keyword that stays one before "(" (all but count, point and exists).
bool keyword_before_paren(std::string_view word);

// Completion.
enum class CompletionKind : std::uint8_t { Label = 0, RelType = 1, Property = 2, Parameter = 3, Word = 4 };

struct CompletionContext {
  std::string prefix;
  std::uint64_t replace_start = 0;
  std::uint64_t replace_end = 0;
  CompletionKind kind = CompletionKind::Word;
  bool operator==(const CompletionContext&) const = default;
};

struct CompletionItem {
  std::string name;
  std::string detail;  // "label", "type", "property", "parameter", "keyword", "procedure"
  CompletionKind kind = CompletionKind::Word;
  bool operator==(const CompletionItem&) const = default;
};

struct CompletionVocabulary {
  std::vector<std::string> labels;
  std::vector<std::string> rel_types;
  std::vector<std::string> property_keys;
  std::vector<std::string> procedures;
  std::vector<std::string> param_names;
};

inline constexpr std::size_t kCompletionLimit = 12;

std::optional<CompletionContext> completion_context(std::string_view text, std::uint64_t cursor);
std::vector<CompletionItem> completion_items(const CompletionContext& context, const CompletionVocabulary& vocabulary);
// A plain name as it is, any other in backticks (inner ones doubled).
std::string quote_name(std::string_view name);

struct BracketToken {
  std::uint64_t offset = 0;
  char ch = '(';
  bool operator==(const BracketToken&) const = default;
};
std::vector<BracketToken> bracket_tokens(const std::vector<EditorToken>& tokens, std::string_view text);
// The innermost bracket still open before token `index`.
std::optional<char> innermost_bracket(const std::vector<EditorToken>& tokens, std::string_view text, std::size_t index);
// The bracket at the cursor (just after it, else just before it) and its
// partner.
std::optional<std::pair<std::uint64_t, std::uint64_t>> matching_bracket(std::string_view text, std::uint64_t cursor);

// Find and replace. A match is (start, end); matches never overlap. Without
// match case each text character's full lower-case form is compared with
// the lower-cased needle, and a match ends on a character boundary.
using TextMatch = std::pair<std::uint64_t, std::uint64_t>;
std::vector<TextMatch> find_matches(std::string_view text, std::string_view needle, bool match_case);
std::pair<std::string, std::size_t> replace_all(std::string_view text, std::string_view needle,
                                                std::string_view replacement, bool match_case);

}  // namespace qdb::app
