// Checkpoint and flush: when maintenance is due, the checkpoint each storage
// engine takes, the paged graph's background and inline flushes, and making
// the commit log durable outside commits.
//
// The commit log may lose frames only once something else holds them for
// good: a synced snapshot.qdb (resident), a published and synced paged
// generation (paged), or a compacted segment that keeps every live record
// (hybrid). Every storage failure here sets the storage-failed flag, since
// what memory holds may then no longer match the disk.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "db/commit.h"
#include "db/database.h"
#include "db/checkpoint.h"
#include "db/contents.h"
#include "db/index_readers.h"
#include "paged/paged_graph.h"
#include "storage/log_compaction.h"
#include "storage/log_files.h"
#include "storage/log_format.h"
#include "storage/snapshot_writer.h"
#include "store/property_maintenance.h"
#include "db/dumps.h"
#include "util/thread_name.h"

namespace qdb {

Checkpoints::Checkpoints(Database& db) : db_(db), guard_(db.guard_), c_(db.c_) {}
Checkpoints Database::checkpoints() { return Checkpoints(*this); }
namespace {

// The hybrid property store as compaction reads it: which record each
// property resolves to now, and the live Set-record bytes per segment.
class StoreKeyDirectory final : public PropertyKeyDirectory {
 public:
  explicit StoreKeyDirectory(const PropertyStore& store) : store_(store) {}
  const std::map<std::uint64_t, std::uint64_t>& live_set_bytes() const override { return store_.live_bytes(); }
  std::optional<MutationLoc> find_location(std::uint32_t element_kind, std::uint64_t element_id,
                                           std::uint32_t key) const override {
    const OwnerKind kind = element_kind == kNodeProperty ? OwnerKind::Node : OwnerKind::Rel;
    const auto loc = store_.find_location(make_key(kind, element_id, PropKeyId(key)));
    if (!loc) return std::nullopt;
    // Compaction matches a record by place and length; the checksum it keeps
    // from the segment itself.
    return MutationLoc{loc->segment_id, loc->offset, loc->len, 0};
  }

 private:
  const PropertyStore& store_;
};

std::uint64_t last_lsn_before(std::uint64_t next_lsn) { return next_lsn == 0 ? 0 : next_lsn - 1; }

}  // namespace

std::vector<FlushableStore*> Checkpoints::flush_sources() {
  // The index kinds' stores in their registration order, then the table
  // store's tree (a memory-only one takes no part).
  std::vector<FlushableStore*> out = c_->index_kinds_.stores();
  if (c_->paged_ != nullptr) out.push_back(&c_->tables_.tree_store());
  return out;
}

bool Checkpoints::stream_captured_through(std::uint64_t lsn) {
  if (!c_->change_feed_) return true;
  // The stream's writer reads durable frames only.
  if (!sync_commit_log()) return false;
  return c_->change_feed_->flush(lsn);
}

std::optional<std::uint64_t> Checkpoints::stream_captured_lsn() const {
  if (!c_->change_feed_) return std::nullopt;
  return c_->change_feed_->captured_lsn();
}

Result<bool> Checkpoints::checkpoint_if_due() {
  const std::uint64_t active = c_->commit_log_ != nullptr ? c_->commit_log_->active_size() : 0;
  const std::optional<std::uint64_t> threshold = db_.options_.checkpoint_threshold;
  if (c_->paged_ != nullptr) {
    if (c_->unit_open_) return false;
    if (QDB_TRY(flush_paged_if_due())) return true;
    if (c_->paged_->flush_running()) return false;
    if (!threshold || active < *threshold) return false;
    QDB_TRY(flush_paged());
    return true;
  }
  if (!threshold || active < *threshold) return false;
  QDB_TRY(checkpoint());
  return true;
}

Result<> Checkpoints::checkpoint() {
  QDB_TRY(guard_.check(c_->paged_, c_->commit_log_.get()));
  if (c_->unit_open_) return Unexpected(EngineError::query("cannot checkpoint while a transaction or statement unit is open"));
  if (c_->commit_log_ == nullptr) {
    if (c_->paged_ != nullptr) return flush_paged_now();
    return {};
  }
  if (auto persisted = db_.persist_commit(); !persisted) {
    guard_.mark_failed();
    return Unexpected(std::move(persisted.error()));
  }
  // A resident checkpoint that writes a snapshot purges on the way
  // (checkpoint_by_engine).
  if (db_.options_.engine != StorageEngine::Resident || c_->commit_log_->log_bytes() == kSegmentHeaderSize) {
    (void)db_.purge_interned_strings();
  }
  auto done = checkpoint_by_engine();
  // What the checkpoint made durable is recorded, so an open that later
  // finds the log shorter refuses instead of losing those commits.
  if (done && c_->commit_log_ != nullptr) done = c_->commit_log_->record_durable_end();
  if (!done) guard_.mark_failed();
  return done;
}

Result<> Checkpoints::checkpoint_by_engine() {
  switch (db_.options_.engine) {
    case StorageEngine::Paged:
      return flush_paged_now();
    case StorageEngine::Hybrid: {
      c_->commit_log_->set_stream_horizon(stream_captured_lsn());
      // A checkpoint the threshold called for always seals; an earlier one
      // seals only a segment worth a file of its own.
      const std::uint64_t active = c_->commit_log_->active_size();
      const bool due = db_.options_.checkpoint_threshold && active >= *db_.options_.checkpoint_threshold;
      if (!due && active < db_.options_.hybrid_seal_min_bytes) return c_->commit_log_->sync_active();
      QDB_TRY(c_->commit_log_->seal_active());
      const StoreKeyDirectory directory(*c_->property_store_);
      const std::optional<CompactionOutcome> compacted = QDB_TRY(c_->commit_log_->compact_one(
          db_.options_.compaction_min_stale_bytes, db_.options_.compaction_min_stale_percent, directory));
      if (!compacted) return {};
      std::vector<KeyRelocation> moves;
      moves.reserve(compacted->relocations.size());
      for (const PropertyRelocation& r : compacted->relocations) {
        const OwnerKind kind = r.element_kind == kNodeProperty ? OwnerKind::Node : OwnerKind::Rel;
        moves.push_back({make_key(kind, r.element_id, PropKeyId(r.key)), r.old_loc, r.new_loc});
      }
      return relocate(*c_->property_store_, moves);
    }
    case StorageEngine::Resident: {
      // Nothing was committed since the last reset: an idle checkpoint
      // writes nothing.
      if (c_->commit_log_->log_bytes() == kSegmentHeaderSize) return {};
      const std::uint64_t watermark = last_lsn_before(c_->commit_log_->next_lsn());
      const bool captured = stream_captured_through(watermark);
      const std::string target = path_join(*db_.options_.path, "snapshot.qdb");
      // The snapshot being replaced, and below the log's segments, stay open
      // until the checkpoint is done, so the rename over the one and the
      // reset of the other only unlink them: giving back the blocks of files
      // this size is left to a thread of its own. The files on disk go
      // through the same steps, and an unlinked file still open is gone
      // after a crash as after its close.
      std::vector<std::unique_ptr<File>> replaced;
      hold_open(target, replaced);
      // Streamed through a dump view, batch by batch: the image of a large
      // database is never held whole in memory.
      const DatabaseAccessor reach = db_.dumps().self_access();
      DumpView view = QDB_TRY(db_.dumps().take_dump_view(reach, false));
      // Once the walk is done nothing reads the database until the file is
      // written, and the writer spends that time finishing the checksum from
      // the file: the interned texts only the set still holds are dropped
      // meanwhile, on a thread of their own.
      std::optional<std::jthread> purge;
      bool purged = false;
      auto produce = [&](const MutationSink& sink) -> Result<> {
        Result<> walked = db_.dumps().stream_dump_view_threaded(view, sink);
        purged = true;
        try {
          purge.emplace([this] {
            name_this_thread("qdb-ckpt-purge");
            (void)db_.purge_interned_strings();
          });
        } catch (const std::system_error&) {
          (void)db_.purge_interned_strings();  // no thread to spare
        }
        return walked;
      };
      // A walk on several threads is run twice, first only to measure: with
      // the header known ahead the checksum follows the writes, where it
      // would otherwise start only once the last of them is done.
      Result<std::optional<SnapshotMeasure>> measured = db_.dumps().measure_dump_view_threaded(view);
      Result<std::uint64_t> written =
          !measured  ? Result<std::uint64_t>(Unexpected(std::move(measured.error())))
          : *measured ? write_snapshot_measured(*db_.fs_, target, watermark, **measured, produce)
                      : write_snapshot_streamed(
                            *db_.fs_, target, watermark,
                            dump_count_estimate(db_, view.node_bound, view.rel_bound, view.schema.size()), produce);
      if (purge) purge->join();
      if (!purged) (void)db_.purge_interned_strings();
      db_.dumps().end_read_snapshot(view);
      QDB_TRY(written);
      // Frames the change stream has not captured must survive a crash; the
      // snapshot's watermark already keeps replay from applying them twice.
      if (!captured) {
        release_replaced(std::move(replaced));
        return {};
      }
      const std::string& log_dir = c_->commit_log_->dir();
      hold_open(path_join(log_dir, std::string(kActiveLogName)), replaced);
      if (auto sealed = list_sealed_segments(*db_.fs_, log_dir)) {
        for (std::uint64_t id : *sealed) hold_open(path_join(log_dir, sealed_segment_name(id)), replaced);
      }
      Result<> reset = reset_commit_log(watermark + 1);
      release_replaced(std::move(replaced));
      return reset;
    }
  }
  return {};
}

void Checkpoints::hold_open(const std::string& path, std::vector<std::unique_ptr<File>>& held) {
  // Only the moment the blocks are freed depends on it: a file that does not
  // open is unlinked and freed as before.
  if (auto f = db_.fs_->open(path, OpenMode::Read)) held.push_back(std::move(*f));
}

void Checkpoints::release_replaced(std::vector<std::unique_ptr<File>> files) {
  if (files.empty()) return;
  // One at a time: a release still running when the next checkpoint ends is
  // waited for.
  if (c_->snapshot_release_ != nullptr && c_->snapshot_release_pid_ != ::getpid()) {
    (void)c_->snapshot_release_.release();
  }
  c_->snapshot_release_.reset();
  try {
    c_->snapshot_release_ = std::make_unique<std::jthread>([files = std::move(files)]() mutable {
      name_this_thread("qdb-ckpt-release");
      files.clear();
    });
    c_->snapshot_release_pid_ = ::getpid();
  } catch (const std::system_error&) {
    // No thread to spare: the files close here.
  }
}

Result<> Checkpoints::reset_commit_log(std::uint64_t next_lsn) {
  const std::uint64_t next = std::max({next_lsn, c_->commit_log_->next_lsn(), std::uint64_t{1}});
  return c_->commit_log_->reset(next);
}

bool Checkpoints::paged_flush_due(std::uint64_t factor) const {
  const std::uint64_t pending = c_->index_kinds_.delta_bytes();
  if (c_->paged_ == nullptr) return false;
  if (!c_->flush_policy_) {
    const FlushPolicy p = c_->paged_->flush_policy();
    const auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(p.interval).count();
    c_->flush_policy_.emplace(p.threshold, interval < 0 ? 0 : static_cast<std::uint64_t>(interval));
  }
  const auto [threshold, interval] = *c_->flush_policy_;
  std::uint64_t limit;
  if (__builtin_mul_overflow(threshold, factor, &limit)) limit = std::numeric_limits<std::uint64_t>::max();
  if (pending >= limit) return true;
  if (factor != 1) return c_->paged_->delta_bytes() >= limit;
  const FlushPolicy policy{threshold, std::chrono::nanoseconds(static_cast<std::int64_t>(
                                          std::min<std::uint64_t>(interval, std::numeric_limits<std::int64_t>::max())))};
  const std::uint64_t mono = std::min<std::uint64_t>(db_.clock_->mono_nanos(), std::numeric_limits<std::int64_t>::max());
  const std::chrono::steady_clock::time_point now{
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(mono))};
  return c_->paged_->flush_due(policy, now);
}

bool Checkpoints::flush_check_can_wait(std::uint64_t pending_bytes, std::uint64_t unmade_rels) const {
  // A new relationship's records, list entries and property entity, and
  // its ends' records, as delta_bytes weighs them, with room to spare.
  constexpr std::uint64_t kUnmadeRelBytes = 512;
  constexpr std::uint64_t kFullCheckNanos = 1'000'000'000;
  const PagedGraph* paged = c_->paged_;
  if (paged == nullptr || !c_->flush_policy_ || paged->flush_finished()) return false;
  const std::uint64_t now = db_.clock_->mono_nanos();
  if (now < c_->flush_checked_at_ || now - c_->flush_checked_at_ >= kFullCheckNanos) return false;
  const unsigned __int128 bytes = static_cast<unsigned __int128>(unmade_rels) * kUnmadeRelBytes + pending_bytes +
                                  c_->index_kinds_.delta_bytes();
  return bytes < c_->flush_policy_->first;
}

void Checkpoints::flush_after_commit(bool sealed_ahead) {
  // The commit before it stands, in the log and as durable as its mode
  // makes it: answering the flush's failure as the commit's would have the
  // client write it twice. The guard refuses what follows, naming it.
  if (auto flushed = flush_paged_if_due(sealed_ahead); !flushed) {
    guard_.mark_failed("a flush after a commit", flushed.error());
  }
}

Result<bool> Checkpoints::flush_paged_if_due(bool sealed_ahead) {
  if (c_->paged_ == nullptr) return false;
  c_->flush_checked_at_ = db_.clock_->mono_nanos();
  QDB_TRY(finish_background_flush(false));
  if (!paged_flush_due(1)) return false;
  if (c_->paged_->flush_running()) {
    // A second flush queues behind a running one only once the pending
    // changes reach twice the budget; then the commit waits for the first.
    if (!paged_flush_due(2)) return false;
    QDB_TRY(finish_background_flush(true));
  }
  QDB_TRY(flush_paged(sealed_ahead));
  return true;
}

bool Checkpoints::flush_seals_log() const {
  if (c_->commit_log_ == nullptr) return false;
  if (!db_.in_batch_unit_ || c_->paged_ == nullptr) return true;
  std::uint64_t bound = db_.options_.batch_seal_min_bytes;
  if (db_.options_.batch_seal_within_store) bound = std::min(bound, c_->paged_->store()->list_stores().pack_bytes / 8);
  return c_->commit_log_->active_size() >= bound;
}

Result<bool> Checkpoints::seal_ahead_of_flush() {
  if (c_->paged_ == nullptr || c_->commit_log_ == nullptr || !paged_flush_due(1)) return false;
  if (c_->paged_->flush_running() && !paged_flush_due(2)) return false;
  if (!flush_seals_log()) return false;
  // A flush found not due after all at the commit's end leaves one more
  // segment, nothing else.
  if (auto sealed = c_->commit_log_->seal_active(); !sealed) {
    guard_.mark_failed();
    return Unexpected(std::move(sealed.error()));
  }
  return true;
}

Result<> Checkpoints::flush_paged(bool sealed_ahead) {
  // Starting a flush freezes the index deltas the readers beside see.
  settle_index_readers();
  std::uint64_t floor = 0;
  if (c_->commit_log_ != nullptr) {
    const std::uint64_t next = c_->commit_log_->next_lsn();
    // Sealed ahead, or left unsealed, the flush also covers frames in the
    // active segment; that segment goes at a later flush's floor.
    if (auto sealed = sealed_ahead || !flush_seals_log() ? Result<>() : c_->commit_log_->seal_active(); !sealed) {
      guard_.mark_failed();
      return sealed;
    }
    floor = last_lsn_before(next);
  }
  if (c_->paged_ == nullptr) return {};
  if (c_->commit_log_ != nullptr) c_->paged_->raise_watermark(floor);
  const std::vector<FlushableStore*> sources = flush_sources();
  if (auto started = c_->paged_->start_flush(std::nullopt, sources, true); !started) {
    guard_.mark_failed();
    return started;
  }
  // The sealed segments stay until the flush is collected and its
  // generation is known to be on disk.
  if (db_.in_batch_unit_) ++c_->batch_flushes_started_;
  return {};
}

Result<bool> Checkpoints::finish_background_flush(bool wait) {
  if (c_->paged_ == nullptr) return false;
  const bool finished = c_->paged_->flush_finished();
  if (!finished && !c_->paged_->flush_running()) return false;
  if (!finished && !wait) return false;
  // The rebind below replaces the generation the indexes read.
  settle_index_readers();
  const std::vector<FlushableStore*> sources = flush_sources();
  auto polled = c_->paged_->poll_flush(sources);
  rebind_paged_indexes();
  c_->flush_policy_.reset();
  if (!polled) {
    guard_.mark_failed();
    return Unexpected(std::move(polled.error()));
  }
  if (!*polled) return true;
  // The indexes and tables read the replaced generation until the rebind
  // above, so the flush's own collection had to keep its packs.
  if (auto collected = c_->paged_->store()->collect_garbage(); !collected) {
    guard_.mark_failed();
    return Unexpected(std::move(collected.error()));
  }
  const FlushStats& stats = **polled;
  if (db_.nimbrel_trace_) {
    fmt::print(stderr, "nimbrel background flush: generation {}, {} pages written, gc {} packs / {} pages\n",
               stats.generation, stats.pages_written, stats.gc_packs, stats.gc_pages);
  }
  if (c_->commit_log_ == nullptr) return true;
  // The covered sealed segments go only once the stream has them too; a
  // later flush's floor releases them otherwise.
  if (!stream_captured_through(stats.watermark)) return true;
  if (auto released = c_->commit_log_->write_floor(stats.watermark); !released) {
    guard_.mark_failed();
    return Unexpected(std::move(released.error()));
  }
  return true;
}

Result<> Checkpoints::flush_paged_now() {
  settle_index_readers();
  QDB_TRY(finish_background_flush(true));
  std::optional<std::uint64_t> floor;
  bool captured = true;
  if (c_->commit_log_ != nullptr) {
    floor = last_lsn_before(c_->commit_log_->next_lsn());
    captured = stream_captured_through(*floor);
    if (c_->paged_ != nullptr) c_->paged_->raise_watermark(*floor);
  }
  if (c_->paged_ == nullptr) return {};
  const std::vector<FlushableStore*> sources = flush_sources();
  // A generation that already holds everything, up to the log's last LSN,
  // is not written again (the first checkpoint after a restore or a reopen).
  const PagedGraph& paged = *c_->paged_;
  const bool nothing = !paged.has_unflushed_changes() && c_->index_kinds_.delta_bytes() == 0 &&
                       paged.watermark() <= paged.store()->snapshot()->manifest.watermark;
  if (nothing) {
    if (floor && captured && c_->commit_log_->log_bytes() != kSegmentHeaderSize) {
      if (auto reset = reset_commit_log(*floor + 1); !reset) {
        guard_.mark_failed();
        return reset;
      }
    }
    return {};
  }
  const std::uint64_t started = db_.clock_->mono_nanos();
  const std::uint64_t delta = c_->paged_->delta_bytes();
  auto flushed = c_->paged_->flush(std::nullopt, sources);
  rebind_paged_indexes();
  c_->flush_policy_.reset();
  if (!flushed) {
    guard_.mark_failed();
    return Unexpected(std::move(flushed.error()));
  }
  if (auto collected = c_->paged_->store()->collect_garbage(); !collected) {
    guard_.mark_failed();
    return Unexpected(std::move(collected.error()));
  }
  if (db_.nimbrel_trace_) {
    const std::uint64_t now = db_.clock_->mono_nanos();
    fmt::print(stderr, "nimbrel flush: generation {} delta ~{} MiB, {} pages written, gc {} packs / {} pages, {} ms\n",
               flushed->generation, delta >> 20, flushed->pages_written, flushed->gc_packs, flushed->gc_pages,
               now > started ? (now - started) / 1000000 : 0);
  }
  // The flush returned with its generation synced and named by CURRENT, so
  // the log's frames up to the floor are held twice; without the stream's
  // capture they stay for it.
  if (floor && captured && c_->commit_log_->log_bytes() != kSegmentHeaderSize) {
    if (auto reset = reset_commit_log(*floor + 1); !reset) {
      guard_.mark_failed();
      return reset;
    }
  }
  return {};
}

void Checkpoints::rebind_paged_indexes() {
  if (c_->paged_ == nullptr) return;
  // A set in memory has no reader to move; the paged ones read the
  // generation the graph now publishes.
  c_->index_kinds_.refresh_readers();
  c_->tables_.set_view(c_->paged_->store()->reader());
}

Result<> Checkpoints::sync_commit_log() {
  if (c_->commit_log_ == nullptr || !c_->commit_log_->has_active_file()) return {};
  if (auto synced = c_->commit_log_->sync_active(); !synced) {
    guard_.mark_failed();
    return synced;
  }
  return {};
}

}  // namespace qdb
