/*
 * Reads, repairs and encodes a log held in one file, made of checksummed frames with rising LSNs.
 * LegacyWal::open and replay both run walk_frames, which pulls bytes through a ForwardReader,
 * checks each frame and hands its decoded mutations to a sink: open's sink drops them, replay's
 * filters them by LSN and calls `apply`. A torn tail ends the walk quietly, damage ends it with an
 * error. Open cuts the file where the walk stopped and sets the next LSN from it; replay walks the
 * file anew and keeps no state.
 */
#include "storage/legacy_wal.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "util/bytes.h"
#include "storage/codec.h"
#include "storage/log_format.h"
#include "storage/mutation_codec.h"

namespace qdb {

namespace {

constexpr std::array<std::uint8_t, 8> kMagic = {'Q', 'D', 'B', 'W', 'A', 'L', 0, 0};
constexpr std::uint32_t kVersion = 2;
constexpr std::size_t kBufferSize = 8192;




// Forward reads through a window of 8 KiB, so a log of small frames costs one
// read per window rather than two per frame.
class ForwardReader {
 public:
  explicit ForwardReader(const File& file) : file_(file) {}

  // Fills `out` from the offset; fewer bytes only at the end of the file.
  Result<std::size_t> read(std::uint64_t offset, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
      const std::uint64_t at = offset + done;
      // An empty window matches no offset, so the first call falls through to a read. A request
      // may straddle windows: 20 bytes at 8180 take 12 from a full window that starts at 0, then 8
      // from the one refilled at 8192.
      if (at >= window_start_ && at < window_start_ + window_len_) {
        const std::size_t skip = static_cast<std::size_t>(at - window_start_);
        const std::size_t n = std::min(out.size() - done, window_len_ - skip);
        std::memcpy(out.data() + done, window_.data() + skip, n);
        done += n;
        continue;
      }
      // A remainder of a whole window or more goes straight into the caller's buffer, which saves
      // a copy and leaves the window as it was.
      if (out.size() - done >= kBufferSize) {
        const std::size_t n = QDB_TRY(file_.read_at(at, out.subspan(done)));
        return done + n;
      }
      window_start_ = at;
      window_len_ = QDB_TRY(file_.read_at(at, window_));
      if (window_len_ == 0) break;
    }
    return done;
  }

 private:
  const File& file_;
  std::array<std::uint8_t, kBufferSize> window_{};
  std::uint64_t window_start_ = 0;
  std::size_t window_len_ = 0;
};

Result<> check_header(std::span<const std::uint8_t> header) {
  if (!std::equal(kMagic.begin(), kMagic.end(), header.begin()))
    return Unexpected(corrupt("not a QDB WAL (bad magic)"));
  const std::uint32_t version = load_u32(header.data() + 8);
  if (version != kVersion) return Unexpected(corrupt("unsupported WAL version {}", version));
  return {};
}

// The defaults describe a log with a header and no frames. `end` moves only past a frame the sink
// has accepted, so it can serve as the place to cut the file.
struct WalkEnd {
  std::uint64_t end = kLegacyWalHeaderSize;
  std::uint64_t last_lsn = 0;
};

using FrameSink = FunctionRef<Result<>(std::uint64_t lsn, std::vector<Mutation>&& mutations)>;

// Checks the header and every frame, handing each valid one to the sink, and
// stops at the end of the file or at a torn tail. Shared by the open's scan
// and by replay, so both judge a frame alike.
Result<WalkEnd> walk_frames(const File& file, std::uint64_t file_size, FrameSink sink) {
  ForwardReader in(file);
  std::array<std::uint8_t, kLegacyWalHeaderSize> header{};
  if (QDB_TRY(in.read(0, header)) < header.size()) return Unexpected(corrupt("WAL header is truncated"));
  QDB_TRY(check_header(header));

  WalkEnd at;
  std::vector<std::uint8_t> payload;
  for (;;) {
    const std::uint64_t offset = at.end;
    std::array<std::uint8_t, kLegacyFrameHeaderSize> fh{};
    // Fewer than 20 bytes are left, either none at all or a torn frame header; both end the walk
    // without an error.
    if (QDB_TRY(in.read(offset, fh)) < fh.size()) return at;
    const std::uint32_t n = load_u32(fh.data());
    const std::uint64_t checksum = load_u64(fh.data() + 4);
    const std::uint64_t lsn = load_u64(fh.data() + 12);
    std::uint64_t frame_end = 0;
    // The header size makes the inner sum 64-bit, so only adding the offset can wrap. A frame at
    // 12 with n = 30 has its body at 32 and ends at 62.
    if (__builtin_add_overflow(offset, kLegacyFrameHeaderSize + n, &frame_end)) {
      return Unexpected(corrupt("WAL frame offset overflow"));
    }
    const std::uint64_t body = offset + kLegacyFrameHeaderSize;
    if (frame_end > file_size) {
      // Either a torn write or a damaged length; only the bytes can tell.
      payload.resize(static_cast<std::size_t>(file_size > body ? file_size - body : 0));
      payload.resize(QDB_TRY(in.read(body, payload)));
      // In a 100-byte file, a frame at 12 that claims 500 bytes leaves the 68 bytes from 32 on to
      // be searched.
      if (has_hidden_complete_payload(payload, checksum, offset)) {
        return Unexpected(corrupt("WAL frame at byte {} has a corrupt payload length", offset));
      }
      return at;
    }
    payload.resize(n);
    if (QDB_TRY(in.read(body, payload)) < n) return at;  // the file shrank under us
    // All n bytes are present here, so a mismatch counts as damage and not as a torn write, even
    // in the last frame.
    if (fnv1a64(payload) != checksum)
      return Unexpected(corrupt("WAL frame at byte {} has a checksum mismatch", offset));
    // LSNs may skip numbers but must rise. As the last LSN starts at 0, a first frame with LSN 0
    // is refused too.
    if (lsn <= at.last_lsn) {
      return Unexpected(corrupt("WAL frame at byte {} has non-monotonic LSN {} after {}", offset, lsn, at.last_lsn));
    }
    QDB_TRY(sink(lsn, QDB_TRY(decode_legacy_payload(payload, offset))));
    at.end = frame_end;
    at.last_lsn = lsn;
  }
}

}  // namespace

Result<std::vector<Mutation>> decode_legacy_payload(std::span<const std::uint8_t> payload, std::uint64_t frame_offset) {
  Reader in(payload);
  const std::uint64_t count = QDB_TRY(in.read_varint());
  if (count == 0) return Unexpected(corrupt("WAL frame at byte {} contains no mutations", frame_offset));
  // Bounds the reserve below: a damaged count cannot ask for more elements than the payload has
  // bytes.
  if (count > payload.size()) {
    return Unexpected(corrupt("WAL frame at byte {} has an impossible mutation count {}", frame_offset, count));
  }
  std::vector<Mutation> out;
  out.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) out.push_back(QDB_TRY(decode_mutation(in)));
  if (!in.at_end()) return Unexpected(corrupt("WAL frame at byte {} has trailing payload bytes", frame_offset));
  return out;
}

bool has_hidden_complete_payload(std::span<const std::uint8_t> available, std::uint64_t checksum,
                                 std::uint64_t frame_offset) {
  std::uint64_t h = kFnvOffsetBasis;
  for (std::size_t i = 0; i < available.size(); ++i) {
    // FNV-1a takes one byte at a time, so a single pass gives the checksum of every non-empty
    // prefix. Decoding runs only on a match, and rules out a prefix that matches by chance.
    h = (h ^ available[i]) * kFnvPrime;
    if (h == checksum && decode_legacy_payload(available.first(i + 1), frame_offset)) return true;
  }
  return false;
}

Result<LegacyWal> LegacyWal::open(FileSystem& fs, const std::string& path, Durability durability) {
  const bool sync = durability != Durability::Buffered;
  const EntryKind kind = QDB_TRY(fs.entry_kind(path));
  std::unique_ptr<File> file =
      QDB_TRY(fs.open(path, kind == EntryKind::Missing ? OpenMode::CreateExclusive : OpenMode::Write));
  if (kind == EntryKind::Missing && sync) QDB_TRY(fs.sync_dir(parent_path(path)));
  LegacyWal wal(fs, path, std::move(file), durability);
  File& f = *wal.file_;

  const std::uint64_t size = QDB_TRY(f.size());
  // Such a file is too short to hold a frame, so no mutation is lost by starting over. The
  // defaults of end_ and next_lsn_ already fit the bare header.
  if (size < kLegacyWalHeaderSize) {
    QDB_TRY(f.truncate(0));
    QDB_TRY(f.write_at(0, legacy_wal_header()));
    if (sync) QDB_TRY(f.sync());
    return wal;
  }

  std::array<std::uint8_t, kLegacyWalHeaderSize> header{};
  auto got = f.read_at(0, header);
  if (!got || *got < header.size()) return Unexpected(corrupt("WAL header unreadable"));
  QDB_TRY(check_header(header));

  const WalkEnd at =
      QDB_TRY(walk_frames(f, size, [](std::uint64_t, std::vector<Mutation>&&) -> Result<> { return {}; }));
  // Appends go at end(), so torn bytes left there would stand between the last valid frame and
  // what follows it.
  if (at.end < size) {
    QDB_TRY(f.truncate(at.end));
    if (sync) QDB_TRY(f.sync());
  }
  // The next LSN would wrap to 0, which the walk refuses.
  if (at.last_lsn == std::numeric_limits<std::uint64_t>::max()) return Unexpected(corrupt("WAL LSN exhausted"));
  wal.end_ = at.end;
  wal.next_lsn_ = at.last_lsn + 1;
  return wal;
}

Result<> LegacyWal::replay(std::uint64_t watermark, LegacyApply apply) const {
  std::unique_ptr<File> file = QDB_TRY(fs_->open(path_, OpenMode::Read));
  // The size is taken afresh, so frames appended since the open are replayed as well.
  const std::uint64_t size = QDB_TRY(file->size());
  QDB_TRY(walk_frames(*file, size, [&](std::uint64_t lsn, std::vector<Mutation>&& mutations) -> Result<> {
    if (lsn <= watermark) return {};
    for (const Mutation& m : mutations) QDB_TRY(apply(m));
    return {};
  }));
  return {};
}

std::vector<std::uint8_t> legacy_wal_header() {
  std::vector<std::uint8_t> out(kMagic.begin(), kMagic.end());
  out.resize(kLegacyWalHeaderSize);
  store_u32(out.data() + kMagic.size(), kVersion);
  return out;
}

std::vector<std::uint8_t> encode_legacy_frame(std::uint64_t lsn, std::span<const Mutation> mutations) {
  ByteBuf payload;
  // The payload comes first because the frame header needs its length and checksum. `mutations`
  // must not be empty: a count of 0 can be encoded, but decode_legacy_payload refuses it.
  write_varint(payload, mutations.size());
  for (const Mutation& m : mutations) encode_mutation(payload, m);
  std::vector<std::uint8_t> out(kLegacyFrameHeaderSize + payload.size());
  const auto n = static_cast<std::uint32_t>(payload.size());
  store_u32(out.data(), n);
  store_u64(out.data() + 4, fnv1a64(std::span<const std::uint8_t>(payload)));
  store_u64(out.data() + 12, lsn);
  if (payload.size() > 0) std::memcpy(out.data() + kLegacyFrameHeaderSize, payload.data(), payload.size());
  return out;
}

}  // namespace qdb
