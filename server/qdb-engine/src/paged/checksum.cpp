/*
 * Wraps xxHash's one-shot XXH64 and chains two calls, the first hash seeding the second, to
 * checksum a page.
 */
#include "paged/checksum.h"

#include <xxhash.h>

namespace qdb {

std::uint64_t xxh64(std::span<const std::uint8_t> bytes, std::uint64_t seed) {
  return XXH64(bytes.data(), bytes.size(), seed);
}

std::uint64_t page_checksum(std::span<const std::uint8_t> page) {
  const std::uint64_t seed = XXH64(page.data(), 24, 0);
  return XXH64(page.data() + 32, page.size() - 32, seed);
}

}  // namespace qdb
