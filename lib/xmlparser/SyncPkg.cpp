/*
 * Declares the shells of the sync package document and carries a process-wide server clock by
 * which lifespan times are adjusted: global-meta publishes it in afterMarshal, activation and
 * expiration read it in theirs, and it is reset to 0 once a package ends. Two parse paths share
 * one SyncPkg: the buffer path keeps every feed in mFeeds and checks ids afterwards, while the
 * streaming path uses Streamer to pass each feed to a SyncPkgHandler once the meta data has
 * arrived, checking ids as feeds are read. clear runs first so counters and duplicate state start
 * empty.
 */
#include "SyncPkg.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <unordered_set>

#include "platform/Log.h"

namespace xmlparser {

using namespace xmldecl;

namespace {

// Server clock in seconds, shared by every parse in the process; reset to 0 after each package so
// one parse's value does not reach the next.
std::atomic<long> gServerTime{0};

long saturatedAdd(long a, long b) {
  long sum = 0;
  // Addition overflows only when both operands share a sign, so the sign of b tells which bound to
  // clamp to.
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? LONG_MAX : LONG_MIN;
  return sum;
}

long saturatedSub(long a, long b) {
  long difference = 0;
  // Subtraction overflows upward only when b is negative, so that case clamps to LONG_MAX and
  // every other overflow to LONG_MIN.
  if (__builtin_sub_overflow(a, b, &difference)) return b < 0 ? LONG_MAX : LONG_MIN;
  return difference;
}

// Named arrays rather than string literals because each is used as a template argument of
// NamedTextElement, which a literal cannot be.
constexpr char kAuthorName[] = "name";
constexpr char kAuthorUrl[] = "url";
constexpr char kAuthorEmail[] = "email";

}  // namespace

const ElementShell& TitleElement::shell() const {
  static const ElementShell kShell("title", {attribute<&TitleElement::mType>("type", OPTIONAL)}, {},
                                   xmldecl::value<&TitleElement::mValue>());
  return kShell;
}

const ElementShell& SummaryElement::shell() const {
  static const ElementShell kShell("summary", {attribute<&SummaryElement::mType>("type", OPTIONAL)}, {},
                                   xmldecl::value<&SummaryElement::mValue>());
  return kShell;
}

const ElementShell& LinkElement::shell() const {
  static const ElementShell kShell("link",
                                   {
                                       attribute<&LinkElement::mRel>("rel", REQUIRED),
                                       attribute<&LinkElement::mType>("type", REQUIRED),
                                       attribute<&LinkElement::mHref>("href", REQUIRED),
                                   },
                                   {});
  return kShell;
}

const ElementShell& ContentElement::shell() const {
  static const ElementShell kShell("content",
                                   {
                                       attribute<&ContentElement::mType>("type", REQUIRED),
                                       attribute<&ContentElement::mMode>("mode", OPTIONAL),
                                       attribute<&ContentElement::mName>("name", REQUIRED),
                                       attribute<&ContentElement::mCtxtId>("ctxt-id", REQUIRED),
                                       attribute<&ContentElement::mHref>("href", OPTIONAL),
                                   },
                                   {}, xmldecl::value<&ContentElement::mValue>());
  return kShell;
}

const ElementShell& AuthorElement::shell() const {
  // Each child is created as a NamedTextElement specialised on its own name constant, which one<>
  // checks derives from the field's type; min 1 makes name, url and email each mandatory.
  static const ElementShell kShell("author", {},
                                   {
                                       one<&AuthorElement::mName, NamedTextElement<kAuthorName>>("name", 1),
                                       one<&AuthorElement::mUrl, NamedTextElement<kAuthorUrl>>("url", 1),
                                       one<&AuthorElement::mEmail, NamedTextElement<kAuthorEmail>>("email", 1),
                                   });
  return kShell;
}

const ElementShell& IssuedElement::shell() const {
  static const ElementShell kShell("issued", {}, {}, xmldecl::value<&IssuedElement::mValue>());
  return kShell;
}

// Moves a parsed time onto the local clock. With type "rel" the value is an offset from now: 3600
// read at now 1000000 becomes 1003600. Otherwise it is a server-clock time shifted by the gap
// between the clocks: 5000 with server time 4000 and now 4100 becomes 5100. With server time 0, as
// before any global-meta, the whole of now is added.
bool LifespanTimeElement::afterMarshal() {
  if (!mValue) return true;
  const long now = TimeValue::now();
  const long v = mValue->seconds();
  if (mType && *mType == "rel") {
    mValue->setSeconds(saturatedAdd(v, now));
  } else {
    mValue->setSeconds(saturatedAdd(v, saturatedSub(now, SyncPkg::serverTime())));
  }
  return true;
}

// Declares the inherited LifespanTimeElement fields, so activation and expiration share the
// reading and the afterMarshal adjustment; only the element name differs.
const ElementShell& ActivationElement::shell() const {
  static const ElementShell kShell("activation", {attribute<&LifespanTimeElement::mType>("type", OPTIONAL)}, {},
                                   xmldecl::value<&LifespanTimeElement::mValue>());
  return kShell;
}

const ElementShell& ExpirationElement::shell() const {
  static const ElementShell kShell("expiration", {attribute<&LifespanTimeElement::mType>("type", OPTIONAL)}, {},
                                   xmldecl::value<&LifespanTimeElement::mValue>());
  return kShell;
}

// Attributes and children common to entry and feed; each shell copies them and appends its own, so
// these come first in declaration order and in print output.
std::vector<AttributeDecl> ItemElement::itemAttributes() {
  return {
      attribute<&ItemElement::mCtxtId>("ctxt-id", REQUIRED),
      attribute<&ItemElement::mTemplateId>("template-id", OPTIONAL),
      attribute<&ItemElement::mTemplateHref>("template-href", OPTIONAL),
      attribute<&ItemElement::mEntryType>("entry-type", OPTIONAL),
      attribute<&ItemElement::mExcerpt>("excerpt", OPTIONAL),
  };
}

std::vector<ChildDecl> ItemElement::itemChildren() {
  return {
      one<&ItemElement::mTitle>("title", 0),
      one<&ItemElement::mSummary>("summary", 0),
      one<&ItemElement::mLink>("link", 0),
      many<&ItemElement::mContents>("content", 0, -1),
  };
}

const ElementShell& EntryElement::shell() const {
  // A lambda lets the shared item declarations be extended before the single static shell is
  // constructed from them.
  static const ElementShell kShell = [] {
    std::vector<AttributeDecl> attributes = itemAttributes();
    attributes.push_back(attribute<&EntryElement::mOrder>("order", OPTIONAL));
    std::vector<ChildDecl> children = itemChildren();
    children.push_back(one<&EntryElement::mIssued>("issued", 0));
    children.push_back(one<&EntryElement::mAuthor>("author", 0));
    children.push_back(one<&EntryElement::mActivation>("activation", 0));
    children.push_back(one<&EntryElement::mExpiration>("expiration", 0));
    return ElementShell("entry", std::move(attributes), std::move(children));
  }();
  return kShell;
}

const ElementShell& FeedElement::shell() const {
  static const ElementShell kShell = [] {
    std::vector<AttributeDecl> attributes = itemAttributes();
    attributes.push_back(attribute<&FeedElement::mVersion>("version", OPTIONAL));
    attributes.push_back(attribute<&FeedElement::mEntryTemplateId>("entry-template-id", OPTIONAL));
    attributes.push_back(attribute<&FeedElement::mEntryTemplateHref>("entry-template-href", OPTIONAL));
    attributes.push_back(attribute<&FeedElement::mExcerptDefault>("excerpt-default", OPTIONAL));
    std::vector<ChildDecl> children = itemChildren();
    children.push_back(many<&FeedElement::mEntries>("entry", 0, -1));
    return ElementShell("feed", std::move(attributes), std::move(children));
  }();
  return kShell;
}

const ElementShell& GlobalMetaElement::shell() const {
  static const ElementShell kShell("global-meta",
                                   {
                                       attribute<&GlobalMetaElement::mAnchor>("anchor", REQUIRED),
                                       attribute<&GlobalMetaElement::mTtl>("ttl", REQUIRED),
                                       attribute<&GlobalMetaElement::mServerTime>("server-time", REQUIRED),
                                   },
                                   {});
  return kShell;
}

// Publishes the server time for the activation and expiration elements read after it; an absent
// value publishes 0.
bool GlobalMetaElement::afterMarshal() {
  SyncPkg::setServerTime(mServerTime ? mServerTime->seconds() : 0);
  return true;
}

const ElementShell& GeneratorElement::shell() const {
  static const ElementShell kShell("generator",
                                   {
                                       attribute<&GeneratorElement::mUrl>("url", REQUIRED),
                                       attribute<&GeneratorElement::mVersion>("version", REQUIRED),
                                   },
                                   {});
  return kShell;
}

const ElementShell& FeedMetaElement::shell() const {
  static const ElementShell kShell("feed-meta",
                                   {
                                       attribute<&FeedMetaElement::mCtxtId>("ctxt-id", REQUIRED),
                                       attribute<&FeedMetaElement::mAnchor>("anchor", REQUIRED),
                                       attribute<&FeedMetaElement::mTarget>("target", REQUIRED),
                                       attribute<&FeedMetaElement::mOrder>("order", OPTIONAL),
                                       attribute<&FeedMetaElement::mFeedName>("feed-name", OPTIONAL),
                                   },
                                   {});
  return kShell;
}

const ElementShell& MetaElement::shell() const {
  static const ElementShell kShell("meta", {},
                                   {
                                       one<&MetaElement::mGlobalMeta>("global-meta", 1),
                                       one<&MetaElement::mGenerator>("generator", 0),
                                       many<&MetaElement::mFeedMetas>("feed-meta", 0, -1),
                                   });
  return kShell;
}

const ElementShell& SyncPkg::shell() const {
  static const ElementShell kShell("sync-pkg", {},
                                   {
                                       one<&SyncPkg::mMeta>("meta", 1),
                                       many<&SyncPkg::mFeeds>("feed", 0, -1),
                                   });
  return kShell;
}

// Runs once the whole package has been read; parse clears the clock again because a failed parse
// may never reach this.
bool SyncPkg::afterMarshal() {
  setServerTime(0);
  return true;
}

long SyncPkg::serverTime() { return gServerTime.load(); }

void SyncPkg::setServerTime(long seconds) { gServerTime.store(seconds); }

// Entries already handed to a handler plus those of feeds still held in mFeeds; after a buffer
// parse the first term is 0.
size_t SyncPkg::entryCount() const {
  size_t n = mStreamedEntries;
  for (const auto& feed : mFeeds) n += feed->entries().size();
  return n;
}

// Streamed ids come first, then those of held feeds; a feed without ctxt-id contributes an empty
// string.
std::vector<std::string> SyncPkg::feedIds() const {
  std::vector<std::string> ids = mStreamedIds;
  for (const auto& feed : mFeeds) ids.push_back(feed->ctxtId().value_or(std::string()));
  return ids;
}

// Must precede every parse: noteIds stops at the first recorded duplicate and the streamed
// counters only grow, so stale state would fail or inflate the next package.
void SyncPkg::clear() {
  mMeta.reset();
  mFeeds.clear();
  mErrorText.clear();
  mStreamedIds.clear();
  mStreamedEntries = 0;
  mDuplicate.clear();
}

// Reads the whole document into mMeta and mFeeds and checks ids only once the tree is complete;
// mErrorText receives the parser's message or the duplicate message.
bool SyncPkg::parse(const std::string& bytes, const XMLParser& parser) {
  clear();
  bool ok = parser.parse(bytes, *this, mErrorText);
  // A parse that failed half way must not leave its server clock to the next.
  setServerTime(0);
  if (!ok) {
    QV_LOG(QV_LOG_ERROR, "SyncPkg Parse failed!\n");
    return false;
  }
  return checkDuplicateIds();
}

// Hands the package's children on as the parser reads them.
class SyncPkg::Streamer : public ChildTaker {
 public:
  Streamer(SyncPkg& pkg, SyncPkgHandler& handler) : mPkg(pkg), mHandler(handler) {}

  // Called for each child of sync-pkg, which declares only meta and feed children, so anything not
  // named meta is treated as a feed.
  bool take(Element&, std::unique_ptr<Element>& child) override {
    if (std::strcmp(child->name(), "meta") == 0) {
      // At most one: the parser refuses a second before it is read.
      mPkg.mMeta.reset(static_cast<MetaElement*>(child.release()));
      mHandler.onMeta(*mPkg.mMeta);
      // Feeds read before the meta were left to the parser and sit in mFeeds; swapping them out
      // empties mFeeds and hands them on in document order, right after onMeta.
      std::vector<std::unique_ptr<FeedElement>> held;
      held.swap(mPkg.mFeeds);
      for (auto& feed : held) handOn(std::move(feed));
      return true;
    }
    FeedElement& feed = static_cast<FeedElement&>(*child);
    // Ids are noted when a feed is read, held or not, so a held feed is not checked again when it
    // is handed on later.
    mPkg.noteIds(feed, mSeen);
    // Before the meta data the feed is held (the parser stores it).
    if (mPkg.mMeta) handOn(std::unique_ptr<FeedElement>(static_cast<FeedElement*>(child.release())));
    return true;
  }

 private:
  // The feed is destroyed when this returns, so the handler must not keep pointers into it past
  // onFeed; only its id and entry count stay in the package.
  void handOn(std::unique_ptr<FeedElement> feed) {
    mPkg.mStreamedIds.push_back(feed->ctxtId().value_or(std::string()));
    mPkg.mStreamedEntries += feed->entries().size();
    mHandler.onFeed(*feed);
  }

  SyncPkg& mPkg;
  SyncPkgHandler& mHandler;
  std::unordered_set<std::string> mSeen;
};

// The handler may already have received feeds when a duplicate is reported, since ids are checked
// as feeds arrive but the result is acted on only after the parse ends.
bool SyncPkg::parse(ByteSource& source, SyncPkgHandler& handler, const XMLParser& parser) {
  clear();
  Streamer streamer(*this, handler);
  bool ok = parser.parse(source, *this, mErrorText, &streamer);
  setServerTime(0);
  if (!ok) {
    QV_LOG(QV_LOG_ERROR, "SyncPkg Parse failed!\n");
    return false;
  }
  if (!mDuplicate.empty()) {
    QV_LOG(QV_LOG_ERROR, "%s\n", mDuplicate.c_str());
    mErrorText = mDuplicate;
    return false;
  }
  return true;
}

// Feed and entry ids share one set, so a feed id equal to any entry id also counts: feed "a"
// holding entry "a" records "entry id a already exist!". Empty ids are skipped and only the first
// duplicate is kept.
void SyncPkg::noteIds(const FeedElement& feed, std::unordered_set<std::string>& seen) {
  if (!mDuplicate.empty()) return;
  const std::string& feedId = feed.ctxtId() ? *feed.ctxtId() : std::string();
  if (!feedId.empty() && !seen.insert(feedId).second) {
    mDuplicate = "Feed id " + feedId + " already exist!";
    return;
  }
  for (const auto& entry : feed.entries()) {
    const std::string& entryId = entry->ctxtId() ? *entry->ctxtId() : std::string();
    if (!entryId.empty() && !seen.insert(entryId).second) {
      mDuplicate = "entry id " + entryId + " already exist!";
      return;
    }
  }
}

// Buffer-path check over the held feeds with a fresh set, stopping at the first duplicate and
// copying its message into mErrorText.
bool SyncPkg::checkDuplicateIds() {
  std::unordered_set<std::string> seen;
  for (const auto& feed : mFeeds) {
    noteIds(*feed, seen);
    if (!mDuplicate.empty()) break;
  }
  if (mDuplicate.empty()) return true;
  QV_LOG(QV_LOG_ERROR, "%s\n", mDuplicate.c_str());
  mErrorText = mDuplicate;
  return false;
}

}  // namespace xmlparser
