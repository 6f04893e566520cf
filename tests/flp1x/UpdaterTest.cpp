// The FLP 1.x content updater against a scripted transport: the asset
// stage (batches, what an answer may fill, what a failure leaves), the
// MSISDN rule, cancellation at every point of an update and a store that
// fails. Requests, headers and whole updates against a real server are in
// tests/integration/Flp1xUpdateTest.cpp.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Flp1xContentUpdater.h"
#include "Flp1xTestSupport.h"
#include "RecordingFacade.h"
#include "ScriptedTransport.h"

using namespace flp1x;
using namespace xmlparser;
using framework::CANCELLED;
using framework::FAILED;
using framework::PROTOCOL_TOPIC_REPORTSTATUS;
using framework::PROTOCOL_TOPIC_TTLUPDATE;
using framework::ProtocolRequest;
using framework::ProtocolResponse;
using framework::SUCCESS;

namespace {

using flp1xtest::Answer;
using flp1xtest::FreshHome;
using flp1xtest::Script;

// Settings categories passed to setString and remove. The server URL and batch size go under kDcd,
// and the MSISDN goes under kDevice.
constexpr int kDcd = 1;
constexpr int kDevice = 12;

// One channel, one entry; five assets known by id (a1..a5) and two by URL.
const char kAssetsPkg[] =
    "<sync-pkg><meta><global-meta anchor=\"g1\" ttl=\"0\" server-time=\"1767225600000\"/>"
    "<feed-meta ctxt-id=\"c1\" anchor=\"c1-a\" target=\"idle\"/></meta>"
    "<feed ctxt-id=\"c1\"><title>C1</title><entry ctxt-id=\"e1\"><title>E1</title>"
    "<content type=\"image/png\" name=\"n1\" ctxt-id=\"a1\"/>"
    "<content type=\"image/png\" name=\"n2\" ctxt-id=\"a2\"/>"
    "<content type=\"image/png\" name=\"n3\" ctxt-id=\"a3\"/>"
    "<content type=\"image/png\" name=\"n4\" ctxt-id=\"a4\"/>"
    "<content type=\"image/png\" name=\"n5\" ctxt-id=\"a5\"/>"
    "<content type=\"image/gif\" name=\"u1\" ctxt-id=\"u1\" href=\"http://assets.example/u1.gif\"/>"
    "<content type=\"text/xml\" name=\"u2\" ctxt-id=\"u2\" href=\"http://assets.example:81/x/u2.xml\"/>"
    "</entry></feed></sync-pkg>";

// A plain single-part answer. The stored asset takes its mime type from the package's content
// element (image/gif for u1, text/xml for u2), not from this header.
Answer body(const std::string& bytes) {
  Answer a;
  a.headers = {{"Content-Type", "application/octet-stream"}};
  a.body = bytes;
  return a;
}

class UpdaterTest : public ::testing::Test {
 protected:
  // MaxAssetsType2 of 2 splits the five by-id assets into the batches a1,a2 / a3,a4 / a5.
  void SetUp() override {
    setText(kDcd, "flp1x.ServerURL", "http://srv.example:8080/flp");
    setText(kDevice, "MSISDN", "4915112345678");
    setText(kDcd, "flp1x.MaxAssetsType2", "2");
  }

  // A fatal assertion here returns only from this helper. The test records the failure and goes
  // on.
  static void setText(int category, const std::string& key, const std::string& value) {
    ASSERT_EQ(0, FreshHome::settings().setString(category, key, MString::toWide(value)));
  }
  static std::string text(const std::string& key) {
    return Flp1xPlatformWrapper::getStringSetting(key, "QVCore.DCD");
  }

  // The factory captures the script pointer that exists when the updater is created. After script
  // is replaced, mUpdater must be reset so that a new updater uses the new script.
  Flp1xContentUpdater& updater() {
    if (!mUpdater) {
      mUpdater.reset(new Flp1xContentUpdater("container1"));
      std::shared_ptr<Script> s = script;
      mUpdater->setTransportFactory([s] { return new flp1xtest::ScriptedTransport(s); });
    }
    return *mUpdater;
  }

  // A DATA request reruns only the asset stage: the retry in the first test sends no content
  // request. Every run must leave the request in state 10.
  int run(ProtocolRequest::RequestType type = ProtocolRequest::CONTENT) {
    ProtocolRequest request(ProtocolRequest::MANUAL);
    if (type == ProtocolRequest::DATA) request.setType(ProtocolRequest::DATA);
    ProtocolResponse response = updater().update(&request);
    EXPECT_EQ(10, request.getState());
    return response.mCode;
  }

  // Maps each stored asset id to "mime bytes", read from the asset's file.
  std::map<std::string, std::string> assets() {
    std::map<std::string, std::string> out;
    for (const auto& a : FreshHome::cache().listAssets()) {
      std::string bytes;
      std::ifstream in(a.path, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      out[a.id] = a.mime + " " + bytes;
    }
    return out;
  }

  // The kind of each request: "1", "2 <ids>" or "3 <url>".
  std::vector<std::string> sent() {
    // Requests by id list their ids in the X-FL-Request-Id header.
    std::vector<std::string> out;
    for (const flp1xtest::SentRequest& r : script->requests()) {
      if (r.type == HttpRequest::TYPE_CONTENT) out.push_back("1");
      if (r.type == HttpRequest::TYPE_DATA_BY_IDS) out.push_back("2 " + r.header("X-FL-Request-Id"));
      if (r.type == HttpRequest::TYPE_DATA_BY_URL) out.push_back("3 " + r.url);
    }
    return out;
  }

  // Returns an empty list when container1 cannot be read, as before any sync is stored.
  std::vector<qvTypes::ID> storedChannels() {
    Container c;
    if (FreshHome::cache().get("container1", c) != 0) return {};
    return c.getChannelIds();
  }

  // Members are destroyed in reverse order, so the updater goes before the script, log, facade and
  // home.
  FreshHome home;
  RecordingFacade facade;
  LogCapture log;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::unique_ptr<Flp1xContentUpdater> mUpdater;
};

using Strings = std::vector<std::string>;

// a1 and a2 are stored. a2 keeps the image/x-png type of its part, and the part without an id and
// the part for e1 are dropped. The failed a3,a4 exchange keeps nothing and leaves a5 unrequested.
// u1 and u2 are still fetched, but the update reports FAILED.
TEST_F(UpdaterTest, AssetsByIdGoInBatchesAndAnAnswerFillsOnlyWhatItWasAskedFor) {
  script->answers = {
      flp1xtest::package(kAssetsPkg),
      // a1 and a2; a part without an id, one nobody asked for.
      flp1xtest::multipart({{"a1", "image/png", "one\r\nline two"},
                            {"", "image/png", "no id"},
                            {"e1", "text/plain", "not asked"},
                            {"a2", "image/x-png", "two"}}),
      // a3 and a4: the exchange breaks; nothing of it is kept.
      [] {
        Answer a = flp1xtest::multipart({{"a3", "image/png", "three"}});
        a.result = TRANSPORT_FAILED;
        return a;
      }(),
      body("gif bytes"),
      body("<xml/>"),
  };
  EXPECT_EQ(FAILED, run());
  // The batch that failed ends the by-id stage; the by-URL stage still runs.
  EXPECT_EQ((Strings{"1", "2 a1,a2", "2 a3,a4", "3 http://assets.example/u1.gif",
                     "3 http://assets.example:81/x/u2.xml"}),
            sent());
  EXPECT_EQ((std::map<std::string, std::string>{{"a1", "image/png one\r\nline two"},
                                                {"a2", "image/x-png two"},
                                                {"u1", "image/gif gif bytes"},
                                                {"u2", "text/xml <xml/>"}}),
            assets());
  EXPECT_TRUE(log.contains("Type2 part e1 was not asked for; skipped."));
  EXPECT_TRUE(log.contains("Type2 Request Failed."));

  // A retry of the data stage asks only for what is still missing, and in
  // batches of the configured size.
  script->answers = {flp1xtest::multipart({{"a3", "image/png", "3"}, {"a4", "image/png", "4"}}),
                     flp1xtest::multipart({{"a5", "image/png", "5"}})};
  // Rewinds the script so that the DATA run gets the new answers from the start.
  script->next = 0;
  script->sent.clear();
  EXPECT_EQ(SUCCESS, run(ProtocolRequest::DATA));
  EXPECT_EQ((Strings{"2 a3,a4", "2 a5"}), sent());
  // Seven assets: a1 to a5 plus u1 and u2.
  EXPECT_EQ(7u, assets().size());
}

TEST_F(UpdaterTest, WithoutAnMsisdnTheAssetsByUrlAreSkippedAndTheUpdateFails) {
  (void)FreshHome::settings().remove(kDevice, "MSISDN");  // may not be set
  script->answers = {flp1xtest::package(kAssetsPkg),
                     flp1xtest::multipart({{"a1", "image/png", "1"}, {"a2", "image/png", "2"}}),
                     flp1xtest::multipart({{"a3", "image/png", "3"}, {"a4", "image/png", "4"}}),
                     flp1xtest::multipart({{"a5", "image/png", "5"}})};
  EXPECT_EQ(FAILED, run());
  // All three batches by id succeed, yet no request by URL is sent, and the missing MSISDN alone
  // fails the update.
  EXPECT_EQ((Strings{"1", "2 a1,a2", "2 a3,a4", "2 a5"}), sent());
  EXPECT_EQ(5u, assets().size());
  EXPECT_EQ("", script->requests()[1].header("X-FL-MSISDN"));
  EXPECT_TRUE(log.contains("FLP1x can't get MSISDN!"));
  EXPECT_TRUE(log.contains("ContentUpdater::can't get MSISDN!"));
  EXPECT_TRUE(log.contains("Type3 stage skipped: 2 assets by URL are not fetched without an MSISDN."));
}

// Each case starts over with a fresh home, script and updater. The cancel comes from
// answers[cancelAt].during, while that request is running. A cancel during the content request
// stores nothing and leaves the anchor empty. A cancel during the first batch keeps the content
// and anchor "g1" but no assets. A cancel during u1 keeps the five assets by id.
TEST_F(UpdaterTest, ACancelEndsTheUpdateAtOnceWhereverItComes) {
  struct Case {
    const char* what;
    size_t cancelAt;  // the request during which the cancel comes
    Strings sent;
    bool contentStored;
    size_t assets;
  };
  const Case cases[] = {
      {"during the content request", 0, {"1"}, false, 0},
      {"during a request by ids", 1, {"1", "2 a1,a2"}, true, 0},
      {"during the first request by URL", 4, {"1", "2 a1,a2", "2 a3,a4", "2 a5", "3 http://assets.example/u1.gif"},
       true, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh home for each case, so the settings cleared with it must be set again.
    FreshHome fresh;
    setText(kDcd, "flp1x.ServerURL", "http://srv.example:8080/flp");
    setText(kDevice, "MSISDN", "4915112345678");
    setText(kDcd, "flp1x.MaxAssetsType2", "2");
    script = std::make_shared<Script>();
    // The old updater still holds the previous script.
    mUpdater.reset();
    script->answers = {flp1xtest::package(kAssetsPkg),
                       flp1xtest::multipart({{"a1", "image/png", "1"}, {"a2", "image/png", "2"}}),
                       flp1xtest::multipart({{"a3", "image/png", "3"}, {"a4", "image/png", "4"}}),
                       flp1xtest::multipart({{"a5", "image/png", "5"}}), body("u1"), body("u2")};
    script->answers[c.cancelAt].during = [this] { mUpdater->cancel(); };
    EXPECT_EQ(CANCELLED, run());
    EXPECT_EQ(c.sent, sent());
    EXPECT_EQ(c.contentStored, !storedChannels().empty());
    EXPECT_EQ(c.contentStored ? "g1" : "", text("RuntimeValues.AppSyncAnchor"));
    EXPECT_EQ(c.assets, assets().size());
  }
}

// The answer blocks until cancelled. The second thread waits for the first request to be recorded,
// then cancels, so the cancel must reach a request that is already waiting.
TEST_F(UpdaterTest, ACancelFromAnotherThreadStopsABlockedRequest) {
  Answer hanging = flp1xtest::package(kAssetsPkg);
  hanging.blockUntilCancelled = true;
  script->answers = {hanging};
  // Creates mUpdater before the thread starts, so the thread never calls cancel on a null pointer.
  updater();
  std::thread canceller([this] {
    while (script->requests().empty()) std::this_thread::yield();
    mUpdater->cancel();
  });
  EXPECT_EQ(CANCELLED, run());
  canceller.join();
  EXPECT_TRUE(storedChannels().empty());
  // A cancelled update sends no TTL update event.
  EXPECT_TRUE(facade.eventsOn(PROTOCOL_TOPIC_TTLUPDATE).empty());
}

TEST_F(UpdaterTest, ACancelJustBeforeTheUpdateIsNotLost) {
  script->answers = {flp1xtest::package(kAssetsPkg)};
  // The cancel comes before update is called, yet run returns CANCELLED without sending any
  // request.
  updater().cancel();
  EXPECT_EQ(CANCELLED, run());
  EXPECT_TRUE(script->requests().empty());
}

// A package without assets: feeds p-f0.. with entries each; tail goes into
// the last feed.
std::string plainPkg(const std::string& p, int feeds, int entries, const std::string& tail = "") {
  std::string metas, body;
  for (int f = 0; f < feeds; ++f) {
    const std::string id = p + "-f" + std::to_string(f);
    metas += "<feed-meta ctxt-id=\"" + id + "\" anchor=\"" + id + "-a\" target=\"idle\"/>";
    body += "<feed ctxt-id=\"" + id + "\"><title>" + id + "</title>";
    for (int e = 0; e < entries; ++e)
      body += "<entry ctxt-id=\"" + id + "-e" + std::to_string(e) + "\"><title>t</title></entry>";
    // The tail goes inside the last feed. An error in it comes only after every earlier feed has
    // been parsed, so a store made feed by feed would be visible.
    body += (f == feeds - 1 ? tail : "") + "</feed>";
  }
  return "<sync-pkg><meta><global-meta anchor=\"" + p + "\" ttl=\"0\" server-time=\"1767225600000\"/>" + metas +
         "</meta>" + body + "</sync-pkg>";
}

// Each broken answer comes after a good update of two feeds. It must leave those channels, no
// new-f0 channel and the "old" anchor.
TEST_F(UpdaterTest, AnAnswerThatFailsPartWayStoresNothingOfItAndTheNextUpdateWorks) {
  script->answers = {flp1xtest::package(plainPkg("old", 2, 2))};
  ASSERT_EQ(SUCCESS, run());
  const std::vector<qvTypes::ID> before = storedChannels();
  ASSERT_EQ((std::vector<qvTypes::ID>{"old-f0", "old-f1"}), before);

  struct Case {
    const char* what;
    Answer answer;
    int result;
  };
  const std::string good = plainPkg("new", 6, 5);
  Answer cancelled = flp1xtest::package(good);
  // midBody cancels while the body is being read.
  cancelled.midBody = [this] { mUpdater->cancel(); };
  const Case cases[] = {
      {"the last feed breaks a declaration",
       flp1xtest::package(plainPkg("new", 6, 5, "<entry ctxt-id=\"x\" excerpt=\"yes\"/>")), FAILED},
      {"the last feed repeats an id", flp1xtest::package(plainPkg("new", 6, 5, "<entry ctxt-id=\"new-f0-e1\"/>")),
       FAILED},
      {"the document ends inside an element", flp1xtest::package(good.substr(0, good.size() * 3 / 4)), FAILED},
      {"a cancel half way through the body", cancelled, CANCELLED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mUpdater.reset();
    script->answers = {c.answer};
    script->next = 0;
    EXPECT_EQ(c.result, run());
    EXPECT_EQ(before, storedChannels());
    Channel channel;
    EXPECT_NE(0, FreshHome::cache().get("new-f0", channel));
    EXPECT_EQ("old", text("RuntimeValues.AppSyncAnchor"));
  }
  mUpdater.reset();
  script->answers = {flp1xtest::package(good)};
  script->next = 0;
  EXPECT_EQ(SUCCESS, run());
  // Six feeds of five entries each give 30 downloaded items.
  EXPECT_EQ(6u, storedChannels().size());
  EXPECT_EQ("new", text("RuntimeValues.AppSyncAnchor"));
  EXPECT_EQ(30, Flp1xPlatformWrapper::getIntSetting("RuntimeValues.ItemsDownloaded", "QVCore.DCD"));
}

// A model whose store fails (the cache cannot commit the sync).
class RefusingModel : public Model {
 public:
  RefusingModel() : Model("container1") {}
  // Both the store of a package and the commit of a sync report failure.
  bool store(const SyncPkg&) override { return false; }
  bool commitSync(NR_ContentCache::BatchScope*, const std::string&) override { return false; }
};

// The update fails right after the content request. No asset is requested, LastUpdateTime stays 0,
// and no status report says "complete".
TEST_F(UpdaterTest, AStoreThatFailsFailsTheUpdateBeforeStatisticsAndAssets) {
  ModelFacade::setModel(std::unique_ptr<IModel>(new RefusingModel));
  script->answers = {flp1xtest::package(kAssetsPkg)};
  EXPECT_EQ(FAILED, run());
  EXPECT_EQ((Strings{"1"}), sent());
  EXPECT_EQ(0, Flp1xPlatformWrapper::getIntSetting("RuntimeValues.LastUpdateTime", "QVCore.DCD"));
  for (const RecordedEvent& e : facade.eventsOn(PROTOCOL_TOPIC_REPORTSTATUS)) EXPECT_NE("complete", e.prop("status"));
}

}  // namespace
