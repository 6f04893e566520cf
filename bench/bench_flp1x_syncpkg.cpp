// Parsing and storing one large FLP 1.x sync package (200 feeds x 100
// entries), against a floor measured in the same run: xmllint --stream
// --noout over the same file, plus as many rows (channels and items)
// inserted into SQLite in one transaction, with the store's settings (WAL,
// synchronous=FULL).
//
//   bench_flp1x_syncpkg                       run the benchmarks
//   bench_flp1x_syncpkg --write-package=FILE[,FEEDS]  write the package and exit
//
// Counters: doc_MB the package size; tree_x_doc the heap the element tree
// holds after the parse, over the document's size; floor_ms the floor (each
// part the best of three runs); x_floor the benchmark's mean time over the
// floor; xmllint_x the parse's mean time over xmllint's.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "BenchSupport.h"
#include "Flp1xPlatformWrapper.h"
#include "Model.h"
#include "SyncPkg.h"
#include "platform/ContentCache.h"
#include "platform/Log.h"
#include "platform/Settings.h"

using namespace flp1x;
using namespace xmlparser;

namespace {

constexpr int kFeeds = 200;
constexpr int kEntries = 100;

struct Fixture {
  qvbench::TempDir dir{"qv-bench-flp1x"};
  std::string file = dir.path() + "/large-sync-pkg.xml";
  std::string package = qvbench::largeSyncPkg(kFeeds, kEntries);
  double xmllintMs = 0;
  double sqliteMs = 0;

  Fixture() {
    std::ofstream(file, std::ios::binary) << package;
    qvbench::silenceLog();
    qvbench::bestOfThree({{&xmllintMs, [this](int) { return qvbench::timeXmllint(file); }},
                          {&sqliteMs, [this](int run) {
                             return qvbench::timeSqliteRows(dir.path() + "/floor-" + std::to_string(run) + ".db",
                                                            qvbench::flp1xFloorRows(kFeeds * (kEntries + 1)));
                           }}});
  }

  double floorMs() const { return xmllintMs + sqliteMs; }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void reportAgainstFloor(benchmark::State& state, double totalMs) {
  const Fixture& f = fixture();
  state.counters["floor_ms"] = f.floorMs();
  state.counters["x_floor"] = totalMs / static_cast<double>(state.iterations()) / f.floorMs();
}

void BM_Flp1xFloor(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(f.floorMs());
  state.counters["xmllint_ms"] = f.xmllintMs;
  state.counters["sqlite_ms"] = f.sqliteMs;
  state.counters["floor_ms"] = f.floorMs();
  state.counters["doc_MB"] = static_cast<double>(f.package.size()) / 1e6;
}

void BM_Flp1xParse(benchmark::State& state) {
  const Fixture& f = fixture();
  double totalMs = 0;
  double treeBytes = 0;
  for (auto _ : state) {
    const size_t before = mallinfo2().uordblks;
    auto t0 = std::chrono::steady_clock::now();
    std::unique_ptr<SyncPkg> pkg(new SyncPkg);
    if (!pkg->parse(f.package)) state.SkipWithError("the package did not parse");
    auto t1 = std::chrono::steady_clock::now();
    totalMs += std::chrono::duration<double, std::milli>(t1 - t0).count();
    treeBytes = static_cast<double>(mallinfo2().uordblks - before);
    benchmark::DoNotOptimize(pkg.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.package.size()));
  state.counters["doc_MB"] = static_cast<double>(f.package.size()) / 1e6;
  state.counters["tree_x_doc"] = treeBytes / static_cast<double>(f.package.size());
  state.counters["xmllint_x"] = totalMs / static_cast<double>(state.iterations()) / f.xmllintMs;
}

void BM_Flp1xParseAndStore(benchmark::State& state) {
  const Fixture& f = fixture();
  double totalMs = 0;
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string home = f.dir.path() + "/home-" + std::to_string(run++);
    setenv("QUORVEL_HOME", home.c_str(), 1);
    ModelFacade::resetForTesting();
    Flp1xPlatformWrapper::resetForTesting();
    NR_ContentCache::resetForTesting();
    QuorvelSettingMgr::resetForTesting();
    // Opening the stores is start-up work, not part of a sync.
    Flp1xPlatformWrapper::getInstance();
    NR_ContentCache::getInstance();
    state.ResumeTiming();

    auto t0 = std::chrono::steady_clock::now();
    SyncPkg pkg;
    if (!pkg.parse(f.package) || !ModelFacade::store(pkg)) state.SkipWithError("the package was not stored");
    auto t1 = std::chrono::steady_clock::now();
    totalMs += std::chrono::duration<double, std::milli>(t1 - t0).count();
  }
  state.counters["items"] = kFeeds * kEntries;
  reportAgainstFloor(state, totalMs);
}

BENCHMARK(BM_Flp1xFloor)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Flp1xParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Flp1xParseAndStore)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return qvbench::benchmarkMain(argc, argv, "write-package", kFeeds,
                                [](int feeds) { return qvbench::largeSyncPkg(feeds, kEntries); });
}
