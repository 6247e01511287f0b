/*
 * Turns an errno into an IoError; EAGAIN and EWOULDBLOCK, which an expired socket timeout reports,
 * become TimedOut.
 */
#include "bolt/io.h"

#include <cerrno>
#include <cstring>

namespace qdb::bolt {

IoError IoError::from_errno(int err) {
  const bool timed_out = err == EAGAIN || err == EWOULDBLOCK;
  return {timed_out ? IoErrorKind::TimedOut : IoErrorKind::Other,
          std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")", {}};
}

}  // namespace qdb::bolt
