#include <fmt/format.h>

#include "db/database.h"
#include "db/contents.h"

namespace qdb {

Result<> replay_commit_log(const CommitLog& log, Database& db, const ReplayBase& base, bool hybrid) {
  const bool was_replaying = db.c_->replaying_;
  const bool was_adopting = db.c_->adopt_values_;
  db.c_->replaying_ = true;
  // The frames' values are decoded for this replay alone: the stores keep
  // their payloads instead of copying each text (ValueInterner::adopt).
  db.c_->adopt_values_ = true;
  // The texts are interned ahead of this thread, on one of the log's replay
  // threads, a run of frames at a time with their probes overlapped, while
  // this thread applies the frames before them.
  CommitLog::FramePrepare intern;
  std::vector<Value*> texts;
  if (db.c_->interner_.enabled()) {
    intern = [&db, &texts](std::span<DecodedFrame> frames) {
      texts.clear();
      for (DecodedFrame& f : frames) {
        for (DecodedRecord& rec : f.records) {
          // adopt_all takes the texts among them.
          if (auto* s = std::get_if<Mutation::SetNodeProp>(&rec.mutation.op)) {
            texts.push_back(&s->value);
          } else if (auto* r = std::get_if<Mutation::SetRelProp>(&rec.mutation.op)) {
            texts.push_back(&r->value);
          }
        }
      }
      db.c_->interner_.adopt_all(texts);
    };
  }
  const bool was_interned = db.c_->values_interned_;
  db.c_->values_interned_ = static_cast<bool>(intern);
  std::vector<Mutation> one;
  std::vector<MutationLoc> one_loc;
  bool first = true;
  auto r = log.replay(base.lsn, [&](const DecodedFrame& frame) -> Result<> {
    if (first) {
      first = false;
      // Frames never skip an LSN (compaction keeps emptied frames), so a
      // log that starts past the base's next LSN lost its base.
      if (frame.lsn != base.lsn + 1 && !(base.exists && base.lsn == 0)) {
        if (!base.exists) {
          return Unexpected(EngineError::corrupt(fmt::format(
              "commit log in {} begins at LSN {}, but {} is missing: LSNs 1 to {} were held only there; restore "
              "it or the database from a backup",
              log.dir(), frame.lsn, base.name, frame.lsn - 1)));
        }
        return Unexpected(EngineError::corrupt(fmt::format(
            "commit log in {} continues at LSN {}, but {} holds commits only through LSN {}: LSNs {} to {} are "
            "missing; restore the newer base state or the database from a backup",
            log.dir(), frame.lsn, base.name, base.lsn, base.lsn + 1, frame.lsn - 1)));
      }
    }
    // A commit the change stream has not recorded is captured again, as its
    // commit would have: before each mutation and after the frame.
    const bool capture = db.c_->stream_recovery_ && frame.lsn > db.c_->stream_recovery_->last_position();
    CommitCapture cap;
    if (!hybrid && !capture) {
      // An element's properties stand side by side in a frame: they are applied
      // together, as a restore applies them (Database::apply_prop_run).
      const std::vector<DecodedRecord>& recs = frame.records;
      for (std::size_t i = 0; i < recs.size();) {
        const std::optional<ElementRef> owner = recs[i].mutation.set_owner();
        std::size_t end = i + 1;
        if (owner) {
          while (end < recs.size() && recs[end].mutation.set_owner() == owner) ++end;
        }
        if (end - i < 2) {
          QDB_TRY(db.apply_mutation(recs[i].mutation));
          ++i;
          continue;
        }
        QDB_TRY(db.apply_prop_run(std::span(recs).subspan(i, end - i)));
        i = end;
      }
      return {};
    }
    for (const DecodedRecord& rec : frame.records) {
      if (capture) {
        QDB_TRY(db.capture_recovered_changes(rec.mutation, cap, db.c_->stream_recovery_->before_values()));
      }
      QDB_TRY(db.apply_mutation(rec.mutation));
      if (hybrid) {
        // The property directory must point at the newest record of each
        // property, so a replayed Set is installed with its own location.
        one.assign(1, rec.mutation);
        one_loc.assign(1, rec.loc);
        QDB_TRY(db.c_->property_store_->install_commit(one, one_loc));
      }
    }
    if (capture) {
      std::vector<Mutation> mutations;
      mutations.reserve(frame.records.size());
      for (const DecodedRecord& rec : frame.records) mutations.push_back(rec.mutation);
      db.c_->stream_recovery_->recovered(db, frame.lsn, std::move(mutations), std::move(cap));
    }
    return {};
  }, intern);
  db.c_->values_interned_ = was_interned;
  db.c_->replaying_ = was_replaying;
  db.c_->adopt_values_ = was_adopting;
  return r;
}

}  // namespace qdb
