/*
 * Walks a segment file from one frame to the next and checks each before handing it out. Both
 * public steps go through check_frame(), which brings bytes in with fill() and gets the payload
 * checksum from the helper through take_ahead() or computes it itself; next() then decodes the
 * payload and passes it to FrameOrder::admit(). The scan and the helper share the buffer, the
 * frame list and its sums, so fill() ends the helper before it changes the buffer. offset_ moves
 * only once a frame has passed, so after an anomaly it still marks that frame's start.
 */
#include "storage/log_scan.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace qdb {

namespace {

// The least that fill() sizes the buffer to; a larger payload grows it, and it is not shrunk
// afterwards.
constexpr std::size_t kScanChunk = 1 << 20;
// The buffered bytes past a frame worth a helper: fewer cost less to hash
// than the thread's start.
constexpr std::uint64_t kAheadMin = 64 << 10;

}  // namespace

const char* frame_fault_reason(FrameFault fault) {
  switch (fault) {
    case FrameFault::TornHeader: return "torn transaction frame header";
    case FrameFault::LengthChecksum: return "transaction frame length checksum mismatch";
    case FrameFault::ShortPayload: return "transaction payload is shorter than its metadata";
    case FrameFault::TornPayload: return "torn transaction frame payload";
    case FrameFault::PayloadChecksum: return "transaction frame checksum mismatch";
    case FrameFault::Payload: return "transaction payload is corrupt";
    case FrameFault::NonMonotonic: return "non-monotonic LSN";
  }
  // Reached only by a value outside the enumerators, as each of them returns above.
  return "?";
}

SegmentScanner::SegmentScanner(const File& file, std::uint64_t segment_id, std::uint64_t file_size,
                               std::uint64_t previous_lsn, bool keep_records)
    : file_(file), segment_id_(segment_id), size_(file_size), keep_records_(keep_records) {
  // The first frame must lie above this: after 41, LSN 41 is refused and 42 admitted.
  order_.last_lsn = previous_lsn;
}

SegmentScanner::~SegmentScanner() { stop_ahead(); }

Result<std::uint64_t> SegmentScanner::fill(std::uint64_t from, std::uint64_t n) {
  const std::uint64_t want_end = std::min(size_, from + n);  // from + n cannot wrap: n <= size_
  // A hit leaves the helper running, since nothing it reads moves.
  if (from >= buf_start_ && want_end <= buf_start_ + buf_len_) return want_end - from;
  stop_ahead();
  // Scans only move forward: keep the bytes from `from` on, read the rest.
  if (from >= buf_start_ && from < buf_start_ + buf_len_) {
    const std::uint64_t keep = buf_start_ + buf_len_ - from;
    // With 1000 bytes buffered from offset 20 and `from` at 900, the last 120 bytes move from
    // index 880 to 0. The two ranges can overlap, hence memmove.
    std::memmove(buf_.data(), buf_.data() + (from - buf_start_), static_cast<std::size_t>(keep));
    buf_len_ = keep;
  } else {
    buf_len_ = 0;
  }
  // Set only now, as the move above needs the old start.
  buf_start_ = from;
  const std::uint64_t need = want_end - from;
  const std::uint64_t cap = std::max<std::uint64_t>(need, kScanChunk);
  if (buf_.size() < cap) buf_.resize(static_cast<std::size_t>(cap));
  // Read ahead to a full chunk, never past the size the scan was given.
  const std::uint64_t read_end = std::min(size_, from + std::max<std::uint64_t>(need, buf_.size()));
  if (read_end > from + buf_len_) {
    const std::size_t got = QDB_TRY(file_.read_at(
        from + buf_len_, std::span(buf_.data() + buf_len_, static_cast<std::size_t>(read_end - from - buf_len_))));
    // A short read counts just what arrived, and the caller sees the shortfall as a result below
    // `n`.
    buf_len_ += got;
  }
  return std::min(buf_len_, need);
}

Result<std::optional<std::string>> FrameOrder::admit(const DecodedFrame& frame) {
  // Gaps are allowed, repeats are not: after 7, LSN 12 passes and 7 is refused.
  if (frame.lsn <= last_lsn) return fmt::format("non-monotonic LSN {} after {}", frame.lsn, last_lsn);
  std::uint64_t set_bytes;
  // Adds into a local, so that an overflow here or in the frame count leaves the members as they
  // were.
  if (__builtin_add_overflow(set_record_bytes, frame.set_record_bytes, &set_bytes)) {
    return Unexpected(EngineError::corrupt("property record byte count overflow"));
  }
  if (frames == UINT64_MAX) return Unexpected(EngineError::corrupt("commit-log frame count overflow"));
  set_record_bytes = set_bytes;
  ++frames;
  last_lsn = frame.lsn;
  return std::nullopt;
}

Result<bool> SegmentScanner::check_frame(FrameStep& step, FrameHeader& h, std::uint64_t& end,
                                         std::span<const std::uint64_t>& sums) {
  step.offset = offset_;
  // Tested before the subtraction below, which would wrap for an offset beyond the size.
  if (offset_ >= size_) {
    step.kind = FrameStep::Kind::End;
    return false;
  }
  auto anomaly = [&](FrameFault f) {
    step.kind = FrameStep::Kind::Anomaly;
    step.payload = {};
    step.fault = f;
    step.reason = frame_fault_reason(f);
    return false;
  };
  const std::uint64_t s = offset_;
  if (size_ - s < kFrameHeaderSize || QDB_TRY(fill(s, kFrameHeaderSize)) < kFrameHeaderSize) {
    return anomaly(FrameFault::TornHeader);
  }
  h = FrameHeader::parse(std::span<const std::uint8_t, kFrameHeaderSize>(at(s), kFrameHeaderSize));
  // The length is verified before anything relies on it, so a damaged one is reported as such and
  // not as a payload running past the file.
  if (!h.length_matches()) return anomaly(FrameFault::LengthChecksum);
  if (h.payload_length < kPayloadMetaSize) return anomaly(FrameFault::ShortPayload);
  if (__builtin_add_overflow(s, kFrameHeaderSize + std::uint64_t{h.payload_length}, &end)) {
    return Unexpected(EngineError::corrupt("transaction frame offset overflow"));
  }
  // The declared length is checked against the file before anything is read
  // or reserved for it.
  const std::uint64_t payload_at = s + kFrameHeaderSize;
  if (end > size_ || QDB_TRY(fill(payload_at, h.payload_length)) < h.payload_length) {
    return anomaly(FrameFault::TornPayload);
  }
  // Taken after fill(), which can slide or reallocate the buffer.
  step.payload = std::span<const std::uint8_t>(at(payload_at), h.payload_length);
  // The helper's frames reach the decoder cold (hashing them no longer
  // brings them in): the next one is fetched while this one decodes.
  for (std::uint64_t p = end; p < std::min(end + 1024, buf_start_ + buf_len_); p += 64) __builtin_prefetch(at(p));
  std::uint64_t sum;
  // Without a finished result from the helper, it is first put to work on the frames after this
  // one, then this one is hashed here. start_ahead() does nothing when a helper is already set.
  if (!take_ahead(s, h.payload_length, sum, sums)) {
    start_ahead(end);
    sum = payload_checksum(step.payload, record_sums_);
    sums = record_sums_;
  }
  if (sum != h.payload_checksum) return anomaly(FrameFault::PayloadChecksum);
  return true;
}

Result<FrameStep> SegmentScanner::next() {
  FrameStep step;
  FrameHeader h;
  std::uint64_t end;
  std::span<const std::uint64_t> sums;
  // `h` and `end` may be unset when this is false, so neither is read before it.
  if (!QDB_TRY(check_frame(step, h, end, sums))) return step;
  auto anomaly = [&](FrameFault f, std::string reason) {
    step.kind = FrameStep::Kind::Anomaly;
    step.payload = {};
    step.fault = f;
    step.reason = std::move(reason);
    return step;
  };
  const std::uint64_t payload_at = step.offset + kFrameHeaderSize;
  auto decoded = keep_records_ ? decode_transaction_payload_into(frame_, step.payload, segment_id_, payload_at,
                                                                 h.length_checksum, h.payload_checksum, sums)
                               : check_transaction_payload_into(frame_, step.payload, payload_at, h.length_checksum,
                                                                h.payload_checksum, sums);
  if (!decoded) {
    // Only corruption is the frame's own and becomes an anomaly; other kinds go to the caller as
    // errors.
    if (decoded.error().kind() != EngineError::Kind::Corrupt) return Unexpected(std::move(decoded.error()));
    return anomaly(FrameFault::Payload, decoded.error().text());
  }
  if (auto refused = QDB_TRY(order_.admit(frame_))) return anomaly(FrameFault::NonMonotonic, std::move(*refused));
  offset_ = end;
  step.kind = FrameStep::Kind::Frame;
  step.frame = &frame_;
  return step;
}

// Leaves order_ alone, so last_lsn(), frames() and set_record_bytes() do not advance with these
// steps.
Result<FrameStep> SegmentScanner::next_payload(FrameHeader& header, std::span<const std::uint64_t>& record_sums) {
  FrameStep step;
  std::uint64_t end;
  if (!QDB_TRY(check_frame(step, header, end, record_sums))) return step;
  offset_ = end;
  step.kind = FrameStep::Kind::Frame;
  return step;
}

void SegmentScanner::start_ahead(std::uint64_t from) {
  const std::uint64_t end = buf_start_ + buf_len_;
  // A finished helper stays set until stop_ahead(), so it is not started twice over the same
  // buffer. `from >= end` is tested before `end - from`, which would wrap otherwise.
  if (helper_ || from < buf_start_ || from >= end || end - from < kAheadMin) return;
  // Room for every frame the buffer can hold: a frame takes at least 32
  // bytes, a record at least 13.
  const std::size_t frames = buf_.size() / (kFrameHeaderSize + kPayloadMetaSize) + 1;
  // A buffer of 1 MiB gives 1048576 / 32 + 1 = 32769 entries, and 1048576 / 13 + 1 = 80660 sums
  // below.
  if (ahead_capacity_ < frames) {
    ahead_ = std::make_unique<AheadFrame[]>(frames);
    ahead_capacity_ = frames;
  }
  const std::size_t sums = buf_.size() / (kRecordHeaderSize + 1) + 1;
  if (ahead_sums_.size() < sums) ahead_sums_.resize(sums);
  // Entry 0 will be the frame at `from`, the next one the scan reaches, so both sides count from
  // the same frame.
  ahead_next_ = 0;
  ahead_taken_.store(0, std::memory_order_relaxed);
  ahead_count_.store(kAheadListing, std::memory_order_relaxed);
  ahead_stop_.store(false, std::memory_order_relaxed);
  helper_.emplace(WorkerPool::shared(), 1, AheadTask{this, from, end});
  // Without a pool thread the scan takes every frame itself.
  if (helper_->granted() == 0) helper_.reset();
}

void SegmentScanner::stop_ahead() {
  if (!helper_) return;
  // Raised first so that the helper quits before its next frame instead of hashing the rest.
  ahead_stop_.store(true, std::memory_order_relaxed);
  helper_.reset();
}

void SegmentScanner::run_ahead(std::uint64_t from, std::uint64_t end) {
  // The frames as next() walks them, up to the first that next() would find
  // anything wrong with before its checksum; next() checks each again.
  std::size_t n = 0;
  std::size_t sums_used = 0;
  for (std::uint64_t s = from; n < ahead_capacity_;) {
    // `s` never passes `end`, as the length test below lets whole frames only through; at `s ==
    // end` this ends the list.
    if (end - s < kFrameHeaderSize) break;
    const FrameHeader h = FrameHeader::parse(std::span<const std::uint8_t, kFrameHeaderSize>(at(s), kFrameHeaderSize));
    if (!h.length_matches() || h.payload_length < kPayloadMetaSize) break;
    if (end - s - kFrameHeaderSize < h.payload_length) break;
    // Slots for the most records the payload could hold: 100 bytes reserve 100 / 13 + 1 = 8.
    const std::size_t room = h.payload_length / (kRecordHeaderSize + 1) + 1;
    if (ahead_sums_.size() - sums_used < room) break;
    AheadFrame& f = ahead_[n++];
    f.offset = s;
    f.payload_length = h.payload_length;
    f.sums_at = sums_used;
    f.done.store(false, std::memory_order_relaxed);
    sums_used += room;
    s += kFrameHeaderSize + h.payload_length;
  }
  // The release pairs with the acquire in take_ahead(): a scan that sees this count sees the
  // entries too.
  ahead_count_.store(n, std::memory_order_release);
  std::vector<std::uint64_t> sums;
  for (std::size_t i = n; i-- > 0 && !ahead_stop_.load(std::memory_order_relaxed);) {
    // With two frames taken the helper stops at index 1. A frame claimed after this test may be
    // hashed by both threads, and `done` decides whether the helper's result is used.
    if (i < ahead_taken_.load(std::memory_order_acquire)) break;
    AheadFrame& f = ahead_[i];
    f.checksum = payload_checksum(std::span(at(f.offset + kFrameHeaderSize), f.payload_length), sums);
    std::copy(sums.begin(), sums.end(), ahead_sums_.begin() + static_cast<std::ptrdiff_t>(f.sums_at));
    f.sums = sums.size();
    // Stored last, with release, so that a reader of true also sees the checksum and the sums.
    f.done.store(true, std::memory_order_release);
  }
}

bool SegmentScanner::take_ahead(std::uint64_t offset, std::uint32_t payload_length, std::uint64_t& checksum,
                                std::span<const std::uint64_t>& record_sums) {
  if (!helper_) return false;
  // The scan reaches the frames in the helper's order, listed yet or not;
  // this one and those before it are the scan's now, and the helper stops
  // short of them.
  const std::size_t i = ahead_next_++;
  // The index has moved on even if the call then returns false, which keeps it in step with the
  // scan's frames.
  ahead_taken_.store(i + 1, std::memory_order_release);
  const std::size_t count = ahead_count_.load(std::memory_order_acquire);
  if (count == kAheadListing || i >= count) return false;
  const AheadFrame& f = ahead_[i];
  if (f.offset != offset || f.payload_length != payload_length || !f.done.load(std::memory_order_acquire)) {
    return false;
  }
  checksum = f.checksum;
  record_sums = std::span<const std::uint64_t>(ahead_sums_.data() + f.sums_at, f.sums);
  return true;
}

}  // namespace qdb
