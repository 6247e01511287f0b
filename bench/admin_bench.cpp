// What every RUN pays before Cypher: the chain of recognisers of the
// statements the server answers itself (security commands, the running-query
// listing, dbms procedures, subscription statements and procedures, database
// administration, the replication procedures' prefix test), on a 1 MB
// statement against memcpy of the same bytes, and on a 200-byte MATCH
// (goal: under 1 us). And the upload of a dump:
// UploadState::write_chunk of 1 MiB chunks against a write(2) loop of 1 MiB
// blocks into a file of the same directory.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "security/command.h"
#include "session/database_admin_parser.h"
#include "session/statement_text.h"
#include "session/upload.h"
#include "subscriptions/statement_parser.h"
#include "text/unicode.h"

namespace {

using namespace qdb;

QDB_BENCH_GOAL("recognisers_1mb", 2.0, "memcpy");
// Throughput at least 0.8 of write(2)'s: at most 1/0.8 of its time.
QDB_BENCH_GOAL("upload_64mib", 1.25, "write(2) of 1 MiB blocks");

const std::string& big_statement() {
  static const std::string s = "MATCH (n:Doc) WHERE n.body = '" + std::string(1 << 20, 'x') + "' RETURN n";
  return s;
}
const std::string kMatch200 =
    "MATCH (p:Person {name: $name})-[:KNOWS]->(f:Person)-[:LIVES_IN]->(c:City) WHERE f.age > $age AND c.name "
    "STARTS WITH $prefix RETURN f.name AS friend, c.name AS city ORDER BY friend LIMIT 25";

// Every recogniser RUN tries before it parses Cypher, in its order; true
// when one took the text.
bool recognised(std::string_view q) {
  auto security = parse_security_command(q);
  if (!security || *security) return true;
  const session::StatementPrefix listing(q);
  if (listing.starts_with("call dbms.listqueries") || listing.starts_with("show transaction") ||
      listing.starts_with("call dbms.killquer") || listing.starts_with("terminate transaction")) {
    return true;
  }
  const session::StatementPrefix dbms(q);
  for (std::string_view p : {"call dbms.", "show current user", "show procedures", "show functions", "show database"}) {
    if (dbms.starts_with(p)) return true;
  }
  if (session::istarts_with(trim_white_space(q), "call qdb.subscription.")) return true;
  if (subscriptions::parse_subscription_statement(q)) return true;
  if (session::parse_admin_statement(q).has_value()) return true;
  // Only a CALL naming the replication procedures is parsed before its runner.
  const session::StatementPrefix call(q);
  return call.starts_with("call") && call.view().find("replication") != std::string_view::npos;
}

void recognisers_1mb_ours(benchmark::State& state) {
  const std::string& q = big_statement();
  for (auto _ : state) benchmark::DoNotOptimize(recognised(q));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * q.size()));
}
BENCHMARK(recognisers_1mb_ours)->Name("recognisers_1mb/ours");

void recognisers_1mb_ref(benchmark::State& state) {
  const std::string& q = big_statement();
  std::vector<char> copy(q.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), q.data(), q.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * q.size()));
}
BENCHMARK(recognisers_1mb_ref)->Name("recognisers_1mb/ref");

// Absolute: a plain statement must not pay for what it is not.
void recognisers_match_200(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(recognised(kMatch200));
}
BENCHMARK(recognisers_match_200)->Name("recognisers_match_200b");

constexpr std::size_t kUploadBytes = std::size_t{64} << 20;

std::string bench_dir() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

const std::vector<std::uint8_t>& chunk() {
  static const std::vector<std::uint8_t> c(session::kUploadChunkBytes, 0x5a);
  return c;
}

void upload_64mib_ours(benchmark::State& state) {
  const auto fs = posix_file_system();
  for (auto _ : state) {
    auto upload = session::UploadState::create(fs, bench_dir(), "neo4j", nullptr, kUploadBytes, std::nullopt);
    if (!upload) std::abort();
    for (std::uint64_t off = 0; off < kUploadBytes; off += chunk().size()) {
      if (!(*upload)->write_chunk(static_cast<std::int64_t>(off), chunk())) std::abort();
    }
    if (!(*upload)->check_complete()) std::abort();
  }  // the file is removed with the state
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUploadBytes));
}
BENCHMARK(upload_64mib_ours)->Name("upload_64mib/ours")->Unit(benchmark::kMillisecond);

void upload_64mib_ref(benchmark::State& state) {
  const std::string path = bench_dir() + "/.bench-upload-ref.dump";
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    for (std::size_t off = 0; off < kUploadBytes; off += chunk().size()) {
      if (::write(fd, chunk().data(), chunk().size()) != static_cast<ssize_t>(chunk().size())) std::abort();
    }
    ::close(fd);
    ::unlink(path.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kUploadBytes));
}
BENCHMARK(upload_64mib_ref)->Name("upload_64mib/ref")->Unit(benchmark::kMillisecond);

}  // namespace
