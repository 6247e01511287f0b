#include "manager/database_handle.h"

#include <algorithm>
#include <thread>

#include "db/database.h"

namespace qdb {

LockedDatabase::LockedDatabase(std::unique_ptr<Database> db) : db_(std::move(db)) {}
LockedDatabase::~LockedDatabase() = default;

DatabaseReadGuard::DatabaseReadGuard(const SharedDatabase& db)
    : DatabaseReadGuard(db, std::shared_lock(db->lock_)) {}

DatabaseReadGuard::DatabaseReadGuard(const SharedDatabase& db, std::shared_lock<std::shared_mutex> lock)
    : cell_(db), lock_(std::move(lock)), failed_(db->failed()), uncaught_(std::uncaught_exceptions()) {}

std::optional<DatabaseReadGuard> DatabaseReadGuard::try_lock(const SharedDatabase& db) {
  std::shared_lock lock(db->lock_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return DatabaseReadGuard(db, std::move(lock));
}

DatabaseReadGuard::~DatabaseReadGuard() {
  if (cell_ && std::uncaught_exceptions() > uncaught_) cell_->failed_.store(true, std::memory_order_release);
}

namespace {
std::atomic<std::uint64_t> g_read_yields{0};
// The longest nap of a writer waiting for readers: how late it may notice
// that they let go.
constexpr std::chrono::microseconds kWriterNap{1000};
}  // namespace

std::uint64_t read_yields() { return g_read_yields.load(std::memory_order_relaxed); }
void note_read_yield() { g_read_yields.fetch_add(1, std::memory_order_relaxed); }

void LockedDatabase::writer_coming() {
  std::lock_guard lock(yield_lock_);
  ++writers_coming_;
  const Instant now = std::chrono::steady_clock::now();
  for (const Yielding& reader : yielding_) {
    if (reader.spared_until <= now) reader.control->request_yield();
  }
}

void LockedDatabase::ask_readers() {
  std::lock_guard lock(yield_lock_);
  const Instant now = std::chrono::steady_clock::now();
  for (const Yielding& reader : yielding_) {
    if (reader.spared_until <= now && !reader.control->yield_requested()) reader.control->request_yield();
  }
}

std::size_t LockedDatabase::yielding_readers() const {
  std::lock_guard lock(yield_lock_);
  return yielding_.size();
}

void LockedDatabase::writer_in() {
  std::lock_guard lock(yield_lock_);
  --writers_coming_;
}

YieldingRead::YieldingRead(const SharedDatabase& db, const QueryControl& control, std::chrono::milliseconds spared)
    : cell_(db), control_(control) {
  std::lock_guard lock(cell_->yield_lock_);
  control_.clear_yield();
  const auto now = std::chrono::steady_clock::now();
  // A writer that came before this reader registered is waiting for it too.
  if (cell_->writers_coming_ > 0 && spared.count() == 0) control_.request_yield();
  cell_->yielding_.push_back({&control_, now + spared});
}

YieldingRead::~YieldingRead() {
  std::lock_guard lock(cell_->yield_lock_);
  std::erase_if(cell_->yielding_, [&](const LockedDatabase::Yielding& y) { return y.control == &control_; });
  // The request, if one came, was for this attempt; the next one (or the
  // statement's end) starts clear. yielded() is read before this runs.
  control_.clear_yield();
}

std::unique_lock<std::shared_mutex> DatabaseWriteGuard::lock_for_writer(const SharedDatabase& db) {
  db->writer_coming();
  std::unique_lock lock(db->lock_, std::try_to_lock);
  // A spared reader, one there now or one registering later, is asked once
  // its time is up: the writer tries again in short, growing naps and asks
  // again each time. (A timed lock would do, but the sanitizer does not see
  // the clock-based one the standard library takes.)
  for (auto nap = std::chrono::microseconds(20); !lock.owns_lock(); nap = std::min(2 * nap, kWriterNap)) {
    db->ask_readers();
    std::this_thread::sleep_for(nap);
    (void)lock.try_lock();
  }
  db->writer_in();
  return lock;
}

DatabaseWriteGuard::DatabaseWriteGuard(const SharedDatabase& db)
    : cell_(db), lock_(lock_for_writer(db)), failed_(db->failed()), uncaught_(std::uncaught_exceptions()) {}

DatabaseWriteGuard::~DatabaseWriteGuard() {
  if (cell_ && std::uncaught_exceptions() > uncaught_) cell_->failed_.store(true, std::memory_order_release);
}

HandleLease& HandleLease::operator=(HandleLease&& o) noexcept {
  if (this != &o) {
    release();
    handle_ = std::move(o.handle_);
    fast_ = std::exchange(o.fast_, nullptr);
    kind_ = o.kind_;
    admin_ = o.admin_;
  }
  return *this;
}

void HandleLease::release() {
  if (auto h = std::move(handle_)) h->release(kind_);
  if (DatabaseHandle* f = std::exchange(fast_, nullptr)) f->release_fast();
}

std::shared_ptr<DatabaseHandle> DatabaseHandle::create() {
  return std::shared_ptr<DatabaseHandle>(new DatabaseHandle(), &DatabaseHandle::drop_owner);
}

void DatabaseHandle::drop_owner(DatabaseHandle* h) {
  // Under the state lock: a fast lease given back on the closed path may
  // have brought the count to 0 and still be notifying under that lock.
  std::uint64_t before = 0;
  {
    std::lock_guard lock(h->state_lock_);
    before = h->fast_word_.fetch_and(~kFastOwner, std::memory_order_seq_cst);
  }
  if ((before & kFastCountMask) == 0) delete h;
}

std::optional<HandleLease> DatabaseHandle::try_fast_shared() {
  const std::uint64_t before = fast_word_.fetch_add(1, std::memory_order_seq_cst);
  if ((before & kFastClosed) == 0) return HandleLease(this);
  release_fast();  // a writer is in: queue under the lock instead
  return std::nullopt;
}

void DatabaseHandle::release_fast() {
  std::uint64_t w = fast_word_.load(std::memory_order_relaxed);
  while ((w & kFastClosed) == 0) {
    if (fast_word_.compare_exchange_weak(w, w - 1, std::memory_order_seq_cst)) {
      if (((w - 1) & (kFastCountMask | kFastOwner)) == 0) delete this;
      return;
    }
  }
  // Closed: a writer may wait for this count. The decrement and the hand-on
  // happen under the lock it is granted under; the owner is dropped under
  // that lock too, so the handle cannot go while this thread still holds it.
  bool last = false;
  {
    std::lock_guard lock(state_lock_);
    const std::uint64_t now = fast_word_.fetch_sub(1, std::memory_order_seq_cst) - 1;
    if ((now & kFastCountMask) == 0) {
      grant_waiters();
      last = (now & kFastOwner) == 0;
    }
  }
  if (last) delete this;
}

void DatabaseHandle::reopen_fast_path() {
  if (s_.exclusive_waiting == 0 && !s_.exclusive_held) fast_word_.fetch_and(~kFastClosed, std::memory_order_seq_cst);
}

bool DatabaseHandle::admissible(const Waiter& w) const {
  switch (w.kind) {
    case LeaseKind::Shared:
      // now_serving passes a ticket only once that writer is done with.
      return !s_.exclusive_held && s_.now_serving >= w.ticket;
    case LeaseKind::Snapshot:
      return !s_.admin_held && s_.admin_waiting == 0;
    case LeaseKind::Exclusive:
      return !s_.exclusive_held && no_shared() && w.ticket == s_.now_serving && (!w.admin || s_.snapshot_count == 0);
  }
  return false;
}

void DatabaseHandle::count_reader(LeaseKind kind) {
  ++(kind == LeaseKind::Shared ? s_.shared_count : s_.snapshot_count);
}

void DatabaseHandle::grant_waiters() {
  // Readers first: a queued reader that became admissible arrived before the
  // writer whose turn it is now, which then waits for it. Each wake-up is
  // sent under the lock: the waiter lives on its own stack and can only
  // leave once it has the lock back.
  std::erase_if(s_.readers, [&](Waiter* w) {
    if (!admissible(*w)) return false;
    count_reader(w->kind);
    w->granted = true;
    w->wakeup.notify_one();
    return true;
  });
  if (s_.writers.empty() || !admissible(*s_.writers.front())) return;
  Waiter* next = s_.writers.front();
  s_.writers.pop_front();
  --s_.exclusive_waiting;
  if (next->admin) --s_.admin_waiting;
  s_.exclusive_held = true;
  s_.admin_held = next->admin;
  next->granted = true;
  next->wakeup.notify_one();
}

HandleLease DatabaseHandle::acquire_reader(LeaseKind kind, bool behind_writers) {
  std::unique_lock lock(state_lock_);
  Waiter me;
  me.kind = kind;
  me.ticket = behind_writers ? s_.next_ticket : 0;
  if (admissible(me)) {
    count_reader(kind);
  } else {
    s_.readers.push_back(&me);
    me.wakeup.wait(lock, [&] { return me.granted; });
  }
  return reader_lease(kind);
}

HandleLease DatabaseHandle::acquire_shared() {
  if (auto fast = try_fast_shared()) return std::move(*fast);
  return acquire_reader(LeaseKind::Shared, true);
}

std::optional<DatabaseHandle::TryShared> DatabaseHandle::try_acquire_shared() {
  std::lock_guard lock(state_lock_);
  if (s_.exclusive_held) return std::nullopt;
  ++s_.shared_count;
  return TryShared{HandleLease(shared_from_this(), LeaseKind::Shared, false), s_.exclusive_waiting > 0};
}

HandleLease DatabaseHandle::acquire_shared_unqueued() { return acquire_reader(LeaseKind::Shared, false); }

Result<HandleLease> DatabaseHandle::acquire_reader_until(const QueryControl& control, LeaseKind kind) {
  std::unique_lock lock(state_lock_);
  Waiter me;
  me.kind = kind;
  me.ticket = s_.next_ticket;
  if (admissible(me)) {
    count_reader(kind);
    return reader_lease(kind);
  }
  s_.readers.push_back(&me);
  while (!me.granted) {
    if (auto stop = control.check(); !stop) {
      // Nothing else to undo: a reader that leaves the queue admits nobody.
      std::erase(s_.readers, &me);
      return Unexpected(std::move(stop.error()));
    }
    me.wakeup.wait_for(lock, kWaitSlice);
  }
  return reader_lease(kind);
}

Result<HandleLease> DatabaseHandle::acquire_shared_until(const QueryControl& control) {
  if (auto fast = try_fast_shared()) return std::move(*fast);
  return acquire_reader_until(control, LeaseKind::Shared);
}

Result<HandleLease> DatabaseHandle::acquire_snapshot_until(const QueryControl& control) {
  return acquire_reader_until(control, LeaseKind::Snapshot);
}

void DatabaseHandle::advance_serving() {
  ++s_.now_serving;
  for (auto it = s_.abandoned_tickets.find(s_.now_serving); it != s_.abandoned_tickets.end();
       it = s_.abandoned_tickets.find(s_.now_serving)) {
    s_.abandoned_tickets.erase(it);
    ++s_.now_serving;
  }
}

HandleLease DatabaseHandle::finish_exclusive_grant(std::unique_lock<std::mutex>& lock, bool admin) {
  std::vector<std::weak_ptr<WriteListener>> listeners = std::exchange(s_.write_listeners, {});
  lock.unlock();
  // The gate already counts as held, so no writer can slip in while the open
  // lazy results read what they still need.
  for (const auto& weak : listeners) {
    if (auto l = weak.lock()) l->before_write();
  }
  return HandleLease(shared_from_this(), LeaseKind::Exclusive, admin);
}

Result<HandleLease> DatabaseHandle::acquire_exclusive_until(const QueryControl& control) {
  std::unique_lock lock(state_lock_);
  Waiter me;
  me.kind = LeaseKind::Exclusive;
  me.ticket = s_.next_ticket++;
  ++s_.exclusive_waiting;
  close_fast_path();
  s_.writers.push_back(&me);
  grant_waiters();
  // A grant handed over while the statement was giving up stands: the
  // admission comes before the cancellation, so no hand-off is lost.
  while (!me.granted) {
    if (auto stop = control.check(); !stop) {
      s_.writers.erase(std::find(s_.writers.begin(), s_.writers.end(), &me));
      --s_.exclusive_waiting;
      if (me.ticket == s_.now_serving) {
        advance_serving();
      } else {
        s_.abandoned_tickets.insert(me.ticket);
      }
      grant_waiters();
      reopen_fast_path();
      return Unexpected(std::move(stop.error()));
    }
    me.wakeup.wait_for(lock, kWaitSlice);
  }
  return finish_exclusive_grant(lock, false);
}

HandleLease DatabaseHandle::acquire_exclusive() {
  std::unique_lock lock(state_lock_);
  Waiter me;
  me.kind = LeaseKind::Exclusive;
  me.admin = true;
  me.ticket = s_.next_ticket++;
  ++s_.exclusive_waiting;
  ++s_.admin_waiting;
  close_fast_path();
  s_.writers.push_back(&me);
  grant_waiters();
  me.wakeup.wait(lock, [&] { return me.granted; });
  return finish_exclusive_grant(lock, true);
}

void DatabaseHandle::release(LeaseKind kind) {
  std::lock_guard lock(state_lock_);
  switch (kind) {
    case LeaseKind::Shared:
      if (--s_.shared_count == 0) grant_waiters();
      break;
    case LeaseKind::Snapshot:
      if (--s_.snapshot_count == 0) grant_waiters();
      break;
    case LeaseKind::Exclusive:
      s_.exclusive_held = false;
      s_.admin_held = false;
      advance_serving();
      grant_waiters();
      reopen_fast_path();
      break;
  }
}

void DatabaseHandle::register_write_listener(std::weak_ptr<WriteListener> listener) {
  std::lock_guard lock(state_lock_);
  std::erase_if(s_.write_listeners, [](const auto& w) { return w.expired(); });
  s_.write_listeners.push_back(std::move(listener));
}

DatabaseReadGuard DatabaseHandle::read_database(const SharedDatabase& db) {
  { std::lock_guard entry(entry_lock_); }
  return DatabaseReadGuard(db);
}

DatabaseWriteGuard DatabaseHandle::write_database(const SharedDatabase& db) {
  std::lock_guard entry(entry_lock_);
  return DatabaseWriteGuard(db);
}

GateState DatabaseHandle::state() const {
  std::lock_guard lock(state_lock_);
  return GateState{s_.shared_count + fast_count(), s_.snapshot_count, s_.exclusive_waiting, s_.admin_waiting,
                   s_.readers.size(),      s_.next_ticket,    s_.now_serving,        s_.abandoned_tickets,
                   s_.exclusive_held,      s_.admin_held};
}

}  // namespace qdb
