/*
 * Checks how a payload is cut into a head page and continuation pages, and how it is put together
 * again. The first tests work on pages in memory, where write_extent builds them and
 * ExtentHeader::parse joins them. The others use a fixture that commits one extent to a store and
 * then reads it whole or by range through a pinned view. The fixture can also overwrite one page
 * in the pack, which shows which reads touch that page and how they report it.
 */
#include <gtest/gtest.h>

#include "page_test_util.h"
#include "util/bytes.h"

namespace qdb {
namespace QDB_FILE_LOCAL {

using testing::payload;

// The head holds 8156 payload bytes less 8 for each continuation, whose checksum it lists; a
// continuation holds 8160. So 8157 bytes need one continuation, which shrinks the head to 8148 and
// leaves 9 bytes over. 16308 fills both pages exactly, and one byte more adds a page, cuts the
// head to 8140 and again leaves 9.
TEST(Extent, Layout) {
  struct Case {
    std::size_t length;
    std::size_t pages;
    std::size_t head_bytes;
    std::size_t last_bytes;  // payload bytes on the last continuation
  };
  const Case cases[] = {
      {0, 1, 0, 0},
      {8156, 1, 8156, 0},
      {8157, 2, 8148, 9},
      {16308, 2, 8148, 8160},
      {16309, 3, 8140, 9},
      {kExtentLimit, 1020, 4, 8160},
  };
  for (const auto& c : cases) {
    const auto bytes = payload(c.length, c.length);
    auto pages = write_extent(3, 11, 99, 5, bytes);
    ASSERT_TRUE(pages) << c.length;
    ASSERT_EQ(pages->size(), c.pages) << c.length;
    const PageBuf& head = *pages->front();
    EXPECT_EQ(load_u32(head.data() + 32), c.length);
    const std::size_t n = c.pages - 1;
    // Holds the table itself to the capacity constants: a short payload sits wholly in the head, a
    // longer one fills what the checksum list leaves free.
    EXPECT_EQ(kHeadCapacity - 8 * n >= c.length ? c.length : kHeadCapacity - 8 * n, c.head_bytes);
    auto h = PageHeader::parse(head.span());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->kind, PageKind::Data);
    EXPECT_EQ(h->tag, 5);
    EXPECT_EQ(h->index, 11u);
    for (std::size_t k = 1; k <= n; ++k) {
      auto ch = PageHeader::parse((*pages)[k]->span());
      ASSERT_TRUE(ch);
      EXPECT_EQ(ch->kind, PageKind::Overflow);
      EXPECT_EQ(ch->index, k);
      EXPECT_EQ(ch->tag, 0);
      EXPECT_EQ(ch->store, 3u);
      // The list starts at offset 36, right after the 4 byte length, so continuation 1 is at 36
      // and continuation 2 at 44. It ties the head to these exact pages.
      EXPECT_EQ(load_u64(head.data() + 36 + 8 * (k - 1)), ch->checksum);
    }
    if (n > 0) {
      const std::size_t before = c.head_bytes + (n - 1) * kContinuationCapacity;
      EXPECT_EQ(c.length - before, c.last_bytes) << c.length;
    }
    const PageHandle handle(*pages);  // the payload lives as long as the handle
    auto got = ExtentHeader::parse(handle);
    ASSERT_TRUE(got);
    EXPECT_TRUE(std::equal(got->begin(), got->end(), bytes.begin(), bytes.end())) << c.length;
  }
  // At the limit 1019 checksums leave 4 payload bytes in the head, and 4 + 1019 * 8160 is 8315044.
  // Another checksum would not fit.
  auto too_big = write_extent(3, 0, 0, 0, std::vector<std::uint8_t>(kExtentLimit + 1));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind(), EngineError::Kind::Query);
  EXPECT_EQ(too_big.error().text(), "a 8315045 byte page payload exceeds the 8315044 byte extent limit");
}

// 9000 bytes take 8148 in the head and 852 in one continuation. Both a missing and a surplus page
// must be refused, or the length would not match the bytes at hand.
TEST(Extent, LengthMustFitTheContinuations) {
  auto pages = *write_extent(1, 0, 0, 0, payload(1, 9000));
  const auto one = ExtentHeader::parse(PageHandle(pages[0]));
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().text(), "extent of 9000 bytes has 0 continuation pages");
  auto three = pages;
  three.push_back(pages[1]);
  EXPECT_EQ(ExtentHeader::parse(PageHandle(three)).error().text(), "extent of 9000 bytes has 2 continuation pages");
}

// An extent written to a store, for read and range tests.
class StoredExtent : public ::testing::Test {
 protected:
  // Commits one extent as page 0 of a new store and keeps the view and the reference that the
  // other helpers use, so a test calls it first.
  void write(std::size_t length) {
    bytes = payload(7, length);
    auto b = store->begin_flush(0);
    ASSERT_TRUE(b);
    id = *b->add_named(StoreKind::Nodes, "n");
    ASSERT_TRUE(b->write_store_pages(id, {{0, testing::extent_run(id, 0, 0, bytes)}}));
    ASSERT_TRUE(b->commit());
    view = store->reader();
    ref = *PageTree::lookup(view, CacheClass::Hot, view.generation->find_store(id)->root, 1, 0).value();
  }
  // Rewrites page k of the extent in its pack.
  void replace(std::uint32_t k, const PageBuf& page) {
    // The pages of an extent lie one after another in the pack, so page k is found k pages after
    // the head.
    auto f = *fs->open("/db/packs/000001.pack", OpenMode::Write);
    ASSERT_TRUE(f->write_at(std::uint64_t{ref.loc.page + k} * kPageSize, page.span()));
    // The write went past the store, so cached copies of the old page must go or the next read
    // would not see the new one.
    cache->invalidate_owner(store->cache_id());
  }
  std::string range_error(std::uint64_t start, std::uint64_t end) {
    // Opening the extent has to succeed even when a continuation is damaged; only the range read
    // may report that.
    auto r = read_extent(view, id, 0);
    EXPECT_TRUE(r && *r);
    auto bytes_read = read_extent_bytes(**r, start, end);
    return bytes_read ? std::string("ok") : bytes_read.error().text();
  }

  // The store's initialiser uses the file system and the cache, so both must be declared before
  // it.
  std::shared_ptr<FaultFileSystem> fs = std::make_shared<FaultFileSystem>();
  std::shared_ptr<PageCache> cache = std::make_shared<PageCache>(16 << 20);
  std::shared_ptr<PageStore> store = testing::open_store(fs, cache);
  std::vector<std::uint8_t> bytes;
  std::uint32_t id = 0;
  PageView view;
  PageRef ref;
};

TEST_F(StoredExtent, ReadWhole) {
  write(30000);
  // Two continuations would hold 8140 + 16320 = 24460 bytes, too few for 30000, so there are
  // three.
  EXPECT_EQ(ref.extra_pages, 3);
  auto h = read_handle(view, CacheClass::Hot, ref);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->page_count(), 4u);
  auto got = ExtentHeader::parse(*h);
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::equal(got->begin(), got->end(), bytes.begin(), bytes.end()));
  EXPECT_EQ(ExtentHeader::parse(*h)->data(), got->data());  // assembled once
  PageRef bad = ref;
  // One more than the 1019 continuations whose checksums fit in a head.
  bad.extra_pages = 1020;
  EXPECT_EQ(read_handle(view, CacheClass::Hot, bad).error().text(), "extent lists more continuations than fit");
}

TEST_F(StoredExtent, Ranges) {
  write(12000);  // one continuation, 8148 bytes in the head
  auto r = read_extent(view, id, 0);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->length, 12000u);
  struct Case {
    std::uint64_t start, end;
    bool copied;
  };
  // A copy is needed only where a range crosses byte 8148, the end of the head: 8000..8300 does,
  // 8200..8300 lies in the continuation alone. An empty range at the very end is valid.
  for (const Case c : {Case{8000, 8300, true}, Case{8200, 8300, false}, Case{0, 100, false}, Case{0, 12000, true},
                       Case{12000, 12000, false}, Case{11999, 12000, false}}) {
    auto got = read_extent_bytes(**r, c.start, c.end);
    ASSERT_TRUE(got) << c.start;
    EXPECT_EQ(got->copied(), c.copied) << c.start << ".." << c.end;
    EXPECT_TRUE(std::equal(got->bytes().begin(), got->bytes().end(), bytes.begin() + c.start, bytes.begin() + c.end))
        << c.start << ".." << c.end;
    // The same bytes copied out, and read as a reader's last read, which
    // hands its head page over when the range lies there.
    std::vector<std::uint8_t> out(c.end - c.start + 1, 0xEE);
    ASSERT_TRUE(copy_extent_range(**r, c.start, c.end, out.data())) << c.start;
    EXPECT_TRUE(std::equal(bytes.begin() + c.start, bytes.begin() + c.end, out.begin())) << c.start << ".." << c.end;
    EXPECT_EQ(out.back(), 0xEE) << c.start << ".." << c.end;  // nothing past the range
    auto last = read_extent_bytes(ExtentReader(**r), c.start, c.end);
    ASSERT_TRUE(last) << c.start;
    EXPECT_TRUE(std::equal(last->bytes().begin(), last->bytes().end(), bytes.begin() + c.start, bytes.begin() + c.end))
        << c.start << ".." << c.end;
  }
  std::uint8_t spare[8];
  EXPECT_EQ(copy_extent_range(**r, 11999, 12001, spare).error().text(), "range 11999..12001 is outside a 12000 byte extent");
  EXPECT_EQ(range_error(0, 12001), "range 0..12001 is outside a 12000 byte extent");
  EXPECT_EQ(range_error(10, 9), "range 10..9 is outside a 12000 byte extent");
  auto sum = read_extent_range(**r, 8000, 8300, [](std::span<const std::uint8_t> s) -> Result<std::size_t> {
    return s.size();
  });
  EXPECT_EQ(*sum, 300u);
  // A page or a store that is not there reads as an empty result, not as an error.
  EXPECT_FALSE(*read_extent(view, id, 1));
  EXPECT_FALSE(*read_extent(view, 99, 0));
}

TEST_F(StoredExtent, DamagedContinuation) {
  write(12000);
  auto pages = *write_extent(id, 0, 0, 7, bytes);
  PageBuf damaged = *pages[1];
  // One flipped payload bit without a new seal, so the page fails its own checksum.
  damaged.bytes[5000] ^= 0x40;
  replace(1, damaged);
  const std::string message = "page " + std::to_string(ref.loc.page + 1) + " of 000001.pack: corrupt data: page checksum mismatch";
  EXPECT_EQ(read_handle(view, CacheClass::Hot, ref).error().text(), message);
  // The first range crosses the end of the head at 8148 and the second starts past it, so both
  // need the damaged page.
  EXPECT_EQ(range_error(8100, 8200), message);
  EXPECT_EQ(range_error(8200, 8300), message);
  EXPECT_EQ(range_error(0, 8000), "ok");  // inside the head

  // A valid page of another extent in its place: not the one the head names.
  auto other = *write_extent(id, 0, 0, 7, payload(8, 12000));
  // This page is sealed and valid by itself. Only the checksum listed in the head can tell that it
  // belongs to other content.
  replace(1, *other[1]);
  EXPECT_EQ(read_handle(view, CacheClass::Hot, ref).error().text(),
            "page " + std::to_string(ref.loc.page + 1) + " of 000001.pack is not the page its map names");
}

}  // namespace
}  // namespace qdb
