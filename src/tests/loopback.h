// loopback.h: a listening socket on 127.0.0.1 at a port the kernel picks,
// for tests that play a peer, hold a port or need one nothing answers on.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace qdb::app::test {

struct LoopbackListener {
  int fd = -1;  // -1 when the socket could not be made to listen
  std::uint16_t port = 0;
};

inline LoopbackListener listen_on_loopback(int backlog = 4) {
  LoopbackListener out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return out;
  }
  out.fd = fd;
  out.port = ntohs(a.sin_port);
  return out;
}

}  // namespace qdb::app::test
