// One large FLP 2.0 content update through the real flp2svc: a generated
// answer of CHANNELS x 100 items (100 x 100, about 7 MB, and 400 x 100,
// about 27 MB) served by nr-testserver, from the update event to the
// response event (the asset phase is empty), against a floor measured in
// the same run on the same answer: xmllint --stream --noout over the file,
// plus as many rows (channels and items) of similar size inserted into a
// fresh SQLite database in one transaction, with the content cache's
// settings (WAL, synchronous=FULL).
//
//   bench_flp2_update                                 run the benchmarks
//   QV_BENCH_FLP2SVC=PATH bench_flp2_update           the same with another flp2svc
//   bench_flp2_update --write-answer=FILE[,CHANNELS]  write the answer and exit
//
// Every iteration starts flp2svc on a fresh QUORVEL_HOME over a private bus
// (its log goes to a file, as a daemon's does). Counters: answer_MB the
// answer's size; floor_ms the floor (each part the best of three runs);
// wall_x_floor the mean time from the update event to the response over the
// floor; cpu_x_floor the CPU time flp2svc spent on the update over the
// floor (less sensitive to a busy machine than the wall time); idle_rss_MiB
// the daemon's peak resident memory (VmHWM) once started, before the
// update, and peak_over_idle_MiB how much the update raised it. The aims:
// both ratios at most 1.5, and the peak at most 24 MiB over idle at both
// sizes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "PrivateBus.h"
#include "framework/Protocol.h"
#include "platform/Facade.h"
#include "platform/QV_Event.h"

using framework::PROPERTY_PROTOCOL_VERSION;
using framework::PROPERTY_TRIGGER;
using framework::PROTOCOL_TOPIC_RESPONSE;
using framework::PROTOCOL_TOPIC_STARTUP;
using framework::PROTOCOL_TOPIC_UPDATE;

namespace {

constexpr int kItems = 100;

// QV_BENCH_FLP2SVC names another flp2svc to measure (e.g. an earlier
// build, for a before/after table).
const std::string kFlp2 = std::getenv("QV_BENCH_FLP2SVC") != nullptr ? std::getenv("QV_BENCH_FLP2SVC")
                                                                     : std::string(QV_BINARY_DIR) + "/flp2/flp2svc";
const std::string kServer = std::string(QV_BINARY_DIR) + "/tools/nr-testserver";

using qvbench::Child;

struct Fixture {
  int channels;
  int objects;
  qvbench::TempDir dir{"qv-bench-flp2"};
  std::string file = dir.path() + "/root/content-update-response.xml";
  std::string answer;
  double xmllintMs = 0;
  double sqliteMs = 0;

  explicit Fixture(int channelCount)
      : channels(channelCount), objects(channelCount * (kItems + 1)), answer(qvbench::largeAnswer(channels, kItems)) {
    std::filesystem::create_directories(dir.path() + "/root");
    std::ofstream(file, std::ios::binary) << answer;
    qvbench::silenceLog();
    qvbench::bestOfThree({{&xmllintMs, [this](int) { return qvbench::timeXmllint(file); }},
                          {&sqliteMs, [this](int run) {
                             return qvbench::timeSqliteRows(dir.path() + "/floor-" + std::to_string(run) + ".db",
                                                            qvbench::flp2FloorRows(objects, kItems));
                           }}});
  }

  double floorMs() const { return xmllintMs + sqliteMs; }
};

// One fixture per size, made when first asked for; the answers are large,
// so only the one in use is kept.
Fixture& fixture(int channels) {
  static std::unique_ptr<Fixture> f;
  if (!f || f->channels != channels) {
    f.reset();
    f.reset(new Fixture(channels));
  }
  return *f;
}

void BM_Flp2Floor(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(f.floorMs());
  state.counters["xmllint_ms"] = f.xmllintMs;
  state.counters["sqlite_ms"] = f.sqliteMs;
  state.counters["floor_ms"] = f.floorMs();
  state.counters["answer_MB"] = static_cast<double>(f.answer.size()) / 1e6;
}

void BM_Flp2Update(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  qvtest::PrivateBus bus;
  if (!bus.ok()) {
    state.SkipWithError(("no private bus: " + bus.error()).c_str());
    return;
  }
  qvtest::EventRecorder recorder{"/kestrova/quorvel/newsreader/protocol"};
  Child server({kServer, "--root", f.dir.path() + "/root", "--port", "0"}, {}, f.dir.path() + "/server.out");
  std::string portText;
  for (int i = 0; i < 500 && portText.find('\n') == std::string::npos; ++i) {
    std::ifstream in(f.dir.path() + "/server.out");
    portText.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (portText.find('\n') == std::string::npos) {
    state.SkipWithError("nr-testserver did not start");
    return;
  }
  const std::string serverUrl = "http://127.0.0.1:" + portText.substr(0, portText.find('\n')) + "/dcd";

  qvbench::DaemonCost cost;
  int run = 0;
  for (auto _ : state) {
    const std::string home = f.dir.path() + "/home-" + std::to_string(run++);
    std::filesystem::create_directories(home);
    const std::vector<std::string> env{"QUORVEL_HOME=" + home, "QUORVEL_BUS_ADDRESS=" + bus.address(),
                                       "QUORVEL_SLEEP_SCALE=0.001"};
    {
      // The server URL, set as a person would before the daemon starts.
      Child set(
          {std::string(QV_BINARY_DIR) + "/tools/nrctl", "settings", "set", "QVCore.DCD.flp20.ServerURL", serverUrl},
          env, home + "/nrctl.out");
      set.wait();
    }
    Child daemon({kFlp2}, env, home + "/flp2svc.log");
    if (!recorder.waitFor(PROTOCOL_TOPIC_STARTUP, 20000).has_value()) {
      state.SkipWithError("flp2svc did not start");
      break;
    }
    const double cpuBefore = daemon.cpuMs();
    const long idle = daemon.peakRssKb();
    QV_Event update(PROTOCOL_TOPIC_UPDATE, 0);
    update.mProperties =
        PtrRef<QV_PropertyMap>(new QV_PropertyMap{{PROPERTY_PROTOCOL_VERSION, "flp20"}, {PROPERTY_TRIGGER, "man"}});
    auto t0 = std::chrono::steady_clock::now();
    if (QV_EventAndStatusFacade::instance()->publishEvent(update, nullptr) != 0) {
      state.SkipWithError("cannot publish the update event");
      break;
    }
    auto response = recorder.waitFor(PROTOCOL_TOPIC_RESPONSE, 600000);
    auto t1 = std::chrono::steady_clock::now();
    if (!response || response->properties[kQvEventValueProperty] != "0") {
      state.SkipWithError("the update did not succeed");
      break;
    }
    const double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    state.SetIterationTime(ms / 1000.0);
    cost.add(ms, daemon.cpuMs() - cpuBefore, idle, daemon.peakRssKb());
    daemon.stop();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
  }
  if (state.iterations() == 0 || cost.wallMs == 0) return;
  const double meanMs = cost.wallMs / static_cast<double>(state.iterations());
  const double meanCpuMs = cost.cpuMs / static_cast<double>(state.iterations());
  state.counters["answer_MB"] = static_cast<double>(f.answer.size()) / 1e6;
  state.counters["floor_ms"] = f.floorMs();
  state.counters["daemon_cpu_ms"] = meanCpuMs;
  state.counters["wall_x_floor"] = meanMs / f.floorMs();
  state.counters["cpu_x_floor"] = meanCpuMs / f.floorMs();
  state.counters["idle_rss_MiB"] = static_cast<double>(cost.idleKb) / 1024.0;
  state.counters["peak_over_idle_MiB"] = static_cast<double>(cost.peakOverIdleKb) / 1024.0;
}

// Per size: the floor, then the update against it (the floor fixture is
// made once per size and reused by the update).
BENCHMARK(BM_Flp2Floor)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Flp2Update)->Arg(100)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_Flp2Floor)->Arg(400)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Flp2Update)->Arg(400)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  return qvbench::benchmarkMain(argc, argv, "write-answer", 100,
                                [](int channels) { return qvbench::largeAnswer(channels, kItems); });
}
