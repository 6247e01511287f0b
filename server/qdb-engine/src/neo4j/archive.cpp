#include "neo4j/archive.h"

#include <fmt/format.h>
// The stable output buffer is a parameter of libzstd's advanced API.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include "storage/gzip_source.h"
#include "storage/tar_reader.h"
#include "text/unicode.h"

namespace qdb::neo4j {
namespace {

constexpr std::uint64_t kInputAllowance = kMaxDumpBytes + 1;
constexpr std::size_t kFileBuffer = 8192;
constexpr std::size_t kPrefixBytes = 22;
constexpr std::size_t kZstdMetadataBytes = 24;
constexpr std::size_t kTailWindow = 1024;
constexpr std::string_view kExpandedTooLarge = "Neo4j expanded archive exceeds 1 GiB";
// Room past the budget in a region the expanded bytes go into.
constexpr std::size_t kRegionSlack = std::size_t{32} << 20;

class FileInput final : public ArchiveByteSource {
 public:
  explicit FileInput(const File& f) : file_(f) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (pos_ == len_) {
      len_ = QDB_TRY(file_.read_at(offset_, buffer_));
      offset_ += len_;
      pos_ = 0;
      if (len_ == 0) return 0;
    }
    const std::size_t n = std::min(out.size(), len_ - pos_);
    std::memcpy(out.data(), buffer_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const File& file_;
  std::uint64_t offset_ = 0;
  std::array<std::uint8_t, kFileBuffer> buffer_{};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

class BytesInput final : public ArchiveByteSource {
 public:
  explicit BytesInput(std::span<const std::uint8_t> b) : bytes_(b) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    const std::size_t n = std::min(out.size(), bytes_.size());
    std::memcpy(out.data(), bytes_.data(), n);
    bytes_ = bytes_.subspan(n);
    return n;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// Hands out at most 512 MiB + 1 of the input: a count of 0 left at the end
// means the dump was longer than 512 MiB.
class InputLimit final : public ArchiveByteSource {
 public:
  explicit InputLimit(ArchiveByteSource& in) : in_(in) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), remaining_));
    if (n == 0) return 0;
    const std::size_t got = QDB_TRY(in_.read(out.first(n)));
    remaining_ -= got;
    return got;
  }
  std::uint64_t remaining() const { return remaining_; }

 private:
  ArchiveByteSource& in_;
  std::uint64_t remaining_ = kInputAllowance;
};

// The prefix bytes after the tag, then the rest of the input.
class PrefixThenRest final : public ArchiveByteSource {
 public:
  PrefixThenRest(std::span<const std::uint8_t> prefix, ArchiveByteSource& rest) : prefix_(prefix), rest_(rest) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (!prefix_.empty()) {
      const std::size_t n = std::min(out.size(), prefix_.size());
      std::memcpy(out.data(), prefix_.data(), n);
      prefix_ = prefix_.subspan(n);
      return n;
    }
    return rest_.read(out);
  }

 private:
  std::span<const std::uint8_t> prefix_;
  ArchiveByteSource& rest_;
};

EngineError zstd_failure(std::size_t r) {
  switch (ZSTD_getErrorCode(r)) {
    case ZSTD_error_checksum_wrong:
      return neo4j_dump_error("Zstandard checksum mismatch");
    case ZSTD_error_dictionary_wrong:
    case ZSTD_error_dictionary_corrupted:
      return neo4j_dump_error(ZSTD_getErrorName(r));
    default:
      return EngineError::io(fmt::format("Zstandard: {}", ZSTD_getErrorName(r)));
  }
}

struct ZstdFrameHeader {
  std::uint64_t content = 0;  // 0 when not declared
  std::size_t length = 0;     // bytes of the header itself
  std::uint64_t window = 0;   // history the decoder keeps
};

Result<ZstdFrameHeader> parse_zstd_frame_header(std::span<const std::uint8_t> h);

// One Zstandard frame decoded into a single region, which the kept store
// files then point into: the decoder writes each byte once, where it stays,
// instead of into a window buffer of its own to be copied out of.
//
// Memory stays bounded however well the input compresses: the decoder is fed
// at most kBlocksPerStep whole blocks (each at most 128 KiB of output) at a
// time, and what lies behind both the reader and the decoder's history and
// was not kept is handed back to the system as it goes.
class ZstdRegionReader final : public ArchiveByteSource {
 public:
  ZstdRegionReader(ArchiveByteSource& in, const ZstdFrameHeader& h)
      : in_(in), window_(h.window), input_(std::size_t{1} << 20), skip_(h.length) {}
  ~ZstdRegionReader() override {
    ZSTD_freeDStream(ds_);
    // Only the kept bytes outlive the reader.
    if (region_) region_->release(std::max(released_, kept_end_), out_.pos);
  }

  // False when this libzstd cannot decode into one stable buffer.
  Result<bool> start() {
    ds_ = ZSTD_createDStream();
    if (ds_ == nullptr) return std::unexpected(EngineError::io("Zstandard: cannot start the decoder"));
    ZSTD_DCtx_setParameter(ds_, ZSTD_d_windowLogMax, 26);
    if (ZSTD_isError(ZSTD_DCtx_setParameter(ds_, ZSTD_d_stableOutBuffer, 1))) return false;
    region_ = PageRegion::reusable(kMaxExpandedBytes + kRegionSlack);
    out_ = ZSTD_outBuffer{region_->data(), region_->capacity(), 0};
    return true;
  }

  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (out.empty()) return 0;
    while (pos_ == out_.pos) {
      if (done_) return 0;
      QDB_TRY(step());
    }
    const std::size_t n = std::min(out.size(), out_.pos - pos_);
    std::memcpy(out.data(), region_->data() + pos_, n);
    pos_ += n;
    return n;
  }

  Result<Kept> keep(std::uint64_t back, std::uint64_t n) override {
    if (back > pos_ || back > kArchiveKeepBehind) return Kept{};
    const std::size_t start = pos_ - static_cast<std::size_t>(back);
    const std::uint64_t end = start + n;
    while (out_.pos < end && !done_) QDB_TRY(step());
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(end, out_.pos) - start);
    pos_ = std::max(pos_, start + size);
    kept_end_ = std::max(kept_end_, start + size);
    return Kept{region_, start, size};
  }

  // Whether any byte follows the frame.
  Result<bool> trailing() {
    if (in_pos_ < in_len_) return true;
    std::array<std::uint8_t, 1> one{};
    return QDB_TRY(in_.read(one)) != 0;
  }

 private:
  static constexpr int kBlocksPerStep = 128;
  static constexpr std::size_t kReleaseStep = std::size_t{8} << 20;
  static constexpr std::size_t kHistorySlack = std::size_t{1} << 20;

  // Where the decoder may be fed up to in the input buffer: past at most
  // kBlocksPerStep whole blocks from where the last scan stopped.
  std::size_t cut() {
    int blocks = 0;
    std::size_t i = scanned_;
    while (i < in_len_ && !scan_done_) {
      if (skip_ > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, in_len_ - i));
        i += n;
        skip_ -= n;
      } else if (in_block_) {
        in_block_ = false;
        if (last_block_) scan_done_ = true;
        if (++blocks == kBlocksPerStep) break;
      } else {
        header_[have_++] = input_[i++];
        if (have_ == 3) {
          have_ = 0;
          const std::uint32_t v = header_[0] | (header_[1] << 8) | (header_[2] << 16);
          last_block_ = (v & 1) != 0;
          const std::uint32_t size = v >> 3;
          skip_ = ((v >> 1) & 3) == 1 ? 1 : size;  // an RLE block holds one byte
          in_block_ = true;
        }
      }
    }
    if (scan_done_) i = in_len_;  // the checksum, and whatever follows for trailing() to find
    scanned_ = i;
    return i;
  }

  Result<> step() {
    if (in_pos_ == in_len_) {
      const std::size_t got = QDB_TRY(in_.read(input_));
      if (got == 0) return std::unexpected(EngineError::io("Zstandard: the frame is truncated"));
      in_pos_ = 0;
      in_len_ = got;
      scanned_ = 0;
    }
    ZSTD_inBuffer in{input_.data(), cut(), in_pos_};
    do {
      const std::size_t in_before = in.pos;
      const std::size_t out_before = out_.pos;
      const std::size_t r = ZSTD_decompressStream(ds_, &out_, &in);
      if (ZSTD_isError(r)) {
        if (ZSTD_getErrorCode(r) == ZSTD_error_dstSize_tooSmall) {
          return std::unexpected(EngineError::io(std::string(kExpandedTooLarge)));
        }
        return std::unexpected(zstd_failure(r));
      }
      if (r == 0) {
        done_ = true;
        break;
      }
      if (out_.pos > kMaxExpandedBytes) return std::unexpected(EngineError::io(std::string(kExpandedTooLarge)));
      if (in.pos == in_before && out_.pos == out_before) {
        return std::unexpected(EngineError::io("Zstandard: the decoder stopped short of its input"));
      }
    } while (in.pos < in.size);
    in_pos_ = in.pos;
    // Hands back what neither the reader nor the decoder's history needs.
    const std::size_t reader = pos_ > kArchiveKeepBehind ? pos_ - kArchiveKeepBehind : 0;
    // The window, and a block beyond it, stay readable for the decoder.
    const std::size_t behind = static_cast<std::size_t>(window_) + kHistorySlack;
    const std::size_t history = out_.pos > behind ? out_.pos - behind : 0;
    const std::size_t limit = std::min(reader, history);
    const std::size_t from = std::max(released_, kept_end_);
    if (limit > from + kReleaseStep) {
      region_->release(from, limit);
      released_ = limit;
    }
    return {};
  }

  ArchiveByteSource& in_;
  std::uint64_t window_;
  std::shared_ptr<PageRegion> region_;
  ZSTD_DStream* ds_ = nullptr;
  ZSTD_outBuffer out_{nullptr, 0, 0};  // the same on every call: the decoder's output stays put
  bool done_ = false;
  std::size_t pos_ = 0;       // the reader's position in the region
  std::size_t kept_end_ = 0;  // the end of the last bytes kept
  std::size_t released_ = 0;

  std::vector<std::uint8_t> input_;
  std::size_t in_pos_ = 0;
  std::size_t in_len_ = 0;
  // The scan for block boundaries.
  std::size_t scanned_ = 0;
  std::uint64_t skip_;  // bytes before the next block header: the frame header first
  std::array<std::uint8_t, 3> header_{};
  int have_ = 0;
  bool in_block_ = false;
  bool last_block_ = false;
  bool scan_done_ = false;
};

// One Zstandard frame as a stream; its content checksum, when declared, is
// checked by libzstd as the frame ends.
class ZstdReader final : public ArchiveByteSource {
 public:
  explicit ZstdReader(ArchiveByteSource& in) : in_(in), buffer_(ZSTD_DStreamInSize()) {}
  ~ZstdReader() override { ZSTD_freeDStream(ds_); }

  Result<> start() {
    ds_ = ZSTD_createDStream();
    if (ds_ == nullptr) return std::unexpected(EngineError::io("Zstandard: cannot start the decoder"));
    ZSTD_DCtx_setParameter(ds_, ZSTD_d_windowLogMax, 26);
    return {};
  }

  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (frame_done_ || out.empty()) return 0;
    for (;;) {
      // With the input spent the decoder may still hold output to flush: it
      // is asked once more before the frame counts as truncated.
      bool input_spent = false;
      if (in_buf_.pos == in_buf_.size) {
        const std::size_t got = QDB_TRY(in_.read(buffer_));
        in_buf_ = ZSTD_inBuffer{buffer_.data(), got, 0};
        input_spent = got == 0;
      }
      ZSTD_outBuffer o{out.data(), out.size(), 0};
      const std::size_t r = ZSTD_decompressStream(ds_, &o, &in_buf_);
      if (ZSTD_isError(r)) return std::unexpected(zstd_failure(r));
      if (r == 0) frame_done_ = true;
      if (o.pos > 0 || frame_done_) return o.pos;
      if (input_spent) return std::unexpected(EngineError::io("Zstandard: the frame is truncated"));
    }
  }

  // Whether any byte follows the frame.
  Result<bool> trailing() {
    if (in_buf_.pos < in_buf_.size) return true;
    std::array<std::uint8_t, 1> one{};
    return QDB_TRY(in_.read(one)) != 0;
  }

 private:
  ArchiveByteSource& in_;
  std::vector<std::uint8_t> buffer_;
  ZSTD_DStream* ds_ = nullptr;
  ZSTD_inBuffer in_buf_{nullptr, 0, 0};
  bool frame_done_ = false;
};

// Counts the decompressed bytes against 1 GiB and keeps the last 1024.
class ExpandedSizeLimit final : public ArchiveByteSource {
 public:
  explicit ExpandedSizeLimit(ArchiveByteSource& in) : in_(in) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    const std::size_t n = QDB_TRY(in_.read(out));
    total_ += n;
    if (total_ > kMaxExpandedBytes) return std::unexpected(EngineError::io(std::string(kExpandedTooLarge)));
    note_tail(out.first(n));
    return n;
  }
  Result<Kept> keep(std::uint64_t back, std::uint64_t n) override {
    Kept k = QDB_TRY(in_.keep(back, n));
    if (!k.region) return k;
    // Only what lies past the old position is new.
    const std::size_t fresh = k.size > back ? static_cast<std::size_t>(k.size - back) : 0;
    total_ += fresh;
    if (total_ > kMaxExpandedBytes) return std::unexpected(EngineError::io(std::string(kExpandedTooLarge)));
    if (fresh > 0) note_tail(std::span(k.region->data() + k.offset + (k.size - fresh), fresh));
    return k;
  }
  std::uint64_t total() const { return total_; }
  bool tail_is_zero() const {
    return std::all_of(window_.begin(), window_.end(), [](std::uint8_t b) { return b == 0; });
  }

 private:
  ArchiveByteSource& in_;
  // Out of line: inlined into a read of a short array, GCC sees the long
  // branch run past it.
  [[gnu::noinline]] void note_tail(std::span<const std::uint8_t> b) {
    const std::size_t n = b.size();
    if (n >= kTailWindow) {
      std::memcpy(window_.data(), b.data() + n - kTailWindow, kTailWindow);
    } else if (n > 0) {
      std::memmove(window_.data(), window_.data() + n, kTailWindow - n);
      std::memcpy(window_.data() + kTailWindow - n, b.data(), n);
    }
  }

  std::uint64_t total_ = 0;
  std::array<std::uint8_t, kTailWindow> window_{};
};

Result<std::size_t> read_fully(ArchiveByteSource& in, std::span<std::uint8_t> out) {
  std::size_t n = 0;
  while (n < out.size()) {
    const std::size_t got = QDB_TRY(in.read(out.subspan(n)));
    if (got == 0) break;
    n += got;
  }
  return n;
}

bool is_store_name(std::string_view name) {
  if (name.find('/') != std::string_view::npos || name.ends_with(".id")) return false;
  return name == "neostore" || (name.size() >= 9 && name.starts_with("neostore") && name[8] == '.');
}

Result<Neo4jStoreSet> walk_tar(ExpandedSizeLimit& expanded, std::uint64_t header_bytes, RegionArena* arena) {
  TarReaderOptions options;
  options.budget = kMaxExpandedBytes - header_bytes;
  options.budget_message = std::string(kExpandedTooLarge);
  TarReader tar(expanded, options);
  Neo4jStoreSet stores;
  std::uint64_t entries = 0;
  for (;;) {
    std::optional<TarEntry> entry = QDB_TRY(tar.next());
    if (!entry) break;
    if (entries++ >= kMaxArchiveEntries) return std::unexpected(neo4j_dump_error("too many archive entries"));
    std::string_view path = entry->path;
    if (!utf8_valid(path)) return std::unexpected(neo4j_dump_error("non-UTF8 archive path"));
    if (path.starts_with("./")) path.remove_prefix(2);
    if (!archive_entry_name_is_safe(path)) return std::unexpected(neo4j_dump_error("unsafe archive path"));
    const char t = entry->type_flag;
    if (t == '5' && !entry->after_global_header) continue;
    // A sparse file in PAX form carries type '0': its holes would expand past what was read.
    if ((t != '0' && t != '\0') || entry->after_global_header || entry->sparse) {
      return std::unexpected(neo4j_dump_error("unsupported archive entry (links are not allowed)"));
    }
    if (!is_store_name(path)) continue;
    if (stores.contains(path)) return std::unexpected(neo4j_dump_error("duplicate store in archive"));
    // The declared size is within the budget left (the reader checked it),
    // and the fresh buffer's pages are taken only as the decompressor
    // writes into them.
    stores.emplace(std::string(path), QDB_TRY(tar.take_all(arena)));
  }
  QDB_TRY(tar.finish());
  const std::uint64_t total = expanded.total();
  if (total < header_bytes + 1024 || (total - header_bytes) % 512 != 0 || !expanded.tail_is_zero()) {
    return std::unexpected(neo4j_dump_error("truncated tar archive"));
  }
  return stores;
}

enum class Container : std::uint8_t { Zstd, Gzip };

Result<Neo4jStoreSet> read_archive(ArchiveByteSource& raw) {
  InputLimit input(raw);
  std::array<std::uint8_t, kPrefixBytes> prefix{};
  const std::size_t prefix_len = QDB_TRY(read_fully(input, prefix));
  const std::span<const std::uint8_t> p(prefix.data(), prefix_len);
  auto starts = [&](std::string_view magic) {
    return p.size() >= magic.size() && std::memcmp(p.data(), magic.data(), magic.size()) == 0;
  };
  Container container;
  std::size_t skip = 0;
  if (starts("DZV1")) {
    container = Container::Zstd;
    skip = 4;
  } else if (starts("DGV1")) {
    container = Container::Gzip;
    skip = 4;
  } else if (starts("\x28\xB5\x2F\xFD")) {
    container = Container::Zstd;
  } else if (starts("\x1F\x8B")) {
    container = Container::Gzip;
  } else {
    return std::unexpected(
        neo4j_dump_error("not a supported Neo4j .dump (expected gzip, Zstandard, DGV1 or DZV1)"));
  }
  PrefixThenRest stream(p.subspan(skip), input);
  Neo4jStoreSet stores;
  if (container == Container::Gzip) {
    GzipSource gzip(stream);
    ExpandedSizeLimit expanded(gzip);
    // The store files inflate one after another into one region; its room
    // covers the budget and the alignment of every entry.
    RegionArena arena(PageRegion::reusable(kMaxExpandedBytes + kRegionSlack));
    stores = QDB_TRY(walk_tar(expanded, 0, &arena));
  } else {
    const ZstdFrameHeader header = QDB_TRY(parse_zstd_frame_header(p.subspan(skip)));
    auto walk = [](auto& zstd, RegionArena* arena) -> Result<Neo4jStoreSet> {
      ExpandedSizeLimit expanded(zstd);
      std::array<std::uint8_t, kZstdMetadataBytes> meta{};
      const std::size_t got = QDB_TRY(read_fully(expanded, meta));
      if (got != meta.size()) return std::unexpected(EngineError::io("Zstandard: the archive metadata is truncated"));
      if (std::memcmp(meta.data(), "zstd\0\0\0\1", 8) != 0) {
        return std::unexpected(neo4j_dump_error("unsupported Neo4j archive metadata version"));
      }
      Neo4jStoreSet out = QDB_TRY(walk_tar(expanded, kZstdMetadataBytes, arena));
      if (QDB_TRY(zstd.trailing())) return std::unexpected(neo4j_dump_error("unexpected data after Zstandard frame"));
      return out;
    };
    ZstdRegionReader region(stream, header);
    if (QDB_TRY(region.start())) {
      stores = QDB_TRY(walk(region, nullptr));
    } else {
      ZstdReader zstd(stream);
      QDB_TRY(zstd.start());
      RegionArena arena(PageRegion::reusable(kMaxExpandedBytes + kRegionSlack));
      stores = QDB_TRY(walk(zstd, &arena));
    }
  }
  if (input.remaining() == 0) return std::unexpected(neo4j_dump_error("dump exceeds 512 MiB"));
  return stores;
}

}  // namespace

EngineError neo4j_dump_error(std::string_view message) {
  return EngineError::query(fmt::format("Neo4j dump: {}", message));
}

Result<std::uint64_t> check_zstd_frame_header(std::span<const std::uint8_t> h) {
  return QDB_TRY(parse_zstd_frame_header(h)).content;
}

namespace {

Result<ZstdFrameHeader> parse_zstd_frame_header(std::span<const std::uint8_t> h) {
  if (h.size() < 6 || h[0] != 0x28 || h[1] != 0xB5 || h[2] != 0x2F || h[3] != 0xFD) {
    return std::unexpected(neo4j_dump_error("invalid Zstandard frame"));
  }
  const std::uint8_t fhd = h[4];
  const unsigned size_flag = fhd >> 6;
  const bool single_segment = (fhd & 0x20) != 0;
  const unsigned dict_flag = fhd & 0x03;
  ZstdFrameHeader out;
  if (!single_segment) {
    const unsigned exponent = h[5] >> 3;
    const unsigned mantissa = h[5] & 0x07;
    const std::uint64_t base = std::uint64_t{1} << (10 + exponent);
    out.window = base + (base / 8) * mantissa;
    if (out.window > kMaxZstdWindow) return std::unexpected(neo4j_dump_error("Zstandard window exceeds 64 MiB"));
  }
  static constexpr std::size_t kDictBytes[] = {0, 1, 2, 4};
  static constexpr std::size_t kSizeBytes[] = {0, 2, 4, 8};
  const std::size_t dict_bytes = kDictBytes[dict_flag];
  const std::size_t size_bytes = size_flag == 0 ? (single_segment ? 1 : 0) : kSizeBytes[size_flag];
  const std::size_t header_len = 5 + (single_segment ? 0 : 1) + dict_bytes + size_bytes;
  if (header_len > h.size()) return std::unexpected(neo4j_dump_error("truncated Zstandard header"));
  std::uint64_t content = 0;
  const std::size_t at = 5 + (single_segment ? 0 : 1) + dict_bytes;
  for (std::size_t i = 0; i < size_bytes; ++i) content |= std::uint64_t{h[at + i]} << (8 * i);
  if (size_bytes == 2) content += 256;
  if (content > kMaxExpandedBytes || (single_segment && content > kMaxZstdWindow)) {
    return std::unexpected(neo4j_dump_error("Zstandard frame size exceeds import limits"));
  }
  out.content = content;
  out.length = header_len;
  if (single_segment) out.window = content;
  return out;
}

}  // namespace

Result<Neo4jStoreSet> read_neo4j_archive_file(const File& file) {
  FileInput in(file);
  return read_archive(in);
}

Result<Neo4jStoreSet> read_neo4j_archive_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxDumpBytes) return std::unexpected(neo4j_dump_error("dump exceeds 512 MiB"));
  BytesInput in(bytes);
  return read_archive(in);
}

}  // namespace qdb::neo4j
