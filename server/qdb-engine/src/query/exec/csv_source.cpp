// fetch_csv_source: the sources LOAD CSV reads (a file path, a file:// URL, a
// plain http:// URL), each behind the import settings' bounds.
#include <algorithm>

#include "db/database.h"
#include "query/control/attempt_keep.h"
#include "query/control/query_control.h"
#include "query/control/query_memory.h"
#include "query/exec/load_csv.h"
#include "query/exec/load_hosts.h"
#include "storage/confined_fs.h"
#include "storage/tcp_stream.h"
#include "text/unicode.h"
#include "util/clock.h"

namespace qdb::exec {
namespace {

// Each read and each send waits at most this long.
constexpr std::chrono::milliseconds kIoTimeout{30000};

std::uint64_t now_nanos() { return Clock::system().mono_nanos(); }

std::uint64_t deadline_of(const CsvSourceAccess& access) {
  if (access.deadline_nanos) return *access.deadline_nanos;
  const auto ms = static_cast<std::uint64_t>(access.settings.timeout.count());
  std::uint64_t d = 0;
  if (__builtin_mul_overflow(ms, 1'000'000ull, &d) || __builtin_add_overflow(d, now_nanos(), &d)) return UINT64_MAX;
  return d;
}

// Byte count and deadline shared by both kinds of source.
class Bounds {
 public:
  Bounds(std::string shown, const CsvSourceAccess& access)
      : reader_(access.reader), shown_(std::move(shown)), max_bytes_(access.settings.max_bytes), timeout_(access.settings.timeout),
        deadline_(deadline_of(access)) {}

  Result<> check_time() const {
    if (give_way_) {
      QDB_TRY(check_query_control());
    } else if (const ControlRef control = current_query_control()) {
      QDB_TRY(control->check());
    }
    if (now_nanos() >= deadline_) {
      return Unexpected(query_error("{}: reading '{}' took longer than {} ms (QDB_LOAD_TIMEOUT_MS)", reader_, shown_,
                                    timeout_.count()));
    }
    return {};
  }
  const std::string& reader() const { return reader_; }
  // Whether a yield the statement is asked for ends a read (the default);
  // a request not yet answered must not be left half-made.
  void give_way(bool yes) { give_way_ = yes; }
  Result<> count(std::size_t n) {
    read_ += n;
    if (read_ > max_bytes_) {
      return Unexpected(
          query_error("{}: '{}' holds more than {} bytes (QDB_LOAD_MAX_BYTES)", reader_, shown_, max_bytes_));
    }
    return {};
  }

 private:
  std::string reader_;
  std::string shown_;
  std::uint64_t max_bytes_;
  std::chrono::milliseconds timeout_;
  std::uint64_t deadline_;
  std::uint64_t read_ = 0;
  bool give_way_ = true;
};

class FileSource final : public CsvByteSource {
 public:
  FileSource(std::unique_ptr<File> file, Bounds bounds) : file_(std::move(file)), bounds_(std::move(bounds)) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    QDB_TRY(bounds_.check_time());
    const std::size_t n = QDB_TRY(file_->read_at(offset_, out));
    offset_ += n;
    QDB_TRY(bounds_.count(n));
    return n;
  }
  // A local file's read does not wait on anyone: it may be read ahead.
  bool reads_ahead() const override { return true; }
  Result<std::size_t> fetch(std::uint64_t offset, std::span<std::uint8_t> out) override {
    return file_->read_at(offset, out);
  }
  Result<> admit(std::size_t n) override {
    QDB_TRY(bounds_.check_time());
    return bounds_.count(n);
  }

 private:
  std::unique_ptr<File> file_;
  Bounds bounds_;
  std::uint64_t offset_ = 0;
};

// The body of an HTTP response: what the header reading left in its buffer,
// then the rest of the stream.
class HttpSource final : public CsvByteSource {
 public:
  HttpSource(std::unique_ptr<TcpStream> stream, std::vector<std::uint8_t> pending, Bounds bounds)
      : stream_(std::move(stream)), pending_(std::move(pending)), bounds_(std::move(bounds)) {}

  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    QDB_TRY(bounds_.check_time());
    std::size_t n = 0;
    if (taken_ < pending_.size()) {
      n = std::min(out.size(), pending_.size() - taken_);
      std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(taken_), n, out.begin());
      taken_ += n;
    } else {
      n = QDB_TRY(stream_->receive(out, kIoTimeout, [this] { return bounds_.check_time(); }));
    }
    QDB_TRY(bounds_.count(n));
    return n;
  }
  void give_way(bool yes) { bounds_.give_way(yes); }

 private:
  std::unique_ptr<TcpStream> stream_;
  std::vector<std::uint8_t> pending_;
  std::size_t taken_ = 0;
  Bounds bounds_;
};

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}
bool sub_delim(unsigned char c) { return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos; }
bool hex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// RFC 3986 path and query characters: nothing that could end the request
// line or add a header.
bool valid_request_path(std::string_view p) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (unreserved(c) || sub_delim(c) || c == ':' || c == '@' || c == '/' || c == '?') continue;
    if (c == '%' && i + 2 < p.size() && hex(static_cast<unsigned char>(p[i + 1])) &&
        hex(static_cast<unsigned char>(p[i + 2]))) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

struct HttpTarget {
  std::string name;  // what is resolved
  std::string port;
  std::string host;  // as written, for the Host header
  std::string path;
};

Result<HttpTarget> parse_http_url(std::string_view rest, std::string_view reader) {
  HttpTarget t;
  const std::size_t slash = rest.find('/');
  t.host = std::string(rest.substr(0, slash));
  t.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::string_view h = t.host;
  std::string_view port = "80";
  if (h.starts_with('[')) {
    const std::size_t close = h.find(']');
    if (close == std::string_view::npos) return Unexpected(query_error("{}: an http:// URL has an unclosed [ in its host", reader));
    t.name = std::string(h.substr(1, close - 1));
    const std::string_view after = h.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return Unexpected(query_error("{}: an http:// URL has text after its [host]", reader));
      port = after.substr(1);
    }
    for (const char c : t.name) {
      if (!hex(static_cast<unsigned char>(c)) && c != ':' && c != '.') {
        return Unexpected(query_error("{}: the host of an http:// URL may hold only RFC 3986 characters", reader));
      }
    }
  } else {
    const std::size_t colon = h.rfind(':');
    if (colon != std::string_view::npos) {
      port = h.substr(colon + 1);
      h = h.substr(0, colon);
    }
    t.name = std::string(h);
    for (const char c : t.name) {
      const auto u = static_cast<unsigned char>(c);
      if (!unreserved(u) && !sub_delim(u)) {
        return Unexpected(query_error("{}: the host of an http:// URL may hold only RFC 3986 characters", reader));
      }
    }
  }
  if (t.name.empty()) return Unexpected(query_error("{}: an http:// URL needs a host", reader));
  if (port.empty() || port.size() > 5 || !std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoul(std::string(port)) > 65535 || std::stoul(std::string(port)) == 0) {
    return Unexpected(query_error("{}: the port of an http:// URL must be a number from 1 to 65535", reader));
  }
  t.port = std::string(port);
  if (!valid_request_path(t.path)) {
    return Unexpected(
        query_error("{}: the path of an http:// URL may hold only RFC 3986 characters (spaces and line "
                    "breaks must be percent-encoded)",
                    reader));
  }
  return t;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Reads the response's lines through a buffer; what follows the header is
// the body's start.
class LineReader {
 public:
  LineReader(TcpStream& stream, Bounds& bounds) : stream_(stream), bounds_(bounds) {}

  // The next line up to and including its line feed (without one at the
  // end of the stream); none at the end.
  Result<std::optional<std::string>> line() {
    for (;;) {
      const auto lf = std::find(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), buf_.end(), '\n');
      if (lf != buf_.end()) {
        const auto end = static_cast<std::size_t>(lf - buf_.begin()) + 1;
        if (end - pos_ > kMaxHttpLineBytes) return too_long();
        std::string out(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), buf_.begin() + static_cast<std::ptrdiff_t>(end));
        pos_ = end;
        return std::optional<std::string>(std::move(out));
      }
      if (buf_.size() - pos_ > kMaxHttpLineBytes) return too_long();
      std::uint8_t chunk[8192];
      const std::size_t n = QDB_TRY(stream_.receive(chunk, kIoTimeout, [this] { return bounds_.check_time(); }));
      if (n == 0) {
        if (pos_ == buf_.size()) return std::optional<std::string>();
        std::string out(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), buf_.end());
        pos_ = buf_.size();
        return std::optional<std::string>(std::move(out));
      }
      buf_.insert(buf_.end(), chunk, chunk + n);
    }
  }
  std::vector<std::uint8_t> rest() && { return {buf_.begin() + static_cast<std::ptrdiff_t>(pos_), buf_.end()}; }

 private:
  Result<std::optional<std::string>> too_long() const {
    return Unexpected(query_error("{}: an HTTP response line is longer than {} bytes", bounds_.reader(), kMaxHttpLineBytes));
  }
  TcpStream& stream_;
  Bounds& bounds_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
};

// Sends the request and reads the response's head; with `give_way` false a
// yield the statement is asked for waits until the head is in, so a request
// is never dropped half-answered and made again.
Result<std::unique_ptr<HttpSource>> open_http(std::string_view text, const CsvSourceAccess& access, bool give_way) {
  const HttpTarget t = QDB_TRY(parse_http_url(text.substr(7), access.reader));
  // Judged on each address as resolved, right before it is connected to:
  // a name may point anywhere, and may point elsewhere on a second lookup.
  // Only a 200 answer is read, so no redirect leads anywhere unjudged.
  const LoadHosts hosts(access.settings.allowed_hosts);
  QDB_TRY(hosts.admit_name(t.name, text));
  Bounds bounds(fmt::format("http://{}{}", t.host, t.path), access);
  bounds.give_way(give_way);
  const auto keep_going = [&] { return bounds.check_time(); };
  const auto admit = [&](const IpAddress& a) { return hosts.admit_address(t.name, text, a); };
  std::unique_ptr<TcpStream> stream = QDB_TRY(TcpStream::connect(t.name, t.port, kIoTimeout, keep_going, admit));
  const std::string request =
      fmt::format("GET {} HTTP/1.0\r\nHost: {}\r\nConnection: close\r\nAccept: text/csv, */*\r\n\r\n", t.path, t.host);
  QDB_TRY(stream->send_all(std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()), kIoTimeout,
                           keep_going));
  LineReader lines(*stream, bounds);
  const std::optional<std::string> status = QDB_TRY(lines.line());
  if (status && !utf8_valid(*status)) return Unexpected(EngineError::io("stream did not contain valid UTF-8"));
  const std::string_view st = status ? trimmed(*status) : std::string_view();
  {
    std::string_view words = st;
    const auto skip_word = [&] {
      while (!words.empty() && words.front() != ' ' && words.front() != '\t') words.remove_prefix(1);
      while (!words.empty() && (words.front() == ' ' || words.front() == '\t')) words.remove_prefix(1);
    };
    skip_word();
    const std::string_view code = words.substr(0, std::min(words.find_first_of(" \t"), words.size()));
    if (code != "200") return Unexpected(query_error("{} HTTP request failed: {}", access.reader, st));
  }
  for (std::size_t count = 0;; ++count) {
    const std::optional<std::string> header = QDB_TRY(lines.line());
    if (!header || *header == "\n" || *header == "\r\n") break;
    if (count >= kMaxHttpHeaders) {
      return Unexpected(query_error("{}: the HTTP response has more than {} header lines", access.reader, kMaxHttpHeaders));
    }
    const std::string h = lower(*header);
    if (h.starts_with("transfer-encoding:") && h.find("chunked") != std::string::npos) {
      return Unexpected(query_error(
          "{} cannot read a chunked HTTP response; serve the file with a Content-Length or load it by path",
          access.reader));
    }
  }
  std::vector<std::uint8_t> body = std::move(lines).rest();
  return std::make_unique<HttpSource>(std::move(stream), std::move(body), std::move(bounds));
}

// A remote body as a statement that runs again after yields keeps it: read
// whole before it is used, across as many attempts as the reading takes
// (an attempt that gives way leaves the response open and the bytes so far
// here), charged to the statement's memory budget, and from then on the
// same bytes for every attempt.
struct KeptBody final : AttemptKeep::Entry {
  std::mutex lock;
  std::unique_ptr<HttpSource> download;  // the open response, until its end
  std::vector<std::uint8_t> bytes;
  ByteCharge charge = query_memory_charge();
  bool complete = false;

  // Reads the rest of the body. Under lock.
  Result<> finish(std::string_view text, const CsvSourceAccess& access) {
    if (download == nullptr) {
      download = QDB_TRY(open_http(text, access, false));
      download->give_way(true);
    }
    constexpr std::size_t kChunk = std::size_t{64} << 10;
    for (;;) {
      if (bytes.capacity() - bytes.size() < kChunk) {
        const std::size_t grown = std::max(bytes.capacity() * 2, bytes.size() + kChunk);
        QDB_TRY(charge_query_memory(charge, grown - bytes.capacity()));
        bytes.reserve(grown);
      }
      const std::size_t at = bytes.size();
      bytes.resize(at + kChunk);
      auto n = download->read(std::span(bytes).subspan(at));
      bytes.resize(at + (n ? *n : 0));
      if (!n) return Unexpected(std::move(n.error()));
      if (*n == 0) break;
    }
    download.reset();
    complete = true;
    return {};
  }
};

// The kept bytes, read as the source.
class KeptSource final : public CsvByteSource {
 public:
  explicit KeptSource(std::shared_ptr<KeptBody> body) : body_(std::move(body)) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    QDB_TRY(check_query_control());
    const std::size_t n = std::min(out.size(), body_->bytes.size() - offset_);
    std::copy_n(body_->bytes.begin() + static_cast<std::ptrdiff_t>(offset_), n, out.begin());
    offset_ += n;
    return n;
  }

 private:
  std::shared_ptr<KeptBody> body_;
  std::size_t offset_ = 0;
};

Result<std::unique_ptr<CsvByteSource>> fetch_http(std::string_view text, const CsvSourceAccess& access) {
  const ControlRef control = current_query_control();
  AttemptKeep* keep = control != nullptr ? control->attempt_keep() : nullptr;
  if (keep == nullptr) return std::unique_ptr<CsvByteSource>(QDB_TRY(open_http(text, access, true)));
  auto body = std::static_pointer_cast<KeptBody>(
      keep->find_or_make(fmt::format("http-body:{}", text), [] { return std::make_shared<KeptBody>(); }));
  {
    const std::lock_guard lock(body->lock);
    if (!body->complete) QDB_TRY(body->finish(text, access));
  }
  return std::unique_ptr<CsvByteSource>(std::make_unique<KeptSource>(std::move(body)));
}

// What a file:// URL names: localhost dropped, a drive letter's slash too.
std::string file_url_path(std::string_view rest) {
  if (rest.size() >= 9 && rest.starts_with("localhost")) {
    if (rest.size() == 9) return {};
    if (rest[9] == '/') rest.remove_prefix(9);
  }
  std::string path(rest);
  if (path.size() >= 3 && path[0] == '/' && ((path[1] >= 'a' && path[1] <= 'z') || (path[1] >= 'A' && path[1] <= 'Z')) &&
      path[2] == ':') {
    path.erase(0, 1);
  }
  return path;
}

}  // namespace

Result<std::unique_ptr<File>> open_import_file(const CsvSourceAccess& access, std::string_view path,
                                               std::string_view given, std::string_view subject) {
  if (path.find('\0') != std::string_view::npos) {
    return Unexpected(EngineError::io(fmt::format("{}: file name contained an unexpected NUL byte", subject)));
  }
  const ImportSettings& s = access.settings;
  // The file layer's errors name the server's directories; the client hears
  // of its own path only.
  const std::string_view root_name = s.root ? "the import root" : "";
  const auto refused = [&](const EngineError& e) { return Unexpected(client_path_error(e, subject, given, root_name)); };
  if (path.empty()) return refused(EngineError::io_errno(ENOENT));
  if (s.root) {
    // A root that cannot be opened is a fault of the server's, for its log.
    const auto unusable_root = [&](const EngineError& e) {
      return Unexpected(
          EngineError::io(fmt::format("{} '{}': the import root cannot be opened: {}", subject, given, e.text())));
    };
    auto root = access.fs->beneath(*s.root);
    if (!root) return unusable_root(root.error());
    std::string p(path);
    // An absolute path names a place under the root; one that does not
    // spell the root out is taken from it, as file:///data.csv would be.
    if (p.starts_with('/')) {
      const auto canonical = (*root)->canonical(".");
      if (!canonical) return unusable_root(canonical.error());
      if (!(p.starts_with(*canonical) && (p.size() == canonical->size() || p[canonical->size()] == '/'))) {
        const std::size_t first = p.find_first_not_of('/');
        p = first == std::string::npos ? "." : p.substr(first);
      }
    }
    auto file = (*root)->open(p, OpenMode::Read);
    if (!file) return refused(file.error());
    return std::move(*file);
  }
  if (!s.files_without_root) {
    return Unexpected(query_error(
        "{} '{}': this server reads no files for LOAD CSV or script import: it has no import root (QDB_IMPORT_ROOT)",
        subject, given));
  }
  const std::string p(path);
  const auto st = access.fs->stat(p);
  if (!st) return refused(st.error());
  if (st->kind == EntryKind::Missing) return refused(EngineError::io_errno(ENOENT));
  // A FIFO or a device could block the statement or never end.
  if (st->kind != EntryKind::Regular) {
    return refused(EngineError::io_errno(st->kind == EntryKind::Directory ? EISDIR : EINVAL));
  }
  auto file = access.fs->open(p, OpenMode::Read);
  if (!file) return refused(file.error());
  return std::move(*file);
}

Result<std::unique_ptr<CsvByteSource>> fetch_csv_source(std::string_view text, const CsvSourceAccess& access) {
  if (text.starts_with("http://")) return fetch_http(text, access);
  if (text.starts_with("https://")) {
    return Unexpected(query_error(
        "{} cannot fetch https:// URLs (this build ships no TLS); download the file and load it by path or "
        "file:// URL",
        access.reader));
  }
  const std::string path = text.starts_with("file://") ? file_url_path(text.substr(7)) : std::string(text);
  std::unique_ptr<File> file = QDB_TRY(open_import_file(access, path, text, fmt::format("{} cannot read", access.reader)));
  return std::unique_ptr<CsvByteSource>(std::make_unique<FileSource>(std::move(file), Bounds(path, access)));
}

}  // namespace qdb::exec
