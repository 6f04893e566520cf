// Shared set-up of the FLP 1.x tests: a fresh QUORVEL_HOME per test (the
// process-wide stores, wrapper and model are dropped on entry and exit), a
// fixed clock, and the sample files.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "Flp1xPlatformWrapper.h"
#include "Model.h"
#include "TempHome.h"
#include "TimeValue.h"
#include "platform/ContentCache.h"
#include "platform/Settings.h"

namespace flp1xtest {

using namespace ::flp1x;
using namespace ::xmlparser;

// The phone's "now" in the tests: 2026-01-01T00:00:00Z.
constexpr long kNow = 1767225600;
inline long fixedNow() { return kNow; }

// The shared temporary home, with the FLP 1.x engine's own process-wide
// state dropped as well and the clock fixed.
class FreshHome : public TempHome {
 public:
  FreshHome() {
    closeAll();
    TimeValue::setClockForTesting(&fixedNow);
  }
  ~FreshHome() {
    TimeValue::setClockForTesting(nullptr);
    closeAll();
  }
  FreshHome(const FreshHome&) = delete;
  FreshHome& operator=(const FreshHome&) = delete;

  static void closeAll() {
    ModelFacade::resetForTesting();
    Flp1xPlatformWrapper::resetForTesting();
    TempHome::closeAll();
  }

  static QuorvelSettingMgr& settings() {
    QuorvelSettingMgr* mgr = QuorvelSettingMgr::getSettingMgrInstance();
    EXPECT_NE(nullptr, mgr);
    return *mgr;
  }
  static NR_ContentCache& cache() {
    NR_ContentCache* c = NR_ContentCache::getInstance();
    EXPECT_NE(nullptr, c);
    return *c;
  }
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string sample(const std::string& name) {
  return readFile(std::string(QV_SOURCE_DIR) + "/samples/flp1x/" + name);
}

}  // namespace flp1xtest
