// io.h: the I/O error of the wire layer. The session loop tells its kinds
// apart: the peer went away (end of input), a read waited past its deadline
// (timed out), the peer sent what cannot be read (invalid data), it asked
// for what is not spoken (unsupported), a whole message was read but refused
// because the memory it needs is not to be had (refused: the stream is still
// in step, the next message can be read), or the system failed (other).
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace qdb::bolt {

enum class IoErrorKind : std::uint8_t { InvalidData, Unsupported, UnexpectedEof, TimedOut, Other, Refused };

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;
  // For invalid data: where in the input the fault lies, for the peer's
  // answer ("at byte 5 of a message of 12 bytes ..."); empty when unknown.
  std::string context;

  static IoError invalid_data(std::string m, std::string context = {}) {
    return {IoErrorKind::InvalidData, std::move(m), std::move(context)};
  }
  static IoError unsupported(std::string m) { return {IoErrorKind::Unsupported, std::move(m), {}}; }
  static IoError eof(std::string m = "failed to fill whole buffer") {
    return {IoErrorKind::UnexpectedEof, std::move(m), {}};
  }
  static IoError timed_out(std::string m = "timed out waiting for the peer") {
    return {IoErrorKind::TimedOut, std::move(m), {}};
  }
  static IoError other(std::string m) { return {IoErrorKind::Other, std::move(m), {}}; }
  static IoError refused(std::string m) { return {IoErrorKind::Refused, std::move(m), {}}; }
  // The system's text for an error number: "Connection reset by peer (os error 104)".
  static IoError from_errno(int err);
};

template <class T = void>
using IoResult = std::expected<T, IoError>;

}  // namespace qdb::bolt
