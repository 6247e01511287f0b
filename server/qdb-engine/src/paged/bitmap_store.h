// bitmap_store.h: the id sets of a paged graph kept as compressed bitmaps:
// node ids per label (LabelBitmap stores), relationship ids per type
// (TypeBitmap) and free slots (FreeSlots, token 0 nodes, 1 relationships).
// Each token's set is one store named by the token id in decimal.
//
// An id splits into group id >> 19 (the store's logical page, one extent),
// container (id >> 15) & 15 and value id & 0x7FFF. Group payload:
//   0 17 u32 offsets from byte 68, o[16] the end | 68 containers in order
// Container: u8 form | u32 cardinality | body:
//   0 array: ascending u16 values | 1 bitset: 512 u64 words |
//   2 runs: u16 n, n × (u16 start, u16 last), ascending and maximal
// A stored value of 32768 or more, or a run ending before it starts, is
// refused as malformed: no reader or writer may follow it outside its
// container.
//
// A BitmapStoreSet manages one family: token -> store, the membership
// changes since the last flush (live, and frozen while a flush runs), net
// count changes, and a per-generation cache of stored counts (behind its own
// lock; the only state shared readers change). Everything else is changed by
// the owner's writer alone.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/bytes.h"
#include "paged/files.h"
#include "paged/id_changes.h"
#include "util/mutex.h"

namespace qdb {

inline constexpr std::uint64_t kBitmapGroupIds = std::uint64_t{1} << 19;
inline constexpr std::size_t kGroupContainers = 16;
inline constexpr std::uint32_t kContainerValues = 32768;
inline constexpr std::size_t kGroupHeader = 4 * (kGroupContainers + 1);
inline constexpr std::size_t kBitsetBytes = 4096;
inline constexpr std::size_t kContainerHeader = 5;

enum class ContainerForm : std::uint8_t { Array = 0, Bitset = 1, Runs = 2 };

// One container of a group, checked whole: its values lie in 0..32767. It
// views the group's bytes.
struct BitmapContainer {
  ContainerForm form = ContainerForm::Array;
  std::uint32_t cardinality = 0;
  std::span<const std::uint8_t> body;  // after the 5-byte head

  // Container `index` (0 to 15) of a group payload; none when it is empty.
  static Result<std::optional<BitmapContainer>> parse(std::span<const std::uint8_t> group, std::size_t index);
  // A container from its own bytes (head and body), at least 5 of them.
  static Result<BitmapContainer> parse_bytes(std::span<const std::uint8_t> bytes);
  // (start, last) of run i of a runs body.
  static std::pair<std::uint16_t, std::uint16_t> run_at(std::span<const std::uint8_t> body, std::size_t i);

  bool contains(std::uint16_t value) const;
  // The values in ascending order (arrays in stored order) until the visitor
  // answers false; false when it did.
  template <class F>
  bool for_each(F&& visitor) const;
  // The values in [lo, hi), in for_each's order, every one of them.
  template <class F>
  void for_each_in(std::uint32_t lo, std::uint32_t hi, F&& visitor) const;
  // The same values, each plus `base`, appended to `out`: a run or a full
  // word of a bitset at once.
  void append_in(std::uint32_t lo, std::uint32_t hi, std::uint64_t base, std::vector<std::uint64_t>& out) const;
  // The container's bytes (head and body) as stored.
  std::span<const std::uint8_t> bytes() const { return {body.data() - kContainerHeader, body.size() + kContainerHeader}; }
};

// A group payload with every container checked. It views the payload, which
// must outlive it.
class BitmapGroup {
 public:
  static Result<BitmapGroup> parse(std::span<const std::uint8_t> payload);
  // Adds the group's member count to `sum`.
  static Result<> count(std::span<const std::uint8_t> payload, std::uint64_t& sum);
  // Whether value (mod 32768) is in container index (mod 16).
  static Result<bool> contains(std::span<const std::uint8_t> payload, std::size_t index, std::uint32_t value);

  std::uint64_t cardinality() const;
  bool test(std::size_t index, std::uint32_t value) const;
  const std::optional<BitmapContainer>& container(std::size_t i) const { return containers_[i]; }
  std::size_t non_empty() const;

 private:
  std::array<std::optional<BitmapContainer>, kGroupContainers> containers_;
};

// A token's name as a bitmap store: an optional '+', then decimal digits
// (leading zeros allowed) of a value below 2^32.
std::optional<std::uint32_t> parse_token_name(std::string_view name);

class BitmapStoreSet;

// Ids a cursor decodes at a time: a divisor of a container's values, so a
// slice lies in one container, and a multiple of a change word's 64.
inline constexpr std::uint64_t kBitmapCursorSlice = 4096;

// An ordered walk over a token's ids: the stored groups with the pending
// changes applied, a slice of 4096 ids at a time (each group parsed once), so
// a walk that stops early decodes little and holds a few kilobytes. It keeps
// its own view and its own copy of the changes, so later changes do not
// affect it. next() never fails: the walk ends at the first error, which
// error() then holds.
class BitmapCursor {
 public:
  // Inline: an id in hand is one load, and the optional is built where it
  // is read rather than passed through memory.
  std::optional<std::uint64_t> next() {
    if (at_ < ids_.size()) return ids_[at_++];
    return next_filled();
  }
  // The ids next() would answer next, a slice at a time, ascending; empty at
  // the end (or on an error).
  std::span<const std::uint64_t> next_slice();
  const std::optional<EngineError>& error() const { return error_; }
  // A cursor not yet started, limited to the ids in [first, end), which are
  // multiples of kBitmapCursorSlice (or end UINT64_MAX): the same walk
  // restricted to that range, so ranges read on several threads join to it.
  BitmapCursor bounded(std::uint64_t first, std::uint64_t end) const;

 private:
  friend class BitmapStoreSet;
  // next() once the slice in hand is used up.
  std::optional<std::uint64_t> next_filled();
  bool fill();
  // Enters the next group with a stored page or a change at or after
  // first_uncovered_; false at the end (or on an error).
  bool enter_group();

  std::optional<std::uint32_t> store_;
  PageView view_;
  IdChanges::Words changes_;  // ascending
  std::uint64_t first_uncovered_ = 0;
  std::uint64_t end_ = UINT64_MAX;  // the walk ends before this id
  // The group being walked: its stored page, parsed, when it has one.
  bool in_group_ = false;
  std::uint64_t group_ = 0;
  PageHandle group_page_;
  std::optional<BitmapGroup> stored_;
  std::vector<std::uint64_t> ids_;
  std::vector<std::uint64_t> merged_;  // fill's scratch
  std::size_t at_ = 0;
  bool finished_ = false;
  std::optional<EngineError> error_;
};

class BitmapStoreSet {
 public:
  // Per token: id -> member.
  using Changes = std::unordered_map<std::uint32_t, IdChanges>;
  using CountDeltas = std::unordered_map<std::uint32_t, std::int64_t>;

  // Over the view's stores of `kind` (LabelBitmap, TypeBitmap or FreeSlots;
  // any other kind is a Query error).
  static Result<BitmapStoreSet> open(const PageView& view, StoreKind kind);

  StoreKind kind() const { return kind_; }
  const std::unordered_map<std::uint32_t, std::uint32_t>& stores() const { return stores_; }
  bool flushing() const { return frozen_ != nullptr; }

  Result<bool> contains(const PageView& view, std::uint32_t token, std::uint64_t id) const;
  // Records a change, counting it only when membership really changes.
  Result<> set(const PageView& view, std::uint32_t token, std::uint64_t id, bool member);
  // Records a change the caller knows to change membership; returns the live
  // change it replaced.
  std::optional<bool> set_unchecked(std::uint32_t token, std::uint64_t id, bool member);
  // The live change of an id, for a writer that may have to undo a set.
  std::optional<bool> live_change(std::uint32_t token, std::uint64_t id) const;
  // Undoes a set: puts back the prior live change (none: no change) and takes
  // back the count change the set made.
  void restore_change(std::uint32_t token, std::uint64_t id, std::optional<bool> prior, std::int64_t counted);
  // Ids with a live change, over all tokens.
  std::uint64_t pending_changes() const;
  // Stored count (cached per generation) plus the pending count changes.
  Result<std::uint64_t> token_count(const PageView& view, std::uint32_t token) const;
  BitmapCursor cursor(const PageView& view, std::uint32_t token) const;

  // Freezes the changes and count changes; Query error while a flush runs.
  Result<> begin_flush();
  // The flush's copy: the same stores, the frozen changes.
  BitmapStoreSet flush_copy() const;
  std::shared_ptr<const Changes> frozen() const { return frozen_; }
  // Enters the stores the copy created, then ends the flush: on failure the
  // frozen changes go back under newer live ones.
  void finish_flush(const BitmapStoreSet* copy, bool success);

 private:
  friend Result<std::uint64_t> write_bitmap_stores(BitmapStoreSet& set, GenerationBuilder& flush,
                                                   const Changes& changes);
  struct CountCache {
    std::optional<std::pair<StoreIdentity, std::uint64_t>> generation;
    std::unordered_map<std::uint32_t, std::uint64_t> counts;
  };

  BitmapStoreSet() : count_cache_(std::make_unique<Mutex<CountCache>>()) {}
  Result<std::uint64_t> stored_count(const PageView& view, std::uint32_t token) const;

  std::unordered_map<std::uint32_t, std::uint32_t> stores_;
  Changes delta_;
  CountDeltas count_delta_;
  CountDeltas frozen_count_delta_;
  std::shared_ptr<const Changes> frozen_;
  std::unique_ptr<Mutex<CountCache>> count_cache_;
  StoreKind kind_ = StoreKind::LabelBitmap;
};

// The flush writer, on the flush's copy of a set: rewrites every group the
// frozen changes touch, creating the stores of new tokens; the pages written.
Result<std::uint64_t> write_bitmap_stores(BitmapStoreSet& set, GenerationBuilder& flush,
                                          const BitmapStoreSet::Changes& changes);

// --- inline walks ----------------------------------------------------------------

template <class F>
bool BitmapContainer::for_each(F&& visitor) const {
  const std::uint8_t* p = body.data();
  switch (form) {
    case ContainerForm::Array:
      for (std::uint32_t i = 0; i < cardinality; ++i) {
        if (!visitor(load_u16(p + 2 * i))) return false;
      }
      return true;
    case ContainerForm::Bitset:
      for (std::uint32_t w = 0; w < kBitsetBytes / 8; ++w) {
        std::uint64_t word = load_u64(p + 8 * w);
        while (word != 0) {
          const auto v = static_cast<std::uint16_t>(w * 64 + static_cast<std::uint32_t>(__builtin_ctzll(word)));
          if (!visitor(v)) return false;
          word &= word - 1;
        }
      }
      return true;
    case ContainerForm::Runs: {
      const std::uint16_t n = load_u16(p);
      for (std::size_t i = 0; i < n; ++i) {
        const auto [start, last] = run_at(body, i);
        for (std::uint32_t v = start; v <= last; ++v) {
          if (!visitor(static_cast<std::uint16_t>(v))) return false;
        }
      }
      return true;
    }
  }
  return true;
}

template <class F>
void BitmapContainer::for_each_in(std::uint32_t lo, std::uint32_t hi, F&& visitor) const {
  const std::uint8_t* p = body.data();
  switch (form) {
    case ContainerForm::Array:
      // In stored order, as for_each: parsing does not check the order.
      for (std::uint32_t i = 0; i < cardinality; ++i) {
        const std::uint16_t v = load_u16(p + 2 * i);
        if (v >= lo && v < hi) visitor(v);
      }
      return;
    case ContainerForm::Bitset:
      for (std::uint32_t w = lo / 64; w < (hi + 63) / 64; ++w) {
        std::uint64_t word = load_u64(p + 8 * w);
        while (word != 0) {
          const std::uint32_t v = w * 64 + static_cast<std::uint32_t>(__builtin_ctzll(word));
          word &= word - 1;
          if (v >= lo && v < hi) visitor(static_cast<std::uint16_t>(v));
        }
      }
      return;
    case ContainerForm::Runs: {
      const std::uint16_t n = load_u16(p);
      for (std::size_t i = 0; i < n; ++i) {
        const auto [start, last] = run_at(body, i);
        if (last < lo || start >= hi) continue;
        for (std::uint32_t v = std::max<std::uint32_t>(start, lo); v <= last && v < hi; ++v) {
          visitor(static_cast<std::uint16_t>(v));
        }
      }
      return;
    }
  }
}

}  // namespace qdb
