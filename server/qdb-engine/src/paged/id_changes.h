// id_changes.h: IdChanges, the pending membership changes of one bitmap
// token (id -> member), kept 64 ids to a word in a flat hash map keyed by
// id >> 6. A relationship type or a label gains millions of mostly
// consecutive ids between flushes; one tree node per id made every change an
// allocation, while a word takes 64 of them for one lookup. Ordered walks
// (flush writer, cursors) sort the words, which are 64 times fewer than ids.
//
// Not thread-safe; a frozen copy is only read.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "util/u64_map.h"

namespace qdb {

class IdChanges {
 public:
  // Bit b of a word is id (key << 6) + b: `changed` when the id has a
  // change, `member` its new membership (always within `changed`).
  struct Word {
    std::uint64_t changed = 0;
    std::uint64_t member = 0;
  };
  using Words = std::vector<std::pair<std::uint64_t, Word>>;

  std::uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  std::optional<bool> find(std::uint64_t id) const {
    const auto it = words_.find(id >> 6);
    if (it == words_.end()) return std::nullopt;
    const std::uint64_t bit = std::uint64_t{1} << (id & 63);
    if ((it->second.changed & bit) == 0) return std::nullopt;
    return (it->second.member & bit) != 0;
  }

  // Records the change; returns the one it replaced.
  std::optional<bool> put(std::uint64_t id, bool member) {
    Word& w = words_[id >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (id & 63);
    std::optional<bool> prior;
    if ((w.changed & bit) != 0) {
      prior = (w.member & bit) != 0;
    } else {
      w.changed |= bit;
      ++size_;
    }
    w.member = member ? w.member | bit : w.member & ~bit;
    return prior;
  }

  // Drops the id's change; false when it had none.
  bool erase(std::uint64_t id) {
    const auto it = words_.find(id >> 6);
    if (it == words_.end()) return false;
    const std::uint64_t bit = std::uint64_t{1} << (id & 63);
    if ((it->second.changed & bit) == 0) return false;
    it->second.changed &= ~bit;
    it->second.member &= ~bit;
    --size_;
    if (it->second.changed == 0) words_.erase(it);
    return true;
  }

  // Takes the older changes of ids that have none here.
  void merge_under(const IdChanges& older) {
    for (const auto& [key, o] : older.words_) {
      Word& w = words_[key];
      const std::uint64_t fresh = o.changed & ~w.changed;
      w.changed |= fresh;
      w.member |= o.member & fresh;
      size_ += static_cast<std::uint64_t>(std::popcount(fresh));
    }
  }

  // The words in ascending key order.
  Words sorted_words() const {
    Words out(words_.begin(), words_.end());
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
  }

  // Sorted words of older changes with newer ones laid over them.
  static Words overlay(const Words& older, const Words& newer) {
    Words out;
    out.reserve(older.size() + newer.size());
    auto o = older.begin(), n = newer.begin();
    while (o != older.end() || n != newer.end()) {
      if (n == newer.end() || (o != older.end() && o->first < n->first)) {
        out.push_back(*o++);
      } else if (o == older.end() || n->first < o->first) {
        out.push_back(*n++);
      } else {
        const Word& a = o->second;
        const Word& b = n->second;
        out.emplace_back(n->first, Word{a.changed | b.changed, (a.member & ~b.changed) | b.member});
        ++o;
        ++n;
      }
    }
    return out;
  }

  // Calls visitor(id, member) for every change of the sorted words in
  // [first, last), in ascending id order.
  template <class It, class F>
  static void for_each(It first, It last, F&& visitor) {
    for (; first != last; ++first) {
      const std::uint64_t key = first->first;
      const Word& w = first->second;
      for (std::uint64_t bits = w.changed; bits != 0; bits &= bits - 1) {
        const unsigned b = static_cast<unsigned>(std::countr_zero(bits));
        visitor((key << 6) | b, ((w.member >> b) & 1) != 0);
      }
    }
  }

 private:
  U64Map<Word> words_;
  std::uint64_t size_ = 0;
};

}  // namespace qdb
