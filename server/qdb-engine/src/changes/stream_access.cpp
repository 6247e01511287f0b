// A database's change stream: the feed the database core hands commits to,
// its recovery at open (the commits it missed rebuilt from the commit log),
// turning it on and off, and the reads of events, records and snapshots.
#include "changes/stream_access.h"

#include <algorithm>

#include <fmt/format.h>

#include "changes/stream_files.h"
#include "db/change_feed.h"
#include "storage/commit_log.h"
#include "store/bits.h"
#include "store/graph.h"
#include "util/mutex.h"

namespace qdb {
namespace {

CapturedProps as_captured(std::vector<std::pair<PropKeyId, Value>> props) { return props; }

StreamSettings settings_for(const Database& db, StreamSettings base) {
  base.segment_bytes = db.options().stream_segment_bytes;
  base.max_lag_bytes = db.options().stream_max_lag_bytes;
  base.sync_interval = db.options().stream_sync_interval;
  return base;
}

std::uint64_t last_lsn(Database& db) { return db.commit_log()->next_lsn() - 1; }

// The stream as the core sees it.
class StreamFeed final : public ChangeFeed {
 public:
  StreamFeed(const Database& db, std::shared_ptr<ChangeStream> stream, StreamSettings settings)
      : db_(db), stream_(std::move(stream)), settings_(settings) {}

  void enqueue(std::uint64_t lsn, std::vector<Mutation> net, CommitCapture capture) override {
    const std::uint64_t ms = settings_.clock->wall_nanos() / 1000000;
    capture.commit_ms = std::max<std::uint64_t>(ms, 1);
    CommitEvents events = build_commit_events(event_names(db_), net, capture);
    stream_->capture_commit(PendingCommit{
        lsn, StreamPayload{std::move(net), std::move(events.commit), std::move(events.events)}, capture.commit_ms});
  }

  bool flush(std::uint64_t lsn) override { return stream_->wait_captured(lsn); }
  std::optional<std::uint64_t> captured_lsn() const override { return stream_->captured_lsn(); }
  std::pair<std::uint64_t, std::uint64_t> position() const override {
    const StreamStatus st = stream_->status();
    return {st.epoch, st.current.position};
  }

  Result<> stop(Database& db) override {
    if (CommitLog* log = db.commit_log()) {
      // What was committed must reach the stream before it stops; a failed
      // sync leaves the commits to recovery, so the wait is skipped.
      bool synced = true;
      if (log->has_active_file()) synced = static_cast<bool>(log->sync_active());
      if (synced) (void)stream_->wait_captured(log->next_lsn() - 1);
    }
    const StreamStatus st = stream_->status();
    stream_->stop();
    if (!db.options().path) return {};
    return write_stream_meta(*db.file_system(), db.stream_dir(),
                             StreamMeta{StreamState::Off, st.epoch, st.current.position, stream_->options()});
  }

  Result<std::shared_ptr<ChangeFeed>> restart(Database& db) override {
    auto stream = QDB_TRY(ChangeStream::create(db.file_system(), db.stream_dir(), stream_->options(),
                                               settings_for(db, settings_), db.commit_log()->watermark(),
                                               last_lsn(db), db.name()));
    return std::shared_ptr<ChangeFeed>(std::make_shared<StreamFeed>(db, std::move(stream), settings_));
  }

  const std::shared_ptr<ChangeStream>& stream() const { return stream_; }

 private:
  const Database& db_;
  std::shared_ptr<ChangeStream> stream_;
  StreamSettings settings_;
};

class StreamRecovery final : public ChangeFeedRecovery {
 public:
  StreamRecovery(StreamMeta meta, std::uint64_t last_position, StreamSettings settings)
      : meta_(std::move(meta)), last_position_(last_position), settings_(settings) {}

  std::uint64_t last_position() const override { return last_position_; }
  bool before_values() const override { return meta_.options.before_values; }

  void recovered(Database& db, std::uint64_t lsn, std::vector<Mutation> mutations, CommitCapture capture) override {
    db.capture_changes(mutations, capture);
    capture.commit_ms = 0;  // a recovered commit's time is unknown
    CommitEvents events = build_commit_events(event_names(db), mutations, capture);
    commits_.push_back(
        PendingCommit{lsn, StreamPayload{std::move(mutations), std::move(events.commit), std::move(events.events)}});
  }

  Result<std::shared_ptr<ChangeFeed>> start(Database& db) override {
    const StreamSettings settings = settings_for(db, settings_);
    std::shared_ptr<ChangeStream> stream =
        meta_.state == StreamState::On
            ? QDB_TRY(ChangeStream::recover(db.file_system(), db.stream_dir(), meta_, settings,
                                            db.commit_log()->watermark(), last_lsn(db), std::move(commits_),
                                            db.name()))
            : QDB_TRY(ChangeStream::create(db.file_system(), db.stream_dir(), meta_.options, settings,
                                           db.commit_log()->watermark(), last_lsn(db), db.name()));
    return std::shared_ptr<ChangeFeed>(std::make_shared<StreamFeed>(db, std::move(stream), settings_));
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

  Result<std::unique_ptr<ChangeFeedRecovery>> recover(Database& db) override {
    using None = std::unique_ptr<ChangeFeedRecovery>;
    FileSystem& fs = *db.file_system();
    const std::string dir = db.stream_dir();
    if (db.options().change_streams) {
      // A capture file that cannot be read counts as empty.
      if (auto capture = read_capture_file(fs, dir);
          capture && (!capture->captured_labels.empty() || !capture->captured_rel_types.empty())) {
        db.set_capture_settings(std::make_shared<const CaptureSettings>(std::move(*capture)));
      }
    }
    const std::optional<StreamMeta> meta = QDB_TRY(read_stream_meta(fs, dir));
    if (!meta) return None();
    if (!db.options().change_streams) {
      // Commits made while the instance runs without streams never reach
      // this history, so it cannot simply go on later.
      if (meta->state == StreamState::On) {
        StreamMeta m = *meta;
        m.state = StreamState::Interrupted;
        QDB_TRY(write_stream_meta(fs, dir, m));
      }
      return None();
    }
    if (meta->state == StreamState::Off) return None();
    std::uint64_t last_position = ~std::uint64_t{0};
    if (meta->state == StreamState::On) {
      // A stream that does not scan cannot be continued; recovery starts a
      // new history, so nothing needs capturing.
      if (auto last = ChangeStream::scan_segments(fs, dir, meta->epoch)) last_position = *last;
    }
    return None(std::make_unique<StreamRecovery>(*meta, last_position, settings_));
  }

  StreamSettings settings() const { return settings_; }

 private:
  StreamSettings settings_;
};

constinit Mutex<std::shared_ptr<StreamFactory>> g_factory;

StreamSettings installed_settings() {
  return g_factory.with([](const auto& f) { return f ? f->settings() : StreamSettings{}; });
}

}  // namespace

void install_change_streams(StreamSettings settings) {
  auto factory = std::make_shared<StreamFactory>(settings);
  g_factory.with([&](auto& f) { f = factory; });
  install_change_feed_factory(std::move(factory));
}

std::shared_ptr<ChangeStream> change_stream_of(const Database& db) {
  // Every feed of a database is made here, so it is a StreamFeed.
  const auto& feed = db.change_feed();
  if (!feed) return nullptr;
  return static_cast<const StreamFeed&>(*feed).stream();
}

Result<bool> enable_change_stream(Database& db, const ChangeStreamOptions& options) {
  QDB_TRY(db.check_storage_healthy());
  if (!db.options().change_streams) {
    return Unexpected(EngineError::stream(StreamErrorKind::Disabled,
                                          "change streams are off for this instance; set QDB_CHANGE_STREAMS=on"));
  }
  if (!db.options().path || db.commit_log() == nullptr) {
    return Unexpected(query_error("a change stream needs a durable database"));
  }
  if (db.unit_open()) {
    return Unexpected(query_error("cannot change the change stream while a transaction or statement is open"));
  }
  if (const auto stream = change_stream_of(db)) {
    if (stream->options() == options) return false;
    return Unexpected(query_error(
        "the change stream is already on with different options; turn it off first (that starts a new stream "
        "history)"));
  }
  const StreamSettings base = installed_settings();
  auto stream = QDB_TRY(ChangeStream::create(db.file_system(), db.stream_dir(), options, settings_for(db, base),
                                             db.commit_log()->watermark(), last_lsn(db), db.name()));
  db.set_change_feed(std::make_shared<StreamFeed>(db, std::move(stream), base));
  db.set_change_stream_error(std::nullopt);
  return true;
}

Result<bool> disable_change_stream(Database& db) {
  std::shared_ptr<ChangeFeed> feed = db.change_feed();
  if (!feed) return false;
  db.set_change_feed(nullptr);
  QDB_TRY(feed->stop(db));
  return true;
}

Result<StreamStatus> require_change_stream(const Database& db) {
  const auto stream = change_stream_of(db);
  if (!stream) return Unexpected(db.missing_stream_error());
  return stream->status();
}

Result<> write_stream_capture(Database& db, CaptureSettings settings) {
  const std::shared_ptr<const CaptureSettings> held = db.capture_settings();
  const CaptureSettings current = held ? *held : CaptureSettings{};
  if (settings == current) return {};
  // On disk first: a failed write leaves the old settings in force.
  if (db.options().path) {
    QDB_TRY(db.file_system()->create_dirs(db.stream_dir()));
    QDB_TRY(write_capture_file(*db.file_system(), db.stream_dir(), settings));
  }
  if (settings.captured_labels.empty() && settings.captured_rel_types.empty()) {
    db.set_capture_settings(nullptr);
  } else {
    db.set_capture_settings(std::make_shared<const CaptureSettings>(std::move(settings)));
  }
  return {};
}

EventNames event_names(const Database& db) {
  return EventNames{&db.label_tokens(), &db.rel_type_tokens(), &db.prop_key_tokens()};
}

std::uint32_t clamp_event_limit(std::uint64_t limit) {
  if (limit == 0) return 1;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, kMaxStreamReadCount));
}

Result<std::vector<ChangeEvent>> read_change_events(const Database& db, const ChangeId& from, std::uint64_t limit) {
  const auto stream = change_stream_of(db);
  if (!stream) return Unexpected(db.missing_stream_error());
  std::vector<ChangeEvent> out;
  QDB_TRY(stream->read_events(from, clamp_event_limit(limit), out));
  return out;
}

Result<std::vector<ChangeEvent>> stream_read_from_change_id(const Database& db, std::string_view change_id,
                                                            std::uint64_t limit) {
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
  QDB_TRY(stream->read_records(first_lsn, clamp_event_limit(max_count), out));
  return std::pair(stream->epoch(), std::move(out));
}

ElementEventMaps element_event_maps(Database& db, std::uint8_t kind, std::uint64_t first_id,
                                    std::uint64_t max_count) {
  const std::uint64_t bound = kind == 0 ? db.node_id_bound() : db.rel_id_bound();
  ElementEventMaps page;
  std::uint64_t id = first_id;
  for (; id < bound; ++id) {
    if (page.maps.size() >= max_count) {
      page.more = true;
      break;
    }
    if (auto map = element_event_map(db, kind, id)) page.maps.emplace_back(id, std::move(*map));
  }
  page.next_id = id;
  return page;
}

std::optional<Value> element_event_map(Database& db, std::uint8_t kind, std::uint64_t id) {
  const EventNames names = event_names(db);
  if (kind != 0) {
    auto rec = db.graph().rel_record(RelId(id));
    if (!rec) return std::nullopt;
    auto props = db.rel_properties(RelId(id));
    if (!props) return std::nullopt;
    return Value::map(ValueMap({{"type", Value::string("rel.snapshot")},
                                {"elementId", id_text(id)},
                                {"relType", Value::string(names.rel_type(rec->type))},
                                {"start", id_text(rec->source.value)},
                                {"end", id_text(rec->target.value)},
                                {"properties", property_map(names, as_captured(std::move(*props)))}}));
  }
  auto rec = db.graph().node_record(NodeId(id));
  if (!rec) return std::nullopt;
  auto props = db.node_properties(NodeId(id));
  if (!props) return std::nullopt;
  const std::vector<LabelId> labels(rec->labels().begin(), rec->labels().end());
  return Value::map(ValueMap({{"type", Value::string("node.snapshot")},
                              {"elementId", id_text(id)},
                              {"labels", label_name_list(names, labels)},
                              {"properties", property_map(names, as_captured(std::move(*props)))}}));
}

}  // namespace qdb
