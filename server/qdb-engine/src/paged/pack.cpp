/*
 * Packs sealed pages into numbered files and reads them back by pack and page number. On the write
 * side a page enters its lane's buffer, write_out moves full buffers to the file, and packs that
 * are full or closed wait in finished_ until finish syncs them along with the current ones. The
 * read side takes a cached handle and does one positioned read. The two sides share only the
 * directory and the file names, so a page still in a buffer can't be read until write_out has run.
 * A writer starts with resume, and after a failure reset drops what finish has not reported.
 */
#include "paged/pack.h"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace qdb {

std::string pack_file_name(std::uint32_t pack) { return fmt::format("{:06}.pack", pack); }

std::optional<std::uint32_t> parse_pack_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".pack";
  if (!name.ends_with(kSuffix)) return std::nullopt;
  const std::string_view digits = name.substr(0, name.size() - kSuffix.size());
  // The writer pads to six digits and never writes a leading zero beyond them.
  if (digits.size() < 6 || digits.size() > 10) return std::nullopt;
  // Gives each number one name: "000007.pack" parses as 7, while "0000007.pack" is refused.
  if (digits.size() > 6 && digits[0] == '0') return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Ten digits can't overflow 64 bits, but they can exceed a pack number: 4294967295 passes and
  // 4294967296 does not. Pack 0 stands for an empty location.
  if (n == 0 || n > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

PackFiles::PackFiles(std::shared_ptr<FileSystem> fs, std::string dir) : fs_(std::move(fs)), dir_(std::move(dir)) {}

Result<std::shared_ptr<File>> PackFiles::handle(std::uint32_t pack) const {
  // The lock covers both the lookup and the open, so two readers that miss at once don't open the
  // same pack twice.
  return files_.with([&](auto& files) -> Result<std::shared_ptr<File>> {
    if (auto it = files.find(pack); it != files.end()) return it->second;
    // At the limit drop every handle rather than choosing one: cheap, and
    // readers holding a dropped handle keep using it.
    if (files.size() >= kMaxOpen) files.clear();
    const std::string path = path_join(dir_, pack_file_name(pack));
    auto opened = fs_->open(path, OpenMode::Read);
    if (!opened) {
      // Damage is reported only once confirm_missing succeeds; otherwise its own error is
      // returned.
      QDB_TRY(confirm_missing(*fs_, path, opened.error()));
      return Unexpected(corrupt("pack {} is missing", path));
    }
    std::shared_ptr<File> file = std::move(*opened);
    files.emplace(pack, file);
    return file;
  });
}

Result<std::shared_ptr<PageBuf>> PackFiles::read_page(std::uint32_t pack, std::uint32_t page) const {
  if (pack == 0) return Unexpected(corrupt("read of an empty page location"));
  const std::shared_ptr<File> file = QDB_TRY(handle(pack));
  auto buf = new_page_for_overwrite();  // a short read is an error; its bytes are never seen
  // Page 3 starts at byte 24576. The product is taken in 64 bits, since page 524288 already lies
  // at 4 GiB.
  const std::size_t got = QDB_TRY(file->read_at(std::uint64_t{page} * kPageSize, buf->span()));
  if (got != kPageSize) {
    return Unexpected(corrupt("page {} of {} is past the end of the pack", page, pack_file_name(pack)));
  }
  return buf;
}

Result<> PackFiles::delete_(std::uint32_t pack, Disposer* disposer) {
  // The handle leaves the map under the lock, but closing and removing the file happen after the
  // lock is released, so other readers don't wait for them.
  std::shared_ptr<File> held = files_.with([&](auto& files) {
    std::shared_ptr<File> file;
    if (auto it = files.find(pack); it != files.end()) {
      file = std::move(it->second);
      files.erase(it);
    }
    return file;
  });
  if (disposer == nullptr) held.reset();
  auto removed = fs_->remove(path_join(dir_, pack_file_name(pack)));
  if (disposer != nullptr) disposer->dispose(std::move(held));
  if (!removed && !is_os_error(removed.error(), ENOENT)) return removed;
  return {};
}

void PackFiles::close(std::uint32_t pack) {
  files_.with([&](auto& files) { files.erase(pack); });
}

std::size_t PackFiles::open_count() const {
  return files_.with([](const auto& files) { return files.size(); });
}

Result<PackWriter> PackWriter::resume(std::shared_ptr<FileSystem> fs, std::string dir, std::uint32_t page_limit,
                                      std::uint32_t next_pack, std::optional<PackTail> last,
                                      StorageFailureGuard* guard) {
  PackWriter w;
  w.fs_ = std::move(fs);
  w.dir_ = std::move(dir);
  w.guard_ = guard;
  w.page_limit_ = page_limit == 0 ? 1 : std::min(page_limit, kMaxPagesPerPack);
  // 0 is kept to mean that the numbers have run out, so a start value of 0 becomes 1.
  w.next_pack_ = next_pack == 0 ? 1 : next_pack;
  if (last && last->pages < w.page_limit_) {
    const std::string path = path_join(w.dir_, pack_file_name(last->pack));
    auto opened = w.fs_->open(path, OpenMode::Write);
    if (!opened && is_os_error(opened.error(), ENOENT)) QDB_TRY(confirm_missing(*w.fs_, path));
    auto file = QDB_TRY(std::move(opened));
    Current c;
    c.file = std::move(file);
    c.pack = last->pack;
    c.pages = last->pages;
    // Appending resumes right after the published pages, not at the end of the file. With 10
    // published pages the next write goes to byte 81920, over anything an unpublished append left
    // there.
    c.flushed = std::uint64_t{last->pages} * kPageSize;
    c.buffer.reserve(kBufferBytes);
    w.lane(PackLane::Young) = std::move(c);
    if (last->pack != UINT32_MAX) w.next_pack_ = std::max(w.next_pack_, last->pack + 1);
  }
  return w;
}

std::optional<std::uint32_t> PackWriter::current_pack(PackLane l) const {
  const auto& c = current_[static_cast<std::size_t>(l)];
  if (!c) return std::nullopt;
  return c->pack;
}

std::vector<std::uint32_t> PackWriter::current_packs() const {
  std::vector<std::uint32_t> out;
  for (const auto& c : current_) {
    if (c) out.push_back(c->pack);
  }
  return out;
}

std::uint32_t PackWriter::current_pages(std::uint32_t pack) const {
  for (const auto& c : current_) {
    if (c && c->pack == pack) return c->pages;
  }
  return 0;
}

Result<> PackWriter::write_out(Current& c) {
  if (c.buffer.empty()) return {};
  QDB_TRY(c.file->write_at(c.flushed, c.buffer));
  // Appended pages are never written again: they may go to the device while
  // the flush encodes the next ones, and the sync at finish waits for less.
  c.file->start_writeback(c.flushed, c.buffer.size());
  // The offset and buffer change only after the write succeeds, so a failed write leaves both as
  // they were.
  c.flushed += c.buffer.size();
  c.buffer.clear();
  return {};
}

Result<> PackWriter::open_next_pack(PackLane l) {
  auto& current = lane(l);
  if (current) {
    Current c = std::move(*current);
    current.reset();
    QDB_TRY(write_out(c));  // on failure the pack is dropped with `c`
    finished_.emplace_back(c.pack, std::move(c.file));
  }
  if (next_pack_ == 0) return Unexpected(EngineError::io("pack numbers are exhausted"));
  const std::uint32_t pack = next_pack_;
  next_pack_ = pack == UINT32_MAX ? 0 : pack + 1;  // consumed even if the create fails
  auto file = QDB_TRY(fs_->open(path_join(dir_, pack_file_name(pack)), OpenMode::CreateExclusive, 0600));
  dir_changed_ = true;
  Current c;
  c.file = std::move(file);
  c.pack = pack;
  c.buffer.reserve(kBufferBytes);
  current = std::move(c);
  return {};
}

Result<> PackWriter::append_bytes(Current& c, const PageBuf& page) {
  // The buffer holds 32 pages of 8192 bytes; the 33rd append first writes those 32 out, so the
  // reserved space is never outgrown.
  if (c.buffer.size() + kPageSize > kBufferBytes) QDB_TRY(write_out(c));
  c.buffer.insert(c.buffer.end(), page.bytes.begin(), page.bytes.end());
  return {};
}

Result<PageLoc> PackWriter::append_page(const Page& page, PackLane l) {
  if (!lane(l) || lane(l)->pages >= page_limit_) QDB_TRY(open_next_pack(l));
  Current& c = *lane(l);
  QDB_TRY(append_bytes(c, *page));
  const PageLoc loc{c.pack, c.pages};
  ++c.pages;
  // Records the pack's total page count, not the number added: appending to a pack of 10 pages
  // returns page 10 and records 11.
  written_[c.pack] = c.pages;
  if (l == PackLane::Young) ++young_appended_;
  return loc;
}

Result<PageLoc> PackWriter::append_run(std::span<const Page> pages, PackLane l) {
  if (pages.empty()) return Unexpected(EngineError::internal("a page run must hold at least one page"));
  const std::uint64_t n = pages.size();
  const auto& current = lane(l);
  // A run is never split. With a limit of 100, a run of 20 after 90 pages opens a new pack. A run
  // of 150 goes whole into an empty pack, past the limit, and the next single page then opens
  // another.
  if (!current ||
      (current->pages > 0 && (current->pages + n > kMaxPagesPerPack || current->pages + n > page_limit_))) {
    QDB_TRY(open_next_pack(l));
  }
  Current& c = *lane(l);
  if (c.pages + n > UINT32_MAX) return Unexpected(EngineError::internal("a page run does not fit in a pack"));
  for (const Page& p : pages) QDB_TRY(append_bytes(c, *p));
  const PageLoc loc{c.pack, c.pages};
  c.pages += static_cast<std::uint32_t>(n);
  written_[c.pack] = c.pages;
  if (l == PackLane::Young) young_appended_ += n;
  return loc;
}

Result<std::map<std::uint32_t, std::uint32_t>> PackWriter::finish(std::uint64_t freed) {
  for (std::size_t i = 0; i < finished_.size(); ++i) {
    auto synced = finished_[i].second->sync();
    if (!synced) {
      guard_->trip(fmt::format("sync of {}", pack_file_name(finished_[i].first)));
      finished_.clear();  // the rest close unsynced
      return Unexpected(synced.error());
    }
  }
  finished_.clear();
  for (auto& current : current_) {
    if (!current) continue;
    // The buffer must reach the file before the sync, or the sync would not cover its pages.
    QDB_TRY(write_out(*current));
    auto synced = current->file->sync();
    if (!synced) {
      guard_->trip(fmt::format("sync of {}", pack_file_name(current->pack)));
      return Unexpected(synced.error());
    }
  }
  // A new pack's directory entry needs a sync of its own; syncing the file alone may not keep its
  // name after a crash.
  if (dir_changed_) {
    dir_changed_ = false;
    auto synced = fs_->sync_dir(dir_);
    if (!synced) {
      guard_->trip(fmt::format("sync of directory {}", dir_));
      return Unexpected(synced.error());
    }
  }
  // The pack then dies whole when the next flushes replace what it holds, and
  // is deleted uncopied.
  const std::uint64_t young = std::exchange(young_appended_, 0);
  // With 600 young pages, 300 freed pages close the pack (600 >= 600) and 299 do not (598).
  // Dropping the handle loses nothing, as the pack was written out and synced above.
  if (young >= kYoungPackPages && freed * 2 >= young) lane(PackLane::Young).reset();
  return std::exchange(written_, {});
}

Result<> PackWriter::close_current(std::uint32_t pack) {
  for (auto& current : current_) {
    if (!current || current->pack != pack) continue;
    Current c = std::move(*current);
    current.reset();
    QDB_TRY(write_out(c));
    // The pack's count stays in written_, so the next finish syncs the pack and still reports it.
    finished_.emplace_back(c.pack, std::move(c.file));
  }
  return {};
}

Result<> PackWriter::write_buffer() {
  for (auto& current : current_) {
    if (current) QDB_TRY(write_out(*current));
  }
  return {};
}

// Buffers are dropped without being written. next_pack_ is not wound back, so a number already
// used is not handed out again, and dir_changed_ stays set for the next finish.
void PackWriter::reset() {
  for (auto& current : current_) current.reset();
  finished_.clear();
  written_.clear();
  young_appended_ = 0;
}

}  // namespace qdb
