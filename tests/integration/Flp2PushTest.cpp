// Server notifications pushed to the real flp2svc with nrctl: content
// updates they start, system messages fetched from nr-testserver that
// change the phone mode or the settings, and pushes that are refused, each
// answered with its response value.
#include <functional>
#include <string>
#include <vector>

#include "Flp2SessionHarness.h"

namespace {

using Kinds = std::vector<std::string>;
using flp2it::kSamples;

// Fixture over the flp2svc daemon harness with one helper that gives a test stored channels before
// it pushes.
class Flp2PushTest : public flp2it::Flp2Daemon {
 protected:
  // The channels of the sample content, stored by a first update.
  void storeSampleChannels() {
    // The update stores the sample channels, so a pushed content update has channels to list; the
    // request log is cleared afterwards so that each test sees only the requests its pushes cause.
    ASSERT_EQ(0, update("flp20")) << lastOut;
    clearRequestLog();
  }
};

// The attributes are pasted into the tag verbatim, so callers quote their values themselves; with
// no children the result is an empty notify element, e.g. <notify action="reboot"></notify>.
std::string notify(const std::string& attributes, const std::string& children = "") {
  return "<dcd version=\"0.8\"><notify " + attributes + ">" + children + "</notify></dcd>";
}

// Wraps system-message details in a get-response whose result code is 200; the cases that write it
// expect exactly one "get" exchange.
std::string getAnswer(const std::string& details) {
  return "<dcd version=\"0.8\"><get-response><result code=\"200\"/><system-messages>" + details +
         "</system-messages></get-response></dcd>";
}

// One system message: a detail with code 200 holding the given block.
std::string extBlock(const std::string& block) {
  return "<detail code=\"200\"><ext-block>" + block + "</ext-block></detail>";
}

// Settings for the operator "op"; each property inside names a setting, a value and a type.
std::string settingsBlock(const std::string& properties) {
  return "<settings operator=\"op\">" + properties + "</settings>";
}

TEST_F(Flp2PushTest, ContentUpdateNotificationsUpdateEveryStoredChannel) {
  useSamples();
  useRules("session/session.rules");
  start();
  storeSampleChannels();
  // Both samples are pushed in turn, and each must start a content update that carries the server
  // trigger and lists every channel stored before that push.
  for (const char* sample : {"notifications/update-channels.xml", "notifications/update-all.xml"}) {
    // The stored channels are read again on each pass, because the first push may change them.
    const std::vector<qvTypes::ID> stored = containerChannels();
    ASSERT_FALSE(stored.empty());
    clearRequestLog();
    EXPECT_EQ(0, pushFile("flp20", kSamples + "/" + sample)) << sample << "\n" << lastOut;
    std::vector<flp2it::LoggedRequest> log = requests();
    ASSERT_FALSE(log.empty()) << sample;
    EXPECT_EQ("content-update", log[0].kind) << sample;
    EXPECT_NE(std::string::npos, log[0].body.find("request-trigger=\"svr\"")) << log[0].body;
    for (const qvTypes::ID& channel : stored)
      EXPECT_NE(std::string::npos, log[0].body.find("id=\"" + channel + "\"")) << sample << " " << channel;
  }
  // The response of a push names it as such.
  std::optional<ES_EventRecord> r;
  // Response events are taken in order until one has the push_message trigger; response() returns
  // empty after its 30000 ms wait, which ends the loop and fails the assertion below.
  do {
    r = response();
  } while (r && flp2it::prop(*r, "trigger") != "push_message");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ("0", flp2it::value(*r));
  EXPECT_EQ("push_message", flp2it::prop(*r, "type"));

  // The session engine checks its session before a pushed update too.
  clearRequestLog();
  // With no stored session, the session engine registers before the pushed update, so the update
  // is the second logged request and carries the granted id.
  EXPECT_EQ(0, pushFile("flp20_s", kSamples + "/notifications/update-all.xml")) << lastOut;
  EXPECT_EQ((Kinds{"service-registration", "content-update"}), exchanges());
  EXPECT_EQ("DEMO-SESSION-0001", requests()[1].header(flp2it::kSessionHeader));
}

TEST_F(Flp2PushTest, NotificationsAndTheirResponseValues) {
  useSamples();
  start();
  const std::string good = "<property name=\"QVCore.DCD.flp20.MaxAssetsType2\" value=\"7\" type=\"int\"/>";
  // For each case, configure runs before the push and check runs after it; result is the nrctl
  // exit status; exchanges lists the expected request kinds, data requests left out.
  struct Case {
    const char* what;
    std::function<void()> configure;  // settings, rules, get answer
    std::function<int()> push;
    int result;
    Kinds exchanges;
    std::function<void()> check;
  };
  // Returns a closure, so the push happens inside the loop after configure and not while the table
  // is built; the type parameter lets a case send a wrong content type.
  const auto file = [this](const char* sample, const std::string& type = flp2it::kDcdType) {
    return [this, sample, type] { return pushFile("flp20", kSamples + "/" + sample, type); };
  };
  const auto pushBody = [this](const std::string& body) { return [this, body] { return pushText("flp20", body); }; };
  const auto answerGet = [this](const std::string& body) {
    // Replaces get-response.xml under the server root; the cases that use it expect it to be the
    // answer to the daemon's get.
    return [this, body] { writeFile(root + "/get-response.xml", body); };
  };
  const auto nothing = [] {};
  const auto modeIs = [](const char* mode) { return [mode] { EXPECT_EQ(mode, text(8, "EnabledMode")); }; };
  const auto assetsAre = [](int n) { return [n] { EXPECT_EQ(n, number("flp20.MaxAssetsType2")); }; };
  // Cases run in table order and some rely on earlier ones: "phone mode of another application"
  // expects the HIDDEN_MODE left by the phone mode sample, and the failed intarray setting expects
  // the 7 set by the case before it.
  const Case cases[] = {
      {"wrong content type", nothing, file("notifications/update-all.xml", "text/plain"), 1, {}, nothing},
      {"not XML", nothing, pushBody("update now"), 1, {}, nothing},
      {"unknown action", nothing, pushBody(notify("action=\"reboot\"")), 1, {}, nothing},
      {"content sets without id or anchor",
       nothing,
       pushBody(notify("action=\"contentupdate\"", "<content-set sync-anchor=\"1\"/><content-set id=\"ch-world\"/>")),
       0,
       {"content-update"},
       nothing},
      {"server requests disabled",
       [] { setBool(1, "EnableServerReq", false); },
       file("notifications/update-all.xml"),
       1,
       {},
       [] { setBool(1, "EnableServerReq", true); }},
      {"provisioning ignored",
       [] { setBool(1, "IgnoreProv", true); },
       file("notifications/provisioning.xml"),
       1,
       {},
       [] { setBool(1, "IgnoreProv", false); }},
      {"phone mode sample",
       [this] { useRules("notifications/phone-mode.rules"); },
       file("notifications/phone-mode.xml"),
       0,
       {"get"},
       modeIs("HIDDEN_MODE")},
      {"phone mode of another application",
       answerGet(getAnswer(extBlock("<wap-provisioningdoc><characteristic type=\"APPLICATION\"><parm name=\"APPID\" "
                                    "value=\"w123\"/><parm name=\"APROTOCOL\" value=\"ON\"/></characteristic>"
                                    "</wap-provisioningdoc>"))),
       file("notifications/phone-mode.xml"),
       1,
       {"get"},
       modeIs("HIDDEN_MODE")},
      {"provisioning sample",
       [this] { useRules("notifications/provisioning.rules"); },
       file("notifications/provisioning.xml"),
       0,
       {"get"},
       [] {
         EXPECT_EQ(5, number("flp20.MaxAssetsType2"));
         EXPECT_EQ(20000, number("BetweenNetReq"));
         EXPECT_EQ("http://news.example/add", text(10, "AddNewChannelURL"));
       }},
      {"a good and a malformed property",
       answerGet(getAnswer(extBlock(settingsBlock("<property name=\"QVCore.DCD.Timeout\" type=\"int\"/>" + good)))),
       file("notifications/provisioning.xml"),
       0,
       {"get"},
       assetsAre(7)},
      {"the only setting cannot be applied",
       answerGet(getAnswer(extBlock(settingsBlock("<property name=\"QVCore.DCD.flp20.MaxAssetsType2\" value=\"1,2\" "
                                                  "type=\"intarray\"/>")))),
       file("notifications/provisioning.xml"),
       1,
       {"get"},
       assetsAre(7)},
      {"two system messages",
       answerGet(getAnswer(extBlock(settingsBlock(good)) + extBlock(settingsBlock(good)))),
       file("notifications/provisioning.xml"),
       1,
       {"get"},
       nothing},
      {"a get answer that is not well-formed",
       answerGet(getAnswer("<detail code=\"200\"><ext-block><settings operator=\"o\">" + good +
                           "<property name=\"x\" value=\"1\" type=\"int\"></wrong></settings>"
                           "</ext-block></detail>")),
       file("notifications/provisioning.xml"),
       1,
       {"get"},
       nothing},
  };
  for (const Case& c : cases) {
    // Clears the server rules before every case, so the rules file of an earlier case does not
    // shape later answers; settings changed in configure are restored by that case's check.
    setRules("");
    c.configure();
    clearRequestLog();
    EXPECT_EQ(c.result, c.push()) << c.what << "\n" << lastOut;
    EXPECT_EQ(c.exchanges, exchanges()) << c.what;
    c.check();
  }
  // None of the refused or failed pushes stopped the daemon.
  EXPECT_TRUE(daemon->running());
}

// A system notification whose href names another origin: the fetch would
// carry the session id and the subscriber's number there, and its answer
// would switch the phone mode. It is refused; nothing is sent anywhere.
TEST_F(Flp2PushTest, ASystemMessageIsFetchedFromTheConfiguredOriginOnly) {
  useSamples();
  useRules("notifications/phone-mode.rules");
  start();
  // Turns on MSISDN reporting and sets a number, so a fetch sent to the wrong origin would show
  // the number in that server's log.
  setBool(1, "Transport.IsMsisdnReported", true);
  setText(12, "MSISDN", "+4917000");
  const std::string before = text(8, "EnabledMode");

  // Another host, here another port of the loopback, ready to answer.
  writeFile(dir + "/rules-other", qvtest::readFile(kSamples + "/notifications/phone-mode.rules"));
  // With port 0 the second server picks its own port and writes it as its first output line, which
  // is parsed with stoi below.
  qvtest::Process other(qvtest::kTestServer,
                        {"--root", root, "--port", "0", "--log", dir + "/other.jsonl", "--rules", dir + "/rules-other"},
                        dir);
  ASSERT_TRUE(other.waitForOutput("\n")) << other.err();
  const std::string otherAddress = "http://127.0.0.1:" + std::to_string(std::stoi(other.out()));
  const std::string own = flp2it::Flp2Daemon::text(1, "flp20.ServerURL");
  const std::string ownOrigin = own.substr(0, own.find('/', 7));

  for (const std::string& href : {otherAddress + "/dcd", "https://" + ownOrigin.substr(7) + "/dcd",
                                  ownOrigin + "@evil.example/dcd"}) {
    clearRequestLog();
    EXPECT_EQ(1, pushText("flp20", notify("action=\"system\" href=\"" + href + "\""))) << href << "\n" << lastOut;
    EXPECT_TRUE(requests().empty()) << href;
    // An empty log file means the other server received no request at all.
    EXPECT_EQ("", qvtest::readFile(dir + "/other.jsonl")) << href;
    EXPECT_EQ(before, text(8, "EnabledMode")) << href;
  }
  // The refusal message is checked for the other-port href only.
  EXPECT_NE(std::string::npos, allDaemonOutput().find("Refusing to fetch the system message from " + otherAddress));

  // An href on the server's own origin (another path) is followed.
  clearRequestLog();
  // The same origin with another path is allowed, so one get is sent and its answer switches the
  // mode.
  EXPECT_EQ(0, pushText("flp20", notify("action=\"system\" href=\"" + ownOrigin + "/system\""))) << lastOut;
  EXPECT_EQ((Kinds{"get"}), exchanges());
  EXPECT_EQ("HIDDEN_MODE", text(8, "EnabledMode"));
}

}  // namespace
