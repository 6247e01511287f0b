#include "storage/durability.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace qdb {

namespace {

// The longest a collector waits for its group, and the longest it waits for
// the next committer: never longer than the last sync took, so each wait
// costs at most the sync it saves. A committer that the estimate counted but
// that does not come (it went idle, or runs a long statement) costs one group
// that wait; the next estimate leaves it out.
constexpr std::chrono::microseconds kMaxGather{1000};

}  // namespace

const char* durability_name(Durability d) {
  switch (d) {
    case Durability::Sync: return "sync";
    case Durability::Group: return "group";
    case Durability::Buffered: return "buffered";
  }
  return "?";
}

std::optional<Durability> parse_durability(std::string_view name) {
  if (name == "sync") return Durability::Sync;
  if (name == "group") return Durability::Group;
  if (name == "buffered") return Durability::Buffered;
  return std::nullopt;
}

EngineError sync_failed_error(const std::string& cause) {
  return EngineError::io(fmt::format("commit-log sync failed; durability is indeterminate until reopen: {}", cause));
}

DurabilityWatermark::DurabilityWatermark(std::shared_ptr<File> sync_file, std::uint64_t lsn)
    : state_([&] {
        State s;
        s.sync_file = std::move(sync_file);
        s.written_lsn = lsn;
        s.durable_lsn = lsn;
        return s;
      }()) {}

std::uint64_t DurabilityWatermark::written_lsn() const {
  return state_.with([](const State& s) { return s.written_lsn; });
}

std::uint64_t DurabilityWatermark::durable_lsn() const {
  return state_.with([](const State& s) { return s.durable_lsn; });
}

std::optional<std::string> DurabilityWatermark::sync_error() const {
  return state_.with([](const State& s) { return s.sync_error; });
}

Result<> DurabilityWatermark::check_healthy() const {
  if (!poisoned()) return {};
  return state_.with([](const State& s) -> Result<> {
    if (s.sync_error) return Unexpected(sync_failed_error(*s.sync_error));
    return {};
  });
}

void DurabilityWatermark::note_written(std::uint64_t lsn) {
  state_.with([&](State& s) { s.written_lsn = std::max(s.written_lsn, lsn); });
}

void DurabilityWatermark::advance(std::uint64_t lsn) {
  const bool raised = state_.with([&](State& s) {
    s.written_lsn = std::max(s.written_lsn, lsn);
    if (s.durable_lsn >= lsn) return false;
    s.durable_lsn = lsn;
    return true;
  });
  if (raised) cv_.notify_all();
}

void DurabilityWatermark::replace_file(std::shared_ptr<File> file, std::uint64_t lsn) {
  std::shared_ptr<File> old = state_.with([&](State& s) {  // closed outside the lock
    s.written_lsn = std::max(s.written_lsn, lsn);
    s.durable_lsn = std::max(s.durable_lsn, lsn);
    return std::exchange(s.sync_file, std::move(file));
  });
  cv_.notify_all();
}

void DurabilityWatermark::set_sync_error(std::string cause) {
  state_.with([&](State& s) {
    if (!s.sync_error) s.sync_error = std::move(cause);
    poisoned_.store(true, std::memory_order_release);
  });
  cv_.notify_all();
  gather_cv_.notify_all();
}

std::chrono::nanoseconds DurabilityWatermark::gather_gap(const State& s) {
  return std::min<std::chrono::nanoseconds>(s.last_sync, kMaxGather);
}

std::size_t DurabilityWatermark::State::queued() const {
  return static_cast<std::size_t>(
      std::count_if(waiting.begin(), waiting.end(), [&](std::uint64_t l) { return l > durable_lsn; }));
}

Result<> DurabilityWatermark::make_durable(std::uint64_t lsn) { return durable_through(lsn, true); }

Result<> DurabilityWatermark::sync_written() { return durable_through(written_lsn(), false); }

Result<> DurabilityWatermark::durable_through(std::uint64_t lsn, bool committer) {
  auto s = state_.lock();
  if (committer) {
    s->waiting.push_back(lsn);
    s->last_queued = std::chrono::steady_clock::now();
  }
  Result<> outcome = [&]() -> Result<> {
    bool gathered = false;  // this committer already waited for its group once
    while (!s->sync_error) {
      if (s->durable_lsn >= lsn) return {};
      if (lsn > s->written_lsn) {
        return Unexpected(query_error("durability requested for LSN {} beyond the last written LSN {}", lsn,
                                      s->written_lsn));
      }
      if (s->sync_running) {
        // Durable, or failed, ends the wait too: by the time a covered
        // committer wakes, the next sync may already be running, and
        // waiting for that one would hold its acknowledgement a whole sync.
        s.wait(cv_, [&](const State& st) {
          return !st.sync_running || st.durable_lsn >= lsn || st.sync_error.has_value();
        });
        continue;
      }
      if (committer && !gathered && s->queued() < s->group) {
        if (s->gathering) {
          // Another committer collects this group; it, or whoever completes
          // the group, runs the sync.
          s.wait(cv_, [&](const State& st) {
            return st.sync_running || !st.gathering || st.durable_lsn >= lsn || st.sync_error.has_value();
          });
          continue;
        }
        s->gathering = true;
        const std::uint64_t ticket = ++s->gathers;
        const auto taken = [&](const State& st) {
          return !st.gathering || st.gathers != ticket || st.sync_error.has_value();
        };
        // The wait runs out only once no committer has queued for as long as
        // a sync takes: one still coming costs less than the sync it would
        // need after this one. Queueing does not wake the collector; it
        // looks at the last arrival when its deadline comes.
        const auto gap = gather_gap(*s);
        const auto cap = std::chrono::steady_clock::now() + kMaxGather;
        while (!s.wait_until(gather_cv_, std::min(cap, s->last_queued + gap), taken)) {
          const auto now = std::chrono::steady_clock::now();
          if (now >= cap || now >= s->last_queued + gap) break;
        }
        gathered = true;
        // Taken over: the committer that completed the group syncs it.
        if (!s->gathering || s->gathers != ticket) continue;
        s->gathering = false;
        if (s->sync_error) break;
      }
      // Whoever starts a sync takes over a group being collected: the
      // committer that completes it syncs at once instead of waking the
      // collector, a context switch before the disk is even asked.
      s->gathering = false;
      s->sync_running = true;
      const std::uint64_t target = s->written_lsn;
      std::shared_ptr<File> file = s->sync_file;
      const auto started = std::chrono::steady_clock::now();
      // The sync runs unlocked: the waiters it covers queue behind it.
      Result<> synced = s.unlocked([&]() -> Result<> {
        Result<> r = file ? file->data_sync() : Result<>(Unexpected(EngineError::io("commit log has no sync file")));
        file.reset();
        return r;
      });
      s->last_sync = std::chrono::steady_clock::now() - started;
      s->sync_running = false;
      if (!synced) {
        // Every committer of the group fails with it: none may count its
        // frame as durable.
        if (!s->sync_error) s->sync_error = synced.error().text();
        poisoned_.store(true, std::memory_order_release);
      } else {
        s->durable_lsn = std::max(s->durable_lsn, target);
      }
      // Everyone waiting now, covered or not, is an active committer.
      s->group = std::max<std::size_t>(1, s->waiting.size());
      cv_.notify_all();
      // A collector whose group was taken over sleeps here until covered.
      gather_cv_.notify_all();
    }
    return Unexpected(sync_failed_error(*s->sync_error));
  }();
  if (committer) {
    auto it = std::find(s->waiting.begin(), s->waiting.end(), lsn);
    *it = s->waiting.back();
    s->waiting.pop_back();
  }
  return outcome;
}

Result<bool> DurabilityWatermark::wait_for(std::uint64_t lsn, std::chrono::nanoseconds timeout) {
  // A timeout so long that the deadline would leave the clock's range waits
  // without one (the addition would overflow).
  const auto now = std::chrono::steady_clock::now();
  const auto room = std::chrono::steady_clock::time_point::max() - now;
  const auto done = [&](const State& s) { return s.durable_lsn >= lsn || s.sync_error.has_value(); };
  auto s = state_.lock();
  if (timeout >= room) {
    s.wait(cv_, done);
  } else {
    s.wait_until(cv_, now + timeout, done);
  }
  if (s->sync_error) return Unexpected(sync_failed_error(*s->sync_error));
  return s->durable_lsn >= lsn;
}

}  // namespace qdb
