// resident_memory.h: the process's resident bytes, for tests that hold a
// count of memory against what the process really took. Only meaningful with
// the program's own allocator: sanitizer runtimes pad every block.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <fstream>

#ifdef QDB_MIMALLOC
#include <mimalloc.h>
#endif

namespace qdb::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kResidentMemoryMeasurable = false;
#else
inline constexpr bool kResidentMemoryMeasurable = true;
#endif

// Resident bytes from /proc/self/statm; 0 when it cannot be read.
inline std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Hands freed memory back to the system, so what is allocated next shows as
// growth instead of reusing pages already resident.
inline void release_free_memory() {
#ifdef QDB_MIMALLOC
  mi_collect(true);
#endif
}

}  // namespace qdb::testing
