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

DurabilityWatermark::DurabilityWatermark(std::shared_ptr<File> sync_file, std::uint64_t lsn)
    : state_(State{std::nullopt, std::move(sync_file), lsn, lsn, false}) {}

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
  });
  cv_.notify_all();
}

Result<> DurabilityWatermark::make_durable(std::uint64_t lsn) {
  auto s = state_.lock();
  while (!s->sync_error) {
    if (s->durable_lsn >= lsn) return {};
    if (lsn > s->written_lsn) {
      return Unexpected(query_error("durability requested for LSN {} beyond the last written LSN {}", lsn,
                                    s->written_lsn));
    }
    if (s->sync_running) {
      s.wait(cv_, [](const State& st) { return !st.sync_running; });
      continue;
    }
    s->sync_running = true;
    const std::uint64_t target = s->written_lsn;
    std::shared_ptr<File> file = s->sync_file;
    // The sync runs unlocked: the waiters it covers queue behind it.
    Result<> synced = s.unlocked([&]() -> Result<> {
      Result<> r = file ? file->data_sync() : Result<>(Unexpected(EngineError::io("commit log has no sync file")));
      file.reset();
      return r;
    });
    s->sync_running = false;
    if (!synced) {
      if (!s->sync_error) s->sync_error = synced.error().text();
    } else {
      s->durable_lsn = std::max(s->durable_lsn, target);
    }
    cv_.notify_all();
  }
  return Unexpected(sync_failed_error(*s->sync_error));
}

Result<> DurabilityWatermark::sync_written() { return make_durable(written_lsn()); }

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
