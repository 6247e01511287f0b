// query_registry.h: the server's table of running statements, one entry per
// statement handed to the engine, in id order. Shared by every session of a
// server; the mutex is held only while the map is copied or changed.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "query/control/query_control.h"
#include "util/mutex.h"

namespace qdb::server {

struct RunningQuery {
  std::string connection_id;
  std::string user;
  std::string database;
  std::string query;
  std::uint64_t started = 0;  // monotonic nanoseconds
  std::shared_ptr<QueryControl> control;
  std::uint64_t id = 0;  // shown as "query-{}"
};

class QueryRegistry {
 public:
  // Entries now registered (statements executing or waiting on a lock).
  std::uint64_t size() const {
    return entries_.with([](const auto& m) { return static_cast<std::uint64_t>(m.size()); });
  }

 private:
  std::atomic<std::uint64_t> issued_{0};
  Mutex<std::map<std::uint64_t, RunningQuery>> entries_;
};

}  // namespace qdb::server
