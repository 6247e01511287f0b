/*
 * Picks the Bolt version to answer with by walking the client's four 4-byte proposals in order.
 */
#include "bolt/handshake.h"

namespace qdb::bolt {

std::optional<BoltVersion> negotiate_bolt_version(std::span<const std::uint8_t, 16> proposals, BoltVersion max) {
  const bool five = max.major == 5;
  const std::uint8_t usable_minor = five ? std::min<std::uint8_t>(max.minor, 4) : 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::uint8_t range = proposals[i * 4 + 1];
    const std::uint8_t minor = proposals[i * 4 + 2];
    const std::uint8_t major = proposals[i * 4 + 3];
    // A proposal covers minor - range to minor, stopping at 0: minor 4 with range 2 covers 2 to 4,
    // minor 1 with range 3 covers 0 to 1.
    const std::uint8_t lowest = range > minor ? 0 : static_cast<std::uint8_t>(minor - range);
    if (major == 4 && lowest <= 4 && minor >= 4) return BoltVersion{4, 4};
    if (major == 5 && five && lowest <= usable_minor) {
      return BoltVersion{5, std::min(usable_minor, minor)};
    }
  }
  return std::nullopt;
}

}  // namespace qdb::bolt
