// huge_alloc.h: HugePageAlloc<T>, the allocator of the engine's big flat
// arrays (node slots, the relationship table, the property tables' per-id
// lists, a bulk build's sort buffers). An array of 2 MiB or more is placed on 2 MiB boundaries and offered
// to the kernel for transparent huge pages: a lookup at a random id then
// costs one cache miss instead of a cache miss and a page walk. Smaller
// arrays come from the ordinary allocator. Stateless; thread-safe.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

namespace qdb {

inline constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Offers the whole 2 MiB pages inside [p, p + bytes) for transparent huge
// pages, for a big buffer some other allocator placed: filling it then
// faults once per 2 MiB rather than once per 4 KiB. Advice only.
inline void advise_huge_pages(void* p, std::size_t bytes) {
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

template <class T>
struct HugePageAlloc {
  using value_type = T;
  static constexpr std::size_t kHuge = kHugePage;

  HugePageAlloc() = default;
  template <class U>
  HugePageAlloc(const HugePageAlloc<U>&) {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHuge) return std::allocator<T>().allocate(n);
    const std::size_t rounded = (bytes + kHuge - 1) / kHuge * kHuge;
    void* p = std::aligned_alloc(kHuge, rounded);
    if (p == nullptr) throw std::bad_alloc();
    ::madvise(p, rounded, MADV_HUGEPAGE);  // advice only: failure changes nothing
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) {
    if (n * sizeof(T) < kHuge) return std::allocator<T>().deallocate(p, n);
    std::free(p);
  }
  template <class U>
  bool operator==(const HugePageAlloc<U>&) const {
    return true;
  }
};

// The capacity a vector of HugePageAlloc grows to when `need` elements do
// not fit: a quarter more, and double once the array spans huge pages. Each
// move to a new block faults in and zeroes again every page the array has
// filled, while capacity it has not filled yet costs address space only.
template <class Vec>
std::size_t grown_capacity(const Vec& v, std::size_t need) {
  const std::size_t cap = v.capacity();
  const std::size_t grown = cap * sizeof(typename Vec::value_type) >= kHugePage ? cap * 2 : cap + cap / 4 + 16;
  return std::max(need, std::min(grown, v.max_size()));
}

}  // namespace qdb
