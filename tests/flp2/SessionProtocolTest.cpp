// The session variant of the engine against a loopback server: what the
// registration sends, which granted ids are stored, the network rule, and
// cancelling a registration.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "Flp2TestSupport.h"
#include "MiniHttpServer.h"
#include "Process.h"
#include "RecordingFacade.h"
#include "SessionProtocol.h"
#include "platform/NR_Constants.h"
#include "txn/Session.h"

using framework::CANCELLED;
using framework::FAILED;
using framework::ProtocolRequest;
using framework::REQUEST_CANCELLED;

namespace {

using flp2test::settings;
using Answer = qvtest::MiniHttpServer::Response;

const std::string kDcd = "application/vnd.kestrova.quorvel+xml";

// Builds a canned server answer with the given body and HTTP status, 200 by default, labelled with
// kDcd. The HTTP status and the result code inside the body are set apart, which the
// fallback-status case relies on.
Answer xml(const std::string& body, int status = 200) { return Answer::make(status, body, {{"Content-Type", kDcd}}); }

// Wraps extra attributes of the response element, such as sid and session-ttl, and a result code
// into a registration answer. For example, registration("sid=\"X\"", 600) carries result code 600
// inside an answer whose HTTP status is whatever xml() is given.
std::string registration(const std::string& attributes, int code = 200) {
  return "<dcd version=\"0.8\"><service-registration-response tid=\"0\" " + attributes + "><result code=\"" +
         std::to_string(code) + "\"/></service-registration-response></dcd>";
}

// Each test gets its own temporary home, loopback server and recording facade. SetUp points the
// session file, server URL and MSISDN at them before any engine is built.
class SessionProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test talks to this server, so stop at once if it did not start.
    ASSERT_TRUE(server.ok());
    sessionFile = home.path() + "/qvsession";
    // The engine takes its session file path from this variable, so it must be set before a
    // SessionProtocol is constructed; the first test checks that the engine reports this path.
    setenv("QUORVEL_SESSION_FILE", sessionFile.c_str(), 1);
    // Points the engine at the server's /dcd path, the path every canned answer below is
    // registered on.
    ASSERT_EQ(0, settings().setString(1, "flp20.ServerURL", MString::toWide(server.url("/dcd"))));
    // This MSISDN reappears as the session's subscriber-id attribute and as client-msisdn in the
    // registration body.
    ASSERT_EQ(0, settings().setString(12, "MSISDN", L"+4911"));
  }
  // Removes the variable so nothing run after this fixture picks up the deleted temporary path.
  void TearDown() override { unsetenv("QUORVEL_SESSION_FILE"); }

  // Writes exactly the id, with no newline; an empty id leaves an empty file, after which the
  // engine registers first.
  void writeSession(const std::string& id) { std::ofstream(sessionFile, std::ios::binary | std::ios::trunc) << id; }
  std::string storedSession() { return qvtest::readFile(sessionFile); }

  // Each call builds a fresh engine, so any session it uses must come from the file. Only the
  // result code is returned.
  int update(ProtocolRequest::Trigger trigger = ProtocolRequest::MANUAL) {
    flp2::SessionProtocol engine(0);
    ProtocolRequest request(trigger);
    return engine.handleRequest(&request).mCode;
  }

  flp2test::LogCapture log;
  flp2test::TempHome home;
  RecordingFacade facade;
  qvtest::MiniHttpServer server;
  std::string sessionFile;
};

TEST_F(SessionProtocolTest, KeepsItsSessionInTheConfiguredFile) {
  flp2::SessionProtocol engine(0);
  EXPECT_EQ(sessionFile, engine.getFileSession().getPath());
  EXPECT_EQ(&engine.getFileSession(), &engine.getSessionAttributes());
  EXPECT_EQ("18344", engine.getSessionAttributes().getAttribute("protocol_ver"));
  EXPECT_EQ("+4911", engine.getSessionAttributes().getAttribute("subscriber-id"));
}

// Each case starts without a session and answers the registration with one canned reply. Ids are
// dropped for a control character, a blank, one character too many or a non-ASCII byte, and also
// for an error result code or a fallback HTTP status.
TEST_F(SessionProtocolTest, StoresOnlyUsableSessionIdsAndNeverLogsThem) {
  // The longest id that is kept; the absurd-length case adds one more L.
  const std::string longest(txn::FileSession::kMaxSessionIdLength, 'L');
  struct Case {
    const char* what;
    Answer answer;
    std::string stored;  // the session file afterwards
  };
  const Case cases[] = {
      {"granted", xml(registration("sid=\"Sess-42\" session-ttl=\"60\"")), "Sess-42"},
      {"longest id", xml(registration("sid=\"" + longest + "\"")), longest},
      {"no session id", xml(registration("")), ""},
      {"empty session id", xml(registration("sid=\"\"")), ""},
      {"control character", xml(registration("sid=\"Sess&#10;X-Injected: 1\"")), ""},
      {"blank", xml(registration("sid=\"Sess 42\"")), ""},
      {"absurd length", xml(registration("sid=\"" + longest + "L\"")), ""},
      {"not ASCII", xml(registration("sid=\"Sess-\xc3\xa9\"")), ""},
      {"an error result with an id", xml(registration("sid=\"Sess-42\"", 600)), ""},
      {"status 505", xml("<dcd><status><result code=\"505\"/></status></dcd>"), ""},
      {"HTTP status listed as fallback", xml(registration("sid=\"Refused-1\""), 503), ""},
      {"not XML", xml("session please"), ""},
  };
  // Makes 503 a fallback status, so a valid id answered with HTTP 503 must not be stored.
  ASSERT_EQ(0, settings().setString(1, "flp20.FallbackHttpCode", L"503"));
  for (const Case& c : cases) {
    // Starts each case from an empty file, so the first request must be a registration.
    writeSession("");
    server.on("/dcd", c.answer);
    // Requests pile up across cases, so counts and indexes are taken relative to this mark.
    const size_t before = server.requests().size();
    // The granted case's update gets the registration answer again: FAILED
    // all the same.
    EXPECT_EQ(FAILED, update()) << c.what;
    EXPECT_EQ(c.stored, storedSession()) << c.what;
    const auto requests = server.requests();
    // A content update follows only a stored session.
    ASSERT_EQ(before + (c.stored.empty() ? 1 : 2), requests.size()) << c.what;
    // The request at the mark is this case's registration, and it must not carry a session header.
    const auto& sent = requests[before];
    EXPECT_NE(std::string::npos, sent.body.find("<service-registration-request")) << sent.body;
    EXPECT_FALSE(sent.has("QVPv2-Session-ID")) << c.what;
    if (!c.stored.empty()) {
      // The follow-up request carries the stored id in its header; for the granted case that is
      // Sess-42.
      EXPECT_EQ(c.stored, requests.back().header("QVPv2-Session-ID")) << c.what;
      EXPECT_NE(std::string::npos, requests.back().body.find("<content-update-request")) << c.what;
    }
  }
  // The registration body is checked once, on the first case's request.
  const std::string body = server.requests()[0].body;
  // client-msisdn carries the MSISDN from SetUp, while subscriber-id and device-id go out empty.
  for (const char* attribute : {"client-msisdn=\"+4911\"", "application-id=\"x-oma-kestrova:quorvel.ua\"",
                                "encryption=\"false\"", "subscriber-id=\"\"", "device-id=\"\""})
    EXPECT_NE(std::string::npos, body.find(attribute)) << attribute << "\n" << body;
  // The ids that were stored and sent appear nowhere in the log.
  const std::string written = log.text();
  // Only the two ids that were stored are searched for in the log.
  for (const std::string& secret : {std::string("Sess-42"), longest}) {
    const size_t at = written.find(secret);
    // The message is built only when the check fails. It prints up to 400 characters starting 300
    // before the hit, or from 0 if the hit is closer to the start.
    EXPECT_EQ(std::string::npos, at) << written.substr(at < 300 ? 0 : at - 300, 400);
  }
}

// With network access off, a TTL request sends nothing and raises one network-error event with
// value 0, while a manual request still registers.
TEST_F(SessionProtocolTest, WithoutNetworkAccessOnlyAManualRequestRegisters) {
  ASSERT_EQ(0, settings().setBoolean(12, "NetworkAccessAllowed", false));
  server.on("/dcd", xml(registration("")));
  EXPECT_EQ(FAILED, update(ProtocolRequest::TTL));
  EXPECT_TRUE(server.requests().empty());
  const auto events = facade.eventsOn(NR_Constants::EVENT_NOTIFY_NETWORK_ERROR);
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(0, events[0].value);

  // The registration goes out, but the answer grants no id, so the result is FAILED again.
  EXPECT_EQ(FAILED, update(ProtocolRequest::MANUAL));
  ASSERT_EQ(1u, server.requests().size());
  EXPECT_NE(std::string::npos, server.requests()[0].body.find("<service-registration-request"));
}

// A non-empty session file skips registration: the only request is a content update with the
// stored id, and the file keeps that id after a plain status answer.
TEST_F(SessionProtocolTest, AStoredSessionIsUsedWithoutRegistering) {
  writeSession("Live-1");
  server.on("/dcd", xml("<dcd><status><result code=\"200\"/></status></dcd>"));
  EXPECT_EQ(FAILED, update(ProtocolRequest::TTL));
  ASSERT_EQ(1u, server.requests().size());
  EXPECT_EQ("Live-1", server.requests()[0].header("QVPv2-Session-ID"));
  EXPECT_NE(std::string::npos, server.requests()[0].body.find("<content-update-request"));
  EXPECT_EQ("Live-1", storedSession());
}

TEST_F(SessionProtocolTest, CancelEndsARegistrationInProgress) {
  Answer slow = xml(registration("sid=\"Late\""));
  // Delays the answer by 30 s, so the registration is still waiting when this thread calls
  // cancel().
  slow.delayMs = 30000;
  server.on("/dcd", slow);
  flp2::SessionProtocol engine(0);
  ProtocolRequest request(ProtocolRequest::MANUAL);
  int code = -1;
  // The worker writes code, and it is read only after join, which orders the write before the
  // read.
  std::thread worker([&] { code = engine.handleRequest(&request).mCode; });
  // Polls every 5 ms, up to 2000 times (about 10 s), until the registration reaches the server, so
  // cancel() meets a request in flight.
  for (int i = 0; i < 2000 && server.requests().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Recorded before cancelling but asserted only after join, so a failing assertion never leaves
  // the worker thread joinable.
  const bool sent = server.requests().size() == 1;
  EXPECT_TRUE(engine.cancel());
  worker.join();
  ASSERT_TRUE(sent);
  EXPECT_EQ(CANCELLED, code);
  EXPECT_EQ(REQUEST_CANCELLED, request.getState());
  // A cancelled registration stores no id and sends no follow-up request.
  EXPECT_EQ("", storedSession());
  EXPECT_EQ(1u, server.requests().size());
}

}  // namespace
