#include "changes/stream_files.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "util/bytes.h"
#include "paged/checksum.h"
#include "storage/mutation_codec.h"
#include "storage/value_codec.h"

namespace qdb {
namespace {

constexpr std::uint8_t kMetaMagic[8] = {'Q', 'D', 'B', 'S', 'T', 'R', 'M', 0};
constexpr std::uint8_t kCaptureMagic[8] = {'Q', 'D', 'B', 'C', 'A', 'P', 'T', 0};
constexpr std::uint8_t kSegmentMagic[8] = {'Q', 'D', 'B', 'S', 'S', 'E', 'G', 0};
constexpr std::uint32_t kFormatVersion = 1;
constexpr std::size_t kMetaBytes = 72;
constexpr std::uint8_t kFlagBeforeValues = 1, kFlagMaxBytes = 2, kFlagRetention = 4;
// A capture file names at most this many labels and types in all.
constexpr std::uint64_t kMaxCaptureNames = 1u << 20;


// Replaces dir/name through dir/tmp so that no reader ever sees half a file.
Result<> replace_file(FileSystem& fs, const std::string& dir, std::string_view name, std::string_view tmp_name,
                      std::span<const std::uint8_t> bytes) {
  const std::string tmp = path_join(dir, tmp_name);
  if (auto r = fs.remove(tmp); !r && !is_os_error(r.error(), ENOENT)) return Unexpected(r.error());
  {
    std::unique_ptr<File> f = QDB_TRY(fs.open(tmp, OpenMode::CreateExclusive));
    QDB_TRY(f->write_at(0, bytes));
    QDB_TRY(f->sync());
  }
  QDB_TRY(fs.rename(tmp, path_join(dir, name)));
  return fs.sync_dir(dir);  // the rename itself must survive a crash
}

// The file's bytes, or none when it is missing.
Result<std::optional<std::vector<std::uint8_t>>> read_if_present(FileSystem& fs, const std::string& path) {
  auto bytes = fs.read_file(path);
  if (!bytes) {
    if (is_os_error(bytes.error(), ENOENT)) return std::optional<std::vector<std::uint8_t>>{};
    return Unexpected(bytes.error());
  }
  return std::optional<std::vector<std::uint8_t>>(std::move(*bytes));
}

}  // namespace

Result<std::optional<StreamMeta>> read_stream_meta(FileSystem& fs, const std::string& dir) {
  const std::string path = path_join(dir, kStreamMetaName);
  auto read = QDB_TRY(read_if_present(fs, path));
  if (!read) return std::optional<StreamMeta>{};
  const std::vector<std::uint8_t>& b = *read;
  if (b.size() != kMetaBytes || std::memcmp(b.data(), kMetaMagic, 8) != 0) {
    return Unexpected(corrupt("{} has an invalid header", path));
  }
  if (load_u32(b.data() + 8) != kFormatVersion) {
    return Unexpected(corrupt("{} has an unsupported version {}", path, load_u32(b.data() + 8)));
  }
  if (xxh64(std::span(b.data(), kMetaBytes - 8), 0) != load_u64(b.data() + kMetaBytes - 8)) {
    return Unexpected(corrupt("{} checksum mismatch", path));
  }
  const std::uint8_t state = b[12];
  if (state > 2) return Unexpected(corrupt("{} has an unknown state {}", path, state));
  const std::uint8_t flags = b[13];
  StreamMeta m;
  m.state = static_cast<StreamState>(state);
  m.epoch = load_u64(b.data() + 16);
  m.position = load_u64(b.data() + 24);
  m.options.before_values = (flags & kFlagBeforeValues) != 0;
  if ((flags & kFlagMaxBytes) != 0) m.options.max_bytes = load_u64(b.data() + 32);
  if ((flags & kFlagRetention) != 0) m.options.retention = std::pair(load_u64(b.data() + 40), load_u32(b.data() + 48));
  return std::optional<StreamMeta>(m);
}

Result<> write_stream_meta(FileSystem& fs, const std::string& dir, const StreamMeta& meta) {
  std::uint8_t b[kMetaBytes] = {};
  std::memcpy(b, kMetaMagic, 8);
  store_u32(b + 8, kFormatVersion);
  b[12] = static_cast<std::uint8_t>(meta.state);
  std::uint8_t flags = meta.options.before_values ? kFlagBeforeValues : 0;
  if (meta.options.max_bytes) flags |= kFlagMaxBytes;
  if (meta.options.retention) flags |= kFlagRetention;
  b[13] = flags;
  store_u64(b + 16, meta.epoch);
  store_u64(b + 24, meta.position);
  store_u64(b + 32, meta.options.max_bytes.value_or(0));
  store_u64(b + 40, meta.options.retention ? meta.options.retention->first : 0);
  store_u32(b + 48, meta.options.retention ? meta.options.retention->second : 0);
  store_u64(b + kMetaBytes - 8, xxh64(std::span<const std::uint8_t>(b, kMetaBytes - 8), 0));
  return replace_file(fs, dir, kStreamMetaName, kStreamMetaTempName, b);
}

Result<CaptureSettings> read_capture_file(FileSystem& fs, const std::string& dir) {
  const std::string path = path_join(dir, kCaptureFileName);
  auto read = QDB_TRY(read_if_present(fs, path));
  if (!read) return CaptureSettings{};
  const std::vector<std::uint8_t>& b = *read;
  if (b.size() < 20 || std::memcmp(b.data(), kCaptureMagic, 8) != 0) {
    return Unexpected(corrupt("{} has an invalid header", path));
  }
  if (load_u32(b.data() + 8) != kFormatVersion) {
    return Unexpected(corrupt("{} has an unsupported version {}", path, load_u32(b.data() + 8)));
  }
  if (xxh64(std::span(b.data(), b.size() - 8), 0) != load_u64(b.data() + b.size() - 8)) {
    return Unexpected(corrupt("{} checksum mismatch", path));
  }
  Reader in(b.data() + 12, b.size() - 20);
  CaptureSettings s;
  for (std::set<std::string>* names : {&s.captured_labels, &s.captured_rel_types}) {
    const std::uint64_t n = QDB_TRY(in.read_varint());
    // Each name takes at least one byte.
    if (n > kMaxCaptureNames || n > in.remaining()) return Unexpected(corrupt("{} names too many items", path));
    for (std::uint64_t i = 0; i < n; ++i) names->insert(QDB_TRY(in.read_string()));
  }
  if (!in.at_end()) return Unexpected(corrupt("{} has trailing bytes", path));
  return s;
}

Result<> write_capture_file(FileSystem& fs, const std::string& dir, const CaptureSettings& settings) {
  ByteBuf out;
  out.append(kCaptureMagic, 8);
  write_u32_le(out, kFormatVersion);
  for (const std::set<std::string>* names : {&settings.captured_labels, &settings.captured_rel_types}) {
    write_varint(out, names->size());
    for (const std::string& n : *names) write_string(out, n);
  }
  std::uint8_t sum[8];
  store_u64(sum, xxh64(out, 0));
  out.append(sum, 8);
  return replace_file(fs, dir, kCaptureFileName, kCaptureTempName, out);
}

std::string segment_file_name(std::uint64_t first_position) { return fmt::format("{:020}.seg", first_position); }

std::optional<std::uint64_t> parse_segment_file_name(std::string_view name) {
  if (name.size() != 24 || !name.ends_with(".seg")) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : name.substr(0, 20)) {
    if (c < '0' || c > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, std::uint64_t{10}, &v) ||
        __builtin_add_overflow(v, static_cast<std::uint64_t>(c - '0'), &v)) {
      return std::nullopt;
    }
  }
  return v;
}

void encode_segment_header(ByteBuf& out, std::uint64_t epoch, std::uint64_t first_position) {
  std::uint8_t* p = out.extend(kStreamSegmentHeaderBytes);
  std::memcpy(p, kSegmentMagic, 8);
  store_u32(p + 8, kFormatVersion);
  store_u32(p + 12, 0);
  store_u64(p + 16, epoch);
  store_u64(p + 24, first_position);
  store_u64(p + 32, xxh64(std::span<const std::uint8_t>(p, 32), 0));
}

Result<> check_segment_header(std::span<const std::uint8_t> h, std::uint64_t epoch, std::uint64_t first_position,
                              std::string_view name) {
  if (h.size() < kStreamSegmentHeaderBytes || std::memcmp(h.data(), kSegmentMagic, 8) != 0 ||
      xxh64(h.subspan(0, 32), 0) != load_u64(h.data() + 32)) {
    return Unexpected(corrupt("stream segment {} has an invalid header", name));
  }
  if (load_u32(h.data() + 8) != kFormatVersion) {
    return Unexpected(corrupt("stream segment {} has an unsupported version {}", name, load_u32(h.data() + 8)));
  }
  if (load_u64(h.data() + 16) != epoch) return Unexpected(corrupt("stream segment {} belongs to another epoch", name));
  if (load_u64(h.data() + 24) != first_position) {
    return Unexpected(corrupt("stream segment {} does not start where its name says", name));
  }
  return {};
}

void encode_record_header(std::uint8_t* out, std::uint64_t position, std::span<const std::uint8_t> payload) {
  store_u32(out, static_cast<std::uint32_t>(payload.size()));
  store_u64(out + 4, position);
  store_u64(out + 12, xxh64(payload, xxh64(std::span<const std::uint8_t>(out + 4, 8), 0)));
}

void encode_stream_payload(ByteBuf& out, const StreamPayload& p) {
  write_varint(out, p.mutations.size());
  for (const Mutation& m : p.mutations) encode_mutation(out, m);
  encode_value(out, p.commit);
  write_varint(out, p.events.size());
  for (const Value& e : p.events) encode_value(out, e);
}

Result<StreamPayload> decode_stream_payload(std::span<const std::uint8_t> bytes) {
  Reader in(bytes);
  StreamPayload p;
  const std::uint64_t n = QDB_TRY(in.read_varint());
  // Every mutation and every event takes at least one byte.
  if (n > in.remaining()) return Unexpected(corrupt("stream record counts {} mutations in {} bytes", n, bytes.size()));
  p.mutations.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) p.mutations.push_back(QDB_TRY(decode_mutation(in)));
  p.commit = QDB_TRY(decode_value(in));
  const std::uint64_t e = QDB_TRY(in.read_varint());
  if (e > in.remaining()) return Unexpected(corrupt("stream record counts {} events in {} bytes", e, bytes.size()));
  p.events.reserve(e);
  for (std::uint64_t i = 0; i < e; ++i) p.events.push_back(QDB_TRY(decode_value(in)));
  if (!in.at_end()) return Unexpected(corrupt("stream record has {} trailing bytes", in.remaining()));
  return p;
}

}  // namespace qdb
