/*
 * Implements the content cache: a single SQLite database under the home directory, with rows for
 * containers, channels, items and assets. Channels and items keep their title and summary in
 * columns and their other fields as the JSON text CacheJson writes. getInstance creates the
 * process-wide cache on its first success: it prepares the directories, opens the database,
 * creates and upgrades the tables, and sets a damaged file aside. Every database access holds
 * Impl::lock. Single writes go through WriteScope so that a row and its reference records change
 * together, and BatchScope groups writes into one transaction, nesting as savepoints.
 */
#include "platform/ContentCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>

#include "CacheJson.h"
#include "ContentCacheImpl.h"
#include "ContentCacheRefs.h"
#include "Sqlite.h"
#include "platform/Home.h"
#include "platform/Log.h"
#include "platform/Settings.h"

using qvcache::JsonValue;
using qvcache::WriteScope;
using qvcache::channelJson;
using qvcache::errnoText;
using qvcache::itemJson;
using qvcache::jsonIdArray;
using qvcache::parseJson;
using qvcache::readChannel;
using qvcache::readItem;

// ---------------------------------------------------------------------------
// Values

qvTypes::String AttrMap::getString(const qvTypes::ID& key, const qvTypes::String& defaultValue,
                                   const qvTypes::ID& language) const {
  // Attributes are keyed by the (key, language) pair; a missing pair gives defaultValue, with no
  // fallback to another language.
  auto it = mValues.find(Key(key, language));
  return it == mValues.end() ? defaultValue : it->second;
}

void AttrMap::putString(const qvTypes::ID& key, const qvTypes::String& value, const qvTypes::ID& language) {
  // Writing an existing pair replaces its value.
  mValues[Key(key, language)] = value;
}

bool AttrMap::has(const qvTypes::ID& key, const qvTypes::ID& language) const {
  return mValues.count(Key(key, language)) != 0;
}

bool AttrMap::remove(const qvTypes::ID& key, const qvTypes::ID& language) {
  return mValues.erase(Key(key, language)) != 0;
}

// Covers every field NewsObject holds, title and summary included; Channel and Item equality add
// their own fields to it.
bool NewsObject::sameFields(const NewsObject& o) const {
  return mId == o.mId && mTitle == o.mTitle && mSummary == o.mSummary && mEntryType == o.mEntryType &&
         mFlags == o.mFlags && mPriority == o.mPriority && mOrder == o.mOrder &&
         mActivationDate == o.mActivationDate && mExpirationDate == o.mExpirationDate && mLink == o.mLink &&
         mTemplateId == o.mTemplateId && mTemplateUrl == o.mTemplateUrl && mMedia == o.mMedia &&
         mExcerpt == o.mExcerpt && mContent == o.mContent && mExcerptText == o.mExcerptText &&
         mAttributes == o.mAttributes;
}

bool Channel::operator==(const Channel& o) const {
  return sameFields(o) && mItemIds == o.mItemIds && mEntryTemplateId == o.mEntryTemplateId &&
         mEntryTemplateUrl == o.mEntryTemplateUrl;
}

bool Item::operator==(const Item& o) const {
  return sameFields(o) && mDisplayCount == o.mDisplayCount && mDisplayTime == o.mDisplayTime &&
         mIssued == o.mIssued && mAuthorName == o.mAuthorName && mAuthorUrl == o.mAuthorUrl &&
         mAuthorEmail == o.mAuthorEmail;
}

// Saves under the object's own id; returns 1 when no cache can be opened, and otherwise whatever
// save returns.
int Channel::store() const {
  NR_ContentCache* cache = NR_ContentCache::getInstance();
  if (cache == nullptr) {
    QV_LOG(QV_LOG_ERROR, "Cannot store channel %s: no content cache\n", getId().c_str());
    return 1;
  }
  return cache->save(getId(), *this);
}

int Item::store() const {
  NR_ContentCache* cache = NR_ContentCache::getInstance();
  if (cache == nullptr) {
    QV_LOG(QV_LOG_ERROR, "Cannot store item %s: no content cache\n", getId().c_str());
    return 1;
  }
  return cache->save(getId(), *this);
}

// ---------------------------------------------------------------------------
// The schema

namespace {

// IF NOT EXISTS lets this run on every open without touching tables that already exist.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS containers ("
    " id TEXT PRIMARY KEY NOT NULL, channel_ids TEXT NOT NULL, saved_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS channels ("
    " id TEXT PRIMARY KEY NOT NULL, title TEXT NOT NULL, summary TEXT NOT NULL, fields TEXT NOT NULL,"
    " saved_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS items ("
    " id TEXT PRIMARY KEY NOT NULL, title TEXT NOT NULL, summary TEXT NOT NULL, fields TEXT NOT NULL,"
    " saved_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS assets ("
    " id TEXT PRIMARY KEY NOT NULL, mime TEXT NOT NULL, size INTEGER NOT NULL, file TEXT NOT NULL UNIQUE,"
    " saved_at INTEGER NOT NULL);";

// Only these codes mean the file itself is damaged; other failures never lead to the file being
// replaced.
bool isDamaged(int code) { return code == SQLITE_CORRUPT || code == SQLITE_NOTADB; }

}  // namespace

// ---------------------------------------------------------------------------
// The cache

bool NR_ContentCache::Impl::openDatabase(std::string& error) {
  // When creating or upgrading the tables fails, the database is closed again, so a false return
  // always leaves it closed.
  if (!db.open(dbPath, error, lockWaitMillis)) return false;
  if (!db.exec(kSchema) || !upgradeSchema()) {
    error = "cannot create the tables of " + dbPath;
    db.close();
    return false;
  }
  return true;
}

// When user_version is below kSchemaVersion, a single transaction runs kUpgradeToV2, writes
// reference records for every stored container, channel and item, stamps every asset, and then
// raises user_version. A row whose JSON does not parse gets the references of a
// default-constructed object. An empty or unreadable version reads as 0 through atoi.
bool NR_ContentCache::Impl::upgradeSchema() {
  std::string version;
  if (!db.queryText("PRAGMA user_version", version)) return false;
  if (std::atoi(version.c_str()) >= qvcache::kSchemaVersion) return true;
  qvsql::Transaction tx(db);
  if (!tx.active()) return false;
  // Another process may have upgraded it while this one waited.
  if (!db.queryText("PRAGMA user_version", version)) return false;
  if (std::atoi(version.c_str()) >= qvcache::kSchemaVersion) return true;
  if (!db.exec(qvcache::kUpgradeToV2)) return false;
  std::vector<std::pair<std::string, std::string>> rows;
  // Collects the first two columns of each row; it returns false when stepping through the rows
  // failed.
  auto readRows = [&](const char* sql) {
    rows.clear();
    qvsql::Statement stmt = db.prepare(sql);
    while (stmt.next()) rows.emplace_back(stmt.text(0), stmt.text(1));
    return !stmt.failed();
  };
  if (!readRows("SELECT id, channel_ids FROM containers")) return false;
  for (const auto& row : rows) {
    JsonValue list;
    Container container;
    if (parseJson(row.second, list) && list.kind == JsonValue::ARRAY) {
      for (const JsonValue& e : list.array) {
        if (e.kind == JsonValue::STRING) container.addChannelId(e.string);
      }
    }
    if (!qvcache::writeReferences(db, qvcache::kContainer, row.first, qvcache::referencesOf(container))) return false;
  }
  if (!readRows("SELECT id, fields FROM channels")) return false;
  for (const auto& row : rows) {
    JsonValue fields;
    Channel channel;
    if (parseJson(row.second, fields) && fields.kind == JsonValue::OBJECT) readChannel(fields, channel);
    if (!qvcache::writeReferences(db, qvcache::kChannel, row.first, qvcache::referencesOf(channel))) return false;
  }
  if (!readRows("SELECT id, fields FROM items")) return false;
  for (const auto& row : rows) {
    JsonValue fields;
    Item item;
    if (parseJson(row.second, fields) && fields.kind == JsonValue::OBJECT) readItem(fields, item);
    if (!qvcache::writeReferences(db, qvcache::kItem, row.first, qvcache::referencesOf(item))) return false;
  }
  if (!readRows("SELECT id, file FROM assets")) return false;
  for (const auto& row : rows) {
    // A missing file is left to sync, which drops its row.
    if (!qvcache::stampAsset(db, row.first, assetPath(row.second))) return false;
  }
  if (!db.exec(("PRAGMA user_version = " + std::to_string(qvcache::kSchemaVersion)).c_str())) return false;
  return tx.commit();
}

// Only damage, judged by the last SQLite code, leads to replacing the file; a busy lock or an I/O
// failure returns false and leaves it as it is.
bool NR_ContentCache::Impl::openOrReplaceDatabase(std::string& error) {
  if (openDatabase(error)) return true;
  if (!isDamaged(db.lastCode())) return false;
  QV_LOG(QV_LOG_ERROR, "Content cache database %s is damaged (%s); setting it aside and starting afresh\n",
         dbPath.c_str(), error.c_str());
  return setAsideAndReopen(error);
}

// ENOENT is tolerated because a missing file needs no moving. The -wal and -shm files are removed
// so that the old log is not applied to the new database.
bool NR_ContentCache::Impl::setAsideAndReopen(std::string& error) {
  db.close();
  if (::rename(dbPath.c_str(), (dbPath + ".damaged").c_str()) != 0 && errno != ENOENT) {
    error = "cannot move " + dbPath + " aside: " + errnoText();
    return false;
  }
  ::unlink((dbPath + "-wal").c_str());
  ::unlink((dbPath + "-shm").c_str());
  return openDatabase(error);
}

// The loop also ends when a step fails, so a failing query gives a short or empty list rather than
// an error.
std::vector<qvTypes::ID> NR_ContentCache::Impl::listIds(const char* sql) {
  std::vector<qvTypes::ID> ids;
  std::lock_guard<std::mutex> guard(lock);
  qvsql::Statement stmt = db.prepareCached(sql);
  while (stmt.next()) ids.push_back(stmt.text(0));
  return ids;
}

// Returns 1 when no row matched. Reference records are dropped only after a row was really
// deleted, in the same transaction.
int NR_ContentCache::Impl::removeRow(const char* sql, const char* kind, const qvTypes::ID& id) {
  std::lock_guard<std::mutex> guard(lock);
  if (!mayWrite()) return 1;
  WriteScope tx(db, batchDepth > 0);
  // The comma operator records the failure through writeFailed and then returns 1.
  if (!tx.active()) return writeFailed(), 1;
  qvsql::Statement stmt = db.prepareCached(sql);
  stmt.bind(1, id);
  if (!runWrite(stmt)) return 1;
  if (db.changes() == 0) {
    QV_LOG(QV_LOG_DEBUG, "No %s %s to remove\n", kind, id.c_str());
    return 1;
  }
  // What it named may now be unreachable: housekeeping decides.
  if (!qvcache::dropReferences(db, kind, id) || !tx.commit()) return writeFailed(), 1;
  return 0;
}

template <class T>
int NR_ContentCache::Impl::saveObject(const char* sql, const char* kind, const qvTypes::ID& id, const T& object,
                                      const std::string& fields) {
  // The id check runs before the lock is taken; the fields JSON was already built by the caller,
  // outside the lock.
  if (id.empty()) {
    QV_LOG(QV_LOG_ERROR, "Refusing to store a %s without an id\n", kind);
    return 1;
  }
  std::lock_guard<std::mutex> guard(lock);
  if (!mayWrite()) return 1;
  // The row and its references change together. Every failure below breaks
  // an open batch.
  WriteScope tx(db, batchDepth > 0, WriteScope::kBatchUndoesFailures);
  if (!tx.active()) return writeFailed(), 1;
  // Bound in place: every text here outlives the statement.
  const std::string title = MString::fromWide(object.getTitle());
  const std::string summary = MString::fromWide(object.getSummary());
  qvsql::Statement stmt = db.prepareCached(sql);
  stmt.bindStatic(1, id).bindStatic(2, title).bindStatic(3, summary).bindStatic(4, fields);
  // saved_at is the current time in seconds, as std::time returns it.
  stmt.bind(5, static_cast<long long>(std::time(nullptr)));
  if (!runWrite(stmt)) return 1;
  if (!qvcache::writeReferences(db, kind, id, qvcache::referencesOf(object)) || !tx.commit()) {
    return writeFailed(), 1;
  }
  return 0;
}

// Reads the title, summary and fields columns under the lock. It returns 1 when there is no row,
// when stepping fails, or when fields is not a JSON object.
int NR_ContentCache::Impl::loadObject(const char* sql, const char* kind, const qvTypes::ID& id, std::string& title,
                                      std::string& summary, JsonValue& fields) {
  std::lock_guard<std::mutex> guard(lock);
  qvsql::Statement stmt = db.prepareCached(sql);
  stmt.bind(1, id);
  if (!stmt.next()) {
    if (!stmt.failed()) QV_LOG(QV_LOG_DEBUG, "No %s %s in the content cache\n", kind, id.c_str());
    return 1;
  }
  title = stmt.text(0);
  summary = stmt.text(1);
  std::string text = stmt.text(2);
  if (!parseJson(text, fields) || fields.kind != JsonValue::OBJECT) {
    QV_LOG(QV_LOG_ERROR, "Stored %s %s is unreadable\n", kind, id.c_str());
    return 1;
  }
  return 0;
}

// Gives other cache code direct pointers to the lock, the database and the batch depth, so that it
// follows the same locking.
qvcache::StoreAccess qvcache::accessOf(NR_ContentCache::Impl& impl) {
  return qvcache::StoreAccess{&impl.lock, &impl.db, &impl.batchDepth, impl.home, impl.assetsDir};
}

namespace {
std::mutex gInstanceLock;
// Lives until the process ends, when nothing destroys it (other threads may
// still use it then); only resetForTesting deletes it.
NR_ContentCache* gInstance = nullptr;
// Keeps a cache that repeatedly fails to open to one error line, until an open succeeds or
// resetForTesting runs.
bool gFailureLogged = false;
}  // namespace

NR_ContentCache::NR_ContentCache(std::unique_ptr<Impl> impl) : mImpl(std::move(impl)) {}

NR_ContentCache::~NR_ContentCache() {
  // Writers still open leave nothing but their temporary files; they find
  // the cache gone and touch nothing afterwards.
  std::lock_guard<std::mutex> guard(mImpl->lock);
  for (const std::string& path : mImpl->pendingTemps) ::unlink(path.c_str());
  mImpl->pendingTemps.clear();
}

// A failure is not cached: every later call retries the whole open until one succeeds.
NR_ContentCache* NR_ContentCache::getInstance() {
  std::lock_guard<std::mutex> guard(gInstanceLock);
  if (gInstance != nullptr) return gInstance;

  std::unique_ptr<Impl> impl(new Impl);
  impl->lockWaitMillis = QuorvelSettingMgr::lockWaitMillis();
  impl->home = qvhome::path();
  impl->dbPath = impl->home + "/cache.db";
  impl->assetsDir = impl->home + "/assets";
  std::string error;
  bool ok = qvhome::ensure(error);
  // An assets directory that already exists is fine.
  if (ok && ::mkdir(impl->assetsDir.c_str(), 0755) != 0 && errno != EEXIST) {
    error = "cannot create " + impl->assetsDir + ": " + errnoText();
    ok = false;
  }
  ok = ok && impl->openOrReplaceDatabase(error);
  if (!ok) {
    if (!gFailureLogged) QV_LOG(QV_LOG_ERROR, "Content cache unavailable: %s\n", error.c_str());
    gFailureLogged = true;
    return nullptr;
  }
  gFailureLogged = false;
  gInstance = new NR_ContentCache(std::move(impl));  // NOLINT(cppcoreguidelines-owning-memory): see gInstance
  return gInstance;
}

void NR_ContentCache::resetForTesting() {
  std::lock_guard<std::mutex> guard(gInstanceLock);
  delete gInstance;  // NOLINT(cppcoreguidelines-owning-memory): see gInstance
  gInstance = nullptr;
  gFailureLogged = false;
}

// Reads the text under the lock and parses it after releasing it. Non-string elements are skipped,
// and container is changed only on success.
int NR_ContentCache::get(const qvTypes::ID& id, Container& container) {
  std::string text;
  {
    std::lock_guard<std::mutex> guard(mImpl->lock);
    qvsql::Statement stmt = mImpl->db.prepareCached("SELECT channel_ids FROM containers WHERE id = ?1");
    stmt.bind(1, id);
    if (!stmt.next()) {
      if (!stmt.failed()) QV_LOG(QV_LOG_DEBUG, "No container %s in the content cache\n", id.c_str());
      return 1;
    }
    text = stmt.text(0);
  }
  JsonValue list;
  if (!parseJson(text, list) || list.kind != JsonValue::ARRAY) {
    QV_LOG(QV_LOG_ERROR, "Stored container %s is unreadable\n", id.c_str());
    return 1;
  }
  std::vector<qvTypes::ID> ids;
  for (const JsonValue& e : list.array) {
    if (e.kind == JsonValue::STRING) ids.push_back(e.string);
  }
  container.setChannelIds(ids);
  return 0;
}

// An upsert: an existing container's channel list and saved_at are replaced, and its reference
// records are rewritten in the same transaction.
int NR_ContentCache::save(const qvTypes::ID& id, const Container& container) {
  if (id.empty()) {
    QV_LOG(QV_LOG_ERROR, "Refusing to store a container without an id\n");
    return 1;
  }
  std::lock_guard<std::mutex> guard(mImpl->lock);
  if (!mImpl->mayWrite()) return 1;
  WriteScope tx(mImpl->db, mImpl->batchDepth > 0);
  if (!tx.active()) return mImpl->writeFailed(), 1;
  qvsql::Statement stmt = mImpl->db.prepareCached(
      "INSERT INTO containers (id, channel_ids, saved_at) VALUES (?1, ?2, ?3)"
      " ON CONFLICT (id) DO UPDATE SET channel_ids = excluded.channel_ids, saved_at = excluded.saved_at");
  stmt.bind(1, id).bind(2, jsonIdArray(container.getChannelIds())).bind(3, static_cast<long long>(std::time(nullptr)));
  if (!mImpl->runWrite(stmt)) return 1;
  if (!qvcache::writeReferences(mImpl->db, qvcache::kContainer, id, qvcache::referencesOf(container)) ||
      !tx.commit()) {
    return mImpl->writeFailed(), 1;
  }
  return 0;
}

int NR_ContentCache::get(const qvTypes::ID& id, Channel& channel) {
  std::string title;
  std::string summary;
  JsonValue fields;
  if (mImpl->loadObject("SELECT title, summary, fields FROM channels WHERE id = ?1", "channel", id, title, summary,
                        fields) != 0) {
    return 1;
  }
  // Filled into a fresh Channel, so that nothing of the caller's previous values survives the
  // fields the readers leave at their defaults.
  Channel loaded;
  readChannel(fields, loaded);
  loaded.setTitle(MString::toWide(title));
  loaded.setSummary(MString::toWide(summary));
  channel = loaded;
  return 0;
}

int NR_ContentCache::save(const qvTypes::ID& id, const Channel& channel) {
  return mImpl->saveObject(
      "INSERT INTO channels (id, title, summary, fields, saved_at) VALUES (?1, ?2, ?3, ?4, ?5)"
      " ON CONFLICT (id) DO UPDATE SET title = excluded.title, summary = excluded.summary,"
      " fields = excluded.fields, saved_at = excluded.saved_at",
      "channel", id, channel, channelJson(channel));
}

int NR_ContentCache::get(const qvTypes::ID& id, Item& item) {
  std::string title;
  std::string summary;
  JsonValue fields;
  if (mImpl->loadObject("SELECT title, summary, fields FROM items WHERE id = ?1", "item", id, title, summary,
                        fields) != 0) {
    return 1;
  }
  Item loaded;
  readItem(fields, loaded);
  loaded.setTitle(MString::toWide(title));
  loaded.setSummary(MString::toWide(summary));
  item = loaded;
  return 0;
}

int NR_ContentCache::save(const qvTypes::ID& id, const Item& item) {
  return mImpl->saveObject(
      "INSERT INTO items (id, title, summary, fields, saved_at) VALUES (?1, ?2, ?3, ?4, ?5)"
      " ON CONFLICT (id) DO UPDATE SET title = excluded.title, summary = excluded.summary,"
      " fields = excluded.fields, saved_at = excluded.saved_at",
      "item", id, item, itemJson(item));
}

// An outer scope begins a transaction. A nested scope opens a savepoint whose name comes from a
// counter, such as qv_batch_3, so each name is unique within the transaction.
NR_ContentCache::BatchScope::BatchScope(NR_ContentCache& cache) : mCache(cache) {
  Impl& impl = *mCache.mImpl;
  std::lock_guard<std::mutex> guard(impl.lock);
  if (impl.batchDepth > 0) {
    mSavepoint = "qv_batch_" + std::to_string(++impl.savepointCounter);
    mActive = impl.mayWrite() && impl.db.exec(("SAVEPOINT " + mSavepoint).c_str());
  } else {
    impl.batchBroken = false;
    // Waits for another process's lock as long as the lock-wait setting
    // says, then gives up.
    mActive = impl.db.exec("BEGIN IMMEDIATE");
  }
  // A scope that could not be begun is still open: until it closes, every
  // write fails, so that none is made outside the batch's transaction.
  ++impl.batchDepth;
  mOpen = true;
  if (!mActive) {
    if (!impl.batchBroken)
      QV_LOG(QV_LOG_ERROR, "Cannot begin a batch of content-cache writes; none of its writes is made\n");
    impl.batchBroken = true;
  }
}

NR_ContentCache::BatchScope::~BatchScope() {
  if (mOpen) (void)close(false);  // an abandoned batch is undone; close logs what went wrong
}

int NR_ContentCache::BatchScope::commit() {
  if (!mOpen) return 1;
  return close(true) ? 0 : 1;
}

// Decides between commit and undo. A nested scope that failed, or whose batch is already broken,
// only marks the batch broken, so that the outermost close rolls back the whole transaction.
// Otherwise an unkept scope rolls back itself: the transaction if it is outermost, or its
// savepoint if nested. Returns true only when the COMMIT or RELEASE ran.
bool NR_ContentCache::BatchScope::close(bool keep) {
  Impl& impl = *mCache.mImpl;
  std::lock_guard<std::mutex> guard(impl.lock);
  mOpen = false;
  --impl.batchDepth;
  bool outermost = mSavepoint.empty();
  bool kept = false;
  if (keep && mActive && !impl.batchBroken && impl.db.inTransaction()) {
    kept = impl.db.exec(outermost ? "COMMIT" : ("RELEASE " + mSavepoint).c_str());
    if (!kept) QV_LOG(QV_LOG_ERROR, "Committing a batch of content-cache writes failed; they are undone\n");
  } else if (keep && outermost) {
    QV_LOG(QV_LOG_ERROR, "A batch of content-cache writes is undone: not all of its writes were made\n");
  }
  if (!kept) {
    if (!outermost && (!mActive || impl.batchBroken)) {
      // Only the whole batch can be undone now; the outermost scope does it.
      impl.batchBroken = true;
    } else if (mActive && impl.db.inTransaction()) {
      // SQLite may have rolled back already; otherwise undo here.
      bool undone = impl.db.exec(outermost ? "ROLLBACK"
                                           : ("ROLLBACK TO " + mSavepoint + "; RELEASE " + mSavepoint).c_str());
      if (!undone && !outermost) impl.batchBroken = true;
    }
  }
  mActive = false;
  if (outermost) {
    // The next batch starts unbroken, whatever happened in this one.
    impl.batchBroken = false;
    // The frames an undone batch wrote stay in the write-ahead log, holding
    // the space a full disk needs back: empty the log (it only works when no
    // reader is in the middle of it, which is fine).
    std::string ignored;
    if (!kept) (void)impl.db.queryText("PRAGMA wal_checkpoint(TRUNCATE)", ignored);
  }
  return kept;
}

// The Channel argument only selects the overload; only the id is used.
int NR_ContentCache::remove(const qvTypes::ID& id, const Channel&) {
  return mImpl->removeRow("DELETE FROM channels WHERE id = ?1", "channel", id);
}

int NR_ContentCache::remove(const qvTypes::ID& id, const Item&) {
  return mImpl->removeRow("DELETE FROM items WHERE id = ?1", "item", id);
}

int NR_ContentCache::removeContainer(const qvTypes::ID& id) {
  return mImpl->removeRow("DELETE FROM containers WHERE id = ?1", "container", id);
}

// quick_check returns "ok" for a sound file. Any other result, or a damage code from the check
// itself, sets the file aside and starts afresh; any other failure of the check returns 1 and
// leaves the file in place. Asset repair runs only after the database has passed or been replaced.
int NR_ContentCache::sync() {
  std::lock_guard<std::mutex> guard(mImpl->lock);
  std::string result;
  bool checked = mImpl->db.queryText("PRAGMA quick_check", result);
  if (!checked || result != "ok") {
    if (checked || isDamaged(mImpl->db.lastCode())) {
      QV_LOG(QV_LOG_ERROR, "Content cache database %s failed its check (%s); setting it aside and starting afresh\n",
             mImpl->dbPath.c_str(), result.c_str());
      std::string error;
      if (!mImpl->setAsideAndReopen(error)) {
        QV_LOG(QV_LOG_ERROR, "Content cache unavailable: %s\n", error.c_str());
        return 1;
      }
    } else {
      return 1;
    }
  }
  return mImpl->repairAssets();
}

// Ids are listed in ascending order; the same holds for the channel and item lists below.
std::vector<qvTypes::ID> NR_ContentCache::listContainerIds() {
  return mImpl->listIds("SELECT id FROM containers ORDER BY id");
}

std::vector<qvTypes::ID> NR_ContentCache::listChannelIds() {
  return mImpl->listIds("SELECT id FROM channels ORDER BY id");
}

std::vector<qvTypes::ID> NR_ContentCache::listItemIds() { return mImpl->listIds("SELECT id FROM items ORDER BY id"); }
