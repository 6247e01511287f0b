// bits.h: the bit-packed pieces of the resident graph store: the relationship
// table (PackedSlots, one fixed-width entry per relationship id whose field
// widths grow with the largest values stored) and a node's label list
// (LabelList, an exact-size sorted array).
// Plain data without locks: the owning graph store is changed by one writer at
// a time and read under the database's shared access.
//
// Bit positions are little-end first: bit n of a word array is bit n mod 64
// of word n / 64, and a field that crosses a word boundary continues in the
// low bits of the next word.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "util/huge_alloc.h"
#include "util/error.h"
#include "value/ids.h"

namespace qdb {

namespace bits {

constexpr std::uint32_t bit_length(std::uint64_t v) {
  return v == 0 ? 0 : 64 - static_cast<std::uint32_t>(std::countl_zero(v));
}

constexpr std::uint64_t low_mask(std::uint32_t width) { return width >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1; }

// Reads a field of 1 to 64 bits at bit position pos.
inline std::uint64_t read(const std::uint64_t* words, std::uint64_t pos, std::uint32_t width) {
  const std::uint64_t w = pos >> 6;
  const std::uint32_t off = static_cast<std::uint32_t>(pos & 63);
  std::uint64_t v = words[w] >> off;
  if (off + width > 64) v |= words[w + 1] << (64 - off);  // off > 0 here
  return v & low_mask(width);
}

// Writes the low `width` bits of value at bit position pos, leaving the
// neighbouring bits as they are.
inline void write(std::uint64_t* words, std::uint64_t pos, std::uint32_t width, std::uint64_t value) {
  const std::uint64_t mask = low_mask(width);
  value &= mask;
  const std::uint64_t w = pos >> 6;
  const std::uint32_t off = static_cast<std::uint32_t>(pos & 63);
  words[w] = (words[w] & ~(mask << off)) | (value << off);
  if (off + width > 64) {
    const std::uint64_t high = low_mask(off + width - 64);
    words[w + 1] = (words[w + 1] & ~high) | (value >> (64 - off));
  }
}

}  // namespace bits

// A relationship's type and ends.
struct RelRecord {
  NodeId source;
  NodeId target;
  RelTypeId type;
  bool operator==(const RelRecord&) const = default;
};

// The relationship table: entry i holds relationship i's live flag, type,
// source and target in 1 + t + 2w bits. An entry that is not live is all
// zero bits, and so is every word beyond the last entry.
class PackedSlots {
 public:
  // Absent when the index is not below count() or the entry is not live.
  std::optional<RelRecord> get(std::uint64_t index) const {
    RelRecord out;
    if (!read(index, out)) return std::nullopt;
    return out;
  }
  // get() into `out`, false when absent.
  bool read(std::uint64_t index, RelRecord& out) const { return reader().read(index, out); }

  // get() for loops over many entries: the table's widths and masks taken
  // once. Valid while the table does not change.
  class Reader {
   public:
    explicit Reader(const PackedSlots& t)
        : t_(t),
          words_(t.words_.data()),
          count_(t.count_),
          entry_(t.entry_bits()),
          type_bits_(t.type_bits_),
          id_bits_(t.id_bits_),
          type_mask_(bits::low_mask(t.type_bits_)),
          id_mask_(bits::low_mask(t.id_bits_)) {}
    bool read(std::uint64_t index, RelRecord& out) const {
      if (index >= count_) return false;
      if (entry_ > 64) [[unlikely]] return t_.read_wide(index, out);
      // An entry of a word or less lies within two words: read them once
      // and cut the fields out of the entry's bits.
      const std::uint64_t pos = index * entry_;
      const auto off = static_cast<std::uint32_t>(pos & 63);
      std::uint64_t v = words_[pos >> 6] >> off;
      if (off + entry_ > 64) v |= words_[(pos >> 6) + 1] << (64 - off);  // off > 0 here
      if ((v & 1) == 0) return false;
      v >>= 1;
      const auto type = static_cast<std::uint32_t>(v & type_mask_);
      v >>= type_bits_;
      out = RelRecord{NodeId(v & id_mask_), NodeId((v >> id_bits_) & id_mask_), RelTypeId(type)};
      return true;
    }
    void prefetch(std::uint64_t index) const {
      if (index < count_) __builtin_prefetch(words_ + (index * entry_ >> 6));
    }

   private:
    const PackedSlots& t_;
    const std::uint64_t* words_;
    std::uint64_t count_;
    std::uint32_t entry_;
    std::uint32_t type_bits_;
    std::uint32_t id_bits_;
    std::uint64_t type_mask_;
    std::uint64_t id_mask_;
  };
  Reader reader() const { return Reader(*this); }
  // Starts loading the words of an entry that get() will read soon.
  void prefetch(std::uint64_t index) const {
    if (index < count_) __builtin_prefetch(words_.data() + (index * entry_bits() >> 6));
  }
  // The live entries whose type is one of the types: one pass reading only
  // each entry's flag and type.
  std::uint64_t count_live_of_types(std::span<const RelTypeId> types) const;
  bool is_live(std::uint64_t index) const {
    return index < count_ && bits::read(words_.data(), index * entry_bits(), 1) != 0;
  }

  // Writes the entry, or clears every bit of it. The index must be below
  // count() and the widths must already fit the record (grow).
  void set(std::uint64_t index, const std::optional<RelRecord>& record);
  // Widens the fields so that the record fits, rewriting every entry.
  void grow(const RelRecord& record);
  // Appends the record as a new entry; returns its index. Fails only when the
  // table would need more bits than an address can count.
  Result<std::uint64_t> push(const RelRecord& record);
  // Raises count() to n; the new entries are not live.
  Result<> ensure_len(std::uint64_t n);

  std::uint64_t count() const { return count_; }
  std::uint32_t type_bits() const { return type_bits_; }
  std::uint32_t id_bits() const { return id_bits_; }
  std::uint32_t entry_bits() const { return 1 + type_bits_ + 2 * id_bits_; }
  std::span<const std::uint64_t> words() const { return words_; }
  std::size_t memory_bytes() const { return words_.capacity() * sizeof(std::uint64_t); }

 private:
  // Lengthens words_ to `need` words with zeros, growing the capacity by at
  // least a quarter plus 8 words.
  void lengthen(std::size_t need);
  // read() of an entry wider than a word, field by field.
  bool read_wide(std::uint64_t index, RelRecord& out) const;
  void write_entry(std::uint64_t index, const std::optional<RelRecord>& record);

  std::vector<std::uint64_t, HugePageAlloc<std::uint64_t>> words_;
  std::uint64_t count_ = 0;
  std::uint32_t type_bits_ = 1;
  std::uint32_t id_bits_ = 1;
};

// The words an array of n entries of `bits_each` bits needs, or nothing when
// the bit count overflows.
std::optional<std::uint64_t> words_for(std::uint64_t n, std::uint64_t bits_each);

// A node's labels: ascending, without duplicates, held at exactly their count.
// Three states: absent (no node: the empty slot of a graph store), present
// without labels (no storage), present with labels (one exact allocation).
class LabelList {
 public:
  LabelList() = default;
  static LabelList empty() {
    LabelList l;
    l.p_ = empty_block();
    return l;
  }
  static LabelList of(std::span<const LabelId> sorted_unique);
  LabelList(LabelList&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  LabelList& operator=(LabelList&& o) noexcept {
    if (this != &o) {
      release();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  LabelList(const LabelList&) = delete;
  LabelList& operator=(const LabelList&) = delete;
  ~LabelList() { release(); }

  bool present() const { return p_ != nullptr; }
  std::uint32_t size() const { return p_ == nullptr ? 0 : p_[0]; }
  std::span<const LabelId> labels() const {
    if (p_ == nullptr) return {};
    return {reinterpret_cast<const LabelId*>(p_ + 1), p_[0]};
  }
  bool contains(LabelId label) const;

  // True when the label was added, false when the list held it already. An
  // absent list becomes present.
  bool insert(LabelId label);
  // True when the label was removed; a list emptied this way stays present.
  bool remove(LabelId label);
  // Drops the labels and the presence.
  void reset() {
    release();
    p_ = nullptr;
  }

 private:
  static std::uint32_t* empty_block() {
    alignas(8) static std::uint32_t block[1] = {0};
    return block;
  }
  void release() {
    if (p_ != nullptr && p_ != empty_block()) delete[] p_;
  }

  // p_[0] is the count, the labels follow; empty_block() for a present empty list.
  std::uint32_t* p_ = nullptr;
};

}  // namespace qdb
