// The part the engines' store-fault tests share: a temporary home of the
// engine's kind, the log, a facade that records the events, and the checks
// around one update of the content cache (every write position failed in
// turn, the write lock held by another process, a small file system).
//
// Threads: the test's thread.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>

#include "LogCapture.h"
#include "RecordingFacade.h"
#include "StoreCheck.h"
#include "framework/Protocol.h"

namespace storecheck {

inline std::string faultModeName(const ::testing::TestParamInfo<FaultMode>& info) {
  return info.param.persistent ? std::string("DiskFull") : std::string("OneIoError");
}

// A store after an update, failed or not: it passes its integrity check and
// no reference in it leads nowhere.
inline void expectSound(const Snapshot& s) {
  EXPECT_EQ("ok", s.integrity);
  EXPECT_TRUE(s.dangling.empty());
}

template <class Home>
class StoreFixture : public ::testing::Test {
 protected:
  std::string cacheDb() const { return home->path() + "/cache.db"; }

  // storeOld() fills a fresh home with the old content; storeNew() runs the
  // update and says whether it succeeded. The update runs with each of its
  // writes failing in turn, with pages spilled in the middle of the update,
  // not only at its commit. Every write of the update is needed: whichever
  // one fails, the update fails.
  void expectEveryWritePositionFailsTheUpdate(const FaultMode& mode, const std::function<void()>& storeOld,
                                              const std::function<bool()>& storeNew) {
    qvfault::setPageCacheLimit(4);
    const SweepResult r = sweep(
        mode,
        [&] {
          home.reset();
          home.reset(new Home);
          storeOld();
          return cacheDb();
        },
        storeNew);
    qvfault::setPageCacheLimit(0);
    EXPECT_EQ(r.positions, r.failedUpdates);
    ::testing::Test::RecordProperty("positions", r.positions);
    home.reset();
  }

  // Another process holds the cache's write lock longer than the lock-wait
  // setting: update() fails and nothing of it is written.
  void expectAHeldLockFailsTheUpdate(const std::function<int()>& update) {
    const Snapshot before = snapshot(cacheDb());
    LockHolder holder(cacheDb(), false);
    ASSERT_TRUE(holder.held);
    EXPECT_EQ(framework::FAILED, update());
    holder.release();
    EXPECT_TRUE(before.rows == snapshot(cacheDb()).rows);
  }

  // In the run on a small file system of sizeKb: *path is QUORVEL_HOME,
  // made there. Otherwise *path is left empty and the test has been run in
  // a child on such a file system, its result checked here.
  static void useSmallHome(int sizeKb, std::string* path) {
    *path = smallHome();
    if (path->empty()) {
      runOnSmallFilesystem(sizeKb);
      return;
    }
    ASSERT_EQ(0, ::mkdir(path->c_str(), 0755));
    ::setenv("QUORVEL_HOME", path->c_str(), 1);
  }

  LogCapture log;
  RecordingFacade facade;
  std::unique_ptr<Home> home;
};

}  // namespace storecheck
