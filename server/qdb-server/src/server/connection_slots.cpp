/*
 * Decides which connections may hold a slot and which users may sign in on them. A holder moves
 * from Waiting through SigningIn to SignedIn, and only a signed-in one counts towards its user and
 * the non-administrator total. Those counts must change together with the holder's stage, so
 * sign-in, sign-out and release all undo them through sign_out_locked.
 */
#include "server/connection_slots.h"

#include <algorithm>

#include <fmt/format.h>

namespace qdb::server {

SlotLimits SlotLimits::from_settings(const ServerSettings& s) {
  SlotLimits l;
  l.max_connections = s.max_connections;
  // At most half can be reserved: 8 of 10 becomes 5.
  l.admin_reserved = std::min(s.admin_reserved_connections, s.max_connections / 2);
  l.per_user = s.max_connections_per_user.value_or(std::max<std::uint64_t>(s.max_connections / 4, 1));
  // Zero means no limit; without this line an unlimited server would still hold each user to 1.
  if (s.max_connections == 0 && !s.max_connections_per_user) l.per_user = 0;
  return l;
}

ConnectionSlots::Admission ConnectionSlots::admit(std::atomic<std::uint64_t>& next_id) {
  Admission a;
  table_.with([&](Table& t) {
    const std::uint64_t max = limits_.max_connections;
    if (max != 0 && t.holders.size() >= max) {
      // A full table gives up a holder that has not begun to sign in. It has no user counts to
      // undo, so erasing it is enough. With none, both fields stay empty and no id is used up.
      const auto silent = std::find_if(t.holders.begin(), t.holders.end(),
                                       [](const auto& h) { return h.second.stage == Stage::Waiting; });
      if (silent == t.holders.end()) return;
      a.displaced = silent->first;
      t.holders.erase(silent);
    }
    a.id = next_id.fetch_add(1, std::memory_order_relaxed);
    t.holders.emplace(*a.id, Holder{});
    gauge_.store(t.holders.size(), std::memory_order_release);
  });
  return a;
}

bool ConnectionSlots::signing_in(std::uint64_t id) {
  return table_.with([&](Table& t) {
    const auto it = t.holders.find(id);
    if (it == t.holders.end()) return false;
    // Leaving Waiting keeps the slot from being displaced. A signed-in holder keeps its stage, and
    // with it its counts.
    if (it->second.stage == Stage::Waiting) it->second.stage = Stage::SigningIn;
    return true;
  });
}

std::optional<std::string> ConnectionSlots::sign_in(std::uint64_t id, const std::string& user, bool admin) {
  return table_.with([&](Table& t) -> std::optional<std::string> {
    const auto it = t.holders.find(id);
    if (it == t.holders.end()) return std::string("the connection's slot was given to another connection");
    Holder& h = it->second;
    // The old sign-in is undone first, so a user at a limit of 2 can sign in again on one of the
    // two. A refusal therefore leaves the connection signed out, but still holding its slot.
    sign_out_locked(t, h);
    std::uint64_t& mine = t.per_user[user];
    if (limits_.per_user != 0 && mine >= limits_.per_user) {
      if (mine == 0) t.per_user.erase(user);
      return fmt::format("user '{}' already holds {} connections, the most one user may hold "
                         "(QDB_MAX_CONNECTIONS_PER_USER)",
                         user, limits_.per_user);
    }
    const std::uint64_t general = limits_.max_connections - limits_.admin_reserved;
    // With 100 slots and 10 reserved, the 91st non-administrator is refused.
    if (!admin && limits_.max_connections != 0 && t.signed_in_others >= general) {
      // The lookup above created an entry for a new user; a refusal removes it again.
      if (mine == 0) t.per_user.erase(user);
      return fmt::format("the last {} of {} connections are reserved for administrators "
                         "(QDB_ADMIN_RESERVED_CONNECTIONS)",
                         limits_.admin_reserved, limits_.max_connections);
    }
    ++mine;
    if (!admin) ++t.signed_in_others;
    h.stage = Stage::SignedIn;
    h.user = user;
    h.admin = admin;
    return std::nullopt;
  });
}

void ConnectionSlots::sign_out_locked(Table& t, Holder& h) {
  // Makes a second sign-out harmless.
  if (h.stage != Stage::SignedIn) return;
  const auto it = t.per_user.find(h.user);
  if (it != t.per_user.end() && --it->second == 0) t.per_user.erase(it);
  if (!h.admin) --t.signed_in_others;
  h = Holder{};
}

void ConnectionSlots::signed_out(std::uint64_t id) {
  table_.with([&](Table& t) {
    const auto it = t.holders.find(id);
    if (it != t.holders.end()) sign_out_locked(t, it->second);
  });
}

void ConnectionSlots::release(std::uint64_t id) {
  table_.with([&](Table& t) {
    const auto it = t.holders.find(id);
    // A displaced connection has no holder left, so its release changes nothing.
    if (it == t.holders.end()) return;
    sign_out_locked(t, it->second);
    t.holders.erase(it);
    gauge_.store(t.holders.size(), std::memory_order_release);
  });
}

std::uint64_t ConnectionSlots::held() {
  return table_.with([](Table& t) { return static_cast<std::uint64_t>(t.holders.size()); });
}

std::uint64_t ConnectionSlots::held_by(std::string_view user) {
  return table_.with([&](Table& t) {
    const auto it = t.per_user.find(std::string(user));
    return it == t.per_user.end() ? 0 : it->second;
  });
}

}  // namespace qdb::server
