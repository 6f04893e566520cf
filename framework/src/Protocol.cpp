/*
 * Defines the event topics and property keys the services share, and the ProtocolRequest that
 * carries one update through an engine. A request's state is read and written under its own mutex,
 * so it can be cancelled from another thread. Each change of status or type publishes a
 * reportstatus event with status, type and, once set, protocol version, then tells the observer if
 * there is one. sendTtlUpdate publishes the next-update delay and hands it to the single observer
 * registered through setTtlObserver.
 */
#include "framework/Protocol.h"

#include <cstdint>
#include <mutex>

#include "platform/Facade.h"
#include "platform/Log.h"
#include "platform/QV_Event.h"

namespace framework {

const char* const PROTOCOL_TOPIC_UPDATE = "/kestrova/quorvel/newsreader/protocol/update";
const char* const PROTOCOL_TOPIC_MESSAGE = "/kestrova/quorvel/newsreader/protocol/message";
const char* const PROTOCOL_TOPIC_RETRY = "/kestrova/quorvel/newsreader/protocol/retry";
const char* const PROTOCOL_TOPIC_CANCEL = "/kestrova/quorvel/newsreader/protocol/cancel";
const char* const PROTOCOL_TOPIC_SHUTDOWN = "/kestrova/quorvel/newsreader/protocol/shutdown";
const char* const PROTOCOL_TOPIC_STARTUP = "/kestrova/quorvel/newsreader/protocol/startup";
const char* const PROTOCOL_TOPIC_REPORTSTATUS = "/kestrova/quorvel/newsreader/protocol/reportstatus";
const char* const PROTOCOL_TOPIC_RESPONSE = "/kestrova/quorvel/newsreader/protocol/response";
const char* const PROTOCOL_TOPIC_TTLUPDATE = "/kestrova/quorvel/newsreader/protocol/ttlupdate";

const char* const PROPERTY_PROTOCOL_VERSION = "protocolversion";
const char* const PROPERTY_TRIGGER = "trigger";
const char* const PROPERTY_TYPE = "type";
const char* const PROPERTY_STATUS = "status";
const char* const PROPERTY_CONTENT_TYPE = "content-type";
const char* const PUSH_MESSAGE_TEXT = "push_message";

namespace {

struct TriggerText {
  ProtocolRequest::Trigger trigger;
  const char* text;
};

// In the order in which incoming texts are compared.
const TriggerText kTriggerTexts[] = {
    {ProtocolRequest::MANUAL, "man"},       {ProtocolRequest::SIM, "sim"},
    {ProtocolRequest::MASTER_RESET, "mr"},  {ProtocolRequest::MASTER_CLEAR, "mc"},
    {ProtocolRequest::TTL, "ttl"},          {ProtocolRequest::SERVER, "svr"},
    {ProtocolRequest::SERVER_PUSH, "ds"},
};

}  // namespace

ProtocolRequest::ProtocolRequest(Trigger t)
    : mTrigger(t), mState(REQUEST_NEW), mType(CONTENT), mStatus(CONNECTING) {}

ProtocolRequest::ProtocolRequest(Trigger t, const Parameters& params)
    : mTrigger(t), mParameters(params), mState(REQUEST_NEW), mType(CONTENT), mStatus(CONNECTING) {}

ProtocolRequest::~ProtocolRequest() {
  // The log shows the low 32 bits of the address as a signed decimal.
  QV_LOG(QV_LOG_ERROR, "Protocol Request with address, %d, is being deleted.",
         static_cast<int>(static_cast<int32_t>(reinterpret_cast<intptr_t>(this))));
}

int ProtocolRequest::getState() {
  std::lock_guard<std::mutex> guard(mStateMutex);
  return mState;
}

// The debug line reads the old state through getState, which takes the mutex itself, so it must
// run before this function takes it; std::mutex is not recursive.
void ProtocolRequest::setState(int state) {
  if (qvlog::enabled(qvlog::kDebug)) {
    QV_LOG(QV_LOG_DEBUG, "Starting.  Current state=%d, New state=%d", getState(), state);
  }
  std::lock_guard<std::mutex> guard(mStateMutex);
  mState = state;
}

void ProtocolRequest::cancelRequest() {
  std::lock_guard<std::mutex> guard(mStateMutex);
  mState = REQUEST_CANCELLED;
}

// Each of these publishes a status event at once, so setting both status and type sends two
// events.
void ProtocolRequest::setStatus(DownloadStatus status) {
  mStatus = status;
  sendStatusEvent();
}

void ProtocolRequest::setType(RequestType type) {
  mType = type;
  sendStatusEvent();
}

// Every status other than connecting and downloading is reported as complete.
std::string ProtocolRequest::statusString() const {
  switch (mStatus) {
    case CONNECTING:
      return "connecting";
    case DOWNLOADING:
      return "downloading";
    default:
      return "complete";
  }
}

std::string ProtocolRequest::typeString() const { return mType == DATA ? "data" : "content"; }

// The first match in kTriggerTexts wins; any text not in it, the empty text included, becomes TTL.
ProtocolRequest::Trigger ProtocolRequest::triggerFromString(const std::string& text) {
  for (const TriggerText& entry : kTriggerTexts) {
    if (text == entry.text) return entry.trigger;
  }
  return TTL;
}

// A trigger with no entry is written as "ttl", matching triggerFromString's fallback, so the round
// trip of an unknown text yields "ttl" rather than the text.
std::string ProtocolRequest::triggerToString(Trigger trigger) {
  for (const TriggerText& entry : kTriggerTexts) {
    if (trigger == entry.trigger) return entry.text;
  }
  return "ttl";
}

void ProtocolRequest::sendStatusEvent() {
  const std::string status = statusString();
  const std::string type = typeString();

  QV_Event event(PROTOCOL_TOPIC_REPORTSTATUS, 0);
  PtrRef<QV_PropertyMap> properties = makePtrRef<QV_PropertyMap>();
  (*properties)[PROPERTY_STATUS] = status;
  (*properties)[PROPERTY_TYPE] = type;
  // Without a version set, the event has no protocolversion key at all rather than an empty one.
  if (!mProtocolVersion.empty()) (*properties)[PROPERTY_PROTOCOL_VERSION] = mProtocolVersion;
  event.mProperties = properties;
  QV_EventAndStatusFacade::instance()->publishEvent(event, nullptr);

  const std::string line = "Send Status Event, status:" + status + ";type:" + type;
  qvlog::trace(line.c_str());
  QV_LOG(QV_LOG_ERROR, "%s", line.c_str());
  // The observer runs on the calling thread, after the event has been published.
  if (mObserver != nullptr) mObserver->onRequestStatus(*this);
}

namespace {
// There is one process-wide observer: setting another replaces it, and null clears it.
std::mutex gTtlObserverLock;
void (*gTtlObserver)(void*, int) = nullptr;
void* gTtlObserverContext = nullptr;
}  // namespace

void setTtlObserver(void (*observer)(void* context, int ttl), void* context) {
  std::lock_guard<std::mutex> guard(gTtlObserverLock);
  gTtlObserver = observer;
  gTtlObserverContext = context;
}

void sendTtlUpdate(int ttl) {
  // The event carries the TTL as its value.
  QV_Event event(PROTOCOL_TOPIC_TTLUPDATE, ttl);
  QV_EventAndStatusFacade::instance()->publishEvent(event, nullptr);
  void (*observer)(void*, int);
  void* context;
  {
    std::lock_guard<std::mutex> guard(gTtlObserverLock);
    observer = gTtlObserver;
    context = gTtlObserverContext;
  }
  // The observer and its context are copied under the lock and called after it is released, so the
  // observer may take locks or call setTtlObserver without deadlock.
  if (observer != nullptr) observer(context, ttl);
}

// Each CR and each LF becomes one space, so the length is unchanged: "a\r\nb" becomes "a  b".
std::string replaceLineBreaks(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

}  // namespace framework
