// The change stream's writer killed with SIGKILL at random moments: after
// each kill the segments scan, every position the writer reported flushed
// is there, the records run without a hole from the first, and the next
// writer continues the same history from the last position.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>

#include "changes/change_stream.h"
#include "temp_dir.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using namespace std::chrono_literals;

std::vector<Mutation> commit_of(std::uint64_t lsn) {
  return {Mutation(Mutation::CreateNode{NodeId(lsn)}),
          Mutation(Mutation::SetNodeProp{NodeId(lsn), PropKeyId(0), Value::string(std::string(lsn % 300, 'x'))})};
}

// The child: continues the stream after `last` and reports each flushed
// position on `fd` until it is killed.
[[noreturn]] void run_writer(const std::string& dir, const StreamMeta& meta, std::uint64_t last, int fd) {
  StreamSettings settings;
  settings.segment_bytes = 64 * 1024;
  settings.sync_interval = 5ms;
  auto watermark = std::make_shared<DurabilityWatermark>(nullptr, last);
  auto stream = ChangeStream::recover(posix_file_system(), dir, meta, settings, watermark, last, {}, "soak");
  if (!stream || (*stream)->epoch() != meta.epoch) _exit(3);
  for (std::uint64_t lsn = last + 1;; ++lsn) {
    (*stream)->enqueue(lsn, commit_of(lsn), std::nullopt);
    watermark->advance(lsn);
    if (lsn % 16 == 0) {
      if (!(*stream)->flush(lsn)) _exit(4);
      if (::write(fd, &lsn, sizeof lsn) != sizeof lsn) _exit(5);
    }
  }
}

TEST(StreamCrashSoakTest, EveryFlushedPositionSurvivesAKill) {
  const testing::TempDir tmp;
  const std::string dir = tmp / "stream";
  StreamSettings settings;
  auto first = ChangeStream::create(posix_file_system(), dir, {}, settings,
                                    std::make_shared<DurabilityWatermark>(nullptr, 0), 0, "soak");
  ASSERT_TRUE(first);
  const StreamMeta meta{{}, (*first)->epoch(), StreamState::On};
  (*first)->shutdown();
  first->reset();

  std::mt19937_64 rng(std::random_device{}());
  const std::uint64_t seed = rng();
  rng.seed(seed);
  std::uint64_t last = 0, acknowledged = 0;
  // More rounds while a slow machine has not let any writer report yet.
  for (int round = 0; round < 25 || (acknowledged == 0 && round < 200); ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      run_writer(dir, meta, last, fds[1]);
    }
    ::close(fds[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 60));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "seed " << seed << " round " << round << " status " << status;
    std::uint64_t p;
    while (::read(fds[0], &p, sizeof p) == sizeof p) acknowledged = std::max(acknowledged, p);
    ::close(fds[0]);

    auto scan = ChangeStream::scan_segments(*posix_file_system(), dir, meta.epoch);
    ASSERT_TRUE(scan) << "seed " << seed << ": " << scan.error().to_string();
    ASSERT_GE(scan->last_position, acknowledged) << "seed " << seed << " round " << round;
    last = scan->last_position;
  }
  // Reopened once more: the whole history reads back in order.
  auto watermark = std::make_shared<DurabilityWatermark>(nullptr, last);
  auto stream = ChangeStream::recover(posix_file_system(), dir, meta, settings, watermark, last, {}, "soak");
  ASSERT_TRUE(stream);
  ASSERT_EQ((*stream)->epoch(), meta.epoch);
  std::uint64_t next = 1;
  ChangeId cursor{meta.epoch, 0, kWholeCommit};
  while (next <= last) {
    std::vector<StreamRecord> out;
    ASSERT_TRUE((*stream)->read_records(cursor, 10000, out));
    ASSERT_FALSE(out.empty()) << "seed " << seed << " at " << next;
    for (const StreamRecord& r : out) {
      ASSERT_EQ(r.position, next) << "seed " << seed;
      ASSERT_EQ(r.mutations, commit_of(next)) << "seed " << seed;
      ++next;
    }
    cursor.position = out.back().position;
  }
  EXPECT_GT(acknowledged, 0u) << "seed " << seed;
}

}  // namespace
}  // namespace qdb
