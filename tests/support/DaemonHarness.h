// A real daemon (flp2svc or flp1xsvc) over a private bus against
// nr-testserver: a fresh home, server root, rules file and request log per
// test; helpers to start the programs, run nrctl, read the server's request
// log and read back the settings and the content cache the daemon left.
//
// Threads: the fixture runs on the test's main thread; the programs are
// child processes.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "PrivateBus.h"
#include "Process.h"
#include "framework/Protocol.h"
#include "platform/ContentCache.h"
#include "platform/Settings.h"

namespace qvtest {

const std::string kFlp2svc = std::string(QV_BINARY_DIR) + "/flp2/flp2svc";
const std::string kFlp1xsvc = std::string(QV_BINARY_DIR) + "/flp1x/flp1xsvc";
const std::string kNrctl = std::string(QV_BINARY_DIR) + "/tools/nrctl";
const std::string kTestServer = std::string(QV_BINARY_DIR) + "/tools/nr-testserver";
const std::string kFlp2Samples = std::string(QV_SOURCE_DIR) + "/samples/flp2";
const std::string kNewsreaderEvents = "/kestrova/quorvel/newsreader";

inline std::string prop(const ES_EventRecord& e, const std::string& key) {
  auto it = e.properties.find(key);
  return it == e.properties.end() ? std::string("<none>") : it->second;
}
inline std::string value(const ES_EventRecord& e) { return prop(e, "__QV_Event__mValue"); }

// An update's progress as the events tell it: "status/type" per status
// change, "ttl N" per update-ttl, "response VALUE TRIGGER TYPE" per answer.
inline std::vector<std::string> progress(const std::vector<ES_EventRecord>& events) {
  std::vector<std::string> seen;
  for (const ES_EventRecord& e : events) {
    if (e.topic == framework::PROTOCOL_TOPIC_REPORTSTATUS) seen.push_back(prop(e, "status") + "/" + prop(e, "type"));
    if (e.topic == framework::PROTOCOL_TOPIC_TTLUPDATE) seen.push_back("ttl " + value(e));
    if (e.topic == framework::PROTOCOL_TOPIC_RESPONSE)
      seen.push_back("response " + value(e) + " " + prop(e, "trigger") + " " + prop(e, "type"));
  }
  return seen;
}

inline std::string jsonUnescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    out += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
  }
  return out;
}

// A string field of one JSON line as it stands there (still escaped); empty
// when missing.
inline std::string rawJsonField(const std::string& line, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex("\"" + name + "\":\"((?:[^\"\\\\]|\\\\.)*)\""))) return "";
  return m[1];
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// One line of the server's request log.
struct LoggedRequest {
  std::string method;
  std::string path;
  std::string kind;
  int status = 0;
  Headers headers;      // in the order received, unescaped
  std::string body;     // unescaped
  std::string rawBody;  // as the log holds it (JSON-escaped)

  // A header's value by its name (in any case), "<none>" without it.
  std::string header(const std::string& name) const {
    const auto sameName = [&name](const std::string& other) {
      if (other.size() != name.size()) return false;
      for (std::size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(other[i])) != std::tolower(static_cast<unsigned char>(name[i])))
          return false;
      return true;
    };
    for (const auto& h : headers)
      if (sameName(h.first)) return h.second;
    return "<none>";
  }
};

inline std::vector<LoggedRequest> readRequestLog(const std::string& path) {
  std::vector<LoggedRequest> out;
  std::ifstream in(path);
  std::string line;
  const std::regex headerList("\"headers\":\\[(.*?)\\],\"body\"");
  const std::regex pair("\\[\"((?:[^\"\\\\]|\\\\.)*)\",\"((?:[^\"\\\\]|\\\\.)*)\"\\]");
  const std::regex status("\"status\":([0-9]+)");
  while (std::getline(in, line)) {
    LoggedRequest r;
    r.method = rawJsonField(line, "method");
    r.path = jsonUnescape(rawJsonField(line, "path"));
    r.kind = rawJsonField(line, "kind");
    r.rawBody = rawJsonField(line, "body");
    r.body = jsonUnescape(r.rawBody);
    std::smatch m;
    if (std::regex_search(line, m, headerList)) {
      const std::string list = m[1];
      for (std::sregex_iterator it(list.begin(), list.end(), pair), end; it != end; ++it)
        r.headers.emplace_back(jsonUnescape((*it)[1]), jsonUnescape((*it)[2]));
    }
    if (std::regex_search(line, m, status)) r.status = std::stoi(m[1]);
    out.push_back(r);
  }
  return out;
}

class DaemonHarness : public ::testing::Test {
 protected:
  // program: the daemon to run; tempName: the prefix of the test's
  // directory; events: the topics the recorder hears.
  DaemonHarness(std::string program, const char* tempName, const std::string& events = kNewsreaderEvents)
      : recorder{events}, mProgram(std::move(program)), mTempName(tempName) {}

  void SetUp() override {
    ASSERT_TRUE(bus.ok()) << bus.error();
    ASSERT_TRUE(recorder.ok()) << recorder.error();
    dir = makeTempDir(mTempName);
    ASSERT_FALSE(dir.empty());
    home = dir + "/home";
    root = dir + "/root";
    std::filesystem::create_directories(root);
    writeFile(dir + "/rules", "");
    setenv("QUORVEL_HOME", home.c_str(), 1);
    closeStores();
  }
  void TearDown() override {
    daemon.reset();
    server.reset();
    closeStores();
    unsetenv("QUORVEL_HOME");
    removeTree(dir);
  }

  static void closeStores() {
    NR_ContentCache::resetForTesting();
    QuorvelSettingMgr::resetForTesting();
  }
  static void writeFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    const std::string temp = path + ".new";
    std::ofstream(temp, std::ios::binary) << text;
    std::filesystem::rename(temp, path);  // the server sees the whole file or none
  }
  void setRules(const std::string& text) { writeFile(dir + "/rules", text); }
  // The FLP 2.0 sample content (with its session and notification samples)
  // as the server's root.
  void useFlp2Samples() {
    std::filesystem::copy(kFlp2Samples, root,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  }

  // The environment of the daemon and of nrctl.
  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> vars{
        {"QUORVEL_HOME", home}, {"QUORVEL_BUS_ADDRESS", bus.address()}, {"QUORVEL_SLEEP_SCALE", "0.001"}};
    for (const auto& e : extraEnv) vars[e.first] = e.second;
    return vars;
  }

  // nr-testserver on the root, logging to requests.jsonl, with the rules
  // file; extraArgs go after those.
  void startServer(const std::vector<std::string>& extraArgs = {}) {
    const std::string log = dir + "/requests.jsonl";
    std::vector<std::string> args{"--root", root, "--port", "0", "--log", log, "--rules", dir + "/rules"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    server = std::make_unique<Process>(kTestServer, args, dir);
    ASSERT_TRUE(server->waitForOutput("\n")) << server->err();
    port = std::stoi(server->out());
  }
  std::string address() const { return "http://127.0.0.1:" + std::to_string(port); }
  // The FLP 2.0 server: ${SERVER} in the root's top-level XML files becomes
  // its address, and the settings point flp2svc at it.
  void startFlp2Server() {
    ASSERT_NO_FATAL_FAILURE(startServer());
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
      if (entry.path().extension() != ".xml") continue;
      std::string text = readFile(entry.path());
      for (std::string::size_type at = text.find("${SERVER}"); at != std::string::npos; at = text.find("${SERVER}"))
        text.replace(at, 9, address());
      writeFile(entry.path(), text);
    }
    setText(1, "flp20.ServerURL", address() + "/dcd");
  }

  // The daemon, waited for until it has announced its start.
  void startDaemon(const std::map<std::string, std::string>& moreEnv = {}) {
    std::map<std::string, std::string> vars = env();
    for (const auto& e : moreEnv) vars[e.first] = e.second;
    daemon = std::make_unique<Process>(mProgram, std::vector<std::string>{}, dir, vars);
    ASSERT_TRUE(recorder.waitFor(framework::PROTOCOL_TOPIC_STARTUP, 20000).has_value())
        << daemon->out() << daemon->err();
  }
  // Ends the daemon with SIGTERM and expects a clean exit; what it wrote is
  // kept in daemonOutput. Returns what it wrote on standard error.
  std::string stopDaemon() {
    if (!daemon) return "";
    daemon->signal(SIGTERM);
    EXPECT_EQ(0, daemon->wait(20000));
    const std::string err = daemon->err();
    daemonOutput += daemon->out() + err;
    daemon.reset();
    return err;
  }
  // stopDaemon(), and no sanitizer report in what the daemon wrote (a clean
  // stop is what makes a sanitizer build report).
  void stopDaemonChecked() {
    const std::string err = stopDaemon();
    EXPECT_EQ(std::string::npos, err.find("Sanitizer")) << err;
    EXPECT_EQ(std::string::npos, err.find("runtime error")) << err;
  }
  // How often text stands in what the running daemon has written so far.
  std::size_t outputCount(const std::string& text) const {
    const std::string out = daemon ? daemon->out() : std::string();
    std::size_t n = 0;
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }
  std::string allDaemonOutput() const { return daemonOutput + (daemon ? daemon->out() + daemon->err() : ""); }

  int nrctl(const std::vector<std::string>& args, const std::string& input = "") {
    Process p(kNrctl, args, dir, env(), input);
    const int status = p.wait(60000);
    lastOut = p.out();
    return status;
  }

  std::vector<LoggedRequest> requests() const { return readRequestLog(dir + "/requests.jsonl"); }
  void clearRequestLog() { std::ofstream(dir + "/requests.jsonl", std::ios::trunc); }
  // Waits until the log holds a request of this kind.
  bool waitForRequest(const std::string& kind) const {
    for (int i = 0; i < 1000; ++i) {
      for (const LoggedRequest& r : requests())
        if (r.kind == kind) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Settings and cache as the daemon left them (read in this process).
  static QuorvelSettingMgr& settings() { return *QuorvelSettingMgr::getSettingMgrInstance(); }
  static void setText(int category, const std::string& key, const std::string& text) {
    ASSERT_EQ(0, settings().setString(category, key, MString::toWide(text)));
  }
  static void setInt(const std::string& key, int v) { ASSERT_EQ(0, settings().setInt(1, key, v)); }
  static void setBool(int category, const std::string& key, bool v) {
    ASSERT_EQ(0, settings().setBoolean(category, key, v));
  }
  static void setBool(const std::string& key, bool v) { setBool(1, key, v); }
  static std::string text(int category, const std::string& key) {
    std::wstring w;
    if (settings().getString(category, key, w) != 0) return "<unset>";
    std::string out;
    for (wchar_t c : w) out.push_back(static_cast<char>(c));
    return out;
  }
  static std::string text(const std::string& key) { return text(1, key); }
  static int number(const std::string& key) {
    int v = -12345;
    (void)settings().getInt(1, key, v);  // untouched (-12345) when missing
    return v;
  }
  static NR_ContentCache& cache() { return *NR_ContentCache::getInstance(); }
  // The channel ids of the content-cache container, in order.
  static std::vector<qvTypes::ID> containerChannels() {
    Container c;
    EXPECT_EQ(0, cache().get("container1", c));
    return c.getChannelIds();
  }
  static std::vector<qvTypes::ID> channelItems(const std::string& id) {
    Channel c;
    EXPECT_EQ(0, cache().get(id, c)) << id;
    return c.getItemIds();
  }

  PrivateBus bus;
  EventRecorder recorder;
  std::string dir, home, root, lastOut, daemonOutput;
  int port = 0;
  // Set before the programs start: more variables for them.
  std::map<std::string, std::string> extraEnv;
  std::unique_ptr<Process> server;
  std::unique_ptr<Process> daemon;

 private:
  std::string mProgram;
  const char* mTempName;
};

}  // namespace qvtest
