/*
 * Serves JSON-RPC requests over HTTP/1.1 at /mcp, from the listening socket to the finished
 * response. The first half is pure request handling: origin, host, path, method and credential
 * checks, then body parsing and the call into handle_jsonrpc. The second half is the server: one
 * front thread polls the sockets, parses heads and bodies and writes answers, while a fixed set of
 * workers runs the handler. A connection goes from Idle through Head and Body to Busy, then
 * Writing, and back to Idle or on to closing. Workers know a connection by its id alone; answers
 * return through a mutex-guarded list and an eventfd that wakes the poll. Connection state belongs
 * to the front thread and needs no lock.
 */
#include "http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "format.h"
#include "json_parse.h"
#include "log.h"
#include "protocol.h"
#include "text/unicode.h"
#include "tools.h"

namespace qdb::mcp {
namespace {

constexpr std::string_view kUnauthorizedText = "send your Quarvel DB user and password as HTTP Basic authentication";

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Compares without regard to ASCII case, as header names and authentication schemes require; bytes
// outside A to Z must match exactly, whatever the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Returns a view into the argument, so the result is valid only while the original text lives. CR
// and LF are stripped along with blanks and tabs.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Accepts the standard and the URL-safe alphabet, so both '+' and '-' give 62 and both '/' and '_'
// give 63. The padding sign is no digit: callers strip it first, otherwise it yields -1.
int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// The request's own origin is echoed, even when the settings list "*". Vary tells caches that the
// answer depends on the Origin header, so one origin's copy is not served to another.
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

int count_headers(const HttpHeaders& headers, std::string_view name) {
  int n = 0;
  for (const HttpHeader& h : headers) n += iequals(h.name, name) ? 1 : 0;
  return n;
}

// Step 1: the refusal, or the origin to echo (none when the request has
// none). A browser sends one Origin; two are refused, whichever is listed.
std::expected<std::optional<std::string>, HttpResponse> check_origin(const McpHttpSettings& http,
                                                                     const HttpRequest& request) {
  // A request without Origin passes and gets no CORS headers; clients other than browsers usually
  // send none.
  const auto o = find_header(request.headers, "Origin");
  if (!o) return std::nullopt;
  bool allowed = count_headers(request.headers, "Origin") == 1;
  bool listed = false;
  // A configured "*" matches whatever origin came, but the single-header condition above still
  // applies. Other entries are compared byte for byte, so case and port must agree.
  for (const std::string& entry : http.allowed_origins) listed = listed || entry == "*" || entry == *o;
  if (!allowed || !listed) return std::unexpected(text_response(403, "origin not allowed"));
  return std::string(*o);
}

// The steps after the origin up to the body: a refusal or the preflight's
// answer; none when the body is to be read. The caller adds the CORS
// headers.
std::optional<HttpResponse> head_answer(const ListenInfo& listen, const HttpRequest& request) {
  // A request without a Host header passes. On a loopback listener, more than one Host is refused,
  // because find_header sees just the first and the check would say nothing about the second.
  if (const auto host = find_header(request.headers, "Host");
      host && (!host_allowed(listen, *host) || (listen.loopback && count_headers(request.headers, "Host") > 1))) {
    return text_response(403, "host not allowed");
  }
  const std::string_view target = request.target;
  // The query string is ignored, so "/mcp?x=1" is accepted while "/mcp/" is answered 404. Without
  // a '?', find gives npos and substr keeps the whole target.
  if (target.substr(0, target.find('?')) != "/mcp") return text_response(404, "not found; the MCP endpoint is /mcp");
  // This must come before the credential check: browsers send a preflight without an Authorization
  // header, and a 401 here would stop the real request from being sent.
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
  // The header is optional; a request that leaves it out goes on, and one that names a version
  // outside kProtocolVersions is refused.
  if (const auto version = find_header(request.headers, "Mcp-Protocol-Version")) {
    bool known = false;
    for (std::string_view v : kProtocolVersions) known = known || *version == v;
    if (!known) return text_response(400, "unsupported Mcp-Protocol-Version");
  }
  const auto authorization = find_header(request.headers, "Authorization");
  // Only the form of the credentials is judged here. Whether they are accepted shows later, when
  // handle_jsonrpc reports Unauthorized and the same 401 response is built.
  if (!authorization || !parse_basic_auth(*authorization)) return unauthorized_response();
  // A missing Content-Type is tolerated; one that is present must name a JSON type.
  if (const auto type = find_header(request.headers, "Content-Type"); type && !is_json_content_type(*type)) {
    return text_response(415, "send application/json");
  }
  return std::nullopt;
}

// The steps after the origin check; the caller adds the CORS headers.
HttpResponse checked_request(const McpConfig& config, const ListenInfo& listen, HttpRequest& request,
                             DocTable docs) {
  // On the server's path the front has run these checks already. They are repeated so that this
  // function also holds for a caller that has not, and because the dereferences below depend on
  // them.
  if (auto answer = head_answer(listen, request)) return std::move(*answer);
  // Both dereferences, of the header and of the credentials on the next line, rely on head_answer
  // having returned nothing, which it does only when this header exists and parses.
  std::optional<BasicCredentials> credentials = parse_basic_auth(*find_header(request.headers, "Authorization"));
  credentials->caller = request.peer;
  // One byte more than the limit is requested, so that a body over the limit can be told from one
  // that fits exactly. A request without a reader counts as having an empty body.
  auto body = request.read_body ? request.read_body(kMaxBodyBytes + 1) : std::string();
  if (!body) return text_response(400, "could not read the request body");
  if (body->size() > kMaxBodyBytes) return text_response(413, "request body too large");

  // The depth is checked on the text, before the parser sees it: a deep
  // body must not reach any recursion on a worker's stack.
  const std::optional<Json> parsed = parse_json_within(*body, kMaxJsonDepth);
  if (!parsed) {
    // The id is null because no request could be read from which to take one; -32700 is JSON-RPC's
    // parse error code.
    return json_response(400, jsonrpc_error(nullptr, -32700, "the body is not valid JSON"));
  }
  RpcOutcome outcome = handle_jsonrpc(config, *credentials, *parsed, docs);
  switch (outcome.kind) {
    case RpcOutcome::Kind::Reply: return json_response(200, outcome.reply);
    // Accepted has no JSON-RPC reply to carry, so it becomes a 202 with an empty body.
    case RpcOutcome::Kind::Accepted: return empty_response(202);
    case RpcOutcome::Kind::Unauthorized: break;
  }
  return unauthorized_response();
}

}  // namespace

// Returns the first header of that name. The view points into the list, so it dies when the list
// is changed or moved. Where duplicates matter, callers also use count_headers.
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const HttpHeader& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

// Only a JSON media type passes: a substring test would let a page send
// text/plain;x=json, which a browser posts cross-site without a preflight.
bool is_json_content_type(std::string_view value) {
  // Parameters are cut off first, so "application/json; charset=utf-8" is compared as
  // "application/json".
  std::string type(trim_ows(value.substr(0, value.find(';'))));
  for (char& c : type) c = ascii_lower(c);
  if (type == "application/json") return true;
  const std::size_t slash = type.find('/');
  // Besides the plain type, a "+json" suffix is accepted if the subtype has something before it.
  // "application/vnd.api+json" has a subtype of 12 characters and passes; "application/+json" has
  // exactly the 5 of the suffix and fails.
  if (slash == std::string::npos || slash == 0 || !type.ends_with("+json") || type.size() - slash - 1 <= 5) return false;
  for (char c : type) {
    // The slash is in this set because the loop runs over the whole type; the final return then
    // rejects a second slash.
    const bool token = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || std::string_view("!#$&-^_.+/").find(c) != std::string_view::npos;
    if (!token) return false;
  }
  return type.find('/', slash + 1) == std::string::npos;
}

// Decodes "Basic <base64>" into user and password, or returns nothing when the scheme, a digit,
// the UTF-8 or the colon is wrong. The caller field is left empty for checked_request to fill with
// the peer address.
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
    // Each digit adds 6 bits, and a byte is taken out as soon as 8 are waiting. "YTpi" gives 24,
    // 19, 41, 34: after the second digit bits is 1555 and count 12, so 1555 >> 4 = 97 is 'a'; the
    // rest gives ":b". Old high bits may fall off the 32-bit value, since at most the low 12 are
    // still needed. Bits left over at the end are dropped.
    bits = (bits << 6) | static_cast<std::uint32_t>(d);
    count += 6;
    if (count >= 8) {
      count -= 8;
      decoded += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  if (!utf8_valid(decoded)) return std::nullopt;
  // The split is at the first colon, so a password may contain colons and may be empty, but a user
  // name can have neither property.
  const std::size_t colon = decoded.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  return BasicCredentials{decoded.substr(0, colon), decoded.substr(colon + 1), {}};
}

// On a loopback listener the Host must name the local machine. A web page whose own domain
// resolves to the loopback address still sends that domain as Host, and is refused by this. Other
// listeners accept whatever name was used to reach them.
bool host_allowed(const ListenInfo& listen, std::string_view host) {
  if (!listen.loopback) return true;
  host = trim_ows(host);
  std::string_view name = host;
  // An IPv6 literal has colons of its own, so its port is found by the closing bracket:
  // "[::1]:8080" leaves "[::1]". Other names are cut at the first colon. The port is not compared.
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

// Decides from the head alone, so the front can refuse a request before it buffers the body.
// Nothing means that the body is wanted; handle_http_request then repeats the checks on a worker.
std::optional<HttpResponse> answer_from_head(const McpHttpSettings& http, const ListenInfo& listen,
                                             const HttpRequest& request) {
  auto origin = check_origin(http, request);
  // A refused origin gets no CORS headers, so the browser keeps the answer from the page.
  if (!origin) return std::move(origin.error());
  std::optional<HttpResponse> answer;
  try {
    answer = head_answer(listen, request);
  } catch (const std::exception&) {
    answer = text_response(500, "the request could not be handled");
  }
  if (answer) add_cors(*answer, *origin);
  return answer;
}

// Runs one whole request on a worker thread. Several workers are in here at once with the same
// settings and docs, so those are read and not changed; request belongs to this call alone.
HttpResponse handle_http_request(const McpConfig& config, const McpHttpSettings& http, const ListenInfo& listen,
                                 HttpRequest& request, DocTable docs) {
  auto origin = check_origin(http, request);
  if (!origin) return std::move(origin.error());
  HttpResponse response;
  try {
    response = checked_request(config, listen, request, docs);
  } catch (const std::exception& e) {
    // Only memory exhaustion gets here; the worker answers and goes on.
    response = text_response(500, "the request could not be handled");
  }
  // Error answers get the CORS headers too, otherwise a page from a permitted origin could not
  // read the status or the text.
  add_cors(response, *origin);
  return response;
}

// ---------------------------------------------------------------------------
// The server: a front thread that owns every socket, and the workers.

namespace {

using SteadyClock = std::chrono::steady_clock;

// After a refusal that left a body unread, the rest is read and dropped for
// this long before the socket closes, so the client sees the answer rather
// than a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
// Draining ends at this many bytes or at kLingerTime, whichever comes first, so a client that
// keeps sending cannot hold the connection open.
constexpr std::size_t kLingerBytes = 4 * kMaxBodyBytes;
// The longest chunk-size line of a chunked body.
constexpr std::size_t kMaxChunkLine = 1024;
// A failed accept (out of descriptors) is retried after this pause.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// The front looks at its clock at least this often.
constexpr auto kLongestPoll = std::chrono::milliseconds(1000);

const char* reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

// The response as bytes. Whether the connection stays open is said in
// the response itself, so a client never sends its next request into a
// socket about to close.
std::string serialize(const HttpResponse& r, bool close, std::chrono::milliseconds idle) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.status, reason_phrase(r.status));
  for (const HttpHeader& h : r.headers) out += fmt::format("{}: {}\r\n", h.name, h.value);
  // A 204 must not carry Content-Length. Other answers do, even with an empty body, because on a
  // connection that stays open the client has no other sign of where the body ends.
  if (r.status != 204) out += fmt::format("Content-Length: {}\r\n", r.body.size());
  if (close) {
    out += "Connection: close\r\n";
  } else {
    // The header counts whole seconds, so the idle time is rounded down but kept at 1 or more:
    // 2500 ms is announced as 2, and 300 ms as 1.
    out += fmt::format("Keep-Alive: timeout={}\r\n", std::max<long long>(1, idle.count() / 1000));
  }
  out += "\r\n";
  out += r.body;
  return out;
}

bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// One request head, as read by the front.
struct Head {
  std::string method;
  std::string target;
  bool http10 = false;
  HttpHeaders headers;
};

// Incomplete asks for more bytes. The other failures are final, and take_head answers them and
// closes, since the start of the next request can no longer be found.
enum class HeadRead : std::uint8_t { Incomplete, Done, Malformed, TooLarge, TooManyFields };

// Reads the head at the start of `in`; `end` gets the bytes it takes,
// blank line included. Lines end in LF, a CR before it is dropped.
HeadRead read_head(std::string_view in, Head& head, std::size_t& end) {
  std::size_t at = 0;
  // Empty lines before the request line are ignored, as RFC 9112 allows.
  while (at < in.size() && (in[at] == '\r' || in[at] == '\n')) ++at;
  std::vector<std::string_view> lines;
  for (;;) {
    const std::size_t lf = in.find('\n', at);
    // The limit applies to the position of each line end, not to the buffer size, so body bytes
    // that arrived behind a short head do not count against it.
    if (lf == std::string_view::npos || lf >= kMaxHeadBytes) {
      return in.size() >= kMaxHeadBytes ? HeadRead::TooLarge : HeadRead::Incomplete;
    }
    std::string_view line = in.substr(at, lf - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    at = lf + 1;
    if (line.empty()) break;
    lines.push_back(line);
  }
  end = at;
  if (lines.empty()) return HeadRead::Malformed;
  const std::string_view first = lines[0];
  const std::size_t sp1 = first.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : first.find(' ', sp1 + 1);
  // Exactly two spaces are allowed. In "POST /mcp HTTP/1.1" they are at 4 and 9, which leaves
  // "POST", "/mcp" and "HTTP/1.1"; a missing or a third space is malformed.
  if (sp2 == std::string_view::npos || first.find(' ', sp2 + 1) != std::string_view::npos) return HeadRead::Malformed;
  const std::string_view method = first.substr(0, sp1);
  const std::string_view target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = first.substr(sp2 + 1);
  if (method.empty() || !std::ranges::all_of(method, token_char) || target.empty() ||
      (version != "HTTP/1.1" && version != "HTTP/1.0")) {
    return HeadRead::Malformed;
  }
  head.method = std::string(method);
  head.target = std::string(target);
  head.http10 = version == "HTTP/1.0";
  // The request line is in the list too, hence the minus one.
  if (lines.size() - 1 > kMaxHeaderFields) return HeadRead::TooManyFields;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t colon = line.find(':');
    // A folded line (one that begins with white space) is refused.
    if (colon == std::string_view::npos || colon == 0) return HeadRead::Malformed;
    const std::string_view name = line.substr(0, colon);
    // A blank is no token character, so this refuses folded lines that contain a colon, and also a
    // space between the name and its colon.
    if (!std::ranges::all_of(name, token_char)) return HeadRead::Malformed;
    head.headers.push_back({std::string(name), std::string(trim_ows(line.substr(colon + 1)))});
  }
  return HeadRead::Done;
}

// Looks for one item in a comma-separated header value, ignoring case and blanks: "keep-alive,
// Close" contains "close". An item must match whole, not in part.
bool has_token(std::string_view list, std::string_view token) {
  std::size_t at = 0;
  while (at <= list.size()) {
    const std::size_t comma = std::min(list.find(',', at), list.size());
    if (iequals(trim_ows(list.substr(at, comma - at)), token)) return true;
    at = comma + 1;
  }
  return false;
}

// A chunked body, decoded as its bytes arrive.
class ChunkedBody {
 public:
  enum class Step : std::uint8_t { More, Done, Bad };

  // Takes what it can from the front of `in`; `body` stops growing one
  // byte past `cap` (the caller refuses it then).
  Step feed(std::string& in, std::string& body, std::size_t cap) {
    std::size_t at = 0;
    // Each way out of feed passes through here, so the bytes already decoded leave the input and
    // are not decoded twice. What stays is an unfinished line or, after Done, what follows the
    // body.
    const auto finish = [&](Step s) {
      in.erase(0, at);
      return s;
    };
    for (;;) {
      switch (state_) {
        case State::Size: {
          const std::size_t lf = in.find('\n', at);
          // Without a line end there is more to wait for, but not without bound: an unfinished
          // size line longer than kMaxChunkLine is refused.
          if (lf == std::string::npos) return finish(in.size() - at > kMaxChunkLine ? Step::Bad : Step::More);
          std::uint64_t size = 0;
          std::size_t digits = 0;
          for (std::size_t i = at; i < lf; ++i) {
            const char c = in[i];
            const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            // The first character that is no hex digit ends the number, so a CR or a chunk
            // extension is skipped: "1a;name=x" gives 1 * 16 + 10 = 26.
            if (d < 0) break;
            // Fifteen hex digits are 60 bits, so the 64-bit size cannot overflow. Leading zeros
            // count as digits.
            if (++digits > 15) return finish(Step::Bad);
            size = size * 16 + static_cast<std::uint64_t>(d);
          }
          if (digits == 0) return finish(Step::Bad);
          at = lf + 1;
          left_ = size;
          state_ = size == 0 ? State::Trailer : State::Data;
          break;
        }
        case State::Data: {
          const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, in.size() - at));
          // Everything available is taken from the input but only what fits is kept. With cap 10,
          // 8 bytes in the body and 6 arriving, keep is min(6, 11 - 8) = 3 and the body ends at
          // 11, one past the cap.
          const std::size_t keep = std::min(take, cap + 1 - std::min(cap + 1, body.size()));
          body.append(in, at, keep);
          at += take;
          left_ -= take;
          // Done is reported although the body has not ended; the caller recognises this by the
          // size above the cap and must not read the remaining bytes as a new request.
          if (body.size() > cap) return finish(Step::Done);
          if (left_ > 0) return finish(Step::More);
          state_ = State::DataEnd;
          break;
        }
        case State::DataEnd: {
          if (in.size() - at >= 2 && in.compare(at, 2, "\r\n") == 0) {
            at += 2;
          } else if (in.size() - at >= 1 && in[at] == '\n') {
            at += 1;
          } else {
            // With a single byte that is no LF it is too early to judge, as a CR may still be
            // followed by its LF; with two bytes it is certain that the line end is wrong.
            return finish(in.size() - at >= 2 ? Step::Bad : Step::More);
          }
          state_ = State::Size;
          break;
        }
        case State::Trailer: {
          const std::size_t lf = in.find('\n', at);
          if (lf == std::string::npos) return finish(in.size() - at > kMaxHeadBytes ? Step::Bad : Step::More);
          const bool blank = lf == at || (lf == at + 1 && in[at] == '\r');
          // Trailer fields are read and dropped. Their total is counted across calls, so many
          // short lines are bounded just as one long line is.
          trailer_bytes_ += lf + 1 - at;
          at = lf + 1;
          if (blank) return finish(Step::Done);
          if (trailer_bytes_ > kMaxHeadBytes) return finish(Step::Bad);
          break;
        }
      }
    }
  }

 private:
  enum class State : std::uint8_t { Size, Data, DataEnd, Trailer };
  State state_ = State::Size;
  std::uint64_t left_ = 0;
  std::size_t trailer_bytes_ = 0;
};

// The address without the port, so that the connections of one host are counted together. Empty
// when the peer cannot be determined, for example because it has already gone.
std::string peer_host(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return {};
  char host[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, host, sizeof host);
  } else if (a.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, host, sizeof host);
  }
  return host;
}

// The workers: each runs one whole request at a time, never a socket.
class Workers {
 public:
  // Owns all that the worker needs. The connection is given by id and not by pointer, since it
  // belongs to the front thread and may be gone when the answer is ready.
  struct Job {
    std::uint64_t conn = 0;
    HttpRequest request;
    std::string body;
  };
  using Handler = std::function<HttpResponse(HttpRequest&)>;
  using Finished = std::function<void(std::uint64_t conn, HttpResponse)>;

  // Throws std::system_error when a thread cannot be made.
  void start(std::size_t count, Handler handle, Finished finished) {
    handle_ = std::move(handle);
    finished_ = std::move(finished);
    for (std::size_t i = 0; i < count; ++i) {
      threads_.emplace_back([this, i] {
        const std::string name = fmt::format("qdb-mcp-{}", i);
        pthread_setname_np(pthread_self(), name.c_str());
        run();
      });
    }
  }

  // False after close: the job is then discarded and no answer will come, so the caller has to
  // deal with the connection itself.
  bool submit(Job job) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    jobs_.push_back(std::move(job));
    cv_.notify_one();
    return true;
  }

  // Takes no more jobs; the connections of those never begun.
  std::vector<std::uint64_t> close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    std::vector<std::uint64_t> dropped;
    for (const Job& j : jobs_) dropped.push_back(j.conn);
    jobs_.clear();
    cv_.notify_all();
    return dropped;
  }

  void join() {
    (void)close();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

 private:
  void run() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return closed_ || !jobs_.empty(); });
        // The wait ends with an empty queue only when closed_ is set, so this is the thread's way
        // out. The lock is released at the end of the block, so handlers run in parallel.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // The reader refers to this turn's job, which outlives the handler call. The body was
      // received in full by the front, or up to one byte past its limit, so nothing here waits for
      // the network.
      job.request.read_body = [&job](std::size_t max_bytes) -> std::expected<std::string, std::string> {
        return job.body.substr(0, max_bytes);
      };
      HttpResponse response;
      try {
        response = handle_(job.request);
      } catch (...) {
        // A request the heap cannot serve is answered 500, never the end of the process.
        response = text_response(500, "the request could not be handled");
      }
      finished_(job.conn, std::move(response));
    }
  }

  Handler handle_;
  Finished finished_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;  // guarded by mu_
  bool closed_ = false;   // guarded by mu_
  std::vector<std::thread> threads_;
};

// The phase decides what poll waits for, which deadline applies and whether the connection may be
// evicted. Busy is the one phase with no deadline and no polling.
enum class Phase : std::uint8_t {
  Idle,      // waiting for the next request
  Head,      // reading a request head
  Body,      // reading its body
  Busy,      // a worker runs it
  Writing,   // sending its response
  Draining,  // reading and dropping an unread body before closing
};

// One client connection, used for its requests one after the other. A negative fd marks it as
// closed and waiting for reap.
struct Conn {
  int fd = -1;
  std::uint64_t id = 0;
  std::string peer;
  Phase phase = Phase::Idle;
  std::string in;  // received, not yet taken
  // What it limits depends on the phase: the idle time, the arrival of a whole request, the
  // sending of a whole response, or the draining. It is set when the phase begins, with Head and
  // Body sharing one, and bytes that arrive do not extend it.
  SteadyClock::time_point deadline;
  // Time of the last bytes received, or of the accept; quietest uses it to choose which connection
  // gives way.
  SteadyClock::time_point last_active;
  // The request being read.
  HttpRequest request;
  bool close_asked = false;
  enum class Framing : std::uint8_t { None, Length, Chunked } framing = Framing::None;
  std::uint64_t length_left = 0;
  ChunkedBody chunked;
  std::string body;
  bool body_unread = false;  // its body stays partly on the socket
  // The response being written.
  std::string out;
  std::size_t out_at = 0;
  bool close_after = false;
  std::size_t drained = 0;

  // No request is in progress for a worker and no answer is being sent, so closing loses no work
  // that has begun.
  bool quiet() const { return phase == Phase::Idle || phase == Phase::Head || phase == Phase::Body || phase == Phase::Draining; }
};

// Owns the listening socket and every connection; runs on one thread.
class Front {
 public:
  Front(int listen_fd, int wake_fd, const std::atomic<bool>& stopping, SharedHttpSettings http, ListenInfo listen,
        Workers& workers)
      : listen_fd_(listen_fd), wake_fd_(wake_fd), stopping_(stopping), http_(std::move(http)),
        listen_(std::move(listen)), workers_(workers) {}

  // From a worker: the answer to a connection's request.
  void finished(std::uint64_t conn, HttpResponse response) {
    {
      std::lock_guard lock(done_mu_);
      done_.emplace_back(conn, std::move(response));
    }
    // The answer is queued before the wake. If the front has just passed collect_finished, the
    // eventfd is readable and the next poll returns at once, so the answer is not left lying.
    wake();
  }
  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }

  // Each turn collects answers, begins or ends the stop, expires deadlines, polls, and then
  // handles events. Connections are removed from the map only outside the stretch in which `of`
  // holds pointers to them.
  void run() {
    std::vector<pollfd> fds;
    std::vector<Conn*> of;
    bool stop_begun = false;
    for (;;) {
      collect_finished();
      if (stopping_.load() && !stop_begun) {
        stop_begun = true;
        begin_stop();
      }
      // After the stop has begun, the loop goes on until the answers of running jobs are sent or
      // have timed out. Draining connections are not waited for; they are closed below.
      if (stop_begun && std::ranges::none_of(conns_, [](const auto& e) {
            return e.second->phase == Phase::Busy || e.second->phase == Phase::Writing;
          })) {
        break;
      }
      const auto now = SteadyClock::now();
      expire(now);
      fds.clear();
      of.clear();
      const bool accepting = !stop_begun && now >= accept_paused_until_;
      // Poll ignores a negative descriptor, so the listener can be switched off while the slots
      // stay fixed: 0 is the listener, 1 the wake descriptor, and connections start at 2. The two
      // null entries keep `of` in step.
      fds.push_back({accepting ? listen_fd_ : -1, POLLIN, 0});
      fds.push_back({wake_fd_, POLLIN, 0});
      of.push_back(nullptr);
      of.push_back(nullptr);
      // Memory held by bodies still being received, over all connections. At kMaxBufferedBodyBytes
      // none of them is read further until the sum falls, while their deadlines go on running.
      std::size_t buffered = 0;
      for (const auto& [id, c] : conns_) {
        if (c->phase == Phase::Body) buffered += c->in.size() + c->body.size();
      }
      auto next = now + kLongestPoll;
      for (const auto& [id, c] : conns_) {
        short events = 0;
        switch (c->phase) {
          case Phase::Idle:
          case Phase::Head:
          case Phase::Draining: events = POLLIN; break;
          case Phase::Body: events = buffered < kMaxBufferedBodyBytes ? POLLIN : 0; break;
          case Phase::Writing: events = POLLOUT; break;
          // A busy connection is not polled, so further requests wait in the socket, and a client
          // that has left is noticed when the answer is sent.
          case Phase::Busy: break;
        }
        if (c->phase != Phase::Busy) next = std::min(next, c->deadline);
        if (events == 0) continue;
        fds.push_back({c->fd, events, 0});
        of.push_back(c.get());
      }
      if (!accepting && !stop_begun) next = std::min(next, accept_paused_until_);
      // The cast rounds down, so with 0.4 ms left the wait would be 0 and the loop would spin;
      // adding 1 makes it wake just after the deadline.
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
      const int r = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(wait, 0, 1000)));
      if (r < 0) {
        if (errno != EINTR) std::this_thread::sleep_for(kAcceptPause);
        continue;
      }
      if ((fds[1].revents & POLLIN) != 0) {
        // Reading sets the eventfd back to zero, so several wakes are handled by one turn;
        // collect_finished takes all waiting answers anyway.
        std::uint64_t n;
        (void)!::read(wake_fd_, &n, sizeof n);
      }
      // Accepting may evict a connection that also has an event in this turn. Its fd is then
      // negative, and receive and send_some return without touching it.
      if ((fds[0].revents & POLLIN) != 0) accept_all();
      for (std::size_t i = 2; i < fds.size(); ++i) {
        // Errors and hang-ups are handled here too: the recv or send that follows meets the
        // failure and closes the connection.
        if (fds[i].revents == 0) continue;
        Conn* c = of[i];
        if (c->phase == Phase::Writing) {
          send_some(*c);
        } else {
          receive(*c);
        }
      }
      reap();
    }
    for (auto& [id, c] : conns_) ::close(c->fd);
    conns_.clear();
  }

 private:
  void collect_finished() {
    std::vector<std::pair<std::uint64_t, HttpResponse>> done;
    {
      std::lock_guard lock(done_mu_);
      // The list is swapped out, so the lock is held for a moment only and workers are not kept
      // waiting while answers are written.
      done.swap(done_);
    }
    for (auto& [id, response] : done) {
      const auto it = conns_.find(id);
      // An answer whose connection is gone or no longer waits for one is dropped. Ids are counted
      // upwards and not reused, so it cannot reach another client.
      if (it == conns_.end() || it->second->phase != Phase::Busy) continue;
      Conn& c = *it->second;
      respond(c, response, c.close_asked || c.body_unread || stopping_.load());
    }
    reap();
  }

  // New connections end first, then the jobs that no worker has begun, then the connections
  // without work. Those in Writing finish their answer and close; those still Busy are answered
  // through collect_finished.
  void begin_stop() {
    ::close(listen_fd_);
    listen_fd_ = -1;
    for (const std::uint64_t id : workers_.close()) {
      if (auto it = conns_.find(id); it != conns_.end()) close_later(*it->second);
    }
    for (auto& [id, c] : conns_) {
      if (c->quiet()) close_later(*c);
      if (c->phase == Phase::Writing) c->close_after = true;
    }
    reap();
  }

  void expire(SteadyClock::time_point now) {
    for (auto& [id, c] : conns_) {
      if (c->phase == Phase::Busy || now < c->deadline) continue;
      switch (c->phase) {
        case Phase::Head:
        case Phase::Body:
          // The client hears why before the socket closes.
          c->body_unread = false;
          // With body_unread cleared, the connection closes as soon as the answer is sent, without
          // draining a client that has already used up its time.
          respond(*c, text_response(408, "the request did not arrive in time"), true);
          break;
        case Phase::Writing:
          mcp_log("warn", "could not send a response", Json{{"error", "timed out sending the response"}});
          close_later(*c);
          break;
        // Idle and draining connections close without an answer, as no request is waiting for one.
        default: close_later(*c); break;
      }
    }
    reap();
  }

  // Takes connections until the queue is empty, which shows as EAGAIN. That requires the listening
  // socket to be non-blocking; otherwise the last accept would stop the whole front.
  void accept_all() {
    for (;;) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // The listener stays readable after such an error, so without a pause poll would return at
        // once, again and again.
        if (errno != EAGAIN && errno != EWOULDBLOCK) accept_paused_until_ = SteadyClock::now() + kAcceptPause;
        return;
      }
      admit(fd);
    }
  }

  // The connection that has been quiet longest, among those of `peer` (or
  // of every address, when empty) that no worker runs and nothing is being
  // written to.
  Conn* quietest(const std::string& peer) {
    Conn* best = nullptr;
    for (auto& [id, c] : conns_) {
      if (!c->quiet() || c->fd < 0 || (!peer.empty() && c->peer != peer)) continue;
      if (best == nullptr || c->last_active < best->last_active) best = c.get();
    }
    return best;
  }

  // Admits a connection, making room if a limit is reached. An address at its own limit gives up
  // one of its own connections; at the total limit the address holding the most gives way first,
  // and then whichever connection is quietest. If none can be closed, the newcomer is answered
  // 503.
  void admit(int fd) {
    std::string peer = peer_host(fd);
    Conn* room = nullptr;
    bool full = false;
    // The lookup creates an entry with count 0 for a new address. It becomes 1 on admission and is
    // erased on refusal, so the map keeps only addresses that have connections.
    if (per_address_[peer] >= http_->max_connections_per_address) {
      full = true;
      room = quietest(peer);
    } else if (open_ >= http_->max_connections) {
      full = true;
      const auto most = std::ranges::max_element(per_address_, {}, [](const auto& e) { return e.second; });
      room = quietest(most->first);
      if (room == nullptr) room = quietest({});
    }
    if (full && room == nullptr) {
      static constexpr std::string_view kBusy =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 22\r\n"
          "Connection: close\r\n\r\nthe endpoint is busy.\n";
      (void)::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
      if (per_address_[peer] == 0) per_address_.erase(peer);
      return;
    }
    // Forgotten at the end of the front's turn: the poll list may hold it.
    if (room != nullptr) close_later(*room);
    // Sends small answers at once instead of holding them back until earlier data is acknowledged.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->id = next_id_++;
    c->peer = std::move(peer);
    c->last_active = SteadyClock::now();
    // A connection that sends nothing after connecting has the same time as one that waits between
    // requests.
    c->deadline = c->last_active + http_->keep_alive_idle;
    ++per_address_[c->peer];
    ++open_;
    conns_.emplace(c->id, std::move(c));
  }

  void receive(Conn& c) {
    if (c.fd < 0) return;
    char buf[16384];
    std::size_t room = sizeof buf;
    // While a head is being read, at most one byte past kMaxHeadBytes is buffered. That is enough
    // for read_head to report TooLarge, and anything more stays in the socket.
    if (c.phase == Phase::Idle || c.phase == Phase::Head) room = std::min(room, kMaxHeadBytes + 1 - std::min(kMaxHeadBytes, c.in.size()));
    const ssize_t n = ::recv(c.fd, buf, room, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // Zero means that the client has finished sending. A request received only in part is then
    // dropped without an answer.
    if (n <= 0) {
      close_later(c);
      return;
    }
    c.last_active = SteadyClock::now();
    if (c.phase == Phase::Draining) {
      c.drained += static_cast<std::size_t>(n);
      if (c.drained >= kLingerBytes) close_later(c);
      return;
    }
    c.in.append(buf, static_cast<std::size_t>(n));
    advance(c);
  }

  // Moves the connection on as far as the bytes it holds allow.
  void advance(Conn& c) {
    for (;;) {
      switch (c.phase) {
        case Phase::Idle:
          if (c.in.empty()) return;
          c.phase = Phase::Head;
          // The time for a request starts with its first bytes and covers head and body together,
          // so sending slowly does not extend it.
          c.deadline = SteadyClock::now() + http_->request_deadline;
          break;
        case Phase::Head:
          if (!take_head(c)) return;
          break;
        case Phase::Body:
          take_body(c);
          return;
        default: return;
      }
    }
  }

  // False when the head is incomplete or the request was answered.
  bool take_head(Conn& c) {
    Head head;
    std::size_t end = 0;
    switch (read_head(c.in, head, end)) {
      case HeadRead::Incomplete: return false;
      case HeadRead::TooLarge: respond(c, text_response(400, "request head too large"), true); return false;
      case HeadRead::Malformed: respond(c, text_response(400, "malformed request head"), true); return false;
      case HeadRead::TooManyFields: respond(c, text_response(431, "too many header fields"), true); return false;
      case HeadRead::Done: break;
    }
    // Only the head is removed; what follows in the buffer is the body or the next request.
    c.in.erase(0, end);
    c.request = HttpRequest{};
    c.request.method = std::move(head.method);
    c.request.target = std::move(head.target);
    c.request.headers = std::move(head.headers);
    c.request.peer = c.peer;
    c.body.clear();
    c.body_unread = false;
    c.chunked = ChunkedBody{};
    const HttpHeaders& h = c.request.headers;
    const auto connection = find_header(h, "Connection");
    // HTTP/1.0 closes unless keep-alive is asked for, HTTP/1.1 stays open unless close is asked
    // for.
    c.close_asked = head.http10 ? !(connection && has_token(*connection, "keep-alive"))
                                : (connection && has_token(*connection, "close"));
    // The body's framing; a request whose body cannot be told apart from
    // the next request is answered and the connection closed.
    const auto te = find_header(h, "Transfer-Encoding");
    std::optional<std::uint64_t> length;
    for (const HttpHeader& f : h) {
      if (!iequals(f.name, "Content-Length")) continue;
      std::uint64_t n = 0;
      const auto [p, ec] = std::from_chars(f.value.data(), f.value.data() + f.value.size(), n);
      // The whole value must be one unsigned number, so "-1", "12abc", "5, 5" and numbers beyond
      // 64 bits are refused. Repeated headers pass only if they agree.
      if (f.value.empty() || ec != std::errc() || p != f.value.data() + f.value.size() || (length && *length != n)) {
        respond(c, text_response(400, "bad Content-Length"), true);
        return false;
      }
      length = n;
    }
    if (te) {
      // With both headers the end of the body would depend on which one is believed, so neither
      // is.
      if (length) {
        respond(c, text_response(400, "both Content-Length and Transfer-Encoding"), true);
        return false;
      }
      if (count_headers(h, "Transfer-Encoding") != 1 || !iequals(trim_ows(*te), "chunked")) {
        respond(c, text_response(501, "only the chunked Transfer-Encoding is supported"), true);
        return false;
      }
      c.framing = Conn::Framing::Chunked;
    } else if (length && *length > 0) {
      c.framing = Conn::Framing::Length;
      c.length_left = *length;
    } else {
      c.framing = Conn::Framing::None;
    }
    const bool has_body = c.framing != Conn::Framing::None;
    // The checks run before a body byte is taken into the body buffer, so a request without usable
    // credentials does not use the shared body memory or a worker.
    if (auto answer = answer_from_head(*http_, listen_, c.request)) {
      // An unread body would be taken for the next request: the
      // connection closes, after dropping what the client still sends.
      c.body_unread = has_body;
      respond(c, *answer, c.close_asked || has_body);
      return false;
    }
    if (!has_body) {
      dispatch(c);
      return false;
    }
    // The client is told to go on only after the head has passed; a refused request gets its final
    // answer instead and need not send the body.
    if (const auto expect = find_header(h, "Expect"); expect && iequals(trim_ows(*expect), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      (void)::send(c.fd, kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    c.phase = Phase::Body;
    return true;
  }

  // Takes what has arrived and hands the request on when the body is complete or past the cap. An
  // oversized body is dispatched too, with one byte too many, and checked_request answers it with
  // 413.
  void take_body(Conn& c) {
    if (c.framing == Conn::Framing::Chunked) {
      switch (c.chunked.feed(c.in, c.body, kMaxBodyBytes)) {
        case ChunkedBody::Step::More: return;
        case ChunkedBody::Step::Bad: respond(c, text_response(400, "could not read the request body"), true); return;
        case ChunkedBody::Step::Done: break;
      }
      c.body_unread = c.body.size() > kMaxBodyBytes;
    } else {
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(c.length_left, c.in.size()));
      // No underflow is possible: the body is at most kMaxBodyBytes here, since a larger one was
      // dispatched on an earlier call.
      const std::size_t keep = std::min(take, kMaxBodyBytes + 1 - c.body.size());
      c.body.append(c.in, 0, keep);
      c.in.erase(0, keep);
      c.length_left -= keep;
      // A body past the cap is refused; what is left of it is dropped.
      c.body_unread = c.body.size() > kMaxBodyBytes && (c.length_left > 0 || !c.in.empty());
      // The body is unfinished and still within the cap, so the phase stays Body and the next
      // receive continues here.
      if (c.length_left > 0 && c.body.size() <= kMaxBodyBytes) return;
      if (c.body_unread) c.in.clear();
    }
    dispatch(c);
  }

  // Requests that follow on the same connection stay in c.in until this one is answered, so a
  // client gets its answers in the order of its requests.
  void dispatch(Conn& c) {
    c.phase = Phase::Busy;
    Workers::Job job{c.id, c.request, std::move(c.body)};
    c.body.clear();
    // Refused only once the workers are closed for the stop; no answer would come, so the
    // connection ends.
    if (!workers_.submit(std::move(job))) close_later(c);
  }

  // Starts sending at once; poll is needed only for what the socket does not take. If the
  // connection stays open, send_some may go straight on to the next request, so the caller must
  // not use the connection's request data after this returns.
  void respond(Conn& c, const HttpResponse& response, bool close) {
    if (c.fd < 0) return;
    c.out = serialize(response, close, http_->keep_alive_idle);
    c.out_at = 0;
    c.close_after = close;
    c.phase = Phase::Writing;
    // One deadline for the whole response; progress in sending does not renew it.
    c.deadline = SteadyClock::now() + kWriteDeadline;
    send_some(c);
  }

  void send_some(Conn& c) {
    while (c.fd >= 0 && c.out_at < c.out.size()) {
      const ssize_t n = ::send(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c.out_at += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // The socket's buffer is full. The phase stays Writing and out_at marks the place, so the
      // next POLLOUT event continues there.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      mcp_log("warn", "could not send a response", Json{{"error", n < 0 ? std::strerror(errno) : "connection closed"}});
      close_later(c);
      return;
    }
    if (c.fd < 0) return;
    c.out.clear();
    // Gives the memory of a large answer back, as the connection may now be idle for long.
    c.out.shrink_to_fit();
    if (c.close_after) {
      if (!c.body_unread) {
        close_later(c);
        return;
      }
      ::shutdown(c.fd, SHUT_WR);
      // The write side is shut, so the client sees the end of the answer while the front goes on
      // reading and dropping its body.
      c.phase = Phase::Draining;
      c.in.clear();
      c.drained = 0;
      c.deadline = SteadyClock::now() + kLingerTime;
      return;
    }
    c.phase = Phase::Idle;
    c.deadline = SteadyClock::now() + http_->keep_alive_idle;
    // A request sent before this answer is already here.
    advance(c);
  }

  // Closes the socket now but leaves the object in the map, as callers may be iterating over it or
  // hold pointers. The negative fd makes a second call harmless and keeps the old number, which
  // the system may reuse, from being used again.
  void close_later(Conn& c) {
    if (c.fd < 0) return;
    ::close(c.fd);
    c.fd = -1;
  }

  // Forgets the closed connections. A connection a worker runs is never
  // closed (only one whose job was dropped at stop), so no answer comes
  // for a forgotten one; one that did would be dropped.
  void reap() {
    for (auto it = conns_.begin(); it != conns_.end();) {
      Conn& c = *it->second;
      if (c.fd >= 0) {
        ++it;
        continue;
      }
      // The counters fall here and not at the close, so open_ stays equal to the size of conns_
      // and to the sum over per_address_.
      if (--per_address_[c.peer] == 0) per_address_.erase(c.peer);
      --open_;
      it = conns_.erase(it);
    }
  }

  int listen_fd_;
  int wake_fd_;
  const std::atomic<bool>& stopping_;
  SharedHttpSettings http_;
  ListenInfo listen_;
  Workers& workers_;
  // The objects are held by pointer, so their addresses stay the same when an accept makes the map
  // grow while run still holds pointers to them.
  std::unordered_map<std::uint64_t, std::unique_ptr<Conn>> conns_;
  std::unordered_map<std::string, std::size_t> per_address_;
  std::size_t open_ = 0;
  std::uint64_t next_id_ = 1;
  SteadyClock::time_point accept_paused_until_{};
  std::mutex done_mu_;
  std::vector<std::pair<std::uint64_t, HttpResponse>> done_;  // guarded by done_mu_
};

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
  // The brackets match the form that host_allowed cuts out of a Host header.
  info.address = fmt::format("[{}]", host);
  return {fmt::format("[{}]:{}", host, ntohs(v6.sin6_port)), info};
}

struct Bound {
  int fd = -1;
  sockaddr_storage addr{};
};

std::expected<Bound, std::string> bind_socket(const std::string& bind) {
  // The last colon separates the port, so "[::1]:8080" splits into "[::1]" and "8080"; the
  // brackets are then removed, because getaddrinfo expects the bare address.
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
  // An empty host is passed as null, which together with AI_PASSIVE gives the wildcard address, so
  // ":8080" listens on all interfaces.
  if (const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return std::unexpected(std::string(::gai_strerror(rc)));
  }
  std::string cause = "no address";
  Bound out;
  // The first address that can be bound and listened on wins. If none can, the error of the last
  // attempt is reported.
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      cause = std::strerror(errno);
      continue;
    }
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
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

// Lives on the heap, so moving McpServer leaves in place what the threads refer to. Front is
// declared after stopping and workers, which it refers to, and is therefore destroyed before them.
struct McpServer::State {
  std::atomic<bool> stopping{false};
  int wake_fd = -1;
  Workers workers;
  std::unique_ptr<Front> front;
  std::thread front_thread;
};

std::expected<McpServer, std::string> McpServer::start(SharedConfig config, SharedHttpSettings http) {
  return start(std::move(config), std::move(http), shipped_docs());
}

// Acquires the socket and the eventfd first, then starts the workers, and the front thread last.
// Failures come back as text, with the descriptors closed and the started workers joined.
std::expected<McpServer, std::string> McpServer::start(SharedConfig config, SharedHttpSettings http, DocTable docs) {
  auto bound = bind_socket(http->bind);
  if (!bound) return std::unexpected(fmt::format("cannot listen on {}: {}", http->bind, bound.error()));
  auto [local_text, listen] = describe_address(bound->addr);
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    ::close(bound->fd);
    return std::unexpected(fmt::format("cannot listen on {}: {}", http->bind, std::strerror(errno)));
  }
  (void)::fcntl(bound->fd, F_SETFL, ::fcntl(bound->fd, F_GETFL) | O_NONBLOCK);

  McpServer out;
  out.state_ = std::make_unique<State>();
  State& st = *out.state_;
  st.wake_fd = wake_fd;
  // The front must exist before the workers start, because their finished callback refers to it.
  st.front = std::make_unique<Front>(bound->fd, wake_fd, st.stopping, http, listen, st.workers);
  Front& front = *st.front;
  try {
    st.workers.start(
        kWorkerCount,
        [config, http, listen, docs](HttpRequest& request) {
          return handle_http_request(*config, *http, listen, request, docs);
        },
        [&front](std::uint64_t conn, HttpResponse response) { front.finished(conn, std::move(response)); });
    // Nothing is accepted until this thread runs; clients that connect earlier wait in the listen
    // queue. As this is the last step that can fail, the listening socket is still unused when the
    // handler below closes it.
    st.front_thread = std::thread([&front] {
      pthread_setname_np(pthread_self(), "qdb-mcp-accept");
      front.run();
    });
  } catch (const std::system_error& e) {
    // The workers that did start are waiting on members of State, so they must end before it is
    // destroyed.
    st.workers.join();
    ::close(bound->fd);
    ::close(wake_fd);
    out.state_.reset();
    return std::unexpected(fmt::format("cannot listen on {}: {}", http->bind, e.what()));
  }
  mcp_log("info", "MCP HTTP endpoint listening", Json{{"bind", local_text}, {"path", "/mcp"}, {"uri", config->bolt_uri}});
  out.local_addr_ = local_text;
  out.port_ = ntohs(bound->addr.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(bound->addr).sin_port
                                                     : reinterpret_cast<const sockaddr_in6&>(bound->addr).sin6_port);
  return out;
}

McpServer::McpServer(McpServer&&) noexcept = default;
// The server held so far is stopped in full before the other is taken over; destroying its State
// with threads still running would end the process. The moved-from object has no state, so its
// destructor does nothing.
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

// Blocks until running requests are finished and their answers are sent or timed out. Does nothing
// when there is no state, so the destructor may follow stop.
void McpServer::stop_now() {
  if (!state_) return;
  State& st = *state_;
  // The flag is set before the wake, so the front sees it when it wakes; the other way round it
  // could go back to sleep for up to a poll interval.
  st.stopping.store(true);
  st.front->wake();
  // The front answers what the workers are running, then ends; the
  // workers take no more.
  if (st.front_thread.joinable()) st.front_thread.join();
  // The workers end after the front, and the wake descriptor is closed after both, because a
  // worker that finishes late still writes to it through finished.
  st.workers.join();
  ::close(st.wake_fd);
  state_.reset();
  mcp_log("info", "MCP HTTP endpoint stopped");
}

}  // namespace qdb::mcp
