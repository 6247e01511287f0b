// The pending-size figure of an index tree handed to a graph flush: the
// taken delta counts until the flush ends; a failure merges it back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "paged_graph_test_util.h"

namespace qdb::testing {
namespace QDB_FILE_LOCAL {

TEST(IndexTreePending, FigureFollowsTheFlushOfItsDelta) {
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failed flush" : "successful flush");
    GraphHarness h;
    IndexTreeStore empty;
    IndexTreeStore slot{IndexTree("t", TreeKeyOrder::Bytewise)};
    std::vector<FlushableStore*> stores = {&empty, &slot};
    ASSERT_TRUE(slot.tree()->insert(key_bytes(std::string(10, 'a'))));
    ASSERT_TRUE(slot.tree()->insert(key_bytes(std::string(20, 'b'))));
    EXPECT_EQ(slot.delta_bytes(), 126u);
    if (fail) h.harness.fs->add_fault(Fault::on(FsOp::Sync).repeating());
    ASSERT_TRUE(h.graph->start_flush(std::nullopt, stores, true));
    EXPECT_EQ(slot.delta_bytes(), 126u);
    ASSERT_TRUE(slot.tree()->insert(key_bytes("cccc")));
    EXPECT_EQ(slot.delta_bytes(), 178u);
    auto r = h.graph->poll_flush(stores);
    EXPECT_EQ(r.has_value(), !fail);
    EXPECT_EQ(slot.delta_bytes(), fail ? 178u : 52u);
    EXPECT_EQ(empty.delta_bytes(), 0u);
  }
}

}  // namespace
}  // namespace qdb::testing
