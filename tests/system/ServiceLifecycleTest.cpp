// flp2svc as a Type=notify service: ready once it listens, a stop signal in
// the middle of an update ends that update as cancelled and tells the
// service manager it is stopping, and the next start carries on from a
// consistent state.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <memory>
#include <string>

#include "DaemonHarness.h"
#include "NotifySocket.h"

using framework::CANCELLED;
using framework::PROTOCOL_TOPIC_REPORTSTATUS;
using framework::PROTOCOL_TOPIC_RESPONSE;
using framework::PROTOCOL_TOPIC_STARTUP;
using framework::SUCCESS;

namespace {

using qvtest::prop;

class ServiceLifecycleTest : public qvtest::DaemonHarness {
 protected:
  ServiceLifecycleTest() : DaemonHarness(qvtest::kFlp2svc, "qvlife", "/kestrova/quorvel/newsreader/protocol") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(DaemonHarness::SetUp());
    useFlp2Samples();
    setRules("[kind content-update]\ndelay 20000\n");
    ASSERT_NO_FATAL_FAILURE(startFlp2Server());
  }

  // flp2svc as a service manager starts it, with a notify socket of its own.
  void startService() {
    notify = std::make_unique<qvtest::NotifySocket>(dir + "/notify" + std::to_string(++starts));
    ASSERT_TRUE(notify->ok());
    std::map<std::string, std::string> vars = env();
    vars["NOTIFY_SOCKET"] = notify->path();
    daemon = std::make_unique<qvtest::Process>(qvtest::kFlp2svc, std::vector<std::string>{}, dir, vars);
    ASSERT_TRUE(notify->waitFor("READY=1")) << daemon->out() << daemon->err();
    EXPECT_TRUE(recorder.waitFor(PROTOCOL_TOPIC_STARTUP).has_value()) << "ready means the startup event went out";
  }

  std::unique_ptr<qvtest::Process> update() {
    return std::make_unique<qvtest::Process>(
        qvtest::kNrctl, std::vector<std::string>{"update", "flp20", "--trigger", "man", "--wait", "--timeout", "30"},
        dir, env());
  }

  std::unique_ptr<qvtest::NotifySocket> notify;
  int starts = 0;
};

TEST_F(ServiceLifecycleTest, StopSignalDuringAnUpdateCancelsItAndTheNextStartCarriesOn) {
  startService();
  auto waiting = update();
  ASSERT_TRUE(recorder.waitFor(PROTOCOL_TOPIC_REPORTSTATUS, 10000, [](const ES_EventRecord& e) {
    return prop(e, "status") == "downloading";
  }).has_value());

  daemon->signal(SIGTERM);
  EXPECT_TRUE(notify->waitFor("STOPPING=1")) << notify->received();
  auto response = recorder.waitFor(PROTOCOL_TOPIC_RESPONSE, 10000);
  ASSERT_TRUE(response.has_value()) << daemon->out();
  EXPECT_EQ(std::to_string(CANCELLED), prop(*response, "__QV_Event__mValue"));
  EXPECT_EQ(CANCELLED, waiting->wait(30000)) << "the requester heard the answer: " << waiting->out();
  EXPECT_EQ(0, daemon->wait(10000));
  EXPECT_EQ("CANCELLED", text("RuntimeValues.LastUpdateResult"));
  EXPECT_TRUE(NR_ContentCache::getInstance()->listItemIds().empty()) << "nothing half-stored";

  // The next start: ready again, and an update runs to its end.
  setRules("");
  startService();
  auto second = update();
  EXPECT_EQ(SUCCESS, second->wait(30000)) << second->out() << daemon->out();
  EXPECT_EQ("SUCCESS", text("RuntimeValues.LastUpdateResult"));
  EXPECT_FALSE(NR_ContentCache::getInstance()->listItemIds().empty());

  // A shutdown event also says "stopping".
  qvtest::Process shutdown(qvtest::kNrctl, {"shutdown", "nothing"}, dir, env());
  EXPECT_EQ(0, shutdown.wait(10000));
  EXPECT_TRUE(notify->waitFor("STOPPING=1")) << notify->received();
  EXPECT_EQ(0, daemon->wait(10000));
}

}  // namespace
