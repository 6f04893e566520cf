// The one log capture of the tests: while it lives, the log goes to a
// temporary file instead of standard output; the stream before it is put
// back when it goes (so captures nest).
//
// Threads: text(), contains() and count() move the file position and are
// for the test's thread once the writers are quiet; written() reads with
// pread and may be called while another thread logs (every log line is
// flushed as it is written).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/Log.h"

class LogCapture {
 public:
  LogCapture() : mSaved(librunlog_to_module_ptr), mFile(std::tmpfile()) {
    if (mFile != nullptr) librunlog_to_module_ptr = mFile;
  }
  ~LogCapture() {
    librunlog_to_module_ptr = mSaved;
    if (mFile != nullptr) std::fclose(mFile);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() {
    std::string out;
    if (mFile == nullptr) return out;
    std::fflush(mFile);
    long end = std::ftell(mFile);
    std::rewind(mFile);
    out.resize(end > 0 ? static_cast<size_t>(end) : 0);
    size_t n = std::fread(&out[0], 1, out.size(), mFile);
    out.resize(n);
    std::fseek(mFile, 0, SEEK_END);
    return out;
  }
  bool contains(const std::string& needle) { return text().find(needle) != std::string::npos; }
  size_t count(const std::string& needle) {
    std::string all = text();
    size_t n = 0;
    for (size_t pos = all.find(needle); pos != std::string::npos; pos = all.find(needle, pos + 1)) ++n;
    return n;
  }
  // The text logged so far, without moving the stream's position.
  std::string written() const {
    std::string out;
    if (mFile == nullptr) return out;
    const int fd = ::fileno(mFile);
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size <= 0) return out;
    out.resize(static_cast<size_t>(st.st_size));
    const ssize_t n = ::pread(fd, &out[0], out.size(), 0);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }

 private:
  FILE* mSaved;
  FILE* mFile;
};
