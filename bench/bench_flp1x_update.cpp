// The end-to-end FLP 1.x update: the real flp1xsvc on a private bus asks
// nr-testserver for a large generated sync package (feeds x 100 entries, for
// 100 and 400 feeds) served gzip-compressed, inflates, parses and stores it.
// Timed from the update event to the status event that reports the content
// stored ("complete", "content"). The package refers to no asset, so the
// data stage (and its fixed pause) is empty and not what is measured.
//
// The floor, measured in the same run (each part the best of three):
// gzip -dc of the compressed package, xmllint --stream --noout of the
// inflated one, and as many rows (channels and items) inserted into SQLite
// in one transaction with the store's settings (WAL, synchronous=FULL).
// The package is served pre-compressed (a sidecar rule gives the .gz file
// as the body), so the server's own deflate is not timed.
//
//   bench_flp1x_update                         run it
//   bench_flp1x_update --benchmark_filter=/400
//   QV_BENCH_FLP1XSVC=PATH bench_flp1x_update   the same with another flp1xsvc
//
// Counters: pkg_MB the inflated package, gz_MB the compressed one;
// floor_ms and its parts; wall_x_floor the mean update time over the floor;
// cpu_x_floor the daemon's mean CPU time (user and system, from the update
// event to the stored status) over the floor; parsed_ms the mean time to
// the ttlupdate event; idle_MB the daemon's resident set once it has
// started, peak_over_idle_MB its peak resident set (VmHWM, the largest of
// the iterations) minus that.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "PrivateBus.h"
#include "Process.h"
#include "framework/Protocol.h"
#include "platform/Facade.h"
#include "platform/QV_Event.h"
#include "platform/Settings.h"

using framework::PROTOCOL_TOPIC_REPORTSTATUS;
using framework::PROTOCOL_TOPIC_RESPONSE;
using framework::PROTOCOL_TOPIC_STARTUP;
using framework::PROTOCOL_TOPIC_TTLUPDATE;
using framework::PROTOCOL_TOPIC_UPDATE;

namespace {

namespace fs = std::filesystem;

constexpr int kEntries = 100;
// QV_BENCH_FLP1XSVC names another flp1xsvc to measure (an earlier build, or
// a wrapper that runs it under a profiler).
const std::string kDaemon = std::getenv("QV_BENCH_FLP1XSVC") != nullptr
                                ? std::getenv("QV_BENCH_FLP1XSVC")
                                : std::string(QV_BINARY_DIR) + "/flp1x/flp1xsvc";
const std::string kServer = std::string(QV_BINARY_DIR) + "/tools/nr-testserver";

// The generated package without its contents and templates: nothing for
// the data stage to fetch.
std::string packageWithoutAssets(int feeds) {
  const std::string full = qvbench::largeSyncPkg(feeds, kEntries);
  std::string out;
  out.reserve(full.size());
  size_t at = 0;
  while (at < full.size()) {
    size_t end = full.find('\n', at);
    end = end == std::string::npos ? full.size() : end + 1;
    if (full.compare(at, 9, "<content ") != 0) out.append(full, at, end - at);
    at = end;
  }
  for (const std::string& attribute :
       {std::string(" template-id=\"tpl-channel\""),
        std::string(" entry-template-id=\"tpl-entry\" entry-template-href=\"http://flp.example/tpl/entry.xml\"")}) {
    for (size_t p = out.find(attribute); p != std::string::npos; p = out.find(attribute, p)) out.erase(p, attribute.size());
  }
  return out;
}

struct Fixture {
  int feeds;
  std::string dir;
  size_t packageBytes = 0;
  size_t compressedBytes = 0;
  double gzipMs = 0, xmllintMs = 0, sqliteMs = 0;
  std::unique_ptr<qvtest::PrivateBus> bus;
  std::unique_ptr<qvtest::Process> server;
  int port = 0;

  explicit Fixture(int feedCount) : feeds(feedCount) {
    qvbench::silenceLog();  // the settings writes of each home
    dir = qvtest::makeTempDir("qv-bench-flp1x-update");
    const std::string root = dir + "/root";
    fs::create_directories(root + "/flp");
    const std::string package = packageWithoutAssets(feeds);
    packageBytes = package.size();
    const std::string xmlFile = dir + "/package.xml";
    std::ofstream(xmlFile, std::ios::binary) << package;
    if (std::system(("gzip -c '" + xmlFile + "' > '" + root + "/package.gz'").c_str()) != 0)
      std::fprintf(stderr, "gzip failed\n");
    compressedBytes = fs::file_size(root + "/package.gz");
    std::ofstream(root + "/flp/index.xml") << "<sync-pkg/>";
    std::ofstream(root + "/flp/index.xml.rules") << "body package.gz\n";

    qvbench::bestOfThree(
        {{&gzipMs, [&](int) { return qvbench::timeCommand("gzip -dc '" + root + "/package.gz' > /dev/null"); }},
         {&xmllintMs, [&](int) { return qvbench::timeXmllint(xmlFile); }},
         {&sqliteMs, [&](int run) {
            return qvbench::timeSqliteRows(dir + "/floor-" + std::to_string(run) + ".db",
                                           qvbench::flp1xFloorRows(feeds * (kEntries + 1)));
          }}});

    bus = std::make_unique<qvtest::PrivateBus>();
    server = std::make_unique<qvtest::Process>(
        kServer, std::vector<std::string>{"--root", root, "--mode", "flp1x", "--port", "0"}, dir);
    if (server->waitForOutput("\n")) port = std::atoi(server->out().c_str());
  }
  ~Fixture() {
    server.reset();
    bus.reset();
    qvtest::removeTree(dir);
  }
  double floorMs() const { return gzipMs + xmllintMs + sqliteMs; }
};

// One fixture at a time: the package of the other size is dropped first.
Fixture& fixture(int feeds) {
  static std::unique_ptr<Fixture> f;
  if (!f || f->feeds != feeds) {
    f.reset();
    f = std::make_unique<Fixture>(feeds);
  }
  return *f;
}

// Writes the settings of a fresh home: the server, an MSISDN.
bool prepareHome(const std::string& home, int port) {
  setenv("QUORVEL_HOME", home.c_str(), 1);
  QuorvelSettingMgr::resetForTesting();
  QuorvelSettingMgr* settings = QuorvelSettingMgr::getSettingMgrInstance();
  const bool ok = settings != nullptr &&
                  settings->setString(1, "flp1x.ServerURL", MString::toWide("http://127.0.0.1:" + std::to_string(port) + "/flp")) == 0 &&
                  settings->setString(12, "MSISDN", L"4915112345678") == 0;
  QuorvelSettingMgr::resetForTesting();
  return ok;
}

int itemsDownloaded(const std::string& home) {
  setenv("QUORVEL_HOME", home.c_str(), 1);
  QuorvelSettingMgr::resetForTesting();
  int items = -1;
  if (QuorvelSettingMgr* settings = QuorvelSettingMgr::getSettingMgrInstance()) {
    if (settings->getInt(1, "RuntimeValues.ItemsDownloaded", items) != 0) items = -1;
  }
  QuorvelSettingMgr::resetForTesting();
  return items;
}

void BM_Flp1xUpdateEndToEnd(benchmark::State& state) {
  const int feeds = static_cast<int>(state.range(0));
  Fixture& f = fixture(feeds);
  if (!f.bus->ok() || f.port <= 0) {
    state.SkipWithError("no bus or no server");
    return;
  }
  qvbench::DaemonCost cost;
  double parsedMs = 0;
  int iteration = 0;
  for (auto _ : state) {
    const std::string home = f.dir + "/home-" + std::to_string(iteration++);
    if (!prepareHome(home, f.port)) {
      state.SkipWithError("cannot write the settings");
      break;
    }
    qvtest::EventRecorder recorder{"/kestrova/quorvel/newsreader"};
    // Its output is thrown away: its log carries the whole package.
    qvbench::Child daemon(
        {kDaemon}, {"QUORVEL_HOME=" + home, "QUORVEL_BUS_ADDRESS=" + f.bus->address(), "QUORVEL_SLEEP_SCALE=0.001"},
        "/dev/null", "/dev/null");
    if (!recorder.waitFor(PROTOCOL_TOPIC_STARTUP, 20000)) {
      state.SkipWithError("the daemon did not start");
      daemon.stop(SIGKILL);
      break;
    }
    QV_Event update(PROTOCOL_TOPIC_UPDATE, 0);
    update.mProperties = PtrRef<QV_PropertyMap>(new QV_PropertyMap{{"protocolversion", "flp1x"}, {"trigger", "man"}});
    const long idle = daemon.rssKb();
    const double cpu0 = daemon.cpuMs();
    const auto t0 = std::chrono::steady_clock::now();
    QV_EventAndStatusFacade::instance()->publishEvent(update, nullptr);
    // The interval is announced once the package is parsed, before it is
    // stored.
    if (recorder.waitFor(PROTOCOL_TOPIC_TTLUPDATE, 300000)) parsedMs += qvbench::msSince(t0);
    const auto stored = recorder.waitFor(PROTOCOL_TOPIC_REPORTSTATUS, 300000, [](const ES_EventRecord& e) {
      auto status = e.properties.find("status");
      auto type = e.properties.find("type");
      return status != e.properties.end() && status->second == "complete" && type != e.properties.end() &&
             type->second == "content";
    });
    const double ms = qvbench::msSince(t0);
    state.SetIterationTime(ms / 1000.0);
    cost.add(ms, daemon.cpuMs() - cpu0, idle, daemon.peakRssKb());
    const bool answered = recorder.waitFor(PROTOCOL_TOPIC_RESPONSE, 60000).has_value();
    daemon.stop();
    if (!stored || !answered || itemsDownloaded(home) != feeds * kEntries) {
      state.SkipWithError("the update did not store the package");
      break;
    }
    qvtest::removeTree(home);
  }
  const double pkgMb = static_cast<double>(f.packageBytes) / (1024.0 * 1024.0);
  state.counters["pkg_MB"] = pkgMb;
  state.counters["gz_MB"] = static_cast<double>(f.compressedBytes) / (1024.0 * 1024.0);
  state.counters["gzip_ms"] = f.gzipMs;
  state.counters["xmllint_ms"] = f.xmllintMs;
  state.counters["sqlite_ms"] = f.sqliteMs;
  state.counters["floor_ms"] = f.floorMs();
  if (state.iterations() > 0) {
    const double n = static_cast<double>(state.iterations());
    state.counters["wall_x_floor"] = cost.wallMs / n / f.floorMs();
    state.counters["cpu_x_floor"] = cost.cpuMs / n / f.floorMs();
    state.counters["parsed_ms"] = parsedMs / n;
  }
  state.counters["idle_MB"] = static_cast<double>(cost.idleKb) / 1024.0;
  state.counters["peak_over_idle_MB"] = static_cast<double>(cost.peakOverIdleKb) / 1024.0;
}
BENCHMARK(BM_Flp1xUpdateEndToEnd)
    ->ArgName("feeds")
    ->Arg(100)
    ->Arg(400)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
