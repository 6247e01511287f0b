// list_copy.h: copying the elements of long lists a stretch at a time,
// polling the statement's control between stretches, so that a concatenation,
// slice or reversal of millions of elements stops as promptly as a per-row
// loop when the statement is cancelled or gives way to a writer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <vector>

#include "query/control/query_control.h"
#include "util/error.h"
#include "value/value.h"
#include "value/value_build.h"
#include "value/value_release.h"

namespace qdb::exec {

// Elements copied between two polls: a few tens of microseconds.
inline constexpr std::size_t kListCopyStretch = std::size_t{1} << 12;

// Appends `from` to `out` (whose capacity the caller has reserved), in
// order or reversed; the poll's error once it stops the statement. With
// `depth`, also takes the copied elements into it as list_depth_with does,
// for list_of_depth.
inline Result<> append_polled(std::vector<Value>& out, std::span<const Value> from, bool reversed = false,
                              std::uint32_t* depth = nullptr) {
  for (std::size_t at = 0; at < from.size(); at += kListCopyStretch) {
    const std::size_t n = std::min(kListCopyStretch, from.size() - at);
    const std::size_t first = out.size();
    if (reversed) {
      const auto end = from.rbegin() + static_cast<std::ptrdiff_t>(at);
      out.insert(out.end(), end, end + static_cast<std::ptrdiff_t>(n));
    } else {
      const auto begin = from.begin() + static_cast<std::ptrdiff_t>(at);
      out.insert(out.end(), begin, begin + static_cast<std::ptrdiff_t>(n));
    }
    if (depth != nullptr) {
      for (std::size_t i = first; i < out.size(); ++i) *depth = list_depth_with(*depth, out[i]);
    }
    QDB_TRY(poll_query_control());
  }
  return {};
}

// Gives `v` room for `capacity` elements, moving what it holds into the new
// array a stretch at a time (reserve would move millions with no poll
// between). On a stop `v` is left empty, its elements let go of. The
// elements must touch nothing but themselves when destroyed (they may be
// let go of on the release thread).
template <class T>
Result<> grow_polled(std::vector<T>& v, std::size_t capacity) {
  if (capacity <= v.capacity()) return {};
  std::vector<T> grown;
  grown.reserve(capacity);
  for (std::size_t at = 0; at < v.size(); at += kListCopyStretch) {
    const std::size_t n = std::min(kListCopyStretch, v.size() - at);
    const auto begin = v.begin() + static_cast<std::ptrdiff_t>(at);
    grown.insert(grown.end(), std::make_move_iterator(begin), std::make_move_iterator(begin + static_cast<std::ptrdiff_t>(n)));
    if (auto polled = poll_query_control(); !polled) {
      release_vector_later(grown);
      release_vector_later(v);
      return polled;
    }
  }
  v.swap(grown);
  release_vector_later(grown);
  return {};
}

}  // namespace qdb::exec
