// The real flp1xsvc over a private bus against nr-testserver in FLP 1.x
// mode, for the integration tests: the daemon harness with the settings
// that point the daemon at the server, and helpers for updates and the
// requests by kind.
//
// Threads: everything on the test's main thread.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "DaemonHarness.h"

namespace flp1xit {

using qvtest::Headers;
using qvtest::kNrctl;
using qvtest::LoggedRequest;
using qvtest::prop;
using qvtest::value;
const std::string kMsisdn = "4915112345678";
const std::string kUserAgent = "Z8/KQRB_N_03XXXX FLP/1.6  WebKit/1.0";

class Flp1xDaemonTest : public qvtest::DaemonHarness {
 protected:
  Flp1xDaemonTest() : DaemonHarness(qvtest::kFlp1xsvc, "qvflp1x") {}

  // The server, and the settings that point the daemon at it: server URL
  // address()/flp, an MSISDN, two ids per request by id.
  void startServer() {
    ASSERT_NO_FATAL_FAILURE(DaemonHarness::startServer({"--mode", "flp1x"}));
    setText(1, "flp1x.ServerURL", address() + "/flp");
    setText(12, "MSISDN", kMsisdn);
    setText(1, "flp1x.MaxAssetsType2", "2");
    setText(1, "flp1x.MaxAssets3GType2", "2");
  }

  // The daemon reads its settings once, when it serves its first item.
  void restartDaemon() {
    daemon->signal(SIGTERM);
    ASSERT_EQ(0, daemon->wait(30000));
    startDaemon();
  }

  // An update, waited for: the response code.
  int update(const std::string& trigger = "man") {
    return nrctl({"update", "flp1x", "--trigger", trigger, "--wait", "--timeout", "30"});
  }
  int retryData() { return nrctl({"retry", "flp1x", "--type", "data", "--trigger", "man", "--wait", "--timeout", "30"}); }
  std::string setting(const std::string& name) {
    nrctl({"settings", "get", name});
    return lastOut.empty() ? lastOut : lastOut.substr(0, lastOut.size() - 1);
  }

  // "type-1 /path", "type-2 ids" or "type-3 /path" for each request.
  std::vector<std::string> requestKinds() {
    std::vector<std::string> kinds;
    for (const LoggedRequest& r : requests())
      kinds.push_back(r.kind + " " + (r.kind == "type-2" ? r.header("X-FL-Request-Id") : r.path));
    return kinds;
  }

  // The container's channels; none before the first sync made it.
  static std::vector<qvTypes::ID> containerChannels() {
    Container c;
    if (cache().get("container1", c) != 0) return {};
    return c.getChannelIds();
  }
  // id -> content type and bytes.
  static std::map<std::string, std::pair<std::string, std::string>> assets() {
    std::map<std::string, std::pair<std::string, std::string>> out;
    for (const auto& a : cache().listAssets()) out[a.id] = {a.mime, qvtest::readFile(a.path)};
    return out;
  }
};

}  // namespace flp1xit
