#include "db/change_feed.h"
#include "db/replay.h"

#include <fmt/format.h>

#include "db/apply.h"
#include "db/contents.h"
#include "db/database.h"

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
        for (Value& text : f.texts) texts.push_back(&text);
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
  // The frames come compactly unless each record needs its location: the
  // stores take the common records straight from their compact form.
  const CommitLog::RecordForm form = hybrid ? CommitLog::RecordForm::Full : CommitLog::RecordForm::Compact;
  auto r = log.replay(base.lsn, [&](DecodedFrame& frame) -> Result<> {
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
      // together, as a restore applies them (Applier::apply_prop_run).
      // The tables the frame's new nodes extend grow ahead of them.
      db.c_->graph_.reserve_replayed_nodes(frame.nodes_end);
      if (db.c_->paged_ == nullptr) db.c_->property_store_->reserve_replayed(OwnerKind::Node, frame.nodes_end);
      const std::vector<CompactRecord>& recs = frame.compact;
      Applier applier(db);
      const auto owner = [&](const CompactRecord& rec) -> std::optional<ElementRef> {
        if (rec.kind == CompactRecord::Kind::SetNodeProp) return ElementRef::node(NodeId(rec.node));
        if (rec.kind == CompactRecord::Kind::Full) return frame.records[rec.word].mutation.set_owner();
        return std::nullopt;
      };
      // The texts are in the cache of the thread that interned them: each
      // is fetched a few runs before its run takes it.
      constexpr std::size_t kTextsAhead = 32;
      std::size_t ahead = 0;
      for (std::size_t i = 0; i < recs.size();) {
        for (const std::size_t stop = std::min(recs.size(), i + kTextsAhead); ahead < stop; ++ahead) {
          if (recs[ahead].kind == CompactRecord::Kind::SetNodeProp && recs[ahead].value_kind == Value::Kind::String) {
            __builtin_prefetch(&frame.texts[recs[ahead].word], 1);
          }
        }
        const std::optional<ElementRef> of = owner(recs[i]);
        std::size_t end = i + 1;
        if (of) {
          while (end < recs.size() && owner(recs[end]) == of) ++end;
        }
        if (end - i < 2) {
          QDB_TRY(applier.apply_compact_record(frame, recs[i]));
          ++i;
          continue;
        }
        QDB_TRY(applier.apply_compact_prop_run(frame, std::span(recs).subspan(i, end - i)));
        i = end;
      }
      return {};
    }
    std::vector<Mutation> compacted;
    if (!hybrid) {
      compacted.reserve(frame.compact.size());
      for (const CompactRecord& rec : frame.compact) compacted.push_back(compact_mutation(frame, rec));
    }
    const auto mutation_at = [&](std::size_t i) -> const Mutation& {
      return hybrid ? frame.records[i].mutation : compacted[i];
    };
    const std::size_t count = hybrid ? frame.records.size() : compacted.size();
    for (std::size_t i = 0; i < count; ++i) {
      const Mutation& m = mutation_at(i);
      if (capture) {
        QDB_TRY(db.stream_seam().capture_recovered_changes(m, cap, db.c_->stream_recovery_->before_values()));
      }
      QDB_TRY(db.apply_mutation(m));
      if (hybrid) {
        // The property directory must point at the newest record of each
        // property, so a replayed Set is installed with its own location.
        one.assign(1, m);
        one_loc.assign(1, frame.records[i].loc);
        QDB_TRY(db.c_->property_store_->install_commit(one, one_loc));
      }
    }
    if (capture) {
      std::vector<Mutation> mutations;
      if (hybrid) {
        mutations.reserve(frame.records.size());
        for (const DecodedRecord& rec : frame.records) mutations.push_back(rec.mutation);
      } else {
        mutations = std::move(compacted);
      }
      db.c_->stream_recovery_->recovered(db, frame.lsn, std::move(mutations), std::move(cap));
    }
    return {};
  }, intern, form);
  db.c_->values_interned_ = was_interned;
  db.c_->replaying_ = was_replaying;
  db.c_->adopt_values_ = was_adopting;
  return r;
}

}  // namespace qdb
