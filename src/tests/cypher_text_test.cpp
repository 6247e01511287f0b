// The editor's reading of Cypher text: tokens, completion, brackets, and
// find and replace.
#include <string>

#include <gtest/gtest.h>

#include "explore/cypher.h"

namespace qdb::app {
namespace QDB_FILE_LOCAL {

// Tokens without white space as "text/kind" words: k keyword, f function,
// s string, n number, c comment, l label, t type, p parameter, y property,
// i identifier, . punctuation, m command.
std::string tokens(std::string_view text) {
  // Indexed by the numeric value of the token kind, so the letters must stand in the enum's own
  // order: a kind added in the middle shifts every letter after it and breaks the expectations
  // below. The closing w, for white space, is never printed because the loop skips that kind.
  static constexpr char kCodes[] = "kfsncltpyi.mw";
  std::string out;
  for (const auto& t : tokenize_cypher(text)) {
    if (t.kind == EditorTokenKind::Whitespace) continue;
    if (!out.empty()) out += ' ';
    out += text.substr(t.start, t.end - t.start);
    out += '/';
    out += kCodes[static_cast<int>(t.kind)];
  }
  return out;
}

// The same spelling changes kind with its neighbours. Person after a colon inside round brackets
// is a label, KNOWS after one inside square brackets a relationship type, and a after an opening
// brace a property. A name is a function when a bracket follows, even after a space, but toUpper
// with a line break before the bracket is a plain identifier.
TEST(CypherTokens, ClassifiesNamesByTheirSurroundings) {
  struct Case {
    const char* text;
    const char* tokens;
  };
  // Several rows guard a boundary. In 1..5 the dots stay out of the number, while 1.5e-3 is one
  // number. A comment or string left open runs to the end of the text. A command is read as one
  // only at the start of a line, after optional spaces, so the last :param in its row is
  // punctuation and a label.
  const Case cases[] = {
      {"MATCH (n:Person {name: $name})-[r:KNOWS]->(m) RETURN n.name",
       "MATCH/k (/. n/i :/. Person/l {/. name/y :/. $name/p }/. )/. -/. [/. r/i :/. KNOWS/t ]/. ->/. (/. m/i )/. "
       "RETURN/k n/i ./. name/y"},
      {"match Match `MATCH` matches", "match/k Match/k `MATCH`/i matches/i"},
      {"count(n) COUNT (n) exists(x) point({x: 1})",
       "count/f (/. n/i )/. COUNT/f (/. n/i )/. exists/f (/. x/i )/. point/f (/. {/. x/y :/. 1/n }/. )/."},
      {"IN ( CALL (", "IN/k (/. CALL/k (/."},
      {"toUpper (x) toUpper\n(x)", "toUpper/f (/. x/i )/. toUpper/i (/. x/i )/."},
      {"CALL db.labels()", "CALL/k db/f .labels/f (/. )/."},
      {"apoc.text.join(", "apoc/f .text/f .join/f (/."},
      {"db.labels", "db/i ./. labels/y"},
      {"(n:A|B&!C)", "(/. n/i :/. A/l |/. B/l &/. !/. C/l )/."},
      {"[:KNOWS|LIKES]", "[/. :/. KNOWS/t |/. LIKES/t ]/."},
      {"{a: 1} {a: b}", "{/. a/y :/. 1/n }/. {/. a/y :/. b/i }/."},
      {"a::b", "a/i ::/. b/i"},
      {"/* a /* b */ c */ RETURN 1", "/* a /* b */ c *//c RETURN/k 1/n"},
      {"/* open", "/* open/c"},
      {"x // note\ny", "x/i // note/c y/i"},
      {"'it\\'s' 'open", "'it\\'s'/s 'open/s"},
      {"1.5e-3 0x1F 1_000 2E+10 12abc", "1.5e-3/n 0x1F/n 1_000/n 2E+10/n 12abc/n"},
      {"1..5", "1/n ./. ./. 5/."},
      {"$ $1 $_x $`a b` $`a``b`", "$/p $1/p $_x/p $`a b`/p $`a``b`/p"},
      {":param x => 1\n  :params\nRETURN 1 :param", ":param x => 1/m :params/m RETURN/k 1/n :/. param/l"},
      {":1", ":/. 1/n"},
      {"\u00e9 x", "\u00e9/i x/i"},
      {"RETURN \U0001F600 'a\U0001F600'", "RETURN/k \U0001F600/. 'a\U0001F600'/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(tokens(c.text), c.tokens) << c.text;
}

TEST(CypherTokens, CoverTheTextWithByteOffsets) {
  // Empty text gives no token at all, not one of zero length.
  EXPECT_TRUE(tokenize_cypher("").empty());
  // A run of different white space characters is a single token.
  const auto ws = tokenize_cypher(" \n\t");
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(ws[0], (EditorToken{0, 3, EditorTokenKind::Whitespace}));
  const auto t = tokenize_cypher("\u00e9 x");
  ASSERT_EQ(t.size(), 3u);
  // The accented letter takes two bytes, so the space is 2 to 3 and x is 3 to 4. Offsets counted
  // in characters would give 2 to 3 for x.
  EXPECT_EQ(t[0], (EditorToken{0, 2, EditorTokenKind::Identifier}));
  EXPECT_EQ(t[2], (EditorToken{3, 4, EditorTokenKind::Identifier}));
  // Bytes that are not UTF-8 still get tokens, without gaps.
  const std::string bad = "a\xff\xc3";
  // Holds the end of the token before. Each start must equal it, which rules out gaps and
  // overlaps, and the check after the loop shows that the last token reaches the end of the text.
  std::uint64_t end = 0;
  for (const auto& tok : tokenize_cypher(bad)) {
    EXPECT_EQ(tok.start, end);
    end = tok.end;
  }
  EXPECT_EQ(end, bad.size());
  EXPECT_TRUE(is_keyword("yield"));
  EXPECT_FALSE(is_keyword("FIELDTERMINATORS"));
  // This split is what makes exists(x) a function in the table above while IN ( stays a keyword.
  // Both lookups ignore case.
  EXPECT_FALSE(keyword_before_paren("Exists"));
  EXPECT_TRUE(keyword_before_paren("in"));
}

// Whole token lists, whitespace included, as (start, end, kind): byte
// offsets across multi-byte characters, commands, quoted parameters and
// comments.
TEST(CypherTokens, GoldenTriples) {
  using K = EditorTokenKind;
  struct Case {
    std::string text;
    std::vector<EditorToken> tokens;
  };
  // In the second row the emoji takes four bytes, 7 to 11. The string then opens at 12 and holds a
  // quote, one letter, four emoji bytes and a quote, so it ends at 19. In the fifth row the arrow
  // -> is one token of two bytes, but the dash before [ stands alone.
  const Case cases[] = {
      {"MATCH (n:Person)",
       {{0, 5, K::Keyword}, {5, 6, K::Whitespace}, {6, 7, K::Punct}, {7, 8, K::Identifier}, {8, 9, K::Punct},
        {9, 15, K::Label}, {15, 16, K::Punct}}},
      {"RETURN \U0001F600 'a\U0001F600'",
       {{0, 6, K::Keyword}, {6, 7, K::Whitespace}, {7, 11, K::Punct}, {11, 12, K::Whitespace}, {12, 19, K::String}}},
      {":param x => 1\nRETURN $`a b` // c",
       {{0, 13, K::Command}, {13, 14, K::Whitespace}, {14, 20, K::Keyword}, {20, 21, K::Whitespace},
        {21, 27, K::Parameter}, {27, 28, K::Whitespace}, {28, 32, K::Comment}}},
      {"\u00e9.name", {{0, 2, K::Identifier}, {2, 3, K::Punct}, {3, 7, K::Property}}},
      {"()-[:R]->()",
       {{0, 1, K::Punct}, {1, 2, K::Punct}, {2, 3, K::Punct}, {3, 4, K::Punct}, {4, 5, K::Punct}, {5, 6, K::RelType},
        {6, 7, K::Punct}, {7, 9, K::Punct}, {9, 10, K::Punct}, {10, 11, K::Punct}}},
      {"count(1.5)", {{0, 5, K::Function}, {5, 6, K::Punct}, {6, 9, K::Number}, {9, 10, K::Punct}}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize_cypher(c.text), c.tokens) << c.text;
}

TEST(CypherCompletion, FindsTheContextAtTheCursor) {
  struct Case {
    std::string text;
    std::size_t cursor;  // npos: the end
    // The fields are the typed prefix, the start and end of the bytes a choice replaces, and the
    // kind of name wanted. Without a value, nothing is to be offered.
    std::optional<CompletionContext> context;
  };
  using CK = CompletionKind;
  const std::size_t end = std::string::npos;
  // The prefix stops at the cursor but the range covers the whole name: with the cursor at 11 in
  // the Person row the prefix is Pe and the range 9 to 15, so accepting a name leaves no rson
  // behind. After CALL a dotted name is completed whole, from 5, while after RETURN only the part
  // behind the dot is, from 10. Inside strings, numbers and comments there is no context.
  const Case cases[] = {
      {"MATCH (n:", end, CompletionContext{"", 9, 9, CK::Label}},
      {"MATCH ()-[r:", end, CompletionContext{"", 12, 12, CK::RelType}},
      {"RETURN {a:", end, std::nullopt},
      {"MATCH (n:Per", end, CompletionContext{"Per", 9, 12, CK::Label}},
      {"MATCH (n:Person)", 11, CompletionContext{"Pe", 9, 15, CK::Label}},
      {"RETURN n.", end, CompletionContext{"", 9, 9, CK::Property}},
      {"RETURN $na", end, CompletionContext{"na", 8, 10, CK::Parameter}},
      {"CALL db.la", end, CompletionContext{"db.la", 5, 10, CK::Word}},
      {"RETURN db.la", end, CompletionContext{"la", 10, 12, CK::Property}},
      {"apoc.text.jo(", 12, CompletionContext{".jo", 9, 12, CK::Word}},
      {"ma", end, CompletionContext{"ma", 0, 2, CK::Word}},
      {"ma", 0, std::nullopt},
      {"RETURN 'x", end, std::nullopt},
      {"RETURN 12", end, std::nullopt},
      {"// c", end, std::nullopt},
      {"RETURN ", end, std::nullopt},
      {"RETURN (", end, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::uint64_t cursor = c.cursor == end ? c.text.size() : c.cursor;
    EXPECT_EQ(completion_context(c.text, cursor), c.context) << c.text << " @" << cursor;
  }
}

TEST(CypherCompletion, OffersCandidatesInOrder) {
  CompletionVocabulary vocabulary;
  vocabulary.labels = {"Person", "Big Person", "Persona", "Per"};
  vocabulary.procedures = {"max", "db.labels", "dbms.info"};
  vocabulary.param_names = {"name", "na`me"};
  // The keys go in as key20 down to key1, so the expected order can't come from the order of
  // insertion.
  for (int i = 0; i < 20; ++i) vocabulary.property_keys.push_back("key" + std::to_string(20 - i));
  // Takes the vocabulary by reference, so the calls after property_keys is replaced below see the
  // new list.
  auto names = [&](CompletionContext ctx) {
    std::string out;
    for (const auto& item : completion_items(ctx, vocabulary)) out += item.name + "/" + item.detail + " ";
    return out;
  };
  using CK = CompletionKind;
  // Names that begin with the typed text come first, the shortest leading. Big Person only
  // contains it, so it comes last, in backquotes because of its space.
  EXPECT_EQ(names({"Per", 0, 3, CK::Label}), "Per/label Person/label Persona/label `Big Person`/label ");
  EXPECT_EQ(names({"ma", 0, 2, CK::Word}), "max/procedure MATCH/keyword ");
  // A keyword already typed in full offers nothing, and neither does an empty word, although an
  // empty property prefix further down lists keys.
  EXPECT_EQ(names({"match", 0, 5, CK::Word}), "");
  EXPECT_EQ(names({"", 0, 0, CK::Word}), "");
  EXPECT_EQ(names({"db.la", 0, 5, CK::Word}), "db.labels/procedure ");
  // ME is found inside both names whatever its case, and the backquote within the second is
  // doubled when the name is quoted.
  EXPECT_EQ(names({"ME", 0, 2, CK::Parameter}), "name/parameter `na``me`/parameter ");
  // Twelve of twenty keys, the shortest first, then by lower-case name.
  EXPECT_EQ(names({"", 0, 0, CK::Property}),
            "key1/property key2/property key3/property key4/property key5/property key6/property key7/property "
            "key8/property key9/property key10/property key11/property key12/property ");
  // Repeats never take a place of the twelve; longer names met first give
  // way to shorter ones met later; a non-ASCII name ranks by its lower case.
  vocabulary.property_keys = {"bb", "ab", "\u00c9cole", "b", "a", "b", "a", "c", "A", "d", "e",
                           "f", "g", "h", "i", "j", "k", "l", "\u00c9", "\u00e9t\u00e9"};
  // The one-letter names alone outnumber the places: a, A and b to k make twelve, so l, É and all
  // longer names drop out. Names that differ only in case are not repeats, so a and A both stay.
  EXPECT_EQ(names({"", 0, 0, CK::Property}),
            "a/property A/property b/property c/property d/property e/property f/property g/property h/property "
            "i/property j/property k/property ");
  EXPECT_EQ(names({"\u00c9", 0, 2, CK::Property}), "\u00c9/property \u00e9t\u00e9/property \u00c9cole/property ");
  // An empty name or one that starts with a digit needs backquotes. Letters beyond ASCII,
  // underscores and later digits do not.
  EXPECT_EQ(quote_name(""), "``");
  EXPECT_EQ(quote_name("\u00e9t\u00e9_1"), "\u00e9t\u00e9_1");
  EXPECT_EQ(quote_name("1st"), "`1st`");
}

TEST(CypherBrackets, FindsThePartnerAtTheCursor) {
  struct Case {
    const char* text;
    std::uint64_t cursor;
    // The bracket found at the cursor comes first and its partner second, so the pair runs
    // backwards when the cursor is at a closing bracket.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> pair;
  };
  // In the first row the unclosed [ does not stop ( at 0 from pairing with ) at 5. The bracket
  // inside the quotes of the second row is skipped. At cursor 3 the bracket after the cursor wins
  // over the one before it, while at 6, the end of the text, the one before is used and gives 5
  // and 3.
  const Case cases[] = {
      {"(a [b) c]", 0, std::pair<std::uint64_t, std::uint64_t>{0, 5}},
      {"f(')')", 1, std::pair<std::uint64_t, std::uint64_t>{1, 5}},
      {"(x)(y)", 3, std::pair<std::uint64_t, std::uint64_t>{3, 5}},
      {"(x)(y)", 6, std::pair<std::uint64_t, std::uint64_t>{5, 3}},
      {"{[()]}", 6, std::pair<std::uint64_t, std::uint64_t>{5, 0}},
      {"((", 0, std::nullopt},
      {"ab", 1, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(matching_bracket(c.text, c.cursor), c.pair) << c.text << " @" << c.cursor;
}

TEST(CypherFind, MatchesWithAndWithoutCase) {
  struct Case {
    std::string text, needle;
    bool match_case;
    std::vector<TextMatch> matches;
  };
  // Matches don't overlap: aaaa holds aa at 0 and 2, not at 1. The ranges count bytes of the text
  // as given, even where its lower case has another length.
  const Case cases[] = {
      {"aaaa", "aa", true, {{0, 2}, {2, 4}}},
      {"match Match MATCH", "MATCH", false, {{0, 5}, {6, 11}, {12, 17}}},
      {"match Match MATCH", "MATCH", true, {{12, 17}}},
      {"x\u00c9", "\u00e9", false, {{1, 3}}},
      {"anything", "", false, {}},
      // ß lowers to itself, so "ss" does not find it, and it finds only itself.
      {"Stra\u00dfe STRASSE", "\u00df", false, {{4, 6}}},
      {"Stra\u00dfe STRASSE", "ss", false, {{12, 14}}},
      // İ lowers to i and a combining dot: "i" alone is not all of it.
      {"\u0130 i\u0307", "i", false, {{3, 4}}},
      {"\u0130 i\u0307", "\u0130", false, {{0, 2}, {3, 6}}},
      // Σ on its own lowers to σ, never to the final ς.
      {"\u039f\u03a3 \u03bf\u03c2 \u03bf\u03c3", "\u03c3", false, {{2, 4}, {12, 14}}},
      {"\u03c2", "\u03a3", false, {}},
      {"a\U0001F600b\U0001F600", "\U0001F600B", false, {{1, 6}}},
      // The dot of İ's lower case is part of its form, no match of its own.
      {"\u0130", "\u0307", false, {}},
      // A byte that is not UTF-8 is one character, and the offsets stay the text's.
      {"\xFF" "Ab", "ab", false, {{1, 3}}},
  };
  for (const auto& c : cases) EXPECT_EQ(find_matches(c.text, c.needle, c.match_case), c.matches) << c.text << " / " << c.needle;
}

TEST(CypherFind, ReplacesEveryMatchOnce) {
  // The n that begins name is replaced as well, since matches need not be whole words.
  EXPECT_EQ(replace_all("n.name", "n", "node", true), (std::pair<std::string, std::size_t>{"node.nodeame", 2}));
  // Text put in is not searched again, or replacing a with aa would never end. An empty needle,
  // next, matches nothing and leaves the text as it was.
  EXPECT_EQ(replace_all("a A a", "a", "aa", false), (std::pair<std::string, std::size_t>{"aa aa aa", 3}));
  EXPECT_EQ(replace_all("abc", "", "x", false), (std::pair<std::string, std::size_t>{"abc", 0}));
  EXPECT_EQ(replace_all("\U0001F600 x", "X", "\U0001F600", false),
            (std::pair<std::string, std::size_t>{"\U0001F600 \U0001F600", 1}));
}

}  // namespace QDB_FILE_LOCAL
}  // namespace qdb::app
