// LOAD CSV: the record reader over a corpus of awkward inputs and against a
// byte-at-a-time model over random ones (read in pieces of every size, so
// every refill boundary is crossed), the clause
// with headers, terminators and its refusals, file sources beneath the
// import root, and http:// sources served by a small server on 127.0.0.1.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "db_test_util.h"
#include "query/control/query_control.h"
#include "util/byte_budget.h"
#include "query/exec/load_csv.h"
#include "query/exec/statement_entry.h"
#include "query/parallel/parallel_map.h"
#include "query/parser/statement.h"
#include "temp_dir.h"
#include "text/unicode.h"

namespace qdb::exec {
namespace QDB_FILE_LOCAL {

// Bytes handed over at most `piece` at a time; with `ahead`, read ahead
// of the reader as a file is, failing from `fail_from` on.
class MemorySource final : public CsvByteSource {
 public:
  MemorySource(std::string bytes, std::size_t piece, bool ahead = false, std::size_t fail_from = SIZE_MAX)
      : bytes_(std::move(bytes)), piece_(piece), ahead_(ahead), fail_from_(fail_from) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    const std::size_t n = std::min({out.size(), piece_, bytes_.size() - at_});
    std::memcpy(out.data(), bytes_.data() + at_, n);
    at_ += n;
    return n;
  }
  bool reads_ahead() const override { return ahead_; }
  Result<std::size_t> fetch(std::uint64_t offset, std::span<std::uint8_t> out) override {
    if (offset >= fail_from_) return Unexpected(EngineError::io("the disk is gone"));
    // The read-ahead may ask past the end, as a file's reader may.
    if (offset >= bytes_.size()) return 0;
    const std::size_t n = std::min({out.size(), piece_, bytes_.size() - static_cast<std::size_t>(offset),
                                    fail_from_ - static_cast<std::size_t>(offset)});
    std::memcpy(out.data(), bytes_.data() + offset, n);
    return n;
  }

 private:
  std::string bytes_;
  std::size_t piece_;
  bool ahead_;
  std::size_t fail_from_;
  std::size_t at_ = 0;
};

using Records = std::vector<std::vector<std::string>>;

// Strings quoted, null as NULL, lists and maps in Cypher's shape.
std::string show(const Value& v) {
  if (v.is(Value::Kind::Null)) return "NULL";
  if (v.is(Value::Kind::String)) return fmt::format("'{}'", v.as_string());
  std::string out;
  if (v.is(Value::Kind::List)) {
    for (const Value& e : v.as_list()) out += (out.empty() ? "" : ", ") + show(e);
    return "[" + out + "]";
  }
  if (v.is(Value::Kind::Map)) {
    for (const auto& e : v.as_map()) out += (out.empty() ? "" : ", ") + e.key + ": " + show(e.value);
    return "{" + out + "}";
  }
  return "?";
}

Result<Records> read_all(const std::string& bytes, std::size_t piece, char terminator = ',', bool ahead = false) {
  CsvReader reader(std::make_unique<MemorySource>(bytes, piece, ahead), terminator);
  Records out;
  while (QDB_TRY(read_csv_record(reader))) out.emplace_back(reader.fields().begin(), reader.fields().end());
  return out;
}

TEST(CsvReader, CorpusReadsTheSameInPiecesOfEverySize) {
  struct Case {
    std::string input;
    Records records;
    char terminator = ',';
  };
  const std::vector<Case> cases = {
      {"a,b\r\nc,d", {{"a", "b"}, {"c", "d"}}},
      {"a,b\rc,d\n", {{"a", "b"}, {"c", "d"}}},          // CR alone ends a record
      {"a\r", {{"a"}}},
      {"\"x,y\",z", {{"x,y", "z"}}},
      {"\"say \"\"hi\"\"\"", {{"say \"hi\""}}},          // doubled quotes
      {"ab\"c", {{"ab\"c"}}},                           // a quote inside a field is text
      {"\"ab\"cd", {{"abcd"}}},                         // text after the closing quote joins
      {"a,,b", {{"a", "", "b"}}},
      {"a,b,", {{"a", "b", ""}}},
      {"a\n\nb\n", {{"a"}, {""}, {"b"}}},                // an empty line is one empty field
      {"", {}},
      {"\n", {{""}}},
      {"\xEF\xBB\xBFid,name\n1,x\n", {{"id", "name"}, {"1", "x"}}},  // the byte-order mark is skipped
      {"\xEF\xBB", {{"\xEF\xBB"}}, '\t'},                // too short for a mark: read as text... and invalid below
      {"\"line1\nline2\",x\n\"a\rb\"\n", {{"line1\nline2", "x"}, {"a\rb"}}},  // line breaks inside quotes
      {"\xC3\xA9,\xE2\x82\xAC\n", {{"\xC3\xA9", "\xE2\x82\xAC"}}},
      {"\"\xE2\"\x82\xAC", {{"\xE2\x82\xAC"}}},          // a character split by a closing quote is whole
      {"a;b,c", {{"a", "b,c"}}, ';'},
      {"\"\"", {{""}}},
  };
  for (const Case& c : cases) {
    if (c.input == "\xEF\xBB") continue;  // checked with the invalid inputs
    for (const std::size_t piece : {1, 2, 3, 7, 1 << 20}) {
      const auto r = read_all(c.input, piece, c.terminator);
      ASSERT_TRUE(r) << c.input << " / " << piece << ": " << r.error().to_string();
      EXPECT_EQ(*r, c.records) << c.input << " / " << piece;
    }
  }
}

TEST(CsvReader, RefusesUnterminatedQuotesInvalidTextAndHugeRecords) {
  struct Case {
    std::string input;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"\"abc", "LOAD CSV: unterminated quoted field"},
      {"a\n\"b,c\nd", "LOAD CSV: unterminated quoted field"},
      {"a,\xFF\n", "LOAD CSV: file is not valid UTF-8"},
      {"\xEF\xBB", "LOAD CSV: file is not valid UTF-8"},
      {"\"\xE2\"x", "LOAD CSV: file is not valid UTF-8"},
      {"\xED\xA0\x80", "LOAD CSV: file is not valid UTF-8"},  // a surrogate
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {1, 4096}) {
      const auto r = read_all(c.input, piece);
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error().text(), c.message) << c.input;
    }
  }
  for (const bool ahead : {false, true}) {
    const auto big = read_all(std::string(kMaxCsvRecordBytes + 10, 'x'), 1 << 20, ',', ahead);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().text(), "LOAD CSV: a record is longer than 67108864 bytes");
    const auto big_quoted = read_all("\"" + std::string(kMaxCsvRecordBytes + 10, 'x') + "\"", 1 << 20, ',', ahead);
    ASSERT_FALSE(big_quoted);
    EXPECT_EQ(big_quoted.error().text(), "LOAD CSV: a record is longer than 67108864 bytes");
  }
}

// Bytes handed over in pieces of random size, so that records straddle the
// reader's refills at every offset. With `ahead` the source is read ahead
// of the reader, from a first read that fills the reader's window on; the
// pieces fetched then have sizes drawn from their offsets, as fetches may
// run on several threads.
class RandomPieceSource final : public CsvByteSource {
 public:
  RandomPieceSource(std::string bytes, std::uint64_t seed, std::size_t max_piece, bool ahead)
      : bytes_(std::move(bytes)), seed_(seed), rng_(seed), max_piece_(max_piece), ahead_(ahead) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    const std::size_t want = ahead_ ? out.size() : std::uniform_int_distribution<std::size_t>(1, max_piece_)(rng_);
    const std::size_t n = give(at_, out, want);
    at_ += n;
    return n;
  }
  bool reads_ahead() const override { return ahead_; }
  Result<std::size_t> fetch(std::uint64_t offset, std::span<std::uint8_t> out) override {
    std::mt19937_64 rng(seed_ ^ offset);
    return give(offset, out, std::uniform_int_distribution<std::size_t>(1, max_piece_)(rng));
  }

 private:
  std::size_t give(std::uint64_t at, std::span<std::uint8_t> out, std::size_t want) const {
    // The read-ahead may ask past the end, as a file's reader may.
    if (at >= bytes_.size()) return 0;
    const std::size_t n = std::min({out.size(), want, bytes_.size() - static_cast<std::size_t>(at)});
    std::memcpy(out.data(), bytes_.data() + at, n);
    return n;
  }
  std::string bytes_;
  std::uint64_t seed_;
  std::mt19937_64 rng_;
  std::size_t max_piece_;
  bool ahead_;
  std::size_t at_ = 0;
};

struct ReadOutcome {
  Records records;
  std::string error;  // empty when the input was read to its end
  bool operator==(const ReadOutcome&) const = default;
};

void PrintTo(const ReadOutcome& o, std::ostream* os) {
  *os << ::testing::PrintToString(o.records) << " error '" << o.error << "'";
}

// The reading rules one byte at a time, as a plain state machine: a
// byte-order mark is skipped; LF, CR LF and a lone CR end a record outside
// quotes; a field that starts with a quote runs to a quote that is not
// doubled, and what follows that quote up to the next terminator or line
// end joins the field; each field must be valid UTF-8.
ReadOutcome model_read(const std::string& in, char term) {
  ReadOutcome out;
  std::size_t i = in.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  while (i < in.size()) {
    std::vector<std::string> record;
    std::string field;
    bool field_start = true;
    bool in_quotes = false;
    for (;;) {
      if (i == in.size()) {
        if (in_quotes) {
          out.error = "LOAD CSV: unterminated quoted field";
          return out;
        }
        record.push_back(field);
        break;
      }
      const char ch = in[i++];
      if (in_quotes) {
        if (ch != '"') {
          field += ch;
        } else if (i < in.size() && in[i] == '"') {
          field += '"';
          ++i;
        } else {
          in_quotes = false;
        }
      } else if (field_start && ch == '"') {
        in_quotes = true;
        field_start = false;
      } else if (ch == term) {
        record.push_back(field);
        field.clear();
        field_start = true;
      } else if (ch == '\n' || ch == '\r') {
        if (ch == '\r' && i < in.size() && in[i] == '\n') ++i;
        record.push_back(field);
        break;
      } else {
        field += ch;
        field_start = false;
      }
    }
    for (const std::string& f : record) {
      if (!utf8_valid(f)) {
        out.error = "LOAD CSV: file is not valid UTF-8";
        return out;
      }
    }
    out.records.push_back(std::move(record));
  }
  return out;
}

ReadOutcome reader_read(const std::string& in, char term, std::uint64_t seed, std::size_t max_piece,
                        bool ahead = false) {
  CsvReader reader(std::make_unique<RandomPieceSource>(in, seed, max_piece, ahead), term);
  ReadOutcome out;
  for (;;) {
    const auto r = read_csv_record(reader);
    if (!r) {
      out.error = r.error().text();
      return out;
    }
    if (!*r) return out;
    out.records.emplace_back(reader.fields().begin(), reader.fields().end());
  }
}

// Text from quotes, terminators, CR, LF, letters, a two-byte character and
// (when `invalid`) now and then a byte that is never UTF-8; `quote_weight`
// in 100 bytes are quotes.
std::string random_csv(std::mt19937_64& rng, std::size_t length, char term, int quote_weight, bool invalid) {
  std::string s;
  if (rng() % 8 == 0) s = "\xEF\xBB\xBF";
  while (s.size() < length) {
    const int r = static_cast<int>(rng() % 100);
    if (r < quote_weight) {
      s += '"';
    } else if (r < quote_weight + 10) {
      s += term;
    } else if (r < quote_weight + 13) {
      s += '\r';
    } else if (r < quote_weight + 18) {
      s += '\n';
    } else if (r < quote_weight + 20) {
      s += "\xC3\xA9";
    } else if (invalid && r == 99 && rng() % 50 == 0) {
      s += '\xFF';
    } else {
      s += static_cast<char>('a' + rng() % 3);
    }
  }
  return s;
}

TEST(CsvReader, AgreesWithAByteAtATimeModel) {
  std::mt19937_64 rng(20261217);
  const char terms[] = {',', ';', '\t'};
  for (int round = 0; round < 1000; ++round) {
    const char term = terms[rng() % 3];
    const std::string in = random_csv(rng, rng() % 400, term, static_cast<int>(rng() % 12), true);
    const ReadOutcome want = model_read(in, term);
    for (const std::size_t max_piece : {std::size_t{1}, std::size_t{70}, std::size_t{1} << 20}) {
      ASSERT_EQ(reader_read(in, term, rng(), max_piece), want)
          << ::testing::PrintToString(in) << " piece " << max_piece;
    }
  }
  // Inputs of many kilobytes, so records cross every kind of boundary, and
  // longer than the reader's window, so records cross its refills and its
  // moves to the front. Few quotes, so most runs read to the end; half of
  // them have only CR LF line ends, so that pairs are split too.
  for (int round = 0; round < 24; ++round) {
    const std::size_t length = round < 22 ? (std::size_t{16} << 10) + rng() % 8192 : (std::size_t{320} << 10);
    std::string in = random_csv(rng, length, ',', 1 + round % 3, false);
    if (round % 2 == 0) {
      std::string crlf;
      for (const char ch : in) crlf += ch == '\r' ? "\r\n" : std::string(1, ch);
      in = std::move(crlf);
    }
    const ReadOutcome want = model_read(in, ',');
    ASSERT_GT(want.records.size(), 100u);
    for (const std::size_t max_piece : {std::size_t{3000}, std::size_t{1} << 19}) {
      ASSERT_EQ(reader_read(in, ',', rng(), max_piece), want) << "long round " << round << " piece " << max_piece;
    }
  }
}

// Read ahead, the window takes the start of the record it ends in in front
// of the next bytes, whose structure is found beforehand; a start longer
// than the room kept there is moved as without reading ahead. Records that
// long, quoted or not, and the plain path's edges land on the seams.
TEST(CsvReader, ReadAheadAgreesWithTheModel) {
  std::mt19937_64 rng(20261228);
  const std::vector<std::string> long_fields = {
      std::string(70000, 'l'),
      "\"" + std::string(30000, 'q') + "\n\"\"," + std::string(90000, 'q') + "\"",
      std::string(300000, 'w'),
      "short",
  };
  // The seams: the first read's window of 256 KiB, then every MiB fetched
  // ahead. A record starts before each at a random distance, most of them
  // long.
  for (int round = 0; round < 8; ++round) {
    std::string in;
    for (std::size_t k = 0; k < 3; ++k) {
      const std::string& field = long_fields[(round + k) % long_fields.size()];
      const std::size_t seam = (std::size_t{256} << 10) + (k << 20);
      const std::size_t before = seam - rng() % std::min(field.size() + 2, seam - in.size());
      in += random_csv(rng, before - in.size(), ',', 1 + round % 3, false);
      in += "\n" + field + ",x\n";
    }
    // Text that is not UTF-8 comes last, so most of the input is read.
    in += random_csv(rng, rng() % (std::size_t{300} << 10), ',', 1 + round % 3, round % 4 == 3);
    const ReadOutcome want = model_read(in, ',');
    ASSERT_GT(want.records.size(), 100u);
    for (const std::size_t max_piece : {std::size_t{5000}, std::size_t{1} << 19}) {
      ASSERT_EQ(reader_read(in, ',', rng(), max_piece, true), want) << "round " << round << " piece " << max_piece;
    }
  }
  // A failed fetch ends the records where its bytes would have begun.
  std::string rows;
  while (rows.size() < (std::size_t{2} << 20)) rows += fmt::format("{},ab\n", rows.size() % 1000);
  const std::size_t fail_from = std::size_t{1} << 20;
  const ReadOutcome before = model_read(rows.substr(0, rows.rfind('\n', fail_from - 1) + 1), ',');
  CsvReader reader(std::make_unique<MemorySource>(rows, 1 << 20, true, fail_from));
  Result<bool> r = true;
  std::size_t records = 0;
  while ((r = read_csv_record(reader)) && *r) ++records;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the disk is gone");
  EXPECT_EQ(records, before.records.size());
}

// The plain path's edges: each awkward record below starts at every offset
// of two 64-byte blocks, so its quotes, terminators and line ends fall at
// every bit of a block's mask; and after runs of plain records that end a
// batch on its record count, its byte count or its field count, so the
// record the batch leaves to the general path is the first or the last.
TEST(CsvReader, AgreesWithTheModelAtEveryOffsetAndBatchEdge) {
  const std::vector<std::string> awkward = {
      "\"a,b\",c\n",       // a quoted terminator
      "\"a\"\"b\",c\n",    // a doubled quote: the general path's
      "ab\"c,d\n",          // a quote inside a field is text
      "\"ab\"cd,e\n",       // text after the closing quote
      "\"a\nb\",c\n",       // a line end inside quotes
      "a,b\r\nc\r",         // CR LF, then a lone CR
      "\xC3\xA9,\"\xE2\x82\xAC\"\n",
      "a,\xFF\n",            // not UTF-8
      "a,\"b",               // an unterminated quote
      "a,b",                  // no line end at the end of the input
  };
  const auto check = [](const std::string& in, const std::string& what) {
    const ReadOutcome want = model_read(in, ',');
    for (const std::size_t max_piece : {std::size_t{1} << 20, std::size_t{61}}) {
      ASSERT_EQ(reader_read(in, ',', 7, max_piece), want) << what << " piece " << max_piece;
    }
  };
  for (const std::string& a : awkward) {
    for (std::size_t at = 0; at < 130; ++at) {
      check(std::string(at, 'x') + "," + a + "p,q\n" + a, fmt::format("{:?} at {}", a, at + 1));
    }
  }
  // 1,024 records per test of query control, or 64 KiB of them; 1,024
  // fields per batch.
  const std::string narrow = "ab,c\n";
  const std::string wide = std::string(99, 'w') + "\n";
  std::string many_fields;
  for (int f = 0; f < 1023; ++f) many_fields += "f,";
  many_fields += "f\n";
  for (const std::string& a : {awkward[1], awkward[7], narrow}) {
    for (const std::size_t n : {1023, 1024, 1025, 2047, 2048}) {
      std::string in;
      for (std::size_t k = 0; k < n; ++k) in += narrow;
      check(in + a + narrow, fmt::format("{:?} after {} narrow records", a, n));
    }
    for (const std::size_t n : {654, 655, 656, 657}) {
      std::string in;
      for (std::size_t k = 0; k < n; ++k) in += wide;
      check(in + a + narrow, fmt::format("{:?} after {} wide records", a, n));
    }
    for (const std::size_t n : {1, 2}) {
      std::string in;
      for (std::size_t k = 0; k < n; ++k) in += many_fields + narrow;
      check(in + a + narrow, fmt::format("{:?} after {} records of 1024 fields", a, n));
    }
  }
}

// A monotonic clock that moves only when the test moves it.
class MovedClock final : public Clock {
 public:
  std::uint64_t wall_nanos() const override { return now_; }
  std::uint64_t mono_nanos() const override { return now_; }
  void advance(std::uint64_t nanos) { now_ += nanos; }

 private:
  std::uint64_t now_ = 1'000'000'000;
};

// Six-byte records, as many as are asked for, up to 64 MiB; the read after
// `stop_at` bytes first calls `stop`, and the records read from then on are
// counted.
class StoppingSource final : public CsvByteSource {
 public:
  StoppingSource(std::function<void()> stop, std::size_t stop_at) : stop_(std::move(stop)), stop_at_(stop_at) {}
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    if (!stopped_ && given_ >= stop_at_) {
      stop_();
      stopped_ = true;
    }
    static constexpr std::string_view kRecord = "12,ab\n";
    const std::size_t n = std::min(out.size(), (std::size_t{64} << 20) - given_);
    for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<std::uint8_t>(kRecord[(given_ + k) % kRecord.size()]);
    given_ += n;
    return n;
  }
  bool stopped() const { return stopped_; }

 private:
  std::function<void()> stop_;
  std::size_t stop_at_;
  std::size_t given_ = 0;
  bool stopped_ = false;
};

TEST(CsvReader, ACancelOrADeadlineStopsALongReadBetweenRefills) {
  MovedClock clock;
  struct Case {
    const char* name;
    std::shared_ptr<QueryControl> control;
    std::function<void()> stop;
    EngineError::Kind kind;
  };
  const auto cancelled = std::make_shared<QueryControl>();
  const auto timed = std::make_shared<QueryControl>(clock, QueryTimeout{1, 0});
  const std::vector<Case> cases = {
      {"cancel", cancelled, [&] { cancelled->cancel(); }, EngineError::Kind::Terminated},
      {"deadline", timed, [&] { clock.advance(2'000'000'000); }, EngineError::Kind::Timeout},
  };
  for (const Case& c : cases) {
    const ControlInstall installed(c.control);
    auto source = std::make_unique<StoppingSource>(c.stop, std::size_t{1} << 20);
    const StoppingSource& seen = *source;
    CsvReader reader(std::move(source));
    std::size_t after_stop = 0;
    Result<bool> r = true;
    while ((r = read_csv_record(reader)) && *r) after_stop += seen.stopped() ? 1 : 0;
    ASSERT_FALSE(r) << c.name << " read to the end";
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().to_string();
    // The stop came with a read that filled the window with some 40,000
    // records of 6 bytes: the reader must see it within 1,024 of them (and
    // the one it was reading when the window refilled), long before 64 KiB
    // of them.
    EXPECT_LE(after_stop, 1025u) << c.name;
  }
}

// A tiny HTTP server on 127.0.0.1 (or another IPv4 address): each
// connection reads the request up to its blank line, records it and answers
// with `response`, `drip` bytes at a time with a pause between, then closes.
class TestHttpServer {
 public:
  TestHttpServer(std::string response, std::size_t drip = 0, std::chrono::milliseconds pause = {},
                 std::uint32_t address = INADDR_LOOPBACK)
      : response_(std::move(response)), drip_(drip), pause_(pause) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~TestHttpServer() {
    thread_.request_stop();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  int port() const { return port_; }
  std::string request() {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  void serve(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        request_ = req;
      }
      const std::size_t step = drip_ == 0 ? response_.size() : drip_;
      for (std::size_t at = 0; at < response_.size() && !stop.stop_requested(); at += step) {
        if (::send(c, response_.data() + at, std::min(step, response_.size() - at), MSG_NOSIGNAL) < 0) break;
        if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
      }
      ::close(c);
    }
  }

  std::string response_;
  std::size_t drip_;
  std::chrono::milliseconds pause_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::string request_;
  std::jthread thread_;
};

class LoadCsv : public ::testing::Test {
 protected:
  void SetUp() override {
    install_cypher_executor();
    open({});
  }
  void TearDown() override {
    db_.reset();
    install_import_settings(std::nullopt);
    install_statement_executor(nullptr);
  }
  void open(ImportSettings import) {
    db_.reset();
    install_import_settings(std::move(import));
    DatabaseOptions o = DatabaseOptions::is_volatile(MapEnv());
    auto db = Database::open_with_options("csv", o, posix_file_system(), MapEnv());
    ASSERT_TRUE(db) << db.error().to_string();
    db_ = std::move(*db);
  }
  ImportSettings rooted() {
    ImportSettings s;
    s.root = root_.path();
    return s;
  }
  // The test servers listen on loopback, which is refused unless listed.
  static ImportSettings local_http() {
    ImportSettings s;
    s.allowed_hosts = {"127.0.0.1"};
    return s;
  }
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(root_ / name, std::ios::binary) << bytes;
  }
  Result<StatementResult> run(const std::string& text, const Params& params = {}) {
    Query q = QDB_TRY(parse_checked_query(text));
    return db_->run_autocommit(q, params);
  }
  std::vector<std::string> rows(const std::string& text, const Params& params = {}) {
    auto r = run(text, params);
    EXPECT_TRUE(r) << text << ": " << r.error().to_string();
    std::vector<std::string> out;
    if (r) {
      for (const auto& row : r->rows) out.push_back(show(row.at(0)));
    }
    return out;
  }
  std::string error(const std::string& text, const Params& params = {}) {
    auto r = run(text, params);
    EXPECT_FALSE(r) << text;
    return r ? std::string() : r.error().text();
  }
  Params url(const std::string& u) { return {{"u", Value::string(u)}}; }

  testing::TempDir root_;
  std::unique_ptr<Database> db_;
};

TEST_F(LoadCsv, HeadersShortLongAndDuplicateRecords) {
  open(rooted());
  write("people.csv", "id,name\n7\n8,Ann,extra\n");
  EXPECT_EQ(rows("LOAD CSV WITH HEADERS FROM 'people.csv' AS r RETURN r"),
            (std::vector<std::string>{"{id: '7', name: NULL}", "{id: '8', name: 'Ann'}"}));
  write("dup.csv", "a,b,a\n1,2,3\n");
  EXPECT_EQ(rows("LOAD CSV WITH HEADERS FROM 'file:///dup.csv' AS r RETURN r"),
            (std::vector<std::string>{"{a: '3', b: '2'}"}));
  write("empty.csv", "");
  EXPECT_TRUE(rows("LOAD CSV WITH HEADERS FROM 'empty.csv' AS r RETURN r").empty());
  write("semi.csv", "a;b,c\n");
  EXPECT_EQ(rows("LOAD CSV FROM 'semi.csv' AS r FIELDTERMINATOR ';' RETURN r"),
            (std::vector<std::string>{"['a', 'b,c']"}));
  // One source per input row, records in file order.
  EXPECT_EQ(rows("UNWIND ['semi.csv', null, 'semi.csv'] AS f LOAD CSV FROM f AS r RETURN r[0]"),
            (std::vector<std::string>{"'a;b'", "'a;b'"}));
  EXPECT_TRUE(rows("LOAD CSV FROM null AS r RETURN r").empty());
}

TEST_F(LoadCsv, RefusesBadArgumentsAndPathsOutsideTheRoot) {
  open(rooted());
  write("ok.csv", "1\n");
  std::filesystem::create_symlink(root_ / "ok.csv", root_ / "link.csv");
  ASSERT_EQ(::mkfifo((root_ / "fifo.csv").c_str(), 0600), 0);
  EXPECT_EQ(error("LOAD CSV FROM 1 AS r RETURN r"), "LOAD CSV FROM expects a string path/URL, got INTEGER");
  EXPECT_EQ(error("LOAD CSV FROM 'ok.csv' AS r FIELDTERMINATOR '\u00e9' RETURN r"),
            "LOAD CSV FIELDTERMINATOR must be a single ASCII character");
  EXPECT_EQ(error("LOAD CSV FROM 'https://127.0.0.1/x.csv' AS r RETURN r"),
            "LOAD CSV cannot fetch https:// URLs (this build ships no TLS); download the file and load it by path or "
            "file:// URL");
  // A refused path is the client's error, told with the path as written
  // and nothing of the server's directories.
  std::filesystem::create_directory(root_ / "dir");
  struct Refused {
    std::string path;
    std::string reason;
  };
  const Refused refused[] = {
      {"../ok.csv", "the path leads out of the import root"},
      {"file:///../../etc/passwd", "the path leads out of the import root"},
      {"dir/../../ok.csv", "the path leads out of the import root"},
      {root_ / "../ok.csv", "the path leads out of the import root"},
      {"link.csv", "the path passes through a symbolic link, which is not followed"},
      {"fifo.csv", "it is not a regular file"},
      {"dir", "it is a directory"},
      {"missing.csv", "there is no such file in the import root"},
      {"file:///etc/passwd", "there is no such file in the import root"},
      {"ok.csv/x", "a directory on the way is a file"},
  };
  for (const Refused& c : refused) {
    auto r = run("LOAD CSV FROM $p AS r RETURN r", {{"p", Value::string(c.path)}});
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Query) << c.path;
    EXPECT_EQ(r.error().text(), "Quarvel.ClientError.Statement.ArgumentError: LOAD CSV cannot read '" + c.path +
                                    "': " + c.reason);
  }
  // Absolute paths name places under the root.
  EXPECT_EQ(rows("LOAD CSV FROM $p AS r RETURN r[0]", {{"p", Value::string(root_ / "ok.csv")}}),
            std::vector<std::string>{"'1'"});
  EXPECT_EQ(rows("LOAD CSV FROM 'file://localhost/ok.csv' AS r RETURN r[0]"), std::vector<std::string>{"'1'"});
  EXPECT_EQ(rows("LOAD CSV FROM '/ok.csv' AS r RETURN r[0]"), std::vector<std::string>{"'1'"});
}

TEST_F(LoadCsv, FilesWithoutARootAreReadOnlyWhenTheSettingsAllow) {
  write("ok.csv", "1\n");
  const std::string path = root_ / "ok.csv";
  EXPECT_EQ(rows("LOAD CSV FROM $p AS r RETURN r[0]", {{"p", Value::string(path)}}), std::vector<std::string>{"'1'"});
  ImportSettings served;
  served.files_without_root = false;
  open(served);
  EXPECT_EQ(error("LOAD CSV FROM $p AS r RETURN r", {{"p", Value::string(path)}}),
            "LOAD CSV cannot read '" + path +
                "': this server reads no files for LOAD CSV or script import: it has no import root (QDB_IMPORT_ROOT)");
  ImportSettings small = rooted();
  small.max_bytes = 10;
  open(small);
  write("big.csv", std::string(100, 'x') + "\n");
  EXPECT_EQ(error("LOAD CSV FROM 'big.csv' AS r RETURN r"), "LOAD CSV: 'big.csv' holds more than 10 bytes (QDB_LOAD_MAX_BYTES)");
}

// A file longer than the reader's window is read ahead: the same records,
// and the byte limit still holds.
TEST_F(LoadCsv, LongFilesReadTheSameAndWithinTheLimit) {
  std::string bytes;
  for (int i = 0; bytes.size() < (std::size_t{3} << 20); ++i) {
    bytes += fmt::format("{},\"n, {}\",{}\n", i, i % 97, i % 7 == 0 ? std::string(i % 5000, 'z') : "v");
  }
  write("long.csv", bytes);
  const ReadOutcome want = model_read(bytes, ',');
  CsvSourceAccess access;
  access.settings = rooted();
  access.fs = posix_file_system();
  ReadOutcome got;
  {
    auto source = fetch_csv_source("long.csv", access);
    ASSERT_TRUE(source) << source.error().to_string();
    CsvReader reader(std::move(*source));
    for (;;) {
      const auto r = read_csv_record(reader);
      ASSERT_TRUE(r) << r.error().to_string();
      if (!*r) break;
      got.records.emplace_back(reader.fields().begin(), reader.fields().end());
    }
  }
  EXPECT_EQ(got, want);
  access.settings.max_bytes = std::uint64_t{2} << 20;
  auto source = fetch_csv_source("long.csv", access);
  ASSERT_TRUE(source) << source.error().to_string();
  CsvReader reader(std::move(*source));
  Result<bool> r = true;
  std::size_t records = 0;
  while ((r = read_csv_record(reader)) && *r) ++records;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "LOAD CSV: 'long.csv' holds more than 2097152 bytes (QDB_LOAD_MAX_BYTES)");
  EXPECT_LT(records, want.records.size());
}

// Batches of CALL … IN TRANSACTIONS take the records as they are read:
// a file whose rows, all held at once, pass the clause's limit loads whole,
// while the same clause feeding a plain RETURN is refused; a bad record
// late in the file leaves the batches before it committed.
TEST_F(LoadCsv, BatchesTakeTheRecordsAsTheyAreRead) {
  ImportSettings s = rooted();
  s.max_bytes = 100'000;
  open(s);
  std::string bytes;
  for (int i = 1; i <= 20'000; ++i) bytes += fmt::format("{}\n", i % 10);
  write("many.csv", bytes);
  EXPECT_EQ(error("LOAD CSV FROM 'many.csv' AS r RETURN count(*)"),
            "LOAD CSV: the records of one clause exceed 100000 bytes; raise QDB_LOAD_MAX_BYTES or load in batches");
  const auto loaded =
      run("LOAD CSV FROM 'many.csv' AS r CALL { WITH r CREATE (:N {v: toInteger(r[0])}) } IN TRANSACTIONS OF 1000 ROWS");
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  const auto count = [&](const std::string& text) -> std::int64_t {
    auto r = run(text);
    EXPECT_TRUE(r) << text << ": " << r.error().to_string();
    return r && r->rows.size() == 1 ? r->rows[0].at(0).as_int() : -1;
  };
  EXPECT_EQ(count("MATCH (n:N) RETURN count(n) * 1000 + sum(n.v)"), 20'090'000);

  write("bad.csv", "1\n2\n3\n\"4\n");
  const std::string refused = error("LOAD CSV FROM 'bad.csv' AS r CALL { WITH r CREATE (:B {v: r[0]}) } IN TRANSACTIONS OF 2 ROWS");
  EXPECT_NE(refused.find("LOAD CSV"), std::string::npos) << refused;
  EXPECT_EQ(count("MATCH (b:B) RETURN count(b)"), 2);

  // Read ahead of the batches, in blocks: a bad record several blocks in
  // still comes after every batch before it, and a batch that fails ends
  // the reading with its own error.
  std::string late;
  for (int i = 0; i < 4500; ++i) late += fmt::format("{}\n", i);
  write("late.csv", late + "\"x\n");
  const std::string late_error =
      error("LOAD CSV FROM 'late.csv' AS r CALL { WITH r CREATE (:L {v: toInteger(r[0])}) } IN TRANSACTIONS OF 1000 ROWS");
  EXPECT_NE(late_error.find("LOAD CSV"), std::string::npos) << late_error;
  EXPECT_EQ(count("MATCH (n:L) RETURN count(n) * 10000000 + sum(n.v)"), 4000LL * 10000000 + 3999LL * 4000 / 2);
  const std::string failed = error(
      "LOAD CSV FROM 'many.csv' AS r CALL { WITH r CREATE (:F {v: 1 / (toInteger(r[0]) - 5)}) } IN TRANSACTIONS OF 3 ROWS");
  EXPECT_NE(failed.find("/ by zero"), std::string::npos) << failed;
  EXPECT_EQ(count("MATCH (n:F) RETURN count(n)"), 3);
}

// Batches of the load's shapes, with ends matched on the workers: a batch
// sees every write of the batches before it, and a failure keeps exactly
// the batches before the failing one.
TEST_F(LoadCsv, BatchesSeeTheBatchesBeforeAndAFailureKeepsExactlyThem) {
  open(rooted());
  set_query_worker_count(4);
  struct Reset {
    ~Reset() { set_query_worker_count(0); }
  } reset;
  const auto count = [&](const std::string& text) -> std::int64_t {
    auto r = run(text);
    EXPECT_TRUE(r) << text << ": " << r.error().to_string();
    return r && r->rows.size() == 1 ? r->rows[0].at(0).as_int() : -1;
  };
  constexpr int kRows = 5000;
  // Each row makes a node and links it to the one the row before made, or
  // moves a key the row before set: every batch starts on the last one's.
  std::string chain = "id,prev\n";
  for (int i = 1; i < kRows; ++i) chain += fmt::format("{},{}\n", i, i - 1);
  write("chain.csv", chain);
  ASSERT_TRUE(run("CREATE INDEX FOR (n:C) ON (n.id)"));
  ASSERT_TRUE(run("CREATE (:C {id: 0})"));
  ASSERT_TRUE(run("LOAD CSV WITH HEADERS FROM 'chain.csv' AS row CALL { WITH row "
                  "MATCH (m:C {id: toInteger(row.prev)}) CREATE (m)-[:NEXT]->(:C {id: toInteger(row.id)}) "
                  "} IN TRANSACTIONS OF 1100 ROWS"));
  EXPECT_EQ(count("MATCH (m:C)-[:NEXT]->(n:C) WHERE n.id = m.id + 1 RETURN count(*)"), kRows - 1);
  ASSERT_TRUE(run("CREATE INDEX FOR (n:S) ON (n.k)"));
  ASSERT_TRUE(run("CREATE (:S {k: 0})"));
  ASSERT_TRUE(run("LOAD CSV WITH HEADERS FROM 'chain.csv' AS row CALL { WITH row "
                  "MATCH (s:S {k: toInteger(row.prev)}) SET s.k = toInteger(row.id) } IN TRANSACTIONS OF 1100 ROWS"));
  EXPECT_EQ(count("MATCH (s:S) RETURN s.k"), kRows - 1);

  // The load's own shape over persons 0..1999. Row 2500 (the third batch)
  // divides by zero; a bad record at row 3500 ends the reading in the
  // fourth.
  ASSERT_TRUE(run("CREATE INDEX FOR (n:P) ON (n.id)"));
  ASSERT_TRUE(run("UNWIND range(0, 1999) AS i CREATE (:P {id: i})"));
  std::string edges = "a,b,z,i\n";
  for (int i = 0; i < kRows; ++i) {
    edges += i == 3500 ? "\"x\n" : fmt::format("{},{},{},{}\n", (i * 7919) % 2000, (i * 104729 + 3) % 2000, i == 2500 ? 0 : 1, i);
  }
  write("edges.csv", edges.substr(0, edges.find("\"x\n")) + edges.substr(edges.find("\"x\n") + 3));
  write("bad.csv", edges);
  struct Case {
    const char* file;
    const char* on_error;
    const char* error;  // a part of it; empty: none
    std::int64_t kept;  // rows whose relationship stays
    std::int64_t sum;   // of their row numbers
  };
  const auto sum_below = [](std::int64_t n) { return n * (n - 1) / 2; };
  const Case cases[] = {
      {"edges.csv", "", "/ by zero", 2200, sum_below(2200)},
      {"edges.csv", "ON ERROR CONTINUE", "", kRows - 1 - 1100, sum_below(kRows) - 3500 - (sum_below(3300) - sum_below(2200))},
      {"edges.csv", "ON ERROR BREAK", "", 2200, sum_below(2200)},
      {"bad.csv", "", "/ by zero", 2200, sum_below(2200)},
  };
  for (const Case& c : cases) {
    const std::string text = fmt::format(
        "LOAD CSV WITH HEADERS FROM '{}' AS row CALL {{ WITH row "
        "MATCH (a:P {{id: toInteger(row.a)}}), (b:P {{id: toInteger(row.b)}}) "
        "CREATE (a)-[:K {{w: 10 / toInteger(row.z), i: toInteger(row.i)}}]->(b) }} IN TRANSACTIONS OF 1100 ROWS {}",
        c.file, c.on_error);
    auto r = run(text);
    if (*c.error == '\0') {
      EXPECT_TRUE(r) << text << ": " << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << text;
      EXPECT_NE(r.error().text().find(c.error), std::string::npos) << text << ": " << r.error().text();
    }
    EXPECT_EQ(count("MATCH (:P)-[r:K]->(:P) RETURN count(r)"), c.kept) << text;
    EXPECT_EQ(count("MATCH ()-[r:K]->() RETURN coalesce(sum(r.i), 0)"), c.sum) << text;
    ASSERT_TRUE(run("MATCH ()-[r:K]->() DELETE r"));
  }
  // Without the failing row, the bad record ends the statement in the
  // fourth batch, after the three before it.
  std::string late = "a,b,z,i\n";
  for (int i = 0; i < kRows; ++i) late += i == 3500 ? "\"x\n" : fmt::format("{},{},1,{}\n", i % 2000, (i + 1) % 2000, i);
  write("late.csv", late);
  auto r = run("LOAD CSV WITH HEADERS FROM 'late.csv' AS row CALL { WITH row "
               "MATCH (a:P {id: toInteger(row.a)}), (b:P {id: toInteger(row.b)}) "
               "CREATE (a)-[:K {i: toInteger(row.i)}]->(b) } IN TRANSACTIONS OF 1100 ROWS");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("LOAD CSV"), std::string::npos) << r.error().text();
  EXPECT_EQ(count("MATCH ()-[r:K]->() RETURN count(r)"), 3300);
  EXPECT_EQ(count("MATCH ()-[r:K]->() RETURN sum(r.i)"), sum_below(3300));
}

// The records a clause holds are charged to the statement's memory budget
// as they come, whether from a file or over http: counted rows of a long
// body fail on the budget, not on the bytes the source may bring.
TEST_F(LoadCsv, HeldRecordsAreChargedToTheStatementBudget) {
  // Few records of long fields: the rows' own records would fit the budget,
  // their texts do not.
  const std::string field(60, 'f');
  std::string body;
  for (int i = 0; i < 20000; ++i) body += field + "," + field + "," + field + "\n";
  TestHttpServer server(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body));
  ImportSettings settings = rooted();
  settings.allowed_hosts = {"127.0.0.1"};
  open(settings);
  write("long.csv", body);
  constexpr std::uint64_t kBudget = std::uint64_t{4} << 20;
  for (const std::string& from : {server.url("/long.csv"), std::string("file:///long.csv")}) {
    auto budget = std::make_shared<ByteBudget>(kBudget, "QDB_QUERY_MAX_MEMORY");
    Result<StatementResult> r;
    {
      const ControlInstall installed(QueryControl::create(std::nullopt, budget));
      r = run("LOAD CSV FROM $u AS r RETURN count(r)", url(from));
    }
    ASSERT_FALSE(r) << from;
    EXPECT_EQ(r.error().text(),
              fmt::format("the statement needs more memory than QDB_QUERY_MAX_MEMORY ({} bytes) allows", kBudget))
        << from;
    EXPECT_EQ(budget->used(), 0u) << from;
  }
  // Without the budget the same rows are counted.
  auto counted = run("LOAD CSV FROM 'file:///long.csv' AS r RETURN count(r)");
  ASSERT_TRUE(counted) << counted.error().to_string();
  EXPECT_EQ(counted->rows.at(0).at(0), Value::integer(20000));
}

TEST_F(LoadCsv, HttpSourcesAnswerTheirStatus) {
  open(local_http());
  TestHttpServer ok("HTTP/1.1 200 OK\r\nContent-Length: 9\r\nX-Note: ignored\r\n\r\nid,n\n1,a\n");
  EXPECT_EQ(rows("LOAD CSV WITH HEADERS FROM $u AS r RETURN r", url(ok.url("/data.csv?x=1"))),
            std::vector<std::string>{"{id: '1', n: 'a'}"});
  EXPECT_EQ(ok.request(), fmt::format("GET /data.csv?x=1 HTTP/1.0\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n"
                                      "Accept: text/csv, */*\r\n\r\n",
                                      ok.port()));
  EXPECT_EQ(rows("LOAD CSV FROM $u AS r RETURN r", url(fmt::format("http://127.0.0.1:{}", ok.port()))).size(), 2u);
  EXPECT_EQ(ok.request().substr(0, 20), "GET / HTTP/1.0\r\nHost");

  TestHttpServer missing("HTTP/1.1 404 Not Found\r\n\r\nnope");
  EXPECT_EQ(error("LOAD CSV FROM $u AS r RETURN r", url(missing.url("/x.csv"))),
            "LOAD CSV HTTP request failed: HTTP/1.1 404 Not Found");
  TestHttpServer chunked("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, CHUNKED\r\n\r\n4\r\na,b\n\r\n0\r\n\r\n");
  EXPECT_EQ(error("LOAD CSV FROM $u AS r RETURN r", url(chunked.url("/x.csv"))),
            "LOAD CSV cannot read a chunked HTTP response; serve the file with a Content-Length or load it by path");
  TestHttpServer long_header("HTTP/1.1 200 OK\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n1\n");
  EXPECT_EQ(error("LOAD CSV FROM $u AS r RETURN r", url(long_header.url("/x.csv"))),
            "LOAD CSV: an HTTP response line is longer than 8192 bytes");
  std::string many = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 101; ++i) many += fmt::format("X-{}: v\r\n", i);
  TestHttpServer many_headers(many + "\r\n1\n");
  EXPECT_EQ(error("LOAD CSV FROM $u AS r RETURN r", url(many_headers.url("/x.csv"))),
            "LOAD CSV: the HTTP response has more than 100 header lines");
  TestHttpServer bad_status("HTTP/1.1 \xFF\xFE\r\n\r\n");
  auto r = run("LOAD CSV FROM $u AS r RETURN r", url(bad_status.url("/x.csv")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "io error: stream did not contain valid UTF-8");
}

TEST_F(LoadCsv, HttpSourcesAreBoundedInTimeAndHosts) {
  ImportSettings s = local_http();
  s.timeout = std::chrono::milliseconds(300);
  open(s);
  // One byte every 50 ms: each read succeeds, the whole never ends in time.
  TestHttpServer drip("HTTP/1.0 200 OK\r\n\r\n" + std::string(200, 'x'), 1, std::chrono::milliseconds(50));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(error("LOAD CSV FROM $u AS r RETURN r", url(drip.url("/slow.csv"))),
            "LOAD CSV: reading 'http://127.0.0.1:" + std::to_string(drip.port()) +
                "/slow.csv' took longer than 300 ms (QDB_LOAD_TIMEOUT_MS)");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  ImportSettings listed;
  listed.allowed_hosts = {"files.example"};
  open(listed);
  TestHttpServer ok("HTTP/1.0 200 OK\r\n\r\n1\n");
  EXPECT_EQ(error("LOAD CSV FROM $u AS r RETURN r", url(ok.url("/x.csv"))),
            "LOAD CSV: host '127.0.0.1' is not in QDB_LOAD_ALLOWED_HOSTS");
  listed.allowed_hosts = {"127.0.0.1"};
  open(listed);
  EXPECT_EQ(rows("LOAD CSV FROM $u AS r RETURN r[0]", url(ok.url("/x.csv"))), std::vector<std::string>{"'1'"});

  // Nothing can be injected into the request.
  for (const std::string bad : {"/a b.csv", "/a\r\nX-Evil: 1", "/\xC3\xA9.csv"}) {
    EXPECT_EQ(error("LOAD CSV FROM $u AS r RETURN r", url(ok.url(bad))),
              "LOAD CSV: the path of an http:// URL may hold only RFC 3986 characters (spaces and line breaks must be "
              "percent-encoded)")
        << bad;
  }
  EXPECT_EQ(error("LOAD CSV FROM 'http://a b:80/x' AS r RETURN r"),
            "LOAD CSV: the host of an http:// URL may hold only RFC 3986 characters");
  EXPECT_EQ(error("LOAD CSV FROM 'http://127.0.0.1:99999/x' AS r RETURN r"),
            "LOAD CSV: the port of an http:// URL must be a number from 1 to 65535");
}

// Without an allow-list, a source reaches only public addresses, judged
// after the name is resolved: loopback (the server's own metrics page),
// private, link-local and unspecified addresses are refused in every
// spelling, before a byte is sent. A list lets through only what it names;
// a redirect is never followed, so it cannot lead past the list.
TEST_F(LoadCsv, HttpSourcesReachNoLocalAddressUnlessListed) {
  TestHttpServer local("HTTP/1.0 200 OK\r\n\r\nsecret\n");
  const std::string port = std::to_string(local.port());
  struct Case {
    std::string url;
    std::string shown;  // the host as the refusal names it
    std::string how;    // "is a loopback", "resolves to a private", ...
  };
  const std::vector<Case> cases = {
      {local.url("/metrics"), "127.0.0.1", "is a loopback"},
      {"http://127.1.2.3:" + port + "/", "127.1.2.3", "is a loopback"},
      {"http://localhost:" + port + "/", "localhost", "is a loopback"},
      {"http://LocalHost.:" + port + "/", "LocalHost.", "is a loopback"},
      {"http://db.localhost:" + port + "/", "db.localhost", "is a loopback"},
      {"http://2130706433:" + port + "/", "2130706433", "resolves to a loopback"},
      {"http://0x7f.1:" + port + "/", "0x7f.1", "resolves to a loopback"},
      {"http://[::1]:" + port + "/", "::1", "is a loopback"},
      {"http://[::ffff:127.0.0.1]:" + port + "/", "::ffff:127.0.0.1", "is a loopback"},
      {"http://[64:ff9b::7f00:1]:" + port + "/", "64:ff9b::7f00:1", "is a loopback"},
      {"http://[::127.0.0.1]:" + port + "/", "::127.0.0.1", "is a loopback"},
      {"http://[::127.0.0.1]/", "::127.0.0.1", "is a loopback"},
      {"http://[2002:7f00:1::1]:" + port + "/", "2002:7f00:1::1", "is a loopback"},
      {"http://0.0.0.0:" + port + "/", "0.0.0.0", "is an unspecified"},
      {"http://[::]:" + port + "/", "::", "is an unspecified"},
      {"http://10.1.2.3/x.csv", "10.1.2.3", "is a private"},
      {"http://172.16.0.1/x.csv", "172.16.0.1", "is a private"},
      {"http://172.31.255.255/x.csv", "172.31.255.255", "is a private"},
      {"http://192.168.1.1/x.csv", "192.168.1.1", "is a private"},
      {"http://100.64.0.1/x.csv", "100.64.0.1", "is a private"},
      {"http://[fd00::1]/x.csv", "fd00::1", "is a private"},
      {"http://[::ffff:10.0.0.1]/x.csv", "::ffff:10.0.0.1", "is a private"},
      {"http://169.254.169.254/latest/meta-data/", "169.254.169.254", "is a link-local"},
      {"http://[fe80::1]/x.csv", "fe80::1", "is a link-local"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error("LOAD CSV FROM $u AS r RETURN r", url(c.url)),
              fmt::format("LOAD CSV from {} refused: {} {} address; allow it with QDB_LOAD_ALLOWED_HOSTS", c.url,
                          c.shown, c.how));
  }
  EXPECT_EQ(local.request(), "") << "a refused source was connected to";

  // Listed by address, by range or by name, loopback is read.
  for (const std::vector<std::string>& list : std::vector<std::vector<std::string>>{
           {"127.0.0.1"}, {"127.0.0.0/8"}, {"::ffff:127.0.0.0/104"}, {"files.example", "localhost"}}) {
    ImportSettings listed;
    listed.allowed_hosts = list;
    open(listed);
    const std::string host = list.back() == "localhost" ? "localhost" : "127.0.0.1";
    EXPECT_EQ(rows("LOAD CSV FROM $u AS r RETURN r[0]", url("http://" + host + ":" + port + "/x.csv")),
              std::vector<std::string>{"'secret'"})
        << list.back();
  }
  // A range lets through only its own addresses.
  ImportSettings ranged;
  ranged.allowed_hosts = {"10.0.0.0/8"};
  open(ranged);
  EXPECT_EQ(error("LOAD CSV FROM $u AS r RETURN r", url(local.url("/x.csv"))),
            "LOAD CSV: host '127.0.0.1' is not in QDB_LOAD_ALLOWED_HOSTS");

  // An allowed server that redirects elsewhere on this machine: the answer
  // fails and the other server is never asked.
  TestHttpServer elsewhere("HTTP/1.0 200 OK\r\n\r\nother\n", 0, {}, 0x7F000002);  // 127.0.0.2
  const std::string target = fmt::format("http://127.0.0.2:{}/x.csv", elsewhere.port());
  TestHttpServer redirect("HTTP/1.1 302 Found\r\nLocation: " + target + "\r\n\r\n");
  open(local_http());
  EXPECT_EQ(error("LOAD CSV FROM $u AS r RETURN r", url(redirect.url("/x.csv"))),
            "LOAD CSV HTTP request failed: HTTP/1.1 302 Found");
  EXPECT_NE(redirect.request(), "");
  EXPECT_EQ(error("LOAD CSV FROM $u AS r RETURN r", url(target)),
            "LOAD CSV: host '127.0.0.2' is not in QDB_LOAD_ALLOWED_HOSTS");
  EXPECT_EQ(elsewhere.request(), "");
}

}  // namespace
}  // namespace qdb::exec
