/*
 * Gives the current time in seconds: a clock function set for tests is used if present, else the
 * system clock.
 */
#include "TimeValue.h"

#include <atomic>
#include <ctime>

namespace xmlparser {

namespace {
// Null selects the system clock; it is atomic so now() reads it safely from any thread.
std::atomic<TimeValue::Clock> gClock{nullptr};
}  // namespace

TimeValue::TimeValue() : mSeconds(now()) {}

long TimeValue::now() {
  Clock clock = gClock.load();
  if (clock != nullptr) return clock();
  return static_cast<long>(std::time(nullptr));
}

void TimeValue::setClockForTesting(Clock clock) { gClock.store(clock); }

}  // namespace xmlparser
