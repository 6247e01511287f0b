/*
 * Keeps token names and sets of token ids in tables where an entry's id is its position, and
 * stores them as whole streams that are rewritten when their counts change. load rebuilds the
 * tables by adding entries in stream order, which restores the same ids. For a flush the owner
 * calls flush_copy, write_dictionary encodes the copy and notes the result in its pending fields,
 * and end_flush brings that result back to the owner. Until then the owner refuses to truncate
 * tokens that the copy holds.
 */
#include "paged/token_dictionary.h"

#include <algorithm>

#include "paged/segments.h"
#include "paged/varint.h"
#include "storage/codec.h"
#include "text/unicode.h"

namespace qdb {
namespace {

EngineError set_overflow() { return EngineError::corrupt("dictionary set member overflows"); }
EngineError trailing_bytes() { return EngineError::corrupt("dictionary store has trailing bytes"); }

// The names of each kind follow one another without ids; the order of the tables and names gives
// them, so it must match encode_tokens.
Result<> load_tokens(std::span<const std::uint8_t> body, std::array<TokenTable, kTokenKinds>& tables) {
  UvarintReader r(body);
  for (TokenTable& table : tables) {
    const std::uint64_t count = QDB_TRY(r.uvarint());
    // Every name takes at least its length byte: a larger count cannot be
    // there, and nothing is sized by it.
    if (count > r.remaining()) return Unexpected(EngineError::corrupt("dictionary entry is truncated"));
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t length = QDB_TRY(r.uvarint());
      if (length > r.remaining()) return Unexpected(EngineError::corrupt("dictionary entry is truncated"));
      const auto bytes = r.take(length);
      const std::string_view name(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      if (!utf8_valid(name)) return Unexpected(EngineError::corrupt("dictionary token is not UTF-8"));
      QDB_TRY(table.add(name));
    }
  }
  if (!r.at_end()) return Unexpected(trailing_bytes());
  return {};
}

Result<std::uint64_t> load_sets(std::span<const std::uint8_t> payload, SetTable& table) {
  UvarintReader r(payload.subspan(1));
  const std::uint64_t n = QDB_TRY(r.uvarint());
  // Each set takes at least its count byte, so the loop ends with the bytes.
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t m = QDB_TRY(r.uvarint());
    if (m > payload.size()) return Unexpected(EngineError::corrupt("dictionary set is longer than its store"));
    auto set = std::make_shared<TokenSet>();
    // m may still be larger than what is left to read, so the reservation is limited to the unread
    // bytes; each member takes at least one.
    set->reserve(std::min<std::uint64_t>(m, r.remaining()));
    std::uint64_t member = 0;
    for (std::uint64_t j = 0; j < m; ++j) {
      const std::uint64_t v = QDB_TRY(r.uvarint());
      // Later members are stored as the gap minus one: 3, 0, 4 reads as 3, then 3 + 0 + 1 = 4,
      // then 4 + 4 + 1 = 9. The result is strictly ascending, so a stored set cannot repeat a
      // member.
      if (j == 0) {
        member = v;
      } else if (__builtin_add_overflow(member, v, &member) || __builtin_add_overflow(member, 1, &member)) {
        return Unexpected(set_overflow());
      }
      if (member > UINT32_MAX) return Unexpected(set_overflow());
      set->push_back(static_cast<std::uint32_t>(member));
    }
    QDB_TRY(table.add(std::move(set)));
  }
  if (!r.at_end()) return Unexpected(trailing_bytes());
  return n;
}

ByteBuf encode_tokens(const std::array<TokenTable, kTokenKinds>& tables) {
  ByteBuf out;
  out.push_back(kDictionaryFormat);
  for (const TokenTable& t : tables) {
    write_varint(out, t.size());
    for (std::uint64_t id = 0; id < t.size(); ++id) write_string(out, t.name(static_cast<std::uint32_t>(id)));
  }
  return out;
}

ByteBuf encode_sets(const SetTable& table) {
  ByteBuf out;
  out.push_back(kDictionaryFormat);
  // Set 0 is the empty set, which the SetTable constructor makes, so it is neither counted nor
  // written.
  write_varint(out, table.size() - 1);
  for (std::uint64_t id = 1; id < table.size(); ++id) {
    const TokenSet& s = table.set(static_cast<std::uint32_t>(id));
    write_varint(out, s.size());
    // Needs sorted members without duplicates, as intern makes them; an equal pair would wrap the
    // subtraction.
    for (std::size_t j = 0; j < s.size(); ++j) write_varint(out, j == 0 ? s[0] : s[j] - s[j - 1] - 1);
  }
  return out;
}

}  // namespace

const char* token_kind_name(TokenKind kind) {
  switch (kind) {
    case TokenKind::Label: return "Label";
    case TokenKind::RelType: return "RelType";
    case TokenKind::PropKey: return "PropKey";
  }
  return "?";
}

// --- TokenTable ----------------------------------------------------------------

std::optional<std::uint32_t> TokenTable::lookup(std::string_view name) const {
  if (auto it = index_.find(name); it != index_.end()) return it->second;
  return std::nullopt;
}

Result<std::uint32_t> TokenTable::append(std::string_view name) {
  if (names_.size() >= capacity_) return Unexpected(query_error("token id space is exhausted"));
  const auto id = static_cast<std::uint32_t>(names_.size());
  names_.push_back(std::make_shared<const std::string>(name));
  index_.emplace(*names_.back(), id);
  return id;
}

Result<std::uint32_t> TokenTable::intern(std::string_view name) {
  if (auto id = lookup(name)) return *id;
  return append(name);
}

// Used for loading, where a repeated name would leave two ids for one token; intern instead
// returns the existing id.
Result<std::uint32_t> TokenTable::add(std::string_view name) {
  if (index_.contains(name)) return Unexpected(EngineError::corrupt("dictionary lists a token twice"));
  return append(name);
}

void TokenTable::truncate(std::uint64_t length) {
  while (names_.size() > length) {
    index_.erase(*names_.back());
    names_.pop_back();
  }
}

// --- SetTable ------------------------------------------------------------------

std::size_t SetTable::Hash::operator()(const TokenSet* s) const {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ s->size();
  // Members are hashed in order, so equal sets match because they are kept sorted. The return step
  // then mixes high bits into the low ones.
  for (const std::uint32_t v : *s) h = (h ^ v) * 0x100000001b3ULL;
  return static_cast<std::size_t>(h ^ (h >> 29));
}

SetTable::SetTable() : SetTable(kMaxTokenIds) {}

SetTable::SetTable(std::uint64_t capacity) : capacity_(capacity) {
  // The empty set takes id 0 here, so the first set added gets id 1, and capacity counts the empty
  // set too.
  sets_.push_back(std::make_shared<const TokenSet>());
  index_.emplace(sets_.back().get(), 0);
}

std::optional<std::uint32_t> SetTable::lookup(const TokenSet& set) const {
  if (auto it = index_.find(&set); it != index_.end()) return it->second;
  return std::nullopt;
}

Result<std::uint32_t> SetTable::add(std::shared_ptr<const TokenSet> set) {
  if (sets_.size() >= capacity_) return Unexpected(query_error("more than 2^32 label sets or shapes"));
  if (index_.contains(set.get())) return Unexpected(EngineError::corrupt("dictionary lists a set twice"));
  const auto id = static_cast<std::uint32_t>(sets_.size());
  sets_.push_back(std::move(set));
  index_.emplace(sets_.back().get(), id);
  return id;
}

// Order and repeats are removed before the lookup: 7, 2, 7 and 2, 7 both become 2, 7 and share one
// id.
Result<std::uint32_t> SetTable::intern(std::span<const std::uint32_t> ids) {
  TokenSet set(ids.begin(), ids.end());
  std::sort(set.begin(), set.end());
  set.erase(std::unique(set.begin(), set.end()), set.end());
  if (auto id = lookup(set)) return *id;
  return add(std::make_shared<const TokenSet>(std::move(set)));
}

void SetTable::truncate(std::uint64_t length) {
  // Id 0 must survive, even for length 0.
  length = std::max<std::uint64_t>(length, 1);
  while (sets_.size() > length) {
    // The index holds a raw pointer to the set and hashes through it, so its entry must be erased
    // before the set is released.
    index_.erase(sets_.back().get());
    sets_.pop_back();
  }
}

// --- TokenDictionary -----------------------------------------------------------

Result<TokenDictionary> TokenDictionary::load(const PageView& view) {
  TokenDictionary d;
  for (std::size_t i = 0; i < kStores.size(); ++i) {
    const StoreEntry* e = view.generation->find_store(kStores[i], "");
    if (e == nullptr) continue;
    DictionaryStoreState& state = d.stores_[i];
    state.store_id = e->id;
    const SegmentCollector c = QDB_TRY(read_store_segments(view, e->id));
    state.segments = c.next_segment;
    const std::span<const std::uint8_t> payload = c.bytes;
    if (payload.empty()) continue;
    if (payload[0] != kDictionaryFormat) {
      return Unexpected(corrupt("dictionary format {} is not supported", payload[0]));
    }
    if (i == 0) {
      QDB_TRY(load_tokens(payload.subspan(1), d.tokens_));
      state.count = d.tokens_[0].size() + d.tokens_[1].size() + d.tokens_[2].size();
    } else {
      state.count = QDB_TRY(load_sets(payload, i == 1 ? d.label_sets_ : d.shapes_));
    }
  }
  for (std::size_t k = 0; k < kTokenKinds; ++k) d.published_[k] = d.tokens_[k].size();
  return d;
}

Result<std::uint32_t> TokenDictionary::intern_token(TokenKind kind, std::string_view name) {
  return tokens(kind).intern(name);
}

// Compares counts, not contents; the set tables' sizes drop one for the empty set, as the stored
// counts leave it out.
bool TokenDictionary::has_unflushed() const {
  return tokens_[0].size() + tokens_[1].size() + tokens_[2].size() != stores_[0].count ||
         label_sets_.size() - 1 != stores_[1].count || shapes_.size() - 1 != stores_[2].count;
}

TokenDictionary TokenDictionary::flush_copy() {
  // The sizes are noted on the owner before the copy is made, and cleared in the copy, because
  // truncate on the owner is what they guard.
  in_flight_ = {tokens_[0].size(), tokens_[1].size(), tokens_[2].size()};
  TokenDictionary copy = *this;
  copy.in_flight_.reset();
  return copy;
}

Result<> TokenDictionary::truncate(TokenKind kind, std::uint64_t length) {
  const std::size_t k = static_cast<std::size_t>(kind);
  // Tokens a running flush is writing count as published: the flush may
  // succeed, and an id must never name two tokens.
  const std::uint64_t published = std::max(published_[k], in_flight_ ? (*in_flight_)[k] : 0);
  // With 10 published and 12 in flight, truncating to 11 is refused. After a failed flush
  // end_flush clears in_flight_, and 11 is accepted.
  if (length < published) {
    return Unexpected(query_error("cannot remove published {} tokens ({} published, truncating to {})",
                                  token_kind_name(kind), published, length));
  }
  tokens(kind).truncate(length);
  return {};
}

Result<std::uint64_t> write_dictionary(TokenDictionary& d, GenerationBuilder& flush) {
  d.captured_ = {d.tokens_[0].size(), d.tokens_[1].size(), d.tokens_[2].size()};
  std::uint64_t pages = 0;
  for (std::size_t i = 0; i < TokenDictionary::kStores.size(); ++i) {
    DictionaryStoreState& state = d.stores_[i];
    const std::uint64_t count = i == 0   ? (*d.captured_)[0] + (*d.captured_)[1] + (*d.captured_)[2]
                                : i == 1 ? d.label_sets_.size() - 1
                                         : d.shapes_.size() - 1;
    // An unchanged store is skipped and its pending stays unset, so end_flush leaves its count and
    // segments as they were.
    if (count == state.count) continue;
    if (!state.store_id || !flush.manifest().stores.contains(*state.store_id)) {
      state.store_id = QDB_TRY(flush.add_named(TokenDictionary::kStores[i], ""));
      state.segments = 0;
    }
    const ByteBuf payload = i == 0 ? encode_tokens(d.tokens_) : encode_sets(i == 1 ? d.label_sets_ : d.shapes_);
    const SegmentWrite w = QDB_TRY(write_store_segments(flush, *state.store_id, payload, state.segments));
    // Held as pending because the flush can still fail; end_flush moves it into count and segments
    // on success.
    state.pending = std::pair{count, w.segments};
    pages += w.pages;
  }
  return pages;
}

void TokenDictionary::end_flush(const TokenDictionary& copy, bool success) {
  for (std::size_t i = 0; i < stores_.size(); ++i) {
    DictionaryStoreState& state = stores_[i];
    const DictionaryStoreState& written = copy.stores_[i];
    // The id is taken even after a failure; write_dictionary checks it against the manifest before
    // using it again.
    state.store_id = written.store_id;
    if (success && written.pending) {
      state.count = written.pending->first;
      state.segments = written.pending->second;
    }
    state.pending.reset();
  }
  // captured_ holds the sizes that were encoded, not the owner's present ones, so tokens interned
  // during the flush stay removable.
  if (success && copy.captured_) published_ = *copy.captured_;
  captured_.reset();
  in_flight_.reset();
}

}  // namespace qdb
