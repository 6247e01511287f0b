// The follower of one replica: a thread that reads what its source committed
// after the replica's position (from a local change stream or a remote
// source), applies what its apply delay lets through, and records progress
// and failures in the replica's entry.
//
// The thread holds the manager only for one pass at a time (a weak
// reference in between), and no lock while it sleeps or waits.
#include <pthread.h>

#include <fmt/format.h>

#include "changes/stream_access.h"
#include "db/database.h"
#include "manager/database_calls.h"
#include "manager/database_manager.h"

namespace qdb {

namespace {

using namespace std::chrono_literals;

constexpr auto kIdleSleep = 100ms;      // paused or diverged
constexpr auto kDelaySleep = 200ms;     // a delay holds frames back
constexpr auto kFailureSleep = 500ms;   // after a failure
constexpr auto kStreamWait = 500ms;     // the longest wait on a local stream
constexpr auto kRemoteWait = 2s;        // passed to a remote source
// The most frames one read asks for, local or remote. A replica further behind catches up over
// several passes, because a pass that applied something ends in Continue and the next read starts
// at once.
constexpr std::uint64_t kReadFrames = 512;

// The commit time a frame's transaction annotation carries; 0 without one.
std::uint64_t frame_commit_ms(const std::vector<Mutation>& mutations) {
  for (const Mutation& m : mutations) {
    if (const auto* a = std::get_if<Mutation::Annotation>(&m.op)) {
      if (const auto* tx = std::get_if<Annotation::Tx>(&a->annotation.v)) return tx->commit_ms;
    }
  }
  return 0;
}

std::uint64_t wall_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 reads as 0. The cutoff of a delayed replica is then 0 too, which holds
  // back every frame that carries a commit time.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

// How one pass ends.
struct PassEnd {
  enum class Kind : std::uint8_t { Continue, Sleep, WaitStream } kind = Kind::Continue;
  std::chrono::nanoseconds sleep{0};
  // Shared ownership lets the follower wait on the stream after the pass has let go of its
  // database guards and its manager reference.
  std::shared_ptr<ChangeStream> stream;
  std::uint64_t from = 0;

  static PassEnd go_on() { return {}; }
  static PassEnd sleep_for(std::chrono::nanoseconds d) { return {Kind::Sleep, d, nullptr, 0}; }
};

// One round of a follower: find the replica's position, read what the source has after it, apply
// what is due, and say how to wait. It keeps only references, so it must not outlive the call that
// builds it; whatever must last between rounds lives in the entry or in the replica database
// itself.
class FollowerPass {
 public:
  FollowerPass(DatabaseManager& m, const std::string& name, ReplicaEntry& entry, FollowerControl& control)
      : m_(m), name_(name), entry_(entry), control_(control) {}

  PassEnd run() {
    auto end = step();
    if (end) return std::move(*end);
    // A pass cut short by its stop (a wait for admission given up) is no failure.
    if (control_.stop.load()) return PassEnd::go_on();
    // The error makes SHOW REPLICAS report "failed" until a later pass gets an answer from the
    // source; the follower itself keeps retrying.
    entry_.progress.with([&](ReplicaProgress& p) { p.error = end.error().to_string(); });
    return PassEnd::sleep_for(kFailureSleep);
  }

 private:
  Result<PassEnd> step() {
    // A copy, so that no config lock is held during the read, which may wait for seconds. Settings
    // can change meanwhile, hence the second look at the config before anything is applied.
    const ReplicaMeta meta = entry_.config.with([](const ReplicaMeta& c) { return c; });
    if (meta.paused || meta.diverged) return PassEnd::sleep_for(kIdleSleep);

    std::uint64_t from = meta.bootstrap_lsn;
    {
      const SharedDatabase replica = QDB_TRY(m_.lookup(name_));
      const DatabaseReadGuard guard = m_.handle(name_)->read_database(replica);
      // The position comes from the replica's own last commit, not from memory, so a pass after a
      // failure resumes at what was really committed. The bootstrap position is the lower bound:
      // with bootstrap_lsn 900, a last commit of 0 gives 900 and one of 950 gives 950.
      from = std::max(from, last_commit_lsn(*guard));
    }
    entry_.progress.with([&](ReplicaProgress& p) { p.applied_lsn = from; });

    ReplicaReadAnswer answer;
    std::shared_ptr<ChangeStream> stream;
    const bool remote = is_remote_source(meta.source);
    if (remote) {
      answer = QDB_TRY(read_remote(meta, from));
    } else {
      answer = QDB_TRY(read_local(meta.source, from, stream));
    }
    // The source answered: an earlier failure to reach it is over, even when
    // it had nothing new to send.
    entry_.progress.with([](ReplicaProgress& p) { p.error.reset(); });

    const bool stop_here = entry_.config.with([&](ReplicaMeta& c) -> bool {
      // Positions mean something only within the stream epoch the replica was bootstrapped from.
      // Under another epoch the same number may name a different transaction, so nothing of this
      // answer is applied.
      if (answer.epoch != meta.epoch) {
        c.diverged = true;
        return true;
      }
      return c.paused;
    });
    if (stop_here) {
      // Called after the lambda has released the config, because save_config locks it again.
      if (answer.epoch != meta.epoch) QDB_TRY(save_config());
      return PassEnd::sleep_for(kIdleSleep);
    }

    // Frames the replica already holds are not applied twice; after them
    // the next one must follow its position exactly, or history is missing.
    std::erase_if(answer.frames, [&](const auto& f) { return f.first <= from; });
    // With the replica at 40, frames 39 to 42 shrink to 41 and 42 and are accepted. A first
    // remaining frame of 43 means 41 and 42 are missing.
    if (!answer.frames.empty() && answer.frames.front().first != from + 1) {
      return Unexpected(query_error(
          "replica '{}' is at source position {} but the source's next transaction is {}: the transactions between "
          "are gone from its change stream; run ALTER DATABASE {} RESYNC",
          name_, from, answer.frames.front().first, name_));
    }

    std::size_t due = answer.frames.size();
    if (meta.apply_delay.count() > 0) {
      const std::uint64_t delay_ms = whole_millis(meta.apply_delay);
      const std::uint64_t now_ms = wall_millis();
      // The comparison keeps the unsigned subtraction from wrapping. At 100000 ms with a delay of
      // 30000 the cutoff is 70000: a frame committed at 70000 is due, one at 70001 is not.
      const std::uint64_t cutoff = now_ms > delay_ms ? now_ms - delay_ms : 0;
      due = 0;
      while (due < answer.frames.size()) {
        const std::uint64_t at = frame_commit_ms(answer.frames[due].second);
        // The scan ends at the first frame that is too young, even if a later one has an older
        // time, because frames must be applied without gaps. A frame without a commit time is
        // never held back by itself.
        if (at != 0 && at > cutoff) break;
        ++due;
      }
    }
    if (due == 0) {
      if (meta.apply_delay.count() > 0) return PassEnd::sleep_for(kDelaySleep);
      // No sleep is needed here, since the remote read was already given a wait of its own.
      if (remote) return PassEnd::go_on();
      PassEnd wait;
      wait.kind = PassEnd::Kind::WaitStream;
      wait.stream = std::move(stream);
      wait.from = from;
      return wait;
    }

    const std::uint64_t commit_ms = frame_commit_ms(answer.frames[due - 1].second);
    std::uint64_t applied = from;
    Result<> done = [&]() -> Result<> {
      const std::shared_ptr<DatabaseHandle> gate = m_.handle(name_);
      // Waits until the replica is free of other work. The wait tests the admission control, so
      // stopping the follower cancels it instead of leaving the stopper to join a blocked thread.
      const HandleLease lease = QDB_TRY(gate->acquire_exclusive_until(control_.admission));
      const SharedDatabase replica = QDB_TRY(m_.lookup(name_));
      const DatabaseWriteGuard guard = gate->write_database(replica);
      // A lambda of its own, so that a failing frame, sync or checkpoint still reaches the line
      // that reads the position, under the same write guard.
      Result<> r = [&]() -> Result<> {
        for (std::size_t i = 0; i < due; ++i) {
          QDB_TRY(apply_replicated_frame(*guard, answer.frames[i].first, answer.frames[i].second));
        }
        // One sync covers the whole batch, and a checkpoint is considered only once it has
        // succeeded.
        QDB_TRY(sync_database_commit_log(*guard));
        return checkpoint_database_if_due(*guard);
      }();
      applied = last_commit_lsn(*guard);
      return r;
    }();
    // A batch that failed halfway still reports what it got through: from 40, a failure on frame
    // 43 leaves 42 as applied. The commit time is recorded only for a complete batch, as it
    // belongs to the last due frame.
    if (applied > from) {
      entry_.progress.with([&](ReplicaProgress& p) {
        p.applied_lsn = applied;
        if (done) {
          p.last_applied_commit_ms = commit_ms;
          p.error.reset();
        }
      });
      if (!remote) m_.update_stream_floor(meta.source);
    }
    QDB_TRY(std::move(done));
    return PassEnd::go_on();
  }

  Result<> save_config() {
    const std::string dir = QDB_TRY(m_.database_path(name_));
    // Written while the config is locked, as PAUSE and RESUME do, so the file matches the settings
    // in memory and two writers never share the temporary file.
    return entry_.config.with([&](const ReplicaMeta& c) { return c.write(*m_.services_.fs, dir); });
  }

  Result<ReplicaReadAnswer> read_remote(const ReplicaMeta& meta, std::uint64_t from) {
    // With an apply delay the source is asked to answer at once, because kDelaySleep then sets the
    // pace.
    const std::chrono::nanoseconds wait = meta.apply_delay.count() == 0 ? kRemoteWait : 0s;
    // Stays locked for the whole read, so whoever takes the connection away waits for the read to
    // finish. A failed read drops the connection and the next pass makes a new one.
    auto connection = entry_.source_connection.lock();
    if (!*connection) *connection = QDB_TRY(m_.connect_replica_source(meta.source));
    auto answer = (*connection)->read(from, kReadFrames, meta.follower, wait);
    if (!answer) {
      connection->reset();
      return Unexpected(std::move(answer.error()));
    }
    entry_.progress.with([&](ReplicaProgress& p) { p.source_lsn = answer->source_lsn; });
    return std::move(*answer);
  }

  Result<ReplicaReadAnswer> read_local(const std::string& source, std::uint64_t from,
                                       std::shared_ptr<ChangeStream>& stream) {
    const std::shared_ptr<DatabaseHandle> gate = m_.handle(source);
    const HandleLease lease = QDB_TRY(gate->acquire_shared_until(control_.admission));
    const SharedDatabase db = QDB_TRY(m_.lookup(source));
    const DatabaseReadGuard guard = gate->read_database(db);
    auto [epoch, records] = QDB_TRY(read_stream_records(*guard, from, kReadFrames));
    // Taken under the read guard and handed out separately, so the caller can wait on it once the
    // guard is gone.
    stream = change_stream_of(*guard);
    ReplicaReadAnswer answer;
    answer.epoch = epoch;
    answer.frames.reserve(records.size());
    for (StreamRecord& r : records) answer.frames.emplace_back(r.position, std::move(r.mutations));
    return answer;
  }

  DatabaseManager& m_;
  const std::string& name_;
  ReplicaEntry& entry_;
  FollowerControl& control_;
};

void DatabaseManager::spawn_follower(std::string_view name, const std::shared_ptr<ReplicaEntry>& entry) {
  auto control = std::make_shared<FollowerControl>();
  std::thread thread;
  try {
    thread = std::thread([weak = weak_from_this(), name = std::string(name), entry, control] {
      // Linux takes at most 15 bytes for a thread name and rejects longer ones. The prefix uses
      // 12, so a replica named sales shows as qdb-replica-sal.
      const std::string thread_name = fmt::format("qdb-replica-{}", name).substr(0, 15);
      pthread_setname_np(pthread_self(), thread_name.c_str());
      while (!control->stop.load()) {
        PassEnd end;
        {
          // Held for this block only, so a sleeping follower does not keep the manager alive. When
          // the manager is gone, the thread ends.
          const std::shared_ptr<DatabaseManager> m = weak.lock();
          if (!m) break;
          end = FollowerPass(*m, name, *entry, *control).run();
        }
        switch (end.kind) {
          case PassEnd::Kind::Continue:
            break;
          case PassEnd::Kind::Sleep:
            control->sleep_for(end.sleep);
            break;
          case PassEnd::Kind::WaitStream:
            if (end.stream) {
              // This wait does not watch the control, so a stop may be noticed only when it
              // returns, after kStreamWait at the latest.
              end.stream->wait_past(end.from, kStreamWait);
            } else {
              control->sleep_for(kStreamWait);
            }
            break;
        }
      }
    });
  } catch (const std::system_error& e) {
    entry->progress.with([&](ReplicaProgress& p) { p.error = e.what(); });
    return;
  }
  // The handles are swapped under the slot's mutex but the old follower is stopped outside it,
  // since stopping joins a thread.
  std::optional<FollowerHandle> old = entry->follower.with(
      [&](auto& f) { return std::exchange(f, std::optional<FollowerHandle>(std::in_place, control, std::move(thread))); });
  if (old) old->stop();
}

}  // namespace qdb
