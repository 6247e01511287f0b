// tz.h: the built-in time-zone table. A TzId names one row of it; the table
// is constant data compiled into the program, so lookups never touch the
// operating system's zone files and never allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qdb {

class TzId {
 public:
  // Exact, case-sensitive lookup: the zone table first, then the alias table.
  static std::optional<TzId> from_name(std::string_view name);
  // The row at an index of the table, for decoders that carry the index.
  static std::optional<TzId> from_index(std::uint16_t index);

  std::uint16_t index() const { return id_; }
  // The row's name; the text that leaves the process in place of the index.
  std::string_view name() const;

  // UTC offset in seconds in force at an instant (seconds since the epoch).
  std::int32_t offset_at(std::int64_t instant) const;

  struct Resolved {
    std::int64_t instant;
    std::int32_t offset;  // in force at the instant
    bool operator==(const Resolved&) const = default;
  };
  // The instant a local wall-clock reading (seconds since 1970-01-01T00:00 on
  // the zone's clock) denotes: in an overlap the earlier instant, in a gap the
  // reading moved forward by the gap. Readings that denote an instant beyond
  // the int64 range give the nearest representable one.
  Resolved resolve_local(std::int64_t local_seconds) const;

  constexpr auto operator<=>(const TzId&) const = default;

 private:
  constexpr explicit TzId(std::uint16_t id) : id_(id) {}
  std::uint16_t id_;
};

// Number of rows of the zone table.
std::size_t tz_zone_count();

}  // namespace qdb
