// The application's transfers against plain references:
//   archive        archive_instance of a data folder against GNU
//                  `tar -czf` at gzip level 6 of the same folder (goal 1.2);
//   restore        restore_instance of that archive against `tar -xzf` of
//                  it into an empty folder (goal 1.2);
//   remote_backup  a backup over loopback from the project's own server
//                  (dump on the server, chunks over Bolt, a synced local
//                  file) against the server writing the same dump into
//                  its own folder (`CALL qdb.dumpToBackup()`; goal: half
//                  its throughput, a time ratio of at most 2); both on a
//                  connection signed in before the timing;
//   csv            write_csv of 10^6 rows against fmt::format_to of the
//                  same cells (goal 1.5);
//   json           the JSON export's text of 2*10^5 rows against
//                  nlohmann::json::dump(2) of the same document, built
//                  beforehand (goal 1).
// The data folder is 256 MiB by default, so that a run takes seconds
// rather than minutes; QDB_BENCH_LARGE=1 makes it the full 1 GiB.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "admin/archives.h"
#include "admin/transfer_tasks.h"
#include "bench_ratio.h"
#include "bench_util.h"
#include "client/bolt.h"
#include "client/pool.h"
#include "explore/value_json.h"
#include "server/bolt_server.h"

namespace {

namespace fs = std::filesystem;
using qdb::bolt::BoltValue;
using qdb::bench_scratch_dir;
using qdb::check;

QDB_BENCH_GOAL("archive", 1.2, "GNU tar -czf (gzip -6)");
QDB_BENCH_GOAL("restore", 1.2, "GNU tar -xzf");
QDB_BENCH_GOAL("remote_backup", 2.0, "the server's own dump to a file");
QDB_BENCH_GOAL("csv", 1.5, "fmt::format_to of the cells");
QDB_BENCH_GOAL("json", 1.0, "nlohmann::json::dump(2)");

std::uint64_t folder_bytes() {
  const char* large = std::getenv("QDB_BENCH_LARGE");
  return large != nullptr && std::string(large) == "1" ? (1ull << 30) : (256ull << 20);
}

// A data folder of files that compress about as a database's pages do:
// record-like lines with varying numbers and names, some 4 MiB files and a
// few small ones in a subfolder.
const std::string& data_folder() {
  static const std::string folder = [] {
    const std::string dir = bench_scratch_dir() + "/instance/data";
    fs::create_directories(dir + "/quarvel/wal");
    const std::uint64_t total = folder_bytes();
    constexpr std::uint64_t kFile = 4ull << 20;
    std::uint64_t seed = 88172645463325252ull;
    const auto next = [&] {
      seed ^= seed << 13;
      seed ^= seed >> 7;
      seed ^= seed << 17;
      return seed;
    };
    std::string buf;
    for (std::uint64_t f = 0; f * kFile < total; ++f) {
      buf.clear();
      while (buf.size() < kFile) {
        const std::uint64_t r = next();
        fmt::format_to(std::back_inserter(buf), "{:016x} node {} name-{} score {:.6f} flags {}\n", r, r % 1000003,
                       (r >> 20) % 50000, static_cast<double>(r % 100000) / 997.0, r >> 60);
      }
      buf.resize(kFile);
      std::ofstream(fmt::format("{}/quarvel/seg-{:05}.dat", dir, f), std::ios::binary) << buf;
    }
    for (int i = 0; i < 8; ++i) std::ofstream(fmt::format("{}/quarvel/wal/{:04}.log", dir, i)) << "wal " << i << '\n';
    return dir;
  }();
  return folder;
}

void shell(const std::string& command) { check(std::system(command.c_str()) == 0, command.c_str()); }

const std::string& our_archive() {
  static const std::string path = [] {
    const std::string p = bench_scratch_dir() + "/ours.tar.gz";
    check(qdb::app::archive_instance(data_folder(), p).has_value(), "archive_instance");
    return p;
  }();
  return path;
}

void BM_archive_ours(benchmark::State& state) {
  const std::string& folder = data_folder();
  const std::string dest = bench_scratch_dir() + "/archive-ours.tar.gz";
  for (auto _ : state) {
    auto r = qdb::app::archive_instance(folder, dest);
    if (!r) return state.SkipWithError(r.error().c_str());
    state.PauseTiming();
    fs::remove(dest);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * folder_bytes()));
}

void BM_archive_ref(benchmark::State& state) {
  const std::string& folder = data_folder();
  const std::string dest = bench_scratch_dir() + "/archive-ref.tar.gz";
  const std::string command =
      fmt::format("tar -I 'gzip -6' -cf '{}' -C '{}' data", dest, fs::path(folder).parent_path().string());
  for (auto _ : state) {
    shell(command);
    state.PauseTiming();
    fs::remove(dest);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * folder_bytes()));
}

void BM_restore_ours(benchmark::State& state) {
  const std::string archive = our_archive();
  const std::string target = bench_scratch_dir() + "/restored/data";
  fs::create_directories(target);
  for (auto _ : state) {
    auto r = qdb::app::restore_instance(archive, target);
    if (!r) return state.SkipWithError(r.error().c_str());
    state.PauseTiming();
    if (*r) fs::remove_all(**r);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * folder_bytes()));
}

void BM_restore_ref(benchmark::State& state) {
  const std::string archive = our_archive();
  const std::string target = bench_scratch_dir() + "/restored-ref";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(target);
    fs::create_directories(target);
    state.ResumeTiming();
    shell(fmt::format("tar -xzf '{}' -C '{}'", archive, target));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * folder_bytes()));
}

// The project's server on loopback holding 200000 nodes (a dump of some
// tens of MB).
struct BackupServer {
  std::unique_ptr<qdb::server::BoltServer> server;
  qdb::app::ServerTarget target;
  std::string dumps;
};

BackupServer& backup_server() {
  static BackupServer s = [] {
    BackupServer b;
    const std::string root = bench_scratch_dir() + "/server";
    b.dumps = root + "/instance/backups";
    fs::create_directories(root + "/data");
    fs::create_directories(b.dumps);
    auto settings = qdb::server::ServerSettings::defaults();
    settings.bind = "127.0.0.1:0";
    settings.initial_user = "neo4j";
    settings.initial_password = "secretpass";
    settings.data_dir = root + "/data";
    settings.dump_root = b.dumps;
    auto started = qdb::server::BoltServer::start(settings, true);
    if (!started) qdb::bench_fail(started.error(), "server start");
    b.server = std::move(*started);
    b.target = {"bolt://" + b.server->local_addrs().at(0), "neo4j", "secretpass", std::nullopt};
    auto c = qdb::app::connect_target(b.target);
    check(c.has_value(), "connect");
    for (int batch = 0; batch < 4; ++batch) {
      auto r = c->run(
          "UNWIND range($from, $from + 49999) AS i CREATE (:Person {id: i, name: 'person-' + toString(i), "
          "note: 'a note of some length that a real graph would hold on each of its nodes ' + toString(i * 7)})",
          "", {{"from", BoltValue::integer(batch * 50000)}}, 0);
      check(r.has_value(), "load nodes");
    }
    return b;
  }();
  return s;
}

void BM_remote_backup_ours(benchmark::State& state) {
  auto& s = backup_server();
  const std::string file = bench_scratch_dir() + "/remote.qdb";
  using J = qdb::app::TransferRequest::DatabaseJob;
  qdb::app::TransferJob job{s.target, "", true, qdb::app::TransferRequest{J{std::nullopt, J::Kind::Backup, file}}};
  // As in the application, the backup takes a connection that is already
  // signed in, as the reference's is.
  job.connections = std::make_shared<qdb::app::ConnectionPool>();
  {
    auto warm = job.connections->acquire(s.target);
    if (!warm) return state.SkipWithError("connect");
    warm->keep();
  }
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto r = qdb::app::transfer_worker(job, {});
    if (!r) return state.SkipWithError(r.error().c_str());
    state.PauseTiming();
    bytes += fs::file_size(file);
    fs::remove(file);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_remote_backup_ref(benchmark::State& state) {
  auto& s = backup_server();
  auto c = qdb::app::connect_target(s.target);
  if (!c) return state.SkipWithError("connect");
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto r = c->run("CALL qdb.dumpToBackup()", "", {}, 1);
    if (!r) return state.SkipWithError(r.error().display().c_str());
    state.PauseTiming();
    for (const auto& e : fs::recursive_directory_iterator(bench_scratch_dir() + "/server")) {
      if (e.is_regular_file() && e.path().extension() == ".qdb") {
        bytes += e.file_size();
        fs::remove(e.path());
      }
    }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

BoltValue::List row_of(std::int64_t i) {
  return {BoltValue::integer(i), BoltValue::string(fmt::format("name-{}", i)), BoltValue::float64(i * 0.25),
          BoltValue::boolean(i % 3 == 0), BoltValue::string("a somewhat longer text value of the row")};
}

const qdb::app::ClientResult& rows_of(std::int64_t n) {
  static std::map<std::int64_t, qdb::app::ClientResult> made;
  auto& r = made[n];
  if (r.columns.empty()) {
    r.columns = {"id", "name", "score", "flag", "text"};
    r.rows.reserve(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) r.rows.push_back(row_of(i));
  }
  return r;
}

constexpr std::int64_t kCsvRows = 1000000;
constexpr std::int64_t kJsonRows = 200000;

void BM_csv_ours(benchmark::State& state) {
  const auto& result = rows_of(kCsvRows);
  for (auto _ : state) {
    std::string out;
    qdb::app::write_csv(out, result);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_csv_ref(benchmark::State& state) {
  const auto& result = rows_of(kCsvRows);
  for (auto _ : state) {
    std::string out;
    auto it = std::back_inserter(out);
    fmt::format_to(it, "{},{},{},{},{}\n", result.columns[0], result.columns[1], result.columns[2], result.columns[3],
                   result.columns[4]);
    for (const auto& row : result.rows) {
      fmt::format_to(it, "{},{},{},{},{}\n", row[0].as_int(), row[1].as_string(), row[2].as_float(),
                     row[3].as_bool(), row[4].as_string());
    }
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_json_ours(benchmark::State& state) {
  const auto& result = rows_of(kJsonRows);
  for (auto _ : state) {
    std::string out = qdb::app::result_json_text(result.columns, result.rows, false);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_json_ref(benchmark::State& state) {
  const auto& result = rows_of(kJsonRows);
  nlohmann::ordered_json doc;
  doc["columns"] = result.columns;
  auto& rows = doc["rows"] = nlohmann::ordered_json::array();
  for (const auto& row : result.rows) {
    nlohmann::ordered_json o;
    o["id"] = row[0].as_int();
    o["name"] = row[1].as_string();
    o["score"] = row[2].as_float();
    o["flag"] = row[3].as_bool();
    o["text"] = row[4].as_string();
    rows.push_back(std::move(o));
  }
  for (auto _ : state) {
    std::string out = doc.dump(2);
    benchmark::DoNotOptimize(out.data());
  }
}

}  // namespace

BENCHMARK(BM_archive_ours)->Name("archive/ours")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_archive_ref)->Name("archive/ref")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_restore_ours)->Name("restore/ours")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_restore_ref)->Name("restore/ref")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
// The shorter pairs run interleaved repetitions, each side keeping its least,
// so that both sides meet the machine's load alike.
[[maybe_unused]] const int kInterleaved = qdb::bench::interleave_repetitions();
BENCHMARK(BM_remote_backup_ours)->Name("remote_backup/ours")->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_remote_backup_ref)->Name("remote_backup/ref")->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_csv_ours)->Name("csv/ours")->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_csv_ref)->Name("csv/ref")->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_json_ours)->Name("json/ours")->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(BM_json_ref)->Name("json/ref")->Unit(benchmark::kMillisecond)->Repetitions(5);
