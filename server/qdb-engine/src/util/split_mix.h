// split_mix.h: the seeded generator behind every repeatable random choice of
// the graph algorithms and the scheduler. One state word; a fixed seed replays
// a run draw for draw.
#pragma once

#include <cstdint>

#include "util/hash.h"

namespace qdb {

struct SplitMix64 {
  std::uint64_t state = 0;

  std::uint64_t next() { return splitmix64_next(state); }

  // A draw in [0, bound) without modulo bias; bound must be at least 1.
  std::uint64_t below(std::uint64_t bound) {
    // The threshold 2^64 mod bound is below bound, so a draw of at least
    // bound passes without the division that computes it.
    for (;;) {
      const std::uint64_t z = next();
      if (z >= bound || z >= (0 - bound) % bound) return z % bound;
    }
  }

  // One draw scaled into [0, 1]: the nearest double of the draw times 2^-64.
  double unit() { return static_cast<double>(next()) * 0x1p-64; }

  // One draw's top 53 bits scaled into [0, 1).
  double half_open_unit() { return static_cast<double>(next() >> 11) * 0x1p-53; }
};

}  // namespace qdb
