/*
 * Runs one FLP 1.x content update. A type 1 exchange fetches the sync package, which is parsed and
 * written into the model as it arrives, and is asked for again while the server answers a ttl of
 * 1. The package is then committed and the download statistics saved. The required assets follow
 * in two stages: by id in batches, and then one request per URL. update holds mMutex for the whole
 * run; cancel may come from another thread under mCancelLock, and every path out of update after
 * the transport is installed goes through finish, which takes the transport away again.
 */
#include "Flp1xContentUpdater.h"

#include <chrono>
#include <climits>
#include <set>
#include <utility>

#include "Flp1xPlatformWrapper.h"
#include "SyncPkg.h"
#include "Url.h"
#include "XMLParser.h"
#include "platform/ContentCache.h"
#include "platform/Hivra.h"
#include "platform/Log.h"

namespace flp1x {

using xmlparser::FeedElement;
using xmlparser::GlobalMetaElement;
using xmlparser::MetaElement;
using xmlparser::SyncPkg;
using framework::CANCELLED;
using framework::FAILED;
using framework::ProtocolRequest;
using framework::ProtocolResponse;
using framework::SUCCESS;
using framework::WRONG_VERSION;
using framework::sendTtlUpdate;

namespace {

// Request states this engine marks (the transport marks 2, body received).
constexpr int kStateFirstResponseChecked = 8;
// Marked on the request when the update ends, whatever the outcome: in finish, and when no
// transport can be made.
constexpr int kStateUpdateOver = 10;

// Used by makeType1Request: the first two together when the wrapper enables compression, otherwise
// only the plain XML type.
const char* const kAcceptGzip = "Accept: application/vnd.kestrova.quorvel+gzip";
const char* const kAcceptEncoding = "Accept-Encoding:compress, gzip";
const char* const kAcceptXml = "Accept: application/vnd.kestrova.quorvel+xml";

// Saturates instead of wrapping: a size of 3,000,000,000 is reported as 2147483647, never as a
// negative count.
int clampToInt(size_t value) { return value > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(value); }

// Splits the scheme off first, then takes the host from the rest; used for the Host header of each
// request.
std::string hostOfUrl(const std::string& url) {
  std::string rest, scheme;
  splitScheme(url, rest, scheme);
  return hostOf(rest);
}

// Yields 0 when the package lacks meta, global meta or a ttl, so runType1Loop treats a missing ttl
// like a ttl of 0.
long ttlOf(const SyncPkg& pkg) {
  const MetaElement* meta = pkg.meta();
  const GlobalMetaElement* global = meta != nullptr ? meta->globalMeta() : nullptr;
  return global != nullptr && global->ttl() ? global->ttl()->seconds() : 0;
}

}  // namespace

// Parser handler for one type 1 package: onMeta opens a sync writer, onFeed stores each feed into
// it, and commit hands the writer its commit.
class Flp1xContentUpdater::Type1Answer : public xmlparser::SyncPkgHandler {
 public:
  // Parses body into the package, writing it on the way. Once only.
  void read(xmlparser::ByteSource& body) {
    // Set before parsing, so wasRead is true even when the parse fails; readSyncPkg then does not
    // parse the buffered body a second time.
    mRead = true;
    mParsed = mPkg.parse(body, *this);
  }
  bool wasRead() const { return mRead; }
  bool parsed() const { return mParsed; }
  const SyncPkg& pkg() const { return mPkg; }
  long ttl() const { return ttlOf(mPkg); }

  // Keeps the sync written while reading; false (logged) when it is not
  // kept or none was written.
  bool commit() {
    // Moving the writer out leaves mWriter empty, so a second commit, or a commit after onMeta
    // skipped or failed, returns false.
    std::unique_ptr<SyncWriter> writer = std::move(mWriter);
    return writer && writer->commit();
  }

  void onMeta(const MetaElement& meta) override {
    // "Ask again at once": such a package is not stored.
    if (ttlOf(mPkg) == 1) return;
    // The ttl check above reads mPkg, so it only sees the ttl if the package's meta is already in
    // mPkg when onMeta is called.
    mWriter = ModelFacade::beginSync();
    // A writer whose begin fails is dropped: later feeds are not stored and commit returns false.
    if (mWriter && !mWriter->begin(meta)) mWriter.reset();
  }
  void onFeed(const FeedElement& feed) override {
    // Feeds that arrive while there is no writer (ttl 1, or a failed begin) are not stored.
    if (mWriter) mWriter->storeFeed(feed);
  }

 private:
  SyncPkg mPkg;
  std::unique_ptr<SyncWriter> mWriter;  // the sync being written
  // mRead records that read ran at all; mParsed holds what parse returned.
  bool mRead = false;
  bool mParsed = false;
};

// A null wrapper is allowed here; update replaces it with the shared instance.
Flp1xContentUpdater::Flp1xContentUpdater(const qvTypes::ID& containerId, Flp1xPlatformWrapper* wrapper)
    : mContainerId(containerId), mWrapper(wrapper) {}

Flp1xContentUpdater::~Flp1xContentUpdater() = default;

// Can run while update is in progress on another thread: it sets the flag, cancels the transport
// if one is installed, and wakes any pause. A cancel before a transport is installed only sets the
// flag, which update checks once the transport is in place.
void Flp1xContentUpdater::cancel() {
  std::lock_guard<std::mutex> guard(mCancelLock);
  mCancelled = true;
  if (mTransport) {
    QV_LOG(QV_LOG_DEBUG, "Flp1xContentUpdater::cancel()");
    mTransport->cancel();
  }
  mCancelSignal.notify_all();
}

bool Flp1xContentUpdater::isCancelled() {
  std::lock_guard<std::mutex> guard(mCancelLock);
  return mCancelled;
}

// Waits millis scaled by Thread::sleepScale (500 ms at a scale of 0.001 becomes 0.5 ms). The
// predicate returns at once if the cancel came before the wait; true means not cancelled.
bool Flp1xContentUpdater::pause(long millis) {
  const double scaled = static_cast<double>(millis) * Thread::sleepScale();
  std::unique_lock<std::mutex> lock(mCancelLock);
  mCancelSignal.wait_for(lock, std::chrono::duration<double, std::milli>(scaled), [this] { return mCancelled; });
  return !mCancelled;
}

// Takes the transport out under the lock but destroys it outside the lock, so cancel either
// reaches the live transport or finds none.
void Flp1xContentUpdater::finish() {
  if (mProtocolRequest != nullptr) mProtocolRequest->setState(kStateUpdateOver);
  std::unique_ptr<Transport> closing;
  {
    std::lock_guard<std::mutex> guard(mCancelLock);
    closing = std::move(mTransport);
    mProtocolRequest = nullptr;
  }
  // cancel can no longer reach it.
  closing.reset();
  mRequest.reset();
}

std::string Flp1xContentUpdater::contentUrl() const { return resolveUrl(mWrapper->getBaseUrl(), mNextUri); }

// mMutex serialises whole updates: a second caller waits until the first has run finish.
ProtocolResponse Flp1xContentUpdater::update(ProtocolRequest* request) {
  std::lock_guard<std::mutex> guard(mMutex);
  ProtocolResponse response;
  if (request == nullptr) {
    QV_LOG(QV_LOG_ERROR, "Flp1xContentUpdater::update: there is no request to serve!");
    response.mCode = FAILED;
    return response;
  }
  QV_LOG(QV_LOG_ERROR, "Begin content updateing with stage:%s, %d\n", request->typeString().c_str(),
         static_cast<int>(request->getType()));
  if (mWrapper == nullptr) mWrapper = Flp1xPlatformWrapper::getInstance();
  {
    // A set mTransportFactory replaces createHttpTransport.
    std::unique_ptr<Transport> transport(mTransportFactory ? mTransportFactory() : createHttpTransport());
    if (!transport) {
      QV_LOG(QV_LOG_ERROR, "Flp1xContentUpdater::update: no transport could be made!");
      request->setState(kStateUpdateOver);
      response.mCode = FAILED;
      return response;
    }
    // Installed under mCancelLock so that cancel can reach this transport from now on.
    transport->mProtocolRequest = request;
    std::lock_guard<std::mutex> lock(mCancelLock);
    mProtocolRequest = request;
    mTransport = std::move(transport);
  }
  // Catches a cancel that arrived before the transport was installed and so only set the flag.
  if (isCancelled()) {
    QV_LOG(QV_LOG_ERROR, "Flp1xContentUpdater::update: cancelled before it began.");
    finish();
    response.mCode = CANCELLED;
    return response;
  }

  // A DATA request skips the package exchange and goes straight to the asset stages.
  if (request->getType() == ProtocolRequest::DATA) {
    QV_LOG(QV_LOG_ERROR, "This update come from type2.");
  } else {
    std::unique_ptr<Type1Answer> answer;
    const int code = runType1Loop(answer);
    if (code != SUCCESS) {
      finish();
      response.mCode = code;
      return response;
    }
    // The package is stored only after runType1Loop reports success.
    if (!answer->commit()) {
      QV_LOG(QV_LOG_ERROR, "Flp1xContentUpdater::update: the sync package could not be stored; the update failed.\n");
      finish();
      response.mCode = FAILED;
      return response;
    }
    // A failure to save the statistics fails the update even though the package was already
    // committed.
    if (!mWrapper->saveDownloadStatistics(clampToInt(mResponseBytes), clampToInt(answer->pkg().entryCount()))) {
      QV_LOG(QV_LOG_ERROR,
             "Flp1xContentUpdater::update: the statistics of the sync could not be written; the update failed.\n");
      finish();
      response.mCode = FAILED;
      return response;
    }
    request->setStatus(ProtocolRequest::COMPLETE);
    // The feed ids of the stored package become the response's strings.
    for (std::string& id : answer->pkg().feedIds()) response.mStrings.push_back(std::move(id));
    answer.reset();  // the package is not needed for the assets
  }

  // byIds is fetched by the type 2 stage and byUrl by the type 3 stage.
  RequiredContentList byIds, byUrl;
  ModelFacade::getRequiredContent(byIds, byUrl);
  // Stays CANCELLED when the pause below is cut short by a cancel, so neither stage runs.
  int code = CANCELLED;
  // Assets must never fill the disk: below the floor (after housekeeping)
  // the stages are skipped and the update reported failed.
  NR_ContentCache* spaceCache = NR_ContentCache::getInstance();
  if ((!byIds.empty() || !byUrl.empty()) && spaceCache != nullptr && spaceCache->checkAssetSpace() != 0) {
    code = FAILED;
  } else if (pause(kPauseMillis)) {
    // Marks the request as being in its asset phase.
    request->setType(ProtocolRequest::DATA);
    const bool byIdsDone = runType2Stage(byIds);
    // Each stage runs even when the other failed, but none after a cancel.
    const bool byUrlDone = !isCancelled() && runType3Stage(byUrl);
    if (isCancelled()) {
      code = CANCELLED;
    } else {
      // Both stages must succeed: byIds done but byUrl failed (for example, no MSISDN) gives
      // FAILED.
      code = byIdsDone && byUrlDone ? SUCCESS : FAILED;
    }
  }
  finish();
  QV_LOG(QV_LOG_ERROR, "FLP1x update successed!");
  response.mCode = code;
  return response;
}

// Repeats the exchange only while the server answers a ttl of 1. After kMaxTtlOneAnswers such
// answers in a row, the next one gives up with FAILED; any other ttl ends the loop with SUCCESS.
int Flp1xContentUpdater::runType1Loop(std::unique_ptr<Type1Answer>& answer) {
  int ttlOneAnswers = 0;
  for (;;) {
    if (!sendType1Request(answer)) {
      QV_LOG(QV_LOG_ERROR, "SendType1Request failed!");
      return contentFailureCode();
    }
    QV_LOG(QV_LOG_DEBUG, "Send type 1 request success!");
    // An empty or absent header keeps the previous mNextUri, so contentUrl for the next request
    // uses the last URI announced.
    const std::string& next = mResponse->mEntity.mHeaders.get("X-FL-NextURI");
    if (!next.empty()) {
      QV_LOG(QV_LOG_DEBUG, "Set next url to:%s", next.c_str());
      mNextUri = next;
    }
    long ttl = answer->ttl();
    if (ttl == 1) {
      // "Ask again at once": this package is not stored.
      answer.reset();
      if (++ttlOneAnswers > kMaxTtlOneAnswers) {
        QV_LOG(QV_LOG_ERROR, "The server answered a ttl of 1 more than %d times in a row; the update gives up.\n",
               kMaxTtlOneAnswers);
        return FAILED;
      }
      continue;
    }
    // A ttl of 0 or a missing ttl becomes kTtlForZero; values above INT_MAX are announced as
    // INT_MAX.
    if (ttl == 0) ttl = kTtlForZero;
    const int announced = ttl > INT_MAX ? INT_MAX : static_cast<int>(ttl);
    QV_LOG(QV_LOG_TRACE, "Update TTL:%d\n", announced);
    sendTtlUpdate(announced);
    return SUCCESS;
  }
}

// A cancel takes precedence. Otherwise the last status is checked against the wrapper's fallback
// codes, with 200 used when there is no response, and a match gives WRONG_VERSION.
int Flp1xContentUpdater::contentFailureCode() {
  if (isCancelled() || (mTransport && mTransport->mResult.load() == TRANSPORT_CANCELLED)) return CANCELLED;
  const int status = mResponse ? mResponse->mStatusCode : 200;
  return mWrapper->isFallbackCode(std::to_string(status)) ? WRONG_VERSION : FAILED;
}

// Both headers are added even when the MSISDN is empty; only the log and the return value reflect
// that it is missing.
bool Flp1xContentUpdater::addMsisdn(HttpRequest& request, const char* missingLog) {
  const std::string& msisdn = mWrapper->getMsisdn();
  if (msisdn.empty()) QV_LOG(QV_LOG_ERROR, "%s", missingLog);
  request.mEntity.mHeaders.parseHeaders("X-FL-MSISDN:" + msisdn);
  request.mEntity.mHeaders.parseHeaders("x-up-calling-line-id:" + msisdn);
  return !msisdn.empty();
}

// answer is cleared first, so on any failure the caller holds no package; only a full success
// hands over the new one and marks the request with state 8.
bool Flp1xContentUpdater::sendType1Request(std::unique_ptr<Type1Answer>& answer) {
  answer.reset();
  if (mProtocolRequest == nullptr) return false;
  if (isCancelled()) {
    QV_LOG(QV_LOG_ERROR, "ContentUpdater::sendType1Request: cancelled.\n");
    return false;
  }
  QV_LOG(QV_LOG_DEBUG, "ContentUpdater::sendType1Request: beign.\n");
  auto reading = std::make_unique<Type1Answer>();
  if (!exchangeType1(makeType1Request(), *reading)) return false;
  if (!readSyncPkg(*reading)) return false;
  QV_LOG(QV_LOG_ERROR, "ContentUpdater::sendType1Request: successd!\n");
  mProtocolRequest->setState(kStateFirstResponseChecked);
  answer = std::move(reading);
  return true;
}

// Builds the content request for contentUrl; a SERVER_PUSH trigger leaves out the per-channel sync
// anchors.
PtrRef<HttpRequest> Flp1xContentUpdater::makeType1Request() {
  PtrRef<HttpRequest> request(new HttpRequest());
  request->mType = HttpRequest::TYPE_CONTENT;
  request->mUrl = contentUrl();
  QV_LOG(QV_LOG_DEBUG, "ContentUpdater::sendType1Request: Url is:%s.\n", request->mUrl.c_str());
  HeaderList& headers = request->mEntity.mHeaders;
  headers.parseHeaders("Host:" + hostOfUrl(request->mUrl));
  if (mWrapper->isCompressionEnabled()) {
    headers.parseHeaders(kAcceptGzip);
    headers.parseHeaders(kAcceptEncoding);
  } else {
    headers.parseHeaders(kAcceptXml);
  }
  const ProtocolRequest::Trigger trigger = mProtocolRequest->getTrigger();
  const std::string triggerText = ProtocolRequest::triggerToString(trigger);
  QV_LOG(QV_LOG_DEBUG, "ContentUpdater::sendType1Request: Trigger type:%s.\n", triggerText.c_str());
  headers.parseHeaders("X-FL-RequestType:" + triggerText);
  addMsisdn(*request, "ContentUpdater::can't get MSISDN!");
  QV_LOG(QV_LOG_DEBUG, "ContentUpdater::sendType1Request: User-Agent:%s.\n", mWrapper->getUserAgent().c_str());
  headers.parseHeaders("User-Agent:" + mWrapper->getUserAgent());
  const std::string& appAnchor = mWrapper->getAppSyncAnchor();
  if (!appAnchor.empty()) {
    QV_LOG(QV_LOG_DEBUG, "ContentUpdater::sendType1Request: Global Sync Anchor:%s.\n", appAnchor.c_str());
    headers.parseHeaders("X-FL-Global-Sync-Anchor:" + appAnchor);
  }
  if (trigger != ProtocolRequest::SERVER_PUSH) {
    std::string channelAnchors;
    ModelFacade::getGlobalSyncAnchor(channelAnchors);
    if (!channelAnchors.empty()) {
      QV_LOG(QV_LOG_DEBUG, "ContentUpdater::sendType1Request: Sync Anchor:%s.\n", channelAnchors.c_str());
      headers.parseHeaders("X-FL-Sync-Anchor:" + channelAnchors);
    }
  }
  return request;
}

// The body consumer lets the transport feed a streamed body straight into answer.read during
// update.
bool Flp1xContentUpdater::exchangeType1(const PtrRef<HttpRequest>& request, Type1Answer& answer) {
  mRequest = request;
  mTransport->mRequest = request;
  // The package is parsed and written while it arrives; nothing of it is
  // kept unless the exchange and the parse both succeed.
  mTransport->mBodyConsumer = [&answer](xmlparser::ByteSource& body) { answer.read(body); };
  mResponse = mTransport->update();
  // Cleared straight after update because the lambda holds a reference to answer, which belongs to
  // the caller.
  mTransport->mBodyConsumer = nullptr;
  // Reset here; readSyncPkg sets the real count once the exchange has passed its checks.
  mResponseBytes = 0;

  if (isCancelled() || mTransport->mResult.load() == TRANSPORT_CANCELLED) {
    QV_LOG(QV_LOG_ERROR, "ContentUpdater::sendType1Request: cancelled.\n");
    return false;
  }
  if (!mResponse || mTransport->mResult.load() == TRANSPORT_FAILED) {
    QV_LOG(QV_LOG_ERROR, "Transport faild in MANUAL refresh request!");
    QV_LOG(QV_LOG_ERROR, "Check response failed!");
    return false;
  }
  if (mResponse->mStatusCode != 200) {
    QV_LOG(QV_LOG_DEBUG, "ContentUpdater:: Response code error. code:%d Body:\n%s\n", mResponse->mStatusCode,
           qvlog::payload(mResponse->mEntity.mBody).c_str());
    QV_LOG(QV_LOG_ERROR, "Check response failed!");
    return false;
  }
  return true;
}

// A streamed body was already parsed during update, and its size comes from the response. A
// buffered body is swapped out of the response, so only its length stays, and it is parsed here
// unless the consumer already read it.
bool Flp1xContentUpdater::readSyncPkg(Type1Answer& answer) {
  if (mResponse->mBodyStreamed) {
    mResponseBytes = mResponse->mStreamedBytes;
  } else {
    // The package text is read once and not kept: only its length is.
    std::string body;
    body.swap(mResponse->mEntity.mBody);
    mResponseBytes = body.size();
    xmlparser::StringSource source(body);
    if (!answer.wasRead()) answer.read(source);
  }
  // Fails when nothing was ever parsed or the parse returned false.
  if (!answer.wasRead() || !answer.parsed()) {
    QV_LOG(QV_LOG_ERROR, "Content error in MANUAL refresh request!");
    QV_LOG(QV_LOG_ERROR, "check syncpkg error!");
    return false;
  }
  return true;
}

// Sends the ids in comma-separated batches of getMaxAssetsType2: five ids a–e with a batch of 2
// give the requests "a,b", "c,d" and "e". A size below 1 is raised to 1 so the iterator always
// advances.
bool Flp1xContentUpdater::runType2Stage(const RequiredContentList& byIds) {
  if (byIds.empty()) return true;
  const std::string url = contentUrl();
  const std::string host = hostOfUrl(url);
  int batchSize = mWrapper->getMaxAssetsType2();
  QV_LOG(QV_LOG_ERROR, "MaxAssets:%d", batchSize);
  if (batchSize < 1) batchSize = 1;

  auto next = byIds.begin();
  while (next != byIds.end()) {
    if (isCancelled()) {
      QV_LOG(QV_LOG_ERROR, "Type2 canceled.");
      return false;
    }
    // The ids of this batch alone, so the check below rejects parts for ids from other batches.
    std::set<std::string> asked;
    std::string ids;
    for (int n = 0; n < batchSize && next != byIds.end(); ++n, ++next) {
      if (!ids.empty()) ids += ",";
      ids += (*next)->mId;
      asked.insert((*next)->mId);
    }

    PtrRef<HttpRequest> request(new HttpRequest());
    request->mType = HttpRequest::TYPE_DATA_BY_IDS;
    request->mUrl = url;
    HeaderList& headers = request->mEntity.mHeaders;
    headers.parseHeaders("Accept: */*");
    headers.parseHeaders("X-FL-RequestType: data");
    headers.parseHeaders("X-FL-Request-Id:" + ids);
    addMsisdn(*request, "FLP1x can't get MSISDN!");
    headers.parseHeaders("User-Agent:" + mWrapper->getUserAgent());
    headers.parseHeaders("Host:" + host);

    mRequest = request;
    mTransport->mRequest = request;
    PtrRef<HttpResponse> response = mTransport->update();
    const int result = mTransport->mResult.load();
    if (isCancelled() || result == TRANSPORT_CANCELLED) {
      QV_LOG(QV_LOG_ERROR, "Type2 canceled.");
      return false;
    }
    if (result == TRANSPORT_FAILED || !response) {
      QV_LOG(QV_LOG_ERROR, "Type2 Request Failed.");
      return false;
    }
    // A response that is not multipart fails the whole stage, including batches not yet sent.
    if (!response->mIsMultipart || !response->mMultipart) {
      QV_LOG(QV_LOG_ERROR, "Type2 response is not a MIME one!\n");
      return false;
    }
    for (const PtrRef<MimeEntity>& part : response->mMultipart->mParts) {
      RequiredContent record;
      record.mId = part->mHeaders.get("Content-Id");
      record.mContentType = part->mHeaders.get("Content-Type");
      // Parts without an id, a type or a body are skipped without a log.
      if (record.mId.empty() || record.mContentType.empty() || part->mBody.empty()) continue;
      // The answer may only fill what this request asked for.
      if (asked.count(record.mId) == 0) {
        QV_LOG(QV_LOG_ERROR, "Type2 part %s was not asked for; skipped.\n", record.mId.c_str());
        continue;
      }
      record.mData = part->mBody;
      ModelFacade::saveContent(record);
    }
  }
  QV_LOG(QV_LOG_DEBUG, "Type2 process succeed!\n");
  return true;
}

// Without an MSISDN the stage fetches nothing, although assets off the server's origin are then
// fetched without it. Each asset waits kPauseMillis before its request.
bool Flp1xContentUpdater::runType3Stage(RequiredContentList& byUrl) {
  if (byUrl.empty()) return true;
  if (mWrapper->getMsisdn().empty()) {
    QV_LOG(QV_LOG_ERROR, "ContentUpdater::can't get MSISDN!");
    QV_LOG(QV_LOG_ERROR, "Type3 stage skipped: %d assets by URL are not fetched without an MSISDN.\n",
           clampToInt(byUrl.size()));
    return false;
  }
  const int total = clampToInt(byUrl.size());
  int index = 0;
  for (const PtrRef<RequiredContent>& record : byUrl) {
    // The pause also runs before the first request, and a cancel during it ends the stage.
    if (!pause(kPauseMillis)) {
      QV_LOG(QV_LOG_ERROR, "Type3 canceled.\n");
      return false;
    }
    QV_LOG(QV_LOG_DEBUG, "Type3 Request %d of %d:%s\n", index, total, record->mHref.c_str());
    ++index;

    PtrRef<HttpRequest> request(new HttpRequest());
    request->mType = HttpRequest::TYPE_DATA_BY_URL;
    request->mUrl = record->mHref;
    HeaderList& headers = request->mEntity.mHeaders;
    headers.parseHeaders("X-FL-RequestType: data3");
    // The href comes from the server's package: the MSISDN goes only to
    // the configured server's own origin.
    if (Hivra::sameOrigin(record->mHref, contentUrl())) {
      addMsisdn(*request, "ContentUpdater::can't get MSISDN!");
    } else {
      QV_LOG(QV_LOG_ERROR, "Type3 asset %s is not on the server's origin: fetched without the MSISDN.\n",
             record->mHref.c_str());
    }
    headers.parseHeaders("User-Agent:" + mWrapper->getUserAgent());
    headers.parseHeaders("Host:" + hostOfUrl(record->mHref));

    mRequest = request;
    mTransport->mRequest = request;
    PtrRef<HttpResponse> response = mTransport->update();
    const int result = mTransport->mResult.load();
    if (isCancelled() || result == TRANSPORT_CANCELLED) {
      QV_LOG(QV_LOG_ERROR, "Type3 canceled.\n");
      return false;
    }
    // A missing response is checked before the transport's failure result, so each case has its
    // own log.
    if (!response) {
      QV_LOG(QV_LOG_ERROR, "Type3 response is empty!\n");
      return false;
    }
    if (result == TRANSPORT_FAILED) {
      QV_LOG(QV_LOG_ERROR, "Type3 retry failed!\n");
      return false;
    }
    // Saved with the type the content declared, whatever the server says.
    record->mData += response->mEntity.mBody;
    ModelFacade::saveContent(*record);
  }
  QV_LOG(QV_LOG_DEBUG, "Type3 process succeed!\n");
  return true;
}

}  // namespace flp1x
