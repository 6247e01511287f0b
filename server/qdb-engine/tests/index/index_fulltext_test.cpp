/*
 * Checks full-text search from tokens up to ranked hits: how text is split and lower-cased, which
 * values count as documents, how record keys are laid out, and what indexing, removal and queries
 * answer. Text goes through fulltext_tokens or is given as ready tokens, is indexed per node, and
 * comes back as hits scored with BM25. The parameterized cases run on a set held in memory and on
 * one attached to an IndexDb, where a flush moves deltas into the store. A paged set is attached
 * before its index is created, and a removal is given the tokens the document was indexed with.
 * Later tests cover flush, reopen, drop and failing reads, and a random run compares both kinds of
 * set with a plain map.
 */
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "golden_file.h"
#include "index/fulltext_index.h"
#include "index_test_util.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::IndexDb;
using testing::trees_of;

// These two ids are part of the tree names ft:3:7 and ftdoc:3:7 that the paged tests compare, so
// other values would break those comparisons.
const LabelId kL{3};
const PropKeyId kK{7};

using Tokens = std::vector<std::string>;

// Counts copies, not bytes: a two-byte letter repeated 32 times makes 64 bytes, which is how the
// cases below reach the token limit exactly.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(FulltextTokensTest, AnalyzesAsTheIndexDoes) {
  struct Case {
    std::string text;
    Tokens tokens;
  };
  // The limit of 64 bytes applies to each token after lower-casing. A token over it is dropped
  // whole while its neighbours stay: 65 times "a" followed by " b" gives just "b". Underscore,
  // apostrophe and full stop separate tokens, so "abc2.0" becomes "abc2" and "0".
  const Case cases[] = {
      {"Hello, WORLD! hello", {"hello", "world", "hello"}},
      {"snake_case don't abc2.0", {"snake", "case", "don", "t", "abc2", "0"}},
      {"", {}},
      {"!!! ... ---", {}},
      {repeat("a", 64), {repeat("a", 64)}},
      {repeat("a", 65) + " b", {"b"}},
      {repeat("\u00C4", 32), {repeat("\u00E4", 32)}},  // 64 bytes lower-cased
      {repeat("\u00C4", 33), {}},                       // 66 bytes: dropped, not cut
      {"\u039F\u0394\u039F\u03A3", {"\u03BF\u03B4\u03BF\u03C2"}},  // final sigma
      {"\u03A3", {"\u03C3"}},
      {"\u03A3\u039F\u03A3 \u03A3", {"\u03C3\u03BF\u03C2", "\u03C3"}},
      {"x\u00B2 \u216B", {"x\u00B2", "\u217B"}},  // numbers No and Nl
      {"\u00AAb", {"\u00AAb"}},
      {"\u0130stanbul", {"i\u0307stanbul"}},  // one character becomes two
      {"caf\u00E9\u2019s \u00A9 2024", {"caf\u00E9", "s", "2024"}},
      {"\u4E2D\u6587 \U0001F600x", {"\u4E2D\u6587", "x"}},
      // The Kelvin sign lower-cases to one byte from three: 64 of them fit.
      {repeat("\u212A", 64), {repeat("k", 64)}},
      {repeat("\u212A", 65), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(fulltext_tokens(c.text), c.tokens) << c.text;
}

// Text is hostile: malformed UTF-8 must still give tokens the index can
// keep, each non-empty, at most 64 bytes and already lower-cased.
TEST(FulltextTokensTest, ArbitraryBytesGiveBoundedTokens) {
  // A fixed seed gives the same texts on each run, so a failing round can be repeated.
  std::mt19937_64 rng(5);
  // Whole characters are mixed with fragments, so that joined pieces break off or start in the
  // middle of a sequence. The zero byte needs the counted constructor, because a plain literal
  // would end at it and give an empty string.
  const std::string pieces[] = {"\xCE\xA3", "\xC3\x84", "A", "z", "9", " ", "\x80", "\xF0\x9F", "\xE2\x84\xAA",
                                "\xFF", "\xCD\x85", std::string(1, '\0')};
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    for (std::uint64_t n = rng() % 120; n > 0; --n) {
      // About a quarter of the picks are one random byte and the rest come from the table, with at
      // most 119 picks in a text. Purely random bytes would seldom form the multi-byte letters
      // whose lower-casing changes their length.
      text += rng() % 4 == 0 ? std::string(1, static_cast<char>(rng())) : pieces[rng() % std::size(pieces)];
    }
    for (const std::string& t : fulltext_tokens(text)) {
      ASSERT_FALSE(t.empty());
      ASSERT_LE(t.size(), kMaxTokenBytes);
      // The space in this set also checks that a separator does not stay inside a token.
      ASSERT_EQ(t.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ "), std::string::npos) << t;
    }
  }
}

// An empty token list and none mean different things. The string "--" is a document without
// tokens, while a list holding no string, an empty list, a number or null is no document at all.
// In a mixed list the strings add their tokens in order and the number is passed over.
TEST(FulltextTokensTest, ValuesGiveDocuments) {
  EXPECT_EQ(fulltext_document(Value::string("A b")), (Tokens{"a", "b"}));
  EXPECT_EQ(fulltext_document(Value::string("--")), Tokens{});
  EXPECT_EQ(fulltext_document(Value::list({Value::string("A b"), Value::integer(1), Value::string("C")})),
            (Tokens{"a", "b", "c"}));
  EXPECT_EQ(fulltext_document(Value::list({Value::integer(1)})), std::nullopt);
  EXPECT_EQ(fulltext_document(Value::list({})), std::nullopt);
  EXPECT_EQ(fulltext_document(Value::integer(5)), std::nullopt);
  EXPECT_EQ(fulltext_document(Value::null()), std::nullopt);
}

// The longest length allowed is 4294967295, the largest number that fits the four length bytes of
// a document key. The check takes a bare count, so the limit can be tested without building a
// document of that size.
TEST(FulltextTokensTest, DocumentsOfTwoToThe32TokensAreRefused) {
  EXPECT_TRUE(check_fulltext_document_length((std::uint64_t{1} << 32) - 1));
  auto r = check_fulltext_document_length(std::uint64_t{1} << 32);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "a full-text document is too long");
}

TEST(FulltextRecordsTest, KeysKeepOneTermContiguous) {
  // A zero byte in a term is written as 01 01 and a one byte as 01 02, and a single zero byte ends
  // the term. The four bytes of the input therefore become seven. The literal is split before "b"
  // because the hex escape would otherwise take the "b" as another digit.
  EXPECT_EQ(fulltext_term_prefix(std::string("a\0b\x01", 4)), std::string("a\x01\x01" "b\x01\x02\0", 7));
  // The key is the escaped term with its end byte, the node id in eight bytes and two numbers in
  // four bytes each, 2 + 1 + 8 + 4 + 4 = 19 bytes. The high byte comes first, so byte order equals
  // numeric order and postings sort by node.
  EXPECT_EQ(fulltext_posting_key("ab", 0x0102, 3, 9),
            std::string("ab\0\0\0\0\0\0\0\x01\x02\0\0\0\x03\0\0\0\x09", 19));
  // Eight bytes of node id are followed by four bytes of token count. The count is part of the
  // key, so listing the keys is enough to learn each document's length.
  EXPECT_EQ(fulltext_document_key(5, 2), std::string("\0\0\0\0\0\0\0\x05\0\0\0\x02", 12));
  // The leading FF puts the statistics after the document keys of the small node ids used here.
  // The number of documents and the total of tokens follow, eight bytes each; 258 ends in 01 02.
  EXPECT_EQ(fulltext_stats_key(1, 258), std::string("\xFF\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\x01\x02", 17));
  // "a" with a 0x00 byte after it would otherwise run into the postings of "a".
  EXPECT_LT(fulltext_posting_key("a", ~0ULL, ~0U, ~0U), fulltext_posting_key(std::string("a\0", 2), 0, 0, 0));
  // The escapes also keep the terms in byte order: "a" plus a zero byte is stored as 61 01 01 00
  // and "a" plus a one byte as 61 01 02 00, so even the largest node id of the first sorts before
  // the smallest of the second.
  EXPECT_LT(fulltext_posting_key(std::string("a\0", 2), ~0ULL, ~0U, ~0U), fulltext_posting_key("a\x01", 0, 0, 0));
}

// Runs each case in memory and paged.
class FulltextIndexTest : public ::testing::TestWithParam<bool> {
 protected:
  // Attaching comes first, so that in paged mode the index is created against the store. The
  // answer true tells the caller that the new index has to be filled.
  void SetUp() override {
    if (GetParam()) db.attach(set);
    ASSERT_EQ(set.create_fulltext_index(kL, kK, std::string("english")), true);
  }
  void index(std::uint64_t node, const Tokens& tokens) {
    ASSERT_TRUE(set.fulltext_index_document(kL, kK, NodeId(node), tokens));
  }
  void remove(std::uint64_t node, const Tokens& tokens) {
    ASSERT_TRUE(set.fulltext_remove_document(kL, kK, NodeId(node), tokens));
  }
  // The result has two layers: an error, or an optional that is empty when no such index exists.
  // Both are recorded as failures and give an empty list. EXPECT is used because the ASSERT macros
  // need a function returning void.
  std::vector<FulltextHit> query(const Tokens& q, const PendingDocuments& pending = {}) {
    auto r = set.fulltext_search(kL, kK, q, pending);
    EXPECT_TRUE(r && *r) << (r ? "no index" : r.error().to_string());
    return r && *r ? **r : std::vector<FulltextHit>{};
  }
  // Does nothing in memory. In paged mode what was indexed so far moves to the store, and later
  // changes lie over it as deltas, so one case reads both.
  void maybe_flush() {
    if (GetParam()) {
      ASSERT_TRUE(db.flush(set));
    }
  }

  // Declared before the set, so it is destroyed after it and outlives the set attached to it.
  IndexDb db;
  FulltextIndexSet set;
};

// BM25 with k1 = 1.2, b = 0.75, written out for the expectations.
double bm25(double n, double df, double tf, double len, double avgdl) {
  const double idf = std::log((n - df + 0.5) / (df + 0.5) + 1);
  return tf * 2.2 * idf / ((len * 0.75 / avgdl + 0.25) * 1.2 + tf);
}

TEST_P(FulltextIndexTest, RanksByHandComputedBm25) {
  index(1, fulltext_tokens("quick fox"));
  index(2, fulltext_tokens("lazy dog"));
  maybe_flush();
  // Each node matches one of the two terms and both documents have the average length of 2, so
  // both score ln 2 and the order rests on the node id alone.
  auto hits = query({"fox", "dog"});
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_NEAR(hits[0].score, std::log(2.0), 1e-6);
  EXPECT_EQ(hits[0].node, NodeId(1));  // equal scores: ascending node id
  EXPECT_EQ(hits[1].node, NodeId(2));
  EXPECT_EQ(hits[0].score, hits[1].score);

  // There are now 3 documents with 7 tokens, so the average length is 7/3, and "fox" is in 2 of
  // them: idf is ln(1.5 / 2.5 + 1) = ln 1.6, about 0.47. Node 3 has the term three times and
  // outranks node 1 although its document is longer. In paged mode this document is still in the
  // delta while the first two are stored.
  index(3, fulltext_tokens("fox fox fox"));
  hits = query({"fox"});
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].node, NodeId(3));
  EXPECT_NEAR(hits[0].score, 0.6960, 5e-5);
  EXPECT_EQ(hits[0].score, static_cast<float>(bm25(3, 2, 3, 3, 7.0 / 3)));
  EXPECT_EQ(hits[1].node, NodeId(1));
  EXPECT_NEAR(hits[1].score, 0.4992, 5e-5);
  EXPECT_EQ(hits[1].score, static_cast<float>(bm25(3, 2, 1, 2, 7.0 / 3)));

  // A repeated query term counts once; unknown terms add nothing.
  EXPECT_EQ(query({"fox", "fox", "unicorn"}), hits);
  // Scores add over the distinct terms: node 1 matches both.
  hits = query({"quick", "fox"});
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].node, NodeId(1));
  // The two term scores are added in double and then narrowed. Narrowing each one first could
  // change the last bit and fail the exact comparison.
  EXPECT_EQ(hits[0].score, static_cast<float>(bm25(3, 1, 1, 2, 7.0 / 3) + bm25(3, 2, 1, 2, 7.0 / 3)));
  // An empty query matches nothing; it does not stand for all documents.
  EXPECT_TRUE(query({}).empty());
  EXPECT_TRUE(query({"unicorn"}).empty());

  // With a limit of 1 the best hit is kept, the same one that heads the unlimited answer.
  auto limited = set.fulltext_query(kL, kK, Tokens{"fox"}, 1);
  ASSERT_TRUE(limited && *limited);
  EXPECT_EQ(**limited, std::vector<FulltextHit>{query({"fox"})[0]});
}

TEST_P(FulltextIndexTest, PendingDocumentsStandInForStoredOnes) {
  index(1, {"quick", "fox"});
  index(2, {"lazy", "dog"});
  index(3, {"fox", "fox", "fox"});
  maybe_flush();
  struct Case {
    const char* what;
    // Maps a node to its document as this search should see it. None means the node has no
    // document, while an empty token list is a document that still counts.
    PendingDocuments pending;
    Tokens query;
    // In the replacement case node 3 gives up three tokens for one, so the total is 7 - 3 + 1 = 5
    // over 3 documents. "fox" falls from two documents to one and "dog" rises from one to two.
    // Node 3 beats node 2 on "dog" because its document has one token, not two. In the case of
    // node 9 both numbers grow, to 4 documents and 9 tokens.
    std::vector<std::pair<std::uint64_t, double>> expected;
  };
  // Stored: N 3, T 7. Each case lists (node, unnarrowed score), best first.
  const Case cases[] = {
      {"a pending none hides the stored document", {{3, std::nullopt}}, {"fox"}, {{1, bm25(2, 1, 1, 2, 2)}}},
      {"a pending document replaces the stored one",
       {{3, Tokens{"dog"}}},
       {"fox", "dog"},
       {{1, bm25(3, 1, 1, 2, 5.0 / 3)}, {3, bm25(3, 2, 1, 1, 5.0 / 3)}, {2, bm25(3, 2, 1, 2, 5.0 / 3)}}},
      {"a node known only to the unit",
       {{9, Tokens{"fox", "cub"}}},
       {"cub"},
       {{9, bm25(4, 1, 1, 2, 9.0 / 4)}}},
      {"every document hidden", {{1, std::nullopt}, {2, std::nullopt}, {3, std::nullopt}}, {"fox"}, {}},
      {"a pending empty document counts", {{1, Tokens{}}}, {"fox"}, {{3, bm25(3, 1, 3, 3, 5.0 / 3)}}},
  };
  for (const auto& c : cases) {
    const auto hits = query(c.query, c.pending);
    // The sizes must agree before the loop, which uses the index of a hit to read the expected
    // list.
    ASSERT_EQ(hits.size(), c.expected.size()) << c.what;
    for (std::size_t i = 0; i < hits.size(); ++i) {
      EXPECT_EQ(hits[i].node, NodeId(c.expected[i].first)) << c.what << " #" << i;
      EXPECT_EQ(hits[i].score, static_cast<float>(c.expected[i].second)) << c.what << " #" << i;
    }
  }
  // Nothing was written for a search.
  EXPECT_EQ(set.fulltext_totals(kL, kK), (FulltextTotals{3, 7}));
}

TEST_P(FulltextIndexTest, ScoresEqualInSinglePrecisionTie) {
  // Two documents of the same length and frequency score alike.
  index(9, {"x", "y"});
  // Node 4 is indexed after node 9 but is expected first, so a tie cannot be settled by the order
  // of insertion.
  index(4, {"x", "z"});
  auto hits = query({"x"});
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].node, NodeId(4));
  EXPECT_EQ(hits[1].node, NodeId(9));
}

TEST_P(FulltextIndexTest, DocumentsAreIndexedOnceAndRemovedWithTheirTokens) {
  // Repeated tokens count towards the total, so this document adds 3 and not 2.
  index(5, {"b", "a", "b"});
  index(5, {"c"});  // a node with a document keeps it
  EXPECT_EQ(set.fulltext_totals(kL, kK), (FulltextTotals{1, 3}));
  index(6, {});  // an empty document is counted and posts nothing
  EXPECT_EQ(set.fulltext_totals(kL, kK), (FulltextTotals{2, 3}));
  EXPECT_TRUE(query({"c"}).empty());
  maybe_flush();
  ASSERT_EQ(query({"b"}).size(), 1u);
  // In paged mode the document is already in the store, so the removal has to hide stored records
  // through the delta. The tokens tell the index which postings to take out.
  remove(5, {"b", "a", "b"});
  remove(5, {"b", "a", "b"});  // no longer there: nothing happens
  remove(77, {"a"});
  // What is left is the empty document of node 6: one document, no tokens.
  EXPECT_EQ(set.fulltext_totals(kL, kK), (FulltextTotals{1, 0}));
  EXPECT_TRUE(query({"a", "b"}).empty());
  if (GetParam()) {
    // No posting of a or b is left, and the document record is gone.
    for (const IndexTree& tree : trees_of(set)) {
      std::vector<std::string> keys;
      // The callback returns true to go on to the next key, so the whole tree is collected.
      ASSERT_TRUE(tree.range(db.store->reader(), std::nullopt, [&](KeyBytes k) {
        keys.emplace_back(key_text(k));
        return true;
      }));
      if (tree.name() == "ft:3:7") {
        EXPECT_TRUE(keys.empty());
      }
      if (tree.name() == "ftdoc:3:7") {
        // trees_of ran the statistics step of begin_flush.
        EXPECT_EQ(keys, (std::vector<std::string>{fulltext_document_key(6, 0), fulltext_stats_key(1, 0)}));
      }
    }
  }
  // Removing a document without tokens still lowers the document count, from 1 to 0.
  remove(6, {});
  EXPECT_EQ(set.fulltext_totals(kL, kK), (FulltextTotals{0, 0}));
  // After its removal node 5 accepts a new document; the earlier attempt with the same token was
  // ignored because the node still had one.
  index(5, {"c"});
  EXPECT_EQ(query({"c"}).size(), 1u);
}

TEST_P(FulltextIndexTest, DefinitionsAndMissingIndexes) {
  ASSERT_TRUE(set.create_fulltext_index(LabelId(1), kK, std::nullopt));
  // Creating the index a second time answers true in memory and false when paged. In both modes
  // the first definition stays: the list below still says "english".
  ASSERT_EQ(set.create_fulltext_index(kL, kK, std::string("german")), !GetParam());
  auto defs = set.fulltext_index_defs();
  // Sorted by label here, so the comparison does not depend on the order in which the set lists
  // its indexes.
  std::sort(defs.begin(), defs.end(), [](const auto& a, const auto& b) { return a.label.value < b.label.value; });
  EXPECT_EQ(defs, (std::vector<FulltextIndexDef>{{LabelId(1), kK, std::nullopt}, {kL, kK, "english"}}));
  // A search without an index is a success holding none, which differs from a success holding an
  // empty list of hits.
  EXPECT_EQ(set.fulltext_search(kL, PropKeyId(8), Tokens{"a"}, {}).value(), std::nullopt);
  EXPECT_EQ(set.fulltext_query(LabelId(2), kK, Tokens{"a"}).value(), std::nullopt);
  // Writes for a label without an index succeed too, so a caller need not ask first whether one
  // exists.
  EXPECT_TRUE(set.fulltext_index_document(LabelId(2), kK, NodeId(1), Tokens{"a"}));
  EXPECT_TRUE(set.fulltext_remove_document(LabelId(2), kK, NodeId(1), Tokens{"a"}));
  EXPECT_EQ(no_fulltext_index("Person", "bio").text(), "no full-text index on :Person(bio)");
  EXPECT_TRUE(set.drop_fulltext_index(kL, kK));
  EXPECT_FALSE(set.drop_fulltext_index(kL, kK));
  if (GetParam()) {
    // Dropping a paged index leaves the names of both its trees waiting to be freed. The index on
    // label 1 is still in use and must not be listed.
    const auto pending = set.pending_free();
    EXPECT_EQ(std::vector<std::string>(pending.begin(), pending.end()),
              (std::vector<std::string>{"ft:3:7", "ftdoc:3:7"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, FulltextIndexTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Paged" : "InMemory"; });

// The keys of a set's document tree as the store and its deltas hold them.
std::vector<std::string> doc_keys(IndexDb& db, FulltextIndexSet& set) {
  std::vector<std::string> keys;
  for (const IndexTree& tree : trees_of(set)) {
    if (tree.name() != "ftdoc:3:7") continue;
    EXPECT_TRUE(tree.range(db.store->reader(), std::nullopt, [&](KeyBytes k) {
      keys.emplace_back(key_text(k));
      return true;
    }));
  }
  return keys;
}

TEST(FulltextPagedTest, StatisticsRecordIsWrittenAtFlushWhenTotalsChange) {
  IndexDb db;
  auto set = std::make_unique<FulltextIndexSet>();
  db.attach(*set);
  ASSERT_EQ(set->create_fulltext_index(kL, kK, std::nullopt), true);
  ASSERT_TRUE(set->fulltext_index_document(kL, kK, NodeId(1), Tokens{"a", "b"}));
  EXPECT_EQ(doc_keys(db, *set), (std::vector<std::string>{fulltext_document_key(1, 2), fulltext_stats_key(1, 2)}))
      << "begin_flush writes the record";
  ASSERT_TRUE(db.flush(*set));
  EXPECT_EQ(doc_keys(db, *set), (std::vector<std::string>{fulltext_document_key(1, 2), fulltext_stats_key(1, 2)}));
  // Unchanged totals: the next flush has nothing to write.
  auto job = set->begin_flush();
  ASSERT_TRUE(job);
  // A tree with nothing to write may have no flushing delta or an empty one; both pass.
  for (const IndexTree& copy : dynamic_cast<IndexFlushJob&>(**job).trees()) {
    EXPECT_TRUE(!copy.flushing_delta() || copy.flushing_delta()->empty()) << copy.name();
  }
  // The job was begun by hand, so it is finished by hand before db.flush starts another one below.
  set->finish_flush(std::move(*job), false);
  // Changed totals replace the record.
  ASSERT_TRUE(set->fulltext_index_document(kL, kK, NodeId(2), Tokens{"c"}));
  ASSERT_TRUE(db.flush(*set));
  // The counts are part of the statistics key, so new totals mean a new key. The old one for 1
  // document and 2 tokens must be gone, or a reader would find two records.
  EXPECT_EQ(doc_keys(db, *set), (std::vector<std::string>{fulltext_document_key(1, 2), fulltext_document_key(2, 1),
                                                           fulltext_stats_key(2, 3)}));

  // Reopened: create finds the trees and the totals, and asks for no fill.
  db.reopen();
  // The old set is thrown away, so the totals checked below come from the store and not from
  // memory.
  set = std::make_unique<FulltextIndexSet>();
  db.attach(*set);
  EXPECT_EQ(set->create_fulltext_index(kL, kK, std::nullopt), false);
  EXPECT_EQ(set->fulltext_totals(kL, kK), (FulltextTotals{2, 3}));
  auto hits = set->fulltext_query(kL, kK, Tokens{"c"});
  ASSERT_TRUE(hits && *hits);
  ASSERT_EQ((*hits)->size(), 1u);
  // Two documents hold 3 tokens, so the average length is 1.5; "c" is in one of them, once, in a
  // document of length 1.
  EXPECT_EQ((**hits)[0].score, static_cast<float>(bm25(2, 1, 1, 1, 1.5)));
  EXPECT_EQ(db.index_stores(), (std::vector<std::string>{"ft:3:7", "ftdoc:3:7"}));

  // Dropped, both trees go at the next flush.
  EXPECT_TRUE(set->drop_fulltext_index(kL, kK));
  // The drop alone does not empty the store; the stores leave with this flush.
  ASSERT_TRUE(db.flush(*set));
  EXPECT_TRUE(db.index_stores().empty());
}

TEST(FulltextPagedTest, ANeverFlushedIndexHasNoStatisticsRecord) {
  IndexDb db;
  FulltextIndexSet set;
  db.attach(set);
  ASSERT_TRUE(set.create_fulltext_index(kL, kK, std::nullopt));
  ASSERT_TRUE(set.fulltext_index_document(kL, kK, NodeId(1), Tokens{"a"}));
  // The shared begin step alone, without the statistics step.
  auto job = set.IndexCatalogBase<FulltextKind>::begin_flush();
  ASSERT_TRUE(job);
  for (const IndexTree& copy : dynamic_cast<IndexFlushJob&>(**job).trees()) {
    if (copy.name() != "ftdoc:3:7") continue;
    ASSERT_TRUE(copy.flushing_delta());
    std::vector<std::string> keys;
    // Keys are collected whatever their flag says, so a statistics key marked for removal would
    // show up as well. An index that was not flushed before has no old record to replace.
    for (const auto& [k, present] : *copy.flushing_delta()) keys.emplace_back(k);
    EXPECT_EQ(keys, std::vector<std::string>{fulltext_document_key(1, 1)});
  }
  set.finish_flush(std::move(*job), false);
}

// The records of a flushed index over the corpus of the BM25 tests, pinned
// as hex lines per tree: they are the store's format.
TEST(FulltextPagedTest, GoldenRecords) {
  IndexDb db;
  FulltextIndexSet set;
  db.attach(set);
  ASSERT_TRUE(set.create_fulltext_index(kL, kK, std::nullopt));
  ASSERT_TRUE(set.fulltext_index_document(kL, kK, NodeId(1), fulltext_tokens("quick fox")));
  ASSERT_TRUE(set.fulltext_index_document(kL, kK, NodeId(2), fulltext_tokens("lazy dog")));
  ASSERT_TRUE(set.fulltext_index_document(kL, kK, NodeId(3), fulltext_tokens("fox fox fox")));
  // Node 258 shows the byte order of the id, as it ends in 01 02. The token holds a zero and a one
  // byte, so its escaped form 61 01 01 01 02 00 is pinned too.
  ASSERT_TRUE(set.fulltext_index_document(kL, kK, NodeId(258), Tokens{std::string("a\0\x01", 3)}));
  ASSERT_TRUE(db.flush(set));
  std::string text;
  for (const IndexTree& tree : trees_of(set)) {
    ASSERT_TRUE(tree.range(db.store->reader(), std::nullopt, [&](KeyBytes k) {
      text += tree.name() + " ";
      for (std::uint8_t b : k) text += fmt::format("{:02x}", b);
      text += "\n";
      return true;
    }));
  }
  // A difference here means that the stored format changed, so stores already written hold records
  // the code no longer produces.
  testing::expect_golden("fulltext/records.txt",
                         std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A tree read the file system fails is returned (and noted for the storage
// guard), and the operation that met it changes nothing.
TEST(FulltextPagedTest, FailedReadsChangeNothing) {
  IndexDb db;
  auto set = std::make_unique<FulltextIndexSet>();
  db.attach(*set);
  ASSERT_TRUE(set->create_fulltext_index(kL, kK, std::nullopt));
  ASSERT_TRUE(set->fulltext_index_document(kL, kK, NodeId(1), Tokens{"a", "b"}));
  ASSERT_TRUE(db.flush(*set));
  db.reopen();
  set = std::make_unique<FulltextIndexSet>();
  db.attach(*set);
  // The statistics cannot be read: no index is added.
  db.fs->add_fault(Fault::on(FsOp::Read).on_path("packs").repeating());
  // A fresh set on a reopened store has to read the statistics to learn its totals, so the fault
  // hits the create itself.
  auto created = set->create_fulltext_index(kL, kK, std::nullopt);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind(), EngineError::Kind::Io);
  EXPECT_FALSE(set->has_fulltext_index(kL, kK));
  db.fs->clear_faults();
  // The same set is used again. The answer false shows that the failed create left nothing in the
  // way and that the stored index is found.
  ASSERT_EQ(set->create_fulltext_index(kL, kK, std::nullopt), false);
  // The postings cannot be read: the search fails whole.
  db.fs->add_fault(Fault::on(FsOp::Read).on_path("packs").repeating());
  auto searched = set->fulltext_query(kL, kK, Tokens{"a"});
  ASSERT_FALSE(searched);
  EXPECT_EQ(searched.error().kind(), EngineError::Kind::Io);
  EXPECT_EQ(db.noted.size(), 1u);  // the search; create returns its error as the other kinds do
  // The fault is still active at this point, so the totals are answered while reads of the store
  // fail.
  EXPECT_EQ(set->fulltext_totals(kL, kK), (FulltextTotals{1, 2}));
  db.fs->clear_faults();
  // The same query works once the fault is cleared, so the failure left no mark. With one document
  // and one match the score is ln(0.5 / 1.5 + 1), about 0.2877.
  auto hits = set->fulltext_query(kL, kK, Tokens{"a"});
  ASSERT_TRUE(hits && *hits);
  EXPECT_EQ(**hits, (std::vector<FulltextHit>{{NodeId(1), static_cast<float>(bm25(1, 1, 1, 2, 2))}}));
}

// Indexing, removal and search against a model of documents, in memory and
// paged with flushes and a reopen between; every answer must agree.
void run_fulltext_model(std::uint64_t seed) {
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937_64 rng(seed);
  IndexDb db;
  FulltextIndexSet memory;
  auto paged = std::make_unique<FulltextIndexSet>();
  db.attach(*paged);
  ASSERT_TRUE(memory.create_fulltext_index(kL, kK, std::nullopt));
  ASSERT_TRUE(paged->create_fulltext_index(kL, kK, std::nullopt));
  // A small vocabulary makes documents share terms. It includes a term that is a prefix of
  // another, "a" and "ab", and terms with a zero or a one byte, which need escaping in the keys.
  const Tokens words = {"a", "b", "c", "d", std::string("e\0", 2), "\x01", "ab"};
  std::map<std::uint64_t, Tokens> model;
  // Gives 0 to 5 tokens, so empty documents, empty queries and repeated tokens all come up.
  auto random_tokens = [&] {
    Tokens t;
    for (std::uint64_t n = rng() % 6; n > 0; --n) t.push_back(words[rng() % words.size()]);
    return t;
  };
  for (int step = 0; step < 600; ++step) {
    const std::uint64_t node = rng() % 40;
    if (rng() % 3 == 0) {
      auto it = model.find(node);
      // A node without a document is removed with an empty token list, which must change nothing.
      const Tokens old = it == model.end() ? Tokens{} : it->second;
      ASSERT_TRUE(memory.fulltext_remove_document(kL, kK, NodeId(node), old));
      ASSERT_TRUE(paged->fulltext_remove_document(kL, kK, NodeId(node), old));
      model.erase(node);
    } else {
      const Tokens t = random_tokens();
      ASSERT_TRUE(memory.fulltext_index_document(kL, kK, NodeId(node), t));
      ASSERT_TRUE(paged->fulltext_index_document(kL, kK, NodeId(node), t));
      // emplace leaves an existing entry alone, as the index keeps a node's first document.
      // Assigning through operator[] would make the model differ from it.
      model.emplace(node, t);
    }
    if (rng() % 50 == 0) {
      ASSERT_TRUE(db.flush(*paged));
    }
    if (step == 300) {
      // Flushed before the reopen, as the new set sees just what reached the store. The memory set
      // runs on without a break and serves as the comparison.
      ASSERT_TRUE(db.flush(*paged));
      db.reopen();
      paged = std::make_unique<FulltextIndexSet>();
      db.attach(*paged);
      ASSERT_EQ(paged->create_fulltext_index(kL, kK, std::nullopt), false);
    }
    std::uint64_t total = 0;
    for (const auto& [n, t] : model) total += t.size();
    ASSERT_EQ(memory.fulltext_totals(kL, kK), (FulltextTotals{model.size(), total}));
    ASSERT_EQ(paged->fulltext_totals(kL, kK), (FulltextTotals{model.size(), total}));

    PendingDocuments pending;
    if (rng() % 2 == 0) {
      for (std::uint64_t n = rng() % 4; n > 0; --n) {
        if (rng() % 3 == 0) {
          // Ids go up to 44 while stored nodes stay below 40, so some pending entries concern
          // nodes the index has not seen.
          pending[rng() % 45] = std::nullopt;
        } else {
          pending[rng() % 45] = random_tokens();
        }
      }
    }
    const Tokens q = random_tokens();
    auto m = memory.fulltext_search(kL, kK, q, pending);
    auto p = paged->fulltext_search(kL, kK, q, pending);
    ASSERT_TRUE(m && *m && p && *p);
    // Compares nodes, order and exact scores, so both kinds of set must compute a score in the
    // same way.
    ASSERT_EQ(**m, **p) << "step " << step;
    // The matched nodes are those of the model (with pending in place) that
    // hold a query term.
    std::set<std::uint64_t> expected, got;
    // Works on a copy, because pending documents count for this one search and must not enter the
    // model.
    auto view = model;
    for (const auto& [n, t] : pending) {
      if (t) {
        view[n] = *t;
      } else {
        view.erase(n);
      }
    }
    for (const auto& [n, t] : view) {
      for (const auto& w : q) {
        if (std::find(t.begin(), t.end(), w) != t.end()) expected.insert(n);
      }
    }
    for (const auto& h : **m) got.insert(h.node.value);
    ASSERT_EQ(got, expected) << "step " << step;
    for (std::size_t i = 1; i < (*m)->size(); ++i) {
      const auto& a = (**m)[i - 1];
      const auto& b = (**m)[i];
      // The order is strict: the score falls, or it is equal and the node id rises.
      ASSERT_TRUE(a.score > b.score || (a.score == b.score && a.node.value < b.node.value));
    }
  }
}

TEST(FulltextIndexModelTest, MemoryAndPagedAgreeWithTheModel) {
  // A failed ASSERT returns from run_fulltext_model alone, so the remaining seeds still run.
  for (std::uint64_t seed : {1, 2, 3}) run_fulltext_model(seed);
}

TEST(TermPostingsTest, StaysOrderedAcrossChunkSplitsAndErases) {
  TermPostings p;
  std::map<std::uint64_t, std::uint32_t> model;
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // The first 3000 nodes are rising multiples of 3, up to 8997, so they append at the end. After
    // that random ids below 12000 fall into gaps, onto existing entries and past the end.
    const std::uint64_t node = i < 3000 ? static_cast<std::uint64_t>(i) * 3 : rng() % 12000;
    if (i > 3000 && rng() % 3 == 0) {
      // erase tells whether the node was there, as the map does with its count of 0 or 1.
      EXPECT_EQ(p.erase(node), model.erase(node) == 1);
    } else {
      const auto tf = static_cast<std::uint32_t>(rng() % 5 + 1);
      // set answers true for a new node and false when it overwrites one. The model is updated
      // afterwards, or contains would be true each time. The length is stored as tf + 1, so that
      // for_each can check that both numbers stay together.
      EXPECT_EQ(p.set(node, tf, tf + 1), !model.contains(node));
      model[node] = tf;
    }
  }
  ASSERT_EQ(p.size(), model.size());
  std::vector<std::pair<std::uint64_t, std::uint32_t>> got;
  p.for_each([&](std::uint64_t n, std::uint32_t tf, std::uint32_t length) {
    EXPECT_EQ(length, tf + 1);
    got.emplace_back(n, tf);
  });
  // The map is sorted by node, so this comparison checks the order of for_each as well as its
  // contents.
  const std::vector<std::pair<std::uint64_t, std::uint32_t>> want(model.begin(), model.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(p.find(model.begin()->first), model.begin()->second);
  // Nodes stay below 12000, so this one was not set.
  EXPECT_EQ(p.find(99999), std::nullopt);
}

}  // namespace
}  // namespace qdb
