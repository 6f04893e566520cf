/*
 * Turns a parsed sync package into cache records, and later tells the engine which content files
 * the stored records still need. ModelFacade hands out one process-wide IModel, a Model over the
 * container "container1" unless another model is set. IModel::store drives a SyncWriter through
 * begin, then storeFeed for each feed, then commit. The Model it calls reads and writes channels,
 * items, the container and assets through the NR_ContentCache singleton. The whole sync goes into
 * one cache batch opened by begin, and the application anchor is written only after that batch
 * commits. getRequiredContent walks the container's channels and items and lists the templates and
 * assets not yet cached, split by whether they carry a URL.
 */
#include "Model.h"

#include <algorithm>
#include <sstream>
#include <unordered_set>

#include "Flp1xPlatformWrapper.h"
#include "framework/Protocol.h"
#include "platform/Log.h"

namespace flp1x {

using xmlparser::AuthorElement;
using xmlparser::EntryElement;
using xmlparser::FeedElement;
using xmlparser::ItemElement;
using xmlparser::LinkElement;
using xmlparser::MetaElement;
using xmlparser::SyncPkg;
using xmlparser::TextElement;
using framework::replaceLineBreaks;

namespace {

// An absent optional reads as the empty text; the reference points to a function-local static, so
// it stays valid.
const std::string& textOf(const std::optional<std::string>& value) {
  static const std::string kEmpty;
  return value ? *value : kEmpty;
}

qvTypes::String oneLine(const std::optional<std::string>& text) {
  return MString::toWide(replaceLineBreaks(textOf(text)));
}

void logIdList(const char* name, const std::vector<qvTypes::ID>& ids) {
  if (!qvlog::enabled(qvlog::kDebug)) return;
  // Built only when debug logging is on; the ids are joined with no separator between them.
  std::string text = std::string("IDList:Name[") + name + "]size:" + std::to_string(ids.size()) + ",data:";
  for (const qvTypes::ID& id : ids) text += id;
  QV_LOG(QV_LOG_DEBUG, "%s", text.c_str());
}

NR_ContentCache* cache() {
  NR_ContentCache* c = NR_ContentCache::getInstance();
  if (c == nullptr) QV_LOG(QV_LOG_ERROR, "Model: the content cache is unavailable\n");
  return c;
}

// The fields that feeds and entries share.
void fillCommon(const ItemElement& element, NewsObject& object) {
  // An element without a context id gets the empty id.
  object.setId(textOf(element.ctxtId()));
  if (element.title() != nullptr) object.setTitle(oneLine(element.title()->value()));
  if (element.summary() != nullptr) object.setSummary(oneLine(element.summary()->value()));
  if (const LinkElement* link = element.link()) {
    // Whatever rel the element carries, the link is stored with rel "alternate"; an absent rel
    // reads as empty and is logged as well.
    const std::string& rel = textOf(link->rel());
    if (rel != "alternate") {
      QV_LOG(QV_LOG_DEBUG, "Encountered an unsupported rel value, %s. Setting to the default, alternate", rel.c_str());
    }
    object.setLink(NewsObject::Link(MString::toWide(textOf(link->href())), L"alternate", 0));
  }
  if (element.templateId()) object.setTemplateId(*element.templateId());
  if (element.templateHref()) object.setTemplateUrl(MString::toWide(*element.templateHref()));
  if (element.entryType()) object.setEntryType(*element.entryType());
  if (element.excerpt()) object.setFlag(NewsObject::FLAG_DISPLAY_IN_EXCERPT, *element.excerpt());
  NewsObject::MediaMap contents;
  for (const auto& content : element.contents()) {
    const std::string& name = textOf(content->contentName());
    // A content named "excerpt" becomes the object's excerpt text and is not kept as a media
    // entry.
    if (name == "excerpt") {
      object.setExcerptText(MString::toWide(textOf(content->value())));
      continue;
    }
    NewsObject::Media media;
    media.name = name;
    media.mimeType = textOf(content->type());
    media.mode = textOf(content->mode());
    media.assetId = textOf(content->ctxtId());
    media.url = MString::toWide(textOf(content->href()));
    // The map is keyed by name, so a later content with the same name replaces an earlier one, and
    // all unnamed contents share the empty key.
    contents[name] = media;
  }
  object.setContentMap(contents);
}

// The two lists of getRequiredContent, each holding an id once.
class RequiredLists {
 public:
  // Each list has its own set of seen ids, so an id is added at most once per list, but the same
  // id can appear in both lists when it comes once with a URL and once without.
  RequiredLists(RequiredContentList& byIds, RequiredContentList& byUrl) : mByIds(byIds), mByUrl(byUrl) {}

  void add(const std::string& id, const std::string& href, const std::string& type, bool atFront) {
    const bool byUrl = !href.empty();
    RequiredContentList& list = byUrl ? mByUrl : mByIds;
    // The first add of an id wins: its href, type and place are kept, and later adds of that id to
    // the same list are ignored. Example: adding "a" without an href, then "a" with an href, then
    // "a" again without one gives one record in each list.
    if (!(byUrl ? mUrlIds : mIdIds).insert(id).second) return;
    PtrRef<RequiredContent> record(new RequiredContent);
    record->mId = id;
    record->mHref = href;
    record->mContentType = type;
    if (atFront) {
      list.push_front(record);
    } else {
      list.push_back(record);
    }
  }

 private:
  RequiredContentList& mByIds;
  RequiredContentList& mByUrl;
  std::unordered_set<std::string> mIdIds;
  std::unordered_set<std::string> mUrlIds;
};

bool inCache(NR_ContentCache& c, const qvTypes::ID& id) {
  std::string path;
  // A getPath result of 0 is taken to mean the content is cached.
  return c.getPath(id, path) == 0;
}

// A template is asked for unless it is "default" or already cached.
void examineTemplate(NR_ContentCache& c, const qvTypes::ID& id, const qvTypes::String& href, RequiredLists& lists) {
  if (id.empty() || id == "default" || inCache(c, id)) return;
  // Templates go to the back of their list with type "text/xml"; a template that has a URL goes to
  // the URL list.
  lists.add(id, MString::fromWide(href), "text/xml", false);
}

void examineObject(NR_ContentCache& c, const NewsObject& object, RequiredLists& lists) {
  QV_LOG(QV_LOG_DEBUG, "Get Contents of NewsObject:%s\n", object.getId().c_str());
  examineTemplate(c, object.getTemplateId(), object.getTemplateUrl(), lists);
  const NewsObject::MediaMap& contents = object.getContentMap();
  if (contents.empty()) {
    QV_LOG(QV_LOG_DEBUG, "No contents in NewsObject:%s\n", object.getId().c_str());
    return;
  }
  // Assets of an object whose entry type is "csio" go to the front of their list, ahead of earlier
  // records; being pushed one by one to the front, the later-examined ones end up first among
  // them.
  const bool first = object.getEntryType() == "csio";
  for (const auto& entry : contents) {
    const NewsObject::Media& media = entry.second;
    // An asset without an id could be neither asked for nor stored.
    if (media.assetId.empty() || inCache(c, media.assetId)) continue;
    lists.add(media.assetId, MString::fromWide(media.url), media.mimeType, first);
  }
}

// Together with the chosen flag below, this tells "never set" apart from "set to null" by
// setModel: model creates the default Model only in the first case.
std::unique_ptr<IModel>& facadeModel() {
  static std::unique_ptr<IModel> model;
  return model;
}

bool& facadeModelChosen() {
  static bool chosen = false;
  return chosen;
}

}  // namespace

// ---- IModel

Flp1xPlatformWrapper* IModel::wrapper() const {
  return mWrapper != nullptr ? mWrapper : Flp1xPlatformWrapper::getInstance();
}

// The feed's context id plays no part here: a feed that has an id but no entries, title, summary
// or link counts as empty.
bool IModel::isEmptyFeed(const FeedElement& feed) {
  return feed.entries().empty() && feed.title() == nullptr && feed.summary() == nullptr && feed.link() == nullptr;
}

bool IModel::isEmptyEntry(const EntryElement& entry) {
  // An entry without a context id is always empty, so a caller that gets false here can
  // dereference ctxtId.
  if (textOf(entry.ctxtId()).empty()) return true;
  return !entry.entryType() && entry.contents().empty() && entry.title() == nullptr && entry.summary() == nullptr;
}

bool IModel::store(const SyncPkg& pkg) {
  const MetaElement* meta = pkg.meta();
  if (meta == nullptr) {
    QV_LOG(QV_LOG_ERROR, "ModelFacade::store: SyncPkg without meta element!");
    return false;
  }
  SyncWriter writer(*this);
  // storeFeed reports nothing, so a feed that fails to store does not fail the sync; only begin
  // and commit can fail it.
  if (!writer.begin(*meta)) return false;
  for (const auto& feed : pkg.feeds()) writer.storeFeed(*feed);
  return writer.commit();
}

bool IModel::commitSync(NR_ContentCache::BatchScope* batch, const std::string& appAnchor) {
  // No cache, a batch that could not be begun, or a write of it that
  // failed: the sync fails as a whole.
  if (batch == nullptr || batch->commit() != 0) {
    QV_LOG(QV_LOG_ERROR, "ModelFacade::store: the sync could not be committed; nothing of it is stored\n");
    return false;
  }
  // The anchor tells the server what the phone holds: it is written only
  // once the content it stands for is stored. When it cannot be written the
  // sync is not complete: the old anchor has the server send it again.
  return wrapper()->setAppSyncAnchor(appAnchor);
}

// ---- SyncWriter

SyncWriter::SyncWriter(IModel& model) : mModel(model) {}

SyncWriter::~SyncWriter() = default;

bool SyncWriter::begin(const MetaElement& meta) {
  if (meta.globalMeta() == nullptr) {
    QV_LOG(QV_LOG_ERROR, "ModelFacade::store: meta is malformed!");
    return false;
  }
  // Only a pointer is kept: meta must outlive the writer until commit, and storeFeed does nothing
  // while the pointer is null.
  mMeta = &meta;
  mAppAnchor = textOf(meta.globalMeta()->anchor());

  std::vector<qvTypes::ID> feedIds;
  for (const auto& feedMeta : meta.feedMetas()) feedIds.push_back(textOf(feedMeta->ctxtId()));
  std::vector<qvTypes::ID> channelIds;
  // When the container cannot be read, channelIds stays empty and no channel is removed.
  mModel.getChannelIDs(channelIds);
  const std::unordered_set<std::string> listed(feedIds.begin(), feedIds.end());
  std::vector<qvTypes::ID> afterSync;
  // Example: cached channels A, B and C with feed metas B, C and D give afterSync A; A is then
  // removed and the container is set to B, C and D.
  for (const qvTypes::ID& id : channelIds) {
    if (listed.count(id) == 0) afterSync.push_back(id);
  }
  logIdList("feedids", feedIds);
  logIdList("channelids", channelIds);
  logIdList("aftersync", afterSync);

  // One sync is one commit: the UI never sees half of it, a crash keeps
  // none of it, and the disk is synced once instead of once per object.
  if (NR_ContentCache* c = NR_ContentCache::getInstance()) mBatch = std::make_unique<NR_ContentCache::BatchScope>(*c);

  // The batch is opened before the removals, so they and the new channel list land in the same
  // commit. Without a cache, mBatch stays null and commit fails.
  for (const qvTypes::ID& id : afterSync) mModel.removeChannel(id);
  mModel.setChannelIDs(feedIds);
  return true;
}

void SyncWriter::storeFeed(const FeedElement& feed) {
  // A writer that has not begun, or that has already committed, ignores feeds.
  if (mMeta == nullptr) return;
  const std::string& feedId = textOf(feed.ctxtId());
  // An empty feed is skipped whole: its channel and its old items are left as they are.
  if (IModel::isEmptyFeed(feed)) {
    QV_LOG(QV_LOG_DEBUG, "ModelFacade::store: feed %s is empty!\n", feedId.c_str());
    return;
  }
  std::vector<qvTypes::ID> oldItems;
  // The old item ids are read before storeChannel replaces the channel's item list; for a channel
  // not yet cached the read fails and nothing is removed.
  mModel.getItemIDs(feedId, oldItems);
  mModel.storeChannel(feed, *mMeta);
  std::unordered_set<std::string> newItems;
  for (const auto& entry : feed.entries()) {
    if (IModel::isEmptyEntry(*entry)) {
      QV_LOG(QV_LOG_DEBUG, "ModelFacade::store: Entry %s is empty!\n", textOf(entry->ctxtId()).c_str());
      continue;
    }
    // isEmptyEntry has already checked that this id is present and non-empty.
    newItems.insert(*entry->ctxtId());
    mModel.storeItem(*entry);
  }
  // Example: old items 1, 2 and 3 with entries 2, 3 and 4 store 2, 3 and 4 and remove 1. The
  // results of storeChannel, storeItem and removeItem are not checked.
  for (const qvTypes::ID& id : oldItems) {
    if (newItems.count(id) != 0) continue;
    QV_LOG(QV_LOG_DEBUG, "ModelFacade::store: remove item %s.\n", id.c_str());
    mModel.removeItem(id);
  }
}

bool SyncWriter::commit() {
  if (mMeta == nullptr) return false;
  // Cleared first, so a second commit returns false without committing again.
  mMeta = nullptr;
  return mModel.commitSync(mBatch.get(), mAppAnchor);
}

// ---- Model

Model::Model(const qvTypes::ID& containerName, Flp1xPlatformWrapper* wrapper)
    : IModel(wrapper), mContainerName(containerName) {}

bool Model::toChannel(const FeedElement& feed, Channel& channel) {
  if (textOf(feed.ctxtId()).empty()) {
    QV_LOG(QV_LOG_DEBUG, "This feed does not have it's context-id set yet. Can not create a Channel from it.");
    return false;
  }
  fillCommon(feed, channel);
  if (feed.entryTemplateId()) channel.setEntryTemplateId(*feed.entryTemplateId());
  if (feed.entryTemplateHref()) channel.setEntryTemplateUrl(MString::toWide(*feed.entryTemplateHref()));
  std::vector<qvTypes::ID> itemIds;
  itemIds.reserve(feed.entries().size());
  for (const auto& entry : feed.entries()) {
    // Every entry must have an id, including entries that storeFeed skips as empty, so a single
    // entry without an id keeps the whole channel out of the cache. An entry that has an id and
    // nothing else is still listed as an item, although it is never stored.
    if (textOf(entry->ctxtId()).empty()) {
      QV_LOG(QV_LOG_DEBUG, "Entry does not have its context-id set");
      return false;
    }
    itemIds.push_back(*entry->ctxtId());
  }
  channel.setItemIds(itemIds);
  return true;
}

bool Model::toItem(const EntryElement& entry, Item& item) {
  if (textOf(entry.ctxtId()).empty()) {
    QV_LOG(QV_LOG_DEBUG, "Entry does not have its context-id set");
    return false;
  }
  fillCommon(entry, item);
  // A date is stored only when both the element and its value are present.
  if (entry.issued() != nullptr && entry.issued()->value()) item.setIssued(entry.issued()->value()->seconds());
  if (const AuthorElement* author = entry.author()) {
    // An absent author sub-element becomes the empty text.
    auto text = [](const TextElement* e) { return MString::toWide(e != nullptr ? textOf(e->value()) : ""); };
    item.setAuthor(text(author->authorName()), text(author->url()), text(author->email()));
  }
  if (entry.activation() != nullptr && entry.activation()->value()) {
    item.setActivationDate(entry.activation()->value()->seconds());
  }
  if (entry.expiration() != nullptr && entry.expiration()->value()) {
    item.setExpirationDate(entry.expiration()->value()->seconds());
  }
  if (entry.order()) item.setOrder(*entry.order());
  return true;
}

bool Model::storeChannel(const FeedElement& feed, const MetaElement& meta) {
  if (isEmptyFeed(feed)) {
    QV_LOG(QV_LOG_ERROR, "Model::storeChannel: Feed is empty!\n");
    return false;
  }
  const std::string& feedId = textOf(feed.ctxtId());
  QV_LOG(QV_LOG_DEBUG, "Model::storeChannel: store feed %s.\n", feedId.c_str());
  Channel channel;
  if (!toChannel(feed, channel)) {
    QV_LOG(QV_LOG_ERROR, "Model::storeChannel: toChannel failed!\n");
    return false;
  }
  // Only the first feed meta with this feed's id is used; without one, the channel gets no order
  // and no anchor attribute. A matching meta that has no anchor still writes an empty anchor.
  for (const auto& feedMeta : meta.feedMetas()) {
    if (textOf(feedMeta->ctxtId()) != feedId) continue;
    QV_LOG(QV_LOG_DEBUG, "Feed %s", feedId.c_str());
    if (feedMeta->order()) {
      QV_LOG(QV_LOG_DEBUG, "Found order:%d", *feedMeta->order());
      channel.setOrder(*feedMeta->order());
    }
    QV_LOG(QV_LOG_DEBUG, "Found anchor:%s", textOf(feedMeta->anchor()).c_str());
    channel.getAttributes().putString(kAnchorKey, MString::toWide(textOf(feedMeta->anchor())), kLanguage);
    break;
  }
  NR_ContentCache* c = cache();
  if (c == nullptr || c->save(feedId, channel) != 0) {
    QV_LOG(QV_LOG_ERROR, "Model::storeChannel: store channel %s failed!\n", feedId.c_str());
    return false;
  }
  return true;
}

bool Model::storeItem(const EntryElement& entry) {
  if (isEmptyEntry(entry)) {
    QV_LOG(QV_LOG_DEBUG, "Model::storeItem: entry is empty!\n");
    return false;
  }
  const std::string& id = *entry.ctxtId();
  QV_LOG(QV_LOG_DEBUG, "Model::storeItem: store %s.\n", id.c_str());
  Item item;
  // toItem fails only on a missing id, which isEmptyEntry has already ruled out, so its result is
  // not checked.
  toItem(entry, item);
  NR_ContentCache* c = cache();
  // A failed save is only logged, and the entry still counts as stored.
  if (c == nullptr || c->save(id, item) != 0) QV_LOG(QV_LOG_DEBUG, "Model::storeItem: store %s failed!\n", id.c_str());
  return true;
}

bool Model::removeChannel(const qvTypes::ID& id) {
  NR_ContentCache* c = cache();
  Channel channel;
  // The channel is read first because remove takes the record. A channel missing from the cache
  // returns false, while a failed remove still returns true.
  if (c == nullptr || c->get(id, channel) != 0) {
    QV_LOG(QV_LOG_DEBUG, "Model::removeChannel: Get channel %s from cache failed!\n", id.c_str());
    return false;
  }
  if (c->remove(id, channel) != 0) QV_LOG(QV_LOG_DEBUG, "Model::removeItem: Remove channel %s failed!\n", id.c_str());
  return true;
}

bool Model::removeItem(const qvTypes::ID& id) {
  NR_ContentCache* c = cache();
  // Always true; a failed remove is only logged.
  if (c == nullptr || c->remove(id, Item()) != 0) {
    QV_LOG(QV_LOG_DEBUG, "Model::removeItem: Remove item %s failed!\n", id.c_str());
  }
  return true;
}

bool Model::getChannelIDs(std::vector<qvTypes::ID>& out) {
  NR_ContentCache* c = cache();
  Container container;
  if (c == nullptr || c->get(mContainerName, container) != 0) {
    QV_LOG(QV_LOG_DEBUG, "Model::getChannelIDs:Can't get container:%s from cache!\n", mContainerName.c_str());
    return false;
  }
  out = container.getChannelIds();
  return true;
}

bool Model::setChannelIDs(const std::vector<qvTypes::ID>& ids) {
  if (qvlog::enabled(qvlog::kDebug)) {
    std::string text = "IDList:";
    for (const qvTypes::ID& id : ids) text += id + ";";
    QV_LOG(QV_LOG_DEBUG, "IDList:%d:%s", static_cast<int>(ids.size()), text.c_str());
  }
  NR_ContentCache* c = cache();
  Container container;
  // A container that cannot be read is replaced by a fresh one, so the saved container holds
  // exactly these ids; without a cache the save below fails.
  if (c != nullptr && c->get(mContainerName, container) != 0) {
    QV_LOG(QV_LOG_DEBUG, "Model::setChannelIDs: Can't get container:%s from cache!\n", mContainerName.c_str());
    container = Container();
  }
  container.setChannelIds(ids);
  if (c == nullptr || c->save(mContainerName, container) != 0) {
    QV_LOG(QV_LOG_ERROR, "Model::setChannelIDs: store container failed!\n");
    return false;
  }
  return true;
}

bool Model::getItemIDs(const qvTypes::ID& channelId, std::vector<qvTypes::ID>& out) {
  NR_ContentCache* c = cache();
  Channel channel;
  if (c == nullptr || c->get(channelId, channel) != 0) {
    QV_LOG(QV_LOG_ERROR, "Get channel %s from cache failed!\n", channelId.c_str());
    return false;
  }
  out = channel.getItemIds();
  return true;
}

bool Model::getChannelAnchor(const qvTypes::ID& id, std::string& out) {
  NR_ContentCache* c = cache();
  Channel channel;
  if (c == nullptr || c->get(id, channel) != 0) {
    QV_LOG(QV_LOG_ERROR, "Get channel %s from cache failed!\n", id.c_str());
    return false;
  }
  // A channel that lacks the attribute gives the empty text.
  out = MString::fromWide(channel.getAttributes().getString(kAnchorKey, qvTypes::String(), kLanguage));
  return true;
}

bool Model::setChannelAnchor(const qvTypes::ID& id, const std::string& anchor) {
  NR_ContentCache* c = cache();
  Channel channel;
  if (c == nullptr || c->get(id, channel) != 0) {
    QV_LOG(QV_LOG_ERROR, "Get channel %s from cache failed!\n", id.c_str());
    return false;
  }
  channel.getAttributes().putString(kAnchorKey, MString::toWide(anchor), kLanguage);
  return c->save(id, channel) == 0;
}

bool Model::getGlobalSyncAnchor(std::string& out) {
  out.clear();
  std::vector<qvTypes::ID> ids;
  if (!getChannelIDs(ids)) return false;
  // Example: channels A (anchor 5), B (no anchor) and C (anchor 9) give "A=5, C=9". Returns false
  // only when the container cannot be read.
  for (const qvTypes::ID& id : ids) {
    if (id.empty()) continue;
    std::string anchor;
    if (!getChannelAnchor(id, anchor) || anchor.empty()) continue;
    if (!out.empty()) out += ", ";
    out += id + "=" + anchor;
  }
  return true;
}

bool Model::saveContent(const RequiredContent& record) {
  NR_ContentCache* c = cache();
  std::unique_ptr<NR_ContentCache::AssetWriter> writer =
      c != nullptr ? c->openAsset(record.mId, static_cast<long>(record.mData.size())) : nullptr;
  if (!writer) {
    QV_LOG(QV_LOG_ERROR, "Save content:%s failed!\n", record.mId.c_str());
    return false;
  }
  (void)writer->write(record.mData.data(), record.mData.size());  // a failed write fails the commit below
  if (writer->commit(record.mContentType) != 0) {
    QV_LOG(QV_LOG_ERROR, "Save content:%s failed!\n", record.mId.c_str());
    return false;
  }
  return true;
}

bool Model::getRequiredContent(RequiredContentList& byIds, RequiredContentList& byUrl) {
  // Both lists are cleared first, so a call that fails leaves them empty.
  byIds.clear();
  byUrl.clear();
  QV_LOG(QV_LOG_DEBUG, "getRequiredContent:");
  NR_ContentCache* c = cache();
  Container container;
  if (c == nullptr || c->get(mContainerName, container) != 0) {
    QV_LOG(QV_LOG_ERROR, "While trying to obtain container failed(id:%s).\n", mContainerName.c_str());
    return false;
  }
  QV_LOG(QV_LOG_DEBUG, "Get %d channels from container\n", static_cast<int>(container.getChannelIds().size()));
  RequiredLists lists(byIds, byUrl);
  // For each channel: its entry template, then its own template and assets, then those of each of
  // its items. Channels and items missing from the cache are skipped, and RequiredLists drops ids
  // already listed.
  for (const qvTypes::ID& channelId : container.getChannelIds()) {
    Channel channel;
    if (c->get(channelId, channel) != 0) {
      QV_LOG(QV_LOG_DEBUG, "Get channel %s from cache failed!\n", channelId.c_str());
      continue;
    }
    QV_LOG(QV_LOG_DEBUG, "entry-template-id:%s, href%s", channel.getEntryTemplateId().c_str(),
           MString::fromWide(channel.getEntryTemplateUrl()).c_str());
    examineTemplate(*c, channel.getEntryTemplateId(), channel.getEntryTemplateUrl(), lists);
    examineObject(*c, channel, lists);
    for (const qvTypes::ID& itemId : channel.getItemIds()) {
      Item item;
      if (c->get(itemId, item) != 0) {
        QV_LOG(QV_LOG_DEBUG, "Get item %s from cache failed!\n", itemId.c_str());
        continue;
      }
      examineObject(*c, item, lists);
    }
  }
  return true;
}

// ---- ModelFacade

IModel* ModelFacade::model() {
  // The first call made without a prior setModel creates the default Model; after
  // setModel(nullptr) no default is made, and null is returned with a log line.
  if (!facadeModelChosen()) {
    facadeModel().reset(new Model("container1"));
    facadeModelChosen() = true;
  }
  IModel* m = facadeModel().get();
  if (m == nullptr) QV_LOG(QV_LOG_ERROR, "ModelFacade:: Not spicified correct IModel");
  return m;
}

void ModelFacade::setModel(std::unique_ptr<IModel> model) {
  facadeModel() = std::move(model);
  facadeModelChosen() = true;
}

void ModelFacade::resetForTesting() {
  facadeModel().reset();
  facadeModelChosen() = false;
}

bool ModelFacade::store(const SyncPkg& pkg) {
  IModel* m = model();
  // Without a model, each forwarded call returns false.
  return m != nullptr && m->store(pkg);
}

std::unique_ptr<SyncWriter> ModelFacade::beginSync() {
  IModel* m = model();
  if (m == nullptr) return nullptr;
  // The writer holds a reference to the facade's model, so setModel and resetForTesting must not
  // run while the writer is in use.
  return std::make_unique<SyncWriter>(*m);
}

bool ModelFacade::saveContent(const RequiredContent& record) {
  IModel* m = model();
  return m != nullptr && m->saveContent(record);
}

bool ModelFacade::getRequiredContent(RequiredContentList& byIds, RequiredContentList& byUrl) {
  IModel* m = model();
  return m != nullptr && m->getRequiredContent(byIds, byUrl);
}

bool ModelFacade::getGlobalSyncAnchor(std::string& out) {
  IModel* m = model();
  return m != nullptr && m->getGlobalSyncAnchor(out);
}

}  // namespace flp1x
