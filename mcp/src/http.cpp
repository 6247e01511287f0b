#include "http.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include <fmt/format.h>
#include <httplib.h>

#include "format.h"
#include "json_parse.h"
#include "log.h"
#include "protocol.h"
#include "text/unicode.h"
#include "tools.h"

namespace qdb::mcp {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kUnauthorizedText = "send your Quarvel DB user and password as HTTP Basic authentication";
// Requests served on one connection before it is closed, so one client
// cannot keep a worker forever by never going idle.
constexpr std::size_t kMaxRequestsPerConnection = 100;
// How long the slow parts of a wait sleep before looking at the stop flag.
constexpr int kPollSliceMs = 100;
// After a refusal that left a body unread, the rest is read and dropped for
// this long before the socket closes, so the client sees the answer rather
// than a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 4 * kMaxBodyBytes;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

void add_cors(HttpResponse& response, const std::optional<std::string>& origin) {
  if (!origin) return;
  response.headers.push_back({"Access-Control-Allow-Origin", *origin});
  response.headers.push_back({"Vary", "Origin"});
}

HttpResponse empty_response(int status) {
  HttpResponse r;
  r.status = status;
  return r;
}

// The steps after the origin check; the caller adds the CORS headers.
HttpResponse checked_request(const McpConfig& config, const McpHttpSettings&, const ListenInfo& listen,
                             HttpRequest& request, DocTable docs) {
  if (const auto host = find_header(request.headers, "Host"); host && !host_allowed(listen, *host)) {
    return text_response(403, "host not allowed");
  }
  const std::string_view target = request.target;
  if (target.substr(0, target.find('?')) != "/mcp") return text_response(404, "not found; the MCP endpoint is /mcp");
  if (request.method == "OPTIONS") {
    HttpResponse r = empty_response(204);
    r.headers = {{"Access-Control-Allow-Methods", "POST, OPTIONS"},
                 {"Access-Control-Allow-Headers", "Authorization, Content-Type, Accept, Mcp-Protocol-Version, Mcp-Session-Id"},
                 {"Access-Control-Max-Age", "600"}};
    return r;
  }
  if (request.method != "POST") {
    HttpResponse r = text_response(405, "use POST");
    r.headers.push_back({"Allow", "POST, OPTIONS"});
    return r;
  }
  if (const auto version = find_header(request.headers, "Mcp-Protocol-Version")) {
    bool known = false;
    for (std::string_view v : kProtocolVersions) known = known || *version == v;
    if (!known) return text_response(400, "unsupported Mcp-Protocol-Version");
  }
  const auto authorization = find_header(request.headers, "Authorization");
  const std::optional<BasicCredentials> credentials = authorization ? parse_basic_auth(*authorization) : std::nullopt;
  if (!credentials) return unauthorized_response();
  if (const auto type = find_header(request.headers, "Content-Type"); type && !is_json_content_type(*type)) {
    return text_response(415, "send application/json");
  }
  auto body = request.read_body ? request.read_body(kMaxBodyBytes + 1) : std::string();
  if (!body) return text_response(400, "could not read the request body");
  if (body->size() > kMaxBodyBytes) return text_response(413, "request body too large");

  // The depth is checked on the text, before the parser sees it: a deep
  // body must not reach any recursion on a worker's stack.
  const std::optional<Json> parsed = parse_json_within(*body, kMaxJsonDepth);
  if (!parsed) {
    return json_response(400, jsonrpc_error(nullptr, -32700, "the body is not valid JSON"));
  }
  RpcOutcome outcome = handle_jsonrpc(config, *credentials, *parsed, docs);
  switch (outcome.kind) {
    case RpcOutcome::Kind::Reply: return json_response(200, outcome.reply);
    case RpcOutcome::Kind::Accepted: return empty_response(202);
    case RpcOutcome::Kind::Unauthorized: break;
  }
  return unauthorized_response();
}

}  // namespace

std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const HttpHeader& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

// Only a JSON media type passes: a substring test would let a page send
// text/plain;x=json, which a browser posts cross-site without a preflight.
bool is_json_content_type(std::string_view value) {
  std::string type(trim_ows(value.substr(0, value.find(';'))));
  for (char& c : type) c = ascii_lower(c);
  if (type == "application/json") return true;
  const std::size_t slash = type.find('/');
  if (slash == std::string::npos || slash == 0 || !type.ends_with("+json") || type.size() - slash - 1 <= 5) return false;
  for (char c : type) {
    const bool token = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || std::string_view("!#$&-^_.+/").find(c) != std::string_view::npos;
    if (!token) return false;
  }
  return type.find('/', slash + 1) == std::string::npos;
}

std::optional<BasicCredentials> parse_basic_auth(std::string_view value) {
  value = trim_ows(value);
  const std::size_t space = value.find(' ');
  if (space == std::string_view::npos || !iequals(value.substr(0, space), "basic")) return std::nullopt;
  std::string_view code = trim_ows(value.substr(space + 1));
  while (!code.empty() && code.back() == '=') code.remove_suffix(1);
  std::string decoded;
  decoded.reserve(code.size() * 3 / 4 + 1);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : code) {
    const int d = base64_digit(c);
    if (d < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(d);
    count += 6;
    if (count >= 8) {
      count -= 8;
      decoded += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  if (!utf8_valid(decoded)) return std::nullopt;
  const std::size_t colon = decoded.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  return BasicCredentials{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

bool host_allowed(const ListenInfo& listen, std::string_view host) {
  if (!listen.loopback) return true;
  host = trim_ows(host);
  std::string_view name = host;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
  } else if (const std::size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
  }
  return iequals(name, "localhost") || name == "127.0.0.1" || name == "[::1]" ||
         (!listen.address.empty() && iequals(name, listen.address));
}

HttpResponse text_response(int status, std::string_view message) {
  HttpResponse r;
  r.status = status;
  r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  r.body = fmt::format("{}\n", message);
  return r;
}

HttpResponse json_response(int status, const Json& value) {
  HttpResponse r;
  r.status = status;
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = compact(value);
  return r;
}

HttpResponse unauthorized_response() {
  HttpResponse r = text_response(401, kUnauthorizedText);
  r.headers.push_back({"WWW-Authenticate", R"(Basic realm="Quarvel DB", charset="UTF-8")"});
  return r;
}

HttpResponse handle_http_request(const McpConfig& config, const McpHttpSettings& http, const ListenInfo& listen,
                                 HttpRequest& request, DocTable docs) {
  std::optional<std::string> origin;
  if (const auto o = find_header(request.headers, "Origin")) {
    bool allowed = false;
    for (const std::string& entry : http.allowed_origins) allowed = allowed || entry == "*" || entry == *o;
    if (!allowed) return text_response(403, "origin not allowed");
    origin = std::string(*o);
  }
  HttpResponse response;
  try {
    response = checked_request(config, http, listen, request, docs);
  } catch (const std::exception& e) {
    // Only memory exhaustion gets here; the worker answers and goes on.
    response = text_response(500, "the request could not be handled");
  }
  add_cors(response, origin);
  return response;
}

// ---------------------------------------------------------------------------
// The server: cpp-httplib parses requests and writes responses; its per-socket
// loop and its thread pool are replaced so that the limits above hold.

namespace {

// One accepted connection, read through a buffer with the request's
// deadline, the head cap and the stop flag; one per worker at a time.
class ConnStream final : public httplib::Stream {
 public:
  ConnStream(int fd, const std::atomic<bool>& stopping, const McpHttpSettings& http)
      : fd_(fd), stopping_(stopping), http_(http) {}

  // Waits for the first byte of the next request; false when the
  // connection stayed idle, closed or the server is stopping.
  bool wait_for_request() {
    if (at_ < end_) return true;
    const auto deadline = Clock::now() + http_.keep_alive_idle;
    return wait(POLLIN, deadline);
  }

  void begin_request() {
    deadline_ = Clock::now() + http_.request_deadline;
    head_bytes_ = 0;
    head_done_ = false;
    body_pending_ = false;
  }
  void end_head() { head_done_ = true; }
  void set_body_pending(bool pending) { body_pending_ = pending; }
  bool body_pending() const { return body_pending_; }
  const std::string& write_error() const { return write_error_; }

  // Reads and drops what the client still sends, for a bounded time.
  void linger() {
    ::shutdown(fd_, SHUT_WR);
    const auto until = Clock::now() + kLingerTime;
    std::size_t dropped = 0;
    char buf[4096];
    while (dropped < kLingerBytes && !stopping_.load(std::memory_order_relaxed) && wait(POLLIN, until)) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0 && !(n < 0 && errno == EINTR)) return;
      if (n > 0) dropped += static_cast<std::size_t>(n);
    }
  }

  bool is_readable() const override { return at_ < end_ || const_cast<ConnStream*>(this)->wait(POLLIN, deadline_); }
  bool is_writable() const override {
    return const_cast<ConnStream*>(this)->wait(POLLOUT, Clock::now() + kWriteDeadline, false);
  }

  ssize_t read(char* ptr, std::size_t size) override {
    if (size == 0) return 0;
    if (!head_done_) {
      // The head is read byte by byte; past the cap it is refused.
      if (head_bytes_ >= kMaxHeadBytes) return -1;
      size = std::min(size, kMaxHeadBytes - head_bytes_);
    }
    if (at_ == end_) {
      if (!wait(POLLIN, deadline_)) return -1;
      ssize_t n;
      do {
        n = ::recv(fd_, buffer_, sizeof buffer_, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      at_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(size, end_ - at_);
    std::memcpy(ptr, buffer_ + at_, n);
    at_ += n;
    if (!head_done_) head_bytes_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    const auto deadline = Clock::now() + kWriteDeadline;
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::send(fd_, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (wait(POLLOUT, deadline, false)) continue;
        write_error_ = "timed out sending the response";
        return -1;
      }
      write_error_ = n < 0 ? std::strerror(errno) : "connection closed";
      return -1;
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(false, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(true, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  // Polls in slices so that a stop is seen; false at the deadline, on stop
  // (when `honour_stop`) or when the socket fails.
  bool wait(short events, Clock::time_point deadline, bool honour_stop = true) {
    for (;;) {
      if (honour_stop && stopping_.load(std::memory_order_relaxed)) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, events, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kPollSliceMs)));
      if (r > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
      if (r < 0 && errno != EINTR) return false;
    }
  }

  void address_of(bool local, std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    const int r = local ? ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len)
                        : ::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    if (r != 0) return;
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&a), len, host, sizeof host, serv, sizeof serv,
                      NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
      ip = host;
      port = std::atoi(serv);
    }
  }

  int fd_;
  const std::atomic<bool>& stopping_;
  const McpHttpSettings& http_;
  char buffer_[4096];
  std::size_t at_ = 0, end_ = 0;
  Clock::time_point deadline_ = Clock::now();
  std::size_t head_bytes_ = 0;
  bool head_done_ = false;
  bool body_pending_ = false;
  std::string write_error_;
};

// The connection a worker is serving: httplib's handlers see only the
// request, and a connection is served by one thread from start to end.
thread_local ConnStream* t_conn = nullptr;
// Set while the accept thread closes a connection that found the queue full.
thread_local bool t_rejecting = false;

// The 16 workers and the connections waiting for them.
class WorkerQueue {
 public:
  // Throws std::system_error when a thread cannot be made (start turns it
  // into an error after stopping the ones already made).
  void start(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      threads_.emplace_back([this, i] {
        const std::string name = fmt::format("qdb-mcp-{}", i);
        pthread_setname_np(pthread_self(), name.c_str());
        run();
      });
    }
  }

  bool try_enqueue(std::function<void()>& job) {
    std::lock_guard lock(mu_);
    if (shutdown_ || jobs_.size() >= kAcceptQueueCap) return false;
    jobs_.push_back(std::move(job));
    cv_.notify_one();
    return true;
  }

  void shutdown_and_join() {
    {
      std::lock_guard lock(mu_);
      shutdown_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return shutdown_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool shutdown_ = false;                   // guarded by mu_
  std::vector<std::thread> threads_;
};

// What httplib's accept loop owns and deletes: a view of the queue that
// McpServer owns, so the workers are made (and their failure seen) in start.
class QueueRef final : public httplib::TaskQueue {
 public:
  explicit QueueRef(WorkerQueue& q) : q_(q) {}
  void enqueue(std::function<void()> fn) override {
    if (q_.try_enqueue(fn)) return;
    t_rejecting = true;
    fn();
    t_rejecting = false;
  }
  void shutdown() override { q_.shutdown_and_join(); }

 private:
  WorkerQueue& q_;
};

class HttpServer final : public httplib::Server {
 public:
  HttpServer(const std::atomic<bool>& stopping, SharedHttpSettings http) : stopping_(stopping), http_(std::move(http)) {}

  void adopt_socket(int fd) { svr_sock_ = fd; }

 private:
  bool process_and_close_socket(socket_t sock) override {
    if (t_rejecting) {
      static constexpr std::string_view kBusy =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 22\r\n"
          "Connection: close\r\n\r\nthe endpoint is busy.\n";
      (void)::send(sock, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(sock);
      return true;
    }
    ConnStream strm(sock, stopping_, *http_);
    t_conn = &strm;
    bool connection_closed = false;
    for (std::size_t served = 0; !connection_closed; ++served) {
      if (!strm.wait_for_request()) break;
      strm.begin_request();
      const bool last = served + 1 >= kMaxRequestsPerConnection || stopping_.load(std::memory_order_relaxed);
      const bool ok = process_request(strm, last, connection_closed, [](httplib::Request&) {});
      if (!strm.write_error().empty()) {
        mcp_log("warn", "could not send a response", Json{{"error", strm.write_error()}});
        break;
      }
      if (strm.body_pending()) {
        strm.linger();
        break;
      }
      if (!ok || last) break;
    }
    t_conn = nullptr;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
  }

  const std::atomic<bool>& stopping_;
  SharedHttpSettings http_;
};

HttpRequest request_of(const httplib::Request& req) {
  HttpRequest r;
  r.method = req.method;
  r.target = req.target;
  for (const auto& [name, value] : req.headers) r.headers.push_back({name, value});
  return r;
}

void apply_response(const HttpResponse& response, httplib::Response& res) {
  res.status = response.status;
  std::string content_type;
  for (const HttpHeader& h : response.headers) {
    if (iequals(h.name, "Content-Type")) {
      content_type = h.value;
    } else {
      res.set_header(h.name, h.value);
    }
  }
  if (!content_type.empty()) res.set_content(response.body, content_type);
}

bool declares_body(const httplib::Request& req) {
  return req.has_header("Transfer-Encoding") ||
         (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
}

// The listening address as text, and whether it is a loopback one.
std::pair<std::string, ListenInfo> describe_address(const sockaddr_storage& a) {
  char host[INET6_ADDRSTRLEN] = {};
  ListenInfo info;
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    ::inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    info.loopback = (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
    info.address = host;
    return {fmt::format("{}:{}", host, ntohs(v4.sin_port)), info};
  }
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
  ::inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
  info.loopback = IN6_IS_ADDR_LOOPBACK(&v6.sin6_addr);
  info.address = fmt::format("[{}]", host);
  return {fmt::format("[{}]:{}", host, ntohs(v6.sin6_port)), info};
}

struct Bound {
  int fd = -1;
  sockaddr_storage addr{};
};

std::expected<Bound, std::string> bind_socket(const std::string& bind) {
  const std::size_t colon = bind.rfind(':');
  if (colon == std::string::npos) return std::unexpected(std::string("expected host:port"));
  std::string host = bind.substr(0, colon);
  const std::string port = bind.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return std::unexpected(std::string(::gai_strerror(rc)));
  }
  std::string cause = "no address";
  Bound out;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      cause = std::strerror(errno);
      continue;
    }
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, static_cast<int>(kAcceptQueueCap)) != 0) {
      cause = std::strerror(errno);
      ::close(fd);
      continue;
    }
    socklen_t len = sizeof out.addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&out.addr), &len);
    out.fd = fd;
    break;
  }
  ::freeaddrinfo(found);
  if (out.fd < 0) return std::unexpected(cause);
  return out;
}

}  // namespace

struct McpServer::State {
  std::atomic<bool> stopping{false};
  std::atomic<bool> accept_done{false};
  WorkerQueue queue;
  std::unique_ptr<HttpServer> server;
  std::thread accept;
};

std::expected<McpServer, std::string> McpServer::start(SharedConfig config, SharedHttpSettings http) {
  return start(std::move(config), std::move(http), shipped_docs());
}

std::expected<McpServer, std::string> McpServer::start(SharedConfig config, SharedHttpSettings http, DocTable docs) {
  auto bound = bind_socket(http->bind);
  if (!bound) return std::unexpected(fmt::format("cannot listen on {}: {}", http->bind, bound.error()));
  auto [local_text, listen] = describe_address(bound->addr);

  McpServer out;
  out.state_ = std::make_unique<State>();
  State& st = *out.state_;
  st.server = std::make_unique<HttpServer>(st.stopping, http);
  HttpServer& svr = *st.server;
  svr.new_task_queue = [&st] { return new QueueRef(st.queue); };

  svr.set_pre_routing_handler([config, http, listen, docs](const httplib::Request& req, httplib::Response& res) {
    if (t_conn != nullptr) t_conn->end_head();
    if (req.headers.size() > kMaxHeaderFields) {
      apply_response(text_response(431, "too many header fields"), res);
      if (t_conn != nullptr) t_conn->set_body_pending(declares_body(req));
      return httplib::Server::HandlerResponse::Handled;
    }
    // A POST on /mcp is left to the handlers below, which read its body.
    if (req.method == "POST" && req.path == "/mcp") return httplib::Server::HandlerResponse::Unhandled;
    HttpRequest request = request_of(req);
    apply_response(handle_http_request(*config, *http, listen, request, docs), res);
    if (t_conn != nullptr) t_conn->set_body_pending(declares_body(req));
    return httplib::Server::HandlerResponse::Handled;
  });
  svr.Post("/mcp", [config, http, listen, docs](const httplib::Request& req, httplib::Response& res,
                                                 const httplib::ContentReader& reader) {
    HttpRequest request = request_of(req);
    bool complete = false;
    request.read_body = [&](std::size_t max_bytes) -> std::expected<std::string, std::string> {
      std::string body;
      bool over = false;
      const bool ok = reader([&](const char* data, std::size_t n) {
        const std::size_t take = std::min(n, max_bytes - body.size());
        body.append(data, take);
        over = take < n || body.size() >= max_bytes;
        return !over;
      });
      if (over) return body;
      if (!ok) return std::unexpected(std::string("the body could not be read"));
      complete = true;
      return body;
    };
    apply_response(handle_http_request(*config, *http, listen, request, docs), res);
    if (t_conn != nullptr) t_conn->set_body_pending(!complete);
  });
  svr.Post("/mcp", [config, http, listen, docs](const httplib::Request& req, httplib::Response& res) {
    HttpRequest request = request_of(req);
    request.read_body = [](std::size_t) -> std::expected<std::string, std::string> { return std::string(); };
    apply_response(handle_http_request(*config, *http, listen, request, docs), res);
  });
  svr.set_keep_alive_max_count(kMaxRequestsPerConnection);
  svr.adopt_socket(bound->fd);

  try {
    st.queue.start(kWorkerCount);
    st.accept = std::thread([&st] {
      pthread_setname_np(pthread_self(), "qdb-mcp-accept");
      st.server->listen_after_bind();
      st.accept_done.store(true);
    });
  } catch (const std::system_error& e) {
    st.stopping.store(true);
    st.queue.shutdown_and_join();
    ::close(bound->fd);
    return std::unexpected(fmt::format("cannot listen on {}: {}", http->bind, e.what()));
  }
  mcp_log("info", "MCP HTTP endpoint listening", Json{{"bind", local_text}, {"path", "/mcp"}, {"uri", config->bolt_uri}});
  out.local_addr_ = local_text;
  out.port_ = ntohs(bound->addr.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(bound->addr).sin_port
                                                     : reinterpret_cast<const sockaddr_in6&>(bound->addr).sin6_port);
  return out;
}

McpServer::McpServer(McpServer&&) noexcept = default;
McpServer& McpServer::operator=(McpServer&& other) noexcept {
  if (this != &other) {
    stop_now();
    state_ = std::move(other.state_);
    local_addr_ = std::move(other.local_addr_);
    port_ = other.port_;
  }
  return *this;
}
McpServer::~McpServer() { stop_now(); }

void McpServer::stop() && { stop_now(); }

void McpServer::stop_now() {
  if (!state_) return;
  State& st = *state_;
  st.stopping.store(true);
  // httplib's stop only acts once its accept loop runs; until then, repeat.
  while (!st.accept_done.load()) {
    st.server->stop();
    if (st.accept_done.load()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (st.accept.joinable()) st.accept.join();
  // The accept loop shut the queue down; this covers a loop that never ran.
  st.queue.shutdown_and_join();
  state_.reset();
  mcp_log("info", "MCP HTTP endpoint stopped");
}

}  // namespace qdb::mcp
