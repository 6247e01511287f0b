// BM25 search over a full-text index (k1 = 1.2, b = 0.75), in memory and
// paged, with a unit of work's pending documents standing in for the stored
// ones of the same nodes.
#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "index/fulltext_index.h"
#include "util/u64_map.h"

namespace qdb {
namespace {

// Reads n bytes from position `at` as one big-endian number: the bytes 01 02 give 1 << 8 | 2 =
// 258. It checks no bounds, so callers compare the key's size first, and n must not exceed 8 or
// the leading bytes are shifted out.
std::uint64_t get_be(KeyBytes k, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v << 8 | k[at + i];
  return v;
}

// A pending document reduced to what scoring needs. The tokens are counted once, so a query term
// then costs one look-up per document instead of a pass over its tokens.
struct PendingDoc {
  std::uint64_t node;
  std::uint64_t length;
  TermMap<std::uint32_t> counts;
};

// Best first; equal scores by ascending node id. A NaN score (only from
// damaged lengths) goes after every number, so the order stays strict.
bool ranks_before(const FulltextHit& a, const FulltextHit& b) {
  const bool an = std::isnan(a.score), bn = std::isnan(b.score);
  // With exactly one NaN, a comes first just when b is the NaN. Two NaNs fall through to the node
  // ids.
  if (an != bn) return bn;
  if (!an && a.score != b.score) return a.score > b.score;
  return a.node.value < b.node.value;
}

// The scoring shared by both forms. `stored_length(node)` answers the
// stored document length of a node, if it has one; `scan(term, sink)` hands
// sink(node, tf, length) every stored posting of the term in node order.
template <class StoredLength, class Scan>
Result<std::vector<FulltextHit>> bm25(std::uint64_t doc_count, std::uint64_t total_tokens,
                                      std::span<const std::string> query, const PendingDocuments& pending,
                                      std::optional<std::size_t> limit, StoredLength&& stored_length, Scan&& scan) {
  // 128 bits: damaged totals must not wrap the adjustments below.
  __int128 n = doc_count;
  __int128 t = total_tokens;
  std::vector<PendingDoc> docs;
  // Moves the corpus totals from the stored state to the pending one. With 10 documents and 100
  // tokens, replacing a 10-token document by one of 16 gives 10 and 106; deleting it gives 9 and
  // 90.
  for (const auto& [node, tokens] : pending) {
    const std::optional<std::uint64_t> stored = QDB_TRY(stored_length(node));
    if (stored) {
      n -= 1;
      t -= *stored;
    }
    // No tokens at all means the node has no document any more: the stored one is already
    // subtracted and nothing replaces it. A token list that is present but empty still counts as a
    // document of length 0.
    if (!tokens) continue;
    n += 1;
    t += tokens->size();
    PendingDoc d{node, tokens->size(), {}};
    for (const std::string& tok : *tokens) ++d.counts[tok];
    docs.push_back(std::move(d));
  }
  // Keeps the average below from dividing by zero, and also ends the search when damaged totals
  // bring the count below zero.
  if (n < 1) return std::vector<FulltextHit>{};
  const double docs_n = static_cast<double>(n);
  const double avgdl = static_cast<double>(t) / docs_n;

  std::unordered_set<std::string_view, TermHash, std::equal_to<>> seen;
  // Flat: a search may score hundreds of thousands of nodes. Node ids are
  // the engine's own, not chosen by clients, so an unseeded hash is safe.
  U64Map<double> scores;
  struct Posting {
    std::uint64_t node;
    std::uint32_t tf;
    std::uint64_t length;
  };
  std::vector<Posting> postings;
  for (const std::string& term : query) {
    // A term repeated in the query scores once. The set holds views into the query's own strings,
    // which outlive it.
    if (!seen.insert(term).second) continue;
    postings.clear();
    QDB_TRY(scan(term, [&](std::uint64_t node, std::uint32_t tf, std::uint64_t length) {
      // The pending document speaks for this node. Keeping the stored posting as well would score
      // the node twice and inflate df.
      if (!pending.contains(node)) postings.push_back({node, tf, length});
    }));
    // These follow the stored postings, so the list is no longer in node order. That does no harm:
    // scores are summed by node and sorted at the end.
    for (const PendingDoc& d : docs) {
      auto it = d.counts.find(term);
      if (it != d.counts.end()) postings.push_back({d.node, it->second, d.length});
    }
    if (postings.empty()) continue;
    // The document frequency is known only after both sources are merged, which is why the
    // postings are collected before the first one is scored.
    const double df = static_cast<double>(postings.size());
    // The + 1 inside the logarithm keeps the weight positive even for a term found in all
    // documents. With 10 documents, df 2 gives ln(8.5 / 2.5 + 1) = 1.48 and df 10 gives ln(0.5 /
    // 10.5 + 1) = 0.05.
    const double idf = std::log((docs_n - df + 0.5) / (df + 0.5) + 1);
    for (const Posting& p : postings) {
      const double tf = p.tf;
      const double len = static_cast<double>(p.length);
      // 2.2 is k1 + 1 and 0.25 is 1 - b. At average length the divisor is 1.2 + tf, so tf 1 adds
      // exactly idf and tf 3 adds 6.6 / 4.2 = 1.57 times idf.
      scores[p.node] += tf * 2.2 * idf / ((len * 0.75 / avgdl + 0.25) * 1.2 + tf);
    }
  }

  std::vector<FulltextHit> hits;
  hits.reserve(scores.size());
  // Sums are kept in double and narrowed before the sort, so scores that differ only beyond float
  // precision tie and go by node id.
  for (const auto& [node, score] : scores) hits.push_back({NodeId(node), static_cast<float>(score)});
  // Only the hits that are returned need ordering; a limit of 0 gives an empty list.
  if (limit && *limit < hits.size()) {
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(*limit), hits.end(), ranks_before);
    hits.resize(*limit);
  } else {
    std::sort(hits.begin(), hits.end(), ranks_before);
  }
  return hits;
}

Result<std::vector<FulltextHit>> memory_search(const FulltextMemoryIndex& mem, std::span<const std::string> query,
                                               const PendingDocuments& pending, std::optional<std::size_t> limit) {
  return bm25(
      mem.documents.size(), mem.total_tokens, query, pending, limit,
      [&](std::uint64_t node) -> Result<std::optional<std::uint64_t>> {
        auto it = mem.documents.find(node);
        if (it == mem.documents.end()) return std::optional<std::uint64_t>{};
        return std::optional<std::uint64_t>{it->second};
      },
      [&](const std::string& term, auto&& sink) -> Result<> {
        auto it = mem.terms.find(term);
        if (it == mem.terms.end()) return {};
        it->second.for_each([&](std::uint64_t node, std::uint32_t tf, std::uint32_t length) { sink(node, tf, length); });
        return {};
      });
}

}  // namespace

// Supplies bm25 from the two trees: one positioned read of doc_tree per pending node, and one
// prefix scan of term_tree per distinct query term.
Result<std::vector<FulltextHit>> fulltext_bm25_scan(const FulltextPagedIndex& entry, const PageView& reader,
                                                    std::span<const std::string> query,
                                                    const PendingDocuments& pending,
                                                    std::optional<std::size_t> limit) {
  return bm25(
      entry.doc_count, entry.total_tokens, query, pending, limit,
      [&](std::uint64_t node) -> Result<std::optional<std::uint64_t>> {
        // A document key starts with the node id in 8 big-endian bytes, followed by a 4-byte
        // length. The id alone is therefore a start position just before the node's record.
        std::string from(8, '\0');
        for (int i = 0; i < 8; ++i) from[static_cast<std::size_t>(i)] = static_cast<char>(node >> (56 - 8 * i));
        std::optional<std::uint64_t> length;
        // The callback returns false at once, so only the first key at or after the start is
        // looked at. If it belongs to another node, this node has no stored document and the
        // length stays empty.
        QDB_TRY(entry.doc_tree.range(reader, key_bytes(from), [&](KeyBytes k) {
          if (k.size() == kFulltextDocumentRecord && get_be(k, 0, 8) == node) length = get_be(k, 8, 4);
          return false;
        }));
        return length;
      },
      [&](const std::string& term, auto&& sink) -> Result<> {
        const std::string prefix = fulltext_term_prefix(term);
        return entry.term_tree.range(reader, key_bytes(prefix), [&](KeyBytes k) {
          // The range has a start but no end, so the first key without the prefix has to stop it.
          if (k.size() < prefix.size() || key_text(k).substr(0, prefix.size()) != prefix) return false;
          // After the prefix come the node id (8 bytes), the term frequency (4) and the document
          // length (4). A key of another size is passed over and the scan goes on.
          if (k.size() == prefix.size() + kFulltextPostingTail) {
            const std::size_t at = prefix.size();
            sink(get_be(k, at, 8), static_cast<std::uint32_t>(get_be(k, at + 8, 4)), get_be(k, at + 12, 4));
          }
          return true;
        });
      });
}

Result<std::optional<std::vector<FulltextHit>>> FulltextIndexSet::fulltext_query(LabelId label, PropKeyId key,
                                                                                 std::span<const std::string> query,
                                                                                 std::optional<std::size_t> limit) const {
  static const PendingDocuments kNone;
  return fulltext_search(label, key, query, kNone, limit);
}

// An empty optional means there is no such index, while an empty list means the index exists and
// nothing matched. Callers must keep the two apart.
Result<std::optional<std::vector<FulltextHit>>> FulltextIndexSet::fulltext_search(
    LabelId label, PropKeyId key, std::span<const std::string> query, const PendingDocuments& pending,
    std::optional<std::size_t> limit) const {
  const Entry* e = find(LabelPropKey{label, key});
  if (e == nullptr) return std::nullopt;
  if (const auto* mem = std::get_if<FulltextMemoryIndex>(e)) {
    return std::optional<std::vector<FulltextHit>>(QDB_TRY(memory_search(*mem, query, pending, limit)));
  }
  const PageView* v = view();
  if (v == nullptr) return Unexpected(no_reader());
  auto hits = fulltext_bm25_scan(std::get<FulltextPagedIndex>(*e), *v, query, pending, limit);
  if (!hits) return Unexpected(note(std::move(hits.error())));
  return std::optional<std::vector<FulltextHit>>(std::move(*hits));
}

}  // namespace qdb
