/*
 * Shrinks one sealed commit-log segment by copying it without the Set records that the property
 * directory no longer points at. CommitLog::compact_one picks the segment with the most stale
 * bytes, has rewrite_compacted_segment build and verify a copy, checks the byte counts against its
 * own accounting and only then swaps the files by renames. The directory decides which records
 * stay, and the same totals of Set bytes are compared at each stage. The caller gets the
 * relocations back and has to apply them, as the directory still holds the old offsets after the
 * swap.
 */
#include "storage/log_compaction.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "storage/codec.h"
#include "storage/commit_log.h"
#include "storage/log_files.h"
#include "storage/log_scan.h"
#include "util/bytes.h"

namespace qdb {

namespace {

Unexpected fail(std::string message) { return Unexpected(EngineError::corrupt(std::move(message))); }

// The property a Set record writes, in the terms the key directory is searched by. Mutations of
// other kinds have no target, and compaction keeps them all.
struct SetTarget {
  std::uint32_t kind;
  std::uint64_t element;
  std::uint32_t key;
};

std::optional<SetTarget> set_target(const Mutation& m) {
  if (const auto* s = std::get_if<Mutation::SetNodeProp>(&m.op)) return SetTarget{kNodeProperty, s->node.value, s->key.value};
  if (const auto* s = std::get_if<Mutation::SetRelProp>(&m.op)) return SetTarget{kRelProperty, s->rel.value, s->key.value};
  return std::nullopt;
}

// The magic and version of a segment file (a short header and a bad magic or
// version are both refused).
Result<std::uint32_t> read_segment_version(const File& file, const std::string& path) {
  std::array<std::uint8_t, kSegmentHeaderSize> h{};
  if (QDB_TRY(file.read_at(0, h)) < h.size()) return fail("commit-log segment header is truncated");
  const std::uint32_t version = load_u32(h.data() + 8);
  if (std::memcmp(h.data(), kSegmentMagic.data(), 8) != 0 || version < kMinSegmentVersion ||
      version > kMaxSegmentVersion) {
    return fail(fmt::format("unsupported commit-log version {} in {}", version, path));
  }
  return version;
}

}  // namespace

bool is_live_set_record(const PropertyKeyDirectory& dir, const Mutation& m, const MutationLoc& loc) {
  auto t = set_target(m);
  // False here means "not a Set record", not "stale"; a caller that drops records must test
  // set_target first, as the rewrite does, or it would lose other mutations.
  if (!t) return false;
  auto current = dir.find_location(t->kind, t->element, t->key);
  // The whole location has to match. If a property was set at offsets 100 and 300 of one segment
  // and the directory points at 300, the record at 100 is stale although its key is current.
  return current && current->segment_id == loc.segment_id && current->offset == loc.offset && current->len == loc.len;
}

Result<SegmentScan> scan_segment_frames(FileSystem& fs, const std::string& path, std::uint64_t segment_id,
                                        std::uint64_t& frames) {
  auto file = QDB_TRY(fs.open(path, OpenMode::Read));
  QDB_TRY(read_segment_header(*file, segment_id, path));
  const std::uint64_t size = QDB_TRY(file->size());
  SegmentScanner scan(*file, segment_id, size, 0);
  for (;;) {
    FrameStep step = QDB_TRY(scan.next());
    if (step.kind == FrameStep::Kind::End) break;
    // A sealed segment gets no allowance for a torn tail: whatever the scanner finds odd is an
    // error.
    if (step.kind == FrameStep::Kind::Anomaly) {
      return fail(fmt::format("sealed commit-log segment {} is corrupt: {}", path, step.reason));
    }
    if (frames == UINT64_MAX) return fail("commit-log frame count overflow");
    // Adds to the caller's count without resetting it, so one counter can run over several
    // segments.
    ++frames;
  }
  return SegmentScan{scan.offset(), scan.last_lsn(), scan.set_record_bytes()};
}

Result<RewriteResult> rewrite_compacted_segment(FileSystem& fs, const std::string& segment_path,
                                                const std::string& compact_path, std::uint64_t segment_id,
                                                const PropertyKeyDirectory& dir) {
  RewriteResult out;
  // Taken before the scan, so that the check after the loop can tell whether the scan ended at
  // this same size.
  out.source_size = QDB_TRY(fs.file_size(segment_path));
  // Fails if a copy is already there. Errors after this point leave the partial copy behind, and
  // compact_one removes it.
  auto copy = QDB_TRY(fs.open(compact_path, OpenMode::CreateExclusive, kLogFileMode));
  auto source = QDB_TRY(fs.open(segment_path, OpenMode::Read));
  const std::uint32_t version = QDB_TRY(read_segment_version(*source, segment_path));
  // The copy takes the source's version, not the newest one, because its records are copied byte
  // for byte.
  QDB_TRY(copy->write_at(0, encode_segment_header(version, segment_id)));
  std::uint64_t copy_size = kSegmentHeaderSize;
  QDB_TRY(read_segment_header(*source, segment_id, segment_path));
  const std::uint64_t size = QDB_TRY(source->size());
  SegmentScanner scan(*source, segment_id, size, 0);
  std::uint64_t frames_written = 0;
  std::uint64_t last_lsn = 0;
  ByteBuf frame;
  for (;;) {
    FrameStep step = QDB_TRY(scan.next());
    if (step.kind == FrameStep::Kind::End) break;
    if (step.kind == FrameStep::Kind::Anomaly) {
      return fail(fmt::format("sealed commit-log segment {} is corrupt: {}", segment_path, step.reason));
    }
    const DecodedFrame& f = *step.frame;
    frame.clear();
    // Room for both headers is reserved first and mostly filled in last, once the count, length
    // and checksum are known. `head` is used before anything is appended, since growth may move
    // the buffer; later writes go through frame.data().
    std::uint8_t* head = frame.extend(kFrameHeaderSize + kPayloadMetaSize);
    store_u64(head + kFrameHeaderSize, f.lsn);
    std::uint64_t kept = 0;
    for (const DecodedRecord& r : f.records) {
      if (set_target(r.mutation) && !is_live_set_record(dir, r.mutation, r.loc)) continue;
      // The record's place in its frame, checked before its bytes are copied.
      if (r.loc.offset < f.payload_offset) return fail("mutation precedes transaction payload");
      const std::uint64_t pos = r.loc.offset - f.payload_offset;
      // A location points at a record's body, just past its header. At least the payload's meta
      // block and one record header must therefore precede it, or the copy below would start
      // before the first record.
      if (pos < kPayloadMetaSize + kRecordHeaderSize) return fail("mutation record header underflow");
      std::uint64_t end;
      if (__builtin_add_overflow(pos, std::uint64_t{r.loc.len}, &end)) return fail("mutation record offset overflow");
      if (end > f.payload_length) return fail("mutation record escapes transaction payload");
      // The new offset: the copy's end, the frame header, the record header's
      // place in the new payload, the record header.
      const std::uint64_t header_pos = frame.size() - kFrameHeaderSize;
      std::uint64_t header_offset;
      if (__builtin_add_overflow(copy_size, kFrameHeaderSize + header_pos, &header_offset) ||
          header_offset > UINT64_MAX - kRecordHeaderSize) {
        return fail("compacted mutation offset overflow");
      }
      // Example: with 1000 bytes already in the copy and 60 in `frame`, the record's header lands
      // at 1060 and its body kRecordHeaderSize later.
      const std::uint64_t new_offset = header_offset + kRecordHeaderSize;
      // The count is stored as 32 bits below.
      if (kept == UINT32_MAX) return fail("compacted mutation count overflow");
      frame.append(step.payload.data() + (pos - kRecordHeaderSize), kRecordHeaderSize + r.loc.len);
      ++kept;
      if (auto t = set_target(r.mutation)) {
        // Counts body and header, the same measure as live_set_bytes(), so compact_one can compare
        // the two totals directly.
        if (__builtin_add_overflow(out.retained_set_bytes, std::uint64_t{r.loc.len} + kRecordHeaderSize,
                                   &out.retained_set_bytes)) {
          return fail("property record byte count overflow");
        }
        // Records ahead of the first dropped one keep their offsets and need no relocation.
        if (new_offset != r.loc.offset) {
          MutationLoc moved = r.loc;
          moved.offset = new_offset;
          out.relocations.push_back(PropertyRelocation{t->kind, t->key, t->element, r.loc, moved});
        }
      }
    }
    // A frame whose records were all dropped stays, empty, so every LSN does.
    store_u32(frame.data() + kFrameHeaderSize + 8, static_cast<std::uint32_t>(kept));
    const std::uint64_t payload_len = frame.size() - kFrameHeaderSize;
    if (payload_len >= (std::uint64_t{1} << 32)) return fail("compacted transaction frame exceeds 4 GiB");
    const auto len32 = static_cast<std::uint32_t>(payload_len);
    // The checksum covers the LSN and the count as well as the records, so it can be computed only
    // after the count is stored.
    FrameHeader{len32, length_checksum(len32),
                fnv1a64(std::span(frame.data() + kFrameHeaderSize, static_cast<std::size_t>(payload_len)))}
        .write(frame.data());
    std::uint64_t new_size;
    if (__builtin_add_overflow(copy_size, std::uint64_t{frame.size()}, &new_size)) {
      return fail("compacted segment size overflow");
    }
    QDB_TRY(copy->write_at(copy_size, frame));
    copy_size = new_size;
    ++frames_written;
    last_lsn = f.lsn;
  }
  out.scanned_set_bytes = scan.set_record_bytes();
  if (scan.offset() != out.source_size) return fail(fmt::format("sealed segment {} changed while it was compacted", segment_id));
  QDB_TRY(copy->sync());
  // The handle is given up before the copy is checked, and the scan opens the file again by its
  // path. It counts frames and Set bytes from what was written, independently of the counters kept
  // above.
  copy.reset();
  std::uint64_t frames = 0;
  const SegmentScan check = QDB_TRY(scan_segment_frames(fs, compact_path, segment_id, frames));
  if (check.end_offset != copy_size || check.last_lsn != last_lsn || check.set_record_bytes != out.retained_set_bytes ||
      frames != frames_written) {
    return fail(fmt::format("compacted segment {} failed structural verification", segment_id));
  }
  out.new_size = copy_size;
  return out;
}

Result<std::optional<CompactionOutcome>> CommitLog::compact_one(std::uint64_t min_stale_bytes,
                                                                std::uint8_t min_stale_percent,
                                                                const PropertyKeyDirectory& properties) {
  if (min_stale_percent > 100) {
    return Unexpected(query_error("compaction min_stale_percent must be at most 100, got {}", min_stale_percent));
  }
  QDB_TRY(watermark_->check_healthy());
  auto ids = QDB_TRY(list_sealed_segments(*fs_, dir_));
  // A release that failed halfway leaves released files below the floor for
  // the next open to remove; they are no candidates.
  std::erase_if(ids, [&](std::uint64_t id) { return id < floor_segment_; });
  QDB_TRY(check_sealed_ids(ids, floor_segment_));
  if (ids.empty()) return std::optional<CompactionOutcome>{};
  const auto& live_map = properties.live_set_bytes();
  // `total` counts all Set bytes of the segment, `live` those still pointed at, and `stale` is the
  // difference.
  struct Best {
    std::uint64_t id, stale, total, live;
  };
  std::optional<Best> best;
  for (std::uint64_t id : ids) {
    auto total_it = set_record_bytes_.find(id);
    // Each sealed segment needs a tracked total, whereas one missing from the live map simply has
    // no live bytes left.
    if (total_it == set_record_bytes_.end()) return fail(fmt::format("missing Set-record accounting for sealed segment {}", id));
    const std::uint64_t total = total_it->second;
    auto live_it = live_map.find(id);
    const std::uint64_t live = live_it == live_map.end() ? 0 : live_it->second;
    if (live > total) return fail(fmt::format("live Set-record bytes {} exceed total {} in segment {}", live, total, id));
    // Stands after the accounting checks, so the newest segment is still checked though it cannot
    // be chosen.
    if (id == ids.back()) break;  // the newest sealed segment is never rewritten
    // With a horizon set, a segment is passed over if its last LSN lies above it or is not known.
    if (stream_horizon_) {
      auto last = sealed_last_lsn_.find(id);
      if (last == sealed_last_lsn_.end() || last->second > *stream_horizon_) continue;
    }
    const std::uint64_t stale = total - live;
    if (stale == 0 || stale < min_stale_bytes) continue;
    const std::uint64_t size = QDB_TRY(fs_->file_size(path(sealed_segment_name(id))));
    // Percent of the whole file, not of its Set bytes. At 30 percent of 1000 bytes, 299 stale
    // bytes give 29900 < 30000 and are skipped, while 300 pass. The 128-bit products cannot
    // overflow, and nothing is rounded by a division.
    if (static_cast<unsigned __int128>(stale) * 100 < static_cast<unsigned __int128>(min_stale_percent) * size) continue;
    // Ids ascend, so of two segments with equally many stale bytes the older one wins.
    if (!best || stale > best->stale) best = Best{id, stale, total, live};
  }
  if (!best) return std::optional<CompactionOutcome>{};

  const std::uint64_t id = best->id;
  const std::string seg = path(sealed_segment_name(id));
  const std::string compact = seg + ".compact";
  const std::string old = seg + ".old";
  // Checked before anything is written, because the rename to `old` below could replace a file
  // that an unfinished handoff left there.
  if (QDB_TRY(path_exists(*fs_, compact)) || QDB_TRY(path_exists(*fs_, old))) {
    return fail(fmt::format("unrecovered compaction artifacts for sealed segment {}", id));
  }
  // Best effort: a copy that a crash brings back is removed by the next open.
  auto drop_copy = [&] {
    if (fs_->remove(compact)) (void)fs_->sync_dir(dir_);
  };
  auto rewritten = rewrite_compacted_segment(*fs_, seg, compact, id, properties);
  if (!rewritten) {
    drop_copy();
    return Unexpected(std::move(rewritten.error()));
  }
  // The scan has to agree with the tracked total and the kept records with the directory's live
  // bytes. Until the first rename the segment itself is untouched, so dropping the copy undoes
  // everything.
  if (rewritten->scanned_set_bytes != best->total || rewritten->retained_set_bytes != best->live) {
    drop_copy();
    return fail(fmt::format(
        "Set-record accounting mismatch in segment {}: tracked {}, scanned {}; callback reported {}, scan retained {}",
        id, best->total, rewritten->scanned_set_bytes, best->live, rewritten->retained_set_bytes));
  }
  if (rewritten->new_size >= rewritten->source_size) {
    drop_copy();
    return fail(fmt::format("selected segment {} did not reclaim any bytes", id));
  }
  // Worked out before the renames, while a bad sum can still be refused. A log of 10000 bytes
  // whose segment goes from 4000 to 1500 becomes 7500.
  std::uint64_t new_log_bytes;
  if (log_bytes_ < rewritten->source_size ||
      __builtin_add_overflow(log_bytes_ - rewritten->source_size, rewritten->new_size, &new_log_bytes)) {
    drop_copy();
    return fail("commit-log size accounting underflow");
  }
  // The handoff: recovery finishes or rolls back each window of it.
  segment_handles_.evict(id);
  // Between the two renames no file bears the segment's name and `old` holds its full contents. If
  // the second rename fails, the first is reversed.
  QDB_TRY(fs_->rename(seg, old));
  if (auto renamed = fs_->rename(compact, seg); !renamed) {
    (void)fs_->rename(old, seg);
    return Unexpected(std::move(renamed.error()));
  }
  QDB_TRY(sync_dir_or_poison());
  // The totals change only after the directory sync has succeeded. From here the segment's total
  // equals its live bytes, so it has nothing stale until more of its values are overwritten.
  log_bytes_ = new_log_bytes;
  set_record_bytes_[id] = best->live;
  // A leftover .old is removed by the next open if this fails.
  if (auto removed = remove_if_present(*fs_, old); removed && *removed) QDB_TRY(sync_dir_or_poison());
  // A failure to delete the old file does not reach the caller, who needs the relocations as soon
  // as the new file is in place.
  return std::optional<CompactionOutcome>{
      CompactionOutcome{std::move(rewritten->relocations), id, rewritten->source_size, rewritten->new_size}};
}

}  // namespace qdb
