// tz_data.h: the layout of the generated zone table (tz_data.cpp, written by
// tools/gen_tz.py). Internal to value/tz: everything else goes through TzId.
// Plain constant arrays of PODs, so nothing runs at start-up and nothing
// needs relocating.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qdb::tz_data {

inline constexpr std::size_t kZoneCount = 425;

// Row i of the table: its name is kNames[name_begin, kZones[i + 1].name_begin)
// and its transitions are [transitions_begin, kZones[i + 1].transitions_begin).
// A sentinel row after the last closes both ranges.
struct Zone {
  std::uint32_t name_begin;
  std::uint32_t transitions_begin;
};

// What holds from a transition on.
struct Period {
  std::int32_t offset;          // seconds east of UTC
  std::uint16_t abbreviation;   // start of a NUL-terminated text in kAbbreviations
  std::uint8_t dst;             // 0 or 1
};

// An alternative name: kAliasNames[name_begin, name_begin + name_size).
struct Alias {
  std::uint16_t name_begin;
  std::uint8_t name_size;
  std::uint16_t zone;
};

extern const char kNames[];
extern const Zone kZones[kZoneCount + 1];  // sorted by name, byte-wise

// Transitions of all zones, zone after zone. Within a zone the starts rise
// strictly and the first is INT64_MIN, so every instant has a period.
extern const std::size_t kTransitionCount;
extern const std::int64_t kStarts[];
extern const std::uint16_t kPeriodOf[];  // index into kPeriods, parallel to kStarts
extern const Period kPeriods[];
extern const char kAbbreviations[];

extern const std::size_t kAliasCount;
extern const char kAliasNames[];
extern const Alias kAliases[];  // sorted by name, byte-wise

}  // namespace qdb::tz_data
