/*
 * Hashes bytes under a 128-bit key by running SipState over 8-byte words, and draws random seeds
 * from a generator each thread keeps for itself.
 */
#include "util/hash.h"

#include <bit>
#include <random>

#include "util/bytes.h"

namespace qdb {

namespace {

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  template <int C>
  void compress(std::uint64_t m) {
    // The word enters v3 before the rounds and v0 after them; swapping the two changes every hash.
    v3 ^= m;
    for (int i = 0; i < C; ++i) round();
    v0 ^= m;
  }
};

}  // namespace

template <int C, int D>
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const std::size_t whole = bytes.size() & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) s.compress<C>(load_u64(bytes.data() + i));
  // The final word carries the length modulo 256 in its top byte, so inputs differing just in
  // trailing zeros differ here. With 11 bytes, whole is 8 and the last three land at shifts 0, 8
  // and 16.
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xFF) << 56;
  for (std::size_t i = whole; i < bytes.size(); ++i) last |= std::uint64_t{bytes[i]} << (8 * (i - whole));
  s.compress<C>(last);
  s.v2 ^= 0xFF;
  for (int i = 0; i < D; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The template's body is in this source file, so another round count needs its own instantiation
// here to link.
template std::uint64_t siphash<1, 3>(std::uint64_t, std::uint64_t, std::span<const std::uint8_t>);
template std::uint64_t siphash<2, 4>(std::uint64_t, std::uint64_t, std::span<const std::uint8_t>);

std::uint64_t random_hash_seed() {
  thread_local std::mt19937_64 rng{(std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}()};
  return rng();
}

}  // namespace qdb
