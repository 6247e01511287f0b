// adjacency.h: a node's relationship lists in the resident graph store
// (PackedAdjacency) and the iterator over them (AdjacencyIter).
// PackedAdjacency keeps the outgoing and incoming relationship ids of one
// node in one word array: the outgoing list grows from the bottom, the
// incoming list from the top, every entry `width` bits wide, the width
// growing with the relationship id range. Plain data without locks, owned by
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

  // Appends the id to the outgoing (Outgoing) or incoming (Incoming) list, at
  // an entry width of at least min_width. Fails, changing nothing, when that
  // list is full.
  Result<> push(AdjDirection dir, RelId id, std::uint32_t min_width);
  // Removes the first occurrence of the id from that list; true when found.
  bool remove(AdjDirection dir, RelId id);
  // Rebuilds the array for the width and the number of entries.
  void repack(std::uint32_t new_width, std::uint64_t total_entries);
  // Makes room for `more_out` and `more_in` further entries at a width of at
  // least min_width, so that pushing them repacks nothing; fails, changing
  // nothing, when a list would pass kMaxPerDirection.
  Result<> reserve(std::uint64_t more_out, std::uint64_t more_in, std::uint32_t min_width);

  std::uint32_t out_count() const { return static_cast<std::uint32_t>(header_ & kMaxPerDirection); }
  std::uint32_t in_count() const { return static_cast<std::uint32_t>((header_ >> 29) & kMaxPerDirection); }
  std::uint32_t width() const { return static_cast<std::uint32_t>(header_ >> 58) + 1; }
  std::uint64_t header() const { return header_; }
  std::uint64_t word_count() const { return words_ == nullptr ? 0 : words_[-1]; }
  const std::uint64_t* words() const { return words_; }
  std::size_t memory_bytes() const { return words_ == nullptr ? 0 : (word_count() + 1) * sizeof(std::uint64_t); }

  // Entry k of a list (k below its count).
  RelId out_at(std::uint32_t k) const { return RelId(bits::read(words_, std::uint64_t{k} * width(), width())); }
  RelId in_at(std::uint32_t k) const {
    return RelId(bits::read(words_, word_count() * 64 - (std::uint64_t{k} + 1) * width(), width()));
  }

 private:
  static std::uint64_t make_header(std::uint64_t out, std::uint64_t in, std::uint32_t width) {
    return out | (in << 29) | (std::uint64_t{width - 1} << 58);
  }
  // An array of n zero words; words_[-1] holds n.
  static std::uint64_t* allocate(std::uint64_t n);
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
    const std::uint64_t e = adj.width();
    words_ = adj.words();
    width_ = adj.width();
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
      out_pos_ += width_;
      return true;
    }
    if (in_top_ > in_low_) {
      in_top_ -= width_;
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
    return (out_end_ - out_pos_) / width_ + (in_top_ - in_low_) / width_;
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
  std::vector<RelId> ids_;
  std::size_t pos_ = 0;
  bool owned_ = false;
};

}  // namespace qdb
