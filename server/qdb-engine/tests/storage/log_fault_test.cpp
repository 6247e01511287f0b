// Injected faults: a failed sync stops the log for good, a full disk fails
// one commit and nothing else, and a run of appends, seals, releases,
// compactions and a reset is interrupted at every file operation, by a crash
// that drops what was not synced and by a single failing operation, in each
// durability mode. After each, the log must open, hold a gapless run of
// frames each exactly as committed, and keep every acknowledged commit.
#include <array>
#include <atomic>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "log_test_util.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::frame_for;
using testing::open_log;

constexpr std::array kModes = {Durability::Sync, Durability::Group, Durability::Buffered};

// Frames here overwrite a few properties again and again, so sealed
// segments fill with stale Set records for compaction to drop.
std::vector<Mutation> churn_frame(std::uint64_t lsn) {
  return {testing::set_node(lsn % 3, 1, Value::string(std::string(40 + lsn % 7, static_cast<char>('a' + lsn % 26)))),
          testing::set_node(lsn % 3, 2, Value::integer(static_cast<std::int64_t>(lsn)))};
}

// Whether a frame read back is the one committed under its LSN, or that
// frame with some of its Set records dropped by a compaction.
bool is_committed(const DecodedFrame& f) {
  const auto expected = churn_frame(f.lsn);
  std::size_t i = 0;
  for (const auto& r : f.records) {
    while (i < expected.size() && !(expected[i] == r.mutation)) ++i;
    if (i == expected.size()) return false;
    ++i;
  }
  return true;
}

// The scripted run and what it may have lost.
struct ScriptRun {
  std::vector<std::uint64_t> acked;  // commits acknowledged as durable
  std::uint64_t released = 0;        // LSNs up to here may be gone legitimately
  bool finished = false;
  bool compacted = false;          // a segment was rewritten
  std::uint64_t freed = 0;         // bytes the floor released
};

ScriptRun run_script(const std::shared_ptr<FileSystem>& fs, Durability d) {
  ScriptRun run;
  auto opened = CommitLog::recover(fs, "/db", d);
  if (!opened) return run;
  CommitLog& log = **opened;
  testing::MapKeyDirectory props;
  auto commit = [&]() {
    const std::uint64_t lsn = log.next_lsn();
    const auto ms = churn_frame(lsn);
    auto locs = log.append(ms);
    if (!locs) return false;
    props.install(ms, *locs);
    if (d == Durability::Group && !log.watermark()->make_durable(lsn)) return false;
    if (d != Durability::Buffered) run.acked.push_back(lsn);
    return true;
  };
  bool ok = true;
  auto step = [&](auto&& f) { ok = f() && ok; };
  for (int i = 0; i < 4; ++i) step(commit);
  step([&] { return log.seal_active().has_value(); });
  for (int i = 0; i < 4; ++i) step(commit);
  step([&] { return log.seal_active().has_value(); });
  for (int i = 0; i < 4; ++i) step(commit);
  step([&] { return log.seal_active().has_value(); });
  step([&] {
    auto c = log.compact_one(1, 0, props);
    if (c && *c) {
      props.relocate((*c)->relocations);
      run.compacted = true;
    }
    return c.has_value();
  });
  step(commit);
  step([&] {
    run.released = std::max<std::uint64_t>(run.released, 4);
    auto freed = log.write_floor(4);
    run.freed = freed.value_or(0);
    return freed.has_value();
  });
  step(commit);
  if (d == Durability::Buffered) step([&] { return log.sync_active().has_value(); });
  step([&] {
    // Once a reset is under way the whole earlier log may go.
    run.released = log.next_lsn() - 1;
    return log.reset(log.next_lsn()).has_value();
  });
  for (int i = 0; i < 2; ++i) step(commit);
  run.finished = ok;
  return run;
}

// Opens what the run left and checks it; then the log must take new frames.
void check_reopen(const std::shared_ptr<FileSystem>& fs, Durability d, const ScriptRun& run) {
  // The base a released or reset log relies on holds what it released.
  const LogBase base{run.released, {}};
  auto log = CommitLog::recover(fs, "/db", d, base);
  ASSERT_TRUE(log) << log.error().to_string() << " in " << ::testing::PrintToString(testing::sorted_names(*fs, "/db"));
  std::vector<std::uint64_t> lsns;
  ASSERT_TRUE((*log)->replay(0, [&](const DecodedFrame& f) -> Result<> {
    EXPECT_TRUE(is_committed(f)) << "frame " << f.lsn << " is not what was committed";
    lsns.push_back(f.lsn);
    return {};
  }));
  for (std::size_t i = 1; i < lsns.size(); ++i) EXPECT_EQ(lsns[i], lsns[i - 1] + 1) << "a hole after " << lsns[i - 1];
  for (std::uint64_t a : run.acked) {
    if (a <= run.released) continue;
    EXPECT_TRUE(std::find(lsns.begin(), lsns.end(), a) != lsns.end()) << "acknowledged commit " << a << " was lost";
  }
  const std::uint64_t next = (*log)->next_lsn();
  ASSERT_TRUE((*log)->append(churn_frame(next)));
  log->reset();
  auto again = CommitLog::recover(fs, "/db", d, base);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ((*again)->next_lsn(), next + 1);
}

TEST(LogFaults, TheScriptRunsCleanly) {
  for (Durability d : kModes) {
    SCOPED_TRACE(durability_name(d));
    auto fs = std::make_shared<FaultFileSystem>();
    const ScriptRun run = run_script(fs, d);
    EXPECT_TRUE(run.finished);
    EXPECT_TRUE(run.compacted);
    EXPECT_GT(run.freed, 0u);
    check_reopen(fs, d, run);
  }
}

TEST(LogFaults, FailedSyncStopsTheLog) {
  struct Case {
    const char* what;
    Durability mode;
    std::function<Result<>(CommitLog&)> failing;  // the call that meets the failed sync
  };
  const Case cases[] = {
      {"sync-mode append", Durability::Sync,
       [](CommitLog& l) -> Result<> {
         QDB_TRY(l.append(frame_for(l.next_lsn())));
         return {};
       }},
      {"group commit", Durability::Group,
       [](CommitLog& l) -> Result<> {
         QDB_TRY(l.append(frame_for(l.next_lsn())));
         return l.watermark()->make_durable(l.next_lsn() - 1);
       }},
      {"periodic sync", Durability::Buffered,
       [](CommitLog& l) -> Result<> {
         QDB_TRY(l.append(frame_for(l.next_lsn())));
         return l.sync_active();
       }},
      {"seal", Durability::Buffered,
       [](CommitLog& l) -> Result<> {
         QDB_TRY(l.append(frame_for(l.next_lsn())));
         return l.seal_active();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto fs = std::make_shared<FaultFileSystem>();
    auto log = open_log(fs, "/db", c.mode);
    testing::append_workload(*log, 3);
    ASSERT_TRUE(log->watermark()->make_durable(3));
    fs->add_fault(Fault::on(FsOp::Sync).with_error(EIO));
    auto failed = c.failing(*log);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), EngineError::Kind::Io) << failed.error().to_string();
    ASSERT_TRUE(log->watermark()->sync_error());
    EXPECT_EQ(*log->watermark()->sync_error(), "/db/wal.log: Input/output error (os error 5)");
    EXPECT_TRUE(log->watermark()->poisoned());
    // Every sync from here on would succeed; none is allowed to count.
    const std::string refused =
        "io error: commit-log sync failed; durability is indeterminate until reopen: /db/wal.log: Input/output "
        "error (os error 5)";
    EXPECT_EQ(log->append(frame_for(log->next_lsn())).error().to_string(), refused);
    EXPECT_EQ(log->watermark()->make_durable(1).error().to_string(), refused);
    EXPECT_EQ(log->watermark()->check_healthy().error().to_string(), refused);
    EXPECT_FALSE(log->seal_active());
    EXPECT_FALSE(log->reset(log->next_lsn()));
    // Reads of what was written still work, and a reopen clears the poison.
    log.reset();
    auto again = open_log(fs, "/db", c.mode);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->watermark()->sync_error());
    EXPECT_TRUE(again->append(frame_for(again->next_lsn())));
  }
}

TEST(LogFaults, FailedGroupSyncFailsEveryCommitterOfTheGroup) {
  // The sync itself fails, or the write of the frames queued for it, whole
  // or torn: every committer it covered fails alike.
  struct Case {
    const char* what;
    Fault fault;
  };
  const Case cases[] = {
      {"failed sync", Fault::on(FsOp::Sync).with_error(EIO)},
      {"failed write of the queued frames", Fault::on(FsOp::Write).with_error(EIO)},
      {"torn write of the queued frames", Fault::on(FsOp::Write).with_error(EIO).torn()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto fs = std::make_shared<FaultFileSystem>();
    auto log = open_log(fs, "/db", Durability::Group);
    const auto w = log->watermark();
    std::mutex writer;
    // Eight committers write their frames first, then all wait for one sync.
    auto round = [&](int committers) {
      std::latch written(committers);
      std::atomic<int> acknowledged{0}, failed{0};
      std::vector<std::jthread> threads;
      for (int t = 0; t < committers; ++t) {
        threads.emplace_back([&] {
          std::optional<std::uint64_t> lsn;
          {
            std::lock_guard lock(writer);
            if (log->append(frame_for(log->next_lsn()))) lsn = log->next_lsn() - 1;
          }
          written.arrive_and_wait();
          if (lsn && w->make_durable(*lsn)) {
            acknowledged.fetch_add(1);
          } else {
            failed.fetch_add(1);
          }
        });
      }
      threads.clear();
      return std::pair(acknowledged.load(), failed.load());
    };
    // A healthy round first, so the next leader waits for a group of them.
    EXPECT_EQ(round(8), std::pair(8, 0));
    ASSERT_EQ(w->durable_lsn(), 8u);
    // One failure: the operations after it would succeed, but none may count.
    fs->add_fault(c.fault);
    EXPECT_EQ(round(8), std::pair(0, 8));
    EXPECT_EQ(w->durable_lsn(), 8u);
    ASSERT_TRUE(w->sync_error());
    EXPECT_EQ(*w->sync_error(), "/db/wal.log: Input/output error (os error 5)");
    EXPECT_TRUE(w->poisoned());
    EXPECT_EQ(log->append(frame_for(log->next_lsn())).error().to_string(),
              "io error: commit-log sync failed; durability is indeterminate until reopen: /db/wal.log: Input/output "
              "error (os error 5)");
    auto again = (log.reset(), open_log(fs, "/db", Durability::Group));
    const auto lsns = testing::workload_lsns(*again);
    if (c.fault.op == FsOp::Sync) {
      EXPECT_EQ(lsns, testing::iota_lsns(1, 16));  // the frames are there; only their durability was unknown
    } else {
      // What the failed write left is cut; the acknowledged frames stay.
      ASSERT_GE(lsns.size(), 8u);
      EXPECT_EQ(std::vector(lsns.begin(), lsns.begin() + 8), testing::iota_lsns(1, 8));
    }
  }
}

TEST(LogFaults, FullDiskFailsOneCommitCleanly) {
  for (bool torn : {false, true}) {
    SCOPED_TRACE(torn ? "half the frame landed" : "nothing landed");
    auto fs = std::make_shared<FaultFileSystem>();
    auto log = open_log(fs, "/db", Durability::Sync);
    std::vector<MutationLoc> first = *log->append(frame_for(1));
    const std::uint64_t size = log->active_size();
    Fault f = Fault::on(FsOp::Write).with_error(ENOSPC);
    if (torn) f.torn();
    fs->add_fault(f);
    auto failed = log->append(frame_for(2));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(is_os_error(failed.error(), ENOSPC));
    EXPECT_FALSE(log->watermark()->sync_error());  // not a durability failure
    EXPECT_EQ(*fs->file_size("/db/wal.log"), size);  // cut back to the last frame
    EXPECT_EQ(log->next_lsn(), 2u);
    EXPECT_EQ(*log->read_record_at(first[1]), frame_for(1)[1]);
    ASSERT_TRUE(log->append(frame_for(2)));  // space again
    log.reset();
    auto again = open_log(fs, "/db", Durability::Sync);
    EXPECT_EQ(testing::workload_lsns(*again), testing::iota_lsns(1, 2));
    EXPECT_FALSE(again->recovered_cut());
  }
}

TEST(LogFaults, AFailedWriteThatCannotBeCutBackStopsTheLog) {
  auto fs = std::make_shared<FaultFileSystem>();
  auto log = open_log(fs, "/db", Durability::Sync);
  ASSERT_TRUE(log->append(frame_for(1)));
  fs->add_fault(Fault::on(FsOp::Write).with_error(EIO).torn());
  fs->add_fault(Fault::on(FsOp::Truncate).with_error(EIO));
  EXPECT_FALSE(log->append(frame_for(2)));
  EXPECT_FALSE(log->has_active_file());
  EXPECT_TRUE(log->watermark()->sync_error());
  EXPECT_FALSE(log->append(frame_for(2)));
  log.reset();
  // The half frame is a torn tail: cut at the next open.
  auto again = open_log(fs, "/db", Durability::Sync);
  EXPECT_EQ(testing::workload_lsns(*again), testing::iota_lsns(1, 1));
  EXPECT_TRUE(again->recovered_cut());
}

// How many operations of each kind the script makes.
std::array<std::uint64_t, kFsOpCount> script_ops(Durability d) {
  auto fs = std::make_shared<FaultFileSystem>();
  (void)run_script(fs, d);
  std::array<std::uint64_t, kFsOpCount> ops{};
  for (std::size_t t = 0; t < kFsOpCount; ++t) ops[t] = fs->count(static_cast<FsOp>(t));
  return ops;
}

TEST(LogFaults, CrashAtEveryStep) {
  for (Durability d : kModes) {
    bool finished = false;
    std::uint64_t k = 0;
    for (; !finished; ++k) {
      SCOPED_TRACE(fmt::format("{}: crash after {} operations", durability_name(d), k));
      auto fs = std::make_shared<FaultFileSystem>();
      fs->die_after(k);
      const ScriptRun run = run_script(fs, d);
      finished = !fs->dead();
      fs->crash();
      check_reopen(fs, d, run);
      if (::testing::Test::HasFailure()) return;
      ASSERT_LT(k, 5000u);
    }
    EXPECT_GT(k, 100u) << durability_name(d);  // the run really was cut at each of its many steps
  }
}

TEST(LogFaults, EveryOperationFailingOnce) {
  for (Durability d : kModes) {
    const auto ops = script_ops(d);
    for (std::size_t t = 0; t < kFsOpCount; ++t) {
      const auto op = static_cast<FsOp>(t);
      for (std::uint64_t n = 1; n <= ops[t]; ++n) {
        for (int variant = 0; variant < (op == FsOp::Write ? 2 : 1); ++variant) {
          for (bool crash : {false, true}) {
            SCOPED_TRACE(fmt::format("{}: {} #{}{}{}", durability_name(d), fs_op_name(op), n,
                                     variant == 1 ? " torn by a full disk" : "", crash ? ", then a crash" : ""));
            auto fs = std::make_shared<FaultFileSystem>();
            Fault f = Fault::on(op, n);
            if (variant == 1) f.with_error(ENOSPC).torn();
            fs->add_fault(f);
            const ScriptRun run = run_script(fs, d);
            fs->clear_faults();
            if (crash) fs->crash();
            check_reopen(fs, d, run);
            if (::testing::Test::HasFailure()) return;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace qdb
