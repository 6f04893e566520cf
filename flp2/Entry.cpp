/*
 * Turns parsed content-set trees into NewsObject records, a Channel per feed and an Item per item,
 * and saves them through the storage layer. Entry holds the content set and the object being
 * built, and marshalCommonAttributes fills the fields that items and channels share from the set's
 * named contents. Feed::marshal first fetches any stored channel from NR_ContentCache and compares
 * sync-anchors, returning early when nothing changed. It then marshals brand-new item child sets
 * and drops, or defers dropping, items no longer listed. Feed::store is meant to follow a
 * successful marshal: it saves the new items first and the channel last.
 */
#include "Entry.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <set>

#include "Constants.h"
#include "ProtocolSettings.h"
#include "TimeText.h"
#include "framework/Protocol.h"
#include "platform/Log.h"

using framework::replaceLineBreaks;

namespace flp2 {

namespace {

// The text value of a named content, or null when the map lacks the name or
// the content has no text.
const std::string* textOf(const ContentMap& contents, const char* name) {
  // Lookups see the last content with a given name, because buildContentMap lets later duplicates
  // overwrite earlier ones.
  auto it = contents.find(name);
  if (it == contents.end()) return nullptr;
  return it->second->getContentValue();
}

// Used where a content's attributes (type, id, href) matter rather than its text.
const txn::Content* contentOf(const ContentMap& contents, const char* name) {
  auto it = contents.find(name);
  return it == contents.end() ? nullptr : it->second;
}

// Each id is followed by ", ", so a trailing separator remains; an empty list gives an empty
// string. Used only for log text.
std::string joinIds(const std::vector<qvTypes::ID>& ids) {
  std::string text;
  for (const qvTypes::ID& id : ids) text += id + ", ";
  return text;
}

// A whole non-negative decimal int, blanks around it allowed.
bool readCount(const std::string& text, int& out) {
  // The isdigit check after skipping blanks rejects a sign, which strtol would accept, so "-3" and
  // "+3" fail, and so does empty text. Example: " 12 " starts at '1', strtol gives 12, the end
  // skips to '\0', and out becomes 12.
  const char* begin = text.c_str();
  while (std::isspace(static_cast<unsigned char>(*begin))) ++begin;
  if (!std::isdigit(static_cast<unsigned char>(*begin))) return false;
  char* end = nullptr;
  // Cleared so that ERANGE can only come from this strtol call.
  errno = 0;
  long v = std::strtol(begin, &end, 10);
  while (std::isspace(static_cast<unsigned char>(*end))) ++end;
  // v > INT_MAX catches values that fit a long but not an int; for example, 3000000000 is rejected
  // where long is 64-bit.
  if (errno == ERANGE || *end != '\0' || v > INT_MAX) return false;
  out = static_cast<int>(v);
  return true;
}

// A template content's id: the content-id when set, else the id. False
// (after a log line) when it has neither, or an id without an href.
// checkOnly selects the wording of the channel's required-value check.
bool templateOf(const txn::Content& content, bool checkOnly, qvTypes::ID& id, const std::string*& href) {
  // Stays null on the content-id-only path, so callers store no URL.
  href = nullptr;
  // content-id wins when both are set, yet the href check below still runs whenever an id exists,
  // so a content with content-id and id but no href fails.
  if (content.getContentId() != nullptr) {
    id = *content.getContentId();
  } else if (content.getId() != nullptr) {
    id = *content.getId();
  } else {
    QV_LOG(QV_LOG_ERROR,
           "Content primitive representing a template is missing its id attribute. A template must either specify "
           "a id and href, or just a content-id value.");
    return false;
  }
  if (content.getId() != nullptr) {
    if (content.getHref() == nullptr) {
      if (checkOnly) {
        QV_LOG(QV_LOG_ERROR, "Template that has specified a 'id' value is missing its href attribute.");
      } else {
        QV_LOG(QV_LOG_ERROR, "Template has specified a 'id' value is missing its href attribute.");
      }
      return false;
    }
    href = content.getHref();
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Entry

Entry::Entry(const txn::ContentSet* contentSet) : mContentSet(contentSet) {}

Entry::~Entry() = default;

// Empty when the constructor rejected the content set and never created an object.
qvTypes::ID Entry::getId() const { return mNewsObject ? mNewsObject->getId() : qvTypes::ID(); }

// Unnamed contents are skipped with an error. The map holds raw pointers into mContentSet, so it
// is only usable while that set lives.
ContentMap Entry::buildContentMap() const {
  ContentMap contents;
  for (const std::unique_ptr<txn::Content>& content : mContentSet->getContents()) {
    if (content->getName() == nullptr) {
      QV_LOG(QV_LOG_ERROR, "Encountered a Content that does not have a name.");
      continue;
    }
    contents[*content->getName()] = content.get();
  }
  QV_LOG(QV_LOG_DEBUG, "Found %d content child elements in the content-set with name %s, and id %s",
         static_cast<int>(contents.size()), mContentSet->getName() ? mContentSet->getName()->c_str() : "",
         mContentSet->getId() ? mContentSet->getId()->c_str() : "");
  return contents;
}

// A lifetime overrides explicit dates: activation is now and expiration is now plus the lifetime,
// e.g. now 1000 and lifetime 60 give 1000..1060. Otherwise each given date is converted by
// convertTimeText relative to now, and an absent one keeps its sentinel.
bool Entry::applyLifespan(const txn::Lifespan& lifespan, long now) {
  if (!lifespan.isValid()) {
    QV_LOG(QV_LOG_ERROR,
           "Invalid lifespan primitive. Unable to determine the activation/expiration date for this "
           "AbstractContent.");
    return false;
  }
  long activation = NewsObject::NO_ACTIVATION_DATE;
  long expiration = NewsObject::NO_EXPIRATION_DATE;
  if (lifespan.getLifetime() != nullptr) {
    activation = now;
    // A lifetime too long to count is as good as none.
    if (__builtin_add_overflow(now, static_cast<long>(*lifespan.getLifetime()), &expiration)) {
      expiration = NewsObject::NO_EXPIRATION_DATE;
    }
  } else {
    if (lifespan.getActivation() != nullptr && !convertTimeText(*lifespan.getActivation(), now, activation)) {
      QV_LOG(QV_LOG_ERROR, "Unable to convert activation time %s. Aborting", lifespan.getActivation()->c_str());
      return false;
    }
    if (lifespan.getExpiration() != nullptr && !convertTimeText(*lifespan.getExpiration(), now, expiration)) {
      QV_LOG(QV_LOG_ERROR, "Unable to convert expiration time %s. Aborting", lifespan.getExpiration()->c_str());
      return false;
    }
  }
  // Equal dates pass; the sentinels take part in this comparison as well.
  if (expiration < activation) {
    QV_LOG(QV_LOG_ERROR, "Encountered an activation time, %s, that is after the expiration time, %s. Aborting.",
           std::to_string(activation).c_str(), std::to_string(expiration).c_str());
    return false;
  }
  // Dates are written only after every check passes, so on failure the object's earlier dates
  // remain.
  mNewsObject->setActivationDate(activation);
  mNewsObject->setExpirationDate(expiration);
  return true;
}

// Every content is optional; an absent one leaves the field as it was, which is the stored value
// for a fetched channel or the channel default for an item. A false return comes from the first
// bad value, and fields set before it stay set.
bool Entry::marshalCommonAttributes(const ContentMap& contents, long now) {
  NewsObject& object = *mNewsObject;
  if (mContentSet->getOrder() != nullptr) object.setOrder(*mContentSet->getOrder());
  // The lifespan is applied before any named content, and its failure aborts the rest.
  if (mContentSet->getLifespan() != nullptr && !applyLifespan(*mContentSet->getLifespan(), now)) {
    QV_LOG(QV_LOG_ERROR, "Unable to determine the activation/expiration dates of this feed.");
    return false;
  }
  if (const std::string* url = textOf(contents, "launchurl")) {
    object.setLink(NewsObject::Link(fromUtf8(*url), qvTypes::String(), 0));
  }
  if (const std::string* value = textOf(contents, "display-in-excerpt")) {
    // Any text other than exactly "true" clears the flag, including "TRUE" or "1".
    object.setFlag(NewsObject::FLAG_DISPLAY_IN_EXCERPT, *value == "true");
  }
  if (const std::string* title = textOf(contents, "title")) object.setTitle(fromUtf8(replaceLineBreaks(*title)));
  if (const std::string* summary = textOf(contents, "summary")) {
    object.setSummary(fromUtf8(replaceLineBreaks(*summary)));
  }
  if (const std::string* layout = textOf(contents, "layout")) {
    // Only the exact, case-sensitive values "cs" and "csio" are accepted.
    if (*layout != "cs" && *layout != "csio") {
      QV_LOG(QV_LOG_ERROR, "Encountered an invalid layout value, %s. Must be either cs or csio.", layout->c_str());
      return false;
    }
    object.setEntryType(*layout);
  }
  if (const std::string* value = textOf(contents, "showexcerpt")) {
    object.setFlag(NewsObject::FLAG_SHOW_EXCERPT, *value == "true");
  }
  // An image needs a content-type. Its asset id prefers id over content-id, and its href is
  // optional.
  if (const txn::Content* image = contentOf(contents, "image")) {
    if (image->getContentType() == nullptr) {
      QV_LOG(QV_LOG_ERROR, "Image content must have its content-type attribute set.");
      return false;
    }
    NewsObject::Media media;
    media.name = "image";
    media.mimeType = *image->getContentType();
    if (image->getId() != nullptr) {
      media.assetId = *image->getId();
    } else if (image->getContentId() != nullptr) {
      media.assetId = *image->getContentId();
    } else {
      QV_LOG(QV_LOG_ERROR, "Image content must have either its id or its content-id attribute set.");
      return false;
    }
    if (image->getHref() != nullptr) media.url = fromUtf8(*image->getHref());
    // Replaces the whole media map with this single "image" entry.
    object.setMediaMap(NewsObject::MediaMap{{"image", media}});
  }
  if (const txn::Content* templ = contentOf(contents, "template")) {
    qvTypes::ID id;
    const std::string* href = nullptr;
    // Passing false selects the log wording used when the template is actually stored.
    if (!templateOf(*templ, false, id, href)) {
      return false;
    }
    object.setTemplateId(id);
    if (href != nullptr) object.setTemplateUrl(fromUtf8(*href));
  }
  return true;
}

// Fails both when no object was built and when its store returns nonzero.
bool Entry::store() {
  const qvTypes::ID id = getId();
  QV_LOG(QV_LOG_DEBUG, "About to save entry, %s", id.c_str());
  QV_LOG(QV_LOG_DEBUG, "Attempting to store the entry in the storage-layer.");
  if (!mNewsObject || mNewsObject->store() != 0) {
    QV_LOG(QV_LOG_ERROR, "Unable to save the Entry, %s.", id.c_str());
    return false;
  }
  QV_LOG(QV_LOG_DEBUG, "Successfully saved the Entry, %s.", id.c_str());
  return true;
}

// ---------------------------------------------------------------------------
// Excerpts

bool marshalExcerpt(const txn::ContentSet& excerpt, NewsObject& object) {
  if (excerpt.getName() == nullptr || *excerpt.getName() != "excerpt") {
    QV_LOG(QV_LOG_ERROR, "This content-set does not represent an excerpt.");
    return false;
  }
  NewsObject::MediaMap map = object.getExcerptMap();
  std::string primaryText;
  bool havePrimary = false;
  int counter = 0;
  for (const std::unique_ptr<txn::Content>& content : excerpt.getContents()) {
    if (content->getName() != nullptr && *content->getName() == "primaryxhtml") {
      primaryText = content->getContentValue() != nullptr ? *content->getContentValue() : std::string();
      havePrimary = true;
      continue;
    }
    // Taken before the shape check, so contents that are skipped still use up a position number.
    const int position = counter++;
    NewsObject::Media media;
    // Only two shapes are kept: id with href, or content-type with content-id and no href. Any
    // other content is silently skipped.
    if (content->getId() != nullptr && content->getHref() != nullptr) {
      media.assetId = *content->getId();
      media.url = fromUtf8(*content->getHref());
    } else if (content->getContentType() != nullptr && content->getContentId() != nullptr &&
               content->getHref() == nullptr) {
      media.assetId = *content->getContentId();
    } else {
      continue;
    }
    std::string key;
    if (content->getName() != nullptr) {
      key = *content->getName();
    } else if (havePrimary && media.assetId == primaryText) {
      key = "primaryxhtml";
    } else {
      key = std::to_string(position);
    }
    // Only the id+href shape can reach here without a content-type.
    if (content->getContentType() == nullptr) {
      QV_LOG(QV_LOG_ERROR, "Excerpt content with id, %s, is missing its content-type. Skipping.",
             media.assetId.c_str());
      continue;
    }
    media.name = key;
    media.mimeType = *content->getContentType();
    // A later content with the same key overwrites the earlier entry.
    map[key] = media;
  }
  QV_LOG(QV_LOG_DEBUG, "Formed a NewsObject excerpt content-map of size %d", static_cast<int>(map.size()));
  object.setExcerptMap(map);
  // Once the set is named "excerpt", the result is always true; skipped contents do not fail it.
  return true;
}

// ---------------------------------------------------------------------------
// Items

ItemEntry::ItemEntry(const txn::ContentSet* contentSet, const Channel& channel) : Entry(contentSet) {
  if (contentSet->getName() == nullptr || *contentSet->getName() != "item") {
    QV_LOG(QV_LOG_ERROR, "Content-set should be named item.");
    mValid = false;
    return;
  }
  if (contentSet->getId() == nullptr || contentSet->getId()->empty()) {
    QV_LOG(QV_LOG_ERROR, "Content-set does not have its id attribute set.");
    mValid = false;
    return;
  }
  std::unique_ptr<Item> item(new Item(*contentSet->getId()));
  item->setActivationDate(channel.getActivationDate());
  item->setExpirationDate(channel.getExpirationDate());
  item->setEntryType(channel.getEntryType());
  item->setTemplateId(channel.getTemplateId());
  item->setTemplateUrl(channel.getTemplateUrl());
  mNewsObject = std::move(item);
}

// Title and layout are required only for new items. Because the layout is inherited from the
// channel, an item without a layout content still passes when the channel has one.
int ItemEntry::marshal(bool isNew) {
  if (!mValid) return MARSHAL_FAILED;
  const ContentMap contents = buildContentMap();
  if (!marshalCommonAttributes(contents, static_cast<long>(std::time(nullptr)))) {
    QV_LOG(QV_LOG_ERROR, "Unable to marshall attributes of the Item from a content-set.");
    return MARSHAL_FAILED;
  }
  Item& it = item();
  if (isNew) {
    if (it.getTitle().empty()) {
      QV_LOG(QV_LOG_ERROR, "Item's title must be set.");
      return MARSHAL_FAILED;
    }
    if (it.getEntryType().empty()) {
      QV_LOG(QV_LOG_ERROR, "Item's layout must be set.");
      return MARSHAL_FAILED;
    }
  }
  if (mContentSet->getPriority() != nullptr) {
    // Priority 0 means HIGH and any other number means DEFAULT; an absent priority leaves the
    // item's value unchanged.
    if (*mContentSet->getPriority() == 0) {
      QV_LOG(QV_LOG_DEBUG, "Determined the newsObject's priority to be HIGH");
      it.setPriority(NewsObject::HIGH);
    } else {
      QV_LOG(QV_LOG_DEBUG, "Determined the newsObject's priority to be DEFAULT");
      it.setPriority(NewsObject::DEFAULT);
    }
  }
  if (const std::string* text = textOf(contents, "displaycount")) {
    int count = 0;
    if (!readCount(*text, count)) {
      QV_LOG(QV_LOG_ERROR, "Unable to convert %s to an displaycount integer", text->c_str());
      return MARSHAL_FAILED;
    }
    QV_LOG(QV_LOG_DEBUG, "Determined Item's displayCount to be %s", text->c_str());
    it.setDisplayCount(count);
  }
  if (mContentSet->getDisplayTimer() != nullptr) {
    // Multiplied in long, so a timer of 5 gives 5000.
    it.setDisplayTime(static_cast<long>(*mContentSet->getDisplayTimer()) * 1000);
  }
  // Excerpts are optional for an item, so their failures are only logged.
  for (const std::unique_ptr<txn::ContentSet>& child : mContentSet->getContentSets()) {
    if (child->getName() == nullptr || *child->getName() != "excerpt") continue;
    if (!marshalExcerpt(*child, it)) {
      QV_LOG(QV_LOG_ERROR,
             "Unable to marshall the excerpt for the Item, %s. Since the excerpt is optional for an Item, continuing "
             "anyways.",
             it.getId().c_str());
    }
  }
  return MARSHAL_DONE;
}

// ---------------------------------------------------------------------------
// Channels

Feed::Feed(const txn::ContentSet* contentSet, const qvTypes::ID& containerId) : Entry(contentSet) {
  if (contentSet->getName() == nullptr || *contentSet->getName() != "feed") {
    QV_LOG(QV_LOG_ERROR, "Content-set should be named feed.");
    mValid = false;
    return;
  }
  if (contentSet->getId() == nullptr || contentSet->getId()->empty()) {
    QV_LOG(QV_LOG_ERROR, "Content-set ID is not set.");
    mValid = false;
    return;
  }
  QV_LOG(QV_LOG_DEBUG, "Instantiating a channel with id, %s", contentSet->getId()->c_str());
  mNewsObject.reset(new Channel(*contentSet->getId()));
  if (contentSet->getContainer() == nullptr || *contentSet->getContainer() != containerId) {
    QV_LOG(QV_LOG_ERROR,
           "The channel content-set has neither declared a parent container nor is assigned to a container-name "
           "that is not supported by this device. This device only supports the container named %s. Will continue "
           "to marshall this channel.",
           containerId.c_str());
  }
}

Feed::~Feed() = default;

// Common attributes are written into the channel before the sync-anchor is compared. An unchanged
// anchor, e.g. stored "a7" and incoming "a7" on an existing channel, returns UNCHANGED and skips
// every later check. A changed anchor is written before the title, layout, template and
// absent-mode checks, so a later failure leaves the new anchor on the in-memory channel.
Feed::AttributeResult Feed::marshalChannelAttributes(bool isNew, long now) {
  const ContentMap contents = buildContentMap();
  if (!marshalCommonAttributes(contents, now)) {
    QV_LOG(QV_LOG_ERROR, "Unable to marshall attributes of the Channel from a content-set.");
    return ATTRIBUTES_FAILED;
  }
  if (mContentSet->getSyncAnchor() == nullptr) {
    QV_LOG(QV_LOG_ERROR, "Channel content-set does not have its sync-anchor attribute set.");
    return ATTRIBUTES_FAILED;
  }
  const std::string& anchor = *mContentSet->getSyncAnchor();
  Channel& ch = mutableChannel();
  const std::string stored =
      toUtf8(ch.getAttributes().getString(kChannelSyncAnchorAttr, qvTypes::String(), kDefaultAttrQualifier));
  // A new feed always counts as changed, whatever anchor is stored.
  if (!isNew && stored == anchor) return ATTRIBUTES_UNCHANGED;
  ch.getAttributes().putString(kChannelSyncAnchorAttr, fromUtf8(anchor), kDefaultAttrQualifier);
  QV_LOG(QV_LOG_DEBUG, "Determined the channel's syncanchor to be %s", anchor.c_str());

  // Only the presence of the content is checked, not whether its text is set.
  if (isNew && contents.count("title") == 0) {
    QV_LOG(QV_LOG_ERROR, "Channel's title must be set.");
    return ATTRIBUTES_FAILED;
  }
  if (isNew && contents.count("layout") == 0) {
    QV_LOG(QV_LOG_ERROR, "Channel's layout must be set.");
    return ATTRIBUTES_FAILED;
  }
  if (const txn::Content* templ = contentOf(contents, "template")) {
    qvTypes::ID id;
    const std::string* href = nullptr;
    // Validation only; marshalCommonAttributes has already stored the template, and true selects
    // the check wording.
    if (!templateOf(*templ, true, id, href)) {
      return ATTRIBUTES_FAILED;
    }
  }
  // Required here because storedItems reads the absent-mode.
  if (mContentSet->getAbsentMode() == nullptr) {
    QV_LOG(QV_LOG_ERROR, "This Feed content-set does not have its absent-mode set.");
    return ATTRIBUTES_FAILED;
  }
  return ATTRIBUTES_CHANGED;
}

int Feed::marshal(bool isNew) {
  if (!mValid) return MARSHAL_FAILED;
  const qvTypes::ID id = getId();
  QV_LOG(QV_LOG_DEBUG, "Marshalling the channel with id %s", id.c_str());
  NR_ContentCache* cache = NR_ContentCache::getInstance();
  if (cache == nullptr) return MARSHAL_FAILED;
  Channel& ch = mutableChannel();
  // A failed fetch is not an error; the channel stays as the constructor built it.
  if (cache->get(id, ch) == 0) {
    QV_LOG(QV_LOG_DEBUG,
           "Obtained a channel with id, %s, from the storage layer. Will overwrite those values already found on this "
           "Channel with values from the FLP2 content-set.",
           id.c_str());
  } else {
    QV_LOG(QV_LOG_DEBUG,
           "Unable to obtain a channel with id, %s, from the storage layer. Will create an empty Channel and set its "
           "attributes with values from the FLP2 content-set.",
           id.c_str());
  }
  const long now = static_cast<long>(std::time(nullptr));
  switch (marshalChannelAttributes(isNew, now)) {
    case ATTRIBUTES_FAILED:
      QV_LOG(QV_LOG_ERROR, "Unable to handle this Channel's, %s, attributes.", id.c_str());
      return MARSHAL_FAILED;
    case ATTRIBUTES_UNCHANGED:
      QV_LOG(QV_LOG_DEBUG, "Since the id and sync-anchor are same with the old ones, ignore the left");
      // Set only on this path, where the method returns before any item is touched.
      mSameSyncAnchor = true;
      return MARSHAL_UNCHANGED;
    case ATTRIBUTES_CHANGED:
      break;
  }

  // old holds stored ids, de-duplicated in order; keep collects the ids that stay assigned to the
  // channel.
  ItemLists lists = storedItems();
  if (!marshalItems(lists)) return MARSHAL_FAILED;
  // Reached only after every new item has marshalled, so a failed item leaves stored items
  // untouched.
  dropAbsentItems(*cache, lists);
  // Under IGNORE the stored ids come first and new ones follow; otherwise the order follows the
  // response.
  ch.setItemIds(lists.keep);
  QV_LOG(QV_LOG_DEBUG,
         "Determined that there are %d items owned by this feed, %s. %d of those items are brand new.  The following "
         "items are now assigned to this feed: %s",
         static_cast<int>(lists.keep.size()), id.c_str(), static_cast<int>(mNewItems.size()),
         joinIds(lists.keep).c_str());
  return MARSHAL_DONE;
}

// Empty stored ids are skipped, and repeats are dropped after their first occurrence. The
// absent-mode is compared by address with the IGNORE object. Under IGNORE, keep starts as a copy
// of old, so unlisted items survive; otherwise keep starts empty and only items in this response
// survive.
Feed::ItemLists Feed::storedItems() {
  ItemLists lists;
  for (const qvTypes::ID& itemId : channel().getItemIds()) {
    if (itemId.empty()) {
      QV_LOG(QV_LOG_ERROR, "From the storage layer, encountered an empty id value.  Skipping.");
      continue;
    }
    if (lists.oldSet.insert(itemId).second) lists.old.push_back(itemId);
  }
  if (mContentSet->getAbsentMode() == &txn::AbsentMode::IGNORE) {
    lists.keep = lists.old;
    lists.keepSet = lists.oldSet;
  }
  QV_LOG(QV_LOG_DEBUG,
         "The following items, before the current content update, are currently assigned to this channel, %s",
         joinIds(lists.old).c_str());
  return lists;
}

// Excerpt child sets go into the channel's excerpt map, and sets with other names are ignored.
// Items already stored are kept without being marshalled again. New entries stay owned by
// mNewItems until store.
bool Feed::marshalItems(ItemLists& lists) {
  const qvTypes::ID id = getId();
  Channel& ch = mutableChannel();
  // Items met in this response, so that a repeated id is listed once.
  std::set<qvTypes::ID> seen;
  for (const std::unique_ptr<txn::ContentSet>& child : mContentSet->getContentSets()) {
    const std::string* name = child->getName();
    if (name == nullptr) continue;
    if (*name == "excerpt") {
      if (!marshalExcerpt(*child, ch))
        QV_LOG(QV_LOG_ERROR, "Unable to marshall the excerpt for the feed, %s.", id.c_str());
      continue;
    }
    if (*name != "item") continue;
    std::unique_ptr<ItemEntry> entry(new ItemEntry(child.get(), ch));
    const qvTypes::ID itemId = entry->getId();
    // Only valid entries are de-duplicated; an invalid one goes down the new-item path, where
    // marshal fails and the whole channel aborts.
    if (entry->isValid() && !seen.insert(itemId).second) {
      QV_LOG(QV_LOG_ERROR, "The item %s occurs more than once in the channel %s. Skipping the repeat.", itemId.c_str(),
             id.c_str());
      continue;
    }
    if (!entry->isValid() || lists.oldSet.count(itemId) == 0) {
      QV_LOG(QV_LOG_DEBUG,
             "Encountered an Item, %s, that is brand new. Will assign this Item to this Channel %s, and save the Item "
             "to the storage layer.",
             itemId.c_str(), id.c_str());
      if (entry->marshal(true) == MARSHAL_FAILED) {
        QV_LOG(QV_LOG_ERROR,
               "Unable to marshall an Item from a DCD content-set. Will abort processing of the entire Channel.");
        return false;
      }
      QV_LOG(QV_LOG_DEBUG, "Successfully marshalled an Item with id, %s, for the Channel with id, %s", itemId.c_str(),
             id.c_str());
      lists.keep.push_back(itemId);
      lists.keepSet.insert(itemId);
      mNewItems.push_back(std::move(entry));
    } else {
      QV_LOG(QV_LOG_DEBUG,
             "This Item, %s, is already assigned to this Channel, %s. Will not overwrite the Item already stored on "
             "the client and will continue to assign this Item to this Channel.",
             itemId.c_str(), id.c_str());
      // The set check matters under IGNORE, where the id is already in keep from storedItems.
      if (lists.keepSet.insert(itemId).second) lists.keep.push_back(itemId);
    }
  }
  return true;
}

// Under IGNORE, keepSet contains every old id, so nothing is dropped. Otherwise each stored id
// missing from the response is queued in mDroppedItems when removal is deferred, or removed at
// once.
void Feed::dropAbsentItems(NR_ContentCache& cache, const ItemLists& lists) {
  for (const qvTypes::ID& itemId : lists.old) {
    if (lists.keepSet.count(itemId) != 0) continue;
    if (mDeferItemRemoval) {
      mDroppedItems.push_back(itemId);
    } else {
      removeStoredItem(cache, itemId);
    }
  }
}

// The stored item is fetched so that remove gets it. A failed fetch is logged, and remove is still
// tried with the default Item.
void removeStoredItem(NR_ContentCache& cache, const qvTypes::ID& itemId) {
  Item stored;
  if (cache.get(itemId, stored) != 0) QV_LOG(QV_LOG_ERROR, "Unable to obtain item: %s", itemId.c_str());
  if (cache.remove(itemId, stored) != 0) QV_LOG(QV_LOG_ERROR, "Unable to remove item: %s", itemId.c_str());
}

// The first failing item stops the loop, leaving earlier items saved and the channel unsaved. The
// channel is saved last, only after all new items succeed.
bool Feed::store() {
  QV_LOG(QV_LOG_ERROR, "Feed::Save:%d Entries", static_cast<int>(mNewItems.size()));
  const qvTypes::ID id = getId();
  for (const std::unique_ptr<ItemEntry>& item : mNewItems) {
    if (!item->store()) {
      QV_LOG(QV_LOG_ERROR,
             "Unable to save the Item, %s. Will not save this Item nor the Channel, %s, that contains it.",
             item->getId().c_str(), id.c_str());
      return false;
    }
  }
  if (!mNewsObject || mNewsObject->store() != 0) {
    QV_LOG(QV_LOG_ERROR, "Unable to save the Feed, %s. Have already successfully saved this Feed's new items.",
           id.c_str());
    return false;
  }
  return true;
}

}  // namespace flp2
