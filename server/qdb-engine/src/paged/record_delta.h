// record_delta.h: RecordDelta<R>, the pending records of one record kind by
// id, as a chunk store keeps them between flushes. Ids are dense, so records
// sit in groups of 16 consecutive ids, and a directory indexed by group
// number (a plain array grown geometrically over the range of groups in use)
// finds a group with one load. A group far outside that range, where a
// directory slot per group would cost more than the groups themselves, is
// found through a hash map instead; growing the directory, up or down, moves
// such groups into it.
//
// A record-keyed hash map rehashed millions of records at each doubling; here
// a new record is a store into its group, and a directory slot per 16 ids.
// Walks go in ascending id order. Not thread-safe; a frozen delta is only
// read, by any number of threads.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "util/u64_map.h"

namespace qdb {

template <class R>
class RecordDelta {
 public:
  static constexpr std::uint64_t kGroup = 16;

  RecordDelta() = default;
  RecordDelta(RecordDelta&&) noexcept = default;
  RecordDelta& operator=(RecordDelta&&) noexcept = default;
  RecordDelta(const RecordDelta&) = delete;
  RecordDelta& operator=(const RecordDelta&) = delete;

  std::uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The record of an id, null when the delta has none.
  const R* find(std::uint64_t id) const {
    const Group* g = group(id / kGroup);
    if (g == nullptr || (g->present & bit(id)) == 0) return nullptr;
    return &g->records[id % kGroup];
  }

  R* find(std::uint64_t id) { return const_cast<R*>(std::as_const(*this).find(id)); }

  // Asks for the cache lines that find and put touch for an id already in a
  // group; nothing for an id without one.
  void prefetch(std::uint64_t id) const {
    if (const Group* g = group(id / kGroup)) {
      __builtin_prefetch(&g->present);
      __builtin_prefetch(&g->records[id % kGroup]);
    }
  }

  // Asks for the directory slot that finds an id's group, which needs no
  // load to be found: the first step of prefetch, taken earlier.
  void prefetch_directory(std::uint64_t id) const {
    const std::uint64_t number = id / kGroup;
    if (number >= base_ && number - base_ < dense_.size()) __builtin_prefetch(&dense_[number - base_]);
  }

  // Puts the record; answers the one it replaced.
  std::optional<R> put(std::uint64_t id, const R& record) {
    Group& g = group_for(id / kGroup);
    R& slot = g.records[id % kGroup];
    if ((g.present & bit(id)) != 0) return std::exchange(slot, record);
    g.present = static_cast<std::uint16_t>(g.present | bit(id));
    slot = record;
    ++size_;
    return std::nullopt;
  }

  // Puts the record only when the id has none; true when it did.
  bool put_if_absent(std::uint64_t id, const R& record) {
    if (find(id) != nullptr) return false;
    put(id, record);
    return true;
  }

  // Drops the id's record; false when it had none. The group stays.
  bool erase(std::uint64_t id) {
    Group* g = group(id / kGroup);
    if (g == nullptr || (g->present & bit(id)) == 0) return false;
    g->present = static_cast<std::uint16_t>(g->present & ~bit(id));
    g->records[id % kGroup] = R{};
    --size_;
    return true;
  }

  // f(id, record) for every record, ascending by id.
  template <class F>
  void for_each(F&& f) const {
    for_each_group([&](std::uint64_t number, const Group& g) {
      visit(number, g, 0, kGroup, f);
      return true;
    });
  }

  // f(id, record) for the records of ids in [first, first + count),
  // ascending.
  template <class F>
  void for_each_in(std::uint64_t first, std::uint64_t count, F&& f) const {
    if (count == 0 || size_ == 0) return;
    std::uint64_t last = first + (count - 1);
    if (last < first) last = UINT64_MAX;
    const std::uint64_t lo = first / kGroup, hi = last / kGroup;
    const auto in_range = [&](std::uint64_t number, const Group& g) {
      const unsigned from = number == lo ? static_cast<unsigned>(first % kGroup) : 0;
      const unsigned to = number == hi ? static_cast<unsigned>(last % kGroup) + 1 : kGroup;
      visit(number, g, from, to, f);
    };
    if (hi - lo + 1 <= groups_in_use_) {
      for (std::uint64_t n = lo;; ++n) {
        if (const Group* g = group(n)) in_range(n, *g);
        if (n == hi) break;
      }
      return;
    }
    for_each_group([&](std::uint64_t number, const Group& g) {
      if (number > hi) return false;
      if (number >= lo) in_range(number, g);
      return true;
    });
  }

  // The smallest id at or past `id` that has a record.
  std::optional<std::uint64_t> first_at_or_after(std::uint64_t id) const {
    std::optional<std::uint64_t> best;
    const std::uint64_t start = id / kGroup;
    auto consider = [&](std::uint64_t number, const Group& g) {
      std::uint32_t bits = g.present;
      if (number == start) bits &= ~((std::uint32_t{1} << (id % kGroup)) - 1);
      if (bits == 0) return false;
      const std::uint64_t found = number * kGroup + static_cast<std::uint64_t>(std::countr_zero(bits));
      if (!best || found < *best) best = found;
      return true;
    };
    for (std::uint64_t n = std::max(start, base_); n - base_ < dense_.size(); ++n) {
      if (const std::uint32_t at = dense_[n - base_]; at != 0 && consider(n, pool(at - 1))) break;
    }
    sparse_.for_each([&](std::uint64_t number, std::uint32_t at) {
      if (number >= start) consider(number, pool(at));
    });
    return best;
  }

  // The bytes the groups and the directory take.
  std::uint64_t memory_bytes() const {
    return arenas_.size() * kArenaGroups * sizeof(Group) + dense_.capacity() * sizeof(std::uint32_t) +
           sparse_.size() * 2 * sizeof(std::pair<std::uint64_t, std::uint32_t>);
  }

 private:
  struct Group {
    std::uint16_t present = 0;  // bit i: records[i] is pending
    std::array<R, kGroup> records{};
  };
  static constexpr std::size_t kArenaGroups = 64;
  // A directory may cover this many group numbers past 16 per group in use.
  static constexpr std::uint64_t kDirectorySlack = 65536;

  static std::uint16_t bit(std::uint64_t id) { return static_cast<std::uint16_t>(1u << (id % kGroup)); }

  const Group& pool(std::size_t at) const { return arenas_[at / kArenaGroups][at % kArenaGroups]; }
  Group& pool(std::size_t at) { return arenas_[at / kArenaGroups][at % kArenaGroups]; }

  const Group* group(std::uint64_t number) const {
    if (number >= base_ && number - base_ < dense_.size()) {
      const std::uint32_t at = dense_[number - base_];
      return at == 0 ? nullptr : &pool(at - 1);
    }
    const std::uint32_t* at = sparse_.get(number);
    return at == nullptr ? nullptr : &pool(*at);
  }
  Group* group(std::uint64_t number) { return const_cast<Group*>(std::as_const(*this).group(number)); }

  Group& group_for(std::uint64_t number) {
    if (Group* g = group(number)) return *g;
    const std::uint32_t at = new_group();
    if (dense_.empty() && sparse_.empty()) base_ = number;
    if (cover(number)) {
      dense_[number - base_] = at + 1;
    } else {
      sparse_.try_emplace(number, at);
    }
    return pool(at);
  }

  // Grows the directory, up or down, to hold `number` when the span it would
  // cover stays within its slack; false when the group must go to the map.
  bool cover(std::uint64_t number) {
    if (number >= base_ && number - base_ < dense_.size()) return true;
    const std::uint64_t lo = std::min(number, base_);
    const std::uint64_t end = std::max(number + 1, base_ + dense_.size());
    if (end - lo > 16 * groups_in_use_ + kDirectorySlack) return false;
    const std::uint64_t grown = std::max<std::uint64_t>({end - lo, dense_.size() * 2, 64});
    // Growing down extends below by the whole growth, so that ids written in
    // descending order also move the directory only at each doubling.
    const std::uint64_t new_base = number >= base_ ? base_ : (end >= grown ? end - grown : 0);
    std::vector<std::uint32_t> wider(static_cast<std::size_t>(grown), 0);
    std::copy(dense_.begin(), dense_.end(), wider.begin() + static_cast<std::ptrdiff_t>(base_ - new_base));
    dense_ = std::move(wider);
    base_ = new_base;
    // Groups the map held inside the new range move to the directory.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> moved;
    sparse_.for_each([&](std::uint64_t n, std::uint32_t at) {
      if (n >= base_ && n - base_ < dense_.size()) moved.emplace_back(n, at);
    });
    for (const auto& [n, at] : moved) {
      dense_[n - base_] = at + 1;
      sparse_.erase(n);
    }
    return true;
  }

  std::uint32_t new_group() {
    const std::uint64_t at = groups_in_use_++;
    if (at / kArenaGroups == arenas_.size()) arenas_.push_back(std::make_unique<Group[]>(kArenaGroups));
    return static_cast<std::uint32_t>(at);
  }

  // f(number, group) over the groups in ascending number until f answers
  // false.
  template <class F>
  void for_each_group(F&& f) const {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> outside;
    outside.reserve(sparse_.size());
    sparse_.for_each([&](std::uint64_t n, std::uint32_t at) { outside.emplace_back(n, at); });
    std::sort(outside.begin(), outside.end());
    auto o = outside.begin();
    for (; o != outside.end() && o->first < base_; ++o) {
      if (!f(o->first, pool(o->second))) return;
    }
    for (std::size_t i = 0; i < dense_.size(); ++i) {
      if (dense_[i] != 0 && !f(base_ + i, pool(dense_[i] - 1))) return;
    }
    for (; o != outside.end(); ++o) {
      if (!f(o->first, pool(o->second))) return;
    }
  }

  template <class F>
  static void visit(std::uint64_t number, const Group& g, unsigned from, unsigned to, F& f) {
    for (unsigned i = from; i < to; ++i) {
      if ((g.present & (1u << i)) != 0) f(number * kGroup + i, g.records[i]);
    }
  }

  std::vector<std::unique_ptr<Group[]>> arenas_;
  std::uint64_t groups_in_use_ = 0;
  std::uint64_t base_ = 0;              // the group number of dense_[0]
  std::vector<std::uint32_t> dense_;    // group number - base_ -> pool index + 1, 0 for none
  U64Map<std::uint32_t> sparse_;        // group number -> pool index, outside dense_
  std::uint64_t size_ = 0;
};

}  // namespace qdb
