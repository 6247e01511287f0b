#include "util/hash.h"

#include <random>

namespace qdb {

std::uint64_t random_hash_seed() {
  thread_local std::mt19937_64 rng{(std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}()};
  return rng();
}

}  // namespace qdb
