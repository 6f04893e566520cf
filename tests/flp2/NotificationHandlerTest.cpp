// Server notifications: what a pushed body turns into, and the system
// messages fetched from a loopback server and applied to the settings.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Flp2TestSupport.h"
#include "MiniHttpServer.h"
#include "NotificationHandler.h"
#include "RecordingFacade.h"
#include "platform/NR_Constants.h"
#include "txn/Session.h"

using framework::ProtocolRequest;
using framework::PushMessage;

namespace {

using flp2test::settings;
using Params = ProtocolRequest::Parameters;

// This is the content type a pushed body must carry; the text/plain case shows that any other type
// is refused.
const std::string kDcd = "application/vnd.kestrova.quorvel+xml";

// Builds a pushed notify document: attributes hold action and href, and children hold content
// sets.
std::string notify(const std::string& attributes, const std::string& children = "") {
  return "<?xml version=\"1.0\"?><dcd version=\"0.8\"><notify " + attributes + ">" + children + "</notify></dcd>";
}

// Builds a get-response with result 200 around whatever system-message text is passed, so cases
// can leave the system messages out entirely.
std::string getResponse(const std::string& systemMessages) {
  return "<dcd version=\"0.8\"><get-response tid=\"0\"><result code=\"200\"/>" + systemMessages +
         "</get-response></dcd>";
}

std::string messages(const std::string& details) { return "<system-messages>" + details + "</system-messages>"; }

// One system message is a detail of code 200 whose ext-block carries either a provisioning
// document or a settings block.
std::string detail(const std::string& extBlockContent) {
  return "<detail code=\"200\"><ext-block>" + extBlockContent + "</ext-block></detail>";
}

// The handler applies a mode only when APPID matches its own application; the case with another id
// changes nothing. OFF becomes HIDDEN_MODE and DISABLED becomes DISABLED_NORMAL_MODE.
std::string phoneMode(const std::string& appId, const std::string& mode) {
  return "<wap-provisioningdoc><characteristic type=\"APPLICATION\"><parm name=\"APPID\" value=\"" + appId +
         "\"/><parm name=\"APROTOCOL\" value=\"" + mode + "\"/></characteristic></wap-provisioningdoc>";
}

std::string settingsBlock(const std::string& properties) {
  return "<settings operator=\"op\">" + properties + "</settings>";
}

// Gives the name, value and type of one provisioned setting. A property written without a type is
// the malformed one the handler skips.
std::string property(const std::string& name, const std::string& value, const std::string& type) {
  return "<property name=\"" + name + "\" value=\"" + value + "\" type=\"" + type + "\"/>";
}

class NotificationTest : public ::testing::Test {
 protected:
  // A notification without href fetches from flp20.ServerURL, so that setting is pointed at the
  // loopback server's /dcd before each test. A server that failed to start ends the test here.
  void SetUp() override {
    ASSERT_TRUE(server.ok());
    setText(1, "flp20.ServerURL", server.url("/dcd"));
  }

  static void setText(int category, const std::string& key, const std::string& value) {
    ASSERT_EQ(0, settings().setString(category, key, MString::toWide(value)));
  }
  // Returns "<unset>" when the key is missing, so a missing value and an empty text can be told
  // apart.
  static std::string text(int category, const std::string& key) {
    qvTypes::String value;
    if (settings().getString(category, key, value) != 0) return "<unset>";
    return flp2::toUtf8(value);
  }
  // Starts from -12345 so that a missing key shows up as that value instead of a real setting.
  static int number(const std::string& key) {
    int value = -12345;
    (void)settings().getInt(1, key, value);  // untouched (-12345) when missing
    return value;
  }

  // Hands body to the handler with settings read afresh, as a new engine
  // would.
  bool push(const std::string& body, const std::string& contentType = kDcd) {
    // Settings, message and context are replaced on each call and kept as members, so the context
    // stays readable afterwards for needsContentUpdate and request. The context points at the
    // message, session and settings, which therefore must outlive it.
    engineSettings.reset(new flp2::ProtocolSettings());
    message.reset(new PushMessage(contentType, "UTF8", body));
    context.reset(new flp2::NotificationContext(message.get(), &session, engineSettings.get()));
    return flp2::handleNotification(*context);
  }

  flp2test::LogCapture log;
  flp2test::TempHome home;
  RecordingFacade facade;
  qvtest::MiniHttpServer server;
  txn::Session session;
  std::unique_ptr<flp2::ProtocolSettings> engineSettings;
  std::unique_ptr<PushMessage> message;
  std::unique_ptr<flp2::NotificationContext> context;
};

// Only a contentupdate action on a DCD body asks for an update, with trigger SERVER and parameters
// mapping each content-set id to its sync-anchor. Sets lacking either are dropped; with none left
// the parameters are empty, the same as updating every channel.
TEST_F(NotificationTest, PushedBodiesAndWhatTheyAskFor) {
  struct Case {
    const char* what;
    std::string contentType;
    std::string body;
    std::function<void()> configure;
    bool result;
    std::optional<Params> request;  // none: no update asked for
  };
  const auto nothing = [] {};
  const Case cases[] = {
      {"another content type", "text/plain", notify("action=\"contentupdate\""), nothing, false, std::nullopt},
      {"not XML", kDcd, "contentupdate please", nothing, false, std::nullopt},
      {"not a notify", kDcd, "<dcd><status><result code=\"200\"/></status></dcd>", nothing, false, std::nullopt},
      {"unknown action", kDcd, notify("action=\"reboot\""), nothing, false, std::nullopt},
      {"no action", kDcd, notify("href=\"x\""), nothing, false, std::nullopt},
      {"usage tracking", kDcd, notify("action=\"usagetrackingreport\""), nothing, false, std::nullopt},
      {"update of all channels", kDcd, notify("action=\"contentupdate\""), nothing, true, Params{}},
      {"update of named channels", kDcd,
       notify("action=\"contentupdate\"",
              "<content-set id=\"ch-1\" sync-anchor=\"A1\"/><content-set id=\"ch-2\" sync-anchor=\"B7\"/>"),
       nothing, true, Params{{"ch-1", "A1"}, {"ch-2", "B7"}}},
      {"content sets without id or anchor are skipped", kDcd,
       notify("action=\"contentupdate\"",
              "<content-set sync-anchor=\"A1\"/><content-set id=\"ch-2\" sync-anchor=\"B7\"/><content-set id=\"x\"/>"),
       nothing, true, Params{{"ch-2", "B7"}}},
      {"all content sets malformed", kDcd,
       notify("action=\"contentupdate\"", "<content-set id=\"a\"/><content-set id=\"b\"/>"), nothing, true, Params{}},
      {"server requests disabled", kDcd, notify("action=\"contentupdate\""),
       [] { ASSERT_EQ(0, settings().setBoolean(1, "EnableServerReq", false)); }, false, std::nullopt},
      {"provisioning ignored", kDcd, notify("action=\"system\""),
       [] { ASSERT_EQ(0, settings().setBoolean(1, "IgnoreProv", true)); }, false, std::nullopt},
  };
  // Both flags are reset on each pass because settings persist across iterations, and an earlier
  // case's configure step may have changed them.
  for (const Case& c : cases) {
    ASSERT_EQ(0, settings().setBoolean(1, "EnableServerReq", true));
    ASSERT_EQ(0, settings().setBoolean(1, "IgnoreProv", false));
    c.configure();
    EXPECT_EQ(c.result, push(c.body, c.contentType)) << c.what;
    // needsContentUpdate and the presence of a request must both agree with whether the case
    // expects a request.
    EXPECT_EQ(c.request.has_value(), context->needsContentUpdate) << c.what;
    ASSERT_EQ(c.request.has_value(), context->request != nullptr) << c.what;
    if (c.request) {
      EXPECT_EQ(ProtocolRequest::SERVER, context->request->getTrigger()) << c.what;
      EXPECT_EQ(*c.request, context->request->getParameters()) << c.what;
    }
  }
  // None of these cases contacts the server, including the system action while provisioning is
  // ignored.
  EXPECT_TRUE(server.requests().empty());
}

// Each case pushes a system notify, and the server answers with the case's response. The result is
// true in the cases where one system message changed something and nothing in it failed to apply.
TEST_F(NotificationTest, SystemMessagesChangeThePhoneModeOrTheSettings) {
  struct Case {
    const char* what;
    qvtest::MiniHttpServer::Response answer;
    bool result;
    std::function<void()> check;
  };
  using Answer = qvtest::MiniHttpServer::Response;
  const auto xml = [](const std::string& body) { return Answer::make(200, body, {{"Content-Type", kDcd}}); };
  // Returns a check bound to the expected mode text stored in category 8.
  const auto modeIs = [](const char* mode) { return [mode] { EXPECT_EQ(mode, text(8, "EnabledMode")); }; };
  // Both values are reset at the top of each pass, so "unchanged" means they still equal those
  // reset values.
  const auto unchanged = [] {
    EXPECT_EQ("ENABLED_NORMAL_MODE", text(8, "EnabledMode"));
    EXPECT_EQ(3, number("flp20.MaxAssetsType2"));
  };
  // A well-formed int property. Paired with a property lacking a type, that property is skipped
  // and the result stays true. Paired with an intarray, the result is false, yet the good value
  // stays written.
  const std::string good = property("QVCore.DCD.flp20.MaxAssetsType2", "5", "int");
  const Case cases[] = {
      {"phone mode off", xml(getResponse(messages(detail(phoneMode("w901e", "OFF"))))), true, modeIs("HIDDEN_MODE")},
      {"phone mode disabled", xml(getResponse(messages(detail(phoneMode("w901e", "DISABLED"))))), true,
       modeIs("DISABLED_NORMAL_MODE")},
      {"phone mode for another application", xml(getResponse(messages(detail(phoneMode("w902", "OFF"))))), false,
       unchanged},
      {"a good and a malformed property",
       xml(getResponse(messages(detail(settingsBlock("<property name=\"QVCore.DCD.Timeout\" value=\"4\"/>" + good))))),
       true, [] { EXPECT_EQ(5, number("flp20.MaxAssetsType2")); }},
      {"one setting applies, one cannot",
       xml(getResponse(messages(detail(settingsBlock(good + property("QVCore.DCD.Codes", "1,2", "intarray")))))), false,
       [] { EXPECT_EQ(5, number("flp20.MaxAssetsType2")); }},
      {"a setting of no category", xml(getResponse(messages(detail(settingsBlock(property("Nowhere.x", "1", "int")))))),
       false, unchanged},
      {"a value of another type than the stored one",
       xml(getResponse(messages(detail(settingsBlock(property("QVCore.DCD.flp20.MaxAssetsType2", "9", "string")))))),
       false, unchanged},
      {"two system messages",
       xml(getResponse(messages(detail(phoneMode("w901e", "OFF")) + detail(phoneMode("w901e", "OFF"))))), false,
       unchanged},
      {"no system message", xml(getResponse(messages(""))), false, unchanged},
      {"no system messages element", xml(getResponse("")), false, unchanged},
      {"a detail without ext-block", xml(getResponse(messages("<detail code=\"200\"/>"))), false, unchanged},
      {"an ext-block of neither kind", xml(getResponse(messages(detail("<reboot/>")))), false, unchanged},
      {"an empty ext-block", xml(getResponse(messages(detail("")))), false, unchanged},
      {"a status", xml("<dcd><status><result code=\"200\"/></status></dcd>"), false, unchanged},
      {"another response", xml("<dcd><content-update-response><result code=\"200\"/></content-update-response></dcd>"),
       false, unchanged},
      {"not XML", xml("system message"), false, unchanged},
      {"HTTP error", Answer::make(500, ""), false, unchanged},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(0, settings().setString(8, "EnabledMode", L"ENABLED_NORMAL_MODE"));
    ASSERT_EQ(0, settings().setInt(1, "flp20.MaxAssetsType2", 3));
    server.on("/dcd", c.answer);
    // Requests are counted before the push so that exactly one new request is expected, even for
    // HTTP 500 or non-XML answers.
    const size_t before = server.requests().size();
    EXPECT_EQ(c.result, push(notify("action=\"system\""))) << c.what;
    // A system notification never asks for a content update, whatever answer is fetched.
    EXPECT_FALSE(context->needsContentUpdate) << c.what;
    c.check();
    // One get request to the server URL per notification.
    const auto requests = server.requests();
    ASSERT_EQ(before + 1, requests.size()) << c.what;
    EXPECT_EQ("/dcd", requests.back().target) << c.what;
    EXPECT_NE(std::string::npos, requests.back().body.find("<get-request")) << c.what << requests.back().body;
  }
  // Each phone-mode change was announced.
  std::vector<std::string> modes;
  // Events are recorded on the fake facade. Only the two mode changes appear, in case order, so
  // the loop's resets and the other application's OFF announced nothing.
  for (const RecordedEvent& e : facade.eventsOn(NR_Constants::EVENT_SETTING_MODE_CHANGE))
    modes.push_back(e.prop("mode"));
  EXPECT_EQ((std::vector<std::string>{"HIDDEN_MODE", "DISABLED_NORMAL_MODE"}), modes);
}

// With href set, the message is fetched from that address instead of the server URL: the single
// request goes to /messages/7 and /dcd is never asked.
TEST_F(NotificationTest, TheNotifyHrefNamesWhereTheSystemMessageIsFetched) {
  server.on("/messages/7",
            qvtest::MiniHttpServer::Response::make(200, getResponse(messages(detail(phoneMode("w901e", "OFF")))),
                                                   {{"Content-Type", kDcd}}));
  EXPECT_TRUE(push(notify("action=\"system\" href=\"" + server.url("/messages/7") + "\"")));
  ASSERT_EQ(1u, server.requests().size());
  EXPECT_EQ("/messages/7", server.requests()[0].target);
  EXPECT_EQ("HIDDEN_MODE", text(8, "EnabledMode"));

  // Without href and without a server URL there is nowhere to ask.
  ASSERT_EQ(0, settings().remove(1, "flp20.ServerURL"));
  // No request is made and the push fails; the request count stays at the one from above.
  EXPECT_FALSE(push(notify("action=\"system\"")));
  EXPECT_EQ(1u, server.requests().size());
}

// A provisioned server URL replaces the stored one and empties the stored application sync anchor.
// The anchor becomes the empty text, not unset, since text would otherwise return <unset>.
TEST_F(NotificationTest, ProvisioningTheServerUrlForgetsTheApplicationSyncAnchor) {
  setText(1, "RuntimeValues.AppSyncAnchor", "anchor-7");
  server.on("/dcd", qvtest::MiniHttpServer::Response::make(
                        200,
                        getResponse(messages(detail(settingsBlock(
                            property("QVCore.DCD.flp20.ServerURL", "http://other.example/dcd", "string"))))),
                        {{"Content-Type", kDcd}}));
  EXPECT_TRUE(push(notify("action=\"system\"")));
  EXPECT_EQ("http://other.example/dcd", text(1, "flp20.ServerURL"));
  EXPECT_EQ("", text(1, "RuntimeValues.AppSyncAnchor"));
}

}  // namespace
