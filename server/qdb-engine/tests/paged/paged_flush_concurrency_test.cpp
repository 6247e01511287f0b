// Readers during a background flush: while the flush thread writes the
// frozen delta, reader threads see one consistent state, the same before,
// during and after the install. Run under TSan as well.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "flush_test_util.h"
#include "paged_graph_test_util.h"

namespace qdb::testing {
namespace QDB_FILE_LOCAL {

TEST(PagedFlushConcurrency, ReadersSeeOneStateWhileAFlushRuns) {
  GraphHarness h;
  PagedGraph& g = *h.graph;
  g.set_flush_threads(4);  // the property pass fans out too
  std::vector<Mutation> ms = {Mutation::DefineLabel{"L"}, Mutation::DefineRelType{"T"}, Mutation::DefinePropKey{"k"}};
  for (std::uint64_t n = 0; n < 40000; ++n) {
    ms.push_back(Mutation::CreateNode{NodeId{n}});
    if (n % 2 == 0) ms.push_back(Mutation::AddLabel{NodeId{n}, LabelId{0}});
    ms.push_back(Mutation::SetNodeProp{NodeId{n}, PropKeyId{0}, Value::integer(static_cast<std::int64_t>(n))});
  }
  for (std::uint64_t r = 0; r < 20000; ++r) {
    ms.push_back(Mutation::CreateRel{RelId{r}, RelTypeId{0}, NodeId{r}, NodeId{(r * 31) % 40000}});
  }
  ASSERT_TRUE(g.apply_batch(ms));
  const GraphDump expected = must_dump(g);

  ASSERT_TRUE(g.start_flush(std::nullopt, {}, true));
  std::atomic<int> mismatches{0};
  std::atomic<int> reads{0};
  std::vector<std::jthread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      for (int round = 0; round < 2; ++round) {
        auto d = dump_graph(g);
        if (!d || *d != expected) ++mismatches;
        ++reads;
        // Point reads between the whole dumps.
        for (std::uint64_t n = static_cast<std::uint64_t>(t); n < 40000; n += 997) {
          auto v = g.property_value(EntityKind::Node, n, 0);
          if (!v || !*v || (*v)->debug_string() != Value::integer(static_cast<std::int64_t>(n)).debug_string()) {
            ++mismatches;
          }
        }
      }
    });
  }
  readers.clear();  // joins
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(reads.load(), 6);
  auto stats = g.poll_flush({});
  ASSERT_TRUE(stats) << stats.error().to_string();
  ASSERT_TRUE(*stats);
  EXPECT_EQ(must_dump(g), expected);
}

}  // namespace
}  // namespace qdb::testing
