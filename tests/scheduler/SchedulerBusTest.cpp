// The scheduler's bus interface: its properties from a state, and the real
// nr-scheduler on a private bus showing them and keeping its name to
// itself.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "PrivateBus.h"
#include "Process.h"
#include "SchedulerBus.h"
#include "StateFile.h"
#include "framework/Protocol.h"
#include "platform/Facade.h"
#include "platform/QV_Event.h"

using framework::FAILED;
using framework::PROTOCOL_TOPIC_RESPONSE;
using framework::PROTOCOL_TOPIC_TTLUPDATE;
using framework::PROTOCOL_TOPIC_UPDATE;
using framework::SUCCESS;

namespace {

// Runs the nr-scheduler binary from the same build directory as the test.
const std::string kScheduler = std::string(QV_BINARY_DIR) + "/tools/nr-scheduler/nr-scheduler";

TEST(SchedulerProperties, ShowEachVersionAsNrctlStatusDoes) {
  nrsched::Config config;
  // Listed out of alphabetical order; the Versions property must keep the configured order.
  config.versions = {"flp20", "flp1x"};
  nrsched::State state;
  nrsched::VersionState a;
  a.version = "flp20";
  a.lastResult = FAILED;
  // The millisecond parts end in 500 and 999 to show truncation to whole seconds: 1700000000500
  // becomes 1700000000 and 1700000300999 becomes 1700000300, never rounded up.
  a.lastUpdateMs = 1700000000500;
  a.dueMs = 1700000300999;
  a.dueIsRetry = true;
  a.retries = 2;
  a.retryState = nrsched::RetryState::RETRYING;
  nrsched::VersionState b;
  // With no answer and no due time, b shows -1 for LastResult and 0 for LastUpdate, NextUpdate and
  // Retries.
  b.version = "flp1x";  // never answered, nothing due
  b.retryState = nrsched::RetryState::PARKED;
  state.versions = {a, b};
  // A pending retry shows as "retry" under its version in Running; a version with nothing pending
  // is left out of that map entirely.
  nrsched::Pending running;
  running.kind = nrsched::Pending::RETRY;
  running.version = "flp20";
  state.pending = {running};

  auto p = nrsched::schedulerProperties(config, state);
  EXPECT_EQ(config.versions, p["Versions"].list);
  EXPECT_EQ((std::map<std::string, int64_t>{{"flp20", FAILED}, {"flp1x", -1}}), p["LastResult"].numbers);
  EXPECT_EQ((std::map<std::string, int64_t>{{"flp20", 1700000000}, {"flp1x", 0}}), p["LastUpdate"].numbers);
  EXPECT_EQ((std::map<std::string, int64_t>{{"flp20", 1700000300}, {"flp1x", 0}}), p["NextUpdate"].numbers);
  // Retry states appear as lower-case words, one per version.
  EXPECT_EQ((std::map<std::string, std::string>{{"flp20", "retrying"}, {"flp1x", "parked"}}), p["RetryState"].map);
  EXPECT_EQ((std::map<std::string, int64_t>{{"flp20", 2}, {"flp1x", 0}}), p["Retries"].numbers);
  EXPECT_EQ((std::map<std::string, std::string>{{"flp20", "retry"}}), p["Running"].map);
}

// Each test gets its own private bus and temporary directory; TearDown releases the scheduler
// before removing the directory that holds its home.
class SchedulerBusDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus.ok()) << bus.error();
    dir = qvtest::makeTempDir("qvschedbus");
    ASSERT_FALSE(dir.empty());
    home = dir + "/home";
  }
  void TearDown() override {
    scheduler.reset();
    qvtest::removeTree(dir);
  }
  // Points the scheduler at the fixture's home and bus with a sleep scale of 0.001, so an
  // announced hour passes in 3.6 s.
  std::unique_ptr<qvtest::Process> run() {
    return std::make_unique<qvtest::Process>(
        kScheduler, std::vector<std::string>{}, dir,
        std::map<std::string, std::string>{
            {"QUORVEL_HOME", home}, {"QUORVEL_BUS_ADDRESS", bus.address()}, {"QUORVEL_SLEEP_SCALE", "0.001"}});
  }
  // An ASSERT in this helper returns only from the helper; the calling test carries on after a
  // failed publish. Properties are attached only when some are given.
  static void publish(const char* topic, int value, const std::map<std::string, std::string>& props) {
    QV_Event e(topic, value);
    if (!props.empty()) e.mProperties = PtrRef<QV_PropertyMap>(new QV_PropertyMap(props.begin(), props.end()));
    ASSERT_EQ(0, QV_EventAndStatusFacade::instance()->publishEvent(e, nullptr));
  }
  // Returns false when the property call fails; the error text is discarded, so callers retry or
  // fail without it.
  bool get(const char* name, qvbus::PropertyKind kind, qvbus::PropertyValue& out) {
    std::string error;
    return client.getProperty(nrsched::SCHEDULER_BUS_NAME, nrsched::SCHEDULER_OBJECT_PATH,
                              nrsched::SCHEDULER_INTERFACE, name, kind, out, error);
  }

  qvtest::PrivateBus bus;
  qvbus::BusClient client;
  std::string dir;
  std::string home;
  std::unique_ptr<qvtest::Process> scheduler;
};

TEST_F(SchedulerBusDaemonTest, ThePropertiesFollowTheAnswersAndASecondInstanceIsRefused) {
  std::string error;
  ASSERT_TRUE(client.open(error)) << error;
  scheduler = run();
  // Listening for events by then.
  ASSERT_TRUE(scheduler->waitForOutput("nr-scheduler started", 20000)) << scheduler->out() << scheduler->err();
  // One deadline for all the waits below, so a slow run fails after 20 s in total rather than per
  // step.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  qvbus::PropertyValue versions;
  ASSERT_TRUE(get("Versions", qvbus::PropertyKind::STRING_LIST, versions));
  // The home is fresh, and with nothing saved the scheduler reports these three versions.
  EXPECT_EQ((std::vector<std::string>{"flp20", "flp20_s", "flp1x"}), versions.list);

  // A manual update somebody ran, answered with an interval of an hour.
  publish(PROTOCOL_TOPIC_UPDATE, 0, {{"protocolversion", "flp20"}, {"trigger", "man"}});
  // The interval comes as the event value in seconds, published before the response as an engine
  // sends them.
  publish(PROTOCOL_TOPIC_TTLUPDATE, 3600, {});
  publish(PROTOCOL_TOPIC_RESPONSE, SUCCESS, {{"trigger", "man"}, {"type", "content"}});
  qvbus::PropertyValue last;
  // Events are handled asynchronously, so the property is polled until flp20's LastResult reads
  // SUCCESS or the deadline stops the test.
  auto answered = [&] {
    if (!get("LastResult", qvbus::PropertyKind::STRING_INT32_MAP, last)) return false;
    auto it = last.numbers.find("flp20");
    return it != last.numbers.end() && it->second == SUCCESS;
  };
  while (!answered()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << scheduler->out();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The properties and the state file tell the same.
  nrsched::State saved;
  ASSERT_TRUE(nrsched::loadState(home + "/scheduler.state", saved, error)) << error;
  qvbus::PropertyValue next;
  ASSERT_TRUE(get("NextUpdate", qvbus::PropertyKind::STRING_UINT64_MAP, next));
  for (const nrsched::VersionState& v : saved.versions) {
    if (v.version == "flp20") {
      // NextUpdate is the saved due time cut to whole seconds, so dividing dueMs by 1000 must
      // match exactly.
      EXPECT_EQ(v.dueMs / 1000, next.numbers["flp20"]);
    }
  }
  // Zero would mean nothing due; the hour-long interval must have produced a real due time.
  EXPECT_GT(next.numbers["flp20"], 0);

  // Same bus and home, no sleep scale: this instance must exit with 1 and the exact message while
  // the first keeps running.
  qvtest::Process second(kScheduler, {}, dir,
                         {{"QUORVEL_HOME", home}, {"QUORVEL_BUS_ADDRESS", bus.address()}});
  EXPECT_EQ(1, second.wait(20000));
  EXPECT_EQ("nr-scheduler: another instance owns the bus name com.kestrova.Quorvel.Scheduler\n", second.err());
  EXPECT_TRUE(scheduler->running());
}

}  // namespace
