// A write through the running server beside a read transaction whose
// snapshot holds old versions at nine tenths of QDB_SNAPSHOT_MAX_BYTES (4 MiB
// here), against the same write with no read transaction open. The write
// counts a million rows and creates one node, so it keeps almost nothing
// for the reader and the snapshot stays below the cap throughout.
// Goal: beside the snapshot at most 1.2 times the write alone.
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_ratio.h"
#include "bolt_bench_client.h"
#include "db/database.h"
#include "manager/database_handle.h"
#include "manager/database_manager.h"
#include "server/engine_manager.h"
#include "store/versions.h"

namespace {

using namespace qdb;
using bolt::BoltValue;
using qdb::bench::BoltConn;

constexpr std::uint64_t kCap = std::uint64_t{4} << 20;
constexpr const char* kWrite = "UNWIND range(1, 1000000) AS x WITH count(x) AS c CREATE (:Slow {c: c}) RETURN 1";
constexpr const char* kFill = "UNWIND range(1, 300) AS i CREATE (:Fill {i: i}) RETURN count(*)";
constexpr const char* kPin = "MATCH (n:Fill) RETURN count(n)";

struct Fixture {
  Fixture()
      : server("snapshot_cap_writes", "0", [](server::ServerSettings& s) { s.snapshot_max_bytes = kCap; }),
        writer(server.port) {}

  // The bytes of old versions kept for read snapshots.
  std::uint64_t version_bytes() const {
    const auto& engine = server.server->manager()->shared_engine();
    const std::string name = engine->default_database_name();
    auto db = engine->lookup(name);
    if (!db) std::abort();
    return engine->handle(name)->read_database(*db)->versions().bytes();
  }

  bench::BenchServer server;
  BoltConn writer;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_snapshot_cap_write_ref(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) f.writer.run(kWrite);
}

void BM_snapshot_cap_write_ours(benchmark::State& state) {
  Fixture& f = fixture();
  BoltConn reader(f.server.port);
  reader.send(BoltValue::structure(bolt::kBegin, {BoltValue::map({{"mode", BoltValue::string("r")}})}));
  reader.expect(bolt::kSuccess);
  reader.run(kPin);
  while (f.version_bytes() < kCap / 10 * 9) f.writer.run(kFill);
  for (auto _ : state) f.writer.run(kWrite);
  // Still beside the snapshot: it was not given up under the cap.
  if (f.version_bytes() == 0) state.SkipWithError("the read snapshot was given up");
  reader.send(BoltValue::structure(bolt::kRollback, {}));
  reader.expect(bolt::kSuccess);
}

}  // namespace

BENCHMARK(BM_snapshot_cap_write_ref)->Name("snapshot_cap_write/ref")->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_snapshot_cap_write_ours)->Name("snapshot_cap_write/ours")->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
QDB_BENCH_GOAL("snapshot_cap_write", 1.2, "the same write with no read transaction open");
