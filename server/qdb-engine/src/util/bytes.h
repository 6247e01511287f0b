// bytes.h: little-endian loads and stores of fixed-width integers, the one
// set every stored format of the engine uses. Unaligned access is fine:
// everything goes through memcpy.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace qdb {

template <class T>
inline T load_le(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

template <class T>
inline void store_le(std::uint8_t* p, T v) {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(p, &v, sizeof v);
}

inline std::uint16_t load_u16(const std::uint8_t* p) { return load_le<std::uint16_t>(p); }
inline std::uint32_t load_u32(const std::uint8_t* p) { return load_le<std::uint32_t>(p); }
inline std::uint64_t load_u64(const std::uint8_t* p) { return load_le<std::uint64_t>(p); }
inline void store_u16(std::uint8_t* p, std::uint16_t v) { store_le(p, v); }
inline void store_u32(std::uint8_t* p, std::uint32_t v) { store_le(p, v); }
inline void store_u64(std::uint8_t* p, std::uint64_t v) { store_le(p, v); }

}  // namespace qdb
