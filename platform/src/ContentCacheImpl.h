// The inside of the content cache, shared by its source files:
// ContentCache.cpp (opening, the stored objects, batches, sync) and
// ContentCacheAssets.cpp (the asset files: temporary files, moving them into
// place, removal, free space, the repair of sync).
//
// Internal to the platform library.
// Threads: the members of Impl are used with Impl::lock held, by the
// functions of NR_ContentCache (each says where it takes the lock).
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "CacheJson.h"
#include "Sqlite.h"
#include "platform/ContentCache.h"
#include "platform/Log.h"

namespace qvcache {

// Temporary asset files are named ".tmp-<pid>-<n>".
constexpr const char* kTempPrefix = ".tmp-";

std::string errnoText();
// fsync of the file or directory at path, opened with flags; false when it
// could not be opened or synced.
bool fsyncPath(const std::string& path, int flags);

// A write transaction of one operation. Inside an open batch scope it is a
// savepoint of the batch (a plain BEGIN would fail there), so the operation
// still succeeds or fails as a whole.
//
// An operation whose every failure breaks the batch (writeFailed) needs no
// savepoint inside one: a broken batch is undone whole, so its partial
// write can never be kept. It says so with kBatchUndoesFailures and saves
// two statements a row.
class WriteScope {
 public:
  enum InsideBatch { kOwnSavepoint, kBatchUndoesFailures };

  WriteScope(qvsql::Database& db, bool insideBatch, InsideBatch mode = kOwnSavepoint)
      : mDb(db), mNested(insideBatch), mBare(insideBatch && mode == kBatchUndoesFailures) {
    mActive = mBare || db.execCached(mNested ? "SAVEPOINT qv_write" : "BEGIN IMMEDIATE");
  }
  ~WriteScope() {
    if (mActive) undo();
  }
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;

  bool active() const { return mActive; }
  bool commit() {
    if (!mActive) return false;
    mActive = false;
    if (mBare) return true;
    if (mDb.execCached(mNested ? "RELEASE qv_write" : "COMMIT")) return true;
    undo();
    return false;
  }

 private:
  // SQLite may have rolled the whole transaction back already (then there
  // is nothing left to undo, and ROLLBACK would only fail). execCached logs
  // a failure; the write has failed either way.
  void undo() {
    if (mBare || !mDb.inTransaction()) return;
    if (mNested) {
      (void)(mDb.execCached("ROLLBACK TO qv_write") && mDb.execCached("RELEASE qv_write"));
    } else {
      (void)mDb.execCached("ROLLBACK");
    }
  }

  qvsql::Database& mDb;
  bool mNested;
  bool mBare;  // inside a batch that is undone whole on failure: no statement
  bool mActive = false;
};

}  // namespace qvcache

class NR_ContentCache::Impl {
 public:
  std::mutex lock;
  qvsql::Database db;
  std::string home;
  std::string dbPath;
  std::string assetsDir;
  // The temporary files of the asset writers still open, which sync must
  // leave alone.
  std::set<std::string> pendingTemps;
  unsigned long tempCounter = 0;
  // Open batch scopes; savepoints are numbered so nested names differ.
  int batchDepth = 0;
  unsigned long savepointCounter = 0;
  // Set when a write of the open batch failed, a scope of it could not be
  // begun, or SQLite ended its transaction by itself: from then on every
  // write is refused and the batch can only be undone. Cleared when the
  // outermost scope closes.
  bool batchBroken = false;
  // How long another process's lock is waited for.
  int lockWaitMillis = qvsql::kDefaultBusyMillis;

  // Whether a write may be made now. Outside a batch it always may (each
  // write is a transaction of its own). Inside one it may only while the
  // batch's transaction is still open: after SQLite rolled it back (a full
  // disk, an I/O error), a write would be committed on its own, and the
  // batch would end up half stored.
  bool mayWrite() {
    if (batchDepth == 0) return true;
    if (!batchBroken && !db.inTransaction()) {
      QV_LOG(QV_LOG_ERROR,
             "The content-cache batch was ended by SQLite; its writes are refused and nothing of it is kept\n");
      batchBroken = true;
    }
    return !batchBroken;
  }

  // A write inside a batch failed in SQLite: the batch cannot be complete.
  void writeFailed() {
    if (batchDepth == 0 || batchBroken) return;
    QV_LOG(QV_LOG_ERROR, "A content-cache write failed inside a batch; the batch will be undone\n");
    batchBroken = true;
  }

  // Runs a write statement under the batch rules; false when refused or
  // failed.
  bool runWrite(qvsql::Statement& stmt) {
    if (!mayWrite()) return false;
    if (stmt.run()) return true;
    writeFailed();
    return false;
  }

  // Opens the database and creates the tables; false with a reason (and the
  // SQLite code in db.lastCode()).
  bool openDatabase(std::string& error);

  // Brings a store of an older version (or a new, empty one) to the current
  // schema, once, in one transaction: the references of every stored object
  // are built from its decoded form, and every asset file gets its stamp.
  bool upgradeSchema();

  // A damaged database is kept aside for inspection and a new one started;
  // the cache holds nothing that the server cannot send again.
  bool openOrReplaceDatabase(std::string& error);

  bool setAsideAndReopen(std::string& error);

  std::string assetPath(const std::string& file) const { return assetsDir + "/" + file; }

  // Free space under home in kilobytes; -1 when unknown (see cacheRemaining).
  long remainingKb() const;

  std::vector<qvTypes::ID> listIds(const char* sql);

  int removeRow(const char* sql, const char* kind, const qvTypes::ID& id);

  template <class T>
  int saveObject(const char* sql, const char* kind, const qvTypes::ID& id, const T& object, const std::string& fields);

  // Reads title, summary and fields of a stored object.
  int loadObject(const char* sql, const char* kind, const qvTypes::ID& id, std::string& title, std::string& summary,
                 qvcache::JsonValue& fields);

  // Drops asset rows whose file is missing, of the wrong size or not the
  // name the id gives, and deletes files of assets/ that no row names and
  // temporary files that no live writer owns. Runs in one write transaction
  // so that a writer in another process, which renames its file inside its
  // own write transaction, is never caught half-way.
  int repairAssets();
};
