/*
 * Runs one protocol request. A CONTENT request first builds a content-update request from the
 * container's stored channels and their sync anchors, exchanges it through a transaction, and
 * reconciles the answer into the content cache; only if that succeeds does it go on to the asset
 * download, which any other request type runs directly. Reconciliation keeps its state in a
 * Reconciliation object across three steps: begin, one reconcileChannel per content set, and
 * finish. This lets a streamed answer's channels be stored through take as they are read, while a
 * whole answer goes through the same steps in reconcileFeeds. Every write of one update is in one
 * cache batch that commits only at the end of finishReconciliation; resetting mReconciliation
 * rolls back anything uncommitted. cancel and the transaction setup share mCancelMutex, which
 * guards mCancelled and mTransaction.
 */
#include "ContentUpdater.h"

#include <algorithm>
#include <climits>
#include <ctime>

#include "Constants.h"
#include "Entry.h"
#include "PlatformQueries.h"
#include "platform/Facade.h"
#include "platform/Hivra.h"
#include "platform/Log.h"
#include "platform/NR_Constants.h"
#include "platform/NR_EngineUtils.h"
#include "syntax/XmlSyntax.h"

using framework::CANCELLED;
using framework::FAILED;
using framework::ProtocolRequest;
using framework::ProtocolResponse;
using framework::REQUEST_CANCELLED;
using framework::SUCCESS;
using framework::WRONG_VERSION;
using framework::sendTtlUpdate;

namespace flp2 {

namespace {

// Progress of the content-update transaction.
class ContentUpdateListener : public TransactionListener {
 public:
  // Either pointer may be null; each use checks it first.
  ContentUpdateListener(ProtocolRequest* request, QV_EventAndStatusFacade* facade)
      : mRequest(request), mFacade(facade) {}
  // Maps transaction progress to the request and to events. STARTED marks the request's state,
  // FAILED publishes the network-error event, and SENDING publishes the network-available event;
  // every other code is ignored.
  void notify(int code) override {
    switch (code) {
      case STARTED:
        if (mRequest != nullptr) mRequest->setState(STATE_TRANSACTION_STARTED);
        break;
      case FAILED:
        publish(NR_Constants::EVENT_NOTIFY_NETWORK_ERROR);
        break;
      case SENDING:
        publish(NR_Constants::EVENT_NOTIFY_NETWORK_AVAILABLE);
        break;
      default:
        break;
    }
  }

 private:
  // Publishes an event with this topic and the value 0; does nothing when there is no facade.
  void publish(const char* topic) {
    if (mFacade != nullptr) mFacade->publishEvent(QV_Event(topic, 0), nullptr);
  }
  ProtocolRequest* mRequest;
  QV_EventAndStatusFacade* mFacade;
};

// Maps the request's trigger to the transaction trigger. SERVER_PUSH and any unlisted trigger give
// null, which makes buildContentUpdateRequest return no request.
const txn::RequestTrigger* dcdTrigger(ProtocolRequest::Trigger trigger) {
  switch (trigger) {
    case ProtocolRequest::MANUAL:
      return &txn::RequestTrigger::MAN;
    case ProtocolRequest::SIM:
      return &txn::RequestTrigger::SIM;
    case ProtocolRequest::MASTER_RESET:
      return &txn::RequestTrigger::MR;
    case ProtocolRequest::MASTER_CLEAR:
      return &txn::RequestTrigger::MC;
    case ProtocolRequest::TTL:
      return &txn::RequestTrigger::TTL;
    case ProtocolRequest::SERVER:
      return &txn::RequestTrigger::SVR;
    case ProtocolRequest::SERVER_PUSH:
    default: QV_LOG(QV_LOG_ERROR, "Unsupported protocolrequest::Trigger, SERVER_PUSH."); return nullptr;
  }
}

// Every id, the last one too, is followed by ", ", so {a, b} gives "a, b, ".
std::string joinIds(const std::vector<qvTypes::ID>& ids) {
  std::string text;
  for (const qvTypes::ID& id : ids) text += id + ", ";
  return text;
}

}  // namespace

// Makes sure the container exists by saving an empty Container when reading it fails. A missing
// cache or a failed save is only logged, so construction itself never fails.
ContentUpdater::ContentUpdater(ProtocolRequest* request, const qvTypes::ID& containerId,
                               txn::Session* sessionAttributes, ProtocolSettings* settings)
    : mRequest(request),
      mContainerId(containerId),
      mSessionAttributes(sessionAttributes),
      mSettings(settings),
      mFacade(QV_EventAndStatusFacade::instance()) {
  NR_ContentCache* cache = NR_ContentCache::getInstance();
  if (cache == nullptr) {
    QV_LOG(QV_LOG_ERROR, "While trying to create a container, unable to obtain the content-cache.");
  } else {
    Container container;
    // The save runs only when the get failed, so an existing container and its channel list are
    // left untouched.
    if (cache->get(mContainerId, container) != 0 && cache->save(mContainerId, Container()) != 0) {
      QV_LOG(QV_LOG_ERROR, "Unable to create a container named %s", mContainerId.c_str());
    }
  }
}

ContentUpdater::~ContentUpdater() {
  // Destroys any transaction still held before the rest of the object goes.
  mTransaction.reset();
}

// Read under the same mutex that cancel writes it under.
bool ContentUpdater::isCancelled() {
  std::lock_guard<std::mutex> guard(mCancelMutex);
  return mCancelled;
}

// Sets the cancel mark first, so it stays set even when the running transaction refuses to cancel
// and false is returned. With no transaction yet, it returns true, and exchange applies the mark
// to the next transaction it creates.
bool ContentUpdater::cancel() {
  std::lock_guard<std::mutex> guard(mCancelMutex);
  mCancelled = true;
  if (mTransaction) {
    if (!mTransaction->cancel()) {
      QV_LOG(QV_LOG_ERROR, "Unable to cancel the currently pending DCD transaction.");
      return false;
    }
    if (mRequest != nullptr) mRequest->setState(REQUEST_CANCELLED);
    QV_LOG(QV_LOG_DEBUG, "Successfully cancelled the currently pending DCD transaction.");
  }
  return true;
}

// A CONTENT request runs the content update first. Only on SUCCESS does it become a COMPLETE DATA
// request and continue to the asset download, whose response is returned; otherwise the content
// phase's response (mCode) is returned.
ProtocolResponse ContentUpdater::run() {
  ProtocolResponse response;
  response.mCode = FAILED;
  // Puts the configured fallback code text in the session attributes before any exchange.
  mSessionAttributes->setAttribute(txn::kAttrFallbackCode, mSettings->fallbackCodeText());
  // The runtime values each phase leaves are written together at its end:
  // one durable settings transaction instead of one per value.
  if (mRequest->getType() == ProtocolRequest::CONTENT) {
    mSettings->deferWrites();
    response.mCode = contentUpdate();
    mSettings->writeDeferred();
    // A failed content phase ends here; its deferred writes were already flushed on the line
    // before.
    if (response.mCode != SUCCESS) return response;
    mRequest->setStatus(ProtocolRequest::COMPLETE);
    mRequest->setType(ProtocolRequest::DATA);
  }
  mSettings->deferWrites();
  response = downloadAssets();
  mSettings->writeDeferred();
  return response;
}

// ---------------------------------------------------------------------------
// Content update

std::unique_ptr<txn::ContentUpdateRequest> ContentUpdater::buildContentUpdateRequest() {
  // Asks for the complete content and names the trigger; returns null only when the trigger cannot
  // be mapped.
  std::unique_ptr<txn::ContentUpdateRequest> request(new txn::ContentUpdateRequest());
  request->setExpected(&txn::ExpectedContent::COMPLETE);
  const txn::RequestTrigger* trigger = dcdTrigger(mRequest->getTrigger());
  if (trigger == nullptr) {
    QV_LOG(QV_LOG_ERROR, "Unable to convert the ProtocolRequest::Trigger to a txn::RequestTrigger. Aborting");
    return nullptr;
  }
  request->setTrigger(trigger);

  std::unique_ptr<txn::Application> application(new txn::Application());
  application->setId(kApplicationUrn);
  application->setName(kApplicationName);
  // When no anchor is stored, an empty one is sent instead of failing the request.
  if (mSettings->mAppSyncAnchor) {
    application->setSyncAnchor(*mSettings->mAppSyncAnchor);
  } else {
    QV_LOG(QV_LOG_ERROR,
           "Unable to obtain the application's sync anchor from settings. Setting the sync-anchor to the empty "
           "string.");
    application->setSyncAnchor("");
  }
  std::unique_ptr<txn::PropertySet> metaData(new txn::PropertySet());
  metaData->setProperty("istimereliable", queryTimeReliable(mFacade));
  metaData->setProperty("currenttime", queryCurrentTime(mFacade));
  // The same storage figure is reported for both the available file space and the available RAM.
  const std::string storage = queryStorageAvailable();
  metaData->setProperty("availablefile", storage);
  metaData->setProperty("availableram", storage);
  metaData->setProperty("currentlanguage", queryLanguageCode(mFacade));
  metaData->setProperty("installedlanguages", queryInstalledLanguages(mFacade));
  application->setMetaData(std::move(metaData));

  // Lists each subscribed channel with its id and stored sync anchor. Without the cache or the
  // container, the request is still built, just with no channels; channels that can't be read or
  // have an empty id are skipped.
  NR_ContentCache* cache = NR_ContentCache::getInstance();
  Container container;
  if (cache == nullptr) {
    QV_LOG(QV_LOG_ERROR, "Unable to obtain the set of feeds currently stored on the client. Creating request anyway.");
  } else if (cache->get(mContainerId, container) != 0) {
    QV_LOG(QV_LOG_ERROR,
           "While trying to from the content-update-request, unable to obtain container. Creating request anyway.");
  } else {
    for (const qvTypes::ID& channelId : container.getChannelIds()) {
      Channel channel;
      if (cache->get(channelId, channel) != 0) {
        QV_LOG(QV_LOG_ERROR, "Unable to obtain channel %s. Skipping.", channelId.c_str());
        continue;
      }
      if (channel.getId().empty()) {
        QV_LOG(QV_LOG_ERROR, "Encountered an invalid channel id. Skipping.");
        continue;
      }
      std::string anchor =
          toUtf8(channel.getAttributes().getString(kChannelSyncAnchorAttr, qvTypes::String(), kDefaultAttrQualifier));
      // An empty anchor is logged but still sent as it is.
      if (anchor.empty()) QV_LOG(QV_LOG_ERROR, "Encountered an invalid sync-anchor. Setting to empty string.");
      std::unique_ptr<txn::ContentSet> feed(new txn::ContentSet());
      feed->setId(channel.getId());
      feed->setName("feed");
      feed->setSyncAnchor(anchor);
      application->addContentSet(std::move(feed));
    }
  }
  request->setApplication(std::move(application));
  QV_LOG(QV_LOG_DEBUG, "Successfully created content-update-request");
  return request;
}

// By default the request is a POST to the configured server URL. A by-URL data request is a GET to
// its own URL, or to the server URL when its own is empty. Returns null when no URL is known or
// when the settings create no transport.
std::unique_ptr<DcdTransport> ContentUpdater::makeTransport(const txn::Request& request) {
  std::string url = mSettings->mServerUrl ? *mSettings->mServerUrl : std::string();
  int method = DcdTransport::POST;
  const bool byUrl = request.kind() == txn::PrimitiveKind::DATA_REQUEST_BY_URL;
  if (byUrl) {
    method = DcdTransport::GET;
    const std::string& own = static_cast<const txn::DataRequestByUrl&>(request).getUrl();
    if (!own.empty()) url = own;
  }
  if (url.empty()) {
    QV_LOG(QV_LOG_ERROR, "Unable to determine the URL to send this data-request to. Skipping.");
    return nullptr;
  }
  QV_LOG(QV_LOG_ERROR, "Setting url for data request to be %s", url.c_str());
  std::unique_ptr<DcdTransport> transport = mSettings->createTransport();
  if (!transport) return nullptr;
  // Patterns in the URL are replaced before it is set on the transport, so the transport sees the
  // final URL.
  NR_EngineUtils::replacePatternsInURL(url);
  transport->mUrl = url;
  transport->mMethod = method;
  if (byUrl) {
    // An asset URL comes from the server's answer: the session id and the
    // MSISDN go only to the configured server's own origin.
    std::string server = mSettings->mServerUrl ? *mSettings->mServerUrl : std::string();
    NR_EngineUtils::replacePatternsInURL(server);
    // The server URL gets the same pattern replacement, so both sides are compared as they will
    // actually be sent.
    if (!Hivra::sameOrigin(url, server)) {
      QV_LOG(QV_LOG_ERROR,
             "The asset URL %s is not on the server's origin. Fetching it without the session id and the MSISDN.",
             url.c_str());
      transport->mSendCredentials = false;
    }
  }
  return transport;
}

// Session profiles are chosen only when the session's protocol version attribute equals the
// session protocol version; otherwise nothing is changed.
void ContentUpdater::chooseProfiles(DcdTransport& transport) {
  if (mSessionAttributes->getAttribute(txn::kAttrProtocolVer) != txn::kSessionProtocolVersion) return;
  mSettings->chooseSessionProfiles(transport);
}

// Creates the transaction under mCancelMutex so that cancel can find it, then runs execute outside
// the lock so a cancel can reach it while it blocks. The transaction borrows request, transport
// and listener, and it stays in mTransaction after return; the caller must reset it before they
// go. transactionCancelled reports whether it ended marked cancelled.
std::unique_ptr<txn::Response> ContentUpdater::exchange(txn::Request& request, DcdTransport& transport,
                                                        TransactionListener& listener, bool& transactionCancelled) {
  txn::Transaction* transaction = nullptr;
  {
    std::lock_guard<std::mutex> guard(mCancelMutex);
    mTransaction.reset(new txn::Transaction(&request, &transport, mSessionAttributes, &listener));
    transaction = mTransaction.get();
    // The channels of a content-update answer are stored as they are read.
    if (request.kind() == txn::PrimitiveKind::CONTENT_UPDATE_REQUEST) transaction->setContentSetSink(this);
    // A cancel that came before the transaction existed still ends it:
    // execute sees the mark whether or not the idle transport took it.
    if (mCancelled) static_cast<void>(transaction->cancel());
  }
  std::unique_ptr<txn::Response> response = transaction->execute();
  transactionCancelled = transaction->isCancelled();
  return response;
}

// Returns WRONG_VERSION when the HTTP status (not checked when it is -1) or the response's result
// code is one of the configured fallback codes; the response is then discarded. Otherwise returns
// SUCCESS when a response arrived and FAILED when none did. For example, fallback codes {404} with
// status 404 give WRONG_VERSION even when a response was parsed.
int ContentUpdater::evaluateTransportResult(std::unique_ptr<txn::Response>& response, int httpStatus) {
  const std::set<int32_t>& fallback = mSettings->mFallbackHttpCodes;
  const txn::Result* result = response ? response->getResult() : nullptr;
  const bool statusListed = httpStatus != -1 && fallback.count(httpStatus) != 0;
  const bool resultListed =
      result != nullptr && result->getCode() != nullptr && fallback.count(result->getCode()->code()) != 0;
  if (statusListed || resultListed) {
    QV_LOG(QV_LOG_ERROR,
           "Determined that the transport-level response's STATUS code indicates that the currently contact server "
           "does not support a DCD client. Reporting a WRONG_VERSION error.");
    QV_LOG(QV_LOG_ERROR, "Fallback detected");
    response.reset();
    return WRONG_VERSION;
  }
  return response ? SUCCESS : FAILED;
}

// True only for result codes 600 and 602; false for a null result or code. The session is marked
// invalid only when its protocol version attribute is the session protocol version.
bool ContentUpdater::isSessionError(const txn::Result* result) {
  const std::string protocolVer = mSessionAttributes->getAttribute(txn::kAttrProtocolVer);
  if (result == nullptr || result->getCode() == nullptr) return false;
  const int code = result->getCode()->code();
  QV_LOG(QV_LOG_ERROR, "Encountered a status primitive with the status-code %d", code);
  if (code != 600 && code != 602) return false;
  QV_LOG(QV_LOG_ERROR, "[18344]Session is invalid or expired");
  if (protocolVer == txn::kSessionProtocolVersion) mSessionAttributes->setValid(false);
  return true;
}

// Returns SUCCESS for a content-update answer. Anything else gives FAILED, unless it is a status
// primitive whose code is 505 (WRONG_VERSION) or a session error (SESSION_ERROR). Each non-success
// outcome is persisted here, so callers only return it.
int ContentUpdater::checkResponseType(const txn::Response& response) {
  if (response.kind() == txn::PrimitiveKind::CONTENT_UPDATE_RESPONSE) return SUCCESS;
  QV_LOG(QV_LOG_ERROR,
         "Unable to obtain a content-update-response response after sending a content-update-request. Instead, got "
         "the type, %s. Will attempt to see if a status primitive was returned by the server.",
         response.getType().c_str());
  int code = FAILED;
  const txn::Result* result = response.getResult();
  if (response.kind() == txn::PrimitiveKind::STATUS && result != nullptr && result->getCode() != nullptr) {
    QV_LOG(QV_LOG_ERROR, "Encountered a status primitive with the status-code %d", result->getCode()->code());
    if (result->getCode()->code() == 505) {
      QV_LOG(QV_LOG_ERROR, "fallback detected");
      code = WRONG_VERSION;
    } else if (isSessionError(result)) {
      code = SESSION_ERROR;
    }
  }
  persistOutcome(code);
  return code;
}

// Applies the same tests as applicationIsAcceptable, without logging, so the streaming path can
// decide whether to store channels. Id and name may be absent but must match when present, the
// sync anchor must be present, and an update ttl, when present, must not be negative.
bool ContentUpdater::applicationWouldBeAccepted(const txn::Application& application) {
  return (application.getId() == nullptr || *application.getId() == kApplicationUrn) &&
         (application.getName() == nullptr || *application.getName() == kApplicationName) &&
         application.getSyncAnchor() != nullptr &&
         (application.getUpdateTtl() == nullptr || *application.getUpdateTtl() >= 0);
}

bool ContentUpdater::applicationIsAcceptable(const txn::Application* application) {
  if (application == nullptr) {
    QV_LOG(QV_LOG_ERROR, "Encountered a server response that did not include the application element. Aborting.");
    return false;
  }
  // A missing id or name is only logged; it does not reject the answer.
  if (application->getId() == nullptr || application->getName() == nullptr) {
    QV_LOG(QV_LOG_ERROR, "The application element is missing its required id and name attributes.");
  }
  if (application->getId() != nullptr && *application->getId() != kApplicationUrn) {
    QV_LOG(QV_LOG_ERROR, "Encountered an invalid application id, %s. Aborting.", application->getId()->c_str());
    return false;
  }
  if (application->getName() != nullptr && *application->getName() != kApplicationName) {
    QV_LOG(QV_LOG_ERROR, "Encountered an invalid application name %s. Aborting.", application->getName()->c_str());
    return false;
  }
  if (application->getSyncAnchor() == nullptr) {
    QV_LOG(QV_LOG_ERROR, "Encountered an application element that did not have a sync-anchor set at all.");
    return false;
  }
  if (application->getUpdateTtl() != nullptr && *application->getUpdateTtl() < 0) {
    QV_LOG(QV_LOG_ERROR, "Received an invalid update-ttl value %ld", static_cast<long>(*application->getUpdateTtl()));
    return false;
  }
  return true;
}

// Reads the channel first because remove takes the stored object along with the id; either failure
// returns false.
bool ContentUpdater::unsubscribe(NR_ContentCache& cache, const qvTypes::ID& channelId) {
  Channel channel;
  if (cache.get(channelId, channel) != 0) {
    QV_LOG(QV_LOG_ERROR, "Unable to obtain channel %s.", channelId.c_str());
    return false;
  }
  if (cache.remove(channelId, channel) != 0) {
    QV_LOG(QV_LOG_ERROR, "Unable to remove channel %s.", channelId.c_str());
    return false;
  }
  QV_LOG(QV_LOG_DEBUG, "Successfully unsubscribed from feed, %s", channelId.c_str());
  return true;
}

// Replaces the container's channel list with channelIds minus the empty ones, keeping their order.
bool ContentUpdater::assignChannels(NR_ContentCache& cache, const std::vector<qvTypes::ID>& channelIds) {
  std::vector<qvTypes::ID> ids;
  for (const qvTypes::ID& id : channelIds) {
    if (id.empty()) {
      QV_LOG(QV_LOG_ERROR, "Encountered an empty channel id. Skipping.");
      continue;
    }
    ids.push_back(id);
  }
  Container container;
  if (cache.get(mContainerId, container) != 0) {
    QV_LOG(QV_LOG_ERROR, "Unable to obtain the container, %s", mContainerId.c_str());
    return false;
  }
  container.setChannelIds(ids);
  if (cache.save(mContainerId, container) != 0) {
    QV_LOG(QV_LOG_ERROR, "Unable to save the following feeds to the container: %s", joinIds(ids).c_str());
    return false;
  }
  QV_LOG(QV_LOG_DEBUG, "The following feeds have been assigned to the container: %s", joinIds(ids).c_str());
  return true;
}

// Records the assets and item ids of the channel just stored, and the assets of each new item,
// keyed by id; a later store with the same id overwrites the earlier record. finishReconciliation
// uses these item ids instead of reading the channel back.
void ContentUpdater::rememberStored(const Feed& feed) {
  StoredChannel& stored = mStoredChannels[feed.getChannelId()];
  stored.assets = assetsOf(feed.channel());
  stored.itemIds = feed.channel().getItemIds();
  for (const std::unique_ptr<ItemEntry>& item : feed.getNewItems()) {
    mStoredItems[item->getId()] = assetsOf(*item->getNewsObject());
  }
}

// The state of one answer's reconciliation, kept between its phases so that
// the channels of a streamed answer are stored one by one as they are read.
struct ContentUpdater::Reconciliation {
  // The instance, fetched once when reconciliation begins.
  NR_ContentCache* cache = nullptr;
  // Everything the update stores is one transaction: a crash, a failure
  // anywhere in the answer, or an answer whose channels all fail, leaves the
  // cache as it was before the update. Rolled back unless committed.
  std::unique_ptr<NR_ContentCache::BatchScope> batch;
  // The container's channel ids when the answer began, in order; empty when the container could
  // not be read.
  std::vector<qvTypes::ID> before;
  std::set<qvTypes::ID> beforeSet;
  // The channels the container lists after the update, in order and each only once; keepSet
  // mirrors it for lookups.
  std::vector<qvTypes::ID> keep;
  std::set<qvTypes::ID> keepSet;
  // Content sets seen and, of those, the ones that failed; when every set fails, the whole update
  // is rolled back.
  int contentSets = 0;
  int failures = 0;
  // New items stored, saved as the items-downloaded count once the batch commits.
  long items = 0;
  // Non-empty channel ids already reconciled, so that a repeat can be detected.
  std::set<qvTypes::ID> handled;
  std::set<qvTypes::ID> dropped;  // items channels no longer list
};

// Requires an absent mode and the cache, opens the update's batch, and takes a snapshot of the
// container's channels. With absent mode IGNORE every existing channel is kept up front; otherwise
// only channels the answer stores successfully, or stored ones that failed, are kept. For example,
// before {a, b} and an answer with only a: IGNORE keeps a and b, while any other mode removes b at
// the finish.
bool ContentUpdater::beginReconciliation(const txn::Application& application) {
  if (application.getAbsentMode() == nullptr) {
    QV_LOG(QV_LOG_ERROR, "Server returned an application element that did not specify an absent-mode.");
    return false;
  }
  NR_ContentCache* cache = NR_ContentCache::getInstance();
  if (cache == nullptr) {
    QV_LOG(QV_LOG_ERROR, "Trying to subscribe a feed. Unable to access storage cache.");
    return false;
  }
  std::unique_ptr<Reconciliation> r(new Reconciliation);
  r->cache = cache;
  // Opened before any read or write of the update, so that all of them fall inside this one batch.
  r->batch.reset(new NR_ContentCache::BatchScope(*cache));

  Container container;
  if (cache->get(mContainerId, container) != 0) {
    QV_LOG(QV_LOG_ERROR, "Unable to retrieve container %s. Container may not have been initialized.",
           mContainerId.c_str());
  } else {
    r->before = container.getChannelIds();
  }
  r->beforeSet.insert(r->before.begin(), r->before.end());
  if (application.getAbsentMode() == &txn::AbsentMode::IGNORE) {
    for (const qvTypes::ID& id : r->before) {
      // Only the first copy of a duplicate id in the container is kept.
      if (r->keepSet.insert(id).second) r->keep.push_back(id);
    }
  }
  mReconciliation = std::move(r);
  return true;
}

// Stores one content set in its own nested scope. A repeated id counts as a failure and is
// skipped. A set whose sync anchor is unchanged is kept without being stored. Item removal is
// deferred: the items the feed drops are collected here and removed in finishReconciliation.
void ContentUpdater::reconcileChannel(const txn::ContentSet& contentSet) {
  Reconciliation& r = *mReconciliation;
  NR_ContentCache& cache = *r.cache;
  ++r.contentSets;
  const std::string id = contentSet.getId() != nullptr ? *contentSet.getId() : std::string();
  // Empty ids are not tracked, so every set without an id is processed and none counts as a
  // repeat.
  if (!id.empty() && !r.handled.insert(id).second) {
    QV_LOG(QV_LOG_ERROR, "The channel %s occurs more than once in the server response. Skipping the repeat.",
           id.c_str());
    ++r.failures;
    return;
  }
  // A channel is saved with its new items, or not at all.
  NR_ContentCache::BatchScope channelScope(cache);
  Feed feed(&contentSet, mContainerId);
  feed.setDeferItemRemoval(true);
  bool failed = false;
  // The argument is true when the channel was not listed before the update.
  const int marshalled = feed.marshal(r.beforeSet.count(id) == 0);
  if (marshalled == MARSHAL_FAILED) {
    QV_LOG(QV_LOG_ERROR, "Unable to marshall a Channel from the FLP content-set with id, %s. Skipping.", id.c_str());
    failed = true;
  } else if (feed.hasSameSyncAnchor()) {
    QV_LOG(QV_LOG_DEBUG, "Same sync anchor, no need to save feed");
  } else if (!feed.store()) {
    QV_LOG(QV_LOG_ERROR, "Unable to save this feed, %s, and its items. Skipping to next feed.", id.c_str());
    failed = true;
  } else {
    QV_LOG(QV_LOG_DEBUG, "Successfully saved the feed, %s, and its child items.", id.c_str());
  }
  // A commit of the nested scope that fails counts the same as a failed store.
  if (!failed && channelScope.commit() != 0) failed = true;
  if (failed) {
    ++r.failures;
    // One bad item must not unsubscribe a channel the user already has:
    // its stored state (rolled back to with the channel's scope) stays.
    if (!id.empty() && r.beforeSet.count(id) != 0 && r.keepSet.insert(id).second) {
      r.keep.push_back(id);
      QV_LOG(QV_LOG_ERROR, "The stored channel %s could not be updated. Keeping it as it was stored.", id.c_str());
    }
    return;
  }
  const qvTypes::ID channelId = feed.getChannelId();
  // keep uses the feed's channel id, and only its first occurrence is added.
  if (r.keepSet.insert(channelId).second) r.keep.push_back(channelId);
  // An unchanged channel is not remembered; finishReconciliation then reads its item ids from the
  // cache.
  if (!feed.hasSameSyncAnchor()) rememberStored(feed);
  r.dropped.insert(feed.getDroppedItems().begin(), feed.getDroppedItems().end());
  // Counts new items only, not items that were already stored.
  r.items += static_cast<long>(feed.getNewItems().size());
}

// Moving the state into a local releases it on every return, which rolls back an uncommitted
// batch. When every content set failed, nothing changes: 3 sets with 3 failures returns false,
// while 3 with 2 failures goes on. An answer with no sets passes this check, so outside IGNORE
// every earlier channel is removed. The item count is saved only after the commit.
bool ContentUpdater::finishReconciliation() {
  std::unique_ptr<Reconciliation> owned = std::move(mReconciliation);
  Reconciliation& r = *owned;
  NR_ContentCache& cache = *r.cache;
  QV_LOG(QV_LOG_ERROR,
         "Out of %d channels downloaded from the server, %d channels could either not be parsed or could not be "
         "persisted.",
         r.contentSets, r.failures);
  if (r.contentSets != 0 && r.failures == r.contentSets) {
    QV_LOG(QV_LOG_ERROR,
           "%d of the channels encountered in the server response were malformed or could not be persisted. The "
           "client will NOT be removing any feeds or changing the set of feeds that this client is subscribed to.",
           r.failures);
    QV_LOG(QV_LOG_ERROR, "Malformed XML received");
    return false;  // the batch rolls back
  }

  // An item one channel drops may be listed by another channel of the
  // answer (ids come from the server): it stays.
  if (!r.dropped.empty()) {
    // Kept channels stored in this update are checked against their remembered item ids. The
    // others (unchanged, or kept as they were) are checked against the ids stored in the cache,
    // read inside the batch.
    for (const qvTypes::ID& channelId : r.keep) {
      auto known = mStoredChannels.find(channelId);
      if (known != mStoredChannels.end()) {
        for (const qvTypes::ID& itemId : known->second.itemIds) r.dropped.erase(itemId);
        continue;
      }
      Channel channel;
      // A kept channel that can't be read protects none of the dropped items.
      if (cache.get(channelId, channel) != 0) continue;
      for (const qvTypes::ID& itemId : channel.getItemIds()) r.dropped.erase(itemId);
    }
    for (const qvTypes::ID& itemId : r.dropped) removeStoredItem(cache, itemId);
  }

  std::vector<qvTypes::ID> removed;
  // Walks the ordered set, so channels are removed in id order rather than container order.
  for (const qvTypes::ID& id : r.beforeSet) {
    if (r.keepSet.count(id) == 0) removed.push_back(id);
  }
  QV_LOG(QV_LOG_DEBUG,
         "Determined that there were %d feeds before the update, %d feeds after the update, and that %d feeds need to "
         "be removed.",
         static_cast<int>(r.before.size()), static_cast<int>(r.keep.size()), static_cast<int>(removed.size()));
  for (const qvTypes::ID& id : removed) {
    if (id.empty()) {
      QV_LOG(QV_LOG_ERROR, "Encountered an empty channel id. Skipping.");
      continue;
    }
    QV_LOG(QV_LOG_DEBUG, "Attempting to unsubscribe from feed, %s", id.c_str());
    if (!unsubscribe(cache, id)) QV_LOG(QV_LOG_ERROR, "Unable to unsubscribe from feed, %s. Continuing.", id.c_str());
  }
  // A failed container save returns without committing, so the whole update rolls back.
  if (!assignChannels(cache, r.keep)) return false;
  // A batch that could not be begun, or whose writes failed, fails the
  // update: nothing of it is stored.
  if (r.batch->commit() != 0) return false;
  // The count is clamped to INT_MAX before the cast to int.
  mSettings->setItemsDownloaded(static_cast<int>(std::min<long>(r.items, INT_MAX)));
  return true;
}

// A streamed answer reaches this point with its channels already reconciled through take, so only
// the finish runs. A whole answer, or a streamed one that had no channels, is begun and reconciled
// here in content-set order.
bool ContentUpdater::reconcileFeeds(const txn::ContentUpdateResponse& response) {
  const txn::Application* application = response.getApplication();
  if (application == nullptr) {
    QV_LOG(QV_LOG_ERROR, "Encountered a server response that did not include the application element. Aborting.");
    return false;
  }
  // Refused: logged when it was. Ignored: the application checks refuse
  // such an answer before this.
  if (mStreamState == StreamState::REFUSED || mStreamState == StreamState::IGNORED) return false;
  if (!mReconciliation) {
    // A whole answer, or a streamed one without channels.
    if (!beginReconciliation(*application)) return false;
    for (const std::unique_ptr<txn::ContentSet>& contentSet : application->getContentSets()) {
      reconcileChannel(*contentSet);
    }
  }
  return finishReconciliation();
}

// The transaction calls this for each content set of the answer as it is read (exchange sets this
// updater as the sink). The first call decides the stream state: IGNORED when the application
// checks would fail, REFUSED when beginning fails, and STORING otherwise.
void ContentUpdater::take(const txn::Application& application, std::unique_ptr<txn::ContentSet> contentSet) {
  // A cancelled update stores nothing; the rest of the answer is only read.
  if (mStreamState == StreamState::REFUSED || isCancelled()) return;
  if (mStreamState == StreamState::NONE) {
    // An answer the application checks will refuse stores nothing; they
    // say why once the answer is read.
    if (!applicationWouldBeAccepted(application)) {
      mStreamState = StreamState::IGNORED;
    } else if (!beginReconciliation(application)) {
      mStreamState = StreamState::REFUSED;
      return;
    } else {
      mStreamState = StreamState::STORING;
    }
  }
  // An ignored answer's channels are read but not stored.
  if (mStreamState == StreamState::STORING) reconcileChannel(*contentSet);
}

bool ContentUpdater::storeApplication(const txn::Application& application) {
  // applicationIsAcceptable has already required the sync anchor to be present.
  const std::string& anchor = *application.getSyncAnchor();
  QV_LOG(QV_LOG_DEBUG, "Setting the application's sync-anchor to the new value, %s", anchor.c_str());
  mSettings->setAppSyncAnchor(anchor);
  // No update ttl means no content update should be sent again, stored as the next update time -1.
  if (application.getUpdateTtl() == nullptr) {
    QV_LOG(QV_LOG_ERROR,
           "Encountered an application that did not have its update-ttl value set. The server is specifying that a "
           "content-update request should never be sent again. Persisting the next-update-time to be -1.");
    mSettings->setNextUpdateTime(-1);
    return true;
  }
  const long ttl = *application.getUpdateTtl();
  QV_LOG(QV_LOG_ERROR, "Set the next TTL to %ld", ttl);
  // What the content phase stored is durable before anyone hears of the
  // new ttl.
  mSettings->writeDeferred();
  // Deferral restarts so that the settings written later in the run are still batched together.
  mSettings->deferWrites();
  sendTtlUpdate(static_cast<int>(ttl));
  return true;
}

// Stores the current time, clamped to INT_MAX, as the last update time and code as the last
// result. When std::time gives a negative value, neither of them is written.
void ContentUpdater::persistOutcome(int code) {
  const std::time_t now = std::time(nullptr);
  if (now < 0) {
    QV_LOG(QV_LOG_ERROR, "Unable to obtain current time.");
    return;
  }
  QV_LOG(QV_LOG_DEBUG, "Attempting to set the last update time to the value %s", std::to_string(now).c_str());
  mSettings->setLastUpdateTime(static_cast<int>(std::min<std::time_t>(now, INT_MAX)));
  mSettings->setLastUpdateResult(code);
}

int ContentUpdater::contentUpdate() {
  // Each update starts without any streamed-answer state from an earlier one.
  mStreamState = StreamState::NONE;
  const int code = exchangeAndApply();
  // Whatever of the answer was stored but not committed is rolled back.
  mReconciliation.reset();
  return code;
}

// Builds, sends, then decides in order: a cancel overrides any transport result, then a transport
// failure or fallback, then a missing response; only a present response is applied. Every failure
// returned by this function itself is persisted before it returns.
int ContentUpdater::exchangeAndApply() {
  // Build and send.
  std::unique_ptr<txn::Response> response;
  int code = FAILED;
  bool transactionCancelled = false;
  std::unique_ptr<txn::ContentUpdateRequest> request = buildContentUpdateRequest();
  if (!request) {
    QV_LOG(QV_LOG_ERROR, "Unable to fashion a content-update-request. Aborting.");
  } else if (std::unique_ptr<DcdTransport> transport = makeTransport(*request)) {
    std::string url = transport->mUrl;
    NR_EngineUtils::replacePatternsInURL(url);
    QV_LOG(QV_LOG_DEBUG, "For content-update-request, Setting server url to %s", url.c_str());
    transport->mUrl = url;
    chooseProfiles(*transport);
    ContentUpdateListener listener(mRequest, mFacade);
    // The request shows DOWNLOADING from just before the exchange.
    mRequest->setStatus(ProtocolRequest::DOWNLOADING);
    response = exchange(*request, *transport, listener, transactionCancelled);
    code = evaluateTransportResult(response, transport->mStatusCode);
    {
      std::lock_guard<std::mutex> guard(mCancelMutex);
      // The transaction borrows the request, transport and listener, so it is released under the
      // lock before they are, and cancel can no longer reach it.
      mTransaction.reset();
    }
    transport.reset();
    request.reset();
    QV_LOG(QV_LOG_ERROR, "Type1 request finished");
  } else {
    QV_LOG(QV_LOG_ERROR, "Got empty transport,return NULL");
  }

  // Checked before the transport result, so a cancel that comes after a successful exchange still
  // gives CANCELLED.
  if (isCancelled()) {
    QV_LOG(QV_LOG_ERROR, "This content-update has been cancelled after getting a server response.");
    persistOutcome(CANCELLED);
    return CANCELLED;
  }
  if (code != SUCCESS) {
    persistOutcome(code);
    return code;
  }
  if (!response) {
    if (transactionCancelled) {
      QV_LOG(QV_LOG_ERROR, "This transaction has been marked cancelled during network activity.");
      code = CANCELLED;
    } else {
      QV_LOG(QV_LOG_ERROR, "Encountered an unexpected DCD response after sending a content-update-request.");
      code = FAILED;
    }
    persistOutcome(code);
    return code;
  }
  return applyContentUpdate(*response);
}

// Parses an answer from a body source, passing this updater to the stream parser, and then applies
// the parsed response the same way as a transported one. When parsing yields no response kind, the
// result is FAILED, and this path does not persist it.
int ContentUpdater::applyContentUpdate(dcd::BodySource& body, long maxBytes) {
  mStreamState = StreamState::NONE;
  long bytes = 0;
  std::unique_ptr<txn::Primitive> primitive = dcd::XmlSyntax().marshallStream(body, maxBytes, "UTF-8", this, bytes);
  const txn::Response* response = primitive && txn::isResponseKind(primitive->kind())
                                      ? static_cast<const txn::Response*>(primitive.get())
                                      : nullptr;
  const int code = response != nullptr ? applyContentUpdate(*response) : FAILED;
  mReconciliation.reset();  // rolls back what a failed answer stored
  return code;
}

// Checks and applies in order: the response type, the application element, the feeds, then the
// anchor and ttl. The new sync anchor is saved only after the feeds have committed, so after a
// failed reconciliation the next request sends the old anchor again.
int ContentUpdater::applyContentUpdate(const txn::Response& response) {
  const int code = checkResponseType(response);
  if (code != SUCCESS) return code;
  const txn::ContentUpdateResponse& update = static_cast<const txn::ContentUpdateResponse&>(response);
  // Recorded before the application checks, so even a rejected answer's size is counted.
  mSettings->setBytesDownloaded(response.getDataSize());
  mRequest->setState(STATE_RESPONSE_RECEIVED);

  // An answer that is not for this application, or that the application
  // part alone would reject, changes nothing.
  if (!applicationIsAcceptable(update.getApplication())) {
    QV_LOG(QV_LOG_ERROR,
           "Unable to persist the application-information contained in the most recent content update response. "
           "Aborting.");
    persistOutcome(FAILED);
    return FAILED;
  }
  if (!reconcileFeeds(update)) {
    QV_LOG(QV_LOG_ERROR, "Unable to handle the feeds contained in the most recent content update response. Aborting.");
    persistOutcome(FAILED);
    return FAILED;
  }
  if (!storeApplication(*update.getApplication())) {
    QV_LOG(QV_LOG_ERROR,
           "Unable to persist the application-information contained in the most recent content update response. "
           "Aborting.");
    persistOutcome(FAILED);
    return FAILED;
  }
  // Marks the content as stored only after the anchor and ttl have been handled.
  mRequest->setState(STATE_CONTENT_STORED);
  QV_LOG(QV_LOG_ERROR,
         "Successfully obtained the XML file describing this subscriber's channels, and saved these channels to the "
         "phone.");
  QV_LOG(QV_LOG_ERROR, "Start processing type2/3 requests");
  return SUCCESS;
}

}  // namespace flp2
