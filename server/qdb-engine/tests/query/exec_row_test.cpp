// Rows, their interned layouts and the per-thread layout cache.
#include <thread>

#include <gtest/gtest.h>

#include "query/exec/binding/row.h"

namespace qdb::exec {
namespace QDB_FILE_LOCAL {

Value iv(std::int64_t i) { return Value::integer(i); }

// Names no other test binds, so the shared layout tree starts empty for them.
std::string unique_name(std::string_view base) {
  static int n = 0;
  return std::string(base) + "#" + std::to_string(++n);
}

TEST(RowTest, BindingAKnownNameReplacesTheCell) {
  Row row;
  EXPECT_FALSE(row.bind_str("a", iv(1)));
  EXPECT_FALSE(row.bind_str("b", RowValue::node(NodeId(7))));
  const LayoutRef layout = row.layout();
  const auto old = row.bind_str("a", iv(2));
  ASSERT_TRUE(old);
  EXPECT_EQ(old->value(), iv(1));
  EXPECT_EQ(row.layout(), layout);  // same object, same names
  EXPECT_EQ(row.size(), 2u);
  EXPECT_EQ(row.bound_cell("a")->value(), iv(2));
  EXPECT_EQ(row.bound_cell("b")->node_id(), NodeId(7));
  EXPECT_EQ(row.bound_cell("c"), nullptr);
  // An emptied cell reads as unbound, and binding it again answers none.
  row.clear_cell(0);
  EXPECT_EQ(row.bound_cell("a"), nullptr);
  EXPECT_FALSE(row.bind_str("a", iv(3)));
  // The empty text is an ordinary name.
  EXPECT_FALSE(row.bind_owned("", iv(4)));
  EXPECT_EQ(row.bound_cell("")->value(), iv(4));
}

TEST(RowTest, LayoutsAreSharedByBindingOrder) {
  const std::string a = unique_name("a");
  const std::string b = unique_name("b");
  Row ab1, ab2, ba;
  ab1.bind_str(a, iv(1));
  ab1.bind_str(b, iv(2));
  ab2.bind_owned(a, iv(3));
  ab2.bind(std::make_shared<const std::string>(b), iv(4));
  ba.bind_str(b, iv(5));
  ba.bind_str(a, iv(6));
  EXPECT_EQ(ab1.layout(), ab2.layout());
  EXPECT_NE(ab1.layout(), ba.layout());
  EXPECT_EQ(ab1.layout()->name(0), a);
  EXPECT_EQ(ba.layout()->name(0), b);
  // Copies share the layout and copy the cells.
  Row copy = ab1;
  copy.bind_str(a, iv(9));
  EXPECT_EQ(copy.layout(), ab1.layout());
  EXPECT_EQ(ab1.bound_cell(a)->value(), iv(1));
}

TEST(RowTest, ThreadsBindingTheSameFirstNameGetOneLayout) {
  const std::string name = unique_name("t");
  LayoutRef seen[4];
  std::vector<std::thread> threads;
  for (auto& slot : seen) {
    threads.emplace_back([&] {
      Row r;
      r.bind_str(name, iv(1));
      slot = r.layout();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& l : seen) EXPECT_EQ(l, seen[0]);
}

TEST(RowTest, FromPairsKeepsTheLaterValueOfAName) {
  const Row row = Row::from_pairs({{"x", iv(1)}, {"x", iv(2)}});
  EXPECT_EQ(row.size(), 1u);
  EXPECT_EQ(row.bound_cell("x")->value(), iv(2));
}

TEST(RowTest, SetAtWritesThroughTheColumnMap) {
  Row shape;
  shape.bind_str("p", iv(0));
  shape.bind_str("q", iv(0));
  Row out(shape.layout());
  EXPECT_EQ(out.bound_cell("p"), nullptr);
  const std::size_t map[] = {1, 0};
  Row::set_at(map, out, 0, iv(10));
  Row::set_at(map, out, 1, iv(20));
  EXPECT_EQ(out.bound_cell("q")->value(), iv(10));
  EXPECT_EQ(out.bound_cell("p")->value(), iv(20));
}

TEST(RowTest, AFreedLayoutIsMadeAgainAndDroppedFromItsParent) {
  // Run on a thread of its own so that its layout cache dies with it.
  const std::string parent_name = unique_name("parent");
  const std::string child_name = unique_name("child");
  LayoutRef parent = RowLayout::child(nullptr, parent_name);
  std::weak_ptr<const RowLayout> first;
  std::thread([&] {
    Row r;
    r.bind_str(parent_name, iv(1));
    r.bind_str(child_name, iv(2));
    first = r.layout();
  }).join();
  EXPECT_TRUE(first.expired());
  EXPECT_EQ(RowLayout::listed_children(parent), 1u);  // a dead entry until the next walk
  const LayoutRef again = RowLayout::child(parent, child_name);
  EXPECT_EQ(RowLayout::listed_children(parent), 1u);  // the dead one gone, the new one listed
  EXPECT_EQ(again->size(), 2u);
  EXPECT_EQ(again->name(1), child_name);
}

TEST(RowTest, TheCacheKeepsThirtyTwoEntriesAndStaysCorrect) {
  std::thread([] {
    const std::string base = unique_name("cache");
    std::vector<LayoutRef> made;
    for (int i = 0; i < 40; ++i) {
      Row r;
      r.bind_str(base + std::to_string(i), iv(i));
      made.push_back(r.layout());
    }
    EXPECT_EQ(row_layout_cache_size(), 32u);
    // Replaced entries go to the layout tree and still give the same layouts.
    for (int i = 0; i < 40; ++i) {
      Row r;
      r.bind_str(base + std::to_string(i), iv(i));
      EXPECT_EQ(r.layout(), made[static_cast<std::size_t>(i)]);
    }
  }).join();
}

}  // namespace
}  // namespace qdb::exec
