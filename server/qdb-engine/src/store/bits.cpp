/*
 * Rewrites the packed relationship table and replaces node label blocks. Positions in the table
 * follow from two widths shared by all entries, so push widens them first, then sizes the words,
 * then writes the entry; a wider record therefore costs a rewrite of the whole table. Words past
 * the last entry stay zero, which lets the table be lengthened without writing any entries. A
 * label list is never edited in place: a change builds a new block and swaps the pointer, so a
 * span taken from labels() before it is left dangling.
 */
#include "store/bits.h"

#include <algorithm>

namespace qdb {

// Rounds up by testing the remainder, since adding 63 first could itself overflow. Three entries
// of 43 bits make 129 bits: 2 full words and 1 more.
std::optional<std::uint64_t> words_for(std::uint64_t n, std::uint64_t bits_each) {
  std::uint64_t total;
  if (__builtin_mul_overflow(n, bits_each, &total)) return std::nullopt;
  return total / 64 + (total % 64 != 0 ? 1 : 0);
}

// An absent record writes zeros through every field, not just the flag, which keeps dead entries
// all zero. bits::write masks each value to its width, so a value too wide would be cut short
// silently.
void PackedSlots::write_entry(std::uint64_t index, const std::optional<RelRecord>& record) {
  std::uint64_t pos = index * entry_bits();
  std::uint64_t* w = words_.data();
  bits::write(w, pos, 1, record ? 1 : 0);
  pos += 1;
  bits::write(w, pos, type_bits_, record ? record->type.value : 0);
  pos += type_bits_;
  bits::write(w, pos, id_bits_, record ? record->source.value : 0);
  bits::write(w, pos + id_bits_, id_bits_, record ? record->target.value : 0);
}

void PackedSlots::set(std::uint64_t index, const std::optional<RelRecord>& record) { write_entry(index, record); }

void PackedSlots::grow(const RelRecord& record) {
  const std::uint32_t t = std::max({type_bits_, bits::bit_length(record.type.value), 1u});
  // The OR of both ends is as long as the longer one: 5 | 8 is 13, 4 bits, the same as for 8
  // alone.
  const std::uint32_t w =
      std::max({id_bits_, bits::bit_length(record.source.value | record.target.value), 1u});
  if (t == type_bits_ && w == id_bits_) return;
  const std::uint32_t old_t = type_bits_;
  const std::uint32_t old_w = id_bits_;
  // Every entry moves to a position at or above its old one, so rewriting
  // from the last entry down never overwrites an entry not yet read.
  const std::uint64_t need = *words_for(count_, 1 + t + 2 * w);
  lengthen(need);
  // get() and write_entry() both take the layout from the members, so the widths are switched back
  // to the old ones for each read and to the new ones for each write. The entry is held in a local
  // copy because its new place may overlap its old one.
  for (std::uint64_t i = count_; i-- > 0;) {
    type_bits_ = old_t;
    id_bits_ = old_w;
    const std::optional<RelRecord> entry = get(i);
    type_bits_ = t;
    id_bits_ = w;
    write_entry(i, entry);
  }
  // With no entries the loop never runs, and the new widths are set only here.
  type_bits_ = t;
  id_bits_ = w;
}

// Never shortens. A full capacity of 100 words asked for 101 reserves 133 (100 + 25 + 8), so
// repeated pushes seldom reallocate.
void PackedSlots::lengthen(std::size_t need) {
  if (need <= words_.size()) return;
  if (need > words_.capacity()) {
    const std::size_t cap = words_.capacity();
    words_.reserve(std::max(need, cap + cap / 4 + 8));
  }
  words_.resize(need, 0);
}

Result<std::uint64_t> PackedSlots::push(const RelRecord& record) {
  // Must come before the size is computed, as entry_bits() changes with the widths. They stay
  // widened even if the push then fails.
  grow(record);
  const auto need = words_for(count_ + 1, entry_bits());
  if (!need || *need > words_.max_size()) return Unexpected(query_error("relationship table cannot hold {} entries", count_ + 1));
  lengthen(*need);
  const std::uint64_t index = count_++;
  write_entry(index, record);
  return index;
}

Result<> PackedSlots::ensure_len(std::uint64_t n) {
  if (n <= count_) return {};
  const auto need = words_for(n, entry_bits());
  if (!need || *need > words_.max_size()) return Unexpected(query_error("relationship table cannot hold {} entries", n));
  lengthen(*need);
  // Raising the count is enough: the words behind the new entries are zero, so their live flags
  // read 0.
  count_ = n;
  return {};
}

// Relies on the input being ascending and free of duplicates without checking it; the binary
// searches below depend on that order.
LabelList LabelList::of(std::span<const LabelId> sorted_unique) {
  LabelList l;
  if (sorted_unique.empty()) {
    l.p_ = empty_block();
    return l;
  }
  // One word for the count, then one for each label.
  l.p_ = new std::uint32_t[sorted_unique.size() + 1];
  l.p_[0] = static_cast<std::uint32_t>(sorted_unique.size());
  std::memcpy(l.p_ + 1, sorted_unique.data(), sorted_unique.size() * sizeof(LabelId));
  return l;
}

bool LabelList::contains(LabelId label) const { return std::ranges::binary_search(labels(), label); }

bool LabelList::insert(LabelId label) {
  const auto cur = labels();
  const auto it = std::ranges::lower_bound(cur, label);
  if (it != cur.end() && *it == label) return false;
  const std::size_t at = static_cast<std::size_t>(it - cur.begin());
  const std::size_t n = cur.size();
  // Adding 7 to {2, 5, 9} gives at = 2 and the block [4, 2, 5, 7, 9]: n + 2 words. The old block
  // is released only after the copies, because cur still points into it.
  auto* block = new std::uint32_t[n + 2];
  block[0] = static_cast<std::uint32_t>(n + 1);
  auto* dst = reinterpret_cast<LabelId*>(block + 1);
  std::copy(cur.begin(), cur.begin() + static_cast<std::ptrdiff_t>(at), dst);
  dst[at] = label;
  std::copy(cur.begin() + static_cast<std::ptrdiff_t>(at), cur.end(), dst + at + 1);
  release();
  p_ = block;
  return true;
}

bool LabelList::remove(LabelId label) {
  const auto cur = labels();
  const auto it = std::ranges::lower_bound(cur, label);
  if (it == cur.end() || *it != label) return false;
  const std::size_t at = static_cast<std::size_t>(it - cur.begin());
  const std::size_t n = cur.size();
  // Removing the last label falls back to the shared static block, which release() never deletes,
  // so the list stays present without an allocation.
  std::uint32_t* block = empty_block();
  if (n > 1) {
    block = new std::uint32_t[n];
    block[0] = static_cast<std::uint32_t>(n - 1);
    auto* dst = reinterpret_cast<LabelId*>(block + 1);
    std::copy(cur.begin(), cur.begin() + static_cast<std::ptrdiff_t>(at), dst);
    std::copy(cur.begin() + static_cast<std::ptrdiff_t>(at) + 1, cur.end(), dst + at);
  }
  release();
  p_ = block;
  return true;
}

// Does no bounds check: Reader::read has already compared the index with the count. A dead entry
// leaves `out` untouched.
bool PackedSlots::read_wide(std::uint64_t index, RelRecord& out) const {
  std::uint64_t pos = index * entry_bits();
  const std::uint64_t* w = words_.data();
  if (bits::read(w, pos, 1) == 0) return false;
  pos += 1;
  const auto type = static_cast<std::uint32_t>(bits::read(w, pos, type_bits_));
  pos += type_bits_;
  const std::uint64_t source = bits::read(w, pos, id_bits_);
  const std::uint64_t target = bits::read(w, pos + id_bits_, id_bits_);
  out = RelRecord{NodeId(source), NodeId(target), RelTypeId(type)};
  return true;
}

std::uint64_t PackedSlots::count_live_of_types(std::span<const RelTypeId> types) const {
  // The flag is an entry's lowest bit and its type follows: a live entry of
  // type t reads (t << 1) | 1 in its low 1 + type_bits bits.
  std::vector<std::uint64_t> wanted;
  for (RelTypeId t : types) {
    // A type too long for the current field cannot be stored in any entry, so it is dropped; if
    // none remain, the scan is skipped. Type 3 becomes 7, and type 0 becomes 1, which still
    // differs from a dead entry's 0.
    if (bits::bit_length(t.value) <= type_bits_) wanted.push_back(std::uint64_t{t.value} << 1 | 1);
  }
  if (wanted.empty()) return 0;
  const std::uint64_t* w = words_.data();
  const std::uint32_t head = 1 + type_bits_;
  const std::uint64_t step = entry_bits();
  std::uint64_t n = 0;
  std::uint64_t pos = 0;
  if (wanted.size() == 1) {
    const std::uint64_t want = wanted[0];
    for (std::uint64_t i = 0; i < count_; ++i, pos += step) n += bits::read(w, pos, head) == want;
    return n;
  }
  for (std::uint64_t i = 0; i < count_; ++i, pos += step) {
    // Adds at most 1 per entry, so a type listed twice is not counted twice.
    n += std::ranges::find(wanted, bits::read(w, pos, head)) != wanted.end();
  }
  return n;
}

}  // namespace qdb
