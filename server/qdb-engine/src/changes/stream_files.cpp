/*
 * Defines the bytes a change stream keeps on disk and reads them back: a metadata file, a capture
 * list and numbered segments. The two small files are replaced as a whole through a temporary file
 * and a rename. A segment is a header, then framed records, then a footer once it is sealed; the
 * encoders only append to a caller's buffer and leave the writing to the caller. Reading goes
 * through a SegmentReader, whose offset moves past an item only after its checksum has matched.
 * The scan builds on that to find where the valid part of a segment ends.
 */
#include "changes/stream_files.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "storage/mutation_codec.h"

namespace qdb {
namespace {

constexpr std::uint8_t kMetaMagic[8] = {'Q', 'D', 'B', 'S', 'T', 'R', 'M', 0};
constexpr std::uint8_t kSegmentMagic[8] = {'Q', 'D', 'B', 'C', 'H', 'G', 0, 0};
// Shared by the metadata file and the segments, and both readers accept only this value, so
// raising it makes existing files of both kinds unreadable.
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kReadBuffer = 64 * 1024;

// Integers are stored low byte first by shifting, whatever the byte order of the machine:
// 0x01020304 becomes 04 03 02 01. The get functions below start at the highest byte to undo this.
void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get_u32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
std::uint64_t get_u64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

Unexpected meta_corrupt(std::string_view phrase) {
  return Unexpected(EngineError::corrupt(fmt::format("change stream metadata {}", phrase)));
}

// Temporary file, sync, rename, directory sync: the old file stays until
// the rename, and the rename survives a crash.
Result<> replace_file(FileSystem& fs, const std::string& dir, std::string_view name,
                      std::span<const std::uint8_t> bytes) {
  QDB_TRY(fs.create_dirs(dir));
  const std::string path = path_join(dir, name);
  const std::string tmp = path + ".tmp";
  // A temporary file left by an interrupted attempt would make the exclusive create fail, so it is
  // removed first. That there is none is the usual case.
  if (auto removed = fs.remove(tmp); !removed && !is_os_error(removed.error(), ENOENT)) {
    return Unexpected(std::move(removed.error()));
  }
  {
    // The inner block closes the file before the rename. The sync comes before the rename too, or
    // a crash could leave the final name on incomplete contents.
    std::unique_ptr<File> f = QDB_TRY(fs.open(tmp, OpenMode::CreateExclusive, 0600));
    QDB_TRY(f->write_at(0, bytes));
    QDB_TRY(f->sync());
  }
  QDB_TRY(fs.rename(tmp, path));
  // An error from here comes after the rename, so the caller may see a failure although the new
  // contents are already in place.
  return fs.sync_dir(dir);
}

// Tells a missing file, which gives an empty optional, from an empty one, which gives an empty
// vector. Other errors are passed on.
Result<std::optional<std::vector<std::uint8_t>>> read_if_present(FileSystem& fs, const std::string& path) {
  auto bytes = fs.read_file(path);
  if (!bytes) {
    if (is_os_error(bytes.error(), ENOENT)) return std::optional<std::vector<std::uint8_t>>();
    return Unexpected(std::move(bytes.error()));
  }
  return std::optional<std::vector<std::uint8_t>>(std::move(*bytes));
}

// Strict check: besides wrong continuation bytes it refuses overlong forms, surrogates and values
// above 0x10FFFF. n is the number of bytes that must follow the lead byte, and cp gathers the code
// point.
bool valid_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t c = s[i];
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte and n more must fit. E2 82 at the end leaves 2 bytes where n is 2, so it is
    // refused before the loop could read past the span.
    if (s.size() - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Each length has a smallest value it may encode. C0 AF decodes to 0x2F, which fits in one
    // byte, and is refused.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace

// 64-bit FNV-1a. Its results are stored in the metadata, records and footers, so changing either
// constant makes existing files fail their checksums.
std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (const std::uint8_t b : bytes) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  return h;
}

// Turns seconds and nanoseconds into whole milliseconds, rounding down: (1, 500000000) gives 1500.
// The sum is made in 128 bits because seconds times 1000 can overflow 64, and it is capped at the
// largest value. A result of 0 becomes 1, since 0 in the metadata means no retention.
std::uint64_t retention_millis(std::pair<std::uint64_t, std::uint32_t> retention) {
  const unsigned __int128 ms = static_cast<unsigned __int128>(retention.first) * 1000 + retention.second / 1000000;
  const std::uint64_t out = ms > ~std::uint64_t{0} ? ~std::uint64_t{0} : static_cast<std::uint64_t>(ms);
  return out == 0 ? 1 : out;
}

// Layout: magic at 0, version at 8, state at 12, before-values flag at 13, epoch at 16, retention
// at 24, size limit at 32, checksum at 40. Bytes 14 and 15 stay zero.
std::vector<std::uint8_t> encode_stream_meta(const StreamMeta& meta) {
  std::vector<std::uint8_t> b(kStreamMetaBytes, 0);
  std::memcpy(b.data(), kMetaMagic, 8);
  put_u32(b.data() + 8, kVersion);
  b[12] = static_cast<std::uint8_t>(meta.state);
  b[13] = meta.options.before_values ? 1 : 0;
  put_u64(b.data() + 16, meta.epoch);
  put_u64(b.data() + 24, meta.options.retention ? retention_millis(*meta.options.retention) : 0);
  put_u64(b.data() + 32, meta.options.max_bytes.value_or(0));
  // Written last, as it covers the 40 bytes before it; a field added among them has to be set
  // above this line.
  put_u64(b.data() + 40, fnv1a64(std::span(b).first(40)));
  return b;
}

Result<StreamMeta> decode_stream_meta(std::span<const std::uint8_t> b) {
  // The size is checked first, so the fixed offsets used below all lie inside the span.
  if (b.size() != kStreamMetaBytes || std::memcmp(b.data(), kMetaMagic, 8) != 0) {
    return meta_corrupt("has an invalid header");
  }
  // Comes before the version and state checks, so a damaged byte there is reported as a mismatch
  // and not as an unknown version.
  if (fnv1a64(b.first(40)) != get_u64(b.data() + 40)) return meta_corrupt("checksum mismatch");
  if (get_u32(b.data() + 8) != kVersion) return meta_corrupt("has an unsupported version");
  // Keeps the cast below to the values 0 to 2.
  if (b[12] > 2) return meta_corrupt("has an unknown state");
  StreamMeta m;
  m.state = static_cast<StreamState>(b[12]);
  m.options.before_values = b[13] == 1;
  m.epoch = get_u64(b.data() + 16);
  if (const std::uint64_t ms = get_u64(b.data() + 24); ms != 0) {
    // Splits the milliseconds again: 1500 becomes 1 second and 500000000 nanoseconds. Fractions
    // below a millisecond were dropped on writing and do not come back.
    m.options.retention = std::pair(ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1000000);
  }
  if (const std::uint64_t max = get_u64(b.data() + 32); max != 0) m.options.max_bytes = max;
  return m;
}

Result<std::optional<StreamMeta>> read_stream_meta(FileSystem& fs, const std::string& dir) {
  const auto bytes = QDB_TRY(read_if_present(fs, path_join(dir, kStreamMetaName)));
  if (!bytes) return std::optional<StreamMeta>();
  return std::optional<StreamMeta>(QDB_TRY(decode_stream_meta(*bytes)));
}

Result<> write_stream_meta(FileSystem& fs, const std::string& dir, const StreamMeta& meta) {
  const std::vector<std::uint8_t> bytes = encode_stream_meta(meta);
  return replace_file(fs, dir, kStreamMetaName, bytes);
}

// One name a line, marked L: for labels and T: for relationship types. An empty set gives an empty
// file, which decodes to an empty set again.
std::string encode_capture_file(const CaptureSet& set) {
  std::string out;
  for (const std::string& l : set.captured_labels) out.append("L:").append(l).push_back('\n');
  for (const std::string& t : set.captured_rel_types) out.append("T:").append(t).push_back('\n');
  return out;
}

// Lenient about lines but not about encoding. "L:Person\r\nX:1\nT:KNOWS" gives the label Person
// and the type KNOWS: the carriage return is dropped, the unknown prefix skipped, and the last
// line needs no newline.
Result<CaptureSet> decode_capture_file(std::span<const std::uint8_t> bytes) {
  if (!valid_utf8(bytes)) return Unexpected(EngineError::io("stream did not contain valid UTF-8"));
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  CaptureSet set;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(at, nl - at);
    at = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 2) continue;
    if (line.starts_with("L:")) {
      set.captured_labels.emplace(line.substr(2));
    } else if (line.starts_with("T:")) {
      set.captured_rel_types.emplace(line.substr(2));
    }
  }
  return set;
}

Result<CaptureSet> read_capture_file(FileSystem& fs, const std::string& dir) {
  const auto bytes = QDB_TRY(read_if_present(fs, path_join(dir, kCaptureFileName)));
  if (!bytes) return CaptureSet{};
  return decode_capture_file(*bytes);
}

Result<> write_capture_file(FileSystem& fs, const std::string& dir, const CaptureSet& set) {
  const std::string text = encode_capture_file(set);
  return replace_file(fs, dir, kCaptureFileName,
                      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The largest 64-bit number has 20 digits, so each number fits the padding and the names sort in
// numeric order. Number 42 gives 00000000000000000042.seg.
std::string segment_file_name(std::uint64_t number) { return fmt::format("{:020}.seg", number); }

std::optional<std::uint64_t> parse_segment_file_name(std::string_view name) {
  if (name.size() != 24 || !name.ends_with(".seg")) return std::nullopt;
  // Digits only: a '+' would let two names stand for one segment.
  std::uint64_t v = 0;
  const char* first = name.data();
  const char* last = name.data() + 20;
  if (!std::all_of(first, last, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  // Twenty digits can still exceed 64 bits, as twenty nines do; from_chars reports that and the
  // name is refused.
  const auto [p, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || p != last) return std::nullopt;
  return v;
}

// Returns the segment numbers in ascending order, whatever order the listing has. Names that do
// not parse, such as the metadata file's, are skipped, and a missing directory counts as having no
// segments.
Result<std::vector<std::uint64_t>> list_stream_segments(FileSystem& fs, const std::string& dir) {
  auto names = fs.list(dir);
  if (!names) {
    if (is_os_error(names.error(), ENOENT)) return std::vector<std::uint64_t>{};
    return Unexpected(std::move(names.error()));
  }
  std::vector<std::uint64_t> out;
  for (const std::string& n : *names) {
    if (auto v = parse_segment_file_name(n)) out.push_back(*v);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<> delete_stream_segments(FileSystem& fs, const std::string& dir) {
  const std::vector<std::uint64_t> segments = QDB_TRY(list_stream_segments(fs, dir));
  // Removes the lowest number first and stops at the first failure, so what remains is the newer
  // end of the list.
  for (const std::uint64_t s : segments) QDB_TRY(fs.remove(path_join(dir, segment_file_name(s))));
  // Skipped when nothing was removed, which also covers a directory that does not exist and could
  // not be synced.
  if (!segments.empty()) QDB_TRY(fs.sync_dir(dir));
  return {};
}

// Magic at 0, version at 8, epoch at 12, first position at 20. The epoch is what
// open_stream_segment hands back for callers to compare.
void encode_segment_header(ByteBuf& out, std::uint64_t epoch, std::uint64_t first_position) {
  std::uint8_t b[kSegmentHeaderBytes] = {};
  std::memcpy(b, kSegmentMagic, 8);
  put_u32(b + 8, kVersion);
  put_u64(b + 12, epoch);
  put_u64(b + 20, first_position);
  out.append(b, sizeof b);
}

// The mark sits where a record has its length, so a reader tells the two apart from the first four
// bytes. The checksum covers the 16 bytes of position and time, not the mark.
void encode_segment_footer(ByteBuf& out, std::uint64_t last_position, std::uint64_t last_commit_ms) {
  std::uint8_t b[kSegmentFooterBytes] = {};
  put_u32(b, kFooterMark);
  put_u64(b + 4, last_position);
  put_u64(b + 12, last_commit_ms);
  put_u64(b + 20, fnv1a64(std::span<const std::uint8_t>(b + 4, 16)));
  out.append(b, sizeof b);
}

// Reserves the frame, a 4-byte length and an 8-byte checksum, writes the payload behind it and
// then fills the frame in, since both values are known only at the end.
void encode_stream_record(ByteBuf& out, std::uint64_t position, std::span<const Mutation> mutations) {
  const std::size_t start = out.size();
  std::uint8_t frame[kRecordFrameBytes] = {};
  out.append(frame, sizeof frame);
  write_u64(out, position);
  write_varint(out, mutations.size());
  for (const Mutation& m : mutations) encode_mutation(out, m);
  // Taken after the last append and from an offset, because appending may move the buffer and
  // would leave an earlier pointer dangling.
  const std::span<const std::uint8_t> payload(out.data() + start + kRecordFrameBytes,
                                              out.size() - start - kRecordFrameBytes);
  const std::uint64_t len = payload.size();
  // A length that does not fit is capped, not wrapped: 4294967301 would otherwise be stored as 5
  // and look like a small record.
  put_u32(out.data() + start, len > 0xFFFFFFFEull ? 0xFFFFFFFEu : static_cast<std::uint32_t>(len));
  put_u64(out.data() + start + 4, fnv1a64(payload));
}

SegmentReader::SegmentReader(std::unique_ptr<File> file, std::string path)
    : file_(std::move(file)), path_(std::move(path)) {}

// Fills the whole of out or fails. Each round copies what the buffer holds at the current place,
// or refills it there: a 10-byte read with 4 bytes buffered copies 4, refills, then copies 6.
Result<> SegmentReader::read(std::uint64_t at, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::uint64_t pos = at + done;
    if (pos >= buf_at_ && pos < buf_at_ + buf_len_) {
      const std::size_t off = static_cast<std::size_t>(pos - buf_at_);
      const std::size_t n = std::min(out.size() - done, buf_len_ - off);
      std::memcpy(out.data() + done, buf_.data() + off, n);
      done += n;
      continue;
    }
    const std::size_t want = out.size() - done;
    if (want >= kReadBuffer) {
      // A large payload goes straight to its place.
      const std::size_t got = QDB_TRY(file_->read_at(pos, out.subspan(done)));
      if (got != want) return Unexpected(EngineError::io(fmt::format("stream segment {} ended early", path_)));
      return {};
    }
    buf_.resize(kReadBuffer);
    // Reads ahead as far as end allows, but at least the bytes asked for. want is below
    // kReadBuffer here, so the larger of the two still fits the buffer.
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(kReadBuffer, end > pos ? end - pos : 0));
    const std::size_t got = QDB_TRY(file_->read_at(pos, std::span(buf_).first(std::max<std::size_t>(n, want))));
    buf_at_ = pos;
    buf_len_ = got;
    // A short read just goes round again, but zero bytes means the file has ended, and the loop
    // would never finish without this.
    if (got == 0) return Unexpected(EngineError::io(fmt::format("stream segment {} ended early", path_)));
  }
  return {};
}

// Checks the header and places the reader at the first item. A limit below the file size hides
// everything behind it from the reader. The epoch is returned unchecked, so callers must compare
// it themselves.
Result<OpenedSegment> open_stream_segment(FileSystem& fs, const std::string& path,
                                          std::optional<std::uint64_t> limit) {
  std::unique_ptr<File> file = QDB_TRY(fs.open(path, OpenMode::Read));
  const std::uint64_t size = QDB_TRY(file->size());
  SegmentReader reader(std::move(file), path);
  reader.end = limit ? std::min(size, *limit) : size;
  std::uint8_t header[kSegmentHeaderBytes];
  if (reader.end < kSegmentHeaderBytes || !reader.read(0, header)) {
    return Unexpected(EngineError::corrupt(fmt::format("stream segment {} has no header", path)));
  }
  if (std::memcmp(header, kSegmentMagic, 8) != 0 || get_u32(header + 8) != kVersion) {
    return Unexpected(EngineError::corrupt(fmt::format("stream segment {} has an invalid header", path)));
  }
  reader.offset = kSegmentHeaderBytes;
  return OpenedSegment{std::move(reader), get_u64(header + 12)};
}

// Reads the item at r.offset. An item that is cut off is not an error: out is returned as
// constructed and the offset stays at the item's start. Only a whole footer or record with a
// matching checksum moves it on.
Result<ReadOutcome> read_stream_record(SegmentReader& r) {
  ReadOutcome out;
  const std::uint64_t left = r.end > r.offset ? r.end - r.offset : 0;
  if (left < 4) return out;
  std::uint8_t head[kRecordFrameBytes];
  QDB_TRY(r.read(r.offset, std::span(head, 4)));
  const std::uint32_t len = get_u32(head);
  if (len == kFooterMark) {
    if (left < kSegmentFooterBytes) return out;
    std::uint8_t f[kSegmentFooterBytes];
    QDB_TRY(r.read(r.offset, f));
    if (fnv1a64(std::span<const std::uint8_t>(f + 4, 16)) != get_u64(f + 20)) {
      return Unexpected(EngineError::corrupt("stream segment footer checksum mismatch"));
    }
    r.offset += kSegmentFooterBytes;
    out.kind = ReadOutcome::Kind::Footer;
    return out;
  }
  // Tested before the payload is allocated, so a damaged length cannot ask for gigabytes of
  // memory.
  if (len > kMaxStreamRecordPayload) return Unexpected(EngineError::corrupt("stream record length is implausible"));
  if (left < kRecordFrameBytes + std::uint64_t{len}) return out;
  QDB_TRY(r.read(r.offset + 4, std::span(head + 4, 8)));
  out.payload.resize(len);
  QDB_TRY(r.read(r.offset + kRecordFrameBytes, out.payload));
  if (fnv1a64(out.payload) != get_u64(head + 4)) {
    return Unexpected(EngineError::corrupt(fmt::format("stream record at byte {} has a checksum mismatch", r.offset)));
  }
  // The position takes the first 8 bytes of the payload, so a shorter one must be refused before
  // get_u64 reads them.
  if (len < 8) return Unexpected(unexpected_end());
  r.offset += kRecordFrameBytes + len;
  out.kind = ReadOutcome::Kind::Record;
  out.position = get_u64(out.payload.data());
  return out;
}

Result<StreamRecord> decode_stream_record(std::span<const std::uint8_t> payload) {
  Reader in(payload);
  StreamRecord rec;
  rec.position = QDB_TRY(in.read_u64());
  const std::uint64_t count = QDB_TRY(in.read_varint());
  // Bounds the reserve below by the size of the payload, so a wrong count cannot cause a huge
  // allocation.
  if (count > payload.size()) return Unexpected(EngineError::corrupt("stream record has an impossible count"));
  rec.mutations.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) rec.mutations.push_back(QDB_TRY(decode_mutation(in)));
  // The mutations must use up the payload exactly; leftover bytes mean that count and contents
  // disagree.
  if (!in.at_end()) return Unexpected(EngineError::corrupt("stream record has trailing bytes"));
  return rec;
}

namespace {

// The first transaction annotation, or null without one. The pointer leads into the given vector
// and is valid only as long as that stays unchanged.
const Annotation::Tx* first_tx(const std::vector<Mutation>& mutations) {
  for (const Mutation& m : mutations) {
    if (const auto* a = std::get_if<Mutation::Annotation>(&m.op)) {
      if (const auto* tx = std::get_if<Annotation::Tx>(&a->annotation.v)) return tx;
    }
  }
  return nullptr;
}

Unexpected other_epoch() { return Unexpected(EngineError::corrupt("stream segment belongs to another epoch")); }

}  // namespace

// With use_footer a sealed segment is summed up from its last bytes without decoding a record. If
// the footer is missing or does not check out, the records are read one by one. A segment of
// another epoch is an error on both ways, even when damage is tolerated.
Result<SegmentSummary> scan_stream_segment(FileSystem& fs, const std::string& path, std::uint64_t expected_epoch,
                                           bool use_footer, bool tolerate_damage) {
  const std::uint64_t size = QDB_TRY(fs.file_size(path));
  // The size test also keeps the subtraction below from wrapping on a short file.
  if (use_footer && size >= kSegmentHeaderBytes + kSegmentFooterBytes) {
    std::unique_ptr<File> f = QDB_TRY(fs.open(path, OpenMode::Read));
    std::uint8_t tail[kSegmentFooterBytes];
    const std::size_t got = QDB_TRY(f->read_at(size - kSegmentFooterBytes, tail));
    if (got == kSegmentFooterBytes && get_u32(tail) == kFooterMark &&
        fnv1a64(std::span<const std::uint8_t>(tail + 4, 16)) == get_u64(tail + 20)) {
      // Opened with only the header in view, as nothing but the epoch is needed from it.
      OpenedSegment seg = QDB_TRY(open_stream_segment(fs, path, kSegmentHeaderBytes));
      if (seg.epoch != expected_epoch) return other_epoch();
      return SegmentSummary{true, get_u64(tail + 4), get_u64(tail + 12), size, true};
    }
  }
  // A writer killed between creating the newest segment and writing its
  // header leaves it shorter than the header: it holds nothing yet.
  if (tolerate_damage && size < kSegmentHeaderBytes) return SegmentSummary{.valid_end = 0};
  OpenedSegment seg = QDB_TRY(open_stream_segment(fs, path, std::nullopt));
  if (seg.epoch != expected_epoch) return other_epoch();
  SegmentSummary s;
  while (true) {
    // The lambda catches the early returns of QDB_TRY, so an error ends up in item, where
    // tolerate_damage decides about it, and does not leave the scan. True means go on; false means
    // a footer or an incomplete end.
    auto item = [&]() -> Result<bool> {
      ReadOutcome o = QDB_TRY(read_stream_record(seg.reader));
      if (o.kind == ReadOutcome::Kind::Incomplete) return false;
      if (o.kind == ReadOutcome::Kind::Footer) {
        s.sealed = true;
        s.valid_end = seg.reader.offset;
        return false;
      }
      StreamRecord rec = QDB_TRY(decode_stream_record(o.payload));
      // Positions must rise strictly, so a repeated one is refused too: 5 followed by 5 is an
      // error.
      if (s.has_records && rec.position <= s.last_position) {
        return Unexpected(EngineError::corrupt("stream records are out of order"));
      }
      s.has_records = true;
      s.last_position = rec.position;
      // A record without a transaction annotation leaves the time of the one before it.
      if (const Annotation::Tx* tx = first_tx(rec.mutations)) s.last_commit_ms = tx->commit_ms;
      // Moves only after the record has been decoded and found in order, so a torn or damaged tail
      // lies behind valid_end.
      s.valid_end = seg.reader.offset;
      return true;
    }();
    if (!item) {
      // Ends the scan with the summary as of the last good record, instead of failing the whole
      // segment.
      if (tolerate_damage) break;
      return Unexpected(std::move(item.error()));
    }
    if (!*item) break;
  }
  return s;
}

}  // namespace qdb
