// Helpers of the FLP 2.0 engine's unit tests: a fresh QUORVEL_HOME per
// fixture (settings store and content cache reopened inside it) and DCD
// answers written as XML and read with the real syntax.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "LogCapture.h"
#include "TempHome.h"
#include "platform/ContentCache.h"
#include "platform/Log.h"
#include "platform/Settings.h"
#include "syntax/XmlSyntax.h"
#include "txn/Primitives.h"

namespace flp2test {

// The shared capture and home (tests/support).
using ::LogCapture;
using ::TempHome;

inline QuorvelSettingMgr& settings() { return *QuorvelSettingMgr::getSettingMgrInstance(); }
inline NR_ContentCache& cache() { return *NR_ContentCache::getInstance(); }

// A content-update response whose application holds the given children
// (content sets written as XML).
inline std::unique_ptr<txn::ContentUpdateResponse> response(
    const std::string& applicationChildren,
    const std::string& applicationAttributes = "absent-mode=\"remove\" update-ttl=\"3600\"") {
  const std::string xml =
      "<dcd version=\"0.8\"><content-update-response>"
      "<application id=\"x-oma-kestrova:quorvel.ua\" name=\"NewsReader\" sync-anchor=\"APP-1\" " +
      applicationAttributes + ">" + applicationChildren + "</application></content-update-response></dcd>";
  dcd::XmlSyntax syntax;
  std::unique_ptr<txn::Primitive> p = syntax.marshall({}, xml.data(), static_cast<long>(xml.size()), "UTF-8");
  EXPECT_TRUE(p != nullptr) << xml;
  if (!p) return nullptr;
  EXPECT_EQ("ContentUpdateResponse", p->getType()) << xml;
  return std::unique_ptr<txn::ContentUpdateResponse>(static_cast<txn::ContentUpdateResponse*>(p.release()));
}

}  // namespace flp2test
