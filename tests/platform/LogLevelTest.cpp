// The log's levels and its debug switch: debug lines stay out unless the
// environment or the setting turns them on; the other levels are always
// written.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "LogCapture.h"
#include "TempHome.h"
#include "platform/Log.h"
#include "platform/Settings.h"

namespace {

class LogLevelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("QUORVEL_DEBUG");
    qvlog::resetDebugForTesting();
  }
  void TearDown() override {
    unsetenv("QUORVEL_DEBUG");
    qvlog::resetDebugForTesting();
  }

  // One line at each level; which of them were written.
  std::string written() {
    LogCapture log;
    QV_LOG(QV_LOG_ERROR, "at-error\n");
    QV_LOG(QV_LOG_TRACE, "at-trace\n");
    QV_LOG(QV_LOG_DEBUG, "at-debug\n");
    std::string seen;
    for (const char* word : {"at-error", "at-trace", "at-debug"}) {
      if (log.contains(word)) seen += std::string(seen.empty() ? "" : " ") + word;
    }
    return seen;
  }

  TempHome home;
};

TEST_F(LogLevelTest, NamedLevelsKeepTheirNumbers) {
  EXPECT_EQ(3, QV_LOG_ERROR);
  EXPECT_EQ(7, QV_LOG_TRACE);
  EXPECT_EQ(8, QV_LOG_DEBUG);
}

TEST_F(LogLevelTest, DebugLinesAreOffByDefault) {
  EXPECT_EQ("at-error at-trace", written());
  EXPECT_FALSE(qvlog::enabled(QV_LOG_DEBUG));
}

TEST_F(LogLevelTest, TheEnvironmentTurnsDebugLinesOn) {
  struct Case {
    const char* value;
    const char* expected;
  } cases[] = {
      {"1", "at-error at-trace at-debug"},
      {"0", "at-error at-trace"},
      {"", "at-error at-trace"},
      {"yes", "at-error at-trace"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    setenv("QUORVEL_DEBUG", c.value, 1);
    qvlog::resetDebugForTesting();
    EXPECT_EQ(c.expected, written());
  }
}

TEST_F(LogLevelTest, TheSettingTurnsDebugLinesOnWhenTheStoreOpens) {
  QuorvelSettingMgr* settings = QuorvelSettingMgr::getSettingMgrInstance();
  ASSERT_NE(nullptr, settings);
  ASSERT_EQ(0, settings->setBoolean(8, "DebugLog", true));
  EXPECT_EQ("at-error at-trace", written());  // read when the store opens, not at every line
  TempHome::closeAll();
  ASSERT_NE(nullptr, QuorvelSettingMgr::getSettingMgrInstance());
  EXPECT_EQ("at-error at-trace at-debug", written());

  ASSERT_EQ(0, QuorvelSettingMgr::getSettingMgrInstance()->setBoolean(8, "DebugLog", false));
  TempHome::closeAll();
  ASSERT_NE(nullptr, QuorvelSettingMgr::getSettingMgrInstance());
  EXPECT_EQ("at-error at-trace", written());
}

}  // namespace
