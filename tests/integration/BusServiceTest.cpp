// The daemons as conventional bus services on a private bus: well-known
// names, the com.kestrova.Quorvel.Service1 interface seen by busctl, an
// update run by a method call and followed in the properties and their
// PropertiesChanged signals, refused arguments, a second instance, and
// nrctl choosing the method call.
#include <algorithm>
#include <ctime>
#include <regex>

#include "Flp2SessionHarness.h"
#include "framework/ProtocolApp.h"
#include "platform/BusService.h"

using framework::PROTOCOL_TOPIC_RESPONSE;
using framework::PROTOCOL_TOPIC_STARTUP;
using framework::PROTOCOL_TOPIC_TTLUPDATE;
using framework::kMaxPushPayloadBytes;

namespace {

using qvtest::kFlp2svc;
// The second daemon, started next to flp2svc only in the introspection test.
const std::string kFlp1x = std::string(QV_BINARY_DIR) + "/flp1x/flp1xsvc";
// The well-known name, object path and interface of flp2svc. callFlp2 and get use these three
// values for every call.
const char* const kName = "com.kestrova.Quorvel.Flp2";
const char* const kPath = "/com/kestrova/Quorvel/Flp2";
const char* const kInterface = "com.kestrova.Quorvel.Service1";

// bus, dir, env, start, useSamples, response, recorder, daemon, update, nrctl and lastOut all come
// from flp2it::Flp2Daemon.
class BusServiceTest : public flp2it::Flp2Daemon {
 protected:
  void SetUp() override {
    flp2it::Flp2Daemon::SetUp();
    std::string error;
    // The client opens after the base SetUp; every property read goes through it, so a failure to
    // open stops the test.
    ASSERT_TRUE(client.open(error)) << error;
  }

  // busctl on the private bus: its exit status; its output in busctlOut.
  int busctl(std::vector<std::string> args) {
    // The private bus address goes first, so busctl talks to the test's bus and not to a default
    // one.
    args.insert(args.begin(), "--address=" + bus.address());
    qvtest::Process p("/usr/bin/busctl", args, dir);
    // Waits at most 30000 ms. Stdout and stderr are joined into busctlOut so that failure messages
    // show up in the assertion text.
    const int status = p.wait(30000);
    busctlOut = p.out() + p.err();
    return status;
  }
  int callFlp2(const std::vector<std::string>& methodAndArgs) {
    // busctl call takes its arguments in this order: destination, path, interface, then method,
    // signature and arguments, e.g. {"Update", "ss", "flp20", "man"}.
    std::vector<std::string> args{"call", kName, kPath, kInterface};
    args.insert(args.end(), methodAndArgs.begin(), methodAndArgs.end());
    return busctl(args);
  }

  qvbus::PropertyValue get(const char* name, qvbus::PropertyKind kind) {
    qvbus::PropertyValue v;
    std::string error;
    // A failed read is only an EXPECT, so the test goes on with a default-constructed value.
    EXPECT_TRUE(client.getProperty(kName, kPath, kInterface, name, kind, v, error)) << error;
    return v;
  }

  // A watcher of every PropertiesChanged signal on the bus, ready when
  // this returns.
  std::unique_ptr<qvtest::Process> watchProperties() {
    // The match rule limits the monitor's output to PropertiesChanged signals.
    auto monitor = std::make_unique<qvtest::Process>(
        "/usr/bin/dbus-monitor",
        std::vector<std::string>{"--address", bus.address(),
                                 "type='signal',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'"},
        dir);
    // The first NameLost line in the monitor's output is taken as the sign that it is monitoring.
    // Signals sent before that point would be missed.
    EXPECT_TRUE(monitor->waitForOutput("NameLost")) << monitor->err();
    return monitor;
  }
  // The values a property took, in the order the signals announced them.
  static std::vector<std::string> announced(const std::string& monitorOutput, const std::string& property) {
    std::vector<std::string> out;
    // Matches a dict entry keyed by the property name, skips a string, int32 or uint64 variant
    // type and captures the value without quotes: `string "State" variant string "idle"` yields
    // idle. The property name goes into the pattern unescaped.
    const std::regex entry("string \"" + property + "\"\\s*variant\\s*(?:string|int32|uint64)\\s*\"?([^\"\\s]*)");
    for (auto it = std::sregex_iterator(monitorOutput.begin(), monitorOutput.end(), entry); it != std::sregex_iterator();
         ++it) {
      // Group 1 is the captured value. Matches are pushed in the order they appear in the output,
      // which is the order of the signals.
      out.push_back((*it)[1]);
    }
    return out;
  }

  // Used both for typed property reads and for raw method calls whose arguments busctl could not
  // send.
  qvbus::BusClient client;
  std::string busctlOut;
};

TEST_F(BusServiceTest, IntrospectionListsTheInterfaceOfBothDaemons) {
  useSamples();
  start();
  qvtest::Process flp1x(kFlp1x, {}, dir, env());
  // Both daemons must be on the bus before introspection; a missing startup event prints
  // flp1xsvc's output.
  ASSERT_TRUE(recorder.waitFor(PROTOCOL_TOPIC_STARTUP, 20000).has_value()) << flp1x.out() << flp1x.err();

  for (const char* service : {"Flp2", "Flp1x"}) {
    SCOPED_TRACE(service);
    const std::string name = std::string("com.kestrova.Quorvel.") + service;
    ASSERT_EQ(0, busctl({"introspect", name, std::string("/com/kestrova/Quorvel/") + service, kInterface}))
        << busctlOut;
    // Each row gives the member name, kind and signature as busctl introspect prints them, with
    // "-" for no arguments. The braces are escaped because the text becomes a regex.
    const char* const members[][3] = {
        {"Update", "method", "ss"},        {"Retry", "method", "sss"},        {"Push", "method", "ssay"},
        {"Cancel", "method", "-"},         {"Shutdown", "method", "s"},       {"Versions", "property", "as"},
        {"State", "property", "s"},        {"CurrentRequest", "property", "a\\{ss\\}"},
        {"LastResult", "property", "i"},   {"LastUpdate", "property", "t"},   {"NextUpdate", "property", "t"},
    };
    for (const auto& m : members) {
      // The leading dot and the trailing whitespace keep one signature from matching a longer one:
      // "ss" followed by \s cannot match "sss".
      EXPECT_TRUE(std::regex_search(busctlOut, std::regex(std::string("\\.") + m[0] + "\\s+" + m[1] + "\\s+" + m[2] + "\\s")))
          << m[0] << "\n" << busctlOut;
    }
  }
  // busctlOut now holds the last introspection, that of flp1xsvc, and its Versions value must list
  // "flp1x".
  EXPECT_NE(std::string::npos, busctlOut.find("\"flp1x\"")) << "Versions of flp1xsvc\n" << busctlOut;
  flp1x.signal(SIGTERM);
  EXPECT_EQ(0, flp1x.wait(20000));
}

TEST_F(BusServiceTest, AnUpdateByMethodCallIsAnsweredInEventsAndProperties) {
  useSamples();
  start();
  // The state before any update: idle, LastResult -1 and LastUpdate 0.
  EXPECT_EQ("idle", get("State", qvbus::PropertyKind::STRING).text);
  EXPECT_EQ(-1, get("LastResult", qvbus::PropertyKind::INT32).number);
  EXPECT_EQ(0, get("LastUpdate", qvbus::PropertyKind::UINT64).number);
  // The monitor starts before the call so that every change of this update is captured.
  auto monitor = watchProperties();

  // Taken before the call, so it is a lower bound for LastUpdate.
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  // Update takes two strings, the version and the trigger; the response event must echo the
  // trigger and report value 0.
  ASSERT_EQ(0, callFlp2({"Update", "ss", "flp20", "man"})) << busctlOut;
  auto answer = response();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ("man", flp2it::prop(*answer, "trigger"));
  EXPECT_EQ("0", flp2it::value(*answer));

  // The last change is announced after the response event.
  ASSERT_TRUE(monitor->waitForOutput("\"LastUpdate\"", 20000)) << monitor->out();
  // Once the final LastUpdate signal is seen, the properties are read back: result 0, a timestamp
  // between before and now, idle again, and an empty CurrentRequest.
  EXPECT_EQ(0, get("LastResult", qvbus::PropertyKind::INT32).number);
  const int64_t lastUpdate = get("LastUpdate", qvbus::PropertyKind::UINT64).number;
  EXPECT_GE(lastUpdate, before);
  EXPECT_LE(lastUpdate, static_cast<int64_t>(std::time(nullptr)));
  EXPECT_EQ("idle", get("State", qvbus::PropertyKind::STRING).text);
  EXPECT_TRUE(get("CurrentRequest", qvbus::PropertyKind::STRING_MAP).map.empty());

  const std::string signals = monitor->out();
  std::vector<std::string> states = announced(signals, "State");
  // At least three State announcements: connecting first, idle last, and downloading somewhere in
  // between.
  ASSERT_GE(states.size(), 3u) << signals;
  EXPECT_EQ("connecting", states.front()) << signals;
  EXPECT_EQ("idle", states.back()) << signals;
  EXPECT_NE(states.end(), std::find(states.begin(), states.end(), "downloading")) << signals;
  // LastResult is announced exactly once during the update, with the value 0.
  EXPECT_EQ(std::vector<std::string>{"0"}, announced(signals, "LastResult")) << signals;
  // dbus-monitor prints the sender's object path on each signal line, so this checks that the
  // signals came from the daemon's own object.
  EXPECT_NE(std::string::npos, signals.find("path=/com/kestrova/Quorvel/Flp2;")) << signals;

  // The server's update-ttl, when it sent one, sets NextUpdate.
  auto ttl = recorder.waitFor(PROTOCOL_TOPIC_TTLUPDATE, 0);
  // Only a positive ttl is checked: with before = 1000 and ttl = 60, NextUpdate must be at least
  // 1060.
  if (ttl.has_value() && std::stol(flp2it::value(*ttl)) > 0) {
    EXPECT_GE(get("NextUpdate", qvbus::PropertyKind::UINT64).number, before + std::stol(flp2it::value(*ttl)));
  }
}

TEST_F(BusServiceTest, BadCallsAreRefusedOnTheWireAndTheServiceKeepsServing) {
  start();
  struct Case {
    const char* what;
    std::vector<qvbus::BusClient::Arg> args;
    const char* method;
    const char* fragment;
  };
  // Each call must fail with the invalid-args error name and a message containing the fragment.
  // The fragment "" is found at position 0, so the wrong-signature cases check only the error
  // name.
  const Case cases[] = {
      {"wrong signature", {{'s', "flp20"}}, "Update", ""},
      {"wrong signature", {{'s', "flp20"}, {'s', "text/plain"}, {'s', "not bytes"}}, "Push", ""},
      {"version of another service", {{'s', "flp1x"}, {'s', "man"}}, "Update", "does not serve the version 'flp1x'"},
      {"huge version", {{'s', std::string(200000, 'v')}, {'s', "man"}}, "Update", "is too long"},
      {"payload over the bound",
       {{'s', "flp20"}, {'s', "text/plain"}, {'y', std::string(kMaxPushPayloadBytes + 1, 'p')}},
       "Push",
       "at most"},
      {"shutdown naming this service", {{'s', "flp20_s"}}, "Shutdown", "a shutdown ends only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name, message;
    // On failure the client fills in the bus error name and its message.
    EXPECT_FALSE(client.call(kName, kPath, kInterface, c.method, c.args, name, message));
    EXPECT_EQ(qvbus::kErrorInvalidArgs, name) << message;
    EXPECT_NE(std::string::npos, message.find(c.fragment)) << message;
  }
  // Still serving: an update by method is answered, and it is the only
  // answer.
  ASSERT_EQ(0, callFlp2({"Update", "ss", "flp20", "sim"})) << busctlOut;
  // The answer must carry the "sim" trigger of this call, not anything left over from the refused
  // calls.
  auto answer = response();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ("sim", flp2it::prop(*answer, "trigger"));
  // Shutdown with an empty string ends flp2svc, which must exit with status 0.
  ASSERT_EQ(0, callFlp2({"Shutdown", "s", ""})) << busctlOut;
  EXPECT_EQ(0, daemon->wait(20000));
  int responses = 0;
  // Counting every RESPONSE event in the recording shows that none of the refused calls produced
  // one.
  for (const ES_EventRecord& e : recorder.events()) responses += e.topic == PROTOCOL_TOPIC_RESPONSE;
  EXPECT_EQ(1, responses);
}

TEST_F(BusServiceTest, ASecondInstanceIsRefusedTheName) {
  start();
  qvtest::Process second(kFlp2svc, {}, dir, env());
  // The second process must exit with 1 and the exact one-line message, and it must not print
  // initEvents, the trace of subscribing.
  EXPECT_EQ(1, second.wait(20000));
  EXPECT_EQ("flp2svc: another instance owns the bus name com.kestrova.Quorvel.Flp2\n", second.err());
  EXPECT_EQ(std::string::npos, second.out().find("initEvents")) << "it left before subscribing";
  // The first one still owns the name and answers.
  EXPECT_EQ("idle", get("State", qvbus::PropertyKind::STRING).text);
}

TEST_F(BusServiceTest, NrctlCallsTheMethodWhenTheNameIsOnTheBus) {
  useSamples();
  start();
  ASSERT_EQ(0, update("flp20")) << lastOut;
  // With the name on the bus, nrctl uses the Update method; the protocol update event must not
  // reach the daemon.
  EXPECT_NE(std::string::npos, daemon->out().find("Method call:Update")) << daemon->out();
  EXPECT_EQ(std::string::npos, daemon->out().find("Receive event:/kestrova/quorvel/newsreader/protocol/update"));

  // Refused arguments: the reason, and status 1.
  EXPECT_EQ(1, nrctl({"update", "flp20", "--trigger", "often"}));
  // --event sends the event even so.
  EXPECT_EQ(0, nrctl({"update", "flp20", "--event", "--wait", "--timeout", "30"})) << lastOut;
  // After --event, the daemon's output shows the update event arriving.
  EXPECT_NE(std::string::npos, daemon->out().find("Receive event:/kestrova/quorvel/newsreader/protocol/update"));

  ASSERT_EQ(0, nrctl({"status"})) << lastOut;
  // The status line reports the state and last result as read from the service.
  EXPECT_NE(std::string::npos, lastOut.find("service flp2svc: idle; last result 0 at ")) << lastOut;
}

}  // namespace
