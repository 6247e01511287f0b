// A database's change stream: the feed the database core hands commits to,
// its recovery at open (the commits it missed rebuilt from the commit log),
// turning it on and off, and the reads of events, records and snapshots.
#include "changes/stream_access.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "db/change_feed.h"
#include "index/constraint_registry.h"
#include "paged/token_dictionary.h"
#include "storage/commit_log.h"
#include "store/graph.h"
#include "util/mutex.h"

namespace qdb {
namespace {

// Takes base by value and replaces only the three limits each database carries in its own options.
// The rest, such as the clock, stays as installed for the process.
StreamSettings settings_for(const Database& db, StreamSettings base) {
  base.segment_bytes = db.options().stream_segment_bytes;
  base.max_lag_bytes = db.options().stream_max_lag_bytes;
  base.sync_interval = db.options().stream_sync_interval;
  return base;
}

// The LSN of the newest commit, one below the next one to be given out: a next of 8 gives 7. A
// next of 0 gives 0, because the unsigned subtraction would wrap to the largest value. The commit
// log is dereferenced here, so the database must have one.
std::uint64_t last_lsn(Database& db) {
  const std::uint64_t next = db.commit_log()->next_lsn();
  return next == 0 ? 0 : next - 1;
}

// The stream as the core sees it.
class StreamFeed final : public ChangeFeed {
 public:
  StreamFeed(std::shared_ptr<ChangeStream> stream, StreamSettings settings)
      : stream_(std::move(stream)), settings_(settings) {}

  void enqueue(std::uint64_t lsn, std::vector<Mutation> net, CommitCapture capture) override {
    // 0 marks a commit recovered from the log, so a live one is at least 1.
    capture.commit_ms = std::max<std::uint64_t>(millis_of(settings_.clock->wall_nanos()), 1);
    stream_->enqueue(lsn, std::move(net), std::move(capture));
  }

  bool flush(std::uint64_t lsn) override { return stream_->flush(lsn); }
  std::optional<std::uint64_t> captured_lsn() const override { return stream_->durable_position(); }
  std::pair<std::uint64_t, std::uint64_t> position() const override {
    return {stream_->epoch(), stream_->last_appended()};
  }

  // The order matters: the log is synced, the stream flushed up to the last commit and shut down,
  // and only then is Off recorded. StreamFactory::recover reads that state at the next open and
  // starts no feed.
  Result<> stop(Database& db) override {
    if (CommitLog* log = db.commit_log()) {
      // What was committed must reach the stream before it stops; a failed
      // sync leaves the commits to recovery, so the wait is skipped.
      bool synced = true;
      // With no active log file there is nothing to sync here, so synced stays true and the flush
      // still runs.
      if (log->has_active_file()) synced = static_cast<bool>(log->sync_active());
      // The flush result is dropped, so a flush that fails does not keep the stream from being
      // shut down and marked Off.
      if (synced) (void)stream_->flush(last_lsn(db));
    }
    stream_->shutdown();
    if (!db.options().path) return {};
    // The metadata keeps the options and the epoch of the stopped stream; only the state tells
    // that it no longer runs.
    return write_stream_meta(*db.file_system(), db.stream_seam().stream_dir(),
                             StreamMeta{stream_->options(), stream_->epoch(), StreamState::Off});
  }

  // Builds a second stream with this one's options, starting at the log's current end, and returns
  // it in a feed of its own. This object keeps its old stream, so the caller has to put the new
  // feed in its place.
  Result<std::shared_ptr<ChangeFeed>> restart(Database& db) override {
    auto stream = QDB_TRY(ChangeStream::create(db.file_system(), db.stream_seam().stream_dir(), stream_->options(),
                                               settings_for(db, settings_), db.commit_log()->watermark(),
                                               last_lsn(db), db.name()));
    return std::shared_ptr<ChangeFeed>(std::make_shared<StreamFeed>(std::move(stream), settings_));
  }

  const std::shared_ptr<ChangeStream>& stream() const { return stream_; }

 private:
  std::shared_ptr<ChangeStream> stream_;
  // Kept as installed, without the database's own limits; restart runs them through settings_for
  // again and so picks up the options of the database it is given.
  StreamSettings settings_;
};

// Gathers the commits the stream missed, one call of recovered for each, until start turns them
// into a running feed. start moves the gathered commits out, so it has to come after the last
// recovered call and can use them only once.
class StreamRecovery final : public ChangeFeedRecovery {
 public:
  StreamRecovery(StreamMeta meta, std::uint64_t last_position, StreamSettings settings)
      : meta_(std::move(meta)), last_position_(last_position), settings_(settings) {}

  std::uint64_t last_position() const override { return last_position_; }
  bool before_values() const override { return meta_.options.before_values; }

  void recovered(Database& db, std::uint64_t lsn, std::vector<Mutation> mutations, CommitCapture capture) override {
    // Must run before the moves below, while the mutations and the capture still hold their
    // contents.
    db.stream_seam().capture_changes(mutations, capture);
    capture.commit_ms = 0;  // a recovered commit's time is unknown
    commits_.push_back(PendingCommit{std::move(mutations), std::make_unique<CommitCapture>(std::move(capture)), lsn});
  }

  Result<std::shared_ptr<ChangeFeed>> start(Database& db) override {
    const StreamSettings settings = settings_for(db, settings_);
    // Only a stream that was On continues its history and receives the gathered commits. Any other
    // state that gets here, such as Interrupted, starts a new stream with the old options at the
    // log's current end, and commits_ is left unused.
    std::shared_ptr<ChangeStream> stream =
        meta_.state == StreamState::On
            ? QDB_TRY(ChangeStream::recover(db.file_system(), db.stream_seam().stream_dir(), meta_, settings,
                                            db.commit_log()->watermark(), last_lsn(db), std::move(commits_),
                                            db.name()))
            : QDB_TRY(ChangeStream::create(db.file_system(), db.stream_seam().stream_dir(), meta_.options, settings,
                                           db.commit_log()->watermark(), last_lsn(db), db.name()));
    return std::shared_ptr<ChangeFeed>(std::make_shared<StreamFeed>(std::move(stream), settings_));
  }

 private:
  StreamMeta meta_;
  std::uint64_t last_position_;
  StreamSettings settings_;
  std::vector<PendingCommit> commits_;
};

class StreamFactory final : public ChangeFeedFactory {
 public:
  explicit StreamFactory(StreamSettings settings) : settings_(settings) {}

  // Decides at open what becomes of a database's stream. A null result means there is no feed to
  // start: no metadata, streams off for the instance, or a stream that was turned off. Metadata
  // that exists but cannot be decoded is returned as an error instead of being taken for a missing
  // stream.
  Result<std::unique_ptr<ChangeFeedRecovery>> recover(Database& db) override {
    using None = std::unique_ptr<ChangeFeedRecovery>;
    FileSystem& fs = *db.file_system();
    const std::string dir = db.stream_seam().stream_dir();
    if (db.options().change_streams) {
      // A capture file that cannot be read counts as empty.
      if (auto capture = read_capture_file(fs, dir);
          capture && (!capture->captured_labels.empty() || !capture->captured_rel_types.empty())) {
        // Installed only when it names a label or a type, so an empty capture stays unset, the
        // same form write_stream_capture gives an empty set.
        db.stream_seam().set_capture_settings(std::make_shared<const CaptureSettings>(std::move(*capture)));
      }
    }
    const std::optional<StreamMeta> meta = QDB_TRY(read_stream_meta(fs, dir));
    if (!meta) return None();
    if (!db.options().change_streams) {
      // Commits made while the instance runs without streams never reach
      // this history, so it cannot simply go on later.
      if (meta->state == StreamState::On) {
        // Only the state changes. Epoch and options are kept, so a later open with streams on can
        // start the new stream with the same options.
        StreamMeta m = *meta;
        m.state = StreamState::Interrupted;
        QDB_TRY(write_stream_meta(fs, dir, m));
      }
      return None();
    }
    if (meta->state == StreamState::Off) return None();
    // The largest 64-bit value, above which no LSN can lie. It stays in place for an interrupted
    // stream and for one whose scan fails; a good scan replaces it with the last position found in
    // the segments.
    std::uint64_t last_position = ~std::uint64_t{0};
    if (meta->state == StreamState::On) {
      // A stream that does not scan cannot be continued; recovery starts a
      // new history, so nothing needs capturing.
      if (auto scan = ChangeStream::scan_segments(fs, dir, meta->epoch)) last_position = scan->last_position;
    }
    return None(std::make_unique<StreamRecovery>(*meta, last_position, settings_));
  }

  StreamSettings settings() const { return settings_; }

 private:
  StreamSettings settings_;
};

// The factory last installed, kept here as well as in the core so that enable_change_stream starts
// streams with the same settings as recovery. constinit rules out dynamic initialization, so it
// can be used before other globals are set up.
constinit Mutex<std::shared_ptr<StreamFactory>> g_factory;

// Copies the settings out under the lock; before any install they are the defaults.
StreamSettings installed_settings() {
  return g_factory.with([](const auto& f) { return f ? f->settings() : StreamSettings{}; });
}

}  // namespace

// The same factory goes to both holders, and a repeated call replaces it in each. Feeds already
// running keep the settings they were built with, while the next enable_change_stream on any
// database reads the new ones.
void install_change_streams(StreamSettings settings) {
  auto factory = std::make_shared<StreamFactory>(settings);
  g_factory.with([&](auto& f) { f = factory; });
  install_change_feed_factory(std::move(factory));
}

std::shared_ptr<ChangeStream> change_stream_of(const Database& db) {
  // Every feed of a database is made here, so it is a StreamFeed.
  const auto& feed = db.change_feed();
  if (!feed) return nullptr;
  // The cast is unchecked and rests on the rule above: a feed of another class installed on a
  // database would break it. The caller gets its own shared pointer, so the stream object outlives
  // a feed that is removed meanwhile.
  return static_cast<const StreamFeed&>(*feed).stream();
}

Result<bool> enable_change_stream(Database& db, const ChangeStreamOptions& options) {
  if (!db.options().change_streams) {
    return Unexpected(EngineError::stream(StreamErrorKind::Disabled,
                                          "change streams are off for this instance; set QDB_CHANGE_STREAMS=on"));
  }
  // The later steps dereference the commit log and write below the stream directory, so both must
  // exist before going on.
  if (!db.options().path || db.commit_log() == nullptr) {
    return Unexpected(query_error("a change stream needs a durable database"));
  }
  if (db.unit_open()) {
    return Unexpected(query_error("cannot change the change stream while a transaction or statement is open"));
  }
  QDB_TRY(db.check_storage_healthy());
  // Asking again for the same options is not an error and leaves the running stream alone.
  // Different options are refused, since they would need a new history.
  if (const auto stream = change_stream_of(db)) {
    if (stream->options() == options) return false;
    return Unexpected(query_error(
        "the change stream is already on with different options; turn it off first (that starts a new stream "
        "history)"));
  }
  const StreamSettings base = installed_settings();
  // Created before anything on the database changes, so a failure here leaves it without a feed,
  // as it was.
  auto stream = QDB_TRY(ChangeStream::create(db.file_system(), db.stream_seam().stream_dir(), options,
                                             settings_for(db, base), db.commit_log()->watermark(), last_lsn(db),
                                             db.name()));
  db.stream_seam().set_change_feed(std::make_shared<StreamFeed>(std::move(stream), base));
  db.stream_seam().set_change_stream_error(std::nullopt);
  return true;
}

Result<bool> disable_change_stream(Database& db) {
  // This copy of the pointer keeps the feed alive for stop after the database has let go of it.
  std::shared_ptr<ChangeFeed> feed = db.change_feed();
  if (!feed) return false;
  // Detached before it is stopped, so from here on change_stream_of finds no stream on this
  // database.
  db.stream_seam().set_change_feed(nullptr);
  QDB_TRY(feed->stop(db));
  return true;
}

Result<StreamStatus> require_change_stream(const Database& db) {
  const auto stream = change_stream_of(db);
  if (!stream) return Unexpected(db.missing_stream_error());
  return stream->status();
}

Result<> write_stream_capture(Database& db, CaptureSet set) {
  const std::shared_ptr<const CaptureSettings> held = db.capture_settings();
  // No held settings count as an empty set, so writing an empty set when nothing is captured
  // returns without touching the disk.
  const CaptureSettings current = held ? *held : CaptureSettings{};
  if (set == current) return {};
  // On disk first: a failed write leaves the old set in force.
  if (db.options().path) QDB_TRY(write_capture_file(*db.file_system(), db.stream_seam().stream_dir(), set));
  // An empty set is held as null, which leaves one form for "nothing captured".
  if (set.captured_labels.empty() && set.captured_rel_types.empty()) {
    db.stream_seam().set_capture_settings(nullptr);
  } else {
    db.stream_seam().set_capture_settings(std::make_shared<const CaptureSettings>(std::move(set)));
  }
  return {};
}

namespace {

std::string token_name(const TokenTable& t, std::uint64_t id) {
  // The bound is checked on the full 64-bit id before it is narrowed; otherwise 4294967297 would
  // become 1 and give another token's name. An id outside the table gives "?" so that an event can
  // still be built.
  return id < t.size() ? t.name(static_cast<std::uint32_t>(id)) : std::string("?");
}

}  // namespace

std::string DatabaseEventContext::label_name(LabelId id) const { return token_name(db_.label_tokens(), id.value); }
std::string DatabaseEventContext::rel_type_name(RelTypeId id) const {
  return token_name(db_.rel_type_tokens(), id.value);
}
std::string DatabaseEventContext::prop_key_name(PropKeyId id) const {
  return token_name(db_.prop_key_tokens(), id.value);
}

// Merges the properties of the label's unique and node key constraints. The ordered set drops
// duplicates and sorts by id: unique on 7 and a node key on (7, 3) give 3, 7.
std::vector<PropKeyId> DatabaseEventContext::label_key_properties(LabelId label) const {
  std::set<std::uint32_t> keys;
  const ConstraintRegistry& c = db_.constraints();
  for (const LabelPropKey& u : c.unique()) {
    if (u.label == label) keys.insert(u.prop.value);
  }
  for (const CompositeIndexKey& k : c.node_key()) {
    if (k.label != label) continue;
    for (const PropKeyId p : k.props) keys.insert(p.value);
  }
  std::vector<PropKeyId> out;
  out.reserve(keys.size());
  for (const std::uint32_t k : keys) out.push_back(PropKeyId(k));
  return out;
}

// The database holds no table store yet: no table resolves, so table events
// carry their id alone and row maps are Null.
std::optional<EventContext::TableOwner> DatabaseEventContext::table_owner(std::uint64_t) const { return std::nullopt; }
std::optional<std::vector<std::pair<std::string, Value>>> DatabaseEventContext::table_row(
    std::uint64_t, std::span<const std::uint8_t>, std::span<const std::uint8_t>) const {
  return std::nullopt;
}

std::uint32_t clamp_event_limit(std::uint64_t limit) {
  if (limit == 0) return 1;
  // The minimum is taken in 64 bits, so the cast cannot cut anything off: 4294967296 becomes
  // 100000 and not 0.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, kMaxStreamReadCount));
}

Result<std::vector<ChangeEvent>> read_change_events(const Database& db, const ChangeId& from, std::uint64_t limit) {
  const auto stream = change_stream_of(db);
  if (!stream) return Unexpected(db.missing_stream_error());
  std::vector<ChangeEvent> out;
  const DatabaseEventContext ctx(db);
  QDB_TRY(stream->read_events(from, clamp_event_limit(limit), out, ctx));
  return out;
}

Result<std::vector<ChangeEvent>> stream_read_from_change_id(const Database& db, std::string_view change_id,
                                                            std::uint64_t limit) {
  // Parsed before the stream is looked up, so a malformed id is reported as such even on a
  // database without a stream.
  const ChangeId from = QDB_TRY(parse_change_id(change_id));
  return read_change_events(db, from, limit);
}

Result<std::pair<std::uint64_t, std::vector<StreamRecord>>> read_stream_records(const Database& db,
                                                                                std::uint64_t first_lsn,
                                                                                std::uint64_t max_count) {
  const auto stream = change_stream_of(db);
  if (!stream) return Unexpected(db.missing_stream_error());
  std::vector<StreamRecord> out;
  // Clamped like an event read, so no caller can ask for unbounded memory.
  QDB_TRY(stream->read_records(ChangeId{stream->epoch(), first_lsn, kWholeCommit}, clamp_event_limit(max_count), out));
  return std::pair(stream->epoch(), std::move(out));
}

// Walks the ids upwards from first_id and skips those without a map. With ids 0 to 4, id 1 absent
// and max_count 2, the page holds 0 and 2, and next_id is 3 with more set.
ElementEventMaps element_event_maps(Database& db, bool relationships, std::uint64_t first_id,
                                    std::uint64_t max_count) {
  const std::uint64_t bound = relationships ? db.rel_id_bound() : db.node_id_bound();
  ElementEventMaps page;
  std::uint64_t id = first_id;
  for (; id < bound; ++id) {
    // Tested before the element is looked up, so more only says that ids remain; they may all be
    // absent, and the next page is then empty. A max_count of 0 never moves next_id forward.
    if (page.maps.size() >= max_count) {
      page.more = true;
      break;
    }
    if (auto map = element_event_map(db, relationships, id)) page.maps.emplace_back(id, std::move(*map));
  }
  page.next_id = id;
  return page;
}

// Reads the record first and the properties second; a miss in either gives none, so a caller
// cannot tell a deleted element from an unreadable one. Names are resolved through the database's
// current token tables.
std::optional<Value> element_event_map(Database& db, bool relationship, std::uint64_t id) {
  const DatabaseEventContext ctx(db);
  if (relationship) {
    auto rec = db.graph().rel_record(RelId(id));
    if (!rec) return std::nullopt;
    auto props = db.rel_properties(RelId(id));
    if (!props) return std::nullopt;
    return rel_snapshot_map(ctx, RelId(id), rec->type, rec->source, rec->target, *props);
  }
  auto rec = db.graph().node_record(NodeId(id));
  if (!rec) return std::nullopt;
  auto props = db.node_properties(NodeId(id));
  if (!props) return std::nullopt;
  const std::vector<LabelId> labels(rec->labels().begin(), rec->labels().end());
  return node_snapshot_map(ctx, NodeId(id), labels, *props);
}

}  // namespace qdb
