// http.h: the MCP endpoint's HTTP transport: POST /mcp, the checks every
// request passes, in a fixed order, before its JSON-RPC message reaches
// handle_jsonrpc, and the server that carries them.
//
// The server is one front thread and 16 workers. The front accepts, reads
// every request head and body with a deadline, answers what the head alone
// refuses, and writes every response; a worker only runs a request that has
// arrived whole. So an idle keep-alive connection, a half-sent head or a
// trickled body holds no worker, and no request waits on another's slow
// client. Connections are counted against a total and per address; a new one
// over either count displaces the connection of that address (or of the
// address holding the most) that has sent nothing for longest, so silent
// sockets keep no one out.
//
// Nothing is kept between requests: every POST carries its own Basic
// credentials, checked for form here and for truth by the database server.
// Hostile input is bounded: the head is capped at 16 KiB and 100 header
// fields, head and body must arrive within 30 s, an idle keep-alive
// connection is closed after 5 s, the body is capped at 1 MiB and its JSON
// nesting at 128, and the bodies being read hold at most 64 MiB together.
// McpServer::start/stop may be called from any thread; the request checks
// are pure functions of the settings and the request.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "access.h"
#include "config.h"
#include "docs.h"

namespace qdb::mcp {

struct McpHttpSettings {
  std::string bind;  // host:port; port 0 picks a free one
  // "*" accepts every Origin; any other entry must equal it byte for byte.
  // The desktop application passes none, so every browser request is refused.
  std::vector<std::string> allowed_origins;
  // Head and body of one request must arrive within this time.
  std::chrono::milliseconds request_deadline{std::chrono::seconds(30)};
  // A connection with no request in progress is closed after this time.
  std::chrono::milliseconds keep_alive_idle{std::chrono::seconds(5)};
  // Open connections in all, and from one address.
  std::size_t max_connections = 512;
  std::size_t max_connections_per_address = 256;
};

using SharedHttpSettings = std::shared_ptr<const McpHttpSettings>;

inline constexpr std::size_t kWorkerCount = 16;
inline constexpr std::size_t kMaxBodyBytes = 1'048'576;
inline constexpr std::size_t kMaxJsonDepth = 128;
inline constexpr std::size_t kMaxHeadBytes = 16 * 1024;
inline constexpr std::size_t kMaxHeaderFields = 100;
inline constexpr std::chrono::seconds kWriteDeadline{10};
// What the bodies being read may hold together; past it their reading
// pauses until a request is handed on.
inline constexpr std::size_t kMaxBufferedBodyBytes = 64u << 20;

struct HttpHeader {
  std::string name;
  std::string value;
};
using HttpHeaders = std::vector<HttpHeader>;

// One request as the checks see it. `read_body` is called at most once,
// with the most bytes to take; it fails with the cause's text.
struct HttpRequest {
  std::string method;
  std::string target;  // as sent, query included
  HttpHeaders headers;
  std::string peer;  // the caller's address, from its socket; empty when unknown
  std::function<std::expected<std::string, std::string>(std::size_t max_bytes)> read_body;
};

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;  // Content-Type among them when there is a body
  std::string body;
};

// What the checks need to know of the listening socket: on a loopback bind
// only local host names are accepted in Host, so a web page whose name was
// rebound to 127.0.0.1 cannot reach the endpoint.
struct ListenInfo {
  bool loopback = false;
  std::string address;  // the bound IP as written in a Host header ("127.0.0.1", "[::1]")
};

std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name);
bool is_json_content_type(std::string_view value);
std::optional<BasicCredentials> parse_basic_auth(std::string_view value);
bool host_allowed(const ListenInfo& listen, std::string_view host);

HttpResponse text_response(int status, std::string_view message);
HttpResponse json_response(int status, const Json& value);
HttpResponse unauthorized_response();

// The answer to a request whose head alone refuses it (origin, host, path,
// method, protocol version, credentials' form, content type), with its CORS
// headers, or the 204 of a preflight; none when its body is to be read.
std::optional<HttpResponse> answer_from_head(const McpHttpSettings& http, const ListenInfo& listen,
                                             const HttpRequest& request);

// Runs the checks and the JSON-RPC message of one request; the response has
// its CORS headers. Never fails: every outcome is a response.
HttpResponse handle_http_request(const McpConfig& config, const McpHttpSettings& http, const ListenInfo& listen,
                                 HttpRequest& request, DocTable docs = shipped_docs());

class McpServer {
 public:
  struct State;

  // Binds, logs "MCP HTTP endpoint listening" and starts the workers; or
  // "cannot listen on {bind}: {cause}" with nothing left running.
  static std::expected<McpServer, std::string> start(SharedConfig config, SharedHttpSettings http);
  // Also for tests that bring their own pages.
  static std::expected<McpServer, std::string> start(SharedConfig config, SharedHttpSettings http, DocTable docs);

  McpServer(McpServer&&) noexcept;
  McpServer& operator=(McpServer&&) noexcept;
  ~McpServer();  // stops a server that was not stopped

  // Requests in progress finish and are answered, waiting and slow ones are
  // dropped; returns when every thread has ended, then logs "MCP HTTP
  // endpoint stopped".
  void stop() &&;

  // The listening address ("127.0.0.1:40123"); absent when unknown.
  const std::optional<std::string>& local_addr() const { return local_addr_; }
  std::uint16_t port() const { return port_; }

 private:
  McpServer() = default;
  void stop_now();

  std::unique_ptr<State> state_;
  std::optional<std::string> local_addr_;
  std::uint16_t port_ = 0;
};

}  // namespace qdb::mcp
