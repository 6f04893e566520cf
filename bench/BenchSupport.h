// What the benchmarks share: the large generated documents (an FLP 1.x sync
// package and an FLP 2.0 content-update answer), the floor they are
// measured against (xmllint and one SQLite transaction), a child process
// with its resource readings from /proc, and a main() that can also write
// a benchmark's document to a file.
//
// Threads: the benchmark's thread.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/Log.h"

extern char** environ;

namespace qvbench {

// printf onto the end of out.
inline void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
inline void appendf(std::string& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (n > 0) {
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(n) + 1);
    std::vsnprintf(&out[at], static_cast<std::size_t>(n) + 1, format, again);
    out.resize(at + static_cast<std::size_t>(n));
  }
  va_end(again);
}

// A large FLP 1.x sync package: feeds x entries, each entry with title,
// summary, link, two contents (one by id, one by URL), issued, activation
// and expiration. 200 x 100 gives about 11 MB. Deterministic: the same
// arguments give the same bytes.
inline std::string largeSyncPkg(int feeds, int entriesPerFeed) {
  std::string out;
  out.reserve(static_cast<size_t>(feeds) * entriesPerFeed * 600 + 4096);
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<sync-pkg>\n<meta>\n";
  out += "<global-meta anchor=\"bench-anchor\" ttl=\"3600000\" server-time=\"1767225600000\"/>\n";
  out += "<generator url=\"http://flp.example/server\" version=\"1.6\"/>\n";
  for (int f = 0; f < feeds; ++f) {
    appendf(out,
            "<feed-meta ctxt-id=\"f%03d\" anchor=\"f%03d-a1\" target=\"idle\" order=\"%d\" feed-name=\"Feed %d\"/>\n",
            f, f, f + 1, f);
  }
  out += "</meta>\n";
  for (int f = 0; f < feeds; ++f) {
    appendf(out,
            "<feed ctxt-id=\"f%03d\" version=\"1\" template-id=\"tpl-channel\" entry-type=\"cs\" "
            "entry-template-id=\"tpl-entry\" entry-template-href=\"http://flp.example/tpl/entry.xml\">\n"
            "<title>Feed %d</title>\n<summary>The stories of feed %d.</summary>\n"
            "<link rel=\"alternate\" type=\"text/html\" href=\"http://news.example/f%03d/\"/>\n",
            f, f, f, f);
    for (int e = 0; e < entriesPerFeed; ++e) {
      appendf(out,
              "<entry ctxt-id=\"f%03d-e%03d\" entry-type=\"%s\" order=\"%d\">\n"
              "<title>Feed %d, story %d: markets move and the weather turns</title>\n"
              "<summary>Summary of story %d in feed %d, long enough to look like the teaser line a "
              "reader sees on the idle screen.</summary>\n"
              "<link rel=\"alternate\" type=\"text/html\" href=\"http://news.example/f%03d/e%03d\"/>\n"
              "<content type=\"image/jpeg\" name=\"image\" ctxt-id=\"img-f%03d-e%03d\"/>\n"
              "<content type=\"image/gif\" name=\"icon\" ctxt-id=\"icon-f%03d\" "
              "href=\"http://flp.example/assets/icon-f%03d.gif\"/>\n"
              "<issued>1767225000000</issued>\n"
              "<activation type=\"rel\">0</activation><expiration>1767312000000</expiration>\n"
              "</entry>\n",
              f, e, e % 10 == 0 ? "csio" : "cs", e + 1, f, e, e, f, f, e, f, e, f, f);
    }
    out += "</feed>\n";
  }
  out += "</sync-pkg>\n";
  return out;
}

// A large FLP 2.0 content-update answer: channels x items, each item with a
// lifespan, title, summary, launch URL and display count, and no asset
// references (the asset phase stays empty). 100 x 100 gives about 7 MB and
// 10,100 objects, 400 x 100 about 27 MB. Deterministic: the same arguments
// give the same bytes.
inline std::string largeAnswer(int channels, int itemsPerChannel) {
  std::string out;
  out.reserve(static_cast<size_t>(channels) * itemsPerChannel * 680 + 4096);
  out +=
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dcd version=\"0.8\">\n"
      "<content-update-response tid=\"1\">\n<result code=\"200\" description=\"OK\"/>\n"
      "<application id=\"x-oma-kestrova:quorvel.ua\" name=\"NewsReader\" sync-anchor=\"bench-next\" "
      "update-ttl=\"3600\" absent-mode=\"remove\">\n";
  for (int c = 0; c < channels; ++c) {
    appendf(out,
            "<content-set id=\"ch%03d\" name=\"feed\" sync-anchor=\"ch%03d-a1\" container=\"container1\" "
            "absent-mode=\"remove\" order=\"%d\">\n"
            "<content name=\"title\">Channel %d</content>\n"
            "<content name=\"summary\">The stories of channel %d, refreshed every hour.</content>\n"
            "<content name=\"layout\">cs</content>\n"
            "<content name=\"template\" content-id=\"default\"/>\n",
            c, c, c + 1, c, c);
    for (int i = 0; i < itemsPerChannel; ++i) {
      appendf(out,
              "<content-set id=\"ch%03d-it%03d\" name=\"item\" priority=\"%d\" display-timer=\"10\">\n"
              "<lifespan><activation>2026-01-01T08:00:00+01:00</activation>"
              "<expiration>2099-01-08T08:00:00Z</expiration></lifespan>\n"
              "<content name=\"title\">Channel %d, story %d: council approves the harbour plan after a "
              "long night of debate</content>\n"
              "<content name=\"summary\">Story %d of channel %d. The vote was close, the public gallery "
              "was full and the mayor spoke for twenty minutes; work on the quay starts in "
              "spring.</content>\n"
              "<content name=\"launchurl\">http://news.example/channels/ch%03d/stories/story-%03d.html</content>\n"
              "<content name=\"displaycount\">%d</content>\n"
              "</content-set>\n",
              c, i, i % 10 == 0 ? 0 : 1000, c, i, i, c, c, i, 1 + i % 5);
    }
    out += "</content-set>\n";
  }
  out += "</application>\n</content-update-response>\n</dcd>\n";
  return out;
}

// The process's log goes nowhere (the stores log every write).
inline void silenceLog() {
  static FILE* sink = std::fopen("/dev/null", "w");
  librunlog_to_module_ptr = sink;
}

inline double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// A shell command's wall time in ms.
inline double timeCommand(const std::string& command) {
  const auto t0 = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return msSince(t0);
}
inline double timeXmllint(const std::string& file) { return timeCommand("xmllint --stream --noout '" + file + "'"); }

// The rows of the SQLite floor, shaped like the content cache's: an id,
// the title and summary texts, and a JSON text of the other fields.
struct FloorRows {
  int count;
  const char* title;
  const char* summary;
  std::size_t fieldsBytes;
  std::function<std::string(int)> id;
};

// Rows the size of an FLP 1.x channel or entry in the cache.
inline FloorRows flp1xFloorRows(int count) {
  return {count, "Feed 12, story 34: markets move and the weather turns",
          "Summary of story 34 in feed 12, long enough to look like a teaser line.", 300,
          [](int i) { return "row-" + std::to_string(i); }};
}

// Rows the size of an FLP 2.0 channel or item in the cache, numbered as
// channels of itemsPerChannel items.
inline FloorRows flp2FloorRows(int count, int itemsPerChannel) {
  return {count, "Channel 12, story 34: council approves the harbour plan after a long night of debate",
          "Story 34 of channel 12. The vote was close, the public gallery was full and the mayor "
          "spoke for twenty minutes; work on the quay starts in spring.",
          420, [itemsPerChannel](int i) {
            return "ch" + std::to_string(i / (itemsPerChannel + 1)) + "-it" + std::to_string(i);
          }};
}

// count rows inserted into a fresh database at dbPath in one transaction,
// with the store's settings (WAL, synchronous=FULL): the time in ms.
inline double timeSqliteRows(const std::string& dbPath, const FloorRows& rows) {
  sqlite3* raw = nullptr;
  sqlite3_open(dbPath.c_str(), &raw);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, &sqlite3_close);
  sqlite3_exec(raw,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
               "CREATE TABLE rows (id TEXT PRIMARY KEY, title TEXT, summary TEXT, fields TEXT, saved_at INTEGER)",
               nullptr, nullptr, nullptr);
  const std::string fields(rows.fieldsBytes, 'f');
  const auto t0 = std::chrono::steady_clock::now();
  sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(raw, "INSERT INTO rows VALUES (?1, ?2, ?3, ?4, ?5)", -1, &s, nullptr);
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(s, &sqlite3_finalize);
  for (int i = 0; i < rows.count; ++i) {
    const std::string id = rows.id(i);
    sqlite3_bind_text(s, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, rows.title, -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 3, rows.summary, -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 4, fields.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(s, 5, 1767225600);
    sqlite3_step(s);
    sqlite3_reset(s);
  }
  sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
  return msSince(t0);
}

// Each part of a floor, the best of three runs (the parts take turns), so
// that a busy moment of the machine does not lower the bar. A part is run
// with the number of the run.
inline void bestOfThree(const std::vector<std::pair<double*, std::function<double(int)>>>& parts) {
  for (const auto& part : parts) *part.first = 1e12;
  for (int run = 0; run < 3; ++run)
    for (const auto& part : parts) *part.first = std::min(*part.first, part.second(run));
}

// A field of /proc/<pid>/status ("VmHWM:", "VmRSS:") in kB, 0 when unreadable.
inline long statusKb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t length = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, length, field) == 0) return std::atol(line.c_str() + length);
  }
  return 0;
}

// User and system CPU time of a process so far, in ms (0 when unreadable).
inline double cpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  // After the command name: state is field 3, utime 14 and stime 15.
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int n = 3; n <= 15 && rest >> field; ++n) {
    if (n >= 14) ticks += std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(ticks) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// What a daemon spent on the timed work of the iterations: wall and CPU
// time summed, and the largest rise of its peak resident memory over its
// reading before the work (with that reading).
struct DaemonCost {
  double wallMs = 0;
  double cpuMs = 0;
  long idleKb = 0;
  long peakOverIdleKb = 0;

  void add(double wall, double cpu, long idle, long peak) {
    wallMs += wall;
    cpuMs += cpu;
    if (peak - idle > peakOverIdleKb) {
      peakOverIdleKb = peak - idle;
      idleKb = idle;
    }
  }
};

// A child process with its own environment, standard input from
// /dev/null, and standard output and error in files. It ends with the
// benchmark, also when the benchmark dies.
class Child {
 public:
  // extraEnv: "NAME=value" entries in place of any of the same name in the
  // parent's environment.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, const std::string& outPath,
        const std::string& errPath) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('=') + 1);
      bool replaced = false;
      for (const std::string& x : extraEnv) replaced = replaced || x.compare(0, name.size(), name) == 0;
      if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> cargv;
    for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    std::vector<char*> cenv;
    for (const std::string& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls.
    mPid = ::fork();
    if (mPid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || out < 0 || err < 0) ::_exit(126);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
  }
  // Standard error in outPath + ".err".
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, const std::string& outPath)
      : Child(argv, extraEnv, outPath, outPath + ".err") {}
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return mPid; }
  // Peak resident memory in kB (VmHWM), 0 when unknown.
  long peakRssKb() const { return statusKb(mPid, "VmHWM:"); }
  long rssKb() const { return statusKb(mPid, "VmRSS:"); }
  // User and system CPU time so far, in milliseconds.
  double cpuMs() const { return qvbench::cpuMs(mPid); }
  // Waits for the child's end: its exit status, -1 when it was signalled.
  int wait() {
    if (mPid <= 0) return -1;
    int status = 0;
    ::waitpid(mPid, &status, 0);
    mPid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Sends the signal and waits for the child's end.
  void stop(int signal = SIGTERM) {
    if (mPid <= 0) return;
    ::kill(mPid, signal);
    wait();
  }

 private:
  pid_t mPid = -1;
};

// A temporary directory, removed with everything in it when it goes.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    char* made = mkdtemp(&pattern[0]);
    mPath = made != nullptr ? made : "/tmp";
  }
  ~TempDir() {
    std::error_code ignored;
    if (mPath != "/tmp") std::filesystem::remove_all(mPath, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return mPath; }

 private:
  std::string mPath;
};

// The benchmarks' main: "--<option>=FILE" or "--<option>=FILE,SIZE" writes
// document(SIZE) (SIZE defaultSize when not given) to FILE and exits;
// without it the benchmarks run.
inline int benchmarkMain(int argc, char** argv, const std::string& option, int defaultSize,
                         const std::function<std::string(int)>& document) {
  const std::string prefix = "--" + option + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
      std::string path = argv[i] + prefix.size();
      int size = defaultSize;
      const std::string::size_type comma = path.find(',');
      if (comma != std::string::npos) {
        size = std::atoi(path.c_str() + comma + 1);
        path.resize(comma);
      }
      std::ofstream out(path, std::ios::binary);
      out << document(size);
      return out ? 0 : 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace qvbench
