// log_scan.h: SegmentScanner, the one walk over the frames of a segment file
// that recovery, replay, compaction and its verification share. It checks
// every frame (length checksum, bounds, payload checksum, decoding, LSN order)
// and reports the first anomaly with its offset; what to do about one (cut a
// tail, refuse to open) is the caller's decision.
//
// The file is read forward through a buffer of 1 MiB, or of one payload when a
// payload is larger; a declared payload length is checked against the file
// size before anything is read or reserved for it. The payload checksums of
// a buffer's frames are shared with a helper thread of the scanner's own,
// which takes them from the buffer's last frame backward while the scan
// decodes from its first: the checksum is a serial chain that costs about
// what the decoding does. One scanner per thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/fs.h"
#include "storage/log_format.h"
#include "util/error.h"
#include "util/worker_pool.h"

namespace qdb {

enum class FrameFault : std::uint8_t {
  TornHeader,       // fewer than 20 bytes left for a frame header
  LengthChecksum,   // the length field fails its checksum
  ShortPayload,     // a payload length below 12
  TornPayload,      // the payload runs past the end of the file
  PayloadChecksum,  // the payload fails its checksum
  Payload,          // the payload does not decode (Corrupt)
  NonMonotonic,     // the LSN is not above the previous one
};

// A complete, physically present frame is damaged, as opposed to a torn one
// that a crash in the middle of its write leaves.
inline bool is_damaged_frame(FrameFault f) { return f != FrameFault::TornHeader && f != FrameFault::TornPayload; }

struct FrameStep {
  enum class Kind : std::uint8_t { Frame, End, Anomaly };
  Kind kind = Kind::End;
  std::uint64_t offset = 0;  // where the frame (or the anomaly) starts
  // Kind::Frame: the decoded frame and its payload bytes, valid until the
  // next call.
  const DecodedFrame* frame = nullptr;
  std::span<const std::uint8_t> payload;
  // Kind::Anomaly: what is wrong, and the reason text of the messages.
  FrameFault fault = FrameFault::TornHeader;
  std::string reason;
};

// The checks of each frame against the frames before it in its segment: LSN
// order, and the segment's counters. The scanner's own, and a split walk's
// once it decoded a frame itself.
struct FrameOrder {
  std::uint64_t last_lsn = 0;
  std::uint64_t set_record_bytes = 0;
  std::uint64_t frames = 0;

  // Counts the decoded frame in; the reason of a NonMonotonic anomaly when it
  // is out of order (nothing counted). Errors: the Corrupt counter limits
  // "property record byte count overflow" and "commit-log frame count
  // overflow".
  Result<std::optional<std::string>> admit(const DecodedFrame& frame);
};

class SegmentScanner {
 public:
  // Frames from offset 20 to `file_size`, with LSNs above `previous_lsn`.
  // Without `keep_records` the frames come with no records, checked all the
  // same (check_transaction_payload_into).
  SegmentScanner(const File& file, std::uint64_t segment_id, std::uint64_t file_size, std::uint64_t previous_lsn,
                 bool keep_records = true);
  ~SegmentScanner();
  SegmentScanner(const SegmentScanner&) = delete;
  SegmentScanner& operator=(const SegmentScanner&) = delete;

  // The next frame, the end of the file, or the first anomaly (after which
  // the scanner must not be called again). Errors: Io, a decoding error of
  // another kind than Corrupt, and the Corrupt counter limits "transaction
  // frame offset overflow", "property record byte count overflow" and
  // "commit-log frame count overflow".
  Result<FrameStep> next();
  // next() up to the payload checksum: a Frame step gives the checked header
  // and payload (valid until the next call, `frame` unset) with the record
  // checksums found on the way, and the scan moves past it. Decoding the
  // payload and the FrameOrder checks are the caller's, who must stop at the
  // first frame either refuses.
  Result<FrameStep> next_payload(FrameHeader& header, std::span<const std::uint64_t>& record_sums);

  // Trades the frame the last next() gave for `spare`, whose storage the
  // next frame reuses: the frame can then outlive the call, as one handed to
  // another thread does.
  void swap_frame(DecodedFrame& spare) { std::swap(frame_, spare); }

  std::uint64_t offset() const { return offset_; }
  std::uint64_t last_lsn() const { return order_.last_lsn; }
  std::uint64_t set_record_bytes() const { return order_.set_record_bytes; }
  std::uint64_t frames() const { return order_.frames; }

 private:
  // Makes [at, at + n) present in the buffer as far as the file holds it;
  // the number of those bytes present.
  Result<std::uint64_t> fill(std::uint64_t at, std::uint64_t n);
  // The checks of next() before the decoding; false with `step` an End or
  // Anomaly, else the frame ends at `end`.
  Result<bool> check_frame(FrameStep& step, FrameHeader& header, std::uint64_t& end,
                           std::span<const std::uint64_t>& record_sums);
  const std::uint8_t* at(std::uint64_t offset) const { return buf_.data() + (offset - buf_start_); }
  // Starts the helper over the whole frames buffered from `from` on, when
  // enough of them are.
  void start_ahead(std::uint64_t from);
  // Stops the helper before the buffer changes.
  void stop_ahead();
  // The helper's payload checksum and record checksums of the frame at
  // `offset`, when it took that frame; the scan takes it otherwise.
  bool take_ahead(std::uint64_t offset, std::uint32_t payload_length, std::uint64_t& checksum,
                  std::span<const std::uint64_t>& record_sums);
  void run_ahead(std::uint64_t from, std::uint64_t end);

  const File& file_;
  std::uint64_t segment_id_;
  std::uint64_t size_;
  bool keep_records_;
  std::uint64_t offset_ = kSegmentHeaderSize;
  FrameOrder order_;
  std::vector<std::uint8_t> buf_;
  std::uint64_t buf_start_ = kSegmentHeaderSize;  // file offset of buf_[0]
  std::uint64_t buf_len_ = 0;
  std::vector<std::uint64_t> record_sums_;  // of the current payload
  DecodedFrame frame_;                      // the current frame, its storage reused

  // The helper's frames in file order. It lists them by their headers first
  // (ahead_count_ published once all are), then hashes them from the last
  // one back, setting each one's `done` once its sums are in place, until it
  // meets the frames the scan took itself (ahead_taken_).
  struct AheadFrame {
    std::uint64_t offset = 0;
    std::uint32_t payload_length = 0;
    std::uint64_t checksum = 0;
    std::size_t sums_at = 0;
    std::size_t sums = 0;
    std::atomic<bool> done = false;
  };
  static constexpr std::size_t kAheadListing = ~std::size_t{0};
  std::unique_ptr<AheadFrame[]> ahead_;
  std::size_t ahead_capacity_ = 0;
  std::vector<std::uint64_t> ahead_sums_;
  std::atomic<std::size_t> ahead_count_{0};
  std::atomic<std::size_t> ahead_taken_{0};
  std::size_t ahead_next_ = 0;  // the next of ahead_ the scan reaches
  std::atomic<bool> ahead_stop_{false};
  struct AheadTask {
    SegmentScanner* scan;
    std::uint64_t from;
    std::uint64_t end;
    void operator()(std::size_t) const { scan->run_ahead(from, end); }
  };
  std::optional<PoolPass<AheadTask>> helper_;  // last: ended before what it reads goes
};

// The reason text of an anomaly ("torn transaction frame header", ...).
const char* frame_fault_reason(FrameFault fault);

}  // namespace qdb
