// adjacency.h: a node's relationship lists in the resident graph store
// (PackedAdjacency) and the iterator over their ids (AdjacencyIter).
// PackedAdjacency keeps the outgoing and incoming entries of one node in one
// word array: the outgoing list grows from the bottom, the incoming list from
// the top. An entry holds the relationship id, its type and its far end (the
// target of an outgoing relationship, the source of an incoming one), each in
// a field whose width grows with the values stored, so an expansion step
// reads the node's lists and nothing else. Plain data without locks, owned by
// a node slot of the graph store.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "store/bits.h"
#include "util/error.h"
#include "value/ids.h"

namespace qdb {

// Which half of a node's adjacency: the relationships it starts, ends, or both.
enum class AdjDirection : std::uint8_t { Outgoing = 0, Incoming = 1, Both = 2 };

// One entry of a node's lists: the relationship, its type and its far end.
struct AdjEntry {
  RelId rel;
  RelTypeId type;
  NodeId other;
  bool operator==(const AdjEntry&) const = default;
};

// The bit widths of an entry's fields: the id 1 to 64, the type 0 to 32, the
// far end 0 to 64 (a field of width 0 holds only 0).
struct AdjWidths {
  std::uint32_t rel = 1;
  std::uint32_t type = 0;
  std::uint32_t node = 0;

  std::uint32_t entry() const { return rel + type + node; }
  // The widths that hold the entry as well as every one these hold.
  AdjWidths fitting(const AdjEntry& e) const {
    return {std::max(rel, bits::bit_length(e.rel.value)), std::max(type, bits::bit_length(e.type.value)),
            std::max(node, bits::bit_length(e.other.value))};
  }
  AdjWidths at_least(const AdjWidths& o) const {
    return {std::max(rel, o.rel), std::max(type, o.type), std::max(node, o.node)};
  }
  bool covers(const AdjWidths& o) const { return rel >= o.rel && type >= o.type && node >= o.node; }
  bool operator==(const AdjWidths&) const = default;
};

class PackedAdjacency {
 public:
  // A direction holds at most this many entries (29 bits of the header).
  static constexpr std::uint32_t kMaxPerDirection = (1u << 29) - 1;

  PackedAdjacency() = default;
  PackedAdjacency(PackedAdjacency&& o) noexcept
      : words_(std::exchange(o.words_, nullptr)), header_(std::exchange(o.header_, 0)) {}
  PackedAdjacency& operator=(PackedAdjacency&& o) noexcept {
    if (this != &o) {
      release();
      words_ = std::exchange(o.words_, nullptr);
      header_ = std::exchange(o.header_, 0);
    }
    return *this;
  }
  PackedAdjacency(const PackedAdjacency&) = delete;
  PackedAdjacency& operator=(const PackedAdjacency&) = delete;
  ~PackedAdjacency() { release(); }

  // Appends the entry to the outgoing (Outgoing) or incoming (Incoming)
  // list, with fields at least as wide as `min`. Fails, changing nothing,
  // when that list is full.
  Result<> push(AdjDirection dir, const AdjEntry& entry, const AdjWidths& min);
  // Removes the first entry of that list with the id; true when found.
  bool remove(AdjDirection dir, RelId id);
  // Rebuilds the array for the widths (which must hold every entry) and the
  // number of entries.
  void repack(const AdjWidths& widths, std::uint64_t total_entries);
  // Makes room for `more_out` and `more_in` further entries with fields at
  // least as wide as `min`, so that pushing entries that fit them repacks
  // nothing; fails, changing nothing, when a list would pass
  // kMaxPerDirection.
  Result<> reserve(std::uint64_t more_out, std::uint64_t more_in, const AdjWidths& min);

  std::uint32_t out_count() const { return static_cast<std::uint32_t>(header_ & kMaxPerDirection); }
  std::uint32_t in_count() const { return static_cast<std::uint32_t>((header_ >> 29) & kMaxPerDirection); }
  std::uint64_t header() const { return header_; }
  // The fields' widths; those of an empty array when there is none.
  AdjWidths widths() const {
    if (words_ == nullptr) return AdjWidths{};
    const std::uint64_t w = words_[-1];
    return {static_cast<std::uint32_t>(w >> 40 & 0xFF), static_cast<std::uint32_t>(w >> 48 & 0xFF),
            static_cast<std::uint32_t>(w >> 56)};
  }
  std::uint64_t word_count() const { return words_ == nullptr ? 0 : words_[-1] & kWordCountMask; }
  const std::uint64_t* words() const { return words_; }
  std::size_t memory_bytes() const { return words_ == nullptr ? 0 : (word_count() + 1) * sizeof(std::uint64_t); }

  // Entry k of a list (k below its count).
  AdjEntry out_at(std::uint32_t k) const { return Layout(*this).entry(std::uint64_t{k} * widths().entry()); }
  AdjEntry in_at(std::uint32_t k) const {
    return Layout(*this).entry(word_count() * 64 - (std::uint64_t{k} + 1) * widths().entry());
  }

  // f(const AdjEntry&, bool incoming) for each entry of the lists, outgoing
  // first, each list in the order pushed: the walk of an expansion step,
  // with the widths taken once.
  template <class F>
  void for_each(AdjDirection dir, F&& f) const {
    if (words_ == nullptr) return;
    const Layout l(*this);
    const std::uint64_t e = l.entry_bits;
    if (dir != AdjDirection::Incoming) {
      const std::uint64_t end = std::uint64_t{out_count()} * e;
      for (std::uint64_t pos = 0; pos < end; pos += e) f(l.entry(pos), false);
    }
    if (dir != AdjDirection::Outgoing) {
      std::uint64_t top = word_count() * 64;
      const std::uint64_t low = top - std::uint64_t{in_count()} * e;
      while (top > low) {
        top -= e;
        f(l.entry(top), true);
      }
    }
  }

  // The fields of one array cut out of an entry's bits: an entry of a word
  // or less is read in one go.
  struct Layout {
    explicit Layout(const PackedAdjacency& a)
        : words(a.words_),
          w(a.widths()),
          entry_bits(w.entry()),
          rel_mask(bits::low_mask(w.rel)),
          type_mask(bits::low_mask(w.type)),
          node_mask(bits::low_mask(w.node)) {}
    AdjEntry entry(std::uint64_t pos) const {
      if (entry_bits <= 64) [[likely]] {
        const std::uint64_t v = bits::read(words, pos, entry_bits);
        // Shifted in two steps: a field may start at bit 64 when those
        // after it are 0 bits wide.
        return AdjEntry{RelId(v & rel_mask), RelTypeId(static_cast<std::uint32_t>((v >> (w.rel - 1) >> 1) & type_mask)),
                        NodeId((v >> (w.rel + w.type - 1) >> 1) & node_mask)};
      }
      return AdjEntry{RelId(bits::read(words, pos, w.rel)),
                      RelTypeId(static_cast<std::uint32_t>(read_field(pos + w.rel, w.type))),
                      NodeId(read_field(pos + w.rel + w.type, w.node))};
    }
    RelId rel(std::uint64_t pos) const { return RelId(bits::read(words, pos, w.rel)); }

    const std::uint64_t* words;
    AdjWidths w;
    std::uint32_t entry_bits;
    std::uint64_t rel_mask;
    std::uint64_t type_mask;
    std::uint64_t node_mask;

   private:
    std::uint64_t read_field(std::uint64_t pos, std::uint32_t width) const {
      return width == 0 ? 0 : bits::read(words, pos, width);
    }
  };

 private:
  // words_[-1]: the word count in the low 40 bits, then the widths of the
  // id, type and far-end fields in a byte each.
  static constexpr std::uint64_t kWordCountMask = (std::uint64_t{1} << 40) - 1;

  static std::uint64_t make_header(std::uint64_t out, std::uint64_t in) { return out | (in << 29); }
  // An array of n zero words with the widths; words_[-1] holds them.
  static std::uint64_t* allocate(std::uint64_t n, const AdjWidths& widths);
  void write_entry(std::uint64_t pos, const AdjWidths& w, const AdjEntry& e);
  void release() {
    if (words_ != nullptr) delete[] (words_ - 1);
    words_ = nullptr;
  }

  std::uint64_t* words_ = nullptr;
  std::uint64_t header_ = 0;
};

// The ids of one node's lists: every outgoing entry in the order pushed,
// then every incoming entry in the order pushed. Borrows the packed words,
// which must outlive it unchanged; or owns a vector of ids (the paged form).
class AdjacencyIter {
 public:
  AdjacencyIter() = default;
  AdjacencyIter(const PackedAdjacency& adj, AdjDirection dir) {
    const AdjWidths w = adj.widths();
    const std::uint64_t e = w.entry();
    words_ = adj.words();
    width_ = w.rel;
    stride_ = w.entry();
    if (dir != AdjDirection::Incoming) out_end_ = std::uint64_t{adj.out_count()} * e;
    if (dir != AdjDirection::Outgoing) {
      in_top_ = adj.word_count() * 64;
      in_low_ = in_top_ - std::uint64_t{adj.in_count()} * e;
    }
  }
  explicit AdjacencyIter(std::vector<RelId> ids) : ids_(std::move(ids)), owned_(true) {}

  bool next(RelId& out) {
    if (owned_) {
      if (pos_ >= ids_.size()) return false;
      out = ids_[pos_++];
      return true;
    }
    if (out_pos_ < out_end_) {
      out = RelId(bits::read(words_, out_pos_, width_));
      out_pos_ += stride_;
      return true;
    }
    if (in_top_ > in_low_) {
      in_top_ -= stride_;
      out = RelId(bits::read(words_, in_top_, width_));
      return true;
    }
    return false;
  }
  std::optional<RelId> next() {
    RelId id;
    if (!next(id)) return std::nullopt;
    return id;
  }
  // The ids left; consumes nothing.
  std::uint64_t remaining() const {
    if (owned_) return ids_.size() - pos_;
    return (out_end_ - out_pos_) / stride_ + (in_top_ - in_low_) / stride_;
  }
  // The number of ids left; consumes the iterator.
  std::uint64_t count() {
    const std::uint64_t n = remaining();
    *this = AdjacencyIter();
    return n;
  }
  std::vector<RelId> collect() {
    std::vector<RelId> out;
    out.reserve(std::max<std::uint64_t>(remaining(), 4));
    RelId id;
    while (next(id)) out.push_back(id);
    return out;
  }

 private:
  const std::uint64_t* words_ = nullptr;
  std::uint64_t out_pos_ = 0;
  std::uint64_t out_end_ = 0;
  std::uint64_t in_top_ = 0;
  std::uint64_t in_low_ = 0;
  std::uint32_t width_ = 1;
  std::uint32_t stride_ = 1;
  std::vector<RelId> ids_;
  std::size_t pos_ = 0;
  bool owned_ = false;
};

}  // namespace qdb
