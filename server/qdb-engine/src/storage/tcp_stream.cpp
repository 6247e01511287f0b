/*
 * Opens TCP connections by host name and moves bytes over them on non-blocking sockets. connect
 * resolves the name and tries the addresses in the resolver's order until one answers; send_all
 * and receive try the socket call first and wait only when it would block. These waits all go
 * through wait_for, which polls in short slices so that keep_going can stop them. The stream owns
 * its descriptor and closes it when destroyed.
 */
#include "storage/tcp_stream.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace qdb {
namespace {

// Bounds how long a wait goes on before keep_going is asked again.
constexpr int kSliceMs = 100;

// Waits until the descriptor is ready for `events`: true when it is, a
// timeout after `timeout`, or what keep_going answers.
Result<> wait_for(int fd, short events, std::chrono::milliseconds timeout, const TcpStream::KeepGoing& keep_going) {
  // The deadline is checked only after a slice, so a wait can overrun: with a timeout of 250 ms,
  // idle polls end near 100, 200 and 300 ms, and the third gives ETIMEDOUT.
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (keep_going) QDB_TRY(keep_going());
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, kSliceMs);
    // Errors and hang-ups also make poll return above 0, so success here means only that the
    // caller's next socket call will not block.
    if (r > 0) return {};
    if (r < 0 && errno != EINTR) return Unexpected(EngineError::io_errno(errno));
    if (std::chrono::steady_clock::now() >= until) return Unexpected(EngineError::io_errno(ETIMEDOUT));
  }
}

std::optional<IpAddress> address_of(const addrinfo* a) {
  IpAddress ip;
  if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    std::memcpy(ip.bytes.data(), &in->sin_addr, 4);
    return ip;
  }
  if (a->ai_family == AF_INET6 && a->ai_addrlen >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), &in6->sin6_addr, 16);
    return ip;
  }
  return std::nullopt;
}

}  // namespace

Result<std::unique_ptr<TcpStream>> TcpStream::connect(const std::string& host, const std::string& port,
                                                      std::chrono::milliseconds timeout, const KeepGoing& keep_going,
                                                      const AddressCheck& admit) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Unexpected(EngineError::io(fmt::format("cannot resolve {}: {}", host, ::gai_strerror(rc))));
  }
  // Frees the resolver's list on every way out; the loop's pointers lie inside it.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> held(found, &::freeaddrinfo);
  EngineError last = EngineError::io(fmt::format("no address for {}", host));
  std::optional<EngineError> refused;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (admit) {
      // The address judged is the same one handed to connect below, with no second lookup between.
      const auto ip = address_of(a);
      // Neither IPv4 nor IPv6: nothing a check could judge.
      auto ok = ip ? admit(*ip) : Result<>(Unexpected(EngineError::io(fmt::format("no address for {}", host))));
      if (!ok) {
        if (!refused) refused = std::move(ok.error());
        continue;
      }
    }
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last = EngineError::io_errno(errno);
      continue;
    }
    // From here the stream owns the descriptor, so each continue below closes it.
    std::unique_ptr<TcpStream> stream(new TcpStream(fd));
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) return stream;
    if (errno != EINPROGRESS) {
      last = EngineError::io_errno(errno);
      continue;
    }
    if (auto w = wait_for(fd, POLLOUT, timeout, keep_going); !w) {
      // An error of another kind than Io, which keep_going may give, ends the whole attempt; an Io
      // error such as a timeout only moves on to the next address.
      if (w.error().kind() != EngineError::Kind::Io) return Unexpected(std::move(w.error()));
      last = std::move(w.error());
      continue;
    }
    // Writable means the attempt is over, not that it succeeded; SO_ERROR holds the outcome.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0) return stream;
    last = EngineError::io_errno(err);
  }
  // A refusal says more than the failure of another address: it is why
  // the host could not be reached as named.
  if (refused) return Unexpected(std::move(*refused));
  return Unexpected(std::move(last));
}

TcpStream::~TcpStream() {
  if (fd_ >= 0) ::close(fd_);
}

Result<> TcpStream::send_all(std::span<const std::uint8_t> bytes, std::chrono::milliseconds timeout,
                             const KeepGoing& keep_going) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE rather than give EPIPE.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Each wait starts a new timeout, so it limits a stall and not the whole send.
      QDB_TRY(wait_for(fd_, POLLOUT, timeout, keep_going));
      continue;
    }
    return Unexpected(EngineError::io_errno(n < 0 ? errno : EPIPE));
  }
  return {};
}

Result<std::size_t> TcpStream::receive(std::span<std::uint8_t> out, std::chrono::milliseconds timeout,
                                       const KeepGoing& keep_going) {
  for (;;) {
    const ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
    // For a non-empty buffer, 0 means the peer has ended its side.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Unexpected(EngineError::io_errno(errno));
    QDB_TRY(wait_for(fd_, POLLIN, timeout, keep_going));
  }
}

}  // namespace qdb
