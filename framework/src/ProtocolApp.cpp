/*
 * Connects events and bus calls to a protocol engine. On the event thread, onEvent converts each
 * event and dispatches it by topic. After the version and the required properties are checked, it
 * builds a request or message and posts it into the one-item slot, cancelling whatever item is
 * running; bus method calls reach the same submit functions. On the main thread, run takes each
 * posted item out of the slot and runs it. A fresh engine is made for the item's version, its
 * answer is published as a response event, and the bus properties are updated and announced around
 * it.
 */
#include "framework/ProtocolApp.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include "platform/ContentCache.h"
#include "platform/Facade.h"
#include "platform/Log.h"

namespace framework {

// A posted update. The item owns its request until it runs, then hands it
// to handleUpdate; an item dropped from the slot before it ran frees it.
class UpdateWork : public IHandler {
 public:
  UpdateWork(ProtocolApp* app, std::unique_ptr<ProtocolRequest> request) : mApp(app), mRequest(std::move(request)) {}
  void handle() override {
    // A second call finds mRequest empty and does nothing.
    if (mRequest) mApp->handleUpdate(std::move(mRequest));
  }

 private:
  ProtocolApp* mApp;
  std::unique_ptr<ProtocolRequest> mRequest;
};

// A posted pushed message, owned the same way as UpdateWork's request.
class MessageWork : public IHandler {
 public:
  MessageWork(ProtocolApp* app, std::unique_ptr<PushMessage> message) : mApp(app), mMessage(std::move(message)) {}
  void handle() override {
    if (mMessage) mApp->handlePushMessage(std::move(mMessage));
  }

 private:
  ProtocolApp* mApp;
  std::unique_ptr<PushMessage> mMessage;
};

namespace {

// Decimal value with leading blanks skipped, stopping at the first character
// that is not part of the number; 0 when there is none. Out-of-range texts
// are clamped to the 32-bit range.
int32_t parseEventValue(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  // Examples: "  42px" gives 42, "abc" gives 0, "-5000000000" gives INT32_MIN.
  long long v = std::strtoll(begin, &end, 10);
  // end equals begin when no digits were read, which is how strtoll reports that there is no
  // number.
  if (end == begin) return 0;
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

}  // namespace

const char* const SERVICE_INTERFACE = "com.kestrova.Quorvel.Service1";

ProtocolApp::ProtocolApp(ProtocolFactory* factory) : mFactory(factory), mWorkSignal(1) {}

ProtocolApp::~ProtocolApp() {
  // Only an exported app registered itself as the TTL observer; clearing it first stops
  // sendTtlUpdate from calling onTtl on a destroyed app.
  if (mExported.load()) setTtlObserver(nullptr, nullptr);
  // The engine is destroyed under its lock, so a cancel still running on the event thread finishes
  // before the engine is freed.
  std::lock_guard<std::mutex> engineGuard(mEngineLock);
  mProtocol.reset();
}

bool ProtocolApp::init(std::string& error) {
  QV_LOG(QV_LOG_ERROR, "Sync contentcache");
  // With no cache instance the service starts without syncing or housekeeping.
  NR_ContentCache* cache = NR_ContentCache::getInstance();
  if (cache != nullptr) {
    // Each logs its own failure; a daemon without a usable cache still
    // answers every request (with the failure), so it starts all the same.
    (void)cache->sync();
    (void)cache->housekeep();
  }

  qvlog::trace("initEvents");
  const char* const topics[] = {PROTOCOL_TOPIC_UPDATE, PROTOCOL_TOPIC_MESSAGE, PROTOCOL_TOPIC_RETRY,
                                PROTOCOL_TOPIC_CANCEL, PROTOCOL_TOPIC_SHUTDOWN};
  // Subscriptions stop at the first refusal; no unsubscribe is made for the topics already
  // subscribed.
  for (const char* topic : topics) {
    // The platform has logged why; the caller says it once on stderr.
    if (ES_EventSubscriber::subscribe(topic, false, this, "", "", "", false) != 0) {
      error = std::string("cannot subscribe to ") + topic;
      return false;
    }
  }

  qvlog::trace("send event");
  // The startup event is published only after all five subscriptions succeeded.
  QV_Event startup(PROTOCOL_TOPIC_STARTUP, 0);
  QV_EventAndStatusFacade::instance()->publishEvent(startup, nullptr);

  qvlog::trace("init complete");
  QV_LOG(QV_LOG_ERROR, "init complete");
  return true;
}

void ProtocolApp::run() {
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(mStateLock);
      // mRunning is checked before waiting and again after, since a shutdown can arrive while the
      // loop waits on the signal.
      if (!mRunning) break;
    }
    qvlog::trace("Run");
    QV_LOG(QV_LOG_ERROR, "Run");
    {
      std::lock_guard<std::mutex> guard(mStateLock);
      // mIdle is true while waiting, so a cancel arriving then leaves the engine alone (see
      // cancelCurrentLocked).
      mIdle = true;
    }
    mWorkSignal.wait();

    std::unique_ptr<IHandler> item;
    {
      std::lock_guard<std::mutex> guard(mStateLock);
      // This second check turns the notify from requestShutdown into an exit, even when an item is
      // also waiting in the slot; that item stays in mWork and is freed with the app.
      if (!mRunning) {
        QV_LOG(QV_LOG_ERROR, "ProtocolApp exiting.");
        break;
      }
      mIdle = false;
      // Taking the item out of the slot makes sure it runs once only.
      item = std::move(mWork);
    }
    // The slot may be empty after a wake-up, and then nothing runs. The item runs without
    // mStateLock held, so the event thread can post or cancel while it runs.
    if (item) item->handle();
  }
  QV_LOG(QV_LOG_ERROR, "ProtocolApp exiting.");
  qvlog::trace("ProtocolApp exiting.", false);
}

QV_Event ProtocolApp::convertEvent(const ES_Event& event) {
  qvlog::trace("es to qv");
  QV_Event out;
  out.mName = event.getTopic() != nullptr ? event.getTopic() : "";
  out.mValue = 0;

  const char* begin = event.getPayloadBegin();
  const char* end = event.getPayloadEnd();
  // An absent or empty payload leaves mData and mPayload empty.
  if (begin != nullptr && end != nullptr && end > begin) {
    std::vector<char> buffer(begin, end);
    buffer.push_back('\0');
    out.mData = buffer.data();  // a payload is text: cut at the first NUL
    // mPayload keeps every byte: for "ab\0cd", mData is "ab" while mPayload has five bytes.
    out.mPayload.assign(begin, end);
  }

  qvlog::trace("fill properties");
  PtrRef<QV_PropertyMap> properties = makePtrRef<QV_PropertyMap>();
  int32_t value = 0;
  // The event's value travels as a string property named by kQvEventValueProperty. It is parsed
  // into mValue and left out of the copied properties; every other property is copied as it is.
  for (const auto& entry : event.getProperties()) {
    if (entry.first == kQvEventValueProperty) {
      value = parseEventValue(entry.second);
    } else {
      (*properties)[entry.first] = entry.second;
    }
  }
  qvlog::trace("set property", false);
  out.mProperties = properties;
  qvlog::trace("set value", false);
  out.mValue = value;
  return out;
}

void ProtocolApp::onEvent(const ES_Event& event) {
  QV_Event converted = convertEvent(event);
  receiveEvent(converted);
}

void ProtocolApp::receiveEvent(const QV_Event& event) {
  const std::string line = "Receive event:" + event.mName;
  qvlog::trace(line.c_str());
  QV_LOG(QV_LOG_ERROR, "Receive event:%s", event.mName.c_str());

  // Unknown topics are only logged. A cancel needs no properties and is never version-checked.
  if (event.mName == PROTOCOL_TOPIC_UPDATE) {
    processUpdate(event);
  } else if (event.mName == PROTOCOL_TOPIC_MESSAGE) {
    processMessage(event);
  } else if (event.mName == PROTOCOL_TOPIC_RETRY) {
    processRetry(event);
  } else if (event.mName == PROTOCOL_TOPIC_CANCEL) {
    cancelCurrent();
  } else if (event.mName == PROTOCOL_TOPIC_SHUTDOWN) {
    processShutdown(event);
  } else {
    QV_LOG(QV_LOG_ERROR, "Met unknow event:%s", event.mName.c_str());
  }
}

bool ProtocolApp::getProperty(const QV_Event& event, const char* key, std::string& value) {
  // An empty value counts as missing: value is cleared and false returned, so callers never go on
  // with an empty field. With no properties at all, value is left as it was.
  if (event.mProperties.isNull() || event.mProperties->empty()) {
    QV_LOG(QV_LOG_ERROR, "Error event, no properties");
    return false;
  }
  auto it = event.mProperties->find(key);
  if (it == event.mProperties->end() || it->second.empty()) {
    value.clear();
    QV_LOG(QV_LOG_ERROR, "Event has no property:%s", key);
    return false;
  }
  value = it->second;
  return true;
}

bool ProtocolApp::accepts(const std::string& version) { return mFactory->supports(version); }

bool ProtocolApp::getProtocolVersion(const QV_Event& event, std::string& version) {
  if (!getProperty(event, PROPERTY_PROTOCOL_VERSION, version)) return false;
  // Work for another service's version is that service's: taking it here
  // would cancel this service's running item and answer in its name.
  if (!accepts(version)) {
    QV_LOG(QV_LOG_ERROR, "Ignoring the event for version %s: this service does not serve it", version.c_str());
    return false;
  }
  return true;
}

void ProtocolApp::processUpdate(const QV_Event& event) {
  QV_LOG(QV_LOG_ERROR, "Process update");
  std::string version;
  // Version first, then trigger. A missing or unserved field drops the event with only a log line
  // and no response.
  if (!getProtocolVersion(event, version)) return;
  std::string trigger;
  if (!getProperty(event, PROPERTY_TRIGGER, trigger)) return;
  submitUpdate(version, trigger, nullptr);
}

void ProtocolApp::processMessage(const QV_Event& event) {
  std::string contentType;
  // Here the content type is read before the version, so a message lacking both logs only the
  // content type.
  if (!getProperty(event, PROPERTY_CONTENT_TYPE, contentType)) return;
  std::string version;
  if (!getProtocolVersion(event, version)) return;
  submitMessage(version, contentType, event.mData, event.mPayload);
}

void ProtocolApp::processRetry(const QV_Event& event) {
  QV_LOG(QV_LOG_ERROR, "Process retry");
  std::string version;
  if (!getProtocolVersion(event, version)) return;
  std::string type;
  if (!getProperty(event, PROPERTY_TYPE, type)) return;
  std::string trigger;
  if (!getProperty(event, PROPERTY_TRIGGER, trigger)) return;
  // The type is passed on unchecked.
  submitUpdate(version, trigger, &type);
}

void ProtocolApp::submitUpdate(const std::string& version, const std::string& trigger, const std::string* retryType) {
  {
    std::lock_guard<std::mutex> guard(mStateLock);
    mVersion = version;
  }
  auto request = std::make_unique<ProtocolRequest>(ProtocolRequest::triggerFromString(trigger));
  // Set before the type: the early status event of a retry names it.
  request->setProtocolVersion(version);
  // Any type other than "content" gives DATA. onMethod allows only content or data, but the type
  // of an event is not checked.
  if (retryType != nullptr) {
    // A retry announces its type at once, as "connecting".
    request->setType(*retryType == "content" ? ProtocolRequest::CONTENT : ProtocolRequest::DATA);
  }
  // Posting cancels the running item and replaces any item still waiting, so the newest request
  // always wins.
  postWork(std::make_unique<UpdateWork>(this, std::move(request)));
}

void ProtocolApp::submitMessage(const std::string& version, const std::string& contentType, const std::string& data,
                                const std::string& payload) {
  {
    std::lock_guard<std::mutex> guard(mStateLock);
    mVersion = version;
  }
  // The charset is fixed. data is the NUL-cut text and payload the full bytes.
  auto message = std::make_unique<PushMessage>(contentType, "UTF8", data, payload);
  message->setProtocolVersion(version);
  postWork(std::make_unique<MessageWork>(this, std::move(message)));
}

void ProtocolApp::processShutdown(const QV_Event& event) {
  std::string version;
  if (!event.mProperties.isNull()) {
    auto it = event.mProperties->find(PROPERTY_PROTOCOL_VERSION);
    if (it != event.mProperties->end()) version = it->second;
  }
  // Example, with a factory supporting "1.0": a shutdown naming "1.0" is ignored, one naming "2.0"
  // ends this service, and with no version property the empty text is what supports is asked
  // about.
  if (mFactory->supports(version)) return;
  requestShutdown();
}

void ProtocolApp::requestShutdown() {
  {
    std::lock_guard<std::mutex> guard(mStateLock);
    // The cancel and the flag change happen under one lock, so no item can start between them. The
    // notify afterwards wakes run even when it waits with an empty slot.
    cancelCurrentLocked();
    mRunning = false;
  }
  mWorkSignal.notify();
}

void ProtocolApp::cancelCurrent() {
  std::lock_guard<std::mutex> guard(mStateLock);
  cancelCurrentLocked();
}

void ProtocolApp::cancelCurrentLocked() {
  // Cancel reaches the engine only while run has an item under way. The caller holds mStateLock
  // and mEngineLock is taken second, keeping the lock order.
  if (!mIdle) {
    std::lock_guard<std::mutex> engineGuard(mEngineLock);
    if (mProtocol != nullptr) {
      QV_LOG(QV_LOG_ERROR, "cancel");
      mProtocol->cancel();
    }
  }
  QV_LOG(QV_LOG_ERROR, "cancel complate");
}

void ProtocolApp::postWork(std::unique_ptr<IHandler> work) {
  QV_LOG(QV_LOG_ERROR, "Handle New work");
  std::unique_ptr<IHandler> dropped;
  {
    std::lock_guard<std::mutex> guard(mStateLock);
    // The item that was still waiting, if any, is discarded; it is freed
    // when this function returns, outside the lock.
    dropped = std::move(mWork);
    mWork = std::move(work);
    // Placing the new item and cancelling the running one happen under one
    // lock, so the cancel can never reach the engine of the new item.
    cancelCurrentLocked();
  }
  mWorkSignal.notify();
}

bool ProtocolApp::createProtocol(const std::string& version) {
  // Each item gets a new engine object, so nothing carries from one item to the next through
  // mProtocol.
  std::lock_guard<std::mutex> engineGuard(mEngineLock);
  // The old engine goes before the new one is made, as it always has.
  mProtocol.reset();
  mProtocol = mFactory->create(version);
  // Null means the factory does not serve the version; mProtocol stays null, so a later cancel
  // finds nothing to call.
  if (mProtocol == nullptr) {
    QV_LOG(QV_LOG_ERROR, "Can't create protocol with version:%s", version.c_str());
    return false;
  }
  return true;
}

void ProtocolApp::handleUpdate(std::unique_ptr<ProtocolRequest> request) {
  QV_LOG(QV_LOG_ERROR, "Handle Update");
  const std::string trigger = ProtocolRequest::triggerToString(request->getTrigger());
  const std::string version = request->getProtocolVersion();
  beginItem(version, trigger, request->typeString());
  if (createProtocol(version)) {
    // The observer is set only around handleRequest, so status events reach the bus properties
    // only while the engine works on this request.
    request->setObserver(this);
    ProtocolResponse response = mProtocol->handleRequest(request.get());
    request->setObserver(nullptr);
    // Before the response goes out, so that whoever reacts to it finds the
    // cache already tidied; the next update waits for it either way.
    if (response.mCode == SUCCESS) {
      NR_ContentCache* cache = NR_ContentCache::getInstance();
      if (cache != nullptr) (void)cache->housekeep();  // logs its own failure; the update succeeded
    }
    sendResponse(trigger, request->typeString(), response.mCode, version);
    endItem(true, response.mCode);
    response.mStrings.clear();
  } else {
    QV_LOG(QV_LOG_ERROR, "Procotol create failed.");
    // When no engine could be made, no response event is published; the properties go back to
    // idle, and LastResult and LastUpdate keep their values.
    endItem(false, 0);
  }
}

void ProtocolApp::handlePushMessage(std::unique_ptr<PushMessage> message) {
  QV_LOG(QV_LOG_ERROR, "Handle Message.");
  beginItem(message->getProtocolVersion(), PUSH_MESSAGE_TEXT, PUSH_MESSAGE_TEXT);
  int code = 0;
  if (createProtocol(message->getProtocolVersion())) {
    // handleMessage's true becomes code 0, false becomes code 1.
    code = mProtocol->handleMessage(message.get()) ? 0 : 1;
  } else {
    QV_LOG(QV_LOG_ERROR, "Procotol create failed.");
  }
  sendResponse(PUSH_MESSAGE_TEXT, PUSH_MESSAGE_TEXT, code, message->getProtocolVersion());
  // A pushed message is not an update: LastResult and LastUpdate stay.
  endItem(false, code);
}

void ProtocolApp::sendResponse(const std::string& trigger, const std::string& type, int code,
                               const std::string& version) {
  QV_LOG(QV_LOG_ERROR, "Process response code");
  // The code travels as the event's value; trigger, type and version travel as properties.
  QV_Event event(PROTOCOL_TOPIC_RESPONSE, code);
  PtrRef<QV_PropertyMap> properties = makePtrRef<QV_PropertyMap>();
  (*properties)[PROPERTY_TRIGGER] = trigger;
  (*properties)[PROPERTY_TYPE] = type;
  (*properties)[PROPERTY_PROTOCOL_VERSION] = version;
  event.mProperties = properties;
  QV_EventAndStatusFacade::instance()->publishEvent(event, nullptr);
  const std::string line =
      "Send response, trigger:" + trigger + "; type:" + type + ";respcode:" + std::to_string(code) + ";";
  QV_LOG(QV_LOG_ERROR, "%s", line.c_str());
}

// --- The bus service ---

namespace {

constexpr std::size_t kMaxVersionBytes = 64;

// {"1.0", "2.0"} gives "1.0, 2.0"; an empty list gives "".
std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& v : list) out += (out.empty() ? "" : ", ") + v;
  return out;
}

// A text as it may stand in an error message: cut short, so a huge argument
// makes no huge reply or log line.
std::string shown(const std::string& text) {
  // A 50-byte text shows its first 40 bytes followed by "...' (50 bytes)".
  return text.size() <= 40 ? "'" + text + "'" : "'" + text.substr(0, 40) + "...' (" + std::to_string(text.size()) + " bytes)";
}

bool knownTrigger(const std::string& text) {
  // A text is known when it survives the round trip: "svr" maps to SERVER and back, while "xyz"
  // maps to TTL, back to "ttl", and fails.
  return ProtocolRequest::triggerToString(ProtocolRequest::triggerFromString(text)) == text;
}

uint64_t unixNow() { return static_cast<uint64_t>(std::time(nullptr)); }

}  // namespace

qvbus::ServiceSpec ProtocolApp::serviceSpec(const std::string& busName, const std::string& objectPath) {
  using qvbus::PropertyKind;
  qvbus::ServiceSpec spec;
  spec.busName = busName;
  spec.objectPath = objectPath;
  spec.interface = SERVICE_INTERFACE;
  // Each method's second field is its D-Bus argument signature (s a string, ay a byte array) and
  // the third names the arguments, in the order onMethod reads args.
  spec.methods = {{"Update", "ss", "version trigger"},
                  {"Retry", "sss", "version type trigger"},
                  {"Push", "ssay", "version content_type payload"},
                  {"Cancel", "", ""},
                  {"Shutdown", "s", "version"}};
  spec.properties = {{"Versions", PropertyKind::STRING_LIST, true},  {"State", PropertyKind::STRING},
                     {"CurrentRequest", PropertyKind::STRING_MAP}, {"LastResult", PropertyKind::INT32},
                     {"LastUpdate", PropertyKind::UINT64},     {"NextUpdate", PropertyKind::UINT64}};
  return spec;
}

int ProtocolApp::exportBusService(const std::string& busName, const std::string& objectPath, std::string& error) {
  // mObjectPath is written before mExported is set, so announce never sends with an unset path.
  mObjectPath = objectPath;
  mExported.store(true);
  // From here on, every sendTtlUpdate feeds NextUpdate through onTtl.
  setTtlObserver(&ProtocolApp::onTtl, this);
  return ES_EventSubscriber::exportService(serviceSpec(busName, objectPath), this, error);
}

std::string ProtocolApp::checkVersion(const std::string& version) {
  // The checks run in order: empty, longer than 64 bytes, not served; the first that fails gives
  // the reason.
  if (version.empty()) return "the version is empty";
  if (version.size() > kMaxVersionBytes) return "the version " + shown(version) + " is too long";
  if (!accepts(version)) {
    return "this service does not serve the version " + shown(version) + "; it serves " + joined(mFactory->versions());
  }
  return "";
}

qvbus::MethodReply ProtocolApp::onMethod(const std::string& method, const std::vector<std::string>& args) {
  using qvbus::MethodReply;
  QV_LOG(QV_LOG_ERROR, "Method call:%s", method.c_str());
  auto refuse = [&method](const char* name, const std::string& why) {
    QV_LOG(QV_LOG_ERROR, "Refusing the method call %s: %s", method.c_str(), why.c_str());
    return MethodReply::error(name, why);
  };
  {
    std::lock_guard<std::mutex> guard(mStateLock);
    // Once a shutdown is accepted, every method, Cancel included, is refused.
    if (!mRunning) return refuse(qvbus::kErrorShuttingDown, "the service is shutting down");
  }
  if (method == "Cancel") {
    cancelCurrent();
    return MethodReply::ok();
  }
  if (method == "Shutdown") {
    // Shutdown reads its version without checkVersion, since an empty or unserved version is
    // exactly what ends this service.
    const std::string& version = args.at(0);
    if (version.size() > kMaxVersionBytes) return refuse(qvbus::kErrorInvalidArgs, "the version " + shown(version) + " is too long");
    if (mFactory->supports(version)) {
      // As with the event: a shutdown ends the services that do not serve
      // the version it names.
      return refuse(qvbus::kErrorInvalidArgs, "this service serves " + shown(version) +
                                                  ", and a shutdown ends only the services that do not serve the "
                                                  "version it names (give an empty version to end it)");
    }
    requestShutdown();
    return MethodReply::ok();
  }
  std::string why = checkVersion(args.at(0));
  if (!why.empty()) return refuse(qvbus::kErrorInvalidArgs, why);
  if (method == "Update" || method == "Retry") {
    // The trigger is the last argument: the second for Update, the third for Retry.
    const std::string& trigger = args.back();
    if (!knownTrigger(trigger)) {
      return refuse(qvbus::kErrorInvalidArgs,
                    "unknown trigger " + shown(trigger) + "; one of man, sim, mr, mc, ttl, svr, ds");
    }
    if (method == "Update") {
      submitUpdate(args[0], trigger, nullptr);
      return MethodReply::ok();
    }
    const std::string& type = args.at(1);
    if (type != "content" && type != "data") {
      return refuse(qvbus::kErrorInvalidArgs, "unknown type " + shown(type) + "; content or data");
    }
    submitUpdate(args[0], trigger, &type);
    return MethodReply::ok();
  }
  if (method == "Push") {
    const std::string& contentType = args.at(1);
    const std::string& payload = args.at(2);
    if (contentType.empty()) return refuse(qvbus::kErrorInvalidArgs, "the content type is empty");
    if (contentType.size() > kMaxMethodTextBytes) {
      return refuse(qvbus::kErrorInvalidArgs, "the content type " + shown(contentType) + " is too long");
    }
    // A content type is taken up to 256 bytes and a payload up to 1048576 bytes; an empty payload
    // is taken.
    if (payload.size() > kMaxPushPayloadBytes) {
      return refuse(qvbus::kErrorInvalidArgs, "the payload has " + std::to_string(payload.size()) +
                                                  " bytes; at most " + std::to_string(kMaxPushPayloadBytes) +
                                                  " are taken");
    }
    // As for the event: the message text ends at the first NUL byte, the
    // payload keeps every byte.
    submitMessage(args[0], contentType, std::string(payload.c_str()), payload);
    return MethodReply::ok();
  }
  // Any other method name is refused with the standard D-Bus unknown-method error.
  return refuse("org.freedesktop.DBus.Error.UnknownMethod", "no such method");
}

qvbus::PropertyValue ProtocolApp::property(const std::string& name) {
  qvbus::PropertyValue v;
  // Versions comes from the factory, not from mProps, so it is read without mPropLock.
  if (name == "Versions") {
    v.kind = qvbus::PropertyKind::STRING_LIST;
    v.list = mFactory->versions();
    return v;
  }
  std::lock_guard<std::mutex> guard(mPropLock);
  if (name == "State") {
    v.kind = qvbus::PropertyKind::STRING;
    v.text = mProps.state;
  } else if (name == "CurrentRequest") {
    v.kind = qvbus::PropertyKind::STRING_MAP;
    v.map = mProps.current;
  } else if (name == "LastResult") {
    v.kind = qvbus::PropertyKind::INT32;
    v.number = mProps.lastResult;
  } else if (name == "LastUpdate") {
    v.kind = qvbus::PropertyKind::UINT64;
    v.number = static_cast<int64_t>(mProps.lastUpdate);
  } else if (name == "NextUpdate") {
    v.kind = qvbus::PropertyKind::UINT64;
    v.number = static_cast<int64_t>(mProps.nextUpdate);
  }
  // An unknown name returns v as it was default-constructed.
  return v;
}

void ProtocolApp::announce(const std::vector<std::string>& names) {
  // Called with mPropLock released. Nothing is sent before export or when nothing changed.
  if (mExported.load() && !names.empty()) ES_EventSubscriber::propertiesChanged(mObjectPath, SERVICE_INTERFACE, names);
}

void ProtocolApp::beginItem(const std::string& version, const std::string& trigger, const std::string& type) {
  {
    std::lock_guard<std::mutex> guard(mPropLock);
    mProps.state = "connecting";
    // CurrentRequest is replaced whole, so nothing of the previous item remains.
    mProps.current = {{"version", version}, {"trigger", trigger}, {"type", type}};
  }
  announce({"State", "CurrentRequest"});
}

void ProtocolApp::endItem(bool answered, int code) {
  std::vector<std::string> changed{"State", "CurrentRequest"};
  {
    std::lock_guard<std::mutex> guard(mPropLock);
    mProps.state = "idle";
    mProps.current.clear();
    // Only an answered update records LastResult and LastUpdate. A failed engine creation or a
    // pushed message changes only State and CurrentRequest.
    if (answered) {
      mProps.lastResult = code;
      mProps.lastUpdate = unixNow();
      changed.insert(changed.end(), {"LastResult", "LastUpdate"});
    }
  }
  announce(changed);
}

void ProtocolApp::onRequestStatus(const ProtocolRequest& request) {
  std::vector<std::string> changed;
  {
    std::lock_guard<std::mutex> guard(mPropLock);
    // "complete" ends a phase, not the item: the state stays until the
    // item's answer, or until the next phase connects.
    std::string state = mProps.state;
    // With state "connecting" and status DOWNLOADING, State becomes "downloading" and is
    // announced; a later COMPLETE keeps "downloading".
    if (request.getStatus() == ProtocolRequest::CONNECTING) state = "connecting";
    if (request.getStatus() == ProtocolRequest::DOWNLOADING) state = "downloading";
    if (state != mProps.state) {
      mProps.state = state;
      changed.push_back("State");
    }
    const std::string type = request.typeString();
    // The type is updated only while an item is under way, since CurrentRequest is empty when
    // idle.
    auto it = mProps.current.find("type");
    if (it != mProps.current.end() && it->second != type) {
      it->second = type;
      changed.push_back("CurrentRequest");
    }
  }
  announce(changed);
}

void ProtocolApp::onTtl(void* self, int ttl) {
  auto* app = static_cast<ProtocolApp*>(self);
  {
    std::lock_guard<std::mutex> guard(app->mPropLock);
    // A ttl of 3600 at Unix time 1000 gives 4600; a ttl of zero or less clears it to 0. This runs
    // on the thread that called sendTtlUpdate.
    app->mProps.nextUpdate = ttl > 0 ? unixNow() + static_cast<uint64_t>(ttl) : 0;
  }
  app->announce({"NextUpdate"});
}

}  // namespace framework
