// Publishing is interrupted at every file operation, by a crash (the process
// dies and unsynced data is lost) or by a single failing operation; reopening
// must find generation 3 or 4 whole, never a mix, never an error, and a
// publish that reported success must survive.
#include <array>
#include <set>

#include <gtest/gtest.h>

#include "page_crash_scenario.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::CrashScenario;

TEST(PageCrash, ScenarioPublishesCleanly) {
  CrashScenario sc;
  auto s = sc.open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(sc.publish(*s));
  EXPECT_EQ(sc.check(*s), 4u);
  EXPECT_EQ(*list_numbered_files(*sc.fs, "/db"), (std::vector<std::uint64_t>{2, 3, 4}));
  EXPECT_TRUE(is_os_error(sc.fs->file_size("/db/packs/000001.pack").error(), ENOENT));  // the dropped store's pack
}

TEST(PageCrash, CrashAtEveryStepOfPublishing) {
  bool finished = false;
  std::set<std::uint64_t> seen;
  std::uint64_t steps = 0;
  for (std::uint64_t k = 0; !finished; ++k) {
    SCOPED_TRACE("crash after " + std::to_string(k) + " operations");
    CrashScenario sc;
    auto s = sc.open();
    ASSERT_TRUE(s);
    sc.fs->die_after(k);
    const bool ok = sc.publish(*s);
    s.reset();
    const bool died = sc.fs->dead();
    EXPECT_TRUE(died || ok);
    sc.fs->crash();
    auto again = sc.open();
    ASSERT_TRUE(again);
    const std::uint64_t gen = sc.check(*again);
    seen.insert(gen);
    if (ok) {
      EXPECT_EQ(gen, 4u) << "an acknowledged publish was lost";
    }
    sc.follow_up(*again, gen);
    finished = !died;  // the publish ran to its end before its budget did
    steps = k;
    ASSERT_LT(k, 1000u);
  }
  EXPECT_EQ(seen, (std::set<std::uint64_t>{3, 4}));
  EXPECT_GT(steps, 30u);  // the publish really was cut at each of its many steps
}

TEST(PageCrash, EveryOperationFailingOnce) {
  // How many operations of each kind the publish makes.
  std::array<std::uint64_t, kFsOpCount> ops{};
  {
    CrashScenario sc;
    auto s = sc.open();
    std::array<std::uint64_t, kFsOpCount> before{};
    for (std::size_t t = 0; t < kFsOpCount; ++t) before[t] = sc.fs->count(static_cast<FsOp>(t));
    ASSERT_TRUE(sc.publish(*s));
    for (std::size_t t = 0; t < kFsOpCount; ++t) ops[t] = sc.fs->count(static_cast<FsOp>(t)) - before[t];
  }
  for (std::size_t t = 0; t < kFsOpCount; ++t) {
    const auto op = static_cast<FsOp>(t);
    for (std::uint64_t n = 1; n <= ops[t]; ++n) {
      for (int variant = 0; variant < (op == FsOp::Write ? 3 : 1); ++variant) {
        SCOPED_TRACE(fmt::format("{} #{} variant {}", fs_op_name(op), n, variant));
        CrashScenario sc;
        auto s = sc.open();
        Fault f = Fault::on(op, n);
        if (variant == 1) f.with_error(ENOSPC);
        if (variant == 2) f.with_error(ENOSPC).torn();
        sc.fs->add_fault(f);
        const bool ok = sc.publish(*s);
        if (!ok && s->write_failed()) {
          EXPECT_FALSE(s->begin_flush(5)) << "writes after a failed sync";
        }
        s.reset();
        auto again = sc.open();  // no crash: what the failed publish left behind
        ASSERT_TRUE(again);
        const std::uint64_t gen = sc.check(*again);
        if (ok) {
          EXPECT_EQ(gen, 4u);
        }
        again.reset();
        sc.fs->crash();
        auto after_crash = sc.open();
        ASSERT_TRUE(after_crash);
        const std::uint64_t crashed_gen = sc.check(*after_crash);
        if (ok) {
          EXPECT_EQ(crashed_gen, 4u);
        }
        sc.follow_up(*after_crash, crashed_gen);
      }
    }
  }
}

TEST(PageCrash, RetryInTheSameProcessAfterAFailedWrite) {
  for (const char* path : {"packs", "MANIFEST", "CURRENT.tmp"}) {
    SCOPED_TRACE(path);
    CrashScenario sc;
    auto s = sc.open();
    sc.fs->add_fault(Fault::on(FsOp::Write).with_error(ENOSPC).on_path(path));
    EXPECT_FALSE(sc.publish(*s));
    EXPECT_FALSE(s->write_failed());
    ASSERT_TRUE(sc.publish(*s));  // space again: the retry must succeed
    EXPECT_EQ(sc.check(*s), 4u);
    s.reset();
    sc.fs->crash();
    auto again = sc.open();
    EXPECT_EQ(sc.check(*again), 4u);
  }
}

}  // namespace
}  // namespace qdb
