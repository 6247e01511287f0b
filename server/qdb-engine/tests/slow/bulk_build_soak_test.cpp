// A generated graph of 1M nodes and 5M relationships bulk loaded with the
// restore's settings (sorted runs on disk, background flushes), reopened from
// a real directory, and every record, property and adjacency list checked
// against the generator. Label: slow.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "paged/builder.h"
#include "paged/paged_graph.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

constexpr std::uint64_t kNodes = 1'000'000;
constexpr std::uint64_t kRels = 5'000'000;

// Spreads consecutive numbers over 64 bits without any stored state, so loading and checking can
// both recompute a relationship's ends from its number alone.
std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  return x ^ (x >> 33);
}
std::uint64_t start_of(std::uint64_t r) { return mix(r) % kNodes; }
// The offset keeps the inputs apart: starts use 0 to 4,999,999 and ends 5,000,000 to 9,999,999, so
// the two ends of a relationship are not tied to each other. Loops and parallel relationships may
// still occur.
std::uint64_t end_of(std::uint64_t r) { return mix(r + kRels) % kNodes; }
std::uint32_t type_of(std::uint64_t r) { return static_cast<std::uint32_t>(r % 3); }

// Per node and direction: the entry count and two sums over the entries,
// which a lost, doubled or misplaced entry changes.
struct ListSums {
  std::uint32_t count = 0;
  std::uint64_t rels = 0, mixed = 0;
  // Sums do not depend on order, so a list may be read back in any order. The mixed sum ties each
  // relationship to its far end, and the shift keeps the two numbers from being interchangeable.
  // Overflow simply wraps, the same way on both sides.
  void add(std::uint64_t rel, std::uint64_t other) {
    ++count;
    rels += rel;
    mixed += mix(rel ^ (other << 1));
  }
  friend bool operator==(const ListSums&, const ListSums&) = default;
};

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qdb-bulk-XXXXXX").string();
    // mkdtemp replaces the six X characters inside the buffer it is given, so the pattern has to
    // be a writable string.
    path = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

TEST(BulkBuildSoak, MillionNodesFiveMillionRelationships) {
  // Declared first and so destroyed last, after the graphs and the builder that use files in the
  // directory.
  TempDir dir;
  auto fs = posix_file_system();
  auto cache = std::make_shared<PageCache>(std::uint64_t{256} << 20);
  auto graph = PagedGraph::open(fs, dir.path + "/graph", cache);
  ASSERT_TRUE(graph) << graph.error().to_string();
  auto builder = BulkBuilder::create(std::move(*graph), fs, dir.path + "/graph/sort", kRestoreBatchBytes,
                                     kRestoreRunRecords);
  ASSERT_TRUE(builder) << builder.error().to_string();
  BulkBuilder& b = **builder;
  // The mutations below refer to these names by number, so the order matters: Even is label 0, A,
  // B and C are types 0 to 2, and n and w are property keys 0 and 1.
  for (const Mutation& m : {Mutation(Mutation::DefineLabel{"Even"}), Mutation(Mutation::DefineRelType{"A"}),
                            Mutation(Mutation::DefineRelType{"B"}), Mutation(Mutation::DefineRelType{"C"}),
                            Mutation(Mutation::DefinePropKey{"n"}), Mutation(Mutation::DefinePropKey{"w"})}) {
    ASSERT_TRUE(b.apply(m));
  }
  for (std::uint64_t n = 0; n < kNodes; ++n) {
    ASSERT_TRUE(b.apply(Mutation::CreateNode{NodeId{n}}));
    if (n % 2 == 0) {
      ASSERT_TRUE(b.apply(Mutation::AddLabel{NodeId{n}, LabelId{0}}));
    }
    ASSERT_TRUE(b.apply(Mutation::SetNodeProp{NodeId{n}, PropKeyId{0}, Value::integer(static_cast<std::int64_t>(n))}));
  }
  for (std::uint64_t r = 0; r < kRels; ++r) {
    auto ok = b.apply(Mutation::CreateRel{RelId{r}, RelTypeId{type_of(r)}, NodeId{start_of(r)}, NodeId{end_of(r)}});
    ASSERT_TRUE(ok) << ok.error().to_string();
    if (r % 100 == 0) {
      ASSERT_TRUE(b.apply(Mutation::SetRelProp{RelId{r}, PropKeyId{1}, Value::integer(static_cast<std::int64_t>(r))}));
    }
  }
  EXPECT_EQ(b.runs().size(), 2u);  // 10M ends, runs of 4M; the rest is the last run
  auto built = b.build(99);
  ASSERT_TRUE(built) << built.error().to_string();
  // What build returned and the builder itself are both let go before the directory is looked at
  // and opened a second time.
  built->reset();
  builder->reset();
  EXPECT_EQ(fs->entry_kind(dir.path + "/graph/sort").value(), EntryKind::Missing);

  auto reopened = PagedGraph::open(fs, dir.path + "/graph", cache);
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  const PagedGraph& g = **reopened;
  EXPECT_EQ(g.node_count(), kNodes);
  EXPECT_EQ(g.rel_count(), kRels);
  EXPECT_EQ(g.watermark(), 99u);

  // The expected lists are kept as sums, not as entries: at 24 bytes per ListSums on a typical
  // 64-bit platform, both directions take about 48 MB for a million nodes.
  std::vector<ListSums> out(kNodes), in(kNodes);
  for (std::uint64_t r = 0; r < kRels; ++r) {
    out[start_of(r)].add(r, end_of(r));
    in[end_of(r)].add(r, start_of(r));
  }
  std::uint64_t bad = 0;
  // Stops after ten bad nodes so that a broken build does not print a million failures. The count
  // carries over, so the relationship loop is then skipped as well.
  for (std::uint64_t n = 0; n < kNodes && bad < 10; ++n) {
    const PagedNodeRecord rec = g.read_node(n).value();
    const auto v = g.property_value(EntityKind::Node, n, 0).value();
    std::vector<std::uint64_t> rels;
    ListSums got_out, got_in;
    for (std::uint8_t dir : {kOutgoing, kIncoming}) {
      rels.clear();
      ASSERT_TRUE(g.read_dense_adjacency(n, RelFilter{dir, std::nullopt}, rels));
      // The adjacency read yields only relationship numbers, so the far end is taken from the
      // generator. Whether the stored ends agree with it is checked in the relationship loop
      // below.
      for (std::uint64_t r : rels) (dir == kOutgoing ? got_out : got_in).add(r, dir == kOutgoing ? end_of(r) : start_of(r));
    }
    // The label test works both ways: even nodes must be in the bitmap of Even and odd nodes must
    // not.
    const bool ok = rec.live() && rec.out_degree == out[n].count && rec.in_degree == in[n].count &&
                    (n % 2 == 0) == g.token_contains(BitmapFamily::Label, 0, n).value() && v &&
                    v->debug_string() == Value::integer(static_cast<std::int64_t>(n)).debug_string() &&
                    got_out == out[n] && got_in == in[n];
    if (!ok) ADD_FAILURE() << "node " << n << " differs from its source";
    bad += ok ? 0 : 1;
  }
  for (std::uint64_t r = 0; r < kRels && bad < 10; ++r) {
    const PagedRelRecord rec = g.read_relationship(r).value();
    bool ok = rec.live() && rec.source == start_of(r) && rec.target == end_of(r) && rec.rel_type == type_of(r);
    // Only every hundredth relationship was given w, 50,000 in all, so the value is looked up for
    // those alone.
    if (r % 100 == 0) {
      const auto v = g.property_value(EntityKind::Rel, r, 1).value();
      ok = ok && v && v->debug_string() == Value::integer(static_cast<std::int64_t>(r)).debug_string();
    }
    if (!ok) ADD_FAILURE() << "relationship " << r << " differs from its source";
    bad += ok ? 0 : 1;
  }
  // Counts the numbers below kRels that leave remainder t when divided by 3. For 5,000,000 this
  // gives 1,666,667 for t = 0 and t = 1 and 1,666,666 for t = 2, which add up to kRels.
  for (std::uint32_t t = 0; t < 3; ++t) EXPECT_EQ(g.token_count(BitmapFamily::Type, t).value(), (kRels + 2 - t) / 3);
}

}  // namespace
}  // namespace qdb
