// The one logging facility of the system.
//
// Every message is formatted with printf rules and written, exactly as
// formatted and with no newline added, to the stream held by
// librunlog_to_module_ptr (standard output when that is null).
//
// Levels: a call names its level with one of the three below, never a bare
// number.
//   QV_LOG_ERROR (3)  errors and reports ("info"); always written
//   QV_LOG_TRACE (7)  lock waits and failures, settings traces; always written
//   QV_LOG_DEBUG (8)  debug; written only while the debug switch is on
// The debug switch is off unless the environment variable QUORVEL_DEBUG is
// "1" (read once, at the first debug message) or the setting
// QVCore.System.DebugLog (bool) is true when the settings store is opened.
// With it off, the output is exactly what it was before the switch existed.
//
// Under systemd, when that stream is the journal (its device and inode are
// the ones JOURNAL_STREAM names), each message becomes one journal record:
// it is written with its level as the syslog priority prefix ("<3>" for
// level 3, err; "<7>" for levels 7 and 8, debug), each further line of the
// message carries the same prefix, and a newline ends it. Elsewhere the text
// is written exactly as formatted. Each thread checks the stream once and
// keeps the answer while the stream, its descriptor and JOURNAL_STREAM stay
// the same; a stream re-pointed in place (freopen, dup2) is not noticed.
//
// Texts that tests or other programs match (misspellings included) are
// listed in docs/fixed-texts.md: change none of them by accident.
//
// Thread safety: QV_LOG may be called from any thread; each message is one
// vfprintf call, which stdio serialises. librunlog_to_module_ptr is meant to
// be set once at start-up, before other threads run. The debug switch may be
// set from any thread.
#pragma once

#include <cstdio>

extern "C" {
// The platform log library's stream. Null means standard output.
extern FILE* librunlog_to_module_ptr;
}

namespace qvlog {

constexpr int kError = 3;
constexpr int kTrace = 7;
constexpr int kDebug = 8;
// Levels up to this one are always written.
constexpr int kMaxWrittenLevel = kTrace;

// Writes fmt with its arguments when enabled(level).
void write(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// True when a message of this level would be written: up to
// kMaxWrittenLevel always, kDebug while the debug switch is on.
[[nodiscard]] bool enabled(int level);

// The settings store's half of the debug switch (QVCore.System.DebugLog),
// set each time the store is opened.
void setDebugSetting(bool on);
// Both halves off, and the environment read again at the next debug
// message (tests).
void resetDebugForTesting();

// True when stream is the journal stream that JOURNAL_STREAM names.
[[nodiscard]] bool isJournal(FILE* stream);

}  // namespace qvlog

#define QV_LOG_ERROR ::qvlog::kError
#define QV_LOG_TRACE ::qvlog::kTrace
#define QV_LOG_DEBUG ::qvlog::kDebug

// Every message starts with the fixed prefix, called with the source file's
// name and line.
#define QV_LOG(level, fmt, ...) \
  ::qvlog::write((level), "(%s:%d)[~~~~quorvel~~~~]" fmt, __FILE__, __LINE__, ##__VA_ARGS__)

// Bounds what a message shows of a payload it cannot vouch for (a body, a
// header block): at most kPayloadShownBytes bytes, each byte that is not
// printable ASCII (or a line end or tab) shown as ".", and when cut, the
// total size after it. A log line never carries more than that, at any
// level, whatever the server sends.
#include <cstddef>
#include <string>

namespace qvlog {
constexpr std::size_t kPayloadShownBytes = 400;
std::string payload(const char* data, std::size_t size);
inline std::string payload(const std::string& bytes) { return payload(bytes.data(), bytes.size()); }
}  // namespace qvlog

// Writes one short trace line to standard output (the framework's progress
// trace). withNewline=false writes the text alone. Flushed at once, so a
// reader of a pipe sees it in order with the events.
namespace qvlog {
void trace(const char* text, bool withNewline = true);
}
