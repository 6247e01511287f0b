// checksum.h: XXH64 and the page checksum. Pure functions.
// The page checksum: seed = XXH64 of header bytes 0..23 with seed 0, then
// XXH64 of bytes 32.. to the end with that seed. The stored checksum (bytes
// 24..31) is covered by neither part.
#pragma once

#include <cstdint>
#include <span>

namespace qdb {

std::uint64_t xxh64(std::span<const std::uint8_t> bytes, std::uint64_t seed);

// The checksum of a page buffer of at least 32 bytes.
std::uint64_t page_checksum(std::span<const std::uint8_t> page);

}  // namespace qdb
