// clock.h: time behind an interface, so tests can fix or move it.
#pragma once

#include <cstdint>

namespace qdb {

class Clock {
 public:
  virtual ~Clock() = default;
  // Nanoseconds since the Unix epoch.
  virtual std::uint64_t wall_nanos() const = 0;
  // Nanoseconds of a monotonic clock with an arbitrary origin.
  virtual std::uint64_t mono_nanos() const = 0;

  // The system clocks.
  static const Clock& system();
};

}  // namespace qdb
