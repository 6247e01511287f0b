// hash.h: the engine's integer mixers and its source of hash seeds, so every
// in-memory hash table and every seeded draw mixes bits the same way.
// Pure functions, except random_hash_seed (thread-safe).
#pragma once

#include <cstdint>
#include <span>

namespace qdb {

// The golden-ratio increment of SplitMix64 and of multiplicative hashing.
inline constexpr std::uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ULL;

// MurmurHash3's 64-bit finaliser: every input bit reaches every output bit.
inline std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xFF51AFD7ED558CCDULL;
  x ^= x >> 33;
  x *= 0xC4CEB9FE1A85EC53ULL;
  return x ^ (x >> 33);
}

// SplitMix64's output for one state: a stateless draw keyed by `x` (the same
// x always gives the same value, which seeded structures rely on).
inline std::uint64_t splitmix64(std::uint64_t x) {
  std::uint64_t z = x + kGoldenGamma;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// The next value of a SplitMix64 generator, advancing its state.
inline std::uint64_t splitmix64_next(std::uint64_t& state) {
  const std::uint64_t out = splitmix64(state);
  state += kGoldenGamma;
  return out;
}

// Folds one more value into a running hash.
inline std::uint64_t hash_combine(std::uint64_t seed, std::uint64_t v) { return mix64(seed ^ (v + kGoldenGamma)); }

// SipHash-c-d of the bytes under the 128-bit key (k0, k1): a keyed hash
// whose outputs cannot be predicted without the key. Instantiated for 1-3
// (siphash13) and 2-4 (the published reference form).
template <int C, int D>
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes);
inline std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes) {
  return siphash<1, 3>(k0, k1, bytes);
}

// A fresh random seed, so that no one can choose keys that collide in a
// table keyed by outside input.
std::uint64_t random_hash_seed();

}  // namespace qdb
