// tar_reader.h: the one reader of tar archives (ustar, GNU and PAX forms)
// for archives that come from outside: dumps to import, instance archives
// to restore. The parsing is libarchive's; this wrapper adds what libarchive
// leaves to its caller:
//   - the raw type flag of every entry, with the extended headers that led
//     to it, so the caller admits only the kinds it wants (a link that
//     libarchive would turn into a regular file is seen as the link it is);
//   - a byte budget: an entry whose declared size exceeds what is left of it
//     is refused before any of its data is read or any buffer sized for it;
//   - GNU long-name and long-link records and PAX headers over 64 KiB are
//     refused as their header passes, before libarchive buffers them;
//   - after the end-of-archive blocks only zero padding may follow.
// Entry names are handed out as text to compare with, never as paths to
// open: archive_entry_name_is_safe tells the names a caller may select.
//
// One reader is used by one thread. It reads its source front to back and
// never seeks; the source outlives the reader.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/fresh_bytes.h"

namespace qdb {

// The decompressed bytes of an archive, in order.
class ArchiveByteSource {
 public:
  virtual ~ArchiveByteSource() = default;
  // Up to out.size() bytes; 0 only at the end.
  virtual Result<std::size_t> read(std::span<std::uint8_t> out) = 0;

  // Where a source keeps what it produced in a region of its own: `size`
  // bytes at `offset` of `region`, shared with whoever keeps them.
  struct Kept {
    std::shared_ptr<PageRegion> region;  // unset: the source keeps nothing
    std::size_t offset = 0;
    std::size_t size = 0;
  };
  // The `n` bytes that start `back` bytes before the read position, kept
  // for as long as the region lives; the position moves to their end when
  // that is further. Fewer when the source ends first. `back` is at most
  // 1 MiB: a reader that copied bytes out may still keep them after.
  virtual Result<Kept> keep(std::uint64_t back, std::uint64_t n) {
    (void)back;
    (void)n;
    return Kept{};
  }
};

// How far behind its read position a keeping source still holds its bytes.
inline constexpr std::uint64_t kArchiveKeepBehind = std::uint64_t{1} << 20;

inline constexpr std::size_t kMaxTarExtendedHeaderBytes = std::size_t{64} << 10;

struct TarEntry {
  std::string path;        // long names and PAX paths applied
  char type_flag = '0';    // of the header that carries the entry itself
  bool after_global_header = false;  // a global PAX header ('g') led to it
  bool sparse = false;     // holes recorded in PAX or GNU sparse headers
  std::uint64_t size = 0;  // bytes of data, as declared
  std::uint32_t mode = 0;  // the permission bits as recorded
  std::int64_t uid = 0, gid = 0;
  std::int64_t mtime = 0;  // seconds since the epoch
};

struct TarReaderOptions {
  // Bytes of the whole archive the reader may take from its source.
  std::uint64_t budget = UINT64_MAX;
  // The Io error text when an entry's declared size exceeds the budget left.
  std::string budget_message = "archive exceeds its size budget";
};

class TarReader {
 public:
  TarReader(ArchiveByteSource& source, TarReaderOptions options);
  TarReader(const TarReader&) = delete;
  TarReader& operator=(const TarReader&) = delete;
  ~TarReader();

  // The next entry, or nothing at the end of the archive. Data of an entry
  // that was not read is passed over.
  Result<std::optional<TarEntry>> next();
  // Up to out.size() bytes of the current entry's data; 0 at its end.
  Result<std::size_t> read(std::span<std::uint8_t> out);
  // The next piece of the current entry's data where it lies in the
  // reader's buffer, valid until the next call; empty at its end. Saves the
  // copy read() makes; an entry whose data is not one run (a sparse file)
  // is refused.
  Result<std::span<const std::uint8_t>> read_piece();
  // The whole of the current entry's data into `out`, whose size must be
  // the entry's declared size, before any other read of it. What the parser
  // already holds is copied; the rest goes from the source straight into
  // `out`, so a decompressing source writes into it with no copy between.
  // A sparse entry, a source that ends early or a size that the headers do
  // not agree on is refused.
  Result<> read_all(std::span<std::uint8_t> out);
  // The whole of the current entry's data, before any other read of it:
  // where the source keeps a region, the entry's bytes in place there, with
  // no copy at all; otherwise read_all into a buffer carved from `arena`
  // when one is given and has room, else into a fresh buffer.
  Result<FreshBytes> take_all(RegionArena* arena = nullptr);
  // After next() gave nothing: reads the source to its end, refusing
  // anything but zero padding.
  Result<> finish();

  // Bytes taken from the source so far.
  std::uint64_t consumed() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A name that selects only: no leading "/", no ".." component, no "\\", ":"
// or NUL. An empty name passes; the caller decides whether it selects.
bool archive_entry_name_is_safe(std::string_view name);

}  // namespace qdb
