// A small SQLite wrapper for the settings store and the content cache: the
// connection and every prepared statement are owned by unique_ptr deleters
// from the line that creates them.
//
// Threads: a Database and its Statements are not locked here, and the
// connection is opened without SQLite's own mutex; their owner must
// serialise all use, statement destructors included (both owners hold one
// mutex around every call).
//
// Every failure is logged once here, at level 3, with SQLite's message;
// callers only pass the result on.
#pragma once

#include <sqlite3.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace qvsql {

struct DbCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
// Finalizes a statement, or, for one a Database keeps for reuse, resets it
// and clears its bindings for the next use.
struct StmtFinalizer {
  bool reuse = false;
  void operator()(sqlite3_stmt* stmt) const noexcept {
    if (reuse) {
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    } else {
      sqlite3_finalize(stmt);
    }
  }
};
using DbPtr = std::unique_ptr<sqlite3, DbCloser>;
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

class Statement {
 public:
  Statement() = default;
  // cached: the statement belongs to the Database, which keeps it for
  // reuse; this object only resets it when done.
  Statement(sqlite3* db, sqlite3_stmt* stmt, bool cached = false)
      : mDb(db), mStmt(stmt, StmtFinalizer{cached}) {}

  bool valid() const { return mStmt != nullptr; }

  // Parameters are numbered from 1. Text is bound with its length, so any
  // bytes (NUL included) are stored as they are.
  Statement& bind(int index, const std::string& text);
  Statement& bind(int index, long long value);
  // Binds without SQLite taking a copy: the bytes must stay in place and
  // unchanged until this Statement is destroyed (which clears its bindings).
  // For the rows written by the thousand, where a copy of each field costs
  // an allocation.
  Statement& bindStatic(int index, const char* text, std::size_t size);
  Statement& bindStatic(int index, const std::string& text) { return bindStatic(index, text.data(), text.size()); }
  Statement& bindStatic(int index, const char* text) { return bindStatic(index, text, std::strlen(text)); }

  // One step: true with a row to read, false when done or on an error
  // (then failed() is true).
  [[nodiscard]] bool next();
  // Steps to the end; false on an error (or an invalid statement).
  [[nodiscard]] bool run();
  bool failed() const { return mFailed; }

  std::string text(int column) const;
  long long integer(int column) const;

 private:
  sqlite3* mDb = nullptr;
  StmtPtr mStmt;
  bool mFailed = false;
};

// Another process's write lock is waited for this long unless the caller
// says otherwise (the "QVCore.Storage.LockWaitSeconds" setting).
constexpr int kDefaultBusyMillis = 30000;

class Database {
 public:
  // Opens (creating) the file for reading and writing, in WAL mode, with a
  // busy time-out so that another process's writer is waited for (up to
  // busyMillis, kDefaultBusyMillis when negative), and with synchronous=FULL
  // so that a committed write is on disk when the call returns. False with a
  // one-line reason; the code SQLite gave is in lastCode().
  [[nodiscard]] bool open(const std::string& path, std::string& error, int busyMillis = -1);
  // How long a later statement waits for another process's lock.
  void setBusyTimeout(int millis);
  // True while a transaction is open on this connection. SQLite ends one by
  // itself (rolls it back) when a statement fails with a full disk, an I/O
  // error, no memory or, at times, a busy lock: a writer inside a batch must
  // look here before going on, or its writes would be committed one by one.
  bool inTransaction() const { return mDb != nullptr && sqlite3_get_autocommit(mDb.get()) == 0; }
  void close() {
    for (Recent& r : mRecent) r = Recent();
    mCached.clear();
    mDb.reset();
  }
  bool isOpen() const { return mDb != nullptr; }

  // Runs one or more statements without results. False on failure.
  [[nodiscard]] bool exec(const char* sql);
  // Runs one statement without results, prepared once and kept like
  // prepareCached's: for the few texts that run for every write (BEGIN,
  // SAVEPOINT, RELEASE, COMMIT, ROLLBACK), which exec would compile each
  // time. Fails, and logs, as exec does.
  [[nodiscard]] bool execCached(const char* sql);
  // An invalid Statement on failure.
  Statement prepare(const char* sql);
  // The same for a statement that is run again and again: it is compiled
  // once per connection and kept. Only one Statement of a given text may be
  // in use at a time (the owners' mutex sees to that).
  Statement prepareCached(const char* sql);
  // Writes a complete, consistent copy of the database to path (which must
  // not exist), synced to disk. False on failure.
  [[nodiscard]] bool copyTo(const std::string& path);
  // The single text result of a query such as a PRAGMA; false on failure.
  [[nodiscard]] bool queryText(const char* sql, std::string& out);

  int lastCode() const { return mLastCode; }
  const std::string& path() const { return mPath; }
  // Rows changed by the last INSERT, UPDATE or DELETE.
  int changes() const { return mDb != nullptr ? sqlite3_changes(mDb.get()) : 0; }

 private:
  DbPtr mDb;
  // The statement kept for sql, prepared on first use; null (with the code in
  // mLastCode) when it cannot be prepared. The caller logs.
  sqlite3_stmt* cachedStatement(const char* sql);
  // mCached's entry for sql (its key is the text it is kept under), made on
  // first use; null as above.
  const std::pair<const std::string, StmtPtr>* keptEntry(const char* sql);
  // Declared after mDb, so the statements go before the connection.
  std::map<std::string, StmtPtr, std::less<>> mCached;  // looked up by the SQL text without a copy
  // The last statements found, by the address of their text: a write of
  // one row looks up several, and the texts are long and alike. A hit is
  // still checked against the text, since an address may hold another.
  struct Recent {
    const char* sql = nullptr;   // the caller's text, where it was found
    const char* text = nullptr;  // mCached's key for it (map nodes stay put)
    sqlite3_stmt* stmt = nullptr;
  };
  Recent mRecent[8];
  unsigned mRecentNext = 0;
  int mLastCode = SQLITE_OK;
  std::string mPath;
  // The busy handler's state: how long to wait, and since when this wait
  // runs (it is called again and again for one statement).
  int mBusyMillis = kDefaultBusyMillis;
  long long mBusySince = 0;
  static int onBusy(void* self, int count);
};

// BEGIN IMMEDIATE ... COMMIT; rolls back when destroyed uncommitted.
class Transaction {
 public:
  explicit Transaction(Database& db) : mDb(db), mActive(db.exec("BEGIN IMMEDIATE")) {}
  ~Transaction() {
    // exec logs a failure; there is nothing further to undo.
    if (mActive && mDb.inTransaction()) (void)mDb.exec("ROLLBACK");
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  bool active() const { return mActive; }
  [[nodiscard]] bool commit() {
    if (!mActive) return false;
    mActive = false;
    if (mDb.exec("COMMIT")) return true;
    // A failed COMMIT may have ended the transaction already.
    if (mDb.inTransaction()) (void)mDb.exec("ROLLBACK");  // logged by exec; the commit failed either way
    return false;
  }

 private:
  Database& mDb;
  bool mActive;
};

}  // namespace qvsql
