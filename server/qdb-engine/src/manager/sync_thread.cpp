// The periodic commit-log sync: under buffered durability nothing forces a
// commit to disk when it is acknowledged, so a background thread does it on
// an interval, bounding what a crash of the machine loses to about one
// interval. The same sweep runs once more at server stop. Beside it, the
// collector of finished background flushes of paged graphs, which would
// otherwise wait for the next write to free the packs they superseded.
#include "db/database.h"
#include "manager/database_calls.h"
#include "manager/database_manager.h"

namespace qdb {

PeriodicThread& PeriodicThread::operator=(PeriodicThread&& o) noexcept {
  if (this != &o) {
    stop();
    control_ = std::move(o.control_);
    thread_ = std::move(o.thread_);
  }
  return *this;
}

void PeriodicThread::stop() {
  if (!control_) return;
  {
    std::lock_guard lock(control_->mu);
    control_->stop.store(true, std::memory_order_release);
  }
  control_->wake.notify_all();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // the thread ends right after this call returns
    } else {
      thread_.join();
    }
  }
}

std::vector<std::pair<std::string, EngineError>> DatabaseManager::sync_commit_logs() {
  std::vector<std::pair<std::string, EngineError>> failures;
  for (const std::string& name : list_databases()) {
    const std::shared_ptr<DatabaseHandle> gate = handle(name);
    std::shared_ptr<DurabilityWatermark> watermark;
    {
      // Waits while an exclusive lease is held (a drop, a restore, a change
      // of engine), but not behind waiting writers: with overlapping
      // writers one always waits, and the buffered commits would never be
      // forced to disk.
      const HandleLease lease = gate->acquire_shared_unqueued();
      auto db = lookup(name);
      if (!db) continue;  // dropped since the listing
      const DatabaseReadGuard guard = gate->read_database(*db);
      watermark = commit_log_watermark(*guard);
    }
    if (!watermark) continue;
    // The watermark syncs a descriptor of its own, beside the appends, so
    // writers go on while the data sync runs.
    if (auto synced = watermark->sync_written(); !synced) {
      const HandleLease lease = gate->acquire_shared_unqueued();
      if (auto db = lookup(name)) mark_database_failed(*gate->read_database(*db));
      failures.emplace_back(name, std::move(synced.error()));
    }
  }
  return failures;
}

std::vector<std::pair<std::string, EngineError>> DatabaseManager::collect_finished_flushes() {
  std::vector<std::pair<std::string, EngineError>> failures;
  for (const std::string& name : list_databases()) {
    const std::shared_ptr<DatabaseHandle> gate = handle(name);
    const HandleLease lease = gate->acquire_shared_unqueued();
    auto db = lookup(name);
    if (!db) continue;  // dropped since the listing
    // The cheap look first, so an idle sweep never takes the write side.
    if (!paged_flush_waiting(*gate->read_database(*db))) continue;
    if (auto collected = collect_paged_flush(*gate->write_database(*db)); !collected) {
      failures.emplace_back(name, std::move(collected.error()));
    }
  }
  return failures;
}

PeriodicThread PeriodicThread::every(std::chrono::nanoseconds interval, std::function<void()> pass) {
  PeriodicThread t;
  t.control_ = std::make_shared<Control>();
  t.thread_ = std::thread([control = t.control_, interval, pass = std::move(pass)] {
    const auto stopped = [&] { return control->stop.load(std::memory_order_acquire); };
    while (!stopped()) {
      if (interval.count() > 0) {
        std::unique_lock lock(control->mu);
        control->wake.wait_for(lock, interval, stopped);
      }
      if (stopped()) return;
      pass();
    }
  });
  return t;
}

PeriodicThread DatabaseManager::start_sync_thread(const std::shared_ptr<DatabaseManager>& manager,
                                                  std::chrono::nanoseconds interval) {
  return PeriodicThread::every(interval, [manager] {
    for (const auto& [name, error] : manager->sync_commit_logs()) {
      manager->services_.log(ManagerLog::Level::Error, "periodic commit-log sync failed",
                             {{"database", name}, {"error.message", error.to_string()}});
    }
  });
}

PeriodicThread DatabaseManager::start_flush_collector(const std::shared_ptr<DatabaseManager>& manager,
                                                      std::chrono::nanoseconds interval) {
  return PeriodicThread::every(interval, [manager] {
    for (const auto& [name, error] : manager->collect_finished_flushes()) {
      manager->services_.log(ManagerLog::Level::Error, "collecting a background flush failed",
                             {{"database", name}, {"error.message", error.to_string()}});
    }
  });
}

}  // namespace qdb
