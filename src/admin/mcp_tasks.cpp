// Starting and probing the MCP endpoint, on task threads.

#include "admin/mcp_tasks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "http.h"
#include "platform/secrets.h"
#include "text/base64.h"
#include "text/unicode.h"

namespace qdb::app {

namespace {

// Adapts the MCP library's server to the McpEndpoint interface, so the window can own and stop it
// without knowing the library's type. The server sits in an optional because its own stop consumes
// it: stop here moves it out and then empties the optional, which makes a second call do nothing.
class RunningMcp final : public McpEndpoint {
 public:
  explicit RunningMcp(mcp::McpServer server) : server_(std::move(server)) {}
  void stop() override {
    if (server_) std::move(*server_).stop();
    server_.reset();
  }

 private:
  std::optional<mcp::McpServer> server_;
};

std::string errno_text(int e) { return std::strerror(e); }

// A connected TCP socket, or the system's text.
Fallible<int> dial(const std::string& host, const std::string& port) {
  // Both address families are asked for, and the addresses found are tried in the resolver's order
  // until one connects. When all of them fail, the caller gets the text of the last failure.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // The resolver has its own error codes, so the text comes from gai_strerror and not from errno.
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return std::unexpected(std::string(::gai_strerror(rc)));
  }
  std::string last = "no address";
  for (addrinfo* a = found; a; a = a->ai_next) {
    // The socket is non-blocking from its creation, so connect returns at once with EINPROGRESS
    // and the poll below sets how long to wait. The 5000 ms apply to each address: two addresses
    // that stay silent take about 10 s.
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last = errno_text(errno);
      continue;
    }
    int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      rc = ::poll(&p, 1, 5000);
      if (rc == 0) {
        last = "connection timed out";
        ::close(fd);
        continue;
      }
      // A socket also becomes writable when its connect has failed, so the poll result alone does
      // not prove a connection. SO_ERROR holds the outcome, 0 when connected.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (rc < 0 || err != 0) {
        last = errno_text(rc < 0 ? errno : err);
        ::close(fd);
        continue;
      }
    } else if (rc != 0) {
      last = errno_text(errno);
      ::close(fd);
      continue;
    }
    // Stays non-blocking: the reads wait in poll, against one deadline.
    ::freeaddrinfo(found);
    return fd;
  }
  ::freeaddrinfo(found);
  return std::unexpected(last);
}

// "host:port" or "[v6]:port"; an unspecified host is reached on loopback.
std::pair<std::string, std::string> split_address(std::string_view address) {
  // The last colon splits the address, since an IPv6 host has colons of its own: "[::1]:7000"
  // gives "[::1]" and "7000". Without a colon the whole text is the host and the port is empty.
  const std::size_t colon = address.rfind(':');
  std::string host(address.substr(0, colon == std::string_view::npos ? address.size() : colon));
  std::string port(colon == std::string_view::npos ? "" : address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  return {host, port};
}

}  // namespace

BoltParams password_params(const std::string& password) { return {{"password", bolt::BoltValue::string(password)}}; }

// Connects as the admin user and runs its statements against the "system" database. The first one
// that fails ends the setup with the server's text, except for the final revoke, whose outcome is
// dropped. It can be run at every start: an existing user gets the new password and role.
Fallible<> setup_mcp_user(const ServerTarget& admin, const std::string& password, bool writes,
                          const ClientOptions& options) {
  auto client = connect_target(admin, options);
  if (!client) return std::unexpected(client.error().display());
  auto run = [&](const std::string& statement, const BoltParams& params) -> Fallible<> {
    auto done = client->run(statement, "system", params, 10);
    if (!done) return std::unexpected(done.error().display());
    return {};
  };
  const std::string_view give = writes ? "editor" : "reader";
  const std::string_view take = writes ? "reader" : "editor";
  QDB_APP_TRY(run(fmt::format("CREATE USER {} IF NOT EXISTS SET PASSWORD $password CHANGE NOT REQUIRED", kMcpUser),
                  password_params(password)));
  // CREATE with IF NOT EXISTS leaves an existing user as it is, with its old password. This
  // statement sets the password in that case, and sets the same one again for a user just created.
  QDB_APP_TRY(run(fmt::format("ALTER USER {} SET PASSWORD $password CHANGE NOT REQUIRED", kMcpUser),
                  password_params(password)));
  QDB_APP_TRY(run(fmt::format("GRANT ROLE {} TO {}", give, kMcpUser), {}));
  (void)client->reset();
  // The user seldom holds the other role; a refusal here changes nothing.
  (void)run(fmt::format("REVOKE ROLE {} FROM {}", take, kMcpUser), {});
  return {};
}

// Builds the server's configuration from the request and binds it, retrying only while the port is
// taken. On success the server is owned by the returned StartedMcp, and the address is the one
// really bound, not the text of the request.
Fallible<StartedMcp> start_mcp_endpoint(const McpStartRequest& request) {
  ensure_mcp_audit_hook();
  auto config = std::make_shared<mcp::McpConfig>();
  config->bolt_uri = request.bolt_uri;
  config->connect_timeout = std::chrono::seconds(40);
  config->transaction_timeout = std::chrono::seconds(30);
  config->default_max_rows = 100;
  config->max_rows_cap = 1000;
  config->byte_budget = 65536;
  config->read_only = request.read_only;
  config->admin_tools = request.admin_tools;
  // The tools reach this window's own server, which shares the key.
  config->forwarded_sign_in_key = forwarded_sign_in_key();
  auto http = std::make_shared<mcp::McpHttpSettings>();
  http->bind = request.bind;
  // The tenth failure in a row gives up, so there are at most nine pauses of 50 ms, 450 ms in all
  // besides the attempts themselves.
  for (int failed = 0;;) {
    auto started = mcp::McpServer::start(config, http);
    if (started) {
      if (!started->local_addr()) return std::unexpected(std::string("the MCP endpoint did not report its address"));
      // Copied out before the server is moved into RunningMcp on the next line; after the move
      // `started` can no longer be asked.
      std::string address = *started->local_addr();
      return StartedMcp{std::make_unique<RunningMcp>(std::move(*started)), std::move(address)};
    }
    const std::string& text = started.error();
    // A failed start reports only text, so the search for these words decides whether to retry.
    // Another failure is returned at once, because waiting would not cure it.
    if (text.find("in use") == std::string::npos && text.find("10048") == std::string::npos) {
      return std::unexpected(text);
    }
    // A previous endpoint may still be letting go of the port.
    if (++failed == 10) return std::unexpected(std::string("The MCP port is already in use by another program."));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The user comes first, because the endpoint's callers sign in as it. When the setup fails nothing
// has been bound, and there is no endpoint to stop.
Fallible<StartedMcp> run_mcp_start(const McpStartRequest& request) {
  if (auto user = setup_mcp_user(request.admin_target, request.password, request.writes); !user) {
    return std::unexpected(fmt::format("Could not set up the mcp user: {}", user.error()));
  }
  return start_mcp_endpoint(request);
}

// The two are joined by a colon as HTTP Basic requires. The receiver splits at the first colon, so
// the password may contain one but the user name may not.
std::string basic_credentials(std::string_view user, std::string_view password) {
  const std::string plain = fmt::format("{}:{}", user, password);
  std::string out;
  base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()), out);
  return out;
}

Fallible<std::string> probe_mcp(std::string_view address, std::string_view body, std::string_view user,
                                std::string_view password, std::chrono::milliseconds answer_limit) {
  const auto [host, port] = split_address(address);
  const int fd = QDB_APP_TRY(dial(host, port));
  // "Connection: close" lets the end of the stream mark the end of the answer: the receive loop
  // below reads until recv returns 0. Content-Length counts the body's bytes, not its characters.
  const std::string request = fmt::format(
      "POST {} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nAccept: application/json, "
      "text/event-stream\r\nAuthorization: Basic {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      "/mcp", basic_credentials(user, password), body.size(), body);
  // One deadline for the whole exchange: a server that drips its answer a
  // byte at a time cannot hold the probe longer than a silent one.
  const auto deadline = std::chrono::steady_clock::now() + answer_limit;
  // Returns 0 only when the deadline has passed; other results send the caller back to send or
  // recv, which then reports a broken connection itself. A single poll waits at most 60,000 ms,
  // which fits its int argument. With a limit of 90 s the first poll can run out after 60 s, and
  // the loop polls again for the remaining 30 s.
  auto wait_for = [&](short events) -> int {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return 0;
      pollfd p{fd, events, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
      if (rc < 0 && errno == EINTR) continue;
      if (rc != 0) return rc;
    }
  };
  const std::string late = "the MCP server did not answer in time";
  for (std::size_t sent = 0; sent < request.size();) {
    // send may take only part of the request, so `sent` marks where the next call goes on.
    // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would by default
    // end the process.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_for(POLLOUT) == 0) {
        ::close(fd);
        return std::unexpected(late);
      }
      continue;
    }
    if (n <= 0) {
      const std::string why = errno_text(errno);
      ::close(fd);
      return std::unexpected(why);
    }
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (wait_for(POLLIN) == 0) {
        ::close(fd);
        return std::unexpected(late);
      }
      continue;
    }
    if (n < 0) {
      const std::string why = errno_text(errno);
      ::close(fd);
      return std::unexpected(why);
    }
    if (n == 0) break;
    // Checked before appending, so the reply held in memory stays within the limit. The limit
    // covers the headers as well as the body.
    if (reply.size() + static_cast<std::size_t>(n) > kMcpProbeReplyLimit) {
      ::close(fd);
      return std::unexpected(std::string("the MCP server's answer is too large"));
    }
    reply.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!utf8_valid(reply)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  const std::size_t end = reply.find("\r\n\r\n");
  if (end == std::string::npos) return std::unexpected(std::string("a malformed HTTP reply"));
  const std::string_view head = std::string_view(reply).substr(0, end);
  std::string status;
  {
    // The status is the second word of the reply: "HTTP/1.1 200 OK" gives "200". It stays empty
    // when there is no second word, and the reply then fails as neither 200 nor 401.
    std::size_t i = head.find_first_of(" \t\r\n");
    if (i != std::string_view::npos) {
      i = head.find_first_not_of(" \t\r\n", i);
      if (i != std::string_view::npos) status = std::string(head.substr(i, head.find_first_of(" \t\r\n", i) - i));
    }
  }
  if (status == "200") return reply.substr(end + 4);
  if (status == "401") return std::unexpected(std::string("The MCP server refused the mcp user's credentials."));
  return std::unexpected(fmt::format("The MCP server answered HTTP {}.", status));
}

// Keeps one row for each array element, in order. An element that is not an object still gives a
// row, with both texts empty, so the row count matches the server's list.
std::vector<McpTool> tool_rows(const nlohmann::json& tools) {
  std::vector<McpTool> rows;
  if (!tools.is_array()) return rows;
  for (const auto& t : tools) {
    McpTool row;
    if (t.is_object()) {
      if (auto n = t.find("name"); n != t.end() && n->is_string()) row.name = n->get<std::string>();
      if (auto d = t.find("description"); d != t.end() && d->is_string()) row.description = d->get<std::string>();
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Fallible<std::vector<McpTool>> list_mcp_tools(std::string_view address, std::string_view user,
                                              std::string_view password) {
  const std::string body = QDB_APP_TRY(probe_mcp(address, kToolsListBody, user, password));
  auto doc = parse_json_document(body);
  if (!doc) return std::unexpected(fmt::format("not JSON: {}", doc.error()));
  if (doc->is_object()) {
    // An "error" member is looked at before "result" and makes the call fail whatever its value.
    // Its message is passed on when it is text.
    if (auto e = doc->find("error"); e != doc->end()) {
      if (e->is_object()) {
        if (auto m = e->find("message"); m != e->end() && m->is_string()) return std::unexpected(m->get<std::string>());
      }
      return std::unexpected(std::string("the MCP server refused"));
    }
    if (auto r = doc->find("result"); r != doc->end() && r->is_object()) {
      if (auto t = r->find("tools"); t != r->end() && t->is_array()) return tool_rows(*t);
    }
  }
  // Valid JSON with neither an error nor a tools array reads as an endpoint without tools, not as
  // a failure.
  return std::vector<McpTool>{};
}

}  // namespace qdb::app
