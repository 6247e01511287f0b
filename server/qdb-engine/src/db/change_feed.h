// change_feed.h: what the database core hands its change stream and asks of
// it, and the core's side of that seam (StreamSeam). The change stream
// itself sits above the database (changes/); the core sees it only through
// these interfaces, and the stream's side installs the one factory of the
// process (as the executor is installed for statements).
//
// The core calls a feed from its writer (enqueue, stop, restart) and from
// maintenance (flush, captured_lsn, position); an implementation synchronises
// itself for readers that run beside the writer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/capture.h"
#include "storage/mutation.h"
#include "value/ids.h"
#include "util/error.h"

namespace qdb {

class Database;
struct DatabaseContents;

// The running change stream of one database.
class ChangeFeed {
 public:
  virtual ~ChangeFeed() = default;
  // A commit the log took, with its net mutations and capture; never blocks
  // the commit (a stream that falls behind fails on its own).
  virtual void enqueue(std::uint64_t lsn, std::vector<Mutation> mutations, CommitCapture capture) = 0;
  // Waits, bounded, until the stream holds every commit through `lsn`; false
  // when it does not, and then the log keeps its frames for it.
  virtual bool flush(std::uint64_t lsn) = 0;
  // The LSN through which the stream holds commits (bounds log compaction).
  virtual std::optional<std::uint64_t> captured_lsn() const = 0;
  // The stream's (epoch, last position), recorded with a dump.
  virtual std::pair<std::uint64_t, std::uint64_t> position() const = 0;
  // Stops the stream before the contents it reads are replaced (a restore):
  // what was committed is handed over first.
  virtual Result<> stop(Database& db) = 0;
  // The same stream again over the database's new contents.
  virtual Result<std::shared_ptr<ChangeFeed>> restart(Database& db) = 0;
};

// A stream being recovered while the commit log is replayed at open.
class ChangeFeedRecovery {
 public:
  virtual ~ChangeFeedRecovery() = default;
  // Frames above this LSN never reached the stream: replay captures them.
  virtual std::uint64_t last_position() const = 0;
  // Whether captured changes carry the values before them.
  virtual bool before_values() const = 0;
  // One replayed commit the stream missed, after it was applied.
  virtual void recovered(Database& db, std::uint64_t lsn, std::vector<Mutation> mutations,
                         CommitCapture capture) = 0;
  // After replay: the running stream. A failure leaves the database open
  // without one and becomes its stream problem.
  virtual Result<std::shared_ptr<ChangeFeed>> start(Database& db) = 0;
};

class ChangeFeedFactory {
 public:
  virtual ~ChangeFeedFactory() = default;
  // At open of a durable database, before its commit log is replayed: the
  // stream to recover, none when no stream continues. An error becomes the
  // database's stream problem; the database opens without a stream.
  virtual Result<std::unique_ptr<ChangeFeedRecovery>> recover(Database& db) = 0;
};

// The database's side of its change stream (changes/stream_access.h is the
// stream's side): attaching and detaching the stream, where it lives, the
// capture each commit hands it, and, for the database and its components,
// its recovery at open, the hand-over of each commit and its stop and
// restart around a restore. A short-lived view of its database
// (`db.stream_seam()`); the caller holds the database exclusively unless a
// method says otherwise.
class StreamSeam {
 public:
  explicit StreamSeam(Database& db);

  // Attaches or detaches the stream.
  void set_change_feed(std::shared_ptr<ChangeFeed> feed);
  void set_change_stream_error(std::optional<std::string> text);
  // The stream's directory inside the database directory.
  std::string stream_dir() const;
  // The keys of the label's unique and node-key constraints, ascending.
  std::vector<PropKeyId> constraint_key_props(LabelId label) const;

  // Sets the capture settings (Database::capture_settings).
  void set_capture_settings(std::shared_ptr<const CaptureSettings> settings);
  // After a unit's mutations are applied: labels after the commit, ends of
  // changed relationships, after-rows of captured elements. Elements that
  // cannot be read are left out; the commit never fails here.
  void capture_changes(const std::vector<Mutation>& mutations, CommitCapture& capture);
  // Before one mutation of a recovered frame is applied: old values (with
  // before_values) and the rows of deleted elements.
  Result<> capture_recovered_changes(const Mutation& m, CommitCapture& capture, bool before_values);

  // Recovery at open and the hand-over of each commit.
  Result<> begin_stream_recovery();
  void open_change_stream();
  // Whether the change stream, if any, holds every commit the log holds.
  bool change_feed_caught_up();
  void feed_change_stream(std::uint64_t lsn, std::vector<Mutation> net, CommitCapture capture);
  // The user and transaction metadata that later commits copy into their
  // change-stream records; without a change stream nothing is kept.
  void set_tx_metadata(std::optional<std::string> user, std::optional<Value> metadata);
  // Stops the running stream before the contents are replaced; the one to
  // restart over the new contents.
  Result<std::shared_ptr<ChangeFeed>> stop_change_feed();
  void restart_change_feed(const std::shared_ptr<ChangeFeed>& stopped);

 private:
  Database& db_;
  std::unique_ptr<DatabaseContents>& c_;
};

// The process's factory; none until the change-stream layer installs one
// (a database directory with a stream then refuses to open).
void install_change_feed_factory(std::shared_ptr<ChangeFeedFactory> factory);
std::shared_ptr<ChangeFeedFactory> change_feed_factory();

}  // namespace qdb
