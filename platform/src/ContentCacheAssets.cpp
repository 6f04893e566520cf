// The asset files of the content cache: a writer's temporary file, moving
// it into place, removal, free space and the repair of the assets directory
// by sync.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>

#include "ContentCacheImpl.h"
#include "ContentCacheRefs.h"
#include "platform/ContentCache.h"
#include "platform/Log.h"

using qvcache::WriteScope;
using qvcache::errnoText;
using qvcache::fsyncPath;
using qvcache::kTempPrefix;

namespace qvcache {

// Reads errno when called, so it reports the most recent failing call only if nothing in between
// has changed errno.
std::string errnoText() { return std::strerror(errno); }

// Opens the path only to fsync it. Callers pass O_RDONLY for a file, or O_RDONLY | O_DIRECTORY for
// the assets directory. It returns false when either the open or the fsync fails, and a descriptor
// that was opened is closed either way.
bool fsyncPath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace qvcache

namespace {

// A 64-bit hash over every byte of the id. The same bytes give the same value in every run, so
// assetFileName derives a stable name for a long id.
uint64_t fnv1a64(const std::string& bytes) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// Signal 0 sends nothing; kill only checks the pid. EPERM means the process exists under another
// user, so it counts as alive. Pids of 0 or below are rejected because kill would address a
// process group instead.
bool processAlive(long pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// The pid in a temporary file's name (".tmp-<pid>-<n>"), 0 when unreadable.
long tempFileOwner(const std::string& name) {
  // The caller has already checked that the name starts with kTempPrefix. Example: a name ending
  // "4312-7" gives rest "4312-7"; strtol stops at the '-' and returns 4312.
  std::string rest = name.substr(std::strlen(kTempPrefix));
  char* end = nullptr;
  long pid = std::strtol(rest.c_str(), &end, 10);
  // No digits, or digits not followed by '-' (for example a rest of "12x"), give 0.
  // processAlive(0) is false, so repair treats such a file as abandoned.
  return (end != rest.c_str() && *end == '-') ? pid : 0;
}

// An unopenable directory gives an empty list, so repair then removes no files. The unique_ptr
// closes the handle on every return.
std::vector<std::string> directoryEntries(const std::string& dir) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return names;
  while (struct dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  return names;
}

}  // namespace

// Returns the space free to unprivileged users on home's file system in KB, or -1 when statvfs
// fails. Example: 1000 available blocks of 4096 bytes is 4096000 bytes, which is 4000 KB.
long NR_ContentCache::Impl::remainingKb() const {
  // When this environment variable is set, its number is returned without asking the file system;
  // text that is not a number gives 0.
  if (const char* standIn = std::getenv("QUORVEL_TEST_FREE_KB")) return std::atol(standIn);
  struct statvfs st;
  if (::statvfs(home.c_str(), &st) != 0) return -1;
  unsigned long long bytes = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
  return static_cast<long>(bytes / 1024);
}

// Returns 0 on success and 1 on any failure. The rows are checked first, so the set of referenced
// names is complete before the directory scan decides which files to delete.
int NR_ContentCache::Impl::repairAssets() {
  WriteScope tx(db, batchDepth > 0);
  if (!tx.active()) return 1;
  std::set<std::string> referenced;
  std::vector<qvTypes::ID> broken;
  {
    qvsql::Statement rows = db.prepare("SELECT id, size, file, mtime_ns FROM assets");
    while (rows.next()) {
      qvTypes::ID id = rows.text(0);
      long long size = rows.integer(1);
      std::string file = rows.text(2);
      struct stat st;
      // A row is kept only if its file column is the name derived from its id, the file is a
      // regular file of the recorded size, and its stamp still matches mtime_ns. A file that was
      // swapped or truncated fails one of these tests.
      bool good = file == NR_ContentCache::assetFileName(id) && ::stat(assetPath(file).c_str(), &st) == 0 &&
                  S_ISREG(st.st_mode) && static_cast<long long>(st.st_size) == size &&
                  qvcache::stampMatches(rows.integer(3), st);
      if (good) {
        referenced.insert(file);
      } else {
        QV_LOG(QV_LOG_ERROR, "Dropping asset %s: its file is missing or incomplete\n", id.c_str());
        broken.push_back(id);
      }
    }
    // A read error stops the repair before any row or file is deleted.
    if (rows.failed()) return 1;
  }
  // Deletions start only after the SELECT statement's scope has ended, so no row changes while it
  // is being iterated.
  for (const qvTypes::ID& id : broken) {
    qvsql::Statement del = db.prepare("DELETE FROM assets WHERE id = ?1");
    del.bind(1, id);
    if (!del.run()) return 1;
  }
  // Full paths of temporary files that live writers of this process still hold; they must survive
  // the scan.
  const std::set<std::string>& ownTemps = pendingTemps;
  for (const std::string& name : directoryEntries(assetsDir)) {
    std::string path = assetPath(name);
    struct stat st;
    // lstat judges a symlink itself rather than its target. Directories are never removed, and
    // entries that vanish during the scan are skipped.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    bool remove;
    if (name.compare(0, std::strlen(kTempPrefix), kTempPrefix) == 0) {
      long owner = tempFileOwner(name);
      // A temporary file of this process is removed only when no writer has it registered. A file
      // of another process is removed once its owner is gone. Example: a file named for pid 999,
      // which no longer runs, is removed.
      remove = owner == static_cast<long>(::getpid()) ? ownTemps.count(path) == 0 : !processAlive(owner);
    } else {
      // Names starting with "." are kept, since assetFileName never produces them. Any other file
      // that no good row names is removed, including the files of the rows dropped above.
      remove = name[0] != '.' && referenced.count(name) == 0;
    }
    if (remove) {
      QV_LOG(QV_LOG_TRACE, "Removing leftover asset file %s\n", name.c_str());
      ::unlink(path.c_str());
    }
  }
  return tx.commit() ? 0 : 1;
}

// Returns 1 when writing is not allowed, the transaction or delete fails, or no row has the id. An
// unknown id is only logged at debug level.
int NR_ContentCache::removeAsset(const qvTypes::ID& id) {
  std::lock_guard<std::mutex> guard(mImpl->lock);
  if (!mImpl->mayWrite()) return 1;
  WriteScope tx(mImpl->db, mImpl->batchDepth > 0);
  if (!tx.active()) {
    mImpl->writeFailed();
    return 1;
  }
  qvsql::Statement del = mImpl->db.prepare("DELETE FROM assets WHERE id = ?1");
  del.bind(1, id);
  if (!mImpl->runWrite(del)) return 1;
  // Zero changed rows means the id was never stored, so nothing is unlinked.
  if (mImpl->db.changes() == 0) {
    QV_LOG(QV_LOG_DEBUG, "No asset %s to remove\n", id.c_str());
    return 1;
  }
  // The file goes while the write lock is held: no writer can put a new
  // version in its place in between.
  ::unlink(mImpl->assetPath(assetFileName(id)).c_str());
  if (tx.commit()) return 0;
  mImpl->writeFailed();
  return 1;
}

// path is set only on success. The file name, its regular type and its size are checked, but not
// its stamp. Both a missing row and a bad file return 1.
int NR_ContentCache::getPath(const qvTypes::ID& id, std::string& path) {
  std::lock_guard<std::mutex> guard(mImpl->lock);
  qvsql::Statement stmt = mImpl->db.prepareCached("SELECT file, size FROM assets WHERE id = ?1");
  stmt.bind(1, id);
  if (!stmt.next()) {
    // The debug line appears only for a genuinely absent row, not for a query error.
    if (!stmt.failed()) QV_LOG(QV_LOG_DEBUG, "No asset %s in the content cache\n", id.c_str());
    return 1;
  }
  std::string file = stmt.text(0);
  std::string full = mImpl->assetPath(file);
  struct stat st;
  if (file != assetFileName(id) || ::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<long long>(st.st_size) != stmt.integer(1)) {
    QV_LOG(QV_LOG_ERROR, "The file of asset %s is missing or incomplete\n", id.c_str());
    return 1;
  }
  path = full;
  return 0;
}

// A sizeBytes of 0 means the size is unknown: the space check is skipped and commit accepts any
// length.
std::unique_ptr<NR_ContentCache::AssetWriter> NR_ContentCache::openAsset(const qvTypes::ID& id, long sizeBytes) {
  if (id.empty() || sizeBytes < 0) {
    QV_LOG(QV_LOG_ERROR, "Refusing an asset stream for id \"%s\" of %ld bytes\n", id.c_str(), sizeBytes);
    return nullptr;
  }
  std::lock_guard<std::mutex> guard(mImpl->lock);
  long freeKb = mImpl->remainingKb();
  // Example: 5000000 bytes is 4882 KB after integer division, so 4882 KB free is refused and 4883
  // KB is accepted. An unknown free space (-1) lets the stream open.
  if (sizeBytes > 0 && freeKb >= 0 && sizeBytes / 1024 >= freeKb) {
    QV_LOG(QV_LOG_ERROR, "Not enough space for asset %s of %ld bytes (%ld KB free)\n", id.c_str(), sizeBytes, freeKb);
    return nullptr;
  }
  // The name is claimed with O_EXCL; the stream then opens that file.
  std::string tempPath;
  // Names combine the pid with the cache's counter. EEXIST, for example a leftover from an earlier
  // process with the same pid, moves on to the next number, for at most 100 tries. Any other error
  // stops at once.
  for (int attempt = 0; attempt < 100 && tempPath.empty(); ++attempt) {
    std::string candidate = mImpl->assetPath(std::string(kTempPrefix) + std::to_string(::getpid()) + "-" +
                                             std::to_string(++mImpl->tempCounter));
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      tempPath = candidate;
    } else if (errno != EEXIST) {
      QV_LOG(QV_LOG_ERROR, "Cannot create a file for asset %s in %s: %s\n", id.c_str(), mImpl->assetsDir.c_str(),
             errnoText().c_str());
      return nullptr;
    }
  }
  if (tempPath.empty()) {
    QV_LOG(QV_LOG_ERROR, "Cannot find a free temporary name for asset %s\n", id.c_str());
    return nullptr;
  }
  std::unique_ptr<std::ofstream> stream(
      new std::ofstream(tempPath, std::ios::out | std::ios::binary | std::ios::trunc));
  // The claimed empty file is removed so that it does not linger.
  if (!stream->is_open()) {
    QV_LOG(QV_LOG_ERROR, "Cannot open %s for asset %s\n", tempPath.c_str(), id.c_str());
    ::unlink(tempPath.c_str());
    return nullptr;
  }
  // Registered under the lock, so repair leaves the file alone. Commit or the destructor removes
  // the entry again.
  mImpl->pendingTemps.insert(tempPath);
  return std::unique_ptr<AssetWriter>(new AssetWriter(mImpl, id, tempPath, sizeBytes, std::move(stream)));
}

NR_ContentCache::AssetWriter::AssetWriter(std::weak_ptr<Impl> cache, const qvTypes::ID& id, std::string tempPath,
                                          long sizeBytes, std::unique_ptr<std::ofstream> stream)
    : mCache(std::move(cache)), mId(id), mTempPath(std::move(tempPath)), mSize(sizeBytes), mStream(std::move(stream)) {}

// An empty mTempPath means commit already ran. Otherwise the file is unlinked only if this
// writer's entry is still registered.
NR_ContentCache::AssetWriter::~AssetWriter() {
  if (mTempPath.empty()) return;
  mStream->close();
  // A closed cache has removed the file already, and a new cache of this
  // process may have given its name to another writer.
  std::shared_ptr<Impl> impl = mCache.lock();
  if (!impl) return;
  std::lock_guard<std::mutex> guard(impl->lock);
  if (impl->pendingTemps.erase(mTempPath) != 0) ::unlink(mTempPath.c_str());
}

// Returns false once the stream has failed; a zero-length write only reports the current state. A
// failure stays set, and commit checks the stream again.
bool NR_ContentCache::AssetWriter::write(const char* data, std::size_t size) {
  if (size > 0) mStream->write(data, static_cast<std::streamsize>(size));
  return !mStream->fail();
}

// Returns 0 once the asset is stored. Before the rename, any failure unlinks the temporary file
// through remover; after the rename, a failure unlinks the final file instead.
int NR_ContentCache::AssetWriter::commit(const std::string& mime) {
  const qvTypes::ID& id = mId;
  std::shared_ptr<Impl> impl = mCache.lock();
  if (mTempPath.empty() || !impl) {
    QV_LOG(QV_LOG_ERROR, "Asset %s was committed before or its content cache was closed\n", id.c_str());
    return 1;
  }
  std::lock_guard<std::mutex> guard(impl->lock);
  const std::string tempPath = mTempPath;
  // Cleared before any check, so a second commit or the destructor does nothing more, even when
  // this commit fails.
  mTempPath.clear();
  if (impl->pendingTemps.erase(tempPath) == 0) {
    QV_LOG(QV_LOG_ERROR, "Asset %s was committed before or its content cache was closed\n", id.c_str());
    return 1;
  }

  // From here on the temporary file goes unless it becomes the asset.
  struct TempRemover {
    std::string path;
    ~TempRemover() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } remover{tempPath};

  // Both the flush and the close are checked, because closing writes out any bytes still buffered.
  mStream->flush();
  bool written = !mStream->fail();
  mStream->close();
  written = written && !mStream->fail();
  if (!written) {
    QV_LOG(QV_LOG_ERROR, "Writing asset %s failed\n", id.c_str());
    return 1;
  }
  struct stat st;
  if (::stat(tempPath.c_str(), &st) != 0) {
    QV_LOG(QV_LOG_ERROR, "Asset %s vanished before it was committed\n", id.c_str());
    return 1;
  }
  long long size = static_cast<long long>(st.st_size);
  // Only an announced size is enforced. Example: 1000 bytes announced but 998 on disk means the
  // asset is discarded.
  if (mSize > 0 && size != mSize) {
    QV_LOG(QV_LOG_ERROR, "Asset %s has %lld bytes, %ld were announced; discarded\n", id.c_str(), size, mSize);
    return 1;
  }
  // The data reaches the disk before a row or the final name can point at it.
  if (!fsyncPath(tempPath, O_RDONLY)) {
    QV_LOG(QV_LOG_ERROR, "Cannot flush asset %s to disk: %s\n", id.c_str(), errnoText().c_str());
    return 1;
  }

  std::string file = assetFileName(id);
  std::string finalPath = impl->assetPath(file);
  if (!impl->mayWrite()) return 1;
  WriteScope tx(impl->db, impl->batchDepth > 0);
  if (!tx.active()) {
    impl->writeFailed();
    return 1;
  }
  {
    // Two long ids may hash to one name; refuse rather than mix them up.
    qvsql::Statement clash = impl->db.prepare("SELECT id FROM assets WHERE file = ?1 AND id <> ?2");
    // Only rows with another id count, so storing the same id again replaces its own row.
    clash.bind(1, file).bind(2, id);
    if (clash.next()) {
      QV_LOG(QV_LOG_ERROR, "Asset %s would share its file with asset %s; not stored\n", id.c_str(),
             clash.text(0).c_str());
      return 1;
    }
    if (clash.failed()) return 1;
  }
  qvsql::Statement upsert = impl->db.prepare(
      "INSERT INTO assets (id, mime, size, file, saved_at) VALUES (?1, ?2, ?3, ?4, ?5)"
      " ON CONFLICT (id) DO UPDATE SET mime = excluded.mime, size = excluded.size, file = excluded.file,"
      " saved_at = excluded.saved_at");
  upsert.bind(1, id).bind(2, mime).bind(3, size).bind(4, file).bind(5, static_cast<long long>(std::time(nullptr)));
  if (!impl->runWrite(upsert)) return 1;
  // The rename takes place after the row is written and inside the same transaction. It replaces
  // any older file of this id within the one directory.
  if (::rename(tempPath.c_str(), finalPath.c_str()) != 0) {
    QV_LOG(QV_LOG_ERROR, "Cannot move asset %s into place: %s\n", id.c_str(), errnoText().c_str());
    return 1;
  }
  // The temporary path no longer exists, so remover must not unlink it.
  remover.path.clear();
  // Records the stamp that repair and housekeeping compare with the file on disk.
  if (!qvcache::stampAsset(impl->db, id, finalPath)) {
    ::unlink(finalPath.c_str());
    impl->writeFailed();
    return 1;
  }
  // Makes the rename durable; the result is not checked.
  fsyncPath(impl->assetsDir, O_RDONLY | O_DIRECTORY);
  if (!tx.commit()) {
    // The row was not written: the file must not outlive it.
    ::unlink(finalPath.c_str());
    impl->writeFailed();
    return 1;
  }
  QV_LOG(QV_LOG_DEBUG, "Stored asset %s (%s, %lld bytes)\n", id.c_str(), mime.c_str(), size);
  return 0;
}

// Takes no lock; -1 means the space is unknown and is logged.
long NR_ContentCache::cacheRemaining() {
  long kb = mImpl->remainingKb();
  if (kb < 0)
    QV_LOG(QV_LOG_ERROR, "Cannot determine the free space under %s: %s\n", mImpl->home.c_str(), errnoText().c_str());
  return kb;
}

// Paths are built from the stored file column without checking the disk. A query failure yields a
// shorter list without any signal.
std::vector<NR_ContentCache::AssetInfo> NR_ContentCache::listAssets() {
  std::vector<AssetInfo> out;
  std::lock_guard<std::mutex> guard(mImpl->lock);
  qvsql::Statement stmt = mImpl->db.prepare("SELECT id, mime, size, file FROM assets ORDER BY id");
  while (stmt.next()) {
    AssetInfo info;
    info.id = stmt.text(0);
    info.mime = stmt.text(1);
    info.size = stmt.integer(2);
    info.path = mImpl->assetPath(stmt.text(3));
    out.push_back(info);
  }
  return out;
}

// Examples: "a/b" becomes "a%2Fb", and ".x" becomes "%2Ex". The empty id maps to "%", which no
// other id can produce, because an encoded "%" is always followed by two hex digits.
std::string NR_ContentCache::assetFileName(const qvTypes::ID& id) {
  // Percent-encoding of every byte but [A-Za-z0-9_-] and a "." that is not
  // the first: one id gives one name, and no name starts with "." (so none
  // is "." or "..", or looks like a temporary file).
  static const char kHex[] = "0123456789ABCDEF";
  if (id.empty()) return "%";
  std::string name;
  for (std::size_t i = 0; i < id.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                 (c == '.' && i > 0);
    if (plain) {
      name.push_back(static_cast<char>(c));
    } else {
      name.push_back('%');
      // The high nibble comes first, then the low one: '/' is 0x2F and becomes "%2F".
      name.push_back(kHex[c >> 4]);
      name.push_back(kHex[c & 0x0F]);
    }
  }
  // File names are limited to 255 bytes: a long id keeps a readable start
  // and gets a hash of the whole id ("~" never occurs in encoded text).
  constexpr std::size_t kMaxName = 200;
  constexpr std::size_t kKeep = 150;
  // A name longer than 200 bytes keeps its first 150 bytes plus "~", 16 hex digits of the id's
  // hash, "~" and the id's length.
  if (name.size() > kMaxName) {
    std::size_t cut = kKeep;
    // The cut must not split a "%XY" triple. If '%' is the last or the second-to-last kept byte,
    // the cut moves back to just before it.
    if (name[cut - 1] == '%') {
      cut -= 1;
    } else if (name[cut - 2] == '%') {
      cut -= 2;
    }
    char hash[32];
    std::snprintf(hash, sizeof hash, "~%016llx~%zu", static_cast<unsigned long long>(fnv1a64(id)), id.size());
    name = name.substr(0, cut) + hash;
  }
  return name;
}
