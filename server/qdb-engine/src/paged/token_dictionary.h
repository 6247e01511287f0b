// token_dictionary.h: the token dictionary of a paged graph: dense u32 ids for
// label, relationship type and property key names (TokenTable), and for label
// sets and property-key shapes (SetTable). Ids are positions: they never
// change, entries are only appended, and only unpublished ones are taken back.
//
// Kept in three segmented stores, each written whole when it has grown:
//   Dictionary: u8 format 1 | per kind (Label, RelType, PropKey): uvarint
//     count, then per name uvarint length and UTF-8 bytes
//   LabelSets, Shapes: u8 format 1 | uvarint n (sets from id 1) | per set
//     uvarint m, first member, then each next member - previous - 1
//
// The live dictionary is changed only by its owner's commit path; a flush
// writes its own copy, and end_flush moves the outcome back. Names and sets
// are shared immutable values, so copies are cheap.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "paged/files.h"

namespace qdb {

enum class TokenKind : std::uint8_t { Label = 0, RelType = 1, PropKey = 2 };
inline constexpr std::size_t kTokenKinds = 3;
const char* token_kind_name(TokenKind kind);

inline constexpr std::uint64_t kMaxTokenIds = std::uint64_t{1} << 32;
inline constexpr std::uint8_t kDictionaryFormat = 1;

class TokenTable {
 public:
  TokenTable() = default;
  // A table that refuses names past `capacity` (at most 2^32): tests reach
  // the limit without 2^32 names.
  explicit TokenTable(std::uint64_t capacity) : capacity_(capacity) {}

  std::optional<std::uint32_t> lookup(std::string_view name) const;
  // The name's id, appending it when absent.
  Result<std::uint32_t> intern(std::string_view name);
  // Appends a name that must be new.
  Result<std::uint32_t> add(std::string_view name);
  // Drops the names at and after `length`.
  void truncate(std::uint64_t length);

  std::uint64_t size() const { return names_.size(); }
  const std::string& name(std::uint32_t id) const { return *names_[id]; }

 private:
  Result<std::uint32_t> append(std::string_view name);

  std::vector<std::shared_ptr<const std::string>> names_;
  // Keys view the shared names, which outlive their entries.
  std::unordered_map<std::string_view, std::uint32_t> index_;
  std::uint64_t capacity_ = kMaxTokenIds;
};

using TokenSet = std::vector<std::uint32_t>;  // ascending, distinct

class SetTable {
 public:
  // Holds the empty set as id 0.
  SetTable();
  explicit SetTable(std::uint64_t capacity);

  std::optional<std::uint32_t> lookup(const TokenSet& set) const;
  // Appends a set that must be new (sorted and distinct).
  Result<std::uint32_t> add(std::shared_ptr<const TokenSet> set);
  // Sorts the ids, drops repeats, and returns the set's id, adding it when new.
  Result<std::uint32_t> intern(std::span<const std::uint32_t> ids);
  // Drops the sets at and after `length` (never the empty set): a writer
  // taking back sets it interned for a change it undid.
  void truncate(std::uint64_t length);

  std::uint64_t size() const { return sets_.size(); }
  const TokenSet& set(std::uint32_t id) const { return *sets_[id]; }

 private:
  struct Hash {
    std::size_t operator()(const TokenSet* s) const;
  };
  struct Equal {
    bool operator()(const TokenSet* a, const TokenSet* b) const { return *a == *b; }
  };

  std::vector<std::shared_ptr<const TokenSet>> sets_;
  std::unordered_map<const TokenSet*, std::uint32_t, Hash, Equal> index_;
  std::uint64_t capacity_ = kMaxTokenIds;
};

// The label-set table of node labels and the shape table of property-record
// key lists are both set tables.
using LabelSetTable = SetTable;

// One of the dictionary's stores (Dictionary, LabelSets, Shapes) as last
// read or written.
struct DictionaryStoreState {
  std::optional<std::uint32_t> store_id;
  std::uint64_t segments = 0;
  std::uint64_t count = 0;  // tokens (Dictionary), or sets other than the empty one
  // (count, segments) written by the running flush.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> pending;
};

class TokenDictionary {
 public:
  static constexpr std::array<StoreKind, 3> kStores = {StoreKind::Dictionary, StoreKind::LabelSets,
                                                       StoreKind::Shapes};

  // Reads the view's dictionary stores; none gives an empty dictionary.
  static Result<TokenDictionary> load(const PageView& view);

  TokenTable& tokens(TokenKind kind) { return tokens_[static_cast<std::size_t>(kind)]; }
  const TokenTable& tokens(TokenKind kind) const { return tokens_[static_cast<std::size_t>(kind)]; }
  LabelSetTable& label_sets() { return label_sets_; }
  const LabelSetTable& label_sets() const { return label_sets_; }
  LabelSetTable& shapes() { return shapes_; }
  const LabelSetTable& shapes() const { return shapes_; }
  std::uint64_t published(TokenKind kind) const { return published_[static_cast<std::size_t>(kind)]; }

  Result<std::uint32_t> intern_token(TokenKind kind, std::string_view name);
  // Takes back unpublished tokens of a kind (a rolled-back unit of work).
  Result<> truncate(TokenKind kind, std::uint64_t length);

  // Whether tokens, label sets or shapes were added since the dictionary
  // was last read or written.
  bool has_unflushed() const;

  // The flush's own copy; the live dictionary keeps taking tokens. Until
  // end_flush, the tokens the copy holds may become published, so they can
  // no longer be taken back.
  TokenDictionary flush_copy();
  // Moves the copy's store states and captured counts into this live
  // dictionary; on failure nothing counts as written.
  void end_flush(const TokenDictionary& copy, bool success);

 private:
  friend Result<std::uint64_t> write_dictionary(TokenDictionary& dictionary, GenerationBuilder& flush);

  std::array<TokenTable, kTokenKinds> tokens_;
  LabelSetTable label_sets_;
  LabelSetTable shapes_;
  std::array<DictionaryStoreState, 3> stores_;
  std::array<std::uint64_t, kTokenKinds> published_{};
  std::optional<std::array<std::uint64_t, kTokenKinds>> captured_;
  // Token counts of the copy a running flush writes.
  std::optional<std::array<std::uint64_t, kTokenKinds>> in_flight_;
};

// The flush writer, on the flush's copy: rewrites every store whose count
// changed since it was last read or written; the pages written.
Result<std::uint64_t> write_dictionary(TokenDictionary& dictionary, GenerationBuilder& flush);

}  // namespace qdb
