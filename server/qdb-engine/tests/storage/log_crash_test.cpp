// A short loop of SIGKILL crash tests of the commit log in each durability
// mode (log_crash_harness.h); tests/slow/ runs the long one.
#include "log_crash_harness.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

TEST(LogCrash, SyncCommitsSurviveKills) {
  testing::run_crash_loop({.mode = Durability::Sync, .cycles = 12});
}

TEST(LogCrash, FramesLeftToTheSyncThreadSurviveKillsOnceSettled) {
  testing::run_crash_loop({.mode = Durability::Sync, .cycles = 12, .seal_every = 12, .settle_every = 5});
}

TEST(LogCrash, GroupCommitsSurviveKills) {
  testing::run_crash_loop({.mode = Durability::Group, .cycles = 12, .committers = 4});
}

TEST(LogCrash, BufferedLogIsAPrefixAfterKills) {
  testing::run_crash_loop({.mode = Durability::Buffered, .cycles = 12});
}

}  // namespace
}  // namespace qdb
