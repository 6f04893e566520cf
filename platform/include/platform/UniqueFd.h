// A file descriptor owned from the line that opens it: closed when the
// owner goes, handed on by move. The one owner of a descriptor in the
// whole tree (library, daemons and tools alike).
//
// Threads: one owner at a time; get() may be read by any thread while the
// owner keeps it open.
#pragma once

#include <unistd.h>

namespace qvfd {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes fd, which may be -1 (a failed open): then valid() is false.
  explicit UniqueFd(int fd) : mFd(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : mFd(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return mFd; }
  bool valid() const { return mFd >= 0; }
  // Gives the descriptor up without closing it; the caller owns it.
  [[nodiscard]] int release() {
    const int fd = mFd;
    mFd = -1;
    return fd;
  }
  // Closes the descriptor held (a close error has nothing left to undo) and
  // takes fd.
  void reset(int fd = -1) {
    if (mFd >= 0) (void)::close(mFd);
    mFd = fd;
  }

 private:
  int mFd = -1;
};

}  // namespace qvfd
