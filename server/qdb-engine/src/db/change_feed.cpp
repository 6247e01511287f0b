// The core's side of the change stream: the installed factory, recovery at
// open, the hand-over of each commit, and stopping and restarting the stream
// around a replacement of the contents.
#include "db/change_feed.h"

#include <fmt/format.h>

#include "db/contents.h"
#include "db/database.h"
#include "storage/log_files.h"
#include "util/mutex.h"

namespace qdb {
namespace {

constinit Mutex<std::shared_ptr<ChangeFeedFactory>> g_factory;

}  // namespace

void install_change_feed_factory(std::shared_ptr<ChangeFeedFactory> factory) {
  g_factory.with([&](auto& f) { f = std::move(factory); });
}

std::shared_ptr<ChangeFeedFactory> change_feed_factory() {
  return g_factory.with([](const auto& f) { return f; });
}

StreamSeam::StreamSeam(Database& db) : db_(db), c_(db.c_) {}
StreamSeam Database::stream_seam() { return StreamSeam(*this); }

std::string StreamSeam::stream_dir() const { return path_join(db_.options_.path.value_or(""), "stream"); }

const std::shared_ptr<ChangeFeed>& Database::change_feed() const { return c_->change_feed_; }

void StreamSeam::set_change_feed(std::shared_ptr<ChangeFeed> feed) { c_->change_feed_ = std::move(feed); }

void StreamSeam::set_capture_settings(std::shared_ptr<const CaptureSettings> settings) {
  c_->capture_settings_ = std::move(settings);
}

Result<> StreamSeam::begin_stream_recovery() {
  if (!db_.options_.path) return {};
  const std::shared_ptr<ChangeFeedFactory> factory = change_feed_factory();
  if (!factory) {
    // A stream's history would silently miss every commit made here.
    const std::string meta = path_join(stream_dir(), "stream.meta");
    if (QDB_TRY(path_exists(*db_.fs_, meta))) {
      return Unexpected(query_error("database '{}' keeps a change stream ({}), which this program cannot continue",
                                    db_.name_, meta));
    }
    return {};
  }
  auto recovery = factory->recover(db_);
  if (!recovery) {
    // The database opens either way; the stream's trouble is reported apart.
    db_.change_stream_error_ = recovery.error().to_string();
    return {};
  }
  c_->stream_recovery_ = std::move(*recovery);
  return {};
}

void StreamSeam::open_change_stream() {
  std::unique_ptr<ChangeFeedRecovery> recovery = std::move(c_->stream_recovery_);
  if (!recovery || c_->commit_log_ == nullptr) return;
  auto feed = recovery->start(db_);
  if (!feed) {
    db_.change_stream_error_ = feed.error().to_string();
    return;
  }
  c_->change_feed_ = std::move(*feed);
  db_.change_stream_error_.reset();
}

void StreamSeam::feed_change_stream(std::uint64_t lsn, std::vector<Mutation> net, CommitCapture capture) {
  c_->change_feed_->enqueue(lsn, std::move(net), std::move(capture));
}

Result<std::shared_ptr<ChangeFeed>> StreamSeam::stop_change_feed() {
  std::shared_ptr<ChangeFeed> feed = std::exchange(c_->change_feed_, nullptr);
  if (feed) QDB_TRY(feed->stop(db_));
  return feed;
}

void StreamSeam::restart_change_feed(const std::shared_ptr<ChangeFeed>& stopped) {
  if (!stopped) return;
  auto feed = stopped->restart(db_);
  if (!feed) {
    db_.change_stream_error_ = feed.error().to_string();
    return;
  }
  c_->change_feed_ = std::move(*feed);
  db_.change_stream_error_.reset();
}

const TokenTable& Database::label_tokens() const { return c_->labels_; }
const TokenTable& Database::rel_type_tokens() const { return c_->rel_types_; }
const TokenTable& Database::prop_key_tokens() const { return c_->prop_keys_; }

std::vector<PropKeyId> StreamSeam::constraint_key_props(LabelId label) const {
  std::vector<PropKeyId> keys;
  for (const LabelPropKey& k : c_->constraints_.unique()) {
    if (k.label == label) keys.push_back(k.prop);
  }
  for (const CompositeIndexKey& k : c_->constraints_.node_key()) {
    if (k.label == label) keys.insert(keys.end(), k.props.begin(), k.props.end());
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

EngineError Database::missing_stream_error() const {
  return EngineError::stream(StreamErrorKind::Disabled,
                             fmt::format("database '{}' has no change stream; run ALTER DATABASE {} SET CHANGE STREAM ON",
                                         name_, name_));
}

bool StreamSeam::change_feed_caught_up() {
  // Commits a change stream has not captured are rebuilt from the log at the
  // next open; resetting the log would lose them for good, so a lagging or
  // failed stream keeps the log whole, as after a crash.
  const auto& feed = c_->change_feed_;
  if (feed == nullptr) return true;
  const std::uint64_t last = c_->commit_log_->next_lsn() - 1;
  if (!feed->flush(last)) return false;
  const auto captured = feed->captured_lsn();
  return captured && *captured >= last;
}

void StreamSeam::set_change_stream_error(std::optional<std::string> text) {
  db_.change_stream_error_ = std::move(text);
}

}  // namespace qdb
