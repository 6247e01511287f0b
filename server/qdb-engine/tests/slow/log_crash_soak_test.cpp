// The long SIGKILL crash loops of the commit log (log_crash_harness.h):
// hundreds of kills per durability mode, children living from a moment to a
// fifth of a second, many committers in group mode. Label: slow.
#include "log_crash_harness.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

constexpr int kCycles = 200;

TEST(LogCrashSoak, Sync) {
  testing::run_crash_loop({.mode = Durability::Sync, .cycles = kCycles, .max_life = std::chrono::milliseconds(200)});
}

TEST(LogCrashSoak, GroupWithManyCommitters) {
  testing::run_crash_loop({.mode = Durability::Group,
                           .cycles = kCycles,
                           .max_life = std::chrono::milliseconds(200),
                           .committers = 16,
                           .seal_every = 200});
}

TEST(LogCrashSoak, Buffered) {
  testing::run_crash_loop({.mode = Durability::Buffered, .cycles = kCycles, .max_life = std::chrono::milliseconds(200)});
}

TEST(LogCrashSoak, SyncWithoutSeals) {
  // One ever-growing wal.log: every kill lands in the active segment.
  testing::run_crash_loop({.mode = Durability::Sync, .cycles = kCycles, .seal_every = 1 << 30});
}

}  // namespace
}  // namespace qdb
