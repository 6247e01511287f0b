/*
 * Splits text into lower-cased tokens and keeps, for a label and property key, which nodes hold
 * each token and how often. An entry is either hash maps in memory or two ordered trees whose keys
 * are the whole records, and each operation branches on that form. Adding and removing both look
 * for the node's document first, so adding a node twice or removing an absent one changes nothing.
 * Paged totals are read from the statistics record when the index is opened, adjusted in the
 * entry, and written back by begin_flush ahead of the base class's flush.
 */
#include "index/fulltext_index.h"

#include <algorithm>
#include <fmt/format.h>

#include "text/unicode.h"

namespace qdb {
namespace {

// Setting bit 0x20 folds ASCII upper case onto lower case: 'Q' (0x51) becomes 'q' (0x71). The
// neighbours stay out, as '@' becomes 0x60, just below 'a', and '[' becomes 0x7B, just above 'z'.
// Bytes from 0x80 up keep their high bit and never match.
bool ascii_alphanumeric(unsigned char b) {
  return ((b | 0x20) >= 'a' && (b | 0x20) <= 'z') || (b >= '0' && b <= '9');
}

// Lower-casing shrinks text by at most a factor of three (U+212A, the Kelvin
// sign, becomes "k"), so a longer raw token can never fit.
constexpr std::size_t kMaxRawTokenBytes = 3 * kMaxTokenBytes;

// High byte first, so that bytewise key order is numeric order: 258 is written 00 00 01 02.
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}
// Does no bounds check: the caller must know that k holds at + n bytes. With n above 8 the leading
// bytes would be shifted out.
std::uint64_t get_be(KeyBytes k, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v << 8 | k[at + i];
  return v;
}

// Adding and removing both take term frequencies from here, so the same tokens give the same
// posting keys: "a", "b", "a" counts a as 2 and b as 1.
TermMap<std::uint32_t> count_tokens(std::span<const std::string> tokens) {
  TermMap<std::uint32_t> counts;
  for (const std::string& t : tokens) ++counts[t];
  return counts;
}

// The node's document record: the first key at or after its 8 id bytes,
// when it is 12 bytes and starts with them.
Result<std::optional<std::uint32_t>> find_document(const IndexTree& doc_tree, const PageView& view,
                                                   std::uint64_t node) {
  // The length is not known yet, so the search starts from the bare id, which sorts before any
  // longer key that begins with it.
  std::string from;
  put_u64(from, node);
  std::optional<std::uint32_t> length;
  QDB_TRY(doc_tree.range(view, key_bytes(from), [&](KeyBytes k) {
    // The first key found may be a later node's record or the statistics record. The size is
    // tested first because get_be relies on it.
    if (k.size() == kFulltextDocumentRecord && get_be(k, 0, 8) == node) {
      length = static_cast<std::uint32_t>(get_be(k, 8, 4));
    }
    return false;
  }));
  return length;
}

// The statistics record, behind every document record. A document record of
// a node id starting with byte 0xFF may come first; it is passed over.
Result<std::optional<std::string>> find_stats(const IndexTree& doc_tree, const PageView& view) {
  // A lone 0xFF sorts at or before every key that starts with it, so the scan skips all documents
  // whose id has a lower top byte.
  const std::string from(1, '\xFF');
  std::optional<std::string> stats;
  QDB_TRY(doc_tree.range(view, key_bytes(from), [&](KeyBytes k) {
    // Only the size tells the two kinds apart here, 12 bytes against 17, since both may begin with
    // 0xFF.
    if (k.size() == kFulltextDocumentRecord) return true;
    if (k.size() == kFulltextStatsRecord && k[0] == 0xFF) stats.emplace(key_text(k));
    return false;
  }));
  return stats;
}

}  // namespace

// --- the analyzer -----------------------------------------------------------------

std::optional<std::vector<std::string>> fulltext_value_tokens(const Value& value) {
  // An empty vector and nullopt differ: the list ["Red fox", 7, "den"] gives red, fox, den; [""]
  // gives an empty vector; [7] gives nullopt.
  if (value.kind() == Value::Kind::String) return fulltext_tokens(value.as_string());
  if (value.kind() != Value::Kind::List) return std::nullopt;
  std::vector<std::string> out;
  bool any_string = false;
  for (const Value& e : value.as_list()) {
    if (e.kind() != Value::Kind::String) continue;
    any_string = true;
    std::vector<std::string> t = fulltext_tokens(e.as_string());
    out.insert(out.end(), std::make_move_iterator(t.begin()), std::make_move_iterator(t.end()));
  }
  if (!any_string) return std::nullopt;
  return out;
}

// Each outer pass either takes one maximal run or steps over one other character, so "Red-fox 7"
// gives red, fox, 7. Runs of pure ASCII skip both decoding and the general lower-casing.
std::vector<std::string> fulltext_tokens(std::string_view text) {
  std::vector<std::string> out;
  std::string lowered;
  std::size_t i = 0;
  while (i < text.size()) {
    // Find the next run of token characters.
    const std::size_t start = i;
    bool ascii = true;
    while (i < text.size()) {
      const auto b = static_cast<unsigned char>(text[i]);
      if (b < 0x80) {
        if (!ascii_alphanumeric(b)) break;
        ++i;
        continue;
      }
      // Decoding advances a copy, so a character that ends the run leaves i on its first byte and
      // the run's length stays right.
      std::size_t next = i;
      if (!is_alphanumeric(decode_utf8(text, next))) break;
      ascii = false;
      i = next;
    }
    if (i == start) {
      // One character that ends no token but is no token character either.
      if (static_cast<unsigned char>(text[i]) < 0x80) {
        ++i;
      } else {
        // Called only to move i past the character; without an advance in both branches the outer
        // loop would not end.
        decode_utf8(text, i);
      }
      continue;
    }
    const std::string_view raw = text.substr(start, i - start);
    if (ascii) {
      // ASCII lower-casing keeps the length, so the final limit can be applied to the raw run at
      // once.
      if (raw.size() > kMaxTokenBytes) continue;
      std::string& t = out.emplace_back(raw);
      for (char& c : t) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      }
      continue;
    }
    // A cheap bound before the costly lower-casing; the real limit is tested on the result. A run
    // of 64 Kelvin signs is 192 bytes, passes here, and is kept as 64 bytes of "k".
    if (raw.size() > kMaxRawTokenBytes) continue;
    // The buffer is reused between tokens and the next call appends to it, so it must be emptied
    // first.
    lowered.clear();
    append_lowercase_text(raw, lowered);
    if (lowered.size() <= kMaxTokenBytes) out.push_back(lowered);
  }
  return out;
}

// An empty vector is a document of zero tokens, which fulltext_index_document stores and counts;
// nullopt means there is no document.
std::optional<std::vector<std::string>> fulltext_document(const Value& value) {
  if (value.is(Value::Kind::String)) return fulltext_tokens(value.as_string());
  if (!value.is(Value::Kind::List)) return std::nullopt;
  bool any_string = false;
  std::vector<std::string> out;
  for (const Value& e : value.as_list()) {
    if (!e.is(Value::Kind::String)) continue;
    any_string = true;
    for (std::string& t : fulltext_tokens(e.as_string())) out.push_back(std::move(t));
  }
  if (!any_string) return std::nullopt;
  return out;
}

// A count of 4294967295 still passes and 4294967296 is refused, so the casts to 32 bits that
// follow a successful check lose nothing.
Result<> check_fulltext_document_length(std::uint64_t tokens) {
  if (tokens > std::numeric_limits<std::uint32_t>::max()) {
    return Unexpected(EngineError::query("a full-text document is too long"));
  }
  return {};
}

EngineError no_fulltext_index(std::string_view label, std::string_view property) {
  return EngineError::query(fmt::format("no full-text index on :{}({})", label, property));
}

// --- TermPostings --------------------------------------------------------------------

std::size_t TermPostings::chunk_for(std::uint64_t node) const {
  // The last chunk whose first node is not above the node (the first chunk
  // for a node below all of them).
  auto it = std::upper_bound(chunks_.begin(), chunks_.end(), node,
                             [](std::uint64_t n, const Chunk& c) { return n < c.front().node; });
  // With chunks starting at 10, 50 and 90, node 60 gives chunk 1 and node 5 gives chunk 0. Needs
  // every chunk non-empty, as the search reads front(), and at least one chunk for the result to
  // be a valid index.
  return it == chunks_.begin() ? 0 : static_cast<std::size_t>(it - chunks_.begin()) - 1;
}

// Keeps the chunks non-empty, sorted within and between themselves, and free of duplicate nodes;
// the binary searches in chunk_for, find and erase depend on this.
bool TermPostings::set(std::uint64_t node, std::uint32_t tf, std::uint32_t length) {
  if (chunks_.empty()) {
    chunks_.emplace_back().push_back({node, tf, length});
    size_ = 1;
    return true;
  }
  Chunk& c = chunks_[chunk_for(node)];
  auto it = std::lower_bound(c.begin(), c.end(), node, [](const Entry& e, std::uint64_t n) { return e.node < n; });
  if (it != c.end() && it->node == node) {
    *it = {node, tf, length};
    return false;
  }
  c.insert(it, {node, tf, length});
  ++size_;
  if (c.size() > kChunkMax) {
    // Split in two; a chunk filled by ascending appends keeps its first half.
    const std::size_t at = static_cast<std::size_t>(&c - chunks_.data());
    // At 513 entries the lower chunk keeps 256 and the new one takes 257.
    Chunk upper(c.begin() + static_cast<std::ptrdiff_t>(kChunkMax / 2), c.end());
    c.resize(kChunkMax / 2);
    // Inserting may move the chunks, so c must not be used after this; its position was taken
    // beforehand as an index.
    chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(at) + 1, std::move(upper));
  }
  return true;
}

bool TermPostings::erase(std::uint64_t node) {
  if (chunks_.empty()) return false;
  const std::size_t at = chunk_for(node);
  Chunk& c = chunks_[at];
  auto it = std::lower_bound(c.begin(), c.end(), node, [](const Entry& e, std::uint64_t n) { return e.node < n; });
  if (it == c.end() || it->node != node) return false;
  c.erase(it);
  --size_;
  // An empty chunk would break chunk_for, which reads each chunk's first entry. Chunks that merely
  // become small are not merged.
  if (c.empty()) chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(at));
  return true;
}

std::optional<std::uint32_t> TermPostings::find(std::uint64_t node) const {
  if (chunks_.empty()) return std::nullopt;
  const Chunk& c = chunks_[chunk_for(node)];
  auto it = std::lower_bound(c.begin(), c.end(), node, [](const Entry& e, std::uint64_t n) { return e.node < n; });
  // lower_bound stops at the first node not below the one sought, which may be a larger one.
  if (it == c.end() || it->node != node) return std::nullopt;
  return it->tf;
}

// --- records ---------------------------------------------------------------------

std::string fulltext_term_tree_name(LabelId label, PropKeyId key) {
  return fmt::format("ft:{}:{}", label.value, key.value);
}
std::string fulltext_doc_tree_name(LabelId label, PropKeyId key) {
  return fmt::format("ftdoc:{}:{}", label.value, key.value);
}

// The term "a", 0x00, "b" becomes 61 01 01 62 00. Both escapes start with 0x01 and keep their
// order, so they sort below any byte from 0x02 up, and the closing 0x00 puts "ab" before "abc".
std::string fulltext_term_prefix(std::string_view term) {
  std::string out;
  out.reserve(term.size() + 1);
  for (char c : term) {
    if (c == '\0') {
      out += "\x01\x01";
    } else if (c == '\x01') {
      out += "\x01\x02";
    } else {
      out += c;
    }
  }
  out += '\0';
  return out;
}

// Term frequency and length are part of the key, so removing a posting takes exactly the values it
// was written with. For "fox" the key is 4 + 8 + 4 + 4 = 20 bytes.
std::string fulltext_posting_key(std::string_view term, std::uint64_t node, std::uint32_t tf, std::uint32_t length) {
  std::string out = fulltext_term_prefix(term);
  put_u64(out, node);
  put_u32(out, tf);
  put_u32(out, length);
  return out;
}

std::string fulltext_document_key(std::uint64_t node, std::uint32_t length) {
  std::string out;
  put_u64(out, node);
  put_u32(out, length);
  return out;
}

std::string fulltext_stats_key(std::uint64_t doc_count, std::uint64_t total_tokens) {
  std::string out(1, '\xFF');
  put_u64(out, doc_count);
  put_u64(out, total_tokens);
  return out;
}

Result<> fulltext_write_stats(FulltextPagedIndex& entry) {
  std::string record = fulltext_stats_key(entry.doc_count, entry.total_tokens);
  // Unchanged totals cost no tree write. A new index has no written record, so its first call
  // writes one even when both totals are zero.
  if (entry.written_stats == record) return {};
  // The totals are in the key itself, so an insert would not replace the old record; left in
  // place, it could be the one find_stats stops at.
  if (entry.written_stats) entry.doc_tree.remove(key_bytes(*entry.written_stats));
  QDB_TRY(entry.doc_tree.insert(key_bytes(record)));
  // Set only after the insert succeeded, so that after a failure the next call does not take the
  // record for written.
  entry.written_stats = std::move(record);
  return {};
}

// --- the set ---------------------------------------------------------------------

Result<bool> FulltextIndexSet::create_fulltext_index(LabelId label, PropKeyId key,
                                                     std::optional<std::string> language) {
  const LabelPropKey k{label, key};
  // The language argument is ignored for an index already held. The in-memory form still asks to
  // be filled, and nodes it already has are passed over by fulltext_index_document.
  if (has(k)) return !is_paged();
  if (!is_paged()) {
    FulltextMemoryIndex mem;
    mem.language = std::move(language);
    add_entry(k, Entry(std::in_place_index<0>, std::move(mem)));
    return true;
  }
  auto terms = QDB_TRY(open_index_tree(fulltext_term_tree_name(label, key)));
  auto docs = QDB_TRY(open_index_tree(fulltext_doc_tree_name(label, key)));
  FulltextPagedIndex paged{std::move(terms.tree), std::move(docs.tree), std::move(language), std::nullopt, 0, 0};
  const PageView* v = view();
  if (v == nullptr) return Unexpected(no_reader());
  auto stats = find_stats(paged.doc_tree, *v);
  if (!stats) return Unexpected(note(std::move(stats.error())));
  if (*stats) {
    const KeyBytes s = key_bytes(**stats);
    // Byte 0 is the 0xFF marker, bytes 1 to 8 the document count and 9 to 16 the token total;
    // find_stats returns only records of 17 bytes.
    paged.doc_count = get_be(s, 1, 8);
    paged.total_tokens = get_be(s, 9, 8);
    paged.written_stats = std::move(*stats);
  }
  add_entry(k, Entry(std::in_place_index<1>, std::move(paged)));
  return !terms.existed;
}

std::vector<FulltextIndexDef> FulltextIndexSet::fulltext_index_defs() const {
  std::vector<FulltextIndexDef> out;
  for_each_entry([&](const LabelPropKey& k, const Entry& e) {
    // The spelled-out return type keeps this a reference into the entry; a deduced one would copy
    // the string.
    const auto& language = std::visit([](const auto& x) -> const std::optional<std::string>& { return x.language; }, e);
    out.push_back({k.label, k.prop, language});
  });
  return out;
}

std::optional<FulltextTotals> FulltextIndexSet::fulltext_totals(LabelId label, PropKeyId key) const {
  const Entry* e = find(LabelPropKey{label, key});
  if (e == nullptr) return std::nullopt;
  if (const auto* mem = std::get_if<FulltextMemoryIndex>(e)) return FulltextTotals{mem->documents.size(), mem->total_tokens};
  const auto& paged = std::get<FulltextPagedIndex>(*e);
  return FulltextTotals{paged.doc_count, paged.total_tokens};
}

Result<> FulltextIndexSet::fulltext_index_document(LabelId label, PropKeyId key, NodeId node,
                                                   std::span<const std::string> tokens) {
  Entry* e = find(LabelPropKey{label, key});
  if (e == nullptr) return {};
  const std::uint64_t n = tokens.size();
  if (auto* mem = std::get_if<FulltextMemoryIndex>(e)) {
    if (mem->documents.contains(node.value)) return {};
    // Refused here as in the paged form: a length cut to 32 bits would
    // disagree with the full count in total_tokens.
    QDB_TRY(check_fulltext_document_length(n));
    for (const auto& [term, count] : count_tokens(tokens)) {
      // Each posting repeats the whole document's length, not the term's count, so scoring needs
      // no second lookup.
      mem->terms[term].set(node.value, count, static_cast<std::uint32_t>(n));
    }
    mem->documents.emplace(node.value, static_cast<std::uint32_t>(n));
    mem->total_tokens += n;
    return {};
  }
  auto& paged = std::get<FulltextPagedIndex>(*e);
  const PageView* v = view();
  if (v == nullptr) return Unexpected(no_reader());
  auto existing = find_document(paged.doc_tree, *v, node.value);
  if (!existing) return Unexpected(note(std::move(existing.error())));
  if (*existing) return {};
  QDB_TRY(check_fulltext_document_length(n));
  const auto length = static_cast<std::uint32_t>(n);
  // For node 5 with the tokens fox, red, fox this writes (fox, 5, 2, 3) and (red, 5, 1, 3); then
  // come the document record (5, 3), one more document and three more tokens.
  for (const auto& [term, count] : count_tokens(tokens)) {
    QDB_TRY(paged.term_tree.insert(key_bytes(fulltext_posting_key(term, node.value, count, length))));
  }
  // Follows the postings: if one of their inserts fails, the function has returned with the
  // document record and totals unchanged.
  QDB_TRY(paged.doc_tree.insert(key_bytes(fulltext_document_key(node.value, length))));
  ++paged.doc_count;
  paged.total_tokens += n;
  return {};
}

Result<> FulltextIndexSet::fulltext_remove_document(LabelId label, PropKeyId key, NodeId node,
                                                    std::span<const std::string> tokens) {
  Entry* e = find(LabelPropKey{label, key});
  if (e == nullptr) return {};
  if (auto* mem = std::get_if<FulltextMemoryIndex>(e)) {
    auto doc = mem->documents.find(node.value);
    if (doc == mem->documents.end()) return {};
    // Subtracts the stored length rather than the number of tokens passed in, so the total loses
    // what was added for this node.
    mem->total_tokens -= doc->second;
    mem->documents.erase(doc);
    for (const std::string& t : tokens) {
      auto it = mem->terms.find(t);
      // Tokens may repeat; once the first occurrence has dropped a term's last posting, later ones
      // find no term and are skipped.
      if (it == mem->terms.end()) continue;
      it->second.erase(node.value);
      if (it->second.empty()) mem->terms.erase(it);
    }
    return {};
  }
  auto& paged = std::get<FulltextPagedIndex>(*e);
  const PageView* v = view();
  if (v == nullptr) return Unexpected(no_reader());
  auto existing = find_document(paged.doc_tree, *v, node.value);
  if (!existing) return Unexpected(note(std::move(existing.error())));
  if (!*existing) return {};
  // Posting keys contain the length, so it comes from the stored record; the frequencies are
  // counted again from the tokens.
  const std::uint32_t length = **existing;
  for (const auto& [term, count] : count_tokens(tokens)) {
    paged.term_tree.remove(key_bytes(fulltext_posting_key(term, node.value, count, length)));
  }
  paged.doc_tree.remove(key_bytes(fulltext_document_key(node.value, length)));
  // The totals count the records; damaged ones must not wrap them.
  paged.doc_count -= std::min<std::uint64_t>(paged.doc_count, 1);
  // With a total of 3 and a length of 5 this leaves 0.
  paged.total_tokens -= std::min<std::uint64_t>(paged.total_tokens, length);
  return {};
}

Result<std::unique_ptr<StoreFlushHandle>> FulltextIndexSet::begin_flush() {
  Result<> stats;
  for_each_entry([&](const LabelPropKey&, Entry& e) {
    // The walk goes on after a failure, so later entries are skipped to keep the first error,
    // which is returned before the base flush begins.
    if (!stats) return;
    if (auto* paged = std::get_if<FulltextPagedIndex>(&e)) stats = fulltext_write_stats(*paged);
  });
  QDB_TRY(std::move(stats));
  return IndexCatalogBase<FulltextKind>::begin_flush();
}

}  // namespace qdb
