// A flush interrupted at every file operation, by a crash (the process dies,
// unsynced bytes are lost) or by one failing operation: the reopened graph
// holds the last published generation whole, which is either the state
// before the flush or the flushed one, and the delta that was being flushed,
// applied again, gives the flushed state. (Compaction after the install may
// publish one generation more, with the same contents.) A flush that failed after its
// generation was installed leaves the graph refusing to flush until reopen.
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <vector>

#include "flush_test_util.h"
#include "paged_graph_test_util.h"

namespace qdb::testing {
namespace QDB_FILE_LOCAL {

constexpr std::uint32_t kPackPages = 8;  // many small packs, so compaction has work

std::vector<Mutation> base_state() {
  std::vector<Mutation> ms = {Mutation::DefineLabel{"L"}, Mutation::DefineRelType{"T"}, Mutation::DefinePropKey{"k"}};
  for (std::uint64_t n = 0; n < 2000; ++n) {
    ms.push_back(Mutation::CreateNode{NodeId{n * 5}});
    ms.push_back(Mutation::SetNodeProp{NodeId{n * 5}, PropKeyId{0}, Value::integer(static_cast<std::int64_t>(n))});
  }
  for (std::uint64_t r = 0; r < 1500; ++r) {
    ms.push_back(Mutation::CreateRel{RelId{r}, RelTypeId{0}, NodeId{(r % 2000) * 5}, NodeId{((r * 7) % 2000) * 5}});
  }
  return ms;
}

// What the flush under test writes: every kind of change, over many chunks.
std::vector<Mutation> delta() {
  std::vector<Mutation> ms = {Mutation::DefinePropKey{"big"}};
  for (std::uint64_t n = 0; n < 2000; n += 3) {
    ms.push_back(Mutation::SetNodeProp{NodeId{n * 5}, PropKeyId{0}, Value::string("v" + std::to_string(n))});
    ms.push_back(Mutation::AddLabel{NodeId{n * 5}, LabelId{0}});
  }
  ms.push_back(Mutation::SetNodeProp{NodeId{10}, PropKeyId{1}, Value::string(std::string(9000, 'b'))});
  for (std::uint64_t r = 0; r < 1500; r += 10) ms.push_back(Mutation::DeleteRel{RelId{r}});
  for (std::uint64_t n = 20000; n < 20300; ++n) ms.push_back(Mutation::CreateNode{NodeId{n}});
  return ms;
}

void apply_all(PagedGraph& g, const std::vector<Mutation>& ms) {
  auto r = g.apply_batch(ms);
  ASSERT_TRUE(r) << r.error().to_string();
}

struct Scenario {
  GraphHarness h{kPackPages};
  GraphDump before, after;

  Scenario() {
    apply_all(*h.graph, base_state());
    EXPECT_TRUE(h.graph->flush(std::nullopt, {}));
    before = must_dump(*h.graph);
    apply_all(*h.graph, delta());
    after = must_dump(*h.graph);
  }

  void reopen_after(bool crash) {
    h.graph.reset();
    h.harness.reopen(crash);
    h.reopen();
  }

  // The reopened graph holds one state whole; from the old one, the delta
  // applied again flushes into the new one. Returns the generation found.
  std::uint64_t check_reopened() {
    const std::uint64_t gen = h.harness.store->reader().generation->manifest.generation;
    const GraphDump found = must_dump(*h.graph);
    if (gen == 1) {
      EXPECT_EQ(found, before);
      apply_all(*h.graph, delta());
      auto again = h.graph->flush(std::nullopt, {});
      EXPECT_TRUE(again) << again.error().to_string();
      reopen_after(false);
    } else {
      EXPECT_EQ(found, after);
    }
    EXPECT_EQ(must_dump(*h.graph), after);
    return gen;
  }
};

TEST(PagedFlushCrash, CrashAtEveryOperationOfAFlush) {
  std::set<std::uint64_t> seen;
  bool finished = false;
  std::uint64_t k = 0;
  for (; !finished; k += 1 + k / 16) {
    SCOPED_TRACE("crash after " + std::to_string(k) + " operations");
    Scenario sc;
    sc.h.harness.fs->die_after(k);
    ASSERT_TRUE(sc.h.graph->start_flush(std::nullopt, {}, k % 2 == 0));
    const bool ok = sc.h.graph->poll_flush({}).has_value();
    finished = !sc.h.harness.fs->dead();
    sc.reopen_after(true);
    const std::uint64_t gen = sc.check_reopened();
    if (ok) {
      EXPECT_GE(gen, 2u) << "an acknowledged flush was lost";
    }
    seen.insert(std::min<std::uint64_t>(gen, 2));  // compaction may publish one more
    ASSERT_LT(k, 5000u);
  }
  EXPECT_EQ(seen, (std::set<std::uint64_t>{1, 2}));
  EXPECT_GT(k, 40u);  // the flush really was cut at many steps
}

TEST(PagedFlushCrash, EveryOperationFailingOnce) {
  // How many operations of each kind a flush makes.
  std::array<std::uint64_t, kFsOpCount> ops{};
  {
    Scenario sc;
    std::array<std::uint64_t, kFsOpCount> start{};
    for (std::size_t op = 0; op < kFsOpCount; ++op) start[op] = sc.h.harness.fs->count(static_cast<FsOp>(op));
    ASSERT_TRUE(sc.h.graph->flush(std::nullopt, {}));
    for (std::size_t op = 0; op < kFsOpCount; ++op) ops[op] = sc.h.harness.fs->count(static_cast<FsOp>(op)) - start[op];
  }
  ASSERT_GT(ops[static_cast<std::size_t>(FsOp::Write)], 10u);
  std::uint64_t failures = 0, after_commit = 0;
  for (std::size_t op = 0; op < kFsOpCount; ++op) {
    for (std::uint64_t nth = 1; nth <= ops[op]; nth += 1 + nth / 8) {
      SCOPED_TRACE(std::string(fs_op_name(static_cast<FsOp>(op))) + " " + std::to_string(nth));
      Scenario sc;
      sc.h.harness.fs->add_fault(Fault::on(static_cast<FsOp>(op), nth));
      auto r = sc.h.graph->flush(std::nullopt, {});
      const std::uint64_t gen = sc.h.harness.store->reader().generation->manifest.generation;
      if (!r) {
        ++failures;
        // Nothing committed is lost in memory, whatever failed.
        EXPECT_EQ(must_dump(*sc.h.graph), sc.after);
        if (gen >= 2) {
          // Installed, then failed: either compaction failed (everything
          // went back, and the graph refuses to flush until reopened) or
          // collection did (the delta is published and gone).
          if (sc.h.graph->reopen_required()) {
            ++after_commit;
            EXPECT_GT(sc.h.graph->delta_bytes(), 0u);
            auto refused = sc.h.graph->start_flush(std::nullopt, {}, false);
            EXPECT_FALSE(refused);
          } else {
            EXPECT_EQ(sc.h.graph->delta_bytes(), 0u);
          }
        } else {
          EXPECT_FALSE(sc.h.graph->reopen_required());
        }
      }
      sc.reopen_after(false);
      sc.check_reopened();
    }
  }
  EXPECT_GT(failures, 20u);
  EXPECT_GT(after_commit, 0u);  // compaction after the install was reached and failed
}

}  // namespace
}  // namespace qdb::testing
