#include "storage/durability.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>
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

// Sleeps while `word` holds `seen`, until `until` if given; may return early.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t seen,
                std::optional<std::chrono::steady_clock::time_point> until) {
  timespec deadline{};
  if (until) {
    // steady_clock is CLOCK_MONOTONIC, the clock FUTEX_WAIT_BITSET measures.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until->time_since_epoch()).count();
    deadline.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    deadline.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  }
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, seen,
            until ? &deadline : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void futex_wake_all(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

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
        s.durable_lsn = lsn;
        return s;
      }()),
      written_lsn_(lsn) {}

std::uint64_t DurabilityWatermark::written_lsn() const { return written_lsn_.load(std::memory_order_acquire); }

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
  std::uint64_t at = written_lsn_.load(std::memory_order_relaxed);
  while (at < lsn && !written_lsn_.compare_exchange_weak(at, lsn, std::memory_order_release)) {
  }
}

void DurabilityWatermark::advance(std::uint64_t lsn) {
  note_written(lsn);
  SettledList settled;
  const bool raised = state_.with([&](State& s) {
    if (s.durable_lsn >= lsn) return false;
    s.durable_lsn = lsn;
    settle(s, settled);
    return true;
  });
  wake_all(settled);
  if (raised) cv_.notify_all();
}

void DurabilityWatermark::replace_file(std::shared_ptr<File> file, std::uint64_t lsn) {
  note_written(lsn);
  SettledList settled;
  std::shared_ptr<File> old = state_.with([&](State& s) {  // closed outside the lock
    s.durable_lsn = std::max(s.durable_lsn, lsn);
    settle(s, settled);
    return std::exchange(s.sync_file, std::move(file));
  });
  wake_all(settled);
  cv_.notify_all();
}

void DurabilityWatermark::set_sync_error(std::string cause) {
  SettledList settled;
  state_.with([&](State& s) {
    if (!s.sync_error) s.sync_error = std::move(cause);
    poisoned_.store(true, std::memory_order_release);
    settle(s, settled);
  });
  wake_all(settled);
  cv_.notify_all();
}

std::chrono::nanoseconds DurabilityWatermark::gather_gap(const State& s) {
  return std::min<std::chrono::nanoseconds>(s.last_sync, kMaxGather);
}

std::size_t DurabilityWatermark::State::queued() const {
  return static_cast<std::size_t>(std::count_if(waiting.begin(), waiting.end(), [](const Waiter* w) { return w->committer; }));
}

void DurabilityWatermark::settle(State& s, SettledList& out) {
  const bool failed = s.sync_error.has_value();
  auto kept = s.waiting.begin();
  for (Waiter* w : s.waiting) {
    if (failed || w->lsn <= s.durable_lsn) {
      w->queued = false;
      if (s.gatherer == w) s.gatherer = nullptr;
      out.push_back({w, failed ? Wake::Failed : Wake::Durable});
    } else {
      *kept++ = w;
    }
  }
  s.waiting.erase(kept, s.waiting.end());
  // Nobody is left to start the next sync for the rest: they go round again.
  if (!s.sync_running && s.gatherer == nullptr) {
    for (Waiter* w : s.waiting) {
      w->queued = false;
      out.push_back({w, Wake::Retry});
    }
    s.waiting.clear();
  }
}

void DurabilityWatermark::wake_all(const SettledList& settled) {
  if (settled.empty()) return;
  for (const Settled& e : settled) e.waiter->wake.store(e.wake, std::memory_order_release);
  wakes_.fetch_add(1, std::memory_order_release);
  futex_wake_all(wakes_);
}

DurabilityWatermark::Wake DurabilityWatermark::sleep(Waiter& me,
                                                     std::optional<std::chrono::steady_clock::time_point> until) {
  for (;;) {
    // Read before the wake: a wake stored after it bumps the counter, so the
    // futex does not sleep on the old value.
    const std::uint32_t seen = wakes_.load(std::memory_order_acquire);
    if (const Wake w = me.wake.exchange(Wake::None, std::memory_order_acq_rel); w != Wake::None) return w;
    if (until && std::chrono::steady_clock::now() >= *until) return Wake::None;
    futex_wait(wakes_, seen, until);
  }
}

void DurabilityWatermark::defer_write(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  deferred_.with([&](Deferred& d) {
    if (d.bytes.empty()) d.offset = offset;
    d.bytes.insert(d.bytes.end(), bytes.begin(), bytes.end());
    deferred_bytes_.fetch_add(bytes.size(), std::memory_order_release);
  });
}

Result<> DurabilityWatermark::write_deferred() {
  std::lock_guard hold(write_mutex_);
  if (deferred_bytes() == 0) return {};
  std::uint64_t offset = 0;
  deferred_.with([&](Deferred& d) {
    offset = d.offset;
    writing_.swap(d.bytes);
  });
  // The queued frames belong to the file syncs go to: the writer writes them
  // before it installs another one.
  std::shared_ptr<File> file = state_.with([](const State& s) { return s.sync_file; });
  Result<> written =
      file ? file->write_at(offset, writing_) : Result<>(Unexpected(EngineError::io("commit log has no sync file")));
  // Only now, the bytes in the file (or given up with a failure the caller
  // poisons for), may a reader that finds nothing queued skip the lock.
  deferred_bytes_.fetch_sub(writing_.size(), std::memory_order_release);
  writing_.clear();
  return written;
}

Result<> DurabilityWatermark::make_durable(std::uint64_t lsn) { return durable_through(lsn, true); }

Result<> DurabilityWatermark::sync_written() { return durable_through(written_lsn(), false); }

Result<> DurabilityWatermark::durable_through(std::uint64_t lsn, bool committer) {
  using Clock = std::chrono::steady_clock;
  Waiter me;
  me.lsn = lsn;
  me.committer = committer;
  const auto failed = [&] {
    return state_.with([](const State& s) { return Unexpected(sync_failed_error(*s.sync_error)); });
  };
  bool gathered = false;  // this committer already waited for its group once
  Clock::time_point gather_cap;
  std::chrono::nanoseconds gap{0};
  bool ran_out = false;  // the last wait was a collector's, and it ran out
  for (;;) {
    std::optional<Clock::time_point> until;
    // Set when this thread ran a sync: whom it settled, and its own wake.
    SettledList settled;
    std::optional<Wake> own;
    bool asleep = true;
    bool sync_failed = false;
    bool pending = false;  // taken off the queue as a collector's wait ran out: its wake is on the way
    {
      auto s = state_.lock();
      if (ran_out && !me.queued) {
        pending = true;
      } else if (!me.queued) {
        if (s->sync_error) return Unexpected(sync_failed_error(*s->sync_error));
        if (s->durable_lsn >= lsn) return {};
        const std::uint64_t written = written_lsn_.load(std::memory_order_acquire);
        if (lsn > written) {
          return Unexpected(query_error("durability requested for LSN {} beyond the last written LSN {}", lsn,
                                        written));
        }
        me.queued = true;
        s->waiting.push_back(&me);
        if (committer) s->last_queued = Clock::now();
      }
      bool sync = false;
      if (pending) {
        // Nothing to decide: whoever took it off the queue wakes it.
      } else if (s->gatherer == &me) {
        // The wait runs out only once no committer has queued for as long as
        // a sync takes: one still coming costs less than the sync it would
        // need after this one. Queueing does not wake the collector; it
        // looks at the last arrival when its deadline comes.
        const auto deadline = std::min(gather_cap, s->last_queued + gap);
        if (Clock::now() < deadline) {
          until = deadline;
        } else {
          sync = true;
        }
      } else if (s->sync_running) {
        // Queued for the sync after the one running.
      } else if (committer && !gathered && s->queued() < s->group) {
        // Unless another committer collects this group already (it, or
        // whoever completes the group, runs the sync), this one does.
        if (s->gatherer == nullptr) {
          s->gatherer = &me;
          gathered = true;
          gap = gather_gap(*s);
          gather_cap = Clock::now() + kMaxGather;
          until = std::min(gather_cap, s->last_queued + gap);
        }
      } else {
        sync = true;
      }
      if (sync) {
        // Whoever starts a sync takes over a group being collected: the
        // committer that completes it syncs at once instead of waking the
        // collector, a context switch before the disk is even asked.
        s->gatherer = nullptr;
        s->sync_running = true;
        const std::uint64_t target = written_lsn_.load(std::memory_order_acquire);
        std::shared_ptr<File> file = s->sync_file;
        const auto started = Clock::now();
        // The sync runs unlocked: the committers it covers queue behind it.
        Result<> synced = s.unlocked([&]() -> Result<> {
          // Queued frames first: a failed write fails the group like a
          // failed sync.
          Result<> r = write_deferred();
          if (r) r = file ? file->data_sync() : Result<>(Unexpected(EngineError::io("commit log has no sync file")));
          file.reset();
          return r;
        });
        s->last_sync = Clock::now() - started;
        s->sync_running = false;
        if (!synced) {
          // Every committer of the group fails with it: none may count its
          // frame as durable.
          if (!s->sync_error) s->sync_error = synced.error().text();
          poisoned_.store(true, std::memory_order_release);
          sync_failed = true;
        } else {
          s->durable_lsn = std::max(s->durable_lsn, target);
        }
        // Everyone queued now, covered or not, is an active committer.
        s->group = std::max<std::size_t>(1, s->queued());
        // This sync covered this thread, or failed: settle takes it off the
        // queue with the others, unless a poisoning did already, whose wake
        // is then on its way.
        settle(*s, settled);
        const auto self =
            std::find_if(settled.begin(), settled.end(), [&](const Settled& e) { return e.waiter == &me; });
        if (self != settled.end()) {
          own = self->wake;
          settled.erase(self);
        }
        asleep = false;
      }
    }
    Wake wake;
    if (!asleep) {
      wake_all(settled);
      cv_.notify_all();
      wake = own ? *own : sleep(me, std::nullopt);
      if (sync_failed) return failed();
    } else {
      wake = sleep(me, until);
    }
    ran_out = wake == Wake::None;
    switch (wake) {
      case Wake::Durable: return {};
      case Wake::Failed: return failed();
      case Wake::Retry:
      case Wake::None: break;
    }
  }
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
