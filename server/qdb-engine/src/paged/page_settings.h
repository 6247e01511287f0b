// page_settings.h: the settings of the page layer, read once, here and nowhere
// else: QDB_MEMORY_LIMIT, QDB_PAGE_CACHE_BYTES, QDB_PIN_BYTES and QDB_NIMBREL_TRACE, plus the
// memory limit found in the cgroup files or /proc/meminfo when
// QDB_MEMORY_LIMIT is not set. A bad value stops start-up with
// "{setting}: expected {form}"; the value itself is never echoed.
// An empty value counts as not set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/fs.h"
#include "util/env.h"
#include "util/error.h"

namespace qdb {

inline constexpr std::uint64_t kDefaultPinBytes = 268435456;
inline constexpr std::uint64_t kDefaultPageCacheBytes = 536870912;
inline constexpr std::uint64_t kMinPageCacheBytes = 67108864;

// Where the memory limit is looked for; tests point these elsewhere.
struct MemoryLimitSources {
  std::string cgroup_v2 = "/sys/fs/cgroup/memory.max";
  std::string cgroup_v1 = "/sys/fs/cgroup/memory/memory.limit_in_bytes";
  std::string meminfo = "/proc/meminfo";
};

struct PageSettings {
  // The memory the process may use, when any source tells.
  std::optional<std::uint64_t> memory_limit_bytes;
  // Capacity of the shared page cache.
  std::uint64_t page_cache_bytes = kDefaultPageCacheBytes;
  // Byte budget of whole stores pinned in memory at database open.
  std::uint64_t pin_bytes = kDefaultPinBytes;
  // QDB_NIMBREL_TRACE set, to any value (an empty one too): flushes time
  // their phases and print one line to standard error.
  bool nimbrel_trace = false;

  static Result<PageSettings> load(const Env& env, FileSystem& fs, const MemoryLimitSources& sources = {});
  // The settings of this process: loaded from the real environment on the
  // first call, the same answer ever after.
  static Result<PageSettings> process();
};

// An unsigned decimal that fits in 64 bits, optionally preceded by "+",
// nothing else around it.
std::optional<std::uint64_t> parse_plain_u64(std::string_view text);

}  // namespace qdb
