// storage_guard.h: StorageGuard, a database's storage-failure guard. A
// durable database that met an indeterminate write or sync, or a read that
// found damaged storage, refuses every guarded entry from then on: the disk
// and what is held in memory may disagree until the database is closed and
// reopened and recovery checks its files again. The database and its
// components (commit, checkpoint, restore, store swap, replication, dumps)
// trip it where such a failure meets them; guarded entries check it first.
//
// A failure met after work that stands (a flush after a durable commit, a
// compaction past its first write) is answered by no caller as such: the
// guard keeps it, and the next guarded check names it, as it names a read
// error the paged graph recorded.
//
// Thread-safe: the flag is atomic, since a reader's check may trip it. The
// guard belongs to the running database and outlives a restore's swap of
// its contents.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/mutex.h"

namespace qdb {

class CommitLog;
class PagedGraph;

// The text every guarded entry refuses work with after a storage failure.
inline constexpr std::string_view kStorageFailedMessage =
    "durable storage requires recovery after an indeterminate write or property read failure; close and reopen "
    "the database";

class StorageGuard {
 public:
  // The check every guarded entry runs first, over the paged graph and the
  // commit log the database has attached (either may be null): the graph's
  // first recorded read error is taken and answered, tripping the guard; a
  // tripped guard, or a log poisoned by a failed sync (which trips nothing:
  // the log itself refuses until reopened), answers kStorageFailedMessage.
  // A failed sync inside the paged store trips it too. The first check after
  // a failure given to mark_failed(what, cause), or after the paged store's
  // own refusal, names that failure after the message.
  Result<> check(const PagedGraph* paged, const CommitLog* log) const;
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  // Trips the guard for the rest of the database's life (a test, or a
  // caller that met an indeterminate outcome outside the database, may too).
  void mark_failed() const { failed_.store(true, std::memory_order_release); }
  // The same for a failure that no caller is answered with, or that later
  // callers must learn of: `what` failed with `cause` ("a flush after a
  // commit"). Named only while no check has refused for a failure yet, and
  // only the first so named.
  void mark_failed(std::string_view what, const EngineError& cause) const;
  // Takes the state of the database whose contents replace this one's.
  void adopt(const StorageGuard& other);

 private:
  // Tripped from const paths too: an unguarded read of a durable store that
  // fails trips it.
  mutable std::atomic<bool> failed_{false};
  // What the next check names, emptied by it; and whether a check refused
  // already, after which a later failure is not named.
  struct Named {
    std::optional<std::string> text;
    bool refused = false;
  };
  mutable Mutex<Named> named_;
};

}  // namespace qdb
