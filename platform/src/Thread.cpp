/*
 * A counting semaphore built on a mutex and condition variable, and a sleep whose length is scaled
 * by a factor read once from the QUORVEL_SLEEP_SCALE environment variable, falling back to 1.0
 * when it is unset, unparsable, negative or not finite.
 */
#include "platform/Thread.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdlib>
#include <thread>

// A negative start count is clamped to zero.
Semaphore::Semaphore(int initialCount) : mCount(initialCount < 0 ? 0 : initialCount) {}

// A negative timeout waits without limit; the predicate absorbs spurious wakeups, so a count is
// taken only when one is there.
bool Semaphore::wait(long timeoutMillis) {
  std::unique_lock<std::mutex> guard(mLock);
  if (timeoutMillis < 0) {
    mCond.wait(guard, [this] { return mCount > 0; });
  } else if (!mCond.wait_for(guard, std::chrono::milliseconds(timeoutMillis), [this] { return mCount > 0; })) {
    return false;
  }
  --mCount;
  return true;
}

void Semaphore::notify() {
  {
    std::lock_guard<std::mutex> guard(mLock);
    ++mCount;
  }
  mCond.notify_one();
}

namespace Thread {

double sleepScale() {
  static const double scale = [] {
    const char* text = std::getenv("QUORVEL_SLEEP_SCALE");
    if (text == nullptr || *text == '\0') return 1.0;
    char* end = nullptr;
    double v = std::strtod(text, &end);
    if (end == text || !std::isfinite(v) || v < 0) return 1.0;
    return v;
  }();
  return scale;
}

void sleep(long millis) {
  if (millis <= 0) return;
  double scaled = static_cast<double>(millis) * sleepScale();
  // Microseconds keep the fraction: with a scale of 0.5, sleep(3) waits 1500 µs.
  std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long long>(scaled * 1000.0)));
}

}  // namespace Thread
