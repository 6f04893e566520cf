// The asset phase of the content updater: find the assets the stored
// channels and items refer to but the cache lacks, fetch them in DCD data
// requests and save them through the content cache's output streams.
#include <climits>
#include <ctime>

#include "Constants.h"
#include "ContentUpdater.h"
#include "PlatformQueries.h"
#include "platform/Facade.h"
#include "platform/Log.h"
#include "platform/Thread.h"

using framework::CANCELLED;
using framework::FAILED;
using framework::ProtocolRequest;
using framework::ProtocolResponse;
using framework::SUCCESS;

namespace flp2 {

// Asset types are compared by pointer, not by text, so every Asset's type must be one of these two
// constants; formDataRequests rejects any other pointer as an unknown type.
const char* const Asset::kAssetById = "ASSET_REFERENCED_BY_ID";
const char* const Asset::kAssetByUrl = "ASSET_REFERENCED_BY_URL";

// Picks the format from the type pointer alone, so an asset whose type is neither constant prints
// as by id.
std::string Asset::toString() const {
  if (type == kAssetByUrl) return "AssetByHref: id = " + id + ", href = " + url;
  return "AssetById: id = " + id;
}

namespace {

// Progress of a data transaction.
class DataRequestListener : public TransactionListener {
 public:
  explicit DataRequestListener(ProtocolRequest* request) : mRequest(request) {}
  // Only STARTED is acted on; every other code is ignored, and so is a listener built with a null
  // request.
  void notify(int code) override {
    if (code == STARTED && mRequest != nullptr) mRequest->setState(STATE_DATA_TRANSACTION_STARTED);
  }

 private:
  ProtocolRequest* mRequest;
};

// The URL is converted to UTF-8 first, and the type follows from whether the result is empty: no
// URL means by id, any URL means by URL.
Asset assetFor(const std::string& id, const qvTypes::String& url) {
  Asset asset;
  asset.id = id;
  asset.url = toUtf8(url);
  asset.type = asset.url.empty() ? Asset::kAssetById : Asset::kAssetByUrl;
  return asset;
}

}  // namespace

// Assets come out in a fixed order: the template, then each excerpt in map order, then the "image"
// media entry. Duplicates are kept here and collapse only later, when they go into an AssetSet.
std::vector<Asset> assetsOf(const NewsObject& object) {
  std::vector<Asset> assets;
  const qvTypes::ID& templateId = object.getTemplateId();
  // Both spellings of "default" name the built-in template, so neither is fetched; an empty
  // template id means there is no template.
  if (!templateId.empty() && templateId != "default" && templateId != "Default") {
    assets.push_back(assetFor(templateId, object.getTemplateUrl()));
  }
  for (const auto& entry : object.getExcerptMap()) {
    if (entry.second.assetId.empty()) {
      QV_LOG(QV_LOG_ERROR, "Encountered a excerpt content that does not have an id. Skipping.");
      continue;
    }
    assets.push_back(assetFor(entry.second.assetId, entry.second.url));
  }
  // Of all the media entries, only the one keyed "image" is treated as an asset, and only when it
  // has an asset id.
  auto image = object.getMediaMap().find("image");
  if (image != object.getMediaMap().end() && !image->second.assetId.empty()) {
    assets.push_back(assetFor(image->second.assetId, image->second.url));
  }
  return assets;
}

// Because the set is ordered by id, by-URL requests come out where their ids fall. For example,
// with a maximum of 3 and ids a, b, c, d, e where only c is by URL, the result is ByUrl(c),
// ByIds{a,b,d}, ByIds{e}. Requests formed before an unknown type is met stay in requests even
// though false is returned.
bool formDataRequests(const AssetSet& missing, int maxIdsPerRequest, bool byUrlAllowed,
                      std::vector<std::unique_ptr<txn::DataRequest>>& requests) {
  std::set<std::string> pending;
  auto flush = [&]() {
    std::unique_ptr<txn::DataRequestByIds> request(new txn::DataRequestByIds());
    request->setIds(pending);
    requests.push_back(std::move(request));
    pending.clear();
  };
  for (const Asset& asset : missing) {
    if (asset.type == Asset::kAssetById) {
      pending.insert(asset.id);
      // Flushing at the maximum keeps each batch at most maxIdsPerRequest ids. The count is read
      // before flush, because flush clears pending.
      if (static_cast<int>(pending.size()) >= maxIdsPerRequest) {
        const int n = static_cast<int>(pending.size());
        flush();
        QV_LOG(QV_LOG_ERROR, "Created a DataRequestByIds from %d assets", n);
      }
    } else if (asset.type == Asset::kAssetByUrl) {
      if (!byUrlAllowed) {
        QV_LOG(QV_LOG_ERROR,
               "Encountered a data asset referenced by URL. However, client is configured to not send data requests "
               "by URL. Skipping this asset, %s.",
               asset.toString().c_str());
        continue;
      }
      requests.push_back(std::unique_ptr<txn::DataRequest>(new txn::DataRequestByUrl(asset.id, asset.url)));
      QV_LOG(QV_LOG_DEBUG, "Created a DataRequestByUrl from the asset %s", asset.toString().c_str());
    } else {
      QV_LOG(QV_LOG_ERROR, "Encountered an unsupported Asset type. Aborting.");
      return false;
    }
  }
  // Sends the last, partial batch; with no by-id assets at all, no empty request is formed.
  if (!pending.empty()) {
    const int n = static_cast<int>(pending.size());
    flush();
    QV_LOG(QV_LOG_DEBUG,
           "Created a DataRequestByIds from %d assets. This is less than the maximum number of assets allowed per "
           "request.",
           n);
  }
  QV_LOG(QV_LOG_DEBUG, "From %d assets, created %d DataRequests.", static_cast<int>(missing.size()),
         static_cast<int>(requests.size()));
  return true;
}

// present counts every present reference, including repeats, while missingIds lists an id only the
// first time it enters missing. The set keeps the first Asset per id, so a later reference with
// the same id but a different URL is dropped.
void ContentUpdater::classify(NR_ContentCache& cache, const qvTypes::ID& id, const std::vector<Asset>& assets,
                              AssetSet& missing, std::string& missingIds, int& present, std::string& presentIds) {
  std::string found;
  for (const Asset& asset : assets) {
    std::string path;
    // An asset counts as present only when the lookup returns 0 and also gives a non-empty path.
    if (cache.getPath(asset.id, path) == 0 && !path.empty()) {
      QV_LOG(QV_LOG_DEBUG, "Content-cache determined that asset with id, %s, is at the path, %s", asset.id.c_str(),
             path.c_str());
      ++present;
      presentIds += asset.id + ",";
      found += asset.id + ", ";
    } else {
      QV_LOG(QV_LOG_DEBUG, "Content-cache could not determine the path for asset with id, %s", asset.id.c_str());
      if (missing.insert(asset).second) missingIds += asset.id + ",";
      found += asset.id + "(missing), ";
    }
  }
  QV_LOG(QV_LOG_DEBUG, "For id %s, found the assets: %s", id.c_str(), found.c_str());
}

// Returns false only when the cache or the container cannot be read. A channel or item that cannot
// be loaded is logged and skipped, so its assets are simply not requested. A skipped channel also
// skips its items, since their ids come from the channel.
bool ContentUpdater::findMissingAssets(AssetSet& missing) {
  NR_ContentCache* cache = NR_ContentCache::getInstance();
  if (cache == nullptr) {
    QV_LOG(QV_LOG_ERROR,
           "While determining which assets are currently on the client, was unable to obtain content-cache.");
    return false;
  }
  Container container;
  if (cache->get(mContainerId, container) != 0) {
    QV_LOG(QV_LOG_ERROR, "Unable to get container %s", mContainerId.c_str());
    return false;
  }
  std::string missingIds;
  std::string presentIds;
  int present = 0;
  for (const qvTypes::ID& channelId : container.getChannelIds()) {
    // What this run stored is known; everything else is read back.
    std::vector<qvTypes::ID> itemIds;
    // Channels stored in this run use the assets and item ids remembered at store time, which
    // avoids a second cache read; other channels are read back and their assets derived with
    // assetsOf.
    auto known = mStoredChannels.find(channelId);
    if (known != mStoredChannels.end()) {
      classify(*cache, channelId, known->second.assets, missing, missingIds, present, presentIds);
      itemIds = known->second.itemIds;
    } else {
      Channel channel;
      if (cache->get(channelId, channel) != 0) {
        QV_LOG(QV_LOG_ERROR, "Unable to get channel %s. Skipping to next channel.", channelId.c_str());
        continue;
      }
      classify(*cache, channelId, assetsOf(channel), missing, missingIds, present, presentIds);
      itemIds = channel.getItemIds();
    }
    for (const qvTypes::ID& itemId : itemIds) {
      auto knownItem = mStoredItems.find(itemId);
      if (knownItem != mStoredItems.end()) {
        classify(*cache, itemId, knownItem->second, missing, missingIds, present, presentIds);
        continue;
      }
      Item item;
      if (cache->get(itemId, item) != 0) {
        QV_LOG(QV_LOG_ERROR, "Unable to get item %s. Skipping to next item.", itemId.c_str());
        continue;
      }
      classify(*cache, itemId, assetsOf(item), missing, missingIds, present, presentIds);
    }
  }
  QV_LOG(QV_LOG_DEBUG,
         "Found %d assets (%s) that have not yet been downloaded and %d assets (%s) that have already been downloaded.",
         static_cast<int>(missing.size()), missingIds.c_str(), present, presentIds.c_str());
  return true;
}

int ContentUpdater::maxIdsPerRequest() {
  // Without a configured type-2 maximum, the batch size is 3.
  int max = mSettings->mMaxAssetsType2 ? *mSettings->mMaxAssetsType2 : 3;
  // The 3G maximum applies only when all three hold: the data network is 3G, 3G downloads are
  // enabled (unset counts as disabled), and a 3G maximum is configured.
  if (queryDataNetworkStatus(mFacade) == NETWORK_3G && mSettings->mEnable3GDownload.value_or(false) &&
      mSettings->mMaxAssets3GType2) {
    max = *mSettings->mMaxAssets3GType2;
    QV_LOG(QV_LOG_DEBUG,
           "Determined that the 3G network is available and that 3G downloads are allowed by this phone's settings. "
           "Setting the max-assets-per-request to %d",
           max);
  }
  // A batch needs room for one id at least.
  if (max < 1) max = 1;
  QV_LOG(QV_LOG_DEBUG, "Determined that the maximum number of assets that can be downloaded per request is %d", max);
  return max;
}

bool ContentUpdater::saveDataParts(const txn::DataRequest& request, const txn::DataResponse& response, long& saved) {
  NR_ContentCache* cache = NR_ContentCache::getInstance();
  if (cache == nullptr) {
    QV_LOG(QV_LOG_ERROR, "While saving assets, unable to obtain reference to the content-cache.");
    return false;
  }
  // Null for a by-URL request. In that case no id check is made and each block is written under
  // the id the server gives it.
  const txn::DataRequestByIds* byIds = txn::as<txn::DataRequestByIds>(&request);
  // saved restarts at zero and counts only committed blocks. On a false return the caller ignores
  // it, so bytes from earlier blocks in this response are not added to the total.
  saved = 0;
  for (const std::unique_ptr<txn::DataBlock>& block : response.getBlocks()) {
    std::string id = block->getContentId();
    // The server names the part; only what was asked for may be written, so
    // that an answer cannot replace other assets. A Content-Id in the angle
    // brackets of RFC 2392 names the id inside them.
    if (byIds != nullptr && byIds->getIds().count(id) == 0) {
      const bool bracketed = id.size() > 2 && id.front() == '<' && id.back() == '>';
      if (!bracketed || byIds->getIds().count(id.substr(1, id.size() - 2)) == 0) {
        QV_LOG(QV_LOG_ERROR, "The server sent data with id %s, which was not requested. Skipping it.", id.c_str());
        continue;
      }
      id = id.substr(1, id.size() - 2);
    }
    // The length is passed up front so the cache can size the asset. A failure to open ends the
    // whole response, and later blocks are not written.
    std::unique_ptr<NR_ContentCache::AssetWriter> writer = cache->openAsset(id, static_cast<long>(block->getLength()));
    if (!writer) {
      QV_LOG(QV_LOG_ERROR, "Unable to open an output stream for data with id %s", id.c_str());
      return false;
    }
    // A failed write makes the commit below fail, which is checked.
    (void)writer->write(reinterpret_cast<const char*>(block->getBytes()), block->getLength());
    if (writer->commit(block->getContentType()) != 0) {
      QV_LOG(QV_LOG_ERROR, "Unable to close output stream for data with id %s", id.c_str());
      return false;
    }
    QV_LOG(QV_LOG_DEBUG, "Successfully saved the Asset with id, %s, mime-type, %s, and that was %ld bytes large.",
           id.c_str(), block->getContentType().c_str(), static_cast<long>(block->getLength()));
    saved += static_cast<long>(block->getLength());
  }
  return true;
}

// False stops the request loop. A missing response is a failure whether or not it came from a
// cancellation; the check only adds a log line.
bool ContentUpdater::handleDataResponse(const txn::DataRequest& request, const txn::Response* response, long& total) {
  if (response == nullptr) {
    if (mTransaction && mTransaction->isCancelled()) {
      QV_LOG(QV_LOG_ERROR, "This data-request transaction has been marked cancelled. Aborting the data request.");
    }
    return false;
  }
  // A status answer instead of data counts as success unless its result is a session error, so the
  // loop goes on with the next request.
  if (response->kind() == txn::PrimitiveKind::STATUS) return !isSessionError(response->getResult());
  if (response->kind() != txn::PrimitiveKind::DATA_RESPONSE) {
    QV_LOG(QV_LOG_ERROR, "Expected a data response to a data request, but got the type, %s. Skipping this request.",
           response->getType().c_str());
    return false;
  }
  mRequest->setState(STATE_SAVING_DATA);
  long saved = 0;
  if (!saveDataParts(request, static_cast<const txn::DataResponse&>(*response), saved)) {
    QV_LOG(QV_LOG_ERROR, "Skipping this request. Unable to save the assets found in this response, %s",
           response->toString().c_str());
    return false;
  }
  total += saved;
  return true;
}

bool ContentUpdater::sendDataRequest(txn::DataRequest& request, long& total, TransactionListener& listener,
                                     long pauseSeconds) {
  // Cancellation is checked before the pause and again after it, because the pause can be long and
  // cancel may arrive from another thread in the meantime.
  if (isCancelled()) return false;
  QV_LOG(QV_LOG_DEBUG, "Before sending a data-request, about to sleep for %ld seconds.Time now is %ld", pauseSeconds,
         static_cast<long>(std::time(nullptr)));
  // The pause is configured in seconds; Thread::sleep is given milliseconds.
  Thread::sleep(pauseSeconds * 1000);
  QV_LOG(QV_LOG_DEBUG, "Finished sleeping. Sending the data-request. Time now is %ld",
         static_cast<long>(std::time(nullptr)));
  if (isCancelled()) {
    QV_LOG(QV_LOG_ERROR, "task cancelled");
    return false;
  }
  std::unique_ptr<DcdTransport> transport = makeTransport(request);
  if (!transport) return false;
  QV_LOG(QV_LOG_DEBUG, "transport=%p", static_cast<void*>(transport.get()));
  chooseProfiles(*transport);
  bool transactionCancelled = false;
  std::unique_ptr<txn::Response> response = exchange(request, *transport, listener, transactionCancelled);
  const bool ok = handleDataResponse(request, response.get(), total);
  QV_LOG(QV_LOG_DEBUG, "will be delete transport=%p", static_cast<void*>(transport.get()));
  {
    // mTransaction is cleared under mCancelMutex because cancel() reads it from another thread, so
    // cancel never sees a transaction that is being destroyed. The transport is released only
    // after that.
    std::lock_guard<std::mutex> guard(mCancelMutex);
    mTransaction.reset();
  }
  transport.reset();
  return ok;
}

bool ContentUpdater::requestLoop() {
  AssetSet missing;
  if (!findMissingAssets(missing)) {
    QV_LOG(QV_LOG_ERROR, "Unable to determine which assets are missing.");
    return false;
  }
  std::vector<std::unique_ptr<txn::DataRequest>> requests;
  // URL requests are allowed unless the type-3 setting is present and false; an unset setting
  // allows them.
  const bool byUrlAllowed = !(mSettings->mEnableType3Req.has_value() && !*mSettings->mEnableType3Req);
  QV_LOG(QV_LOG_DEBUG, "Are data requests by URL allowed? %d", byUrlAllowed ? 1 : 0);
  if (!formDataRequests(missing, maxIdsPerRequest(), byUrlAllowed, requests)) {
    QV_LOG(QV_LOG_ERROR, "Unable to form DCD data requests from the set of %d missing assets.",
           static_cast<int>(missing.size()));
    return false;
  }
  const long pause = mSettings->dataRequestPauseSeconds();
  DataRequestListener listener(mRequest);
  long total = 0;
  bool failed = false;
  for (const std::unique_ptr<txn::DataRequest>& request : requests) {
    if (isCancelled()) break;
    // The first failed request ends the loop, and no later request is sent. The session check here
    // only decides whether to log; downloadAssets works out the reported code.
    if (!sendDataRequest(*request, total, listener, pause)) {
      if (mSessionAttributes->getAttribute(txn::kAttrProtocolVer) == txn::kSessionProtocolVersion &&
          !mSessionAttributes->isValid()) {
        QV_LOG(QV_LOG_ERROR,
               "During a type2 or 3 request, the client determined that a session-related error occurred. Aborting "
               "type2/3 related requests.");
      }
      failed = true;
      break;
    }
  }
  requests.clear();
  // Cancellation takes precedence over failure and skips recording the byte count and the done
  // state.
  if (isCancelled()) return true;  // reported as CANCELLED by the caller
  if (failed) return false;
  // The running total is a long but the setting is an int, so it is capped at INT_MAX instead of
  // wrapping.
  mSettings->setBytesDownloaded(static_cast<int>(total > INT_MAX ? INT_MAX : total));
  mRequest->setState(STATE_DATA_REQUESTS_DONE);
  return true;
}

ProtocolResponse ContentUpdater::downloadAssets() {
  ProtocolResponse response;
  // Assets must never fill the disk: below the floor (after housekeeping)
  // the stage is skipped and the update reported failed.
  NR_ContentCache* spaceCache = NR_ContentCache::getInstance();
  // A missing cache does not block the stage; only a non-zero space check does. The FAILED outcome
  // is still persisted.
  if (spaceCache != nullptr && spaceCache->checkAssetSpace() != 0) {
    response.mCode = FAILED;
    persistOutcome(response.mCode);
    return response;
  }
  // The protocol version is read before the loop, so the session test after a failure uses the
  // version the session had at the start.
  const std::string protocolVer = mSessionAttributes->getAttribute(txn::kAttrProtocolVer);
  if (requestLoop()) {
    if (!isCancelled()) {
      QV_LOG(QV_LOG_ERROR, "Successfully retrieved item and feed data assets.");
      response.mCode = SUCCESS;
    } else {
      response.mCode = CANCELLED;
    }
    mRequest->setState(STATE_UPDATE_OVER);
    persistOutcome(response.mCode);
    return response;
  }
  {
    std::lock_guard<std::mutex> guard(mCancelMutex);
    if (mTransaction && (mTransaction->isCancelled() || mCancelled)) {
      QV_LOG(QV_LOG_ERROR, "While handling data requests, the update was cancelled.");
      response.mCode = CANCELLED;
    } else if (protocolVer == txn::kSessionProtocolVersion && !mSessionAttributes->isValid()) {
      QV_LOG(QV_LOG_ERROR, "[18344]Session is changed to invalid, must be expired or invalid, needs to register again");
      response.mCode = SESSION_ERROR;
    } else {
      response.mCode = FAILED;
    }
  }
  persistOutcome(response.mCode);
  return response;
}

}  // namespace flp2
