// bench_memory.h: the memory figures the benchmarks print beside their
// times, read from /proc/self/status.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "util/heap.h"

namespace qdb {

// A /proc/self/status field in KiB ("VmRSS", "VmHWM": the peak since the
// last reset), 0 when absent.
inline std::uint64_t status_kib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return 0;
}

// Peak resident growth of the body, in bytes: free memory handed back and
// the peak reset first.
template <class F>
std::uint64_t peak_growth(F&& body) {
  return_free_memory();
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::uint64_t before = status_kib("VmRSS");
  body();
  const std::uint64_t peak = status_kib("VmHWM");
  return peak > before ? (peak - before) * 1024 : 0;
}

}  // namespace qdb
