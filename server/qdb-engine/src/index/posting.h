// posting.h: Posting, the ids under one value of an in-memory index: one id
// held inline (most values of an index are unique), or an ordered set.
// Plain data; guarded like the index set that holds it.
#pragma once

#include <cstdint>
#include <set>
#include <variant>
#include <vector>

#include "value/ids.h"

namespace qdb {

template <class Id>
class BasicPosting {
 public:
  // A new posting is empty (a set without ids).
  BasicPosting() = default;

  // True when the id was not there.
  bool add(Id id) {
    if (auto* one = std::get_if<std::uint64_t>(&ids_)) {
      if (*one == id.value) return false;
      ids_ = std::set<std::uint64_t>{*one, id.value};
      return true;
    }
    auto& many = std::get<std::set<std::uint64_t>>(ids_);
    if (many.empty()) {
      ids_ = id.value;
      return true;
    }
    return many.insert(id.value).second;
  }
  // True when the id was there. A set left with one id becomes that id.
  bool remove(Id id) {
    if (auto* one = std::get_if<std::uint64_t>(&ids_)) {
      if (*one != id.value) return false;
      ids_ = std::set<std::uint64_t>{};
      return true;
    }
    auto& many = std::get<std::set<std::uint64_t>>(ids_);
    const bool was = many.erase(id.value) != 0;
    if (many.size() == 1) ids_ = *many.begin();
    return was;
  }

  bool empty() const {
    const auto* many = std::get_if<std::set<std::uint64_t>>(&ids_);
    return many != nullptr && many->empty();
  }
  std::size_t size() const {
    const auto* many = std::get_if<std::set<std::uint64_t>>(&ids_);
    return many == nullptr ? 1 : many->size();
  }
  bool is_one() const { return std::holds_alternative<std::uint64_t>(ids_); }

  // Calls f with each id, ascending, until it answers false; false then.
  template <class F>
  bool for_each(F&& f) const {
    if (const auto* one = std::get_if<std::uint64_t>(&ids_)) return f(Id(*one));
    for (std::uint64_t id : std::get<std::set<std::uint64_t>>(ids_)) {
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
  std::variant<std::set<std::uint64_t>, std::uint64_t> ids_;
};

using Posting = BasicPosting<NodeId>;
using RelPosting = BasicPosting<RelId>;

inline bool posting_add(Posting& p, NodeId id) { return p.add(id); }
inline bool posting_remove(Posting& p, NodeId id) { return p.remove(id); }
inline bool rel_posting_add(RelPosting& p, RelId id) { return p.add(id); }
inline bool rel_posting_remove(RelPosting& p, RelId id) { return p.remove(id); }

}  // namespace qdb
