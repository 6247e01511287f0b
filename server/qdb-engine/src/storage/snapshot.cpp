#include "storage/snapshot.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "storage/codec.h"
#include "storage/log_format.h"
#include "storage/mutation_codec.h"
#include "storage/value_codec.h"
#include "util/bytes.h"
#include "util/work_pipe.h"
#include "util/worker_pool.h"

namespace qdb {

namespace {

Unexpected fail(const char* message) { return Unexpected(EngineError::corrupt(message)); }

}  // namespace

std::uint64_t snapshot_header_hash(std::uint32_t version, std::span<const std::uint8_t> header) {
  if (version == 2) return kFnvOffsetBasis;
  return fnv1a64(header.first(24));
}

Result<SnapshotHeaderInfo> parse_snapshot_header(std::span<const std::uint8_t> header, std::uint64_t total_length) {
  if (header.size() < kSnapshotHeaderSize || std::memcmp(header.data(), kSnapshotMagic.data(), 8) != 0) {
    return fail("not a QDB snapshot");
  }
  SnapshotHeaderInfo h;
  h.version = load_u32(header.data() + 8);
  if (h.version < kMinSnapshotVersion || h.version > kMaxSnapshotVersion) {
    return Unexpected(corrupt("unsupported snapshot version {}", h.version));
  }
  h.watermark = load_u64(header.data() + 12);
  const std::uint32_t field = load_u32(header.data() + 20);
  h.checksum = load_u64(header.data() + 24);
  if (h.version == 7 && field != kLargeSnapshotLength) return fail("large snapshot has a length field");
  if (h.version == 7 || (h.version == 8 && field == kLargeSnapshotLength)) {
    h.payload_length = total_length >= kSnapshotHeaderSize ? total_length - kSnapshotHeaderSize : 0;
  } else {
    h.payload_length = field;
  }
  if (total_length < kSnapshotHeaderSize + h.payload_length) return fail("snapshot truncated");
  if (total_length > kSnapshotHeaderSize + h.payload_length) return fail("snapshot has trailing bytes");
  return h;
}

Result<SnapshotInfo> parse_snapshot_body(std::span<const std::uint8_t> bytes, const SnapshotVisitor& visit,
                                         SnapshotTee* tee) {
  const SnapshotHeaderInfo h = QDB_TRY(parse_snapshot_header(bytes, bytes.size()));
  const auto payload = bytes.subspan(kSnapshotHeaderSize, static_cast<std::size_t>(h.payload_length));
  if (fnv1a64_update(snapshot_header_hash(h.version, bytes), payload) != h.checksum) {
    return fail("snapshot checksum mismatch");
  }
  if (tee != nullptr) {
    QDB_TRY(tee->header(h, bytes.first(kSnapshotHeaderSize)));
    QDB_TRY(tee->payload(payload));
  }
  Reader in(payload);
  const std::uint64_t count = QDB_TRY(in.read_varint());
  for (std::uint64_t i = 0; i < count; ++i) {
    Mutation m = QDB_TRY(decode_mutation(in));
    QDB_TRY(visit(std::move(m)));
  }
  if (!in.at_end()) return fail("snapshot payload has trailing bytes");
  return SnapshotInfo{h.version, h.watermark};
}

Result<SnapshotContents> parse_snapshot_bytes(std::span<const std::uint8_t> bytes) {
  SnapshotContents out;
  // No reservation from the count: it is not trusted before it is decoded.
  const SnapshotInfo info = QDB_TRY(parse_snapshot_body(bytes, [&](Mutation m) -> Result<> {
    out.mutations.push_back(std::move(m));
    return {};
  }));
  out.version = info.version;
  out.watermark = info.watermark;
  return out;
}

Result<SnapshotContents> parse_replica_snapshot(std::span<const std::uint8_t> bytes) {
  return parse_snapshot_bytes(bytes);
}

Result<std::optional<SnapshotContents>> read_snapshot_at(FileSystem& fs, const std::string& path) {
  auto bytes = fs.read_file(path);
  if (!bytes) {
    if (is_os_error(bytes.error(), ENOENT)) return std::optional<SnapshotContents>{};
    return Unexpected(std::move(bytes.error()));
  }
  return std::optional<SnapshotContents>{QDB_TRY(parse_snapshot_bytes(*bytes))};
}

Result<std::optional<SnapshotContents>> read_snapshot_file(FileSystem& fs, const std::string& path) {
  return read_snapshot_at(fs, path);
}

namespace {

// The streaming reader's buffer over the payload: bytes read but not yet
// decoded, refilled from the file as decoding needs them. Each refill is
// hashed on a thread of its own while the previous bytes are decoded: the
// checksum is a serial FNV-1a chain that would otherwise cost as much as the
// decoding. A tee takes each refill on that thread too, after the hash.
class SnapshotStream {
 public:
  SnapshotStream(const File& file, std::uint64_t payload_length, std::uint64_t hash, SnapshotTee* tee)
      : file_(file), tee_(tee), remaining_(payload_length), hash_(hash) {}

  std::span<const std::uint8_t> unconsumed() const { return {data_.get() + begin_, end_ - begin_}; }
  void consume(std::size_t n) { begin_ += n; }
  std::uint64_t remaining() const { return remaining_; }
  std::uint64_t hash() {
    if (hasher_.joinable()) hasher_.join();
    return hash_;
  }

  // Reads more of the payload: at least a refill, and a quarter of what is
  // already waiting, so that a large mutation is decoded again only a bounded
  // number of times (the total re-decoding stays linear in its size).
  Result<> refill() {
    if (hasher_.joinable()) hasher_.join();  // it reads the bytes about to move
    QDB_TRY(std::exchange(teed_, Result<>{}));
    const std::size_t waiting = end_ - begin_;
    const std::uint64_t want = std::max<std::uint64_t>(kSnapshotRefillBytes, waiting / 4);
    const std::size_t n = static_cast<std::size_t>(std::min(remaining_, want));
    if (waiting + n > capacity_) {
      // Exactly what is needed: the buffer stays near the largest mutation.
      auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(waiting + n);
      if (waiting != 0) std::memcpy(bigger.get(), data_.get() + begin_, waiting);
      data_ = std::move(bigger);
      capacity_ = waiting + n;
    } else if (begin_ != 0 && waiting != 0) {
      std::memmove(data_.get(), data_.get() + begin_, waiting);
    }
    begin_ = 0;
    end_ = waiting;
    const std::size_t got = QDB_TRY(file_.read_at(position_, std::span(data_.get() + end_, n)));
    if (got < n) return Unexpected(EngineError::io("failed to fill whole buffer"));
    const std::span<const std::uint8_t> fresh(data_.get() + end_, n);
    hasher_ = std::jthread([this, fresh] {
      hash_ = fnv1a64_update(hash_, fresh);
      if (tee_ != nullptr) teed_ = tee_->payload(fresh);
    });
    end_ += n;
    position_ += n;
    remaining_ -= n;
    return {};
  }
  // What the tee answered for the last refill; joins the helper first.
  Result<> tee_outcome() {
    if (hasher_.joinable()) hasher_.join();
    return std::exchange(teed_, Result<>{});
  }

 private:
  const File& file_;
  SnapshotTee* tee_;
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t position_ = kSnapshotHeaderSize;
  std::uint64_t remaining_;
  std::uint64_t hash_;  // written by hasher_ while it runs
  Result<> teed_;       // likewise
  // Last: joined before the buffer it reads goes away.
  std::jthread hasher_;
};

// Decodes one item from the stream with `decode`, refilling only when the
// buffered bytes ran out in the middle of it: any other decoding error is the
// answer at once, however much is left to read. A reader that must keep the
// buffered bytes before they move refills through its own `refill`.
template <class T, class F, class Refill>
Result<T> decode_streamed(SnapshotStream& s, F&& decode, Refill&& refill) {
  for (;;) {
    Reader in(s.unconsumed());
    auto item = decode(in);
    if (item) {
      s.consume(static_cast<std::size_t>(in.position()));
      return item;
    }
    if (!(item.error() == unexpected_end()) || s.remaining() == 0 || s.unconsumed().size() > kMaxSnapshotMutationBytes) {
      return Unexpected(std::move(item.error()));
    }
    QDB_TRY(refill());
  }
}

// The same with the stream's own refill.
template <class T, class F>
Result<T> decode_streamed(SnapshotStream& s, F&& decode) {
  return decode_streamed<T>(s, decode, [&] { return s.refill(); });
}

}  // namespace

namespace {

// A snapshot file read as a stream: its header checked and teed, then
// `body(stream, count)` reads the payload's `count` mutations, then the
// payload's end and checksum are checked.
template <class Body>
Result<SnapshotInfo> read_snapshot_file(FileSystem& fs, const std::string& path, SnapshotTee* tee, Body&& body) {
  auto file = QDB_TRY(fs.open(path, OpenMode::Read));
  const std::uint64_t size = QDB_TRY(file->size());
  if (size < kSnapshotHeaderSize) return fail("not a QDB snapshot");
  std::array<std::uint8_t, kSnapshotHeaderSize> header{};
  if (QDB_TRY(file->read_at(0, header)) < header.size()) return Unexpected(EngineError::io("failed to fill whole buffer"));
  const SnapshotHeaderInfo h = QDB_TRY(parse_snapshot_header(header, size));
  if (tee != nullptr) QDB_TRY(tee->header(h, header));
  SnapshotStream stream(*file, h.payload_length, snapshot_header_hash(h.version, header), tee);
  if (stream.remaining() != 0) QDB_TRY(stream.refill());
  const std::uint64_t count =
      QDB_TRY(decode_streamed<std::uint64_t>(stream, [](Reader& in) { return in.read_varint(); }));
  QDB_TRY(body(stream, count));
  if (!stream.unconsumed().empty() || stream.remaining() != 0) return fail("snapshot payload has trailing bytes");
  if (stream.hash() != h.checksum) return fail("snapshot checksum mismatch");
  QDB_TRY(stream.tee_outcome());
  return SnapshotInfo{h.version, h.watermark};
}

// The streaming read, each mutation handed to `take` as an rvalue where it
// was decoded.
template <class Take>
Result<SnapshotInfo> stream_snapshot(FileSystem& fs, const std::string& path, SnapshotTee* tee, Take&& take) {
  return read_snapshot_file(fs, path, tee, [&](SnapshotStream& stream, std::uint64_t count) -> Result<> {
    for (std::uint64_t i = 0; i < count; ++i) {
      Mutation m = QDB_TRY(decode_streamed<Mutation>(stream, [](Reader& in) { return decode_mutation(in); }));
      QDB_TRY(take(std::move(m)));
    }
    return {};
  });
}

}  // namespace

Result<SnapshotInfo> read_snapshot(FileSystem& fs, const std::string& path, const SnapshotVisitor& visit,
                                   SnapshotTee* tee) {
  return stream_snapshot(fs, path, tee, [&](Mutation&& m) { return visit(std::move(m)); });
}

SnapshotSource SnapshotSource::file(std::shared_ptr<FileSystem> fs, std::string path) {
  SnapshotSource s;
  s.source_ = FromFile{std::move(fs), std::move(path)};
  return s;
}

SnapshotSource SnapshotSource::bytes(std::vector<std::uint8_t> bytes) {
  SnapshotSource s;
  s.source_ = std::move(bytes);
  return s;
}

Result<SnapshotInfo> SnapshotSource::visit(const SnapshotVisitor& visitor, SnapshotTee* tee) const {
  if (const auto* f = std::get_if<FromFile>(&source_)) return read_snapshot(*f->fs, f->path, visitor, tee);
  return parse_snapshot_body(std::get<std::vector<std::uint8_t>>(source_), visitor, tee);
}

namespace {

constexpr std::size_t kAheadBatch = 8192;
constexpr std::size_t kAheadBatches = 4;

// The batches between the reading thread and the visiting one. Each side is
// woken only when it waits for the other: a wake-up costs more than a batch
// handed over without one.
class MutationPipe {
 public:
  // Blocks while the pipe is full; false once the visitor has stopped.
  bool put(std::vector<Mutation> batch) {
    std::unique_lock lock(mu_);
    if (!stopped_ && batches_.size() >= kAheadBatches) {
      writer_waits_ = true;
      room_.wait(lock, [&] { return stopped_ || batches_.size() < kAheadBatches; });
      writer_waits_ = false;
    }
    if (stopped_) return false;
    batches_.push_back(std::move(batch));
    if (reader_waits_) ready_.notify_one();
    return true;
  }
  // The reading ended with this answer; nothing is put after it.
  void close(Result<SnapshotInfo> outcome) {
    std::lock_guard lock(mu_);
    outcome_ = std::move(outcome);
    ready_.notify_one();
  }
  // The next batch, or none once the reading ended and every batch was taken.
  std::optional<std::vector<Mutation>> take() {
    std::unique_lock lock(mu_);
    if (batches_.empty() && !outcome_) {
      reader_waits_ = true;
      ready_.wait(lock, [&] { return !batches_.empty() || outcome_.has_value(); });
      reader_waits_ = false;
    }
    if (batches_.empty()) return std::nullopt;
    std::vector<Mutation> batch = std::move(batches_.front());
    batches_.pop_front();
    if (writer_waits_) room_.notify_one();
    return batch;
  }
  // The visitor failed: the reading stops at its next batch.
  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    batches_.clear();
    room_.notify_one();
  }
  Result<SnapshotInfo> outcome() {
    std::lock_guard lock(mu_);
    return std::move(*outcome_);
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;  // a batch or the end came
  std::condition_variable room_;   // a batch was taken, or the visitor stopped
  std::deque<std::vector<Mutation>> batches_;
  std::optional<Result<SnapshotInfo>> outcome_;
  bool reader_waits_ = false;
  bool writer_waits_ = false;
  bool stopped_ = false;
};

}  // namespace

namespace {

// --- the split read: one thread finds where each mutation ends, several decode ---

// The length of an element mutation at the start of bytes[0, n): a node, a
// relationship, a label, a property holding a value plain_encoding_length
// knows. Found without building anything: the bulk of an image is these,
// and stepping over one costs a fraction of decoding it. 0 for any other
// mutation and for one that does not end within the bytes: decode_mutation
// decides those. A length found here is what decode_mutation consumes from
// the same bytes, whether or not it then accepts them.
std::size_t element_mutation_length(const std::uint8_t* p, std::size_t n) {
  std::size_t at = 1;
  auto varint = [&](std::uint64_t& v) {
    v = 0;
    for (unsigned k = 0; k < 10 && at < n; ++k) {
      const std::uint8_t b = p[at++];
      v |= static_cast<std::uint64_t>(b & 0x7F) << (7 * k);
      if (b < 0x80) return true;
    }
    return false;
  };
  auto id = [&] {
    std::uint64_t v;
    return varint(v);
  };
  auto u32 = [&] {
    std::uint64_t v;
    return varint(v) && v <= 0xFFFFFFFFu;
  };
  auto value = [&] {
    const std::size_t len = at < n ? plain_encoding_length(std::span(p + at, n - at)) : 0;
    at += len;
    return len != 0;
  };
  if (n == 0) return 0;
  bool whole = false;
  switch (p[0]) {
    case 4: whole = id(); break;                                // CreateNode
    case 5: whole = id() && u32(); break;                       // AddLabel
    case 7: case 11: whole = id() && u32() && value(); break;   // SetNodeProp, SetRelProp
    case 10: whole = id() && u32() && id() && id(); break;      // CreateRel
    default: break;
  }
  return whole ? at : 0;
}

// Consecutive mutations of the payload, copied out of the stream's buffer,
// and once decoded their batch. A decoding error keeps the mutations before
// it in the batch, as a plain read would have handed them over.
struct Piece {
  enum class State : std::uint8_t { Split, Decoding, Decoded };
  std::vector<std::uint8_t> bytes;
  std::size_t count = 0;
  std::vector<Mutation> batch;
  Result<> decoded;
  State state = State::Split;

  void decode() {
    batch.reserve(count);
    Reader in(bytes);
    for (std::size_t i = 0; i < count; ++i) {
      auto m = decode_mutation(in);
      if (!m) {
        decoded = Unexpected(std::move(m.error()));
        break;
      }
      batch.push_back(std::move(*m));
    }
    // The lengths found while splitting are the decoder's own; were they not,
    // this and the mutations after would be misread.
    if (decoded ? !in.at_end() : decoded.error() == unexpected_end()) {
      decoded = Unexpected(EngineError::internal("snapshot split misread a mutation"));
    }
    std::vector<std::uint8_t>().swap(bytes);
  }
};

constexpr std::size_t kSplitPieces = 8;   // in flight, split or decoded
constexpr std::size_t kSplitDecoders = 2;  // pool threads beside the splitting one

// What a piece goes through between the splitting thread and the visitor:
// its decoding, by whoever is free. Whoever waits on a piece still to be
// decoded decodes it: no thread idles while one is there, and the read ends
// however few of its threads the pool could start.
struct PieceStage {
  using Job = Piece*;
  // The first piece still split (with `front_only`, only the first piece).
  std::optional<Job> pick(const std::deque<std::unique_ptr<Piece>>& pieces, bool front_only) {
    for (const auto& p : pieces) {
      if (p->state == Piece::State::Split) {
        p->state = Piece::State::Decoding;
        return p.get();
      }
      if (front_only) break;
    }
    return std::nullopt;
  }
  void run(Job piece) { piece->decode(); }
  void done(Job piece) { piece->state = Piece::State::Decoded; }
  bool ready(const Piece& piece) const { return piece.state == Piece::State::Decoded; }
};

using PiecePipe = WorkPipe<Piece, Result<SnapshotInfo>, PieceStage>;

// The streaming read split into pieces: each mutation's end found by
// element_mutation_length where it can, by decode_mutation (refilling as the
// plain read does) where it cannot, so that the stream is read, refilled,
// hashed and teed exactly as by stream_snapshot, and any error the plain
// read meets at a mutation boundary is met here at the same one.
Result<SnapshotInfo> split_snapshot(FileSystem& fs, const std::string& path, SnapshotTee* tee, PiecePipe& pipe) {
  return read_snapshot_file(fs, path, tee, [&](SnapshotStream& stream, std::uint64_t count) -> Result<> {
    auto piece = std::make_unique<Piece>();
    // The piece's bytes not yet copied: consumed from the stream's buffer,
    // which they must leave before it refills.
    const std::uint8_t* run = stream.unconsumed().data();
    auto keep_run = [&] {
      const std::uint8_t* at = stream.unconsumed().data();
      piece->bytes.insert(piece->bytes.end(), run, at);
    };
    auto refill = [&]() -> Result<> {
      keep_run();
      Result<> refilled = stream.refill();
      run = stream.unconsumed().data();
      return refilled;
    };
    auto send = [&]() -> Result<> {
      keep_run();
      if (!pipe.put(std::exchange(piece, std::make_unique<Piece>()))) {
        return Unexpected(EngineError::internal("snapshot visit stopped"));
      }
      run = stream.unconsumed().data();
      return {};
    };
    Result<> split;
    for (std::uint64_t i = 0; i < count && split; ++i) {
      const auto bytes = stream.unconsumed();
      if (const std::size_t n = element_mutation_length(bytes.data(), bytes.size()); n != 0) {
        stream.consume(n);
      } else if (auto m = decode_streamed<Mutation>(stream, [](Reader& in) { return decode_mutation(in); }, refill);
                 !m) {
        split = Unexpected(std::move(m.error()));
        break;
      }
      if (++piece->count == kAheadBatch) split = send();
    }
    // What was split before an error reaches the visitor too, as it would
    // have in a plain read.
    if (piece->count != 0) {
      if (auto sent = send(); !sent && split) split = std::move(sent);
    }
    return split;
  });
}

}  // namespace

Result<SnapshotInfo> SnapshotSource::visit_ahead(const SnapshotBatchVisitor& visitor, SnapshotTee* tee) const {
  if (const auto* f = std::get_if<FromFile>(&source_)) {
    PiecePipe pipe(kSplitPieces, PieceStage{});
    PoolPass pass(WorkerPool::shared(), 1 + kSplitDecoders, [&](std::size_t task) {
      if (task == 0) {
        pipe.close(split_snapshot(*f->fs, f->path, tee, pipe));
      } else {
        pipe.work_all();
      }
    });
    if (pass.granted() == 0) return visit([&](Mutation m) { return visitor(std::span(&m, 1)); }, tee);
    while (std::unique_ptr<Piece> piece = pipe.take()) {
      Result<> r;
      if (!piece->batch.empty()) r = visitor(piece->batch);
      if (r && !piece->decoded) r = std::move(piece->decoded);
      if (!r) {
        pipe.stop();
        pass.wait();
        return Unexpected(std::move(r.error()));
      }
    }
    pass.wait();
    return pipe.outcome();
  }
  MutationPipe pipe;
  auto read = [&](std::size_t) {
    std::vector<Mutation> batch;
    batch.reserve(kAheadBatch);
    auto add = [&](Mutation&& m) -> Result<> {
      batch.push_back(std::move(m));
      if (batch.size() < kAheadBatch) return {};
      if (!pipe.put(std::exchange(batch, {}))) return Unexpected(EngineError::internal("snapshot visit stopped"));
      batch.reserve(kAheadBatch);
      return {};
    };
    auto outcome = visit([&](Mutation m) { return add(std::move(m)); }, tee);
    // What was decoded before an error reaches the visitor too, as it would
    // have in a plain visit.
    if (!batch.empty() && !pipe.put(std::move(batch)) && outcome) {
      outcome = Unexpected(EngineError::internal("snapshot visit stopped"));
    }
    pipe.close(std::move(outcome));
  };
  PoolPass pass(WorkerPool::shared(), 1, read);
  if (pass.granted() == 0) return visit([&](Mutation m) { return visitor(std::span(&m, 1)); }, tee);
  while (std::optional<std::vector<Mutation>> batch = pipe.take()) {
    if (auto r = visitor(*batch); !r) {
      pipe.stop();
      pass.wait();
      return Unexpected(std::move(r.error()));
    }
  }
  pass.wait();
  return pipe.outcome();
}

}  // namespace qdb
