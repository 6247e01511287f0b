// query_registry.h: the server's table of running statements, one entry per
// statement handed to the engine, in id order, with the rows of their
// listing and their termination. Shared by every session of a server; the
// mutex is held only while the map is copied or changed, never while rows
// are built.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/control/query_control.h"
#include "util/mutex.h"
#include "value/value.h"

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

class QueryRegistry;

// Removes its entry when dropped, whatever way the statement ended.
class QueryGuard {
 public:
  QueryGuard() = default;
  QueryGuard(std::shared_ptr<QueryRegistry> registry, std::uint64_t id) : registry_(std::move(registry)), id_(id) {}
  QueryGuard(QueryGuard&& o) noexcept : registry_(std::move(o.registry_)), id_(o.id_) {}
  QueryGuard& operator=(QueryGuard&& o) noexcept;
  ~QueryGuard() { release(); }
  void release();
  std::uint64_t id() const { return id_; }

 private:
  std::shared_ptr<QueryRegistry> registry_;
  std::uint64_t id_ = 0;
};

class QueryRegistry : public std::enable_shared_from_this<QueryRegistry> {
 public:
  // Ids are 1, 2, 3, ... for the life of the registry, never reused.
  QueryGuard register_query(std::string_view connection_id, std::string_view user, std::string_view database,
                            std::string_view query, std::shared_ptr<QueryControl> control);
  void unregister(std::uint64_t id);
  // The id text trimmed must be "query-" and a decimal number (an optional
  // "+" first) within 64 bits; a copy of its entry.
  std::optional<RunningQuery> lookup(std::string_view id_text) const;
  // Copies of every entry in id order.
  std::vector<RunningQuery> snapshot() const;
  // Entries now registered (statements executing or waiting on a lock).
  std::uint64_t size() const {
    return entries_.with([](const auto& m) { return static_cast<std::uint64_t>(m.size()); });
  }
  // Cancels every registered statement (the server is stopping).
  void cancel_all();

 private:
  std::atomic<std::uint64_t> issued_{0};
  Mutex<std::map<std::uint64_t, RunningQuery>> entries_;
};

// Who lists or stops: the session's user, and whether it may reach every
// user's statements (execute_admin on "system" for the procedure).
struct QueryCaller {
  std::string_view user;
  bool may_see_all = false;
};

// Columns queryId, username, database, query, elapsedTimeMillis,
// connectionId; one row per visible entry.
inline const std::vector<std::string> kListQueryColumns = {"queryId",  "username",          "database",
                                                           "query",    "elapsedTimeMillis", "connectionId"};
std::vector<std::vector<Value>> list_query_rows(const std::vector<RunningQuery>& entries, const QueryCaller& caller,
                                                std::uint64_t now_mono_nanos);
// Columns queryId, username, message; one row per id in the order given,
// cancelling each found statement the caller may stop.
inline const std::vector<std::string> kKillQueryColumns = {"queryId", "username", "message"};
std::vector<std::vector<Value>> kill_query_rows(const QueryRegistry& registry, const std::vector<std::string>& ids,
                                                const QueryCaller& caller);

}  // namespace qdb::server
