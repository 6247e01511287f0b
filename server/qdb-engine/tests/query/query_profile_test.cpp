// The PROFILE record: entries, counters and the thread state around them.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <thread>

#include "query/profile/query_profile.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

// Counts gather on the installed profile until profile_record_operator moves them into a new
// entry, so whatever is counted between two records belongs to the later one. Here two candidates
// and one materialised row go to entry 0, and the single materialised row counted after it goes to
// entry 1.
TEST(QueryProfile, RecordsOneEntryPerClause) {
  StatementProfile statement;
  const ProfileRef p = statement.profile();
  // Reading the flag also clears it: the new StatementProfile leaves it set, the first take gets
  // true and the second gets false.
  EXPECT_TRUE(take_profile_top_level_pending());
  EXPECT_FALSE(take_profile_top_level_pending());

  profile_count_candidate();
  profile_count_candidate();
  profile_count_materialised();
  // The first line becomes the entry's op. The rest become its details, with blanks and tabs at
  // both ends trimmed.
  profile_record_operator({"Match: NodeByLabelScan(:Person)", "  filter n.age > 3  ", "\tlimit"}, 7, 1, 500);
  // The next clause starts from zero.
  profile_count_materialised();
  // With no lines to take a name from, op falls back to "Operator".
  profile_record_operator({}, 0, 0, 0);

  const auto entries = p->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].op, "Match: NodeByLabelScan(:Person)");
  EXPECT_EQ(entries[0].details, (std::vector<std::string>{"filter n.age > 3", "limit"}));
  EXPECT_EQ(entries[0].rows, 7u);
  EXPECT_EQ(entries[0].candidates, 2u);
  EXPECT_EQ(entries[0].materialised, 1u);
  EXPECT_EQ(entries[0].elapsed_seconds, 1u);
  EXPECT_EQ(entries[0].elapsed_nanos, 500u);
  EXPECT_EQ(entries[1].op, "Operator");
  EXPECT_TRUE(entries[1].details.empty());
  EXPECT_EQ(entries[1].candidates, 0u);
  EXPECT_EQ(entries[1].materialised, 1u);
}

TEST(QueryProfile, NothingWithoutAProfile) {
  ASSERT_EQ(current_query_profile(), nullptr);
  profile_count_candidate();
  // With no profile installed, counts and records are dropped, not held back for the next
  // statement's profile.
  profile_record_operator({"Match"}, 1, 0, 0);
  StatementProfile statement;
  EXPECT_EQ(statement.profile()->candidates.load(), 0u);
  EXPECT_TRUE(statement.profile()->entries().empty());
}

TEST(QueryProfile, CurrentNeedsProfilingActive) {
  auto p = std::make_shared<QueryProfile>();
  // The install hands back the profile it replaced, and the caller must return it through
  // swap_query_profile. The use count of 1 at the end shows that the thread has let go of its own
  // reference.
  ProfileRef previous = install_query_profile(p);
  EXPECT_FALSE(profiling_active());
  EXPECT_EQ(current_query_profile(), nullptr);
  // Counting goes by the installed profile alone.
  profile_count_candidate();
  EXPECT_EQ(p->candidates.load(), 1u);
  set_profiling_active(true);
  EXPECT_EQ(current_query_profile(), p);
  set_profiling_active(false);
  swap_query_profile(std::move(previous));
  EXPECT_EQ(p.use_count(), 1);
}

TEST(QueryProfile, NestedInstallsRestoreTheOuterState) {
  StatementProfile outer;
  {
    auto inner = std::make_shared<QueryProfile>();
    try {
      ProfileInstall install(inner);
      ParallelWorkerFlag flag;
      EXPECT_EQ(current_query_profile(), inner);
      EXPECT_TRUE(in_parallel_worker());
      // The throw leaves both guards by unwinding, so their destructors alone must bring back the
      // outer profile and clear the worker flag.
      throw std::runtime_error("work failed");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_FALSE(in_parallel_worker());
  EXPECT_TRUE(profiling_active());
  EXPECT_EQ(current_query_profile(), outer.profile());
}

TEST(QueryProfile, StatementScopeEndsProfiling) {
  {
    StatementProfile statement;
    EXPECT_TRUE(profiling_active());
  }
  EXPECT_FALSE(profiling_active());
  EXPECT_EQ(current_query_profile(), nullptr);
}

TEST(QueryProfile, ChunkRunsUnderTheInheritedProfile) {
  StatementProfile statement;
  const ProfileRef inherited = statement.profile();
  // A new thread has no profile of its own. The chunk runner installs the inherited one and the
  // worker flag for the length of the call, then takes both away again.
  std::thread worker([&] {
    EXPECT_EQ(run_chunk_with_profile(inherited, [] {
                profile_count_candidate();
                return in_parallel_worker() && current_query_profile() != nullptr;
              }),
              true);
    EXPECT_FALSE(in_parallel_worker());
    EXPECT_FALSE(profiling_active());
    // A null profile still runs the chunk and returns its result.
    EXPECT_EQ(run_chunk_with_profile(nullptr, [] { return current_query_profile() == nullptr; }), true);
  });
  worker.join();
  // The worker counted on the shared profile, so a record made on the statement's thread after the
  // join picks up that one candidate.
  profile_record_operator({"Call"}, 0, 0, 0);
  EXPECT_EQ(inherited->entries().at(0).candidates, 1u);
}

TEST(QueryProfile, RandomDrawsStayBelowOneAndDifferByThread) {
  for (int i = 0; i < 100'000; ++i) {
    const double r = next_random_unit();
    ASSERT_GE(r, 0.0);
    ASSERT_LT(r, 1.0);
  }
  std::vector<std::uint64_t> a(4);
  std::vector<std::uint64_t> b(4);
  std::thread ta([&] {
    for (auto& x : a) x = next_random();
  });
  std::thread tb([&] {
    for (auto& x : b) x = next_random();
  });
  ta.join();
  tb.join();
  // Two threads that began from the same generator state would draw the same four numbers.
  EXPECT_NE(a, b);
  EXPECT_EQ(std::set<std::uint64_t>(a.begin(), a.end()).size(), 4u);
}

}  // namespace
}  // namespace qdb
