#pragma once

#include <cstdint>
#include <cstdlib>
#include <random>

namespace qdb::testing {

// The seed of a randomised test: QDB_TEST_SEED when set (to replay a failure),
// else a fresh one. Tests print it through SCOPED_TRACE.
inline std::uint64_t test_seed() {
  if (const char* s = std::getenv("QDB_TEST_SEED"); s != nullptr && *s != 0) return std::strtoull(s, nullptr, 10);
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) | rd();
}

}  // namespace qdb::testing
