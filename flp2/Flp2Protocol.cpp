/*
 * Runs the FLP 2.0 engine. The constructor builds the settings, fills the shared session
 * attributes with the device's data, and finds or creates the one content-cache container.
 * handleRequest builds a ContentUpdater for each request, runs it outside the lock and frees it
 * under mUpdaterLock, so that cancel only ever reaches a live updater. handleMessage lets
 * handleNotification interpret a push and, when that asks for content, runs the request it built
 * through handleRequest.
 */
#include "Flp2Protocol.h"

#include "Constants.h"
#include "NotificationHandler.h"
#include "PlatformQueries.h"
#include "platform/ContentCache.h"
#include "platform/Facade.h"
#include "platform/Log.h"

using framework::FAILED;
using framework::ProtocolRequest;
using framework::ProtocolResponse;
using framework::PushMessage;
using framework::SUCCESS;

namespace flp2 {

// The settings must exist before fillSessionAttributes and setUpContainer, since both read them.
Flp2Protocol::Flp2Protocol(int runState) : framework::Protocol(runState) {
  mSettings.reset(new ProtocolSettings());
  mSessionAttributes.reset(new txn::Session());
  fillSessionAttributes(*mSessionAttributes, "");
  setUpContainer();
}

Flp2Protocol::~Flp2Protocol() {
  QV_LOG(QV_LOG_DEBUG, "Destroying the flp2::Protocol instance.");
  mContainerId.reset();
  mSessionAttributes.reset();
  {
    std::lock_guard<std::mutex> guard(mUpdaterLock);
    mContentUpdater.reset();
  }
  mSettings.reset();
}

// Model, software version and subscriber id are always set. The two flags are set only when the
// settings hold a value; otherwise the session keeps whatever it had for them.
void Flp2Protocol::fillSessionAttributes(txn::Session& session, const char* logTag) {
  QV_EventAndStatusFacade* facade = QV_EventAndStatusFacade::instance();
  session.setAttribute(txn::kAttrPhoneModelId, queryModelId(facade));
  session.setAttribute(txn::kAttrPhoneSoftwareVersion, querySoftwareVersion(facade));
  session.setAttribute(txn::kAttrSubscriberId, queryMsisdn(facade));
  if (mSettings->mIsMsisdnReported) {
    const char* value = *mSettings->mIsMsisdnReported ? "true" : "false";
    session.setAttribute(txn::kAttrMsisdnReported, value);
    QV_LOG(QV_LOG_DEBUG, "%sSet the is-msisdn-reported session attribute to %s", logTag, value);
  }
  if (mSettings->mEnableGzip) {
    const char* value = *mSettings->mEnableGzip ? "true" : "false";
    session.setAttribute(txn::kAttrGzipEnabled, value);
    QV_LOG(QV_LOG_DEBUG, "%sIs gzip enabled? %s", logTag, value);
  }
}

void Flp2Protocol::setUpContainer() {
  NR_ContentCache* cache = NR_ContentCache::getInstance();
  if (cache == nullptr) {
    QV_LOG(QV_LOG_ERROR, "Attempting to determine if container exists. Unable to access storage cache.");
    return;
  }
  std::string name = kDefaultContainerName;
  // Only a list of exactly one name is used; zero or several names fall back to the default
  // container.
  if (mSettings->mContainerNames.size() == 1) {
    name = mSettings->mContainerNames.front();
    QV_LOG(QV_LOG_DEBUG, "Retrieving container named %s", name.c_str());
  } else {
    QV_LOG(QV_LOG_ERROR,
           "Settings should only declare that a single container name is supported. Instead, it declares that %d "
           "container names are supported.  Defaulting to container name %s",
           static_cast<int>(mSettings->mContainerNames.size()), kDefaultContainerName);
  }
  Container container;
  // An existing container is reused, otherwise an empty one is saved (0 means success for both).
  // When both fail, mContainerId stays null and every later handleRequest fails at once.
  if (cache->get(name, container) == 0 || cache->save(name, Container()) == 0) {
    QV_LOG(QV_LOG_DEBUG,
           "Determined that the content-cache container for all of the FLP client's feeds and items will be %s",
           name.c_str());
    mContainerId.reset(new qvTypes::ID(name));
  } else {
    QV_LOG(QV_LOG_ERROR, "Unable to create a new container. FLP client will be unable to save feed and items.");
  }
}

ProtocolResponse Flp2Protocol::handleRequest(ProtocolRequest* request) {
  if (!mContainerId) {
    QV_LOG(QV_LOG_ERROR, "Flp2 can not get container, quit.");
    ProtocolResponse failed;
    failed.mCode = FAILED;
    return failed;
  }
  ContentUpdater* updater = nullptr;
  {
    std::lock_guard<std::mutex> guard(mUpdaterLock);
    // Replacing the pointer under the lock frees any earlier updater before the new one is
    // published to cancel.
    mContentUpdater.reset(new ContentUpdater(request, *mContainerId, mSessionAttributes.get(), mSettings.get()));
    updater = mContentUpdater.get();
  }
  // Runs outside the lock so that cancel, on the event thread, can take the lock and reach the
  // updater while it works.
  ProtocolResponse response = updater->run();
  std::lock_guard<std::mutex> guard(mUpdaterLock);
  mContentUpdater.reset();
  return response;
}

bool Flp2Protocol::handleMessage(PushMessage* message) {
  NotificationContext context(message, mSessionAttributes.get(), mSettings.get());
  const bool handled = handleNotification(context);
  // Without a content update, the notification's own result is returned.
  if (!context.needsContentUpdate) return handled;
  if (!context.request) {
    QV_LOG(QV_LOG_ERROR, "WAP push needs content update but returned a NULL request");
    return handled;
  }
  context.request->setProtocolVersion(message->getProtocolVersion());
  // Virtual: the session variant makes sure of its session first.
  const ProtocolResponse response = handleRequest(context.request.get());
  QV_LOG(QV_LOG_DEBUG, "returned from content update caused by wap push with code %d", response.mCode);
  // When an update ran, its success replaces the notification's result.
  return response.mCode == SUCCESS;
}

// With no running updater there is nothing to cancel, which counts as success. The request is
// marked cancelled only after the updater accepted the cancel.
bool Flp2Protocol::cancel() {
  std::lock_guard<std::mutex> guard(mUpdaterLock);
  if (!mContentUpdater) return true;
  if (!mContentUpdater->cancel()) {
    QV_LOG(QV_LOG_ERROR, "Unable to cancel the currently pending ContentUpdater task.");
    return false;
  }
  if (ProtocolRequest* request = mContentUpdater->getRequest()) {
    QV_LOG(QV_LOG_DEBUG, "Set the protocol-request state to cancelled.");
    request->cancelRequest();
  }
  QV_LOG(QV_LOG_DEBUG, "Successfully canceled the currently pending ContentUpdater task.");
  return true;
}

}  // namespace flp2
