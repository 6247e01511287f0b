#include "storage/durability.h"

#include <utility>

#include <fmt/format.h>

namespace qdb {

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

DurabilityWatermark::DurabilityWatermark(std::shared_ptr<File> sync_file, std::uint64_t lsn) {
  s_.sync_file = std::move(sync_file);
  s_.written_lsn = lsn;
  s_.durable_lsn = lsn;
}

std::uint64_t DurabilityWatermark::written_lsn() const {
  std::lock_guard lock(mu_);
  return s_.written_lsn;
}

std::uint64_t DurabilityWatermark::durable_lsn() const {
  std::lock_guard lock(mu_);
  return s_.durable_lsn;
}

std::optional<std::string> DurabilityWatermark::sync_error() const {
  std::lock_guard lock(mu_);
  return s_.sync_error;
}

Result<> DurabilityWatermark::check_healthy() const {
  std::lock_guard lock(mu_);
  if (s_.sync_error) return Unexpected(sync_failed_error(*s_.sync_error));
  return {};
}

void DurabilityWatermark::note_written(std::uint64_t lsn) {
  std::lock_guard lock(mu_);
  s_.written_lsn = std::max(s_.written_lsn, lsn);
}

void DurabilityWatermark::advance(std::uint64_t lsn) {
  {
    std::lock_guard lock(mu_);
    s_.written_lsn = std::max(s_.written_lsn, lsn);
    if (s_.durable_lsn >= lsn) return;
    s_.durable_lsn = lsn;
  }
  cv_.notify_all();
}

void DurabilityWatermark::replace_file(std::shared_ptr<File> file, std::uint64_t lsn) {
  std::shared_ptr<File> old;  // closed outside the lock
  {
    std::lock_guard lock(mu_);
    old = std::exchange(s_.sync_file, std::move(file));
    s_.written_lsn = std::max(s_.written_lsn, lsn);
    s_.durable_lsn = std::max(s_.durable_lsn, lsn);
  }
  cv_.notify_all();
}

void DurabilityWatermark::set_sync_error(std::string cause) {
  {
    std::lock_guard lock(mu_);
    if (!s_.sync_error) s_.sync_error = std::move(cause);
  }
  cv_.notify_all();
}

Result<> DurabilityWatermark::make_durable(std::uint64_t lsn) {
  std::unique_lock lock(mu_);
  while (!s_.sync_error) {
    if (s_.durable_lsn >= lsn) return {};
    if (lsn > s_.written_lsn) {
      return Unexpected(query_error("durability requested for LSN {} beyond the last written LSN {}", lsn,
                                    s_.written_lsn));
    }
    if (s_.sync_running) {
      cv_.wait(lock);
      continue;
    }
    s_.sync_running = true;
    const std::uint64_t target = s_.written_lsn;
    std::shared_ptr<File> file = s_.sync_file;
    lock.unlock();
    Result<> synced = file ? file->data_sync() : Result<>(Unexpected(EngineError::io("commit log has no sync file")));
    file.reset();
    lock.lock();
    s_.sync_running = false;
    if (!synced) {
      if (!s_.sync_error) s_.sync_error = synced.error().text();
    } else {
      s_.durable_lsn = std::max(s_.durable_lsn, target);
    }
    cv_.notify_all();
  }
  return Unexpected(sync_failed_error(*s_.sync_error));
}

Result<> DurabilityWatermark::sync_written() { return make_durable(written_lsn()); }

Result<bool> DurabilityWatermark::wait_for(std::uint64_t lsn, std::chrono::nanoseconds timeout) {
  // A timeout so long that the deadline would leave the clock's range waits
  // without one (the addition would overflow).
  const auto now = std::chrono::steady_clock::now();
  const auto room = std::chrono::steady_clock::time_point::max() - now;
  const auto done = [&] { return s_.durable_lsn >= lsn || s_.sync_error.has_value(); };
  std::unique_lock lock(mu_);
  if (timeout >= room) {
    cv_.wait(lock, done);
  } else {
    cv_.wait_until(lock, now + timeout, done);
  }
  if (s_.sync_error) return Unexpected(sync_failed_error(*s_.sync_error));
  return s_.durable_lsn >= lsn;
}

}  // namespace qdb
