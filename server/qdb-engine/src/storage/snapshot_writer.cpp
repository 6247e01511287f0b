#include "storage/snapshot_writer.h"

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "storage/codec.h"
#include "storage/log_format.h"
#include "storage/mutation_codec.h"
#include "storage/snapshot.h"
#include "util/bytes.h"
#include "util/mutex.h"
#include "util/thread_name.h"

namespace qdb {

namespace {

constexpr std::size_t kWriteBuffer = std::size_t{1} << 20;

bool is_table_mutation(const Mutation& m) {
  return m.is<Mutation::DefineTableSchema>() || m.is<Mutation::CreateTable>() || m.is<Mutation::PutRow>() ||
         m.is<Mutation::DeleteRow>() || m.is<Mutation::DropTable>() || m.is<Mutation::PurgeTable>() ||
         m.is<Mutation::AlterTable>() || m.is<Mutation::CreateTableType>() || m.is<Mutation::AlterTableType>() ||
         m.is<Mutation::DropTableType>();
}

// The first 24 header bytes: magic, version, watermark, length field.
std::array<std::uint8_t, 24> header_prefix(std::uint32_t version, std::uint64_t watermark, std::uint64_t payload) {
  std::array<std::uint8_t, 24> h{};
  std::memcpy(h.data(), kSnapshotMagic.data(), 8);
  store_u32(h.data() + 8, version);
  store_u64(h.data() + 12, watermark);
  store_u32(h.data() + 20, payload >= kLargeSnapshotLength ? kLargeSnapshotLength : static_cast<std::uint32_t>(payload));
  return h;
}

Result<> check_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    return Unexpected(EngineError::io("file name contained an unexpected NUL byte"));
  }
  return {};
}

// Creates the temporary file, never through a link and never over anything
// but a stale temporary (a regular file, removed once).
Result<std::unique_ptr<File>> create_temp(FileSystem& fs, const std::string& tmp) {
  auto created = fs.open(tmp, OpenMode::CreateExclusive, 0600);
  if (created || !is_os_error(created.error(), EEXIST)) return created;
  if (QDB_TRY(fs.entry_kind(tmp)) != EntryKind::Regular) return created;
  QDB_TRY(fs.remove(tmp));
  return fs.open(tmp, OpenMode::CreateExclusive, 0600);
}

Result<> refuse_oversized(std::uint64_t len) {
  if (len > kMaxSnapshotMutationBytes) {
    return Unexpected(query_error("a mutation of {} bytes exceeds the {} bytes that a snapshot or dump can carry", len,
                                  kMaxSnapshotMutationBytes));
  }
  return {};
}

// The temporary file of one write, removed unless it was published.
class TempFile {
 public:
  TempFile(FileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
  ~TempFile() {
    file.reset();
    if (!published_) (void)fs_.remove(path_);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  Result<> create() {
    file = QDB_TRY(create_temp(fs_, path_));
    return {};
  }
  // Syncs, closes and renames the file onto the target.
  Result<> publish(const std::string& target) {
    QDB_TRY(file->sync());
    file.reset();
    QDB_TRY(fs_.rename(path_, target));
    published_ = true;
    return {};
  }

  std::unique_ptr<File> file;

 private:
  FileSystem& fs_;
  std::string path_;
  bool published_ = false;
};

}  // namespace

void SnapshotFeatures::note(const Mutation& m) {
  const Value* v = nullptr;
  if (const auto* s = std::get_if<Mutation::SetNodeProp>(&m.op)) v = &s->value;
  if (const auto* s = std::get_if<Mutation::SetRelProp>(&m.op)) v = &s->value;
  if (m.is<Mutation::CreateSpatialIndex>() || m.is<Mutation::DropSpatialIndex>() || (v && v->contains_spatial())) {
    spatial = true;
  }
  if (m.is<Mutation::CreateRelIndex>() || m.is<Mutation::DropRelIndex>() ||
      m.is<Mutation::CreatePropertyTypeConstraint>() || m.is<Mutation::DropPropertyTypeConstraint>()) {
    rel_schema = true;
  }
  if (!format_needs && m.contains_decimal()) format_needs = true;
  // Only the top-level value of a node property counts as a table.
  if (is_table_mutation(m) || (m.is<Mutation::SetNodeProp>() && v->kind() == Value::Kind::Table)) tables = true;
}

void SnapshotFeatures::add(const SnapshotFeatures& o) {
  spatial = spatial || o.spatial;
  rel_schema = rel_schema || o.rel_schema;
  format_needs = format_needs || o.format_needs;
  tables = tables || o.tables;
}

std::uint32_t SnapshotFeatures::version(std::uint64_t payload_length) const {
  if (tables) return 8;
  if (payload_length >= kLargeSnapshotLength) return 7;
  if (format_needs) return 6;
  if (rel_schema) return 5;
  if (spatial) return 4;
  return 3;
}

std::string snapshot_temp_path(const std::string& target) {
  const std::size_t slash = target.rfind('/');
  const std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = target.rfind('.');
  // A name's extension follows its last dot, unless that dot starts the name
  // (".hidden" has none).
  const std::string_view stem =
      dot != std::string::npos && dot > name_at ? std::string_view(target).substr(0, dot) : std::string_view(target);
  std::string tmp = fmt::format("{}.tmp", stem);
  if (tmp == target) tmp = fmt::format("{}.tmp", target);
  return tmp;
}

Result<> sync_parent_dir(FileSystem& fs, const std::string& path) {
  // parent_path gives "." for a bare name.
  return fs.sync_dir(parent_path(path));
}

namespace {

std::size_t varint_width(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Both writers of a streamed file: with an announced count the count goes in
// front at once and a producer that delivers another number fails; without
// one, room for a count as wide as the estimate's is left in front and the
// count written there once known, the mutations moved (once, while they are
// read back for the checksum) when it is wider or narrower. A measured image
// announces its count and knows its header: its checksum follows the writes.
Result<std::uint64_t> write_stream(FileSystem& fs, const std::string& target, std::uint64_t watermark,
                                   std::optional<std::uint64_t> announced, std::uint64_t estimate,
                                   const MutationProducer& producer, const SnapshotMeasure* measured = nullptr) {
  QDB_TRY(check_path(target));
  TempFile tmp(fs, snapshot_temp_path(target));
  QDB_TRY(tmp.create());
  File& file = *tmp.file;

  // The buffer starts with the header's placeholder and the count's room.
  const std::size_t room = varint_width(announced ? *announced : estimate);
  ByteBuf buf;
  buf.reserve(kWriteBuffer);
  buf.extend(kSnapshotHeaderSize);
  std::memset(buf.data(), 0, kSnapshotHeaderSize);
  if (announced) {
    write_varint(buf, *announced);
  } else {
    const std::size_t at = buf.size();
    buf.extend(room);
    std::memset(buf.data() + at, 0, room);
  }
  std::uint64_t at = 0;  // file offset of buf[0]
  const std::uint64_t body = kSnapshotHeaderSize + room;
  // A measured image's header is known now, and with it where the checksum
  // starts: it reads each piece back once the piece is in the file, while
  // the rest is still being produced. The file's end it may read to:
  struct Written {
    std::uint64_t end = 0;
    bool done = false;  // nothing more will be written
  };
  Mutex<Written> written_end;
  std::condition_variable wrote;
  std::array<std::uint8_t, 24> prefix{};
  std::uint64_t h = 0;
  Result<> hashed;
  if (measured) {
    ByteBuf count;
    write_varint(count, *announced);
    const std::uint64_t payload = count.size() + measured->bytes;
    prefix = header_prefix(measured->features.version(payload), watermark, payload);
    h = fnv1a64_update(fnv1a64(prefix), std::span<const std::uint8_t>(count.data(), count.size()));
  }
  // A full buffer is written on a thread of its own while the next one
  // fills: the copy into the kernel overlaps producing the mutations. One
  // write runs at a time, in file order.
  ByteBuf spare;
  std::optional<EngineError> write_failed;  // a write's error, kept: nothing is written after it
  std::jthread writer;  // joined before the buffer it writes goes away
  std::jthread hasher;
  // Last: on every way out the checksum is told the writes are over, so
  // that it is joined before what it reads goes away.
  struct EndWrites {
    Mutex<Written>& written_end;
    std::condition_variable& wrote;
    void operator()() {
      written_end.with([](Written& w) { w.done = true; });
      wrote.notify_all();
    }
    ~EndWrites() { (*this)(); }
  } end_writes{written_end, wrote};
  if (measured) {
    hasher = std::jthread([&, to = body + measured->bytes] {
      name_this_thread("qdb-dump-hash");
      std::vector<std::uint8_t> back(kWriteBuffer);
      for (std::uint64_t pos = body; pos < to;) {
        std::uint64_t end = 0;
        {
          auto w = written_end.lock();
          w.wait(wrote, [&](Written& s) { return s.done || s.end > pos; });
          end = std::min(w->end, to);
        }
        // Writes over short of the measure: the writer reports it.
        if (end <= pos) return;
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(back.size(), end - pos));
        auto got = file.read_at(pos, std::span(back.data(), n));
        if (!got || *got < n) {
          hashed = got ? Result<>(Unexpected(EngineError::io("failed to fill whole buffer")))
                       : Result<>(Unexpected(std::move(got.error())));
          return;
        }
        h = fnv1a64_update(h, std::span(back.data(), n));
        pos += n;
      }
    });
  }
  auto await_write = [&]() -> Result<> {
    if (writer.joinable()) writer.join();
    if (write_failed) return Unexpected(*write_failed);
    return {};
  };
  auto flush = [&]() -> Result<> {
    QDB_TRY(await_write());
    std::swap(buf, spare);
    buf.clear();
    // A buffer that grew around one large mutation is not kept.
    if (buf.capacity() > 2 * kWriteBuffer) buf = ByteBuf();
    buf.reserve(kWriteBuffer);
    writer = std::jthread([&file, &spare, &write_failed, &written_end, &wrote, measured, offset = at] {
      name_this_thread("qdb-dump-write");
      if (auto r = file.write_at(offset, spare); !r) {
        write_failed = std::move(r.error());
        return;
      }
      // The checksum no longer hides the payload's sync: the bytes start for
      // the device as they are written, so the sync waits only for the last.
      if (measured) file.start_writeback(offset, spare.size());
      written_end.with([&](Written& w) { w.end = offset + spare.size(); });
      wrote.notify_all();
    });
    at += spare.size();
    return {};
  };
  SnapshotFeatures features;
  std::uint64_t written = 0;
  const MutationSink sink(
      [&](Mutation m) -> Result<> {
        features.note(m);
        // Encoded in place; a buffer past its size goes to the file whole.
        const std::size_t before = buf.size();
        encode_mutation(buf, m);
        QDB_TRY(refuse_oversized(buf.size() - before));
        if (buf.size() >= kWriteBuffer) QDB_TRY(flush());
        ++written;
        return {};
      },
      [&](std::span<const std::uint8_t> bytes, std::uint64_t count) -> Result<> {
        // A producer's batch: small mutations whose features it vouches for.
        // The buffer goes first when the batch would grow it past its room.
        if (!buf.empty() && buf.size() + bytes.size() > kWriteBuffer) QDB_TRY(flush());
        buf.append(bytes.data(), bytes.size());
        if (buf.size() >= kWriteBuffer) QDB_TRY(flush());
        written += count;
        return {};
      });
  QDB_TRY(producer(sink));
  if (!buf.empty()) QDB_TRY(flush());
  QDB_TRY(await_write());
  if (announced && written != *announced) {
    return Unexpected(
        corrupt("snapshot mutation count changed during the dump: counted {}, wrote {}", *announced, written));
  }
  end_writes();
  // The header last, its checksum `h` over the prefix, the count and the
  // mutations, then the file under its name.
  const auto finish = [&](std::uint64_t length) -> Result<std::uint64_t> {
    std::array<std::uint8_t, kSnapshotHeaderSize> header{};
    std::memcpy(header.data(), prefix.data(), prefix.size());
    store_u64(header.data() + 24, h);
    QDB_TRY(file.write_at(0, header));
    QDB_TRY(tmp.publish(target));
    QDB_TRY(sync_parent_dir(fs, target));
    return length;
  };
  ByteBuf count;
  write_varint(count, written);
  if (measured) {
    const std::uint64_t length = body + (at - body);
    const std::uint64_t payload = length - kSnapshotHeaderSize;
    if (at - body != measured->bytes || features.version(payload) != load_u32(prefix.data() + 8)) {
      if (hasher.joinable()) hasher.join();
      return Unexpected(corrupt("snapshot image changed during the dump: measured {} bytes, wrote {}",
                                measured->bytes, at - body));
    }
    // The payload's sync runs while the checksum finishes.
    Result<> payload_synced;
    std::jthread syncer([&] { payload_synced = file.data_sync(); });
    hasher.join();
    syncer.join();
    QDB_TRY(std::move(hashed));
    QDB_TRY(std::move(payload_synced));
    return finish(length);
  }
  // Where the mutations lie now, and where they must lie.
  const std::uint64_t place = kSnapshotHeaderSize + count.size();
  const std::uint64_t body_bytes = at - body;
  const std::uint64_t length = place + body_bytes;
  const std::uint64_t payload = length - kSnapshotHeaderSize;
  prefix = header_prefix(features.version(payload), watermark, payload);
  h = fnv1a64_update(fnv1a64(prefix), std::span<const std::uint8_t>(count.data(), count.size()));
  std::vector<std::uint8_t> back(kWriteBuffer);
  // Reads the mutations at `from` back into the hash, writing each piece at
  // `to` on the way when they move.
  auto read_back = [&](std::uint64_t from, std::uint64_t to) -> Result<> {
    for (std::uint64_t done = 0; done < body_bytes;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(back.size(), body_bytes - done));
      const std::size_t got = QDB_TRY(file.read_at(from + done, std::span(back.data(), n)));
      if (got < n) return Unexpected(EngineError::io("failed to fill whole buffer"));
      h = fnv1a64_update(h, std::span(back.data(), n));
      if (to != from) QDB_TRY(file.write_at(to + done, std::span<const std::uint8_t>(back.data(), n)));
      done += n;
    }
    return {};
  };
  if (place == body) {
    // The hash begins with header bytes known only now: read the payload
    // back while the payload is on its way to the disk.
    if (!announced) QDB_TRY(file.write_at(kSnapshotHeaderSize, std::span<const std::uint8_t>(count.data(), count.size())));
    Result<> payload_synced;
    std::jthread syncer([&] { payload_synced = file.data_sync(); });
    Result<> read = read_back(body, body);
    syncer.join();
    QDB_TRY(std::move(read));
    QDB_TRY(payload_synced);
  } else {
    if (place > body) {
      // Moved toward the end: from the last piece back, so nothing is
      // overwritten before it was read; hashed in a second, forward pass.
      for (std::uint64_t left = body_bytes; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(back.size(), left));
        left -= n;
        const std::size_t got = QDB_TRY(file.read_at(body + left, std::span(back.data(), n)));
        if (got < n) return Unexpected(EngineError::io("failed to fill whole buffer"));
        QDB_TRY(file.write_at(place + left, std::span<const std::uint8_t>(back.data(), n)));
      }
      QDB_TRY(read_back(place, place));
    } else {
      // Moved toward the front: each piece lands only on bytes already read.
      QDB_TRY(read_back(body, place));
      QDB_TRY(file.truncate(length));
    }
    QDB_TRY(file.write_at(kSnapshotHeaderSize, std::span<const std::uint8_t>(count.data(), count.size())));
  }
  return finish(length);
}

}  // namespace

Result<std::uint64_t> write_snapshot(FileSystem& fs, const std::string& target, std::uint64_t watermark,
                                     std::uint64_t count, const MutationProducer& producer) {
  return write_stream(fs, target, watermark, count, count, producer);
}

Result<std::uint64_t> write_snapshot_streamed(FileSystem& fs, const std::string& target, std::uint64_t watermark,
                                              std::uint64_t count_estimate, const MutationProducer& producer) {
  return write_stream(fs, target, watermark, std::nullopt, count_estimate, producer);
}

Result<std::uint64_t> write_snapshot_measured(FileSystem& fs, const std::string& target, std::uint64_t watermark,
                                              const SnapshotMeasure& measure, const MutationProducer& producer) {
  return write_stream(fs, target, watermark, measure.count, measure.count, producer, &measure);
}

void SnapshotMeasure::add(const SnapshotMeasure& o) {
  count += o.count;
  bytes += o.bytes;
  features.add(o.features);
}

MutationSink measuring_sink(SnapshotMeasure& into) {
  // Each mutation as the writer's sink takes it: given one by one, encoded
  // to be measured; given encoded, measured as it is.
  return MutationSink(
      [&into](Mutation m) -> Result<> {
        into.features.note(m);
        ByteBuf scratch;
        encode_mutation(scratch, m);
        into.bytes += scratch.size();
        ++into.count;
        return {};
      },
      [&into](std::span<const std::uint8_t> bytes, std::uint64_t count) -> Result<> {
        into.bytes += bytes.size();
        into.count += count;
        return {};
      });
}

namespace {

// The file image; `largest` learns the size of the largest encoded mutation.
std::vector<std::uint8_t> build_image(std::span<const Mutation> mutations, std::uint64_t watermark,
                                      std::uint64_t& largest) {
  ByteBuf payload;
  write_varint(payload, mutations.size());
  SnapshotFeatures features;
  largest = 0;
  for (const Mutation& m : mutations) {
    const std::size_t before = payload.size();
    encode_mutation(payload, m);
    largest = std::max<std::uint64_t>(largest, payload.size() - before);
    features.note(m);
  }
  const auto prefix = header_prefix(features.version(payload.size()), watermark, payload.size());
  std::vector<std::uint8_t> image(kSnapshotHeaderSize + payload.size());
  std::memcpy(image.data(), prefix.data(), prefix.size());
  store_u64(image.data() + 24, fnv1a64_update(fnv1a64(prefix), payload));
  if (!payload.empty()) std::memcpy(image.data() + kSnapshotHeaderSize, payload.data(), payload.size());
  return image;
}

}  // namespace

// --- copies of snapshot bytes ----------------------------------------------------

struct SnapshotCopy::State {
  State(FileSystem& f, std::string t, std::uint64_t w) : fs(f), target(std::move(t)), watermark(w), tmp(f, snapshot_temp_path(target)) {}
  FileSystem& fs;
  std::string target;
  std::uint64_t watermark;
  TempFile tmp;
  std::array<std::uint8_t, kSnapshotHeaderSize> header{};
  std::uint64_t hash = 0;
  std::uint64_t expected = 0;  // the payload's length
  std::uint64_t at = kSnapshotHeaderSize;
  bool started = false;
  // The payload's sync, started once the last of it is written: it runs
  // while the reader still decodes and the restore builds on it, and leaves
  // publish only the header to sync.
  Result<> flushed;
  // Last: joined before the file it syncs goes away.
  std::jthread flusher;
};

SnapshotCopy::SnapshotCopy(FileSystem& fs, std::string target, std::uint64_t watermark)
    : state_(std::make_unique<State>(fs, std::move(target), watermark)) {}

SnapshotCopy::~SnapshotCopy() = default;

Result<> SnapshotCopy::header(const SnapshotHeaderInfo& info, std::span<const std::uint8_t> bytes) {
  State& s = *state_;
  if (s.started || bytes.size() < kSnapshotHeaderSize) return Unexpected(corrupt("snapshot copy got a second header"));
  QDB_TRY(check_path(s.target));
  QDB_TRY(s.tmp.create());
  std::memcpy(s.header.data(), bytes.data(), kSnapshotHeaderSize);
  store_u64(s.header.data() + 12, s.watermark);
  s.hash = snapshot_header_hash(info.version, s.header);
  s.expected = info.payload_length;
  s.started = true;
  return {};
}

Result<> SnapshotCopy::payload(std::span<const std::uint8_t> bytes) {
  State& s = *state_;
  if (!s.started) return Unexpected(corrupt("snapshot copy got payload before its header"));
  if (bytes.size() > s.expected - (s.at - kSnapshotHeaderSize)) {
    return Unexpected(corrupt("snapshot copy got more payload than its header declares"));
  }
  QDB_TRY(s.tmp.file->write_at(s.at, bytes));
  s.hash = fnv1a64_update(s.hash, bytes);
  s.at += bytes.size();
  if (s.at - kSnapshotHeaderSize == s.expected) {
    try {
      s.flusher = std::jthread([&s] {
        name_this_thread("qdb-copy-sync");
        s.flushed = s.tmp.file->data_sync();
      });
    } catch (const std::system_error&) {
      // No thread to spare: publish's own sync covers the payload.
    }
  }
  return {};
}

Result<std::uint64_t> SnapshotCopy::publish() {
  State& s = *state_;
  if (!s.started || s.at - kSnapshotHeaderSize != s.expected) {
    return Unexpected(corrupt("snapshot copy is incomplete: {} of {} payload bytes", s.at - kSnapshotHeaderSize,
                              s.expected));
  }
  if (s.flusher.joinable()) s.flusher.join();
  QDB_TRY(std::exchange(s.flushed, Result<>{}));
  store_u64(s.header.data() + 24, s.hash);
  QDB_TRY(s.tmp.file->write_at(0, s.header));
  QDB_TRY(s.tmp.publish(s.target));
  QDB_TRY(sync_parent_dir(s.fs, s.target));
  return s.at;
}

Result<> restamp_snapshot(FileSystem& fs, const std::string& path, std::uint64_t watermark) {
  auto file = QDB_TRY(fs.open(path, OpenMode::Read));
  const std::uint64_t size = QDB_TRY(file->size());
  std::array<std::uint8_t, kSnapshotHeaderSize> header{};
  if (size < kSnapshotHeaderSize || QDB_TRY(file->read_at(0, header)) < header.size()) {
    return Unexpected(corrupt("not a QDB snapshot"));
  }
  const SnapshotHeaderInfo h = QDB_TRY(parse_snapshot_header(header, size));
  SnapshotCopy copy(fs, path, watermark);
  QDB_TRY(copy.header(h, header));
  std::uint64_t check = snapshot_header_hash(h.version, header);
  std::vector<std::uint8_t> buf(kWriteBuffer * 4);
  for (std::uint64_t pos = kSnapshotHeaderSize; pos < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - pos));
    const std::size_t got = QDB_TRY(file->read_at(pos, std::span(buf.data(), n)));
    if (got < n) return Unexpected(EngineError::io("failed to fill whole buffer"));
    check = fnv1a64_update(check, std::span(buf.data(), n));
    QDB_TRY(copy.payload(std::span(buf.data(), n)));
    pos += n;
  }
  if (check != h.checksum) return Unexpected(corrupt("snapshot checksum mismatch"));
  file.reset();
  QDB_TRY(copy.publish());
  return {};
}

std::vector<std::uint8_t> encode_mutations(std::span<const Mutation> mutations, std::uint64_t watermark) {
  std::uint64_t largest;
  return build_image(mutations, watermark, largest);
}

Result<> write_snapshot_tmp(FileSystem& fs, const std::string& target, std::span<const Mutation> mutations,
                            std::uint64_t watermark) {
  QDB_TRY(check_path(target));
  std::uint64_t largest;
  const std::vector<std::uint8_t> image = build_image(mutations, watermark, largest);
  QDB_TRY(refuse_oversized(largest));
  TempFile tmp(fs, snapshot_temp_path(target));
  QDB_TRY(tmp.create());
  QDB_TRY(tmp.file->write_at(0, image));
  QDB_TRY(tmp.publish(target));
  return sync_parent_dir(fs, target);
}

}  // namespace qdb
