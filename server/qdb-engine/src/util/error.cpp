/*
 * Builds engine errors and renders them as text. Each factory fixes the kind and fills just the
 * payload that kind uses: a text, an id, a time limit, an OS error number or a sub-kind byte; the
 * other fields keep their zero or empty defaults, so the defaulted equality compares cleanly. Both
 * renderers then switch on the kind to decide which fields to read, to_string for clients and
 * debug_string for developers, the latter taking variant names from the kind_name overloads. A
 * factory and its two renderings must therefore agree on where a payload lives.
 */
#include "util/error.h"

#include <cstring>

namespace qdb {

EngineError EngineError::io_errno(int err) {
  EngineError e(Kind::Io, {});
  e.os_error_ = err;
  char buf[256];
  // GNU strerror_r: thread-safe, may return a static string instead of buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  // On Linux, error 2 gives "No such file or directory (os error 2)".
  e.text_ = fmt::format("{} (os error {})", msg, err);
  return e;
}

EngineError EngineError::io_errno(int err, std::string_view path) {
  EngineError e = io_errno(err);
  // Only the text gains the path in front; the error number set by the first overload stays
  // available through os_error().
  e.text_ = fmt::format("{}: {}", path, e.text_);
  return e;
}

// The OS error number stays 0 here, which is how debug_string tells a described failure from one
// the system reported.
EngineError EngineError::io(std::string description) { return {Kind::Io, std::move(description)}; }

EngineError EngineError::node_not_found(std::uint64_t id) {
  EngineError e(Kind::NodeNotFound, {});
  // The id is kept as a number and turned into words only when rendered, so callers can read it
  // back through number().
  e.number_ = id;
  return e;
}

EngineError EngineError::rel_not_found(std::uint64_t id) {
  EngineError e(Kind::RelNotFound, {});
  e.number_ = id;
  return e;
}

EngineError EngineError::database_not_found(std::string name) {
  return {Kind::DatabaseNotFound, std::move(name)};
}
EngineError EngineError::database_exists(std::string name) {
  return {Kind::DatabaseExists, std::move(name)};
}
EngineError EngineError::unauthorized(std::string m) { return {Kind::Unauthorized, std::move(m)}; }
EngineError EngineError::forbidden(std::string m) { return {Kind::Forbidden, std::move(m)}; }
EngineError EngineError::parse(std::string m) { return {Kind::Parse, std::move(m)}; }
EngineError EngineError::query(std::string m) { return {Kind::Query, std::move(m)}; }
EngineError EngineError::corrupt(std::string m) { return {Kind::Corrupt, std::move(m)}; }
EngineError EngineError::constraint(std::string m) { return {Kind::Constraint, std::move(m)}; }
EngineError EngineError::read_only(std::string m) { return {Kind::ReadOnly, std::move(m)}; }
EngineError EngineError::snapshot_too_old(std::string m) {
  return {Kind::SnapshotTooOld, std::move(m)};
}
EngineError EngineError::internal(std::string m) { return {Kind::Internal, std::move(m)}; }

EngineError EngineError::timeout(std::uint64_t seconds, std::uint32_t nanos) {
  EngineError e(Kind::Timeout, {});
  e.number_ = seconds;
  // Expected to be the part below one second: debug_string prints it as nine decimal places after
  // the seconds.
  e.nanos_ = nanos;
  return e;
}

EngineError EngineError::terminated() { return {Kind::Terminated, {}}; }

EngineError EngineError::stream(StreamErrorKind kind, std::string message) {
  EngineError e(Kind::Stream, std::move(message));
  // Stream and subscription errors share this one byte, and only the main kind tells which enum it
  // belongs to. The accessors cast without checking, so look at kind() before calling
  // stream_kind() or subscription_kind().
  e.sub_kind_ = static_cast<std::uint8_t>(kind);
  return e;
}

EngineError EngineError::subscription(SubscriptionErrorKind kind, std::string message) {
  EngineError e(Kind::Subscription, std::move(message));
  e.sub_kind_ = static_cast<std::uint8_t>(kind);
  return e;
}

std::string EngineError::to_string() const {
  // No default label, so a compiler that checks enum switches can point out a kind added without
  // its message; the return after the switch covers values outside the enum.
  switch (kind_) {
    case Kind::Io: return "io error: " + text_;
    case Kind::NodeNotFound: return fmt::format("node {} not found", number_);
    case Kind::RelNotFound: return fmt::format("relationship {} not found", number_);
    case Kind::DatabaseNotFound: return fmt::format("database '{}' not found", text_);
    case Kind::DatabaseExists: return fmt::format("database '{}' already exists", text_);
    case Kind::Unauthorized: return "unauthorized: " + text_;
    case Kind::Forbidden: return "forbidden: " + text_;
    case Kind::Parse: return "parse error: " + text_;
    case Kind::Query: return "query error: " + text_;
    case Kind::Corrupt: return "corrupt data: " + text_;
    case Kind::Constraint: return "constraint violation: " + text_;
    // The nanoseconds are cut to whole milliseconds: 1 s and 500000000 ns read as 1500 ms, while
    // 999999 ns alone reads as 0 ms.
    case Kind::Timeout: {
      // 128 bits: no limit in seconds can overflow the product.
      const unsigned __int128 ms = static_cast<unsigned __int128>(number_) * 1000 + nanos_ / 1000000;
      return fmt::format("the statement exceeded its time limit of {} ms and was stopped", ms);
    }
    case Kind::Terminated: return "the statement was terminated";
    case Kind::Stream: return "change stream: " + text_;
    case Kind::Subscription: return "subscription: " + text_;
    case Kind::ReadOnly: return "read-only replica: " + text_;
    case Kind::SnapshotTooOld: return "snapshot too old: " + text_;
    case Kind::Internal: return "internal error: " + text_;
  }
  return "unknown error";
}

std::string EngineError::debug_string() const {
  switch (kind_) {
    case Kind::Io:
      // Doubled braces are how fmt prints a single one. The text already ends in the error number,
      // so code 2 shows up both in the code field and inside the message.
      return os_error_ != 0 ? fmt::format("Io(Os {{ code: {}, message: \"{}\" }})", os_error_, text_)
                            : fmt::format("Io(\"{}\")", text_);
    case Kind::NodeNotFound:
    case Kind::RelNotFound: return fmt::format("{}({})", kind_name(kind_), number_);
    // The zero padding keeps the fraction right: 1 s and 5000000 ns print as 1.005000000s, where
    // unpadded digits would read as 1.5 seconds.
    case Kind::Timeout: return fmt::format("Timeout({}.{:09}s)", number_, nanos_);
    case Kind::Terminated: return "Terminated";
    case Kind::Stream:
      return fmt::format("Stream({}, \"{}\")", kind_name(stream_kind()), text_);
    case Kind::Subscription:
      return fmt::format("Subscription({}, \"{}\")", kind_name(subscription_kind()), text_);
    // Takes the kinds whose whole payload is their text. A new kind that stores a number or
    // sub-kind needs its own case above, or that payload is left out.
    default: return fmt::format("{}(\"{}\")", kind_name(kind_), text_);
  }
}

// Returns string literals, so the pointer stays valid for the whole run and needs no freeing.
const char* kind_name(EngineError::Kind kind) {
  using K = EngineError::Kind;
  switch (kind) {
    case K::Io: return "Io";
    case K::NodeNotFound: return "NodeNotFound";
    case K::RelNotFound: return "RelNotFound";
    case K::DatabaseNotFound: return "DatabaseNotFound";
    case K::DatabaseExists: return "DatabaseExists";
    case K::Unauthorized: return "Unauthorized";
    case K::Forbidden: return "Forbidden";
    case K::Parse: return "Parse";
    case K::Query: return "Query";
    case K::Corrupt: return "Corrupt";
    case K::Constraint: return "Constraint";
    case K::Timeout: return "Timeout";
    case K::Terminated: return "Terminated";
    case K::Stream: return "Stream";
    case K::Subscription: return "Subscription";
    case K::ReadOnly: return "ReadOnly";
    case K::SnapshotTooOld: return "SnapshotTooOld";
    case K::Internal: return "Internal";
  }
  return "?";
}

const char* kind_name(StreamErrorKind kind) {
  switch (kind) {
    case StreamErrorKind::Disabled: return "Disabled";
    case StreamErrorKind::CursorExpired: return "CursorExpired";
    case StreamErrorKind::EpochMismatch: return "EpochMismatch";
    case StreamErrorKind::InvalidCursor: return "InvalidCursor";
  }
  // Reached when the byte fits no stream kind: a subscription's Paused is 4, past InvalidCursor at
  // 3. Lower values would pass for a stream kind, NotFound reading as Disabled.
  return "?";
}

const char* kind_name(SubscriptionErrorKind kind) {
  switch (kind) {
    case SubscriptionErrorKind::NotFound: return "NotFound";
    case SubscriptionErrorKind::AlreadyExists: return "AlreadyExists";
    case SubscriptionErrorKind::Expired: return "Expired";
    case SubscriptionErrorKind::ResetRequired: return "ResetRequired";
    case SubscriptionErrorKind::Paused: return "Paused";
    case SubscriptionErrorKind::InvalidSelector: return "InvalidSelector";
  }
  return "?";
}

}  // namespace qdb
