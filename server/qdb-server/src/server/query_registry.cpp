/*
 * Keeps one map entry per running statement and turns those entries into the rows of the listing
 * and the termination. Registering issues an id, stores the entry and hands back a guard;
 * releasing or dropping that guard takes the entry out again. Lookups and snapshots return copies
 * made under the lock, and the row builders and cancellation work on those copies. A copy shares
 * the statement's control with its entry, so cancelling through it reaches the running statement.
 */
#include "server/query_registry.h"

#include <fmt/format.h>

#include "text/unicode.h"
#include "util/clock.h"

namespace qdb::server {

QueryGuard& QueryGuard::operator=(QueryGuard&& o) noexcept {
  if (this != &o) {
    // Assigning over a live guard must first remove that guard's own entry, or the entry would
    // stay listed with nothing left to remove it.
    release();
    registry_ = std::move(o.registry_);
    id_ = o.id_;
  }
  return *this;
}

void QueryGuard::release() {
  // Moving the pointer out makes a second release a no-op, and the local share keeps the registry
  // alive through unregister even if this guard held the last one.
  if (auto r = std::move(registry_)) r->unregister(id_);
  registry_.reset();
}

QueryGuard QueryRegistry::register_query(std::string_view connection_id, std::string_view user,
                                         std::string_view database, std::string_view query,
                                         std::shared_ptr<QueryControl> control) {
  const std::uint64_t id = issued_.fetch_add(1, std::memory_order_relaxed) + 1;
  RunningQuery entry{std::string(connection_id), std::string(user), std::string(database), std::string(query),
                     Clock::system().mono_nanos(), std::move(control), id};
  entries_.with([&](auto& m) { m.insert_or_assign(id, std::move(entry)); });
  // The registry must itself be owned by a shared_ptr, otherwise shared_from_this throws.
  return QueryGuard(shared_from_this(), id);
}

void QueryRegistry::unregister(std::uint64_t id) {
  // The entry (and its share of the control) goes outside the lock.
  RunningQuery gone;
  entries_.with([&](auto& m) {
    if (auto it = m.find(id); it != m.end()) {
      gone = std::move(it->second);
      m.erase(it);
    }
  });
}

namespace {

std::optional<std::uint64_t> parse_query_id(std::string_view text) {
  text = trim_white_space(text);
  constexpr std::string_view kPrefix = "query-";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // 18446744073709551615 is accepted; one more overflows 64 bits and is refused instead of
    // wrapping onto another id.
    if (__builtin_mul_overflow(n, 10u, &n) || __builtin_add_overflow(n, static_cast<unsigned>(c - '0'), &n)) {
      return std::nullopt;
    }
  }
  return n;
}

}  // namespace

std::optional<RunningQuery> QueryRegistry::lookup(std::string_view id_text) const {
  const auto id = parse_query_id(id_text);
  if (!id) return std::nullopt;
  return entries_.with([&](const auto& m) -> std::optional<RunningQuery> {
    const auto it = m.find(*id);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

std::vector<RunningQuery> QueryRegistry::snapshot() const {
  return entries_.with([](const auto& m) {
    std::vector<RunningQuery> out;
    out.reserve(m.size());
    for (const auto& [id, e] : m) out.push_back(e);
    return out;
  });
}

void QueryRegistry::cancel_all() {
  for (const RunningQuery& q : snapshot()) {
    if (q.control) q.control->cancel();
  }
}

std::vector<std::vector<Value>> list_query_rows(const std::vector<RunningQuery>& entries, const QueryCaller& caller,
                                                std::uint64_t now) {
  std::vector<std::vector<Value>> rows;
  for (const RunningQuery& e : entries) {
    if (!caller.may_see_all && e.user != caller.user) continue;
    // When started is not before now the unsigned difference could wrap, so it counts as 0;
    // 2'500'000 ns gives 2 ms.
    const std::uint64_t elapsed_ms = now > e.started ? (now - e.started) / 1'000'000 : 0;
    rows.push_back({Value::string(fmt::format("query-{}", e.id)), Value::string(e.user), Value::string(e.database),
                    Value::string(e.query),
                    Value::integer(static_cast<std::int64_t>(std::min<std::uint64_t>(elapsed_ms, INT64_MAX))),
                    Value::string(e.connection_id)});
  }
  return rows;
}

std::vector<std::vector<Value>> kill_query_rows(const QueryRegistry& registry, const std::vector<std::string>& ids,
                                                const QueryCaller& caller) {
  std::vector<std::vector<Value>> rows;
  rows.reserve(ids.size());
  for (const std::string& id : ids) {
    // A statement the caller may not reach gets the same answer as an unknown id, so its existence
    // is not revealed.
    std::string_view message = "No Query found with this id";
    if (auto e = registry.lookup(id); e && (caller.may_see_all || e->user == caller.user)) {
      if (e->control) e->control->cancel();
      message = "Query found";
    }
    rows.push_back({Value::string(id), Value::string(caller.user), Value::string(message)});
  }
  return rows;
}

}  // namespace qdb::server
