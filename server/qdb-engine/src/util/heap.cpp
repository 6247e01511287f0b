#include "util/heap.h"

#include <cstddef>
#include <new>

#include <sys/mman.h>

#ifdef QDB_MIMALLOC
#include <mimalloc.h>
#else
#include <malloc.h>
#endif

namespace qdb {

void return_free_memory() {
#ifdef QDB_MIMALLOC
  mi_collect(true);
#else
  ::malloc_trim(0);
#endif
}

void advise_huge_pages(void* data, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  if (bytes < kHuge || last <= first) return;
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace qdb
