/*
 * Buffers input above read_raw, which each kind of stream supplies. The bytes of buf_ from pos_ on
 * are read but not yet taken; readers use them up before fill asks for more. The end of input is 0
 * from read_raw, an UnexpectedEof error from fill and 0 again from read_some.
 */
#include "listener/stream.h"

#include "util/clock.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qdb::listener {

namespace {
// The most one fill asks for, and the size from which read_exact bypasses the buffer.
constexpr std::size_t kReadBuffer = 16384;
}

std::uint64_t mono_now() { return Clock::system().mono_nanos(); }

IoResult<> ByteStream::wait_ready(bool for_write) const {
  for (;;) {
    // A timeout of -1 lets poll wait without limit when no deadline is set.
    int timeout_ms = -1;
    if (deadline_) {
      const auto now = mono_now();
      if (now >= *deadline_) return std::unexpected(IoError::timed_out());
      // Rounded up, so a wait never ends just before its deadline.
      timeout_ms = static_cast<int>(std::min<std::uint64_t>((*deadline_ - now + 999'999) / 1'000'000, 1u << 30));
    }
    pollfd p{fd_, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    const int r = ::poll(&p, 1, timeout_ms);
    // An error or hang-up on the socket also counts as ready; the read or write that follows
    // reports it.
    if (r > 0) return {};
    if (r == 0) {
      if (!deadline_ || mono_now() >= *deadline_) return std::unexpected(IoError::timed_out());
      // The timeout is capped at 2^30 ms, about 12 days, to fit an int, so poll may end before a
      // distant deadline; the loop then waits on.
      continue;
    }
    if (errno == EINTR) continue;
    return std::unexpected(IoError::from_errno(errno));
  }
}

IoResult<> ByteStream::fill() {
  // Rewinding once everything is taken keeps used bytes from piling up in the buffer.
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  const std::size_t have = buf_.size();
  // The space is read into, not cleared first: a fill per message would
  // otherwise write 16 KiB for the few bytes a small request holds.
  IoResult<std::size_t> n = 0;
  buf_.resize_and_overwrite(have + kReadBuffer, [&](char* p, std::size_t) {
    n = read_raw(p + have, kReadBuffer);
    // On an error or end of input the length falls back to what was there before, so no unwritten
    // bytes are exposed.
    return have + (n ? *n : 0);
  });
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n == 0) return std::unexpected(IoError::eof());
  return {};
}

IoResult<std::size_t> ByteStream::read_some(void* buf, std::size_t n) {
  // Here 0 does not mean the end of input: nothing was asked for, and the layer below is not
  // touched.
  if (n == 0) return 0;
  if (pos_ == buf_.size()) {
    if (auto r = fill(); !r) {
      if (r.error().kind == bolt::IoErrorKind::UnexpectedEof) return 0;
      return std::unexpected(std::move(r.error()));
    }
  }
  const std::size_t take = std::min(n, buf_.size() - pos_);
  std::memcpy(buf, buf_.data() + pos_, take);
  pos_ += take;
  return take;
}

IoResult<> ByteStream::await_input() {
  if (pos_ < buf_.size()) return {};
  return fill();
}

IoResult<> ByteStream::read_exact(void* buf, std::size_t n) {
  auto* out = static_cast<char*>(buf);
  while (n > 0) {
    if (pos_ < buf_.size()) {
      const std::size_t take = std::min(n, buf_.size() - pos_);
      std::memcpy(out, buf_.data() + pos_, take);
      pos_ += take;
      out += take;
      n -= take;
      continue;
    }
    // The buffer is empty here. With 100 bytes buffered and 40000 wanted, the 100 are copied and
    // 39900 are requested directly; once less than 16384 remains, fill takes over and may read
    // ahead into the next message.
    if (n >= kReadBuffer) {
      // Large payloads go straight to their destination.
      auto r = read_raw(out, n);
      if (!r) return std::unexpected(std::move(r.error()));
      if (*r == 0) return std::unexpected(IoError::eof());
      out += *r;
      n -= *r;
      continue;
    }
    if (auto r = fill(); !r) return r;
  }
  return {};
}

void ByteStream::unread(std::string_view bytes) {
  // Inserted at pos_, not at the front: bytes before it are already taken and would hide these.
  buf_.insert(pos_, bytes);
}

IoResult<std::size_t> PlainStream::read_raw(void* buf, std::size_t n) {
  for (;;) {
    // Without a deadline the blocking recv does the waiting itself.
    if (deadline()) {
      if (auto w = wait_ready(false); !w) return std::unexpected(std::move(w.error()));
    }
    const ssize_t r = ::recv(fd(), buf, n, 0);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    return std::unexpected(IoError::from_errno(errno));
  }
}

IoResult<> PlainStream::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, so the rest goes round again. The deadline is not
    // consulted for writes.
    const ssize_t r = ::send(fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (r > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(r));
      continue;
    }
    if (r == 0) return std::unexpected(IoError::other("failed to write whole buffer"));
    if (errno == EINTR) continue;
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

}  // namespace qdb::listener
