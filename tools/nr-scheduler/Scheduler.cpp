/*
 * Decides when each protocol version gets its next update or retry, from what the bus reports and
 * from what the scheduler posts itself. Bus events come in through onRequest, onRunning,
 * onTtlUpdate and onResponse, which keep State::pending as the list of requests not yet answered.
 * A response moves its request's outcome into the version's VersionState: interval, due time and
 * retry count. tick runs after each batch of events; it expires stale requests and, while none is
 * pending, posts the earliest due version through the Poster. Every change sets mDirty, and
 * takeDirty hands that flag to the caller once so it knows to save.
 */
#include "Scheduler.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "framework/Protocol.h"
#include "platform/Log.h"

using framework::CANCELLED;
using framework::FAILED;
using framework::SUCCESS;
using framework::WRONG_VERSION;

namespace nrsched {

namespace {

// Pending::announcedMs of an announcement of "no further update" (-1 means
// nothing was announced).
constexpr int64_t kNever = -2;

// Any code not listed here yields "unknown", so a log line always gets a name.
const char* resultName(int code) {
  switch (code) {
    case SUCCESS: return "SUCCESS";
    case FAILED: return "FAILED";
    case CANCELLED: return "CANCELLED";
    case WRONG_VERSION: return "WRONG_VERSION";
    default: return "unknown";
  }
}

}  // namespace

int64_t retryWaitMs(const Config& config, int attempt, double jitter01) {
  const int64_t base = config.retryIncMs > 0 ? config.retryIncMs : 1;
  const int64_t n = attempt < 1 ? 1 : attempt;
  int64_t wait = base;
  if (config.retryWaitAlgo == 1) {
    wait = base > INT64_MAX / n ? INT64_MAX : base * n;
  } else if (config.retryWaitAlgo == 2) {
    // The shift stops at 62, and the check below keeps base << shift within int64_t.
    const int64_t shift = std::min<int64_t>(n - 1, 62);
    wait = base > (INT64_MAX >> shift) ? INT64_MAX : base << shift;
  }
  if (config.maxRetryWaitMs > 0) wait = std::min(wait, config.maxRetryWaitMs);
  // Jitter outside [0, 1) is clamped, so just under 20% at most is taken off and the wait stays at
  // least 1.
  const double j = jitter01 < 0 ? 0 : (jitter01 >= 1 ? 0.999999 : jitter01);
  wait -= static_cast<int64_t>(static_cast<double>(wait) * 0.2 * j);
  return std::max<int64_t>(wait, 1);
}

// The return after the switch covers a value outside the enum; the same holds for retryStateName.
const char* pendingKindName(Pending::Kind k) {
  switch (k) {
    case Pending::UPDATE: return "update";
    case Pending::RETRY: return "retry";
    case Pending::MESSAGE: return "message";
  }
  return "update";
}

const char* retryStateName(RetryState s) {
  switch (s) {
    case RetryState::NONE: return "none";
    case RetryState::RETRYING: return "retrying";
    case RetryState::EXHAUSTED: return "exhausted";
    case RetryState::POSTPONED: return "postponed";
    case RetryState::PARKED: return "parked";
  }
  return "none";
}

// This is the inverse of retryStateName. An unknown text returns false and leaves out as it was.
bool parseRetryState(const std::string& text, RetryState& out) {
  for (RetryState s : {RetryState::NONE, RetryState::RETRYING, RetryState::EXHAUSTED, RetryState::POSTPONED,
                       RetryState::PARKED}) {
    if (text == retryStateName(s)) {
      out = s;
      return true;
    }
  }
  return false;
}

Scheduler::Scheduler(Config config, State state, Poster& poster, std::function<double()> jitter)
    : mConfig(std::move(config)), mState(std::move(state)), mPoster(poster), mJitter(std::move(jitter)) {}

// Reports whether anything changed since the last call and clears the flag, so each change leads
// to one save.
bool Scheduler::takeDirty() {
  bool dirty = mDirty;
  mDirty = false;
  return dirty;
}

void Scheduler::start(int64_t nowMs) {
  // tick posts nothing until startupDelayMs after nowMs; while this lies ahead, tick returns it as
  // its next time.
  mNotBeforeMs = nowMs + mConfig.startupDelayMs;
  // Whatever the scheduler posted before it stopped has come back by now,
  // or never will.
  for (Pending& p : mState.pending) p.echoAwaited = false;
}

// Returns the entry for name, appending a fresh one and marking the state dirty when there is
// none. Because it may push_back, a later call that appends can invalidate a reference returned
// earlier.
VersionState& Scheduler::version(const std::string& name) {
  for (VersionState& v : mState.versions) {
    if (v.version == name) return v;
  }
  mState.versions.push_back(VersionState());
  mState.versions.back().version = name;
  mDirty = true;
  return mState.versions.back();
}

// Only versions listed in the configuration are posted by tick; the others still get their state
// kept from bus events.
bool Scheduler::scheduled(const std::string& name) const {
  return std::find(mConfig.versions.begin(), mConfig.versions.end(), name) != mConfig.versions.end();
}

// Converts announced seconds to rounded milliseconds on the scaled clock, not below 0, and capped
// at INT64_MAX/4 so that adding the result to a wall time cannot overflow. Example: 3600 s at
// scale 1 gives 3600000, and at scale 0.01 gives 36000.
int64_t Scheduler::scaled(long seconds) const {
  const double ms = static_cast<double>(seconds) * 1000.0 * mConfig.timeScale;
  if (ms >= static_cast<double>(INT64_MAX / 4)) return INT64_MAX / 4;
  return std::max<int64_t>(static_cast<int64_t>(std::llround(ms)), 0);
}

namespace {

// Whether p is a request of that kind, version and trigger. A service's
// CurrentRequest does not tell an update from a retry, so they count alike.
bool sameRequest(const Pending& p, bool message, const std::string& version, const std::string& trigger) {
  return (p.kind == Pending::MESSAGE) == message && p.version == version && p.trigger == trigger;
}

}  // namespace

// Matches the bus event of a request in one of three ways: as the echo of a request this scheduler
// posted, as a request already seen running through a service's CurrentRequest, or else as a new
// foreign request tracked from nowMs.
void Scheduler::onRequest(Pending::Kind kind, const std::string& name, const std::string& trigger, int64_t nowMs) {
  for (Pending& p : mState.pending) {
    // The kind must match exactly here, since the scheduler knows what it posted.
    if (p.own && p.echoAwaited && p.kind == kind && p.version == name && p.trigger == trigger) {
      p.echoAwaited = false;
      return;
    }
  }
  // The service's CurrentRequest came first (the event was slow).
  for (Pending& p : mState.pending) {
    if (!p.own && !p.eventSeen && sameRequest(p, kind == Pending::MESSAGE, name, trigger)) {
      p.eventSeen = true;
      // The event's kind replaces the UPDATE guessed in onRunning, which could not see a retry.
      if (p.kind != Pending::MESSAGE) p.kind = kind;
      mDirty = true;
      return;
    }
  }
  Pending p;
  p.kind = kind;
  p.version = name;
  p.trigger = trigger;
  p.sinceMs = nowMs;
  mState.pending.push_back(p);
  mDirty = true;
}

// Marks the first matching request not yet seen running. A service that starts a request no event
// announced, such as one sent by method call, gets a new foreign entry.
void Scheduler::onRunning(bool message, const std::string& name, const std::string& trigger, int64_t nowMs) {
  for (Pending& p : mState.pending) {
    if (!p.runSeen && sameRequest(p, message, name, trigger)) {
      p.runSeen = true;
      return;
    }
  }
  Pending p;
  p.kind = message ? Pending::MESSAGE : Pending::UPDATE;
  p.version = name;
  p.trigger = trigger;
  p.sinceMs = nowMs;
  // With eventSeen false, a later bus event for this request is matched in onRequest instead of
  // being added again.
  p.eventSeen = false;
  p.runSeen = true;
  mState.pending.push_back(p);
  mDirty = true;
}

// The announcement is only recorded on the request; applyAnnouncement moves it into the version's
// interval when the response arrives.
void Scheduler::onTtlUpdate(long seconds, int64_t nowMs) {
  if (mState.pending.empty()) {
    QV_LOG(QV_LOG_ERROR, "An interval of %ld seconds was announced outside any update the scheduler knows of; ignored",
           seconds);
    return;
  }
  // The oldest request not yet answered is the one running.
  Pending& p = mState.pending.front();
  p.announcedAtMs = nowMs;
  // Negative seconds mean that no further update comes; any other value is raised to
  // minIntervalMs. Example: 30 s at scale 1 with minIntervalMs 60000 gives 60000.
  p.announcedMs = seconds < 0 ? kNever : std::max(scaled(seconds), mConfig.minIntervalMs);
  mDirty = true;
}

void Scheduler::onResponse(int code, const std::string& trigger, const std::string& type, int64_t nowMs,
                           const std::string& version) {
  auto it = std::find_if(mState.pending.begin(), mState.pending.end(), [&](const Pending& p) {
    // An empty version matches any, so the first pending request with that trigger is taken.
    return p.trigger == trigger && (version.empty() || p.version == version);
  });
  if (it == mState.pending.end()) {
    QV_LOG(QV_LOG_TRACE, "A response (trigger %s, code %d) to no request the scheduler knows of; ignored",
           trigger.c_str(), code);
    return;
  }
  // The request is copied out before erase removes the element it points to.
  Pending p = *it;
  mState.pending.erase(it);
  // Any answer pushes the next post at least spacingMs ahead, on top of the startup delay.
  mNotBeforeMs = std::max(mNotBeforeMs, nowMs + mConfig.spacingMs);
  mDirty = true;
  answer(p, code, type, nowMs);
}

void Scheduler::applyAnnouncement(VersionState& v, const Pending& p) {
  // kNever clears the interval, so no regular update follows; -1 (nothing announced) keeps the
  // previous interval.
  if (p.announcedMs == kNever) {
    v.intervalMs = 0;
  } else if (p.announcedMs >= 0) {
    v.intervalMs = p.announcedMs;
  }
}

// A message only moves the due time, and for updates and retries the code picks the retry state. A
// foreign request that ended cancelled or failed leaves the retry state alone.
void Scheduler::answer(const Pending& p, int code, const std::string& type, int64_t nowMs) {
  VersionState& v = version(p.version);
  applyAnnouncement(v, p);
  if (p.kind == Pending::MESSAGE) {
    // A pushed message may have run an update; its code says only whether
    // the message was handled.
    if (p.announcedMs >= 0) v.dueMs = p.announcedAtMs + p.announcedMs;
    return;
  }
  v.lastResult = code;
  v.lastUpdateMs = nowMs;
  QV_LOG(QV_LOG_ERROR, "The update of %s (trigger %s) ended with %s", p.version.c_str(), p.trigger.c_str(),
         resultName(code));
  switch (code) {
    case SUCCESS:
      v.retries = 0;
      v.retryState = RetryState::NONE;
      v.dueIsRetry = false;
      // kNever and -1 are both negative, so a success without a usable announcement leaves nothing
      // due.
      v.dueMs = p.announcedMs >= 0 ? p.announcedAtMs + p.announcedMs : 0;
      break;
    case CANCELLED:
      if (p.own) {
        v.retryState = RetryState::POSTPONED;
        // A cancelled own request runs again after one retry increment, without counting as a
        // retry.
        v.dueMs = nowMs + std::max<int64_t>(mConfig.retryIncMs, 1);
      }
      break;
    case WRONG_VERSION:
      v.retries = 0;
      v.retryState = RetryState::PARKED;
      v.dueIsRetry = false;
      v.dueMs = 0;
      break;
    default:  // FAILED, and a code no engine sends
      if (p.own) failed(v, p, type, nowMs);
      break;
  }
}

// Each failure counts. With maxRetries 3, the first three failures schedule retries and the fourth
// exhausts them, which resets the count and falls back to the regular interval if there is one.
void Scheduler::failed(VersionState& v, const Pending& p, const std::string& type, int64_t nowMs) {
  // Any type other than "data" retries as content.
  v.retryType = type == "data" ? "data" : "content";
  ++v.retries;
  if (v.retries <= mConfig.maxRetries) {
    v.retryState = RetryState::RETRYING;
    v.dueIsRetry = true;
    v.dueMs = nowMs + retryWaitMs(mConfig, v.retries, mJitter());
    QV_LOG(QV_LOG_ERROR, "Retry %d of %d of %s in %lld ms", v.retries, mConfig.maxRetries, p.version.c_str(),
           static_cast<long long>(v.dueMs - nowMs));
  } else {
    v.retryState = RetryState::EXHAUSTED;
    v.retries = 0;
    v.dueIsRetry = false;
    v.dueMs = v.intervalMs > 0 ? nowMs + v.intervalMs : 0;
    QV_LOG(QV_LOG_ERROR, "The retries of %s are used up; %s", p.version.c_str(),
           v.dueMs != 0 ? "the regular interval applies" : "no further update is due");
  }
}

// This is the furthest ahead a due time may lie. tick clamps later due times to now plus this,
// which catches a wall clock that was set back.
int64_t Scheduler::longestWait() const {
  int64_t longest = std::max({mConfig.retryIncMs, mConfig.minIntervalMs, mConfig.startupDelayMs,
                              retryWaitMs(mConfig, std::max(mConfig.maxRetries, 1), 0)});
  for (const VersionState& v : mState.versions) longest = std::max(longest, v.intervalMs);
  return longest;
}

// Returns the wall time at which it wants to be called again, or -1 when nothing is due at all.
int64_t Scheduler::tick(int64_t nowMs, const std::function<bool()>& networkAllowed) {
  // Requests that were never answered (the service went away, or a newer
  // request pushed them out before they ran).
  for (auto it = mState.pending.begin(); it != mState.pending.end();) {
    // Requests older than updateTimeoutMs are dropped, and an own one counts as a failure of its
    // type so that it gets retried.
    if (nowMs - it->sinceMs < mConfig.updateTimeoutMs) {
      ++it;
      continue;
    }
    Pending p = *it;
    it = mState.pending.erase(it);
    mDirty = true;
    QV_LOG(QV_LOG_ERROR, "No answer to the %s request of %s (trigger %s) came in time",
           p.kind == Pending::MESSAGE ? "message" : "update", p.version.c_str(), p.trigger.c_str());
    if (p.own) failed(version(p.version), p, p.type, nowMs);
  }
  // Only one request is outstanding at a time. While any is pending nothing is posted, and the
  // next call is due when the oldest one can time out.
  if (!mState.pending.empty()) {
    int64_t next = INT64_MAX;
    for (const Pending& p : mState.pending) next = std::min(next, p.sinceMs + mConfig.updateTimeoutMs);
    return next;
  }

  const int64_t limit = nowMs + longestWait();
  VersionState* due = nullptr;
  int64_t nextDue = -1;
  for (VersionState& v : mState.versions) {
    if (v.dueMs > limit) {
      QV_LOG(QV_LOG_ERROR, "The next update of %s was further ahead than any interval; the clock must have gone back",
             v.version.c_str());
      v.dueMs = limit;
      mDirty = true;
    }
    // A due time of 0 or below means nothing is due, and unscheduled versions are skipped; the
    // earliest overdue version wins.
    if (v.dueMs <= 0 || !scheduled(v.version)) continue;
    if (v.dueMs <= nowMs) {
      if (due == nullptr || v.dueMs < due->dueMs) due = &v;
    } else if (nextDue < 0 || v.dueMs < nextDue) {
      nextDue = v.dueMs;
    }
  }
  if (due == nullptr) {
    // No version is due, so the network-wait marker recorded below is reset.
    if (mState.waitingForNetworkSinceMs != 0) {
      mState.waitingForNetworkSinceMs = 0;
      mDirty = true;
    }
    return nextDue;
  }
  // The startup delay and the spacing after the last answer hold back a due post.
  if (nowMs < mNotBeforeMs) return mNotBeforeMs;
  if (!networkAllowed()) {
    // The marker is set only on the first blocked call, so the log line and the save happen once
    // per wait.
    if (mState.waitingForNetworkSinceMs == 0) {
      QV_LOG(QV_LOG_ERROR, "The update of %s is due, but network access is not allowed; waiting", due->version.c_str());
      mState.waitingForNetworkSinceMs = nowMs;
      mDirty = true;
    }
    return nowMs + mConfig.networkPollMs;
  }
  if (mState.waitingForNetworkSinceMs != 0) {
    mState.waitingForNetworkSinceMs = 0;
    mDirty = true;
  }

  Pending p;
  p.kind = due->dueIsRetry ? Pending::RETRY : Pending::UPDATE;
  p.version = due->version;
  p.trigger = "ttl";
  p.type = due->retryType;
  p.sinceMs = nowMs;
  p.own = true;
  // The bus delivers this post back as an event, and echoAwaited makes onRequest take it up
  // instead of adding a second entry.
  p.echoAwaited = true;
  QV_LOG(QV_LOG_ERROR, "Posting the %s of %s", due->dueIsRetry ? "retry" : "update", due->version.c_str());
  const bool posted = due->dueIsRetry ? mPoster.postRetry(p.version, p.type, p.trigger)
                                      : mPoster.postUpdate(p.version, p.trigger);
  if (!posted) {
    // The bus is away; the update stays due.
    mNotBeforeMs = nowMs + mConfig.networkPollMs;
    return mNotBeforeMs;
  }
  // Only a successful post clears the due time; the request's timeout is then the next time to
  // look.
  due->dueMs = 0;
  mState.pending.push_back(p);
  mDirty = true;
  return nowMs + mConfig.updateTimeoutMs;
}

}  // namespace nrsched
