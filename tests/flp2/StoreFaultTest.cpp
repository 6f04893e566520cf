// A content update of several channels when the disk fills or fails at any
// write: the cache keeps the old content or takes the new one whole, and
// the update fails whenever a write of it failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "ContentUpdater.h"
#include "Flp2TestSupport.h"
#include "ProtocolSettings.h"
#include "StoreFaultFixture.h"
#include "framework/Protocol.h"
#include "syntax/Syntax.h"
#include "txn/Session.h"

using framework::FAILED;
using framework::ProtocolRequest;
using framework::SUCCESS;

namespace {

// Each item fills about half a page, so that the update spans many pages.
std::string item(const std::string& id, const std::string& title) {
  return "<content-set id=\"" + id + "\" name=\"item\"><content name=\"title\">" + title +
         "</content><content name=\"summary\">" + std::string(1500, 's') + "</content></content-set>";
}

std::string feed(const std::string& id, const std::string& anchor, const std::string& items) {
  return "<content-set id=\"" + id + "\" name=\"feed\" sync-anchor=\"" + anchor +
         "\" container=\"container1\" absent-mode=\"remove\"><content name=\"title\">" + id +
         "</content><content name=\"layout\">cs</content>" + items + "</content-set>";
}

// Three channels; the update drops c1, rewrites c2 (an item goes, one
// comes), keeps c3 as it is and adds c4 and c5.
const std::string kOld = feed("c1", "A1", item("i11", "one") + item("i12", "two")) +
                         feed("c2", "A1", item("i21", "one") + item("i22", "two")) +
                         feed("c3", "A1", item("i31", "one"));
const std::string kNew = feed("c2", "A2", item("i22", "two") + item("i23", "three")) +
                         feed("c3", "A1", item("i31", "one")) +
                         feed("c4", "A2", item("i41", "one") + item("i42", "two") + item("i43", "three")) +
                         feed("c5", "A2", item("i51", "one"));

class Flp2StoreTest : public storecheck::StoreFixture<flp2test::TempHome> {
 protected:
  int apply(const std::string& contentSets) {
    std::unique_ptr<txn::ContentUpdateResponse> answer = flp2test::response(contentSets);
    if (!answer) return -1;
    ProtocolRequest request(ProtocolRequest::MANUAL);
    txn::Session session;
    flp2::ProtocolSettings engineSettings;
    flp2::ContentUpdater updater(&request, "container1", &session, &engineSettings);
    return updater.applyContentUpdate(*answer);
  }
};

class Flp2StoreFaultTest : public Flp2StoreTest, public ::testing::WithParamInterface<storecheck::FaultMode> {};

TEST_P(Flp2StoreFaultTest, EveryWritePositionLeavesTheOldOrTheWholeNewContent) {
  expectEveryWritePositionFailsTheUpdate(
      GetParam(), [this] { EXPECT_EQ(SUCCESS, apply(kOld)); }, [this] { return apply(kNew) == SUCCESS; });
}

// Another process holds the cache's write lock longer than the lock-wait
// setting: the update fails and nothing of it is written, not even one by
// one.
TEST_F(Flp2StoreTest, ALockHeldAcrossTheUpdateFailsItAndKeepsTheOldContent) {
  home.reset(new flp2test::TempHome);
  ASSERT_EQ(0, flp2test::settings().setInt(7, "LockWaitSeconds", 1));
  ASSERT_EQ(SUCCESS, apply(kOld));
  ASSERT_NO_FATAL_FAILURE(expectAHeldLockFailsTheUpdate([this] { return apply(kNew); }));
  EXPECT_TRUE(log.contains("Cannot begin a batch of content-cache writes; none of its writes is made"));
  EXPECT_EQ(SUCCESS, apply(kNew));  // once the lock is gone
  home.reset();
}

// An answer read as it arrives stores each channel as soon as it is read;
// one that fails after its first channels (cut off, not well-formed, over
// the bound) leaves the store exactly as it was, and a whole one stores
// what the answer read whole stores.
TEST_F(Flp2StoreTest, AStreamedAnswerThatFailsLateLeavesTheStoreAsItWas) {
  class Source : public dcd::BodySource {
   public:
    explicit Source(std::string text) : mText(std::move(text)) {}
    int read(char* buffer, int size) override {
      const std::size_t n = std::min<std::size_t>({static_cast<std::size_t>(size), 100, mText.size() - mAt});
      std::memcpy(buffer, mText.data() + mAt, n);
      mAt += n;
      return static_cast<int>(n);
    }

   private:
    std::string mText;
    std::size_t mAt = 0;
  };
  auto streamed = [](const std::string& contentSets, long bound = 1L << 20) {
    const std::string xml =
        "<dcd version=\"0.8\"><content-update-response><application id=\"x-oma-kestrova:quorvel.ua\" "
        "name=\"NewsReader\" sync-anchor=\"APP-1\" absent-mode=\"remove\" update-ttl=\"3600\">" +
        contentSets + "</application></content-update-response></dcd>";
    Source body(xml);
    ProtocolRequest request(ProtocolRequest::MANUAL);
    txn::Session session;
    flp2::ProtocolSettings engineSettings;
    flp2::ContentUpdater updater(&request, "container1", &session, &engineSettings);
    return updater.applyContentUpdate(body, bound);
  };
  home.reset(new flp2test::TempHome);
  ASSERT_EQ(SUCCESS, apply(kOld));
  const storecheck::Snapshot before = storecheck::snapshot(cacheDb());
  const std::size_t late = kNew.find("<content-set id=\"c5\"");
  const std::string failing[] = {kNew.substr(0, late + 40),
                                 kNew.substr(0, late) + "<content-set id=\"c5\"></content>" + kNew.substr(late)};
  for (const std::string& answer : failing) {
    EXPECT_EQ(FAILED, streamed(answer));
    EXPECT_TRUE(before.rows == storecheck::snapshot(cacheDb()).rows);
  }
  EXPECT_EQ(FAILED, streamed(kNew, static_cast<long>(late)));
  EXPECT_TRUE(before.rows == storecheck::snapshot(cacheDb()).rows);

  ASSERT_EQ(SUCCESS, streamed(kNew));
  const storecheck::Snapshot afterStreamed = storecheck::snapshot(cacheDb());
  home.reset();
  home.reset(new flp2test::TempHome);
  ASSERT_EQ(SUCCESS, apply(kOld));
  ASSERT_EQ(SUCCESS, apply(kNew));
  EXPECT_EQ(afterStreamed.rows, storecheck::snapshot(cacheDb()).rows);
  home.reset();
}

INSTANTIATE_TEST_SUITE_P(Faults, Flp2StoreFaultTest, ::testing::ValuesIn(storecheck::faultModes()),
                         storecheck::faultModeName);

// A home on a 3 MiB file system and an answer that cannot fit: the update
// fails and the old content stays as it was; a later update that fits is
// stored whole.
TEST_F(Flp2StoreTest, AnUpdateThatDoesNotFitASmallFileSystemFailsAndKeepsTheOldContent) {
  std::string smallHome;
  ASSERT_NO_FATAL_FAILURE(useSmallHome(3 * 1024, &smallHome));
  if (smallHome.empty()) return;
  flp2test::TempHome::closeAll();
  ASSERT_EQ(SUCCESS, apply(kOld));
  const storecheck::Snapshot before = storecheck::snapshot(smallHome + "/cache.db");

  // 22 channels of 100 items of 3.5 KB: about 7.5 MB.
  std::string large;
  const std::string text(2000, 't');
  for (int c = 0; c < 22; ++c) {
    std::string items;
    for (int i = 0; i < 100; ++i) items += item("L" + std::to_string(c) + "-" + std::to_string(i), text);
    large += feed("L" + std::to_string(c), "B1", items);
  }
  EXPECT_EQ(FAILED, apply(large));
  const storecheck::Snapshot after = storecheck::snapshot(smallHome + "/cache.db");
  storecheck::expectSound(after);
  EXPECT_TRUE(before.rows == after.rows) << "the failed update changed the store";

  EXPECT_EQ(SUCCESS, apply(kNew));
  storecheck::expectSound(storecheck::snapshot(smallHome + "/cache.db"));
  Container container;
  ASSERT_EQ(0, flp2test::cache().get("container1", container));
  EXPECT_EQ((std::vector<qvTypes::ID>{"c2", "c3", "c4", "c5"}), container.getChannelIds());
  flp2test::TempHome::closeAll();
}

}  // namespace
