// tcp_stream.h: TcpStream, a client TCP connection for the engine's one kind
// of outside read that is not a file: LOAD CSV over plain http://. Like the
// file layer it keeps the operating system's calls in storage/.
//
// The host name is resolved once and the connection goes to an address of
// that answer, so what a caller checked is what it reaches: `admit` sees
// each resolved address before it is connected to, and an address it
// refuses is skipped (no later lookup can swap another one in, as a DNS
// rebinding would between a check and a second resolution). Every wait is cut
// into short slices; between slices `keep_going` may stop the wait (a
// cancelled statement, an overall deadline), and a wait longer than its
// timeout fails with ETIMEDOUT. Descriptors are close-on-exec and never
// raise SIGPIPE. One thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "storage/ip_address.h"
#include "util/error.h"

namespace qdb {

class TcpStream {
 public:
  using KeepGoing = std::function<Result<>()>;
  using AddressCheck = std::function<Result<>(const IpAddress&)>;

  // When every resolved address is refused, the first refusal is the error.
  static Result<std::unique_ptr<TcpStream>> connect(const std::string& host, const std::string& port,
                                                    std::chrono::milliseconds timeout, const KeepGoing& keep_going,
                                                    const AddressCheck& admit = {});
  ~TcpStream();
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  Result<> send_all(std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout,
                    const KeepGoing& keep_going);
  // Some bytes, or 0 once the peer has closed its side.
  Result<std::size_t> receive(std::span<std::uint8_t> out, std::chrono::milliseconds timeout,
                              const KeepGoing& keep_going);

 private:
  explicit TcpStream(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace qdb
