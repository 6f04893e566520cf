// The real flp2svc over a private bus against nr-testserver, for the
// session and push tests: the daemon harness with a session file of the
// test's own, and helpers for updates, pushes and the session file.
//
// Threads: the fixture runs on the test's main thread; the programs are
// child processes.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "DaemonHarness.h"

namespace flp2it {

using qvtest::kNrctl;
using qvtest::LoggedRequest;
using qvtest::prop;
using qvtest::value;
const std::string kSamples = qvtest::kFlp2Samples;
const std::string kDcdType = "application/vnd.kestrova.quorvel+xml";
const std::string kSessionHeader = "QVPv2-Session-ID";

class Flp2Daemon : public qvtest::DaemonHarness {
 protected:
  Flp2Daemon() : DaemonHarness(qvtest::kFlp2svc, "qvflp2s") {}

  void SetUp() override {
    DaemonHarness::SetUp();
    sessionFile = dir + "/qvsession";
    extraEnv["QUORVEL_SESSION_FILE"] = sessionFile;
  }
  void TearDown() override {
    stopDaemon();
    // The daemon's account of a failed test, one log line a line.
    if (HasFailure()) {
      std::string shown = daemonOutput.size() > 20000 ? daemonOutput.substr(daemonOutput.size() - 20000) : daemonOutput;
      for (std::string::size_type at = shown.find("(", 1); at != std::string::npos; at = shown.find("(", at + 2))
        if (shown.compare(at, 6, "(flp2/") == 0 || shown.compare(at, 5, "(lib/") == 0 ||
            shown.compare(at, 11, "(framework/") == 0)
          shown.insert(at, "\n");
      std::fprintf(stderr, "--- flp2svc output (end) ---\n%s\n", shown.c_str());
    }
    DaemonHarness::TearDown();
  }

  void useSamples() { useFlp2Samples(); }
  void useRules(const std::string& sample) { setRules(qvtest::readFile(kSamples + "/" + sample)); }

  // Starts nr-testserver on the root and flp2svc configured for it.
  void start() {
    ASSERT_NO_FATAL_FAILURE(startFlp2Server());
    startDaemon();
  }

  // A request or push, waited for: the exit status (the response value).
  int update(const std::string& version, const std::string& trigger = "man") {
    return nrctl({"update", version, "--trigger", trigger, "--wait", "--timeout", "30"});
  }
  int pushFile(const std::string& version, const std::string& file, const std::string& type = kDcdType) {
    return nrctl({"push", version, "--content-type", type, "--file", file, "--wait", "--timeout", "30"});
  }
  int pushText(const std::string& version, const std::string& text, const std::string& type = kDcdType) {
    const std::string file = dir + "/pushed.xml";
    writeFile(file, text);
    return pushFile(version, file, type);
  }
  // The next response event.
  std::optional<ES_EventRecord> response() { return recorder.waitFor(framework::PROTOCOL_TOPIC_RESPONSE, 30000); }

  // The kinds of the logged requests, data requests left out.
  std::vector<std::string> exchanges() {
    std::vector<std::string> kinds;
    for (const LoggedRequest& r : requests())
      if (r.kind.compare(0, 4, "data") != 0) kinds.push_back(r.kind);
    return kinds;
  }

  std::string storedSession() { return qvtest::readFile(sessionFile); }
  void writeSession(const std::string& id) { std::ofstream(sessionFile, std::ios::binary | std::ios::trunc) << id; }

  std::string sessionFile;
};

}  // namespace flp2it
