// stream.h: ByteStream, the byte pipe under a Bolt connection (a plain TCP
// socket or a TLS session over one), with a read buffer and an optional
// deadline that bounds every wait for input.
//
// One connection thread owns a stream; nothing here is shared. The stream
// does not own the socket descriptor (the connection entry closes it).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bolt/io.h"

namespace qdb::listener {

using bolt::IoError;
using bolt::IoResult;

// Monotonic nanoseconds of the system clock, the clock of every deadline here
// (and of statement controls).
std::uint64_t mono_now();

class ByteStream {
 public:
  explicit ByteStream(int fd) : fd_(fd) {}
  virtual ~ByteStream() = default;
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;

  int fd() const { return fd_; }

  // Every later wait for input ends at this monotonic instant with a
  // TimedOut error; none waits without limit.
  void set_deadline(std::optional<std::uint64_t> mono_nanos) { deadline_ = mono_nanos; }
  std::optional<std::uint64_t> deadline() const { return deadline_; }

  // Exactly n bytes; the end of input first is "failed to fill whole buffer".
  IoResult<> read_exact(void* buf, std::size_t n);
  // At least one byte, at most n; 0 at the end of input.
  IoResult<std::size_t> read_some(void* buf, std::size_t n);
  // Waits until input is buffered, taking none of it: a TimedOut error then
  // means no byte was read, so the stream is still between messages.
  IoResult<> await_input();
  // Puts bytes back in front of the input (bytes read ahead while the
  // connection was classified).
  void unread(std::string_view bytes);
  // Input already read from the layer below and not yet taken.
  std::size_t buffered() const { return buf_.size() - pos_; }
  std::string_view buffered_bytes() const { return std::string_view(buf_).substr(pos_); }
  // Takes n buffered bytes without copying them; n is at most buffered().
  void consume(std::size_t n) { pos_ += std::min(n, buffered()); }

  // The whole buffer, or the error.
  virtual IoResult<> write_all(std::string_view bytes) = 0;
  // Pushes out what the stream layer itself holds back.
  virtual IoResult<> flush() = 0;

 protected:
  // One read from the layer below into buf, waiting at most until the
  // deadline; 0 at the end of input.
  virtual IoResult<std::size_t> read_raw(void* buf, std::size_t n) = 0;
  // Waits until the descriptor is ready (POLLIN or POLLOUT) or the deadline
  // passes.
  IoResult<> wait_ready(bool for_write) const;

 private:
  IoResult<> fill();

  int fd_;
  std::optional<std::uint64_t> deadline_;
  std::string buf_;
  std::size_t pos_ = 0;
};

// Plain TCP: blocking socket, sends flagged so a closed peer raises no signal.
class PlainStream final : public ByteStream {
 public:
  explicit PlainStream(int fd) : ByteStream(fd) {}
  IoResult<> write_all(std::string_view bytes) override;
  IoResult<> flush() override { return {}; }

 protected:
  IoResult<std::size_t> read_raw(void* buf, std::size_t n) override;
};

}  // namespace qdb::listener
