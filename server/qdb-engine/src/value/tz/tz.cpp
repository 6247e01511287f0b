// tz.cpp: lookups over the generated zone table (tz_data.cpp).
#include "value/tz/tz.h"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "value/tz/tz_data.h"

namespace qdb {
namespace {

using tz_data::kZoneCount;
using tz_data::kZones;

std::string_view zone_name(std::size_t row) {
  return {tz_data::kNames + kZones[row].name_begin, kZones[row + 1].name_begin - kZones[row].name_begin};
}

std::string_view alias_name(std::size_t k) {
  const tz_data::Alias& a = tz_data::kAliases[k];
  return {tz_data::kAliasNames + a.name_begin, a.name_size};
}

// Index of the row named exactly `name` among `count` rows sorted byte-wise,
// or `count`. string_view compares as unsigned bytes, shorter prefix first.
template <class NameOf>
std::size_t find_sorted(std::string_view name, std::size_t count, NameOf name_of) {
  std::size_t lo = 0;
  std::size_t hi = count;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const int c = name_of(mid).compare(name);
    if (c == 0) return mid;
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return count;
}

// Index of the last transition in [begin, end) whose start <= t. The first
// start of every zone is INT64_MIN, so there always is one. Branch-free
// halving: the loads are the cost, not mispredicted branches.
std::size_t last_at_or_before(std::size_t begin, std::size_t end, std::int64_t t) {
  const std::int64_t* base = tz_data::kStarts + begin;
  std::size_t n = end - begin;
  while (n > 1) {
    const std::size_t half = n / 2;
    base = base[half] <= t ? base + half : base;
    n -= half;
  }
  return static_cast<std::size_t>(base - tz_data::kStarts);
}

// The same answer found by walking from a transition `from` known to be near
// t: the readings resolve_local tries lie within a day of the local time,
// so at most a few transitions away.
std::size_t walk_to(std::size_t begin, std::size_t end, std::size_t from, std::int64_t t) {
  std::size_t i = from;
  while (i > begin && tz_data::kStarts[i] > t) --i;
  while (i + 1 < end && tz_data::kStarts[i + 1] <= t) ++i;
  return i;
}

std::int32_t offset_of(std::size_t transition) {
  return tz_data::kPeriods[tz_data::kPeriodOf[transition]].offset;
}

// local - offset, clamped to the int64 range: a wall-clock reading near the
// limits denotes an instant beyond them, and the nearest representable one
// is the answer.
std::int64_t saturating_sub(std::int64_t local, std::int32_t offset) {
  std::int64_t u;
  if (__builtin_sub_overflow(local, static_cast<std::int64_t>(offset), &u)) {
    return offset > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return u;
}

}  // namespace

std::optional<TzId> TzId::from_name(std::string_view name) {
  if (const std::size_t row = find_sorted(name, kZoneCount, zone_name); row != kZoneCount) {
    return TzId(static_cast<std::uint16_t>(row));
  }
  if (const std::size_t k = find_sorted(name, tz_data::kAliasCount, alias_name); k != tz_data::kAliasCount) {
    return TzId(tz_data::kAliases[k].zone);
  }
  return std::nullopt;
}

std::optional<TzId> TzId::from_index(std::uint16_t index) {
  if (index >= kZoneCount) return std::nullopt;
  return TzId(index);
}

std::string_view TzId::name() const { return zone_name(id_); }

std::int32_t TzId::offset_at(std::int64_t instant) const {
  return offset_of(last_at_or_before(kZones[id_].transitions_begin, kZones[id_ + 1].transitions_begin, instant));
}

TzId::Resolved TzId::resolve_local(std::int64_t local_seconds) const {
  const std::size_t begin = kZones[id_].transitions_begin;
  const std::size_t end = kZones[id_ + 1].transitions_begin;
  // Treating the local reading as an instant lands within a day of every
  // instant it can denote; the offsets in force around there are the only
  // candidates.
  const std::size_t i = last_at_or_before(begin, end, local_seconds);

  std::int32_t candidates[3] = {};
  std::size_t count = 0;
  const std::size_t first = i > begin ? i - 1 : i;
  const std::size_t last = i + 1 < end ? i + 1 : i;
  for (std::size_t j = first; j <= last; ++j) {
    const std::int32_t d = offset_of(j);
    if (std::find(candidates, candidates + count, d) == candidates + count) candidates[count++] = d;
  }

  // A reading is valid when its offset is the one in force at its instant.
  // Candidates are distinct, so valid instants are too; the earliest wins,
  // which in an overlap is the reading before the clock was set back.
  bool found = false;
  Resolved best{0, 0};
  for (std::size_t k = 0; k < count; ++k) {
    const std::int64_t u = saturating_sub(local_seconds, candidates[k]);
    if (offset_of(walk_to(begin, end, i, u)) != candidates[k]) continue;
    if (!found || u < best.instant) best = Resolved{u, candidates[k]};
    found = true;
  }
  if (found) return best;

  // In a gap no offset fits. Reading the clock with the smallest offset
  // lands after the gap: the wall-clock time moves forward by its length.
  const std::int32_t m = *std::min_element(candidates, candidates + count);
  const std::int64_t u = saturating_sub(local_seconds, m);
  return Resolved{u, offset_of(walk_to(begin, end, i, u))};
}

std::size_t tz_zone_count() { return kZoneCount; }

}  // namespace qdb
