// used_rels.h: the relationships a match has bound so far, which no later
// step of the same match may bind again (matching is relationship-
// isomorphic). Not thread-safe; one per search.
#pragma once

#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include "value/ids.h"

namespace qdb::exec {

// The relationships a match has bound so far: a list while short, a hash set
// once it holds more than 32.
class UsedRels {
 public:
  bool contains(RelId r) const;
  void push(RelId r);
  void pop();
  std::span<const RelId> ids() const { return ids_; }
  std::size_t size() const { return ids_.size(); }

 private:
  std::vector<RelId> ids_;
  std::unordered_set<std::uint64_t> set_;
};

}  // namespace qdb::exec
