// posting.h: Posting, the ids under one value of an in-memory index: one id
// held inline (most values of an index are unique), or an ordered set.
// Plain data; guarded like the index set that holds it.
#pragma once

#include <cstdint>
#include <set>
#include <memory>
#include <vector>

#include "value/ids.h"

namespace qdb {

template <class Id>
class BasicPosting {
 public:
  // A new posting is empty.
  BasicPosting() = default;

  // True when the id was not there.
  bool add(Id id) {
    if (many_) {
      if (!many_->empty()) {
        // Fills post ids in ascending order: each lands at the end.
        if (id.value > *many_->rbegin()) {
          many_->emplace_hint(many_->end(), id.value);
          return true;
        }
        return many_->insert(id.value).second;
      }
      many_.reset();
    }
    if (!has_one_) {
      one_ = id.value;
      has_one_ = true;
      return true;
    }
    if (one_ == id.value) return false;
    many_ = std::make_unique<std::set<std::uint64_t>>(std::initializer_list<std::uint64_t>{one_, id.value});
    has_one_ = false;
    return true;
  }
  // True when the id was there. A set left with one id becomes that id.
  bool remove(Id id) {
    if (has_one_) {
      if (one_ != id.value) return false;
      has_one_ = false;
      return true;
    }
    if (!many_) return false;
    const bool was = many_->erase(id.value) != 0;
    if (many_->size() == 1) {
      one_ = *many_->begin();
      has_one_ = true;
      many_.reset();
    }
    return was;
  }

  bool empty() const { return !has_one_ && (!many_ || many_->empty()); }
  std::size_t size() const { return has_one_ ? 1 : many_ ? many_->size() : 0; }
  bool is_one() const { return has_one_; }

  // Calls f with each id, ascending, until it answers false; false then.
  template <class F>
  bool for_each(F&& f) const {
    if (has_one_) return f(Id(one_));
    if (!many_) return true;
    for (std::uint64_t id : *many_) {
      if (!f(Id(id))) return false;
    }
    return true;
  }
  void append_to(std::vector<Id>& out) const {
    for_each([&](Id id) {
      out.push_back(id);
      return true;
    });
  }

 private:
  // Small, since an index holds one per value: the one id inline, or the set.
  std::unique_ptr<std::set<std::uint64_t>> many_;
  std::uint64_t one_ = 0;
  bool has_one_ = false;
};

using Posting = BasicPosting<NodeId>;
using RelPosting = BasicPosting<RelId>;

inline bool posting_add(Posting& p, NodeId id) { return p.add(id); }
inline bool posting_remove(Posting& p, NodeId id) { return p.remove(id); }
inline bool rel_posting_add(RelPosting& p, RelId id) { return p.add(id); }
inline bool rel_posting_remove(RelPosting& p, RelId id) { return p.remove(id); }

}  // namespace qdb
