/*
 * Packs a node's outgoing and incoming relationships into one array of 64-bit words, as bit fields
 * of equal width. Outgoing entries grow up from bit 0 and incoming ones down from the top bit, so
 * both share the free space between them. Adding, reserving and removing all go through `repack`
 * when the widths or the word count must change, and the header keeps the two counts.
 */
#include "store/adjacency.h"

#include <algorithm>

namespace qdb {

namespace {

AdjWidths capped(AdjWidths w) { return {std::min(w.rel, 64u), std::min(w.type, 32u), std::min(w.node, 64u)}; }

}  // namespace

// The word before the returned pointer holds the block's word count in its low 40 bits and the
// three widths in a byte each above, so freeing must start from the returned pointer minus one.
std::uint64_t* PackedAdjacency::allocate(std::uint64_t n, const AdjWidths& widths) {
  auto* block = new std::uint64_t[n + 1]();
  block[0] = n | std::uint64_t{widths.rel} << 40 | std::uint64_t{widths.type} << 48 | std::uint64_t{widths.node} << 56;
  return block + 1;
}

void PackedAdjacency::write_entry(std::uint64_t pos, const AdjWidths& w, const AdjEntry& e) {
  const std::uint32_t bits_each = w.entry();
  // A shift by 64 is undefined, and `w.rel` may be 64: shifting by 63 and then by 1 gives 0
  // instead.
  if (bits_each <= 64) {
    // Shifted in two steps, as Layout::entry reads them.
    const std::uint64_t v = e.rel.value | (std::uint64_t{e.type.value} << (w.rel - 1) << 1) |
                            (w.node == 0 ? 0 : e.other.value << (w.rel + w.type - 1) << 1);
    bits::write(words_, pos, bits_each, v);
    return;
  }
  bits::write(words_, pos, w.rel, e.rel.value);
  if (w.type != 0) bits::write(words_, pos + w.rel, w.type, e.type.value);
  if (w.node != 0) bits::write(words_, pos + w.rel + w.type, w.node, e.other.value);
}

Result<> PackedAdjacency::push(AdjDirection dir, const AdjEntry& entry, const AdjWidths& min) {
  const std::uint64_t o = out_count();
  const std::uint64_t i = in_count();
  if ((dir == AdjDirection::Outgoing ? o : i) == kMaxPerDirection) {
    return Unexpected(query_error("a node can hold at most {} relationships in one direction", kMaxPerDirection));
  }
  const AdjWidths w = widths();
  AdjWidths w2 = w;
  if (words_ == nullptr || !w.covers(w.fitting(entry))) w2 = capped(w.fitting(entry).at_least(min));
  const std::uint64_t e2 = w2.entry();
  if (w2 != w || (o + i + 1) * e2 > word_count() * 64) repack(w2, o + i + 1);
  // Computed after any repack, since an incoming position depends on the word count. With 20-bit
  // entries, two outgoing and one incoming in one word, a fourth needs 80 bits, so two words:
  // outgoing goes to bit 40, incoming to 128 - 40 = 88.
  const std::uint64_t pos = dir == AdjDirection::Outgoing ? o * e2 : word_count() * 64 - (i + 1) * e2;
  write_entry(pos, w2, entry);
  header_ = dir == AdjDirection::Outgoing ? make_header(o + 1, i) : make_header(o, i + 1);
  return {};
}

Result<> PackedAdjacency::reserve(std::uint64_t more_out, std::uint64_t more_in, const AdjWidths& min) {
  const std::uint64_t o = out_count();
  const std::uint64_t i = in_count();
  // Subtracting from the limit keeps a huge request from wrapping around in a sum.
  if (more_out > kMaxPerDirection - o || more_in > kMaxPerDirection - i) {
    return Unexpected(query_error("a node can hold at most {} relationships in one direction", kMaxPerDirection));
  }
  const AdjWidths w = capped(widths().at_least(min));
  const std::uint64_t total = o + i + more_out + more_in;
  if (words_ == nullptr || w != widths() || total * w.entry() > word_count() * 64) repack(w, total);
  return {};
}

void PackedAdjacency::repack(const AdjWidths& new_widths, std::uint64_t total_entries) {
  const std::uint64_t o = out_count();
  const std::uint64_t i = in_count();
  const Layout old(*this);
  const std::uint64_t e = old.entry_bits;
  const std::uint64_t e2 = new_widths.entry();
  const std::uint64_t len = word_count();
  std::uint64_t need = (total_entries * e2 + 63) / 64;
  // Slight growth is rounded up to half as much again, so repeated pushes don't each copy: from 10
  // words, a need of 11 allocates 15.
  if (need > len && need < len + len / 2) need = len + len / 2;
  if (need == 0) {
    release();
    header_ = make_header(o, i);
    return;
  }
  std::uint64_t* const kept = words_;
  words_ = allocate(need, new_widths);
  for (std::uint64_t k = 0; k < o; ++k) write_entry(k * e2, new_widths, old.entry(k * e));
  for (std::uint64_t k = 0; k < i; ++k) {
    write_entry(need * 64 - (k + 1) * e2, new_widths, old.entry(len * 64 - (k + 1) * e));
  }
  if (kept != nullptr) delete[] (kept - 1);
  header_ = make_header(o, i);
}

bool PackedAdjacency::remove(AdjDirection dir, RelId id) {
  if (words_ == nullptr) return false;
  const std::uint64_t o = out_count();
  const std::uint64_t i = in_count();
  const Layout l(*this);
  const std::uint64_t e = l.entry_bits;
  const std::uint64_t top = word_count() * 64;
  const bool out = dir == AdjDirection::Outgoing;
  const std::uint64_t n = out ? o : i;
  // Position of entry k of the chosen list.
  auto at = [&](std::uint64_t k) { return out ? k * e : top - (k + 1) * e; };
  std::uint64_t k = 0;
  while (k < n && l.rel(at(k)) != id) ++k;
  if (k == n) return false;
  // Closes the gap by moving later entries down one place, which keeps their order.
  for (; k + 1 < n; ++k) write_entry(at(k), l.w, l.entry(at(k + 1)));
  write_entry(at(n - 1), l.w, AdjEntry{});
  header_ = out ? make_header(o - 1, i) : make_header(o, i - 1);
  const std::uint64_t left = o + i - 1;
  if (left == 0) {
    release();
    header_ = 0;
    return true;
  }
  // Shrinks only when under half the words are needed: 10 words stay at a need of 5 and are
  // repacked at 4.
  if ((left * e + 63) / 64 * 2 < word_count()) repack(l.w, left);
  return true;
}

}  // namespace qdb
