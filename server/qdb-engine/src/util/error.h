// error.h: EngineError, the failure that every engine operation returns up its
// call chain, and Result<T>, the value-or-error that carries it.
// Errors are plain values: copyable, comparable, safe to pass between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace qdb {

enum class StreamErrorKind : std::uint8_t { Disabled, CursorExpired, EpochMismatch, InvalidCursor };

enum class SubscriptionErrorKind : std::uint8_t {
  NotFound,
  AlreadyExists,
  Expired,
  ResetRequired,
  Paused,
  InvalidSelector,
};

class EngineError {
 public:
  enum class Kind : std::uint8_t {
    Io,
    NodeNotFound,
    RelNotFound,
    DatabaseNotFound,
    DatabaseExists,
    Unauthorized,
    Forbidden,
    Parse,
    Query,
    Corrupt,
    Constraint,
    Timeout,
    Terminated,
    Stream,
    Subscription,
    ReadOnly,
    SnapshotTooOld,
    // A broken invariant of the engine itself: a fault of this program,
    // never of its input or its files.
    Internal,
  };

  // An error number reported by the operating system.
  static EngineError io_errno(int err);
  // The same, naming the file or directory it happened on.
  static EngineError io_errno(int err, std::string_view path);
  // An I/O failure with a description of its own (short read, bad path...).
  static EngineError io(std::string description);
  static EngineError node_not_found(std::uint64_t id);
  static EngineError rel_not_found(std::uint64_t id);
  static EngineError database_not_found(std::string name);
  static EngineError database_exists(std::string name);
  static EngineError unauthorized(std::string message);
  static EngineError forbidden(std::string message);
  static EngineError parse(std::string message);
  static EngineError query(std::string message);
  static EngineError corrupt(std::string message);
  static EngineError constraint(std::string message);
  static EngineError timeout(std::uint64_t seconds, std::uint32_t nanos);
  static EngineError terminated();
  static EngineError stream(StreamErrorKind kind, std::string message);
  static EngineError subscription(SubscriptionErrorKind kind, std::string message);
  static EngineError read_only(std::string message);
  static EngineError snapshot_too_old(std::string message);
  static EngineError internal(std::string message);

  Kind kind() const { return kind_; }
  // The payload text: the message, the database name, or an I/O description.
  const std::string& text() const { return text_; }
  // The operating system's error number of an Io error, 0 for any other.
  int os_error() const { return kind_ == Kind::Io ? os_error_ : 0; }
  // The id of NodeNotFound and RelNotFound, the whole seconds of Timeout.
  std::uint64_t number() const { return number_; }
  std::uint32_t timeout_nanos() const { return nanos_; }
  StreamErrorKind stream_kind() const { return static_cast<StreamErrorKind>(sub_kind_); }
  SubscriptionErrorKind subscription_kind() const {
    return static_cast<SubscriptionErrorKind>(sub_kind_);
  }

  // The display form: what clients finally read.
  std::string to_string() const;
  // The developer rendering: variant name and payload.
  std::string debug_string() const;

  bool operator==(const EngineError&) const = default;

 private:
  EngineError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::uint8_t sub_kind_ = 0;
  std::uint32_t nanos_ = 0;
  int os_error_ = 0;
  std::uint64_t number_ = 0;
  std::string text_;
};

const char* kind_name(EngineError::Kind kind);
const char* kind_name(StreamErrorKind kind);
const char* kind_name(SubscriptionErrorKind kind);

template <class T = void>
class [[nodiscard]] Result : public std::expected<T, EngineError> {
 public:
  using std::expected<T, EngineError>::expected;
  Result(std::expected<T, EngineError> e) : std::expected<T, EngineError>(std::move(e)) {}
};

using Unexpected = std::unexpected<EngineError>;

// Early return of the error of a Result; yields its value otherwise.
#define QDB_TRY(e)                                                   \
  ({                                                                 \
    auto r_ = (e);                                                   \
    if (!r_) return ::qdb::Unexpected(std::move(r_.error()));        \
    *std::move(r_);                                                  \
  })

// Formatting shorthands for the kinds that carry a message.
template <class... A>
EngineError corrupt(fmt::format_string<A...> f, A&&... a) {
  return EngineError::corrupt(fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
EngineError query_error(fmt::format_string<A...> f, A&&... a) {
  return EngineError::query(fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
EngineError parse_error(fmt::format_string<A...> f, A&&... a) {
  return EngineError::parse(fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
EngineError internal_error(fmt::format_string<A...> f, A&&... a) {
  return EngineError::internal(fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
EngineError constraint_error(fmt::format_string<A...> f, A&&... a) {
  return EngineError::constraint(fmt::format(f, std::forward<A>(a)...));
}

}  // namespace qdb

template <>
struct fmt::formatter<qdb::EngineError> : fmt::formatter<std::string> {
  auto format(const qdb::EngineError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.to_string(), ctx);
  }
};
