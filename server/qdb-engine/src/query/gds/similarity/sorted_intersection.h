#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qdb {

// How many values two ascending sequences of distinct values share.
template <class T>
std::uint64_t sorted_intersection_size(std::span<const T> a, std::span<const T> b) {
  std::uint64_t z = 0;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] < b[j]) {
      ++i;
    } else if (b[j] < a[i]) {
      ++j;
    } else {
      ++z;
      ++i;
      ++j;
    }
  }
  return z;
}

}  // namespace qdb
