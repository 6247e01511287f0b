#include "store/adjacency.h"

#include <algorithm>

namespace qdb {

std::uint64_t* PackedAdjacency::allocate(std::uint64_t n) {
  auto* block = new std::uint64_t[n + 1]();
  block[0] = n;
  return block + 1;
}

Result<> PackedAdjacency::push(AdjDirection dir, RelId id, std::uint32_t min_width) {
  const std::uint64_t o = out_count();
  const std::uint64_t i = in_count();
  const std::uint32_t e = width();
  if ((dir == AdjDirection::Outgoing ? o : i) == kMaxPerDirection) {
    return Unexpected(query_error("a node can hold at most {} relationships in one direction", kMaxPerDirection));
  }
  const std::uint32_t h = bits::bit_length(id.value);
  std::uint32_t e2 = e;
  if (h > e || words_ == nullptr) e2 = std::min(64u, std::max({e, h, min_width}));
  if (e2 > e || (o + i + 1) * e2 > word_count() * 64) repack(e2, o + i + 1);
  const std::uint64_t pos = dir == AdjDirection::Outgoing ? o * e2 : word_count() * 64 - (i + 1) * e2;
  bits::write(words_, pos, e2, id.value);
  header_ = dir == AdjDirection::Outgoing ? make_header(o + 1, i, e2) : make_header(o, i + 1, e2);
  return {};
}

Result<> PackedAdjacency::reserve(std::uint64_t more_out, std::uint64_t more_in, std::uint32_t min_width) {
  const std::uint64_t o = out_count();
  const std::uint64_t i = in_count();
  if (more_out > kMaxPerDirection - o || more_in > kMaxPerDirection - i) {
    return Unexpected(query_error("a node can hold at most {} relationships in one direction", kMaxPerDirection));
  }
  const std::uint32_t e = std::min(64u, std::max(width(), min_width));
  const std::uint64_t total = o + i + more_out + more_in;
  if (words_ == nullptr || e > width() || total * e > word_count() * 64) repack(e, total);
  return {};
}

void PackedAdjacency::repack(std::uint32_t new_width, std::uint64_t total_entries) {
  const std::uint64_t o = out_count();
  const std::uint64_t i = in_count();
  const std::uint32_t e = width();
  const std::uint64_t len = word_count();
  std::uint64_t need = (total_entries * new_width + 63) / 64;
  if (need > len && need < len + len / 2) need = len + len / 2;
  std::uint64_t* fresh = need == 0 ? nullptr : allocate(need);
  for (std::uint64_t k = 0; k < o; ++k) {
    bits::write(fresh, k * new_width, new_width, bits::read(words_, k * e, e));
  }
  for (std::uint64_t k = 0; k < i; ++k) {
    bits::write(fresh, need * 64 - (k + 1) * new_width, new_width, bits::read(words_, len * 64 - (k + 1) * e, e));
  }
  release();
  words_ = fresh;
  header_ = make_header(o, i, new_width);
}

bool PackedAdjacency::remove(AdjDirection dir, RelId id) {
  const std::uint64_t o = out_count();
  const std::uint64_t i = in_count();
  const std::uint32_t e = width();
  const std::uint64_t top = word_count() * 64;
  const bool out = dir == AdjDirection::Outgoing;
  const std::uint64_t n = out ? o : i;
  // Position of entry k of the chosen list.
  auto at = [&](std::uint64_t k) { return out ? k * e : top - (k + 1) * e; };
  std::uint64_t k = 0;
  while (k < n && bits::read(words_, at(k), e) != id.value) ++k;
  if (k == n) return false;
  for (; k + 1 < n; ++k) bits::write(words_, at(k), e, bits::read(words_, at(k + 1), e));
  bits::write(words_, at(n - 1), e, 0);
  header_ = out ? make_header(o - 1, i, e) : make_header(o, i - 1, e);
  const std::uint64_t left = o + i - 1;
  if (left == 0) {
    release();
    header_ = 0;
    return true;
  }
  if ((left * e + 63) / 64 * 2 < word_count()) repack(e, left);
  return true;
}

}  // namespace qdb
