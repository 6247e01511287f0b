// posting.h: Posting, the ids under one value of an in-memory index: one id
// held inline (most values of an index are unique), or an ordered list in
// chunks. Plain data; guarded like the index set that holds it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "value/ids.h"

namespace qdb {

// The ids of a posting of two or more, ascending, in sorted chunks of at
// most kMaxChunk. A fill posting in order appends to the last chunk, so n
// ids cost about n/kMaxChunk allocations instead of n tree nodes (built and
// freed again with every index); an insertion or removal anywhere moves at
// most one chunk's ids.
class IdChunks {
 public:
  static constexpr std::size_t kMaxChunk = 256;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint64_t front() const { return chunks_.front().front(); }

  // True when the id was not there.
  bool insert(std::uint64_t id) {
    if (chunks_.empty() || id > chunks_.back().back()) {
      if (chunks_.empty() || chunks_.back().size() >= kMaxChunk) chunks_.emplace_back().reserve(kFirstChunk);
      chunks_.back().push_back(id);
      ++size_;
      return true;
    }
    const std::size_t c = chunk_of(id);
    std::vector<std::uint64_t>& chunk = chunks_[c];
    const auto at = std::lower_bound(chunk.begin(), chunk.end(), id);
    if (at != chunk.end() && *at == id) return false;
    chunk.insert(at, id);
    ++size_;
    if (chunk.size() > kMaxChunk) {
      // Halves, so that a run of insertions in one place splits rarely.
      std::vector<std::uint64_t> upper(chunk.begin() + kMaxChunk / 2, chunk.end());
      chunk.resize(kMaxChunk / 2);
      chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(c) + 1, std::move(upper));
    }
    return true;
  }

  // True when the id was there.
  bool erase(std::uint64_t id) {
    if (chunks_.empty() || id > chunks_.back().back()) return false;
    const std::size_t c = chunk_of(id);
    std::vector<std::uint64_t>& chunk = chunks_[c];
    const auto at = std::lower_bound(chunk.begin(), chunk.end(), id);
    if (at == chunk.end() || *at != id) return false;
    chunk.erase(at);
    --size_;
    if (chunk.size() < kMaxChunk / 4) settle(c);
    return true;
  }

  // Calls f with each id, ascending, until it answers false; false then.
  template <class F>
  bool for_each(F&& f) const {
    for (const std::vector<std::uint64_t>& chunk : chunks_) {
      for (std::uint64_t id : chunk) {
        if (!f(id)) return false;
      }
    }
    return true;
  }

 private:
  static constexpr std::size_t kFirstChunk = 4;

  // The first chunk whose last id is at or past `id`; the id is at most the
  // last chunk's last.
  std::size_t chunk_of(std::uint64_t id) const {
    const auto it = std::lower_bound(chunks_.begin(), chunks_.end(), id,
                                     [](const std::vector<std::uint64_t>& chunk, std::uint64_t v) { return chunk.back() < v; });
    return static_cast<std::size_t>(it - chunks_.begin());
  }

  // A chunk that removals left small joins a neighbour with room, or gives
  // back its spare capacity: the bytes held stay within a few times the ids.
  void settle(std::size_t c) {
    std::vector<std::uint64_t>& chunk = chunks_[c];
    const auto at = chunks_.begin() + static_cast<std::ptrdiff_t>(c);
    if (c > 0 && chunks_[c - 1].size() + chunk.size() <= kMaxChunk) {
      chunks_[c - 1].insert(chunks_[c - 1].end(), chunk.begin(), chunk.end());
      chunks_.erase(at);
    } else if (c + 1 < chunks_.size() && chunks_[c + 1].size() + chunk.size() <= kMaxChunk) {
      chunk.insert(chunk.end(), chunks_[c + 1].begin(), chunks_[c + 1].end());
      chunks_.erase(at + 1);
    } else if (chunk.empty()) {
      chunks_.erase(at);
    } else if (chunk.size() * 4 < chunk.capacity()) {
      chunk.shrink_to_fit();
    }
  }

  std::vector<std::vector<std::uint64_t>> chunks_;
  std::size_t size_ = 0;
};

template <class Id>
class BasicPosting {
 public:
  // A new posting is empty.
  BasicPosting() = default;
  BasicPosting(BasicPosting&& o) noexcept : word_(std::exchange(o.word_, kEmpty)), one_(o.one_) {}
  BasicPosting& operator=(BasicPosting&& o) noexcept {
    if (this != &o) {
      release();
      word_ = std::exchange(o.word_, kEmpty);
      one_ = o.one_;
    }
    return *this;
  }
  ~BasicPosting() { release(); }

  // True when the id was not there.
  bool add(Id id) {
    if (IdChunks* m = many()) {
      if (!m->empty()) return m->insert(id.value);
      release();
    }
    if (word_ == kEmpty) {
      one_ = id.value;
      word_ = kOne;
      return true;
    }
    if (one_ == id.value) return false;
    auto chunks = std::make_unique<IdChunks>();
    chunks->insert(std::min(one_, id.value));
    chunks->insert(std::max(one_, id.value));
    word_ = reinterpret_cast<std::uintptr_t>(chunks.release());
    return true;
  }
  // True when the id was there. A set left with one id becomes that id.
  bool remove(Id id) {
    if (word_ == kOne) {
      if (one_ != id.value) return false;
      word_ = kEmpty;
      return true;
    }
    IdChunks* m = many();
    if (m == nullptr) return false;
    const bool was = m->erase(id.value);
    if (m->size() == 1) {
      one_ = m->front();
      release();
      word_ = kOne;
    }
    return was;
  }

  bool empty() const {
    const IdChunks* m = many();
    return word_ == kEmpty || (m != nullptr && m->empty());
  }
  std::size_t size() const {
    if (word_ == kOne) return 1;
    const IdChunks* m = many();
    return m != nullptr ? m->size() : 0;
  }
  bool is_one() const { return word_ == kOne; }

  // Calls f with each id, ascending, until it answers false; false then.
  template <class F>
  bool for_each(F&& f) const {
    if (word_ == kOne) return f(Id(one_));
    const IdChunks* m = many();
    if (m == nullptr) return true;
    return m->for_each([&](std::uint64_t id) { return f(Id(id)); });
  }
  void append_to(std::vector<Id>& out) const {
    for_each([&](Id id) {
      out.push_back(id);
      return true;
    });
  }

 private:
  // Small, since an index holds one per value (a hash index's slot is 32
  // bytes with it): empty, the one id inline, or the owned set of the rest.
  static constexpr std::uintptr_t kEmpty = 0;
  static constexpr std::uintptr_t kOne = 1;
  IdChunks* many() const { return word_ > kOne ? reinterpret_cast<IdChunks*>(word_) : nullptr; }
  void release() {
    delete many();
    word_ = kEmpty;
  }

  std::uintptr_t word_ = kEmpty;  // kEmpty, kOne, or the IdChunks it owns
  std::uint64_t one_ = 0;
};
static_assert(sizeof(BasicPosting<NodeId>) == 16);

using Posting = BasicPosting<NodeId>;
using RelPosting = BasicPosting<RelId>;

inline bool posting_add(Posting& p, NodeId id) { return p.add(id); }
inline bool posting_remove(Posting& p, NodeId id) { return p.remove(id); }
inline bool rel_posting_add(RelPosting& p, RelId id) { return p.add(id); }
inline bool rel_posting_remove(RelPosting& p, RelId id) { return p.remove(id); }

}  // namespace qdb
