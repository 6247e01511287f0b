// connection_slots.h: ConnectionSlots, who holds the connection slots of a
// running server. Every admitted connection holds one from accept to its
// release, against `max_connections`; a signed-in one also counts against
// its user's cap; and the last `admin_reserved` slots are kept for
// administrators: once the others are signed in, only an administrator's
// sign-in succeeds. A connection that has not begun to sign in (it has not
// sent its credentials yet) holds its slot only until the server is full and
// another connection arrives: the oldest such connection is displaced then,
// so silent sockets can never keep anyone out, the reserve included.
//
// Thread-safe: one mutex over the table, held for its updates only; the
// active-connections gauge is kept equal to the slots held.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/settings.h"
#include "util/mutex.h"

namespace qdb::server {

struct SlotLimits {
  std::uint64_t max_connections = 1024;  // 0 = no limit
  std::uint64_t admin_reserved = 4;      // at most half of max_connections
  std::uint64_t per_user = 256;          // signed-in connections of one user; 0 = no cap

  // The settings' values: the per-user cap by default a quarter of
  // max_connections (at least 1), the reserve held to half of it.
  static SlotLimits from_settings(const ServerSettings& s);
};

class ConnectionSlots {
 public:
  explicit ConnectionSlots(std::atomic<std::uint64_t>& active_gauge) : gauge_(active_gauge) {}
  ConnectionSlots(const ConnectionSlots&) = delete;
  ConnectionSlots& operator=(const ConnectionSlots&) = delete;

  // Before the server accepts anything.
  void configure(const SlotLimits& limits) { limits_ = limits; }
  const SlotLimits& limits() const { return limits_; }

  struct Admission {
    std::optional<std::uint64_t> id;         // none: refused, the server is full
    std::optional<std::uint64_t> displaced;  // the connection whose slot it took, to be shut down
  };
  // A slot for a new connection, which takes the next id from `next_id`
  // only when admitted.
  Admission admit(std::atomic<std::uint64_t>& next_id);
  // The connection has its credentials in hand and can no longer be
  // displaced. False when it was displaced already.
  bool signing_in(std::uint64_t id);
  // After its password was accepted: none when the user may hold one more
  // connection, else the refusal's message (the connection must end).
  std::optional<std::string> sign_in(std::uint64_t id, const std::string& user, bool admin);
  // LOGOFF: the connection waits for a sign-in again.
  void signed_out(std::uint64_t id);
  // The connection has ended; a displaced one had given its slot up already.
  void release(std::uint64_t id);

  std::uint64_t held();
  // Signed-in connections of the user.
  std::uint64_t held_by(std::string_view user);

 private:
  enum class Stage : std::uint8_t { Waiting, SigningIn, SignedIn };
  struct Holder {
    Stage stage = Stage::Waiting;
    std::string user;  // when signed in
    bool admin = false;
  };
  struct Table {
    std::map<std::uint64_t, Holder> holders;  // by id: the oldest first
    std::unordered_map<std::string, std::uint64_t> per_user;
    std::uint64_t signed_in_others = 0;  // signed in, not as administrators
  };
  // Under the lock: the holder's sign-in given back.
  static void sign_out_locked(Table& t, Holder& h);

  std::atomic<std::uint64_t>& gauge_;
  SlotLimits limits_;
  Mutex<Table> table_;
};

}  // namespace qdb::server
