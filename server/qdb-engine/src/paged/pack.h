// pack.h: pack files, the files of sealed pages laid end to end (page n at
// byte n × 8192, no header, no trailer), named "000003.pack" in the store's
// `packs` directory. A pack is only ever appended to and is deleted whole.
//
// PackFiles is the read side, shared by a store and all its views: thread-safe,
// keeps at most 32 read handles open, and never holds its lock during a read.
// PackWriter is the write side, used only by the holder of the store's writer
// lock: appends go through a 256 KiB buffer per pack and become durable at
// finish(), before any manifest names them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "paged/page.h"
#include "storage/fs.h"
#include "storage/storage_guard.h"
#include "util/disposer.h"
#include "util/mutex.h"
#include "util/error.h"

namespace qdb {

// "000003.pack": the number with at least six digits.
std::string pack_file_name(std::uint32_t pack);
// The number of a pack file name as pack_file_name writes it: six or more
// digits without extra leading zeros, not 0, then ".pack". None otherwise.
std::optional<std::uint32_t> parse_pack_name(std::string_view name);

class PackFiles {
 public:
  static constexpr std::size_t kMaxOpen = 32;

  PackFiles(std::shared_ptr<FileSystem> fs, std::string dir);

  const std::string& dir() const { return dir_; }
  FileSystem& fs() const { return *fs_; }

  // Page `page` of pack `pack`, unverified (verification is the caller's).
  Result<std::shared_ptr<PageBuf>> read_page(std::uint32_t pack, std::uint32_t page) const;
  // Forgets the pack's handle and deletes its file; a file already gone is
  // no error. With a disposer, an open handle goes to it: the file's blocks
  // are freed at the last close, which then happens on its thread.
  Result<> delete_(std::uint32_t pack, Disposer* disposer = nullptr);
  // Forgets the pack's handle; readers holding it keep reading.
  void close(std::uint32_t pack);
  std::size_t open_count() const;

 private:
  Result<std::shared_ptr<File>> handle(std::uint32_t pack) const;

  std::shared_ptr<FileSystem> fs_;
  std::string dir_;
  mutable Mutex<std::unordered_map<std::uint32_t, std::shared_ptr<File>>> files_;
};

// Where flush writers put sealed pages.
class PageSink {
 public:
  virtual ~PageSink() = default;
  virtual Result<PageLoc> append_page(const Page& page) = 0;
  // The pages land at consecutive page numbers of one pack.
  virtual Result<PageLoc> append_run(std::span<const Page> pages) = 0;
};

// Which packs a page goes to. Pages that die young (adjacency lists, node
// records, bitmaps: rewritten by nearly every flush of a growing graph) and
// pages that live long (relationship records, properties, blobs, and what
// compaction moves, having survived) fill packs of their own: a pack of young
// pages is soon wholly dead and deleted without a copy, and a pack of old
// pages stays live, so compaction does not copy the same long-lived pages
// again and again because young ones died beside them.
enum class PackLane : std::uint8_t { Young = 0, Old = 1 };
inline constexpr std::size_t kPackLanes = 2;

class PackWriter final : public PageSink {
 public:
  static constexpr std::size_t kBufferBytes = 262144;
  // A flush that wrote this many young pages may close the young pack.
  static constexpr std::uint32_t kYoungPackPages = 512;

  struct PackTail {
    std::uint32_t pack;
    std::uint32_t pages;
  };

  // The writer of a store at open. A last published pack with room left is
  // reopened and appended to, as the young lane's pack. `guard` trips when a
  // sync fails; it must outlive the writer.
  static Result<PackWriter> resume(std::shared_ptr<FileSystem> fs, std::string dir, std::uint32_t page_limit,
                                   std::uint32_t next_pack, std::optional<PackTail> last,
                                   StorageFailureGuard* guard);

  PackWriter(PackWriter&&) noexcept = default;
  PackWriter& operator=(PackWriter&&) noexcept = default;

  // To the young lane.
  Result<PageLoc> append_page(const Page& page) override { return append_page(page, PackLane::Young); }
  Result<PageLoc> append_run(std::span<const Page> pages) override { return append_run(pages, PackLane::Young); }
  Result<PageLoc> append_page(const Page& page, PackLane lane);
  Result<PageLoc> append_run(std::span<const Page> pages, PackLane lane);

  // Makes every page appended since the last finish durable (packs synced, the
  // packs directory synced when a pack was created) and returns, per pack
  // appended to, its page count now. `freed`: the pages the generation being
  // installed frees. When it wrote kYoungPackPages young pages or more and
  // freed at least half as many, its young pages are taking the place of
  // others that die with them, and so will they: the young pack is closed, and
  // the next flush's young pages start a pack of their own. Young pages that
  // stay (a graph growing by new nodes) go on filling one pack.
  Result<std::map<std::uint32_t, std::uint32_t>> finish(std::uint64_t freed = 0);
  // Writes out a current pack's buffer and leaves it to be synced at the next
  // finish; later appends to its lane go to a new pack. Not a current pack:
  // nothing to do.
  Result<> close_current(std::uint32_t pack);
  // Writes out the current packs' buffers (no sync), so that pages appended
  // since the last finish can be read back from the files.
  Result<> write_buffer();
  // After a failed write or install: no further page goes to the current packs,
  // packs finished since the last finish are closed unsynced, and what was
  // appended is forgotten. Their pages stay unreferenced until open or garbage
  // collection removes them.
  void reset();

  std::optional<std::uint32_t> current_pack(PackLane lane = PackLane::Young) const;
  // The packs appends go to now, one per lane at most.
  std::vector<std::uint32_t> current_packs() const;
  // The pages a current pack holds; 0 for any other pack.
  std::uint32_t current_pages(std::uint32_t pack) const;
  std::uint32_t next_pack() const { return next_pack_; }
  std::uint32_t page_limit() const { return page_limit_; }

 private:
  struct Current {
    std::unique_ptr<File> file;
    std::uint32_t pack = 0;
    std::uint32_t pages = 0;     // published and appended
    std::uint64_t flushed = 0;   // bytes written to the file
    std::vector<std::uint8_t> buffer;
  };

  PackWriter() = default;
  Result<> open_next_pack(PackLane lane);
  Result<> write_out(Current& c);
  Result<> append_bytes(Current& c, const PageBuf& page);
  std::optional<Current>& lane(PackLane l) { return current_[static_cast<std::size_t>(l)]; }

  std::shared_ptr<FileSystem> fs_;
  std::string dir_;
  StorageFailureGuard* guard_ = nullptr;
  std::vector<std::pair<std::uint32_t, std::unique_ptr<File>>> finished_;
  std::array<std::optional<Current>, kPackLanes> current_;
  bool dir_changed_ = false;
  std::map<std::uint32_t, std::uint32_t> written_;
  std::uint64_t young_appended_ = 0;  // since the last finish
  std::uint32_t page_limit_ = 1;
  std::uint32_t next_pack_ = 1;
};

// A pack writer's lane as a sink, for writers that take any sink.
class PackLaneSink final : public PageSink {
 public:
  PackLaneSink(PackWriter& writer, PackLane lane) : writer_(writer), lane_(lane) {}
  Result<PageLoc> append_page(const Page& page) override { return writer_.append_page(page, lane_); }
  Result<PageLoc> append_run(std::span<const Page> pages) override { return writer_.append_run(pages, lane_); }

 private:
  PackWriter& writer_;
  PackLane lane_;
};

}  // namespace qdb
