// fulltext_index.h: the full-text index set: for one label and property key,
// the document (token list) of every indexed node, the postings of every term
// (node and term frequency) and the totals BM25 scoring needs; and the one
// analyzer, fulltext_tokens, through which both indexing and search see text.
// Search and scoring are in fulltext_search.cpp.
//
// In memory a hash map of terms to ordered postings and a map of document
// lengths. Paged two byte-ordered trees of whole-key records (integers
// big-endian):
//   "ft:{label}:{key}"     posting: term prefix | node (8) | tf (4) | doc length (4)
//   "ftdoc:{label}:{key}"  document: node (8) | doc length (4)
//                          statistics: 0xFF | doc count (8) | total tokens (8)
// The term prefix is the term's bytes with 0x00 written 0x01 0x01 and 0x01
// written 0x01 0x02, then 0x00, so one term's postings are one contiguous run
// in node order and no prefix is a prefix of another.
//
// The paged totals live in the entry and reach the store only as the
// statistics record, which begin_flush rewrites when they changed.
//
// No lock of its own: see index_catalog.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "index/index_catalog.h"
#include "value/value.h"

namespace qdb {

// --- the analyzer -----------------------------------------------------------------

// The longest token kept, in UTF-8 bytes after lower-casing; a longer one is
// dropped whole.
inline constexpr std::size_t kMaxTokenBytes = 64;

// The tokens of a text, in order, duplicates kept: maximal runs of alphabetic
// or numeric characters (Unicode Alphabetic, or Nd, Nl, No), each lower-cased
// with the full default mapping and Final_Sigma within the run.
std::vector<std::string> fulltext_tokens(std::string_view text);
// The full-text terms of a value: a string's tokens, or the tokens of a
// list's string elements in order; none for any other value, and for a list
// without a string.
std::optional<std::vector<std::string>> fulltext_value_tokens(const Value& value);

// The document a property value gives: a string its tokens (maybe none); a
// list the tokens of its string elements in order, none when it holds no
// string; none for every other value.
std::optional<std::vector<std::string>> fulltext_document(const Value& value);

// "a full-text document is too long": a document of 2^32 tokens or more,
// whose length the records and postings keep in 32 bits.
Result<> check_fulltext_document_length(std::uint64_t tokens);

// --- hashing of the working maps ----------------------------------------------

// Seeded at random per map so that no input can be chosen to collide.
struct TermHash {
  using is_transparent = void;
  std::uint64_t seed = random_hash_seed();
  std::size_t operator()(std::string_view s) const { return XXH3_64bits_withSeed(s.data(), s.size(), seed); }
};
struct NodeIdHash {
  std::uint64_t seed = random_hash_seed();
  std::size_t operator()(std::uint64_t id) const { return XXH3_64bits_withSeed(&id, sizeof id, seed); }
};

template <class V>
using TermMap = std::unordered_map<std::string, V, TermHash, std::equal_to<>>;
template <class V>
using NodeMap = std::unordered_map<std::uint64_t, V, NodeIdHash>;

// --- the in-memory form ------------------------------------------------------------

// The postings of one term: node id to term frequency, ascending, each with
// its document's length (as the paged postings carry it), so scoring reads
// no other map. Kept in sorted chunks, so a term held by millions of
// documents costs 16 bytes a posting and a change moves at most one chunk.
class TermPostings {
 public:
  struct Entry {
    std::uint64_t node;
    std::uint32_t tf;
    std::uint32_t length;
  };

  // Sets the node's posting; true when the node was not there.
  bool set(std::uint64_t node, std::uint32_t tf, std::uint32_t length);
  // True when the node was there.
  bool erase(std::uint64_t node);
  // The node's term frequency.
  std::optional<std::uint32_t> find(std::uint64_t node) const;

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

  // Calls f(node, tf, length) for each posting, ascending.
  template <class F>
  void for_each(F&& f) const {
    for (const Chunk& c : chunks_) {
      for (const Entry& e : c) f(e.node, e.tf, e.length);
    }
  }

 private:
  using Chunk = std::vector<Entry>;
  static constexpr std::size_t kChunkMax = 512;

  // The chunk that holds or would take the node.
  std::size_t chunk_for(std::uint64_t node) const;

  std::vector<Chunk> chunks_;
  std::size_t size_ = 0;
};

struct FulltextMemoryIndex {
  std::optional<std::string> language;
  TermMap<TermPostings> terms;
  NodeMap<std::uint32_t> documents;
  std::uint64_t total_tokens = 0;
};

// --- the paged form and its records ------------------------------------------------

struct FulltextPagedIndex {
  IndexTree term_tree;
  IndexTree doc_tree;
  std::optional<std::string> language;
  // The statistics record doc_tree holds as far as this entry knows.
  std::optional<std::string> written_stats;
  std::uint64_t doc_count = 0;
  std::uint64_t total_tokens = 0;

  template <class F>
  void for_each_tree(F&& f) {
    f(term_tree);
    f(doc_tree);
  }
  template <class F>
  void for_each_tree(F&& f) const {
    f(term_tree);
    f(doc_tree);
  }
};

inline constexpr std::size_t kFulltextDocumentRecord = 12;
inline constexpr std::size_t kFulltextStatsRecord = 17;
inline constexpr std::size_t kFulltextPostingTail = 16;

std::string fulltext_term_tree_name(LabelId label, PropKeyId key);
std::string fulltext_doc_tree_name(LabelId label, PropKeyId key);

std::string fulltext_term_prefix(std::string_view term);
std::string fulltext_posting_key(std::string_view term, std::uint64_t node, std::uint32_t tf, std::uint32_t length);
std::string fulltext_document_key(std::uint64_t node, std::uint32_t length);
std::string fulltext_stats_key(std::uint64_t doc_count, std::uint64_t total_tokens);

// The statistics step of begin_flush: rewrites the statistics record when
// the totals differ from the one written last.
Result<> fulltext_write_stats(FulltextPagedIndex& entry);

struct FulltextKind {
  using Key = LabelPropKey;
  using Memory = FulltextMemoryIndex;
  using Paged = FulltextPagedIndex;
  static constexpr TreeKeyOrder kOrder = TreeKeyOrder::Bytewise;
};

// --- search ----------------------------------------------------------------------

// One node of a ranked answer.
struct FulltextHit {
  NodeId node;
  float score = 0;
  friend bool operator==(const FulltextHit&, const FulltextHit&) = default;
};

// The documents a unit of work has changed, as it sees them now: the tokens
// of a node's current document, or none when the node has no document now.
using PendingDocuments = NodeMap<std::optional<std::vector<std::string>>>;

// Scores a paged index with BM25 as if the pending documents replaced the
// stored ones; best first, at most `limit` hits when one is given.
Result<std::vector<FulltextHit>> fulltext_bm25_scan(const FulltextPagedIndex& entry, const PageView& reader,
                                                    std::span<const std::string> query,
                                                    const PendingDocuments& pending,
                                                    std::optional<std::size_t> limit = std::nullopt);

// "no full-text index on :{label}({property})", the Query error callers
// report for an absent index or an unknown name.
EngineError no_fulltext_index(std::string_view label, std::string_view property);

struct FulltextIndexDef {
  LabelId label;
  PropKeyId key;
  std::optional<std::string> language;
  friend bool operator==(const FulltextIndexDef&, const FulltextIndexDef&) = default;
};

struct FulltextTotals {
  std::uint64_t doc_count = 0;
  std::uint64_t total_tokens = 0;
  friend bool operator==(const FulltextTotals&, const FulltextTotals&) = default;
};

template <>
class IndexCatalog<FulltextKind> : public IndexCatalogBase<FulltextKind> {
 public:
  // True when the caller must fill the index (see IndexCatalogBase::create).
  // An existing index keeps its language; a paged index found published
  // takes its totals from its statistics record.
  Result<bool> create_fulltext_index(LabelId label, PropKeyId key, std::optional<std::string> language);
  bool drop_fulltext_index(LabelId label, PropKeyId key) { return drop(LabelPropKey{label, key}); }
  bool has_fulltext_index(LabelId label, PropKeyId key) const { return has(LabelPropKey{label, key}); }
  std::vector<FulltextIndexDef> fulltext_index_defs() const;
  // The index's document count and total tokens; none without the index.
  std::optional<FulltextTotals> fulltext_totals(LabelId label, PropKeyId key) const;

  // Indexes a node's document; a node that has one keeps it unchanged.
  // Nothing happens without the index.
  Result<> fulltext_index_document(LabelId label, PropKeyId key, NodeId node, std::span<const std::string> tokens);
  // Removes a node's document; the tokens must be those it was indexed with
  // (the paged form rebuilds every posting key from them).
  Result<> fulltext_remove_document(LabelId label, PropKeyId key, NodeId node, std::span<const std::string> tokens);

  // The nodes whose documents hold any query term, by BM25 score, best
  // first; none without the index. `limit` keeps only the best hits.
  Result<std::optional<std::vector<FulltextHit>>> fulltext_query(LabelId label, PropKeyId key,
                                                                 std::span<const std::string> query,
                                                                 std::optional<std::size_t> limit = std::nullopt) const;
  // The same, ranked as if the pending documents replaced the stored ones.
  Result<std::optional<std::vector<FulltextHit>>> fulltext_search(LabelId label, PropKeyId key,
                                                                  std::span<const std::string> query,
                                                                  const PendingDocuments& pending,
                                                                  std::optional<std::size_t> limit = std::nullopt) const;

  // Writes each paged index's statistics record first, so that it goes out
  // in the same delta as the records it counts.
  Result<std::unique_ptr<StoreFlushHandle>> begin_flush() override;
};

using FulltextIndexSet = IndexCatalog<FulltextKind>;

}  // namespace qdb
