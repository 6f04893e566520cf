// The real flp1xsvc against content answers that go wrong part way through
// a long package: each ends the update with its result, leaves the content
// cache and the sync anchor exactly as the sync before left them, and the
// next update works.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Flp1xDaemonFixture.h"

using framework::CANCELLED;
using framework::FAILED;
using framework::SUCCESS;

namespace {

using Ids = std::vector<qvTypes::ID>;

constexpr int kMaxBodyBytes = 64 * 1024;

// A package of feeds f0..f<feeds-1>, each with entries entries; tag makes
// the texts (and ids) of one package differ from another's. lastFeedTail
// goes into the last feed just before it ends.
std::string longPackage(const std::string& tag, int feeds, int entries, const std::string& lastFeedTail = "") {
  std::string metas, body;
  for (int f = 0; f < feeds; ++f) {
    const std::string id = tag + "-f" + std::to_string(f);
    metas += "<feed-meta ctxt-id=\"" + id + "\" anchor=\"" + id + "-a\" target=\"idle\"/>";
    body += "<feed ctxt-id=\"" + id + "\"><title>Feed " + id + "</title>";
    for (int e = 0; e < entries; ++e) {
      const std::string entry = id + "-e" + std::to_string(e);
      body += "<entry ctxt-id=\"" + entry + "\"><title>Story " + entry +
              " with a title long enough to look real</title><summary>The summary of " + entry +
              ".</summary><issued>1767225000000</issued></entry>";
    }
    if (f == feeds - 1) body += lastFeedTail;
    body += "</feed>";
  }
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<sync-pkg><meta><global-meta anchor=\"" + tag +
         "\" ttl=\"3600000\" server-time=\"1767225600000\"/>" + metas + "</meta>" + body + "</sync-pkg>\n";
}

class Flp1xBadAnswerTest : public flp1xit::Flp1xDaemonTest {
 protected:
  // Everything the store holds that a content update writes.
  std::string snapshot() {
    std::string out;
    for (const char* what : {"containers", "channels", "items"}) {
      EXPECT_EQ(0, nrctl({"cache", what, "--json"})) << lastOut;
      out += lastOut;
    }
    return out + "anchor=" + setting("QVCore.DCD.RuntimeValues.AppSyncAnchor");
  }

  size_t occurrences(const std::string& text) {
    const std::string out = daemon->out();
    size_t n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }
  // Waits until the daemon has written text more than seen times.
  bool waitForNewLine(const std::string& text, size_t seen) {
    for (int i = 0; i < 3000; ++i) {
      if (occurrences(text) > seen) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // A server with a small body bound and a first good sync stored.
  void startWithFirstSync() {
    startServer();
    ASSERT_EQ(0, QuorvelSettingMgr::getSettingMgrInstance()->setInt(8, "Http.MaxBodyBytes", kMaxBodyBytes));
    writeFile(root + "/flp/index.xml", longPackage("one", 3, 4));
    startDaemon();
    ASSERT_EQ(SUCCESS, update()) << lastOut << daemon->out();
    ASSERT_EQ((Ids{"one-f0", "one-f1", "one-f2"}), containerChannels());
  }

  // The next good answer is stored whole.
  void expectTheNextUpdateWorks() {
    setRules("");
    writeFile(root + "/flp/index.xml", longPackage("two", 2, 3));
    EXPECT_EQ(SUCCESS, update()) << lastOut << daemon->out();
    closeStores();
    EXPECT_EQ((Ids{"two-f0", "two-f1"}), containerChannels());
    EXPECT_EQ((Ids{"two-f1-e0", "two-f1-e1", "two-f1-e2"}), channelItems("two-f1"));
    EXPECT_EQ("two", setting("QVCore.DCD.RuntimeValues.AppSyncAnchor"));
  }
};

TEST_F(Flp1xBadAnswerTest, AnAnswerThatBreaksLateStoresNothingOfItAndTheNextUpdateWorks) {
  // About 40 KiB of XML: within the body bound, and long enough that the
  // fault comes well after the first feeds were read.
  const std::string good = longPackage("bad", 14, 14);
  ASSERT_LT(good.size(), static_cast<size_t>(kMaxBodyBytes));
  ASSERT_GT(good.size(), 30000u);
  // About 200 KiB that gzip makes small: over the bound only once inflated.
  const std::string big = longPackage("big", 40, 20);
  ASSERT_GT(big.size(), static_cast<size_t>(2 * kMaxBodyBytes));

  struct Case {
    const char* what;
    std::string body;
    std::string rules;
    bool compressed;
  };
  const std::string cut = std::to_string(good.size() * 3 / 4);
  const Case cases[] = {
      {"the document ends inside an element", good.substr(0, good.size() * 3 / 4), "", false},
      {"the server closes the connection part way", good, "[kind type-1]\nclose-after " + cut + "\n", false},
      {"the server resets the connection part way", good, "[kind type-1]\nclose-after " + cut + " reset\n", false},
      {"the last feed breaks a declaration",
       longPackage("bad", 12, 12, "<entry ctxt-id=\"late\" excerpt=\"yes\"><title>x</title></entry>"), "", false},
      {"the last feed repeats an id",
       longPackage("bad", 12, 12, "<entry ctxt-id=\"bad-f0-e3\"><title>x</title></entry>"), "", false},
      {"the body is over the bound", big, "", false},
      {"the body inflates past the bound", big, "", true},
      {"the compressed body ends part way", good,
       "[kind type-1]\nclose-after " + std::to_string(good.size() / 40) + "\n", true},
  };
  startWithFirstSync();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    setText(1, "flp1x.CompressionType", c.compressed ? "1" : "0");
    restartDaemon();  // the daemon reads its compression setting once
    closeStores();
    const std::string before = snapshot();
    writeFile(root + "/flp/index.xml", c.body);
    setRules(c.rules);
    clearRequestLog();
    EXPECT_EQ(FAILED, update()) << lastOut << daemon->out();
    closeStores();
    EXPECT_TRUE(before == snapshot()) << daemon->out().substr(daemon->out().size() > 4000 ? daemon->out().size() - 4000
                                                                                          : 0);
    // One content request: a broken answer is not asked again.
    EXPECT_EQ(1u, requests().size());
  }
  expectTheNextUpdateWorks();
}

TEST_F(Flp1xBadAnswerTest, ACancelWhileALongAnswerArrivesStoresNothingOfIt) {
  startWithFirstSync();
  setText(1, "flp1x.CompressionType", "0");
  restartDaemon();
  closeStores();
  const std::string before = snapshot();
  const std::string good = longPackage("slow", 12, 12);
  const size_t seen = occurrences("Begin reveive body!");
  writeFile(root + "/flp/index.xml", good);
  // The answer in small pieces, slowly: the cancel comes part way.
  setRules("[kind type-1]\ndrip 512 100\n");
  auto waiting = std::make_unique<qvtest::Process>(
      flp1xit::kNrctl, std::vector<std::string>{"update", "flp1x", "--trigger", "man", "--wait", "--timeout", "60"},
      dir, env());
  ASSERT_TRUE(waitForNewLine("Begin reveive body!", seen)) << daemon->out();
  ASSERT_EQ(0, nrctl({"cancel"}));
  EXPECT_EQ(CANCELLED, waiting->wait(60000)) << waiting->out();
  closeStores();
  EXPECT_TRUE(before == snapshot());
  expectTheNextUpdateWorks();
}

}  // namespace
