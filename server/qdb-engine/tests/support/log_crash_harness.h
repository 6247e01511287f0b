// log_crash_harness.h: crash tests of the commit log on the real disk. A
// forked child opens the log and commits as fast as it can in one durability
// mode, seals and releases segments now and then, and reports through a pipe
// every commit it was told is done; the parent kills it with SIGKILL at a
// random moment, reopens the log, and checks what survived:
//   - the open succeeds, and the frames run from the floor without a hole,
//     each one byte for byte what was committed under its LSN;
//   - under sync and group durability every acknowledged commit is there
//     (unless a floor release the child announced may have taken it);
//   - under buffered durability what is there is a prefix of what was
//     written (the kernel keeps a killed process's writes, so in practice
//     all of it).
// The child is killed during its own recovery too, whenever the moment falls
// there.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "codec_samples.h"
#include "log_test_util.h"
#include "temp_dir.h"

namespace qdb::testing {

struct CrashReport {
  enum Kind : std::uint64_t { Ack = 1, Released = 2 };
  std::uint64_t kind = 0;
  std::uint64_t lsn = 0;
};

struct CrashLoopOptions {
  Durability mode = Durability::Sync;
  int cycles = 10;
  // The child lives this long, at random within the range.
  std::chrono::microseconds min_life{3000};
  std::chrono::microseconds max_life{40000};
  int committers = 1;      // threads committing (group mode shares syncs)
  int seal_every = 40;     // frames between seals
  // Under sync durability, frames left to the log's sync thread, acknowledged
  // once this many are settled (0: every frame synced by its append).
  int settle_every = 0;
  int release_every = 3;   // seals between floor releases (0: never)
};

namespace crash_detail {

inline void report(int fd, CrashReport r) {
  // 16 bytes: below PIPE_BUF, so concurrent reports never interleave.
  const ssize_t n = ::write(fd, &r, sizeof r);
  if (n != static_cast<ssize_t>(sizeof r)) ::_exit(4);
}

// Opens the log as the database does: a log whose every frame was released
// holds no LSN, so the owner, who released through `released`, carries the
// sequence on past it.
inline Result<std::unique_ptr<CommitLog>> open_log(const std::string& dir, Durability mode, std::uint64_t released) {
  auto log = CommitLog::recover(posix_file_system(), dir, mode);
  if (log && released >= (*log)->next_lsn()) (*log)->raise_next_lsn(released + 1);
  return log;
}

// The child: never returns.
[[noreturn]] inline void child(const std::string& dir, const CrashLoopOptions& o, int fd, std::uint64_t seed,
                               std::uint64_t released) {
  auto opened = open_log(dir, o.mode, released);
  if (!opened) ::_exit(2);
  CommitLog& log = **opened;
  std::mutex writer;  // the database's writer exclusion
  std::uint64_t frames = 0, seals = 0;
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> behind;  // appended, not yet settled
  auto commit_loop = [&] {
    for (;;) {
      std::uint64_t lsn;
      {
        std::lock_guard lock(writer);
        lsn = log.next_lsn();
        if (!log.append(frame_for(lsn), o.settle_every > 0)) ::_exit(3);
        if (o.settle_every > 0) {
          behind.push_back(lsn);
          if (behind.size() < static_cast<std::size_t>(o.settle_every)) continue;
          if (!log.settle_sync_behind()) ::_exit(3);
          for (std::uint64_t done : behind) report(fd, {CrashReport::Ack, done});
          behind.clear();
        }
        if (++frames % static_cast<std::uint64_t>(o.seal_every) == 0) {
          if (!log.seal_active()) ::_exit(3);
          ++seals;
          if (o.release_every > 0 && seals % static_cast<std::uint64_t>(o.release_every) == 0) {
            // Release up to a random LSN below the newest, or (one time in
            // four) all of it, which leaves a log without frames: announced
            // first, since the floor may be durable before the call returns.
            const std::uint64_t upto = rng() % 4 == 0 ? lsn : lsn - rng() % (lsn / 2 + 1);
            report(fd, {CrashReport::Released, upto});
            if (!log.write_floor(upto)) ::_exit(3);
          }
        }
      }
      if (o.mode == Durability::Group && !log.watermark()->make_durable(lsn)) ::_exit(3);
      if (o.settle_every == 0) report(fd, {CrashReport::Ack, lsn});
    }
  };
  std::vector<std::thread> threads;
  for (int t = 1; t < o.committers; ++t) threads.emplace_back(commit_loop);
  if (o.mode == Durability::Buffered) {
    // The periodic syncer of the database manager.
    threads.emplace_back([&] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        if (!log.watermark()->sync_written()) ::_exit(3);
      }
    });
  }
  commit_loop();
  ::_exit(0);
}

// Reads reports until the deadline, then kills the child and drains the rest.
// With `after_first_report` the child's life is counted from its first
// report instead (within a bound), so a busy machine that is slow to fork
// and recover still sees commits before the kill.
inline std::vector<CrashReport> kill_at(pid_t pid, int fd, std::chrono::microseconds life, bool after_first_report,
                                        int* status) {
  auto deadline = std::chrono::steady_clock::now() + (after_first_report ? std::chrono::seconds(10) : life);
  bool armed = !after_first_report;
  std::vector<CrashReport> out;
  std::vector<std::uint8_t> pending;
  auto drain = [&](int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    std::uint8_t buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return n == 0 ? false : true;
    pending.insert(pending.end(), buf, buf + n);
    while (pending.size() >= sizeof(CrashReport)) {
      CrashReport r;
      std::memcpy(&r, pending.data(), sizeof r);
      out.push_back(r);
      pending.erase(pending.begin(), pending.begin() + sizeof r);
    }
    return true;
  };
  while (std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!drain(static_cast<int>(std::max<std::int64_t>(0, left.count())))) {
      // Nothing to read (or the child is gone): keep time with the clock.
      if (::waitpid(pid, status, WNOHANG) == pid) return out;
    }
    if (!armed && !out.empty()) {
      armed = true;
      deadline = std::chrono::steady_clock::now() + life;
    }
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, status, 0);
  while (drain(0)) {
  }
  return out;
}

}  // namespace crash_detail

// Runs the loop; every failed check is a test failure naming the cycle.
inline void run_crash_loop(const CrashLoopOptions& o) {
  TempDir tmp;
  const std::string dir = tmp / "db";
  const std::uint64_t seed = test_seed();
  std::mt19937_64 rng(seed);
  SCOPED_TRACE(fmt::format("{} durability, seed {} (QDB_TEST_SEED replays it)", durability_name(o.mode), seed));
  std::uint64_t max_acked = 0, max_released = 0, total_frames = 0;
  int cuts = 0;
  for (int cycle = 0; cycle < o.cycles; ++cycle) {
    SCOPED_TRACE(fmt::format("cycle {}", cycle));
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const std::uint64_t child_seed = rng();
    const auto life = o.min_life + std::chrono::microseconds(rng() % static_cast<std::uint64_t>(
                                                                  (o.max_life - o.min_life).count() + 1));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      crash_detail::child(dir, o, fds[1], child_seed, max_released);
    }
    ::close(fds[1]);
    int status = 0;
    // Every other child dies at a moment counted from its fork, so some kills
    // land inside recovery; the rest live counted from their first commit.
    const auto reports = crash_detail::kill_at(pid, fds[0], life, cycle % 2 == 1, &status);
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child stopped by itself (" << (WIFEXITED(status) ? WEXITSTATUS(status) : -1)
        << "): 2 its open failed, 3 a commit failed";
    for (const CrashReport& r : reports) {
      if (r.kind == CrashReport::Ack) max_acked = std::max(max_acked, r.lsn);
      if (r.kind == CrashReport::Released) max_released = std::max(max_released, r.lsn);
    }
    auto log = crash_detail::open_log(dir, o.mode, max_released);
    ASSERT_TRUE(log) << log.error().to_string();
    std::vector<std::uint64_t> lsns;
    auto walked = (*log)->replay(0, [&](const DecodedFrame& f) -> Result<> {
      if (!frame_is_workload(f)) return Unexpected(EngineError::corrupt(fmt::format("frame {} was torn", f.lsn)));
      lsns.push_back(f.lsn);
      return {};
    });
    ASSERT_TRUE(walked) << walked.error().to_string();
    for (std::size_t i = 1; i < lsns.size(); ++i) ASSERT_EQ(lsns[i], lsns[i - 1] + 1) << "a hole after " << lsns[i - 1];
    const std::uint64_t first = lsns.empty() ? (*log)->next_lsn() : lsns.front();
    const std::uint64_t last = (*log)->next_lsn() - 1;
    // Nothing is missing at the start that was not released.
    ASSERT_LE(first, max_released + 1) << "frames before " << first << " were lost";
    if (o.mode != Durability::Buffered) {
      ASSERT_LE(max_acked, last) << "acknowledged commits up to " << max_acked << " but the log ends at " << last;
    }
    total_frames = last;
    if ((*log)->recovered_cut()) ++cuts;
  }
  std::printf("%s: %d kills, %llu frames, %d torn tails cut\n", durability_name(o.mode), o.cycles,
              static_cast<unsigned long long>(total_frames), cuts);
  // The loop must really have committed between its kills (slow builds and a
  // busy machine leave the children little time, so no more is asked).
  EXPECT_GT(total_frames, 0u);
}

}  // namespace qdb::testing
