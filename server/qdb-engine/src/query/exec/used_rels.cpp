/*
 * Keeps the bound relationships as a stack; the hash set is either empty, and the list is scanned,
 * or holds exactly the ids in the list.
 */
#include "query/exec/used_rels.h"

#include <algorithm>

namespace qdb::exec {
namespace {

constexpr std::size_t kUsedListMax = 32;

}  // namespace

bool UsedRels::contains(RelId r) const {
  if (!set_.empty()) return set_.contains(r.value);
  return std::ranges::find(ids_, r) != ids_.end();
}

void UsedRels::push(RelId r) {
  ids_.push_back(r);
  if (!set_.empty()) {
    set_.insert(r.value);
  } else if (ids_.size() > kUsedListMax) {
    for (RelId id : ids_) set_.insert(id.value);
  }
}

// Needs an earlier push, since back() on an empty list is undefined.
void UsedRels::pop() {
  if (!set_.empty()) set_.erase(ids_.back().value);
  ids_.pop_back();
  if (ids_.size() <= kUsedListMax) set_.clear();
}

}  // namespace qdb::exec
