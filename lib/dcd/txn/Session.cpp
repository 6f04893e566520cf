/*
 * Keeps per-session string attributes and, in FileSession, stores the session id in a file whose
 * path comes from QUORVEL_SESSION_FILE or kDefaultPath. The base Session supplies the attribute
 * map and inert defaults for ids and validity, which FileSession overrides. Every read of the id
 * or validity reopens the file through readSessionFromFile, and every write or invalidation goes
 * through openForWriting, so both paths apply the same checks: no symlink, a regular file, owned
 * by the effective user. Invalidating a session empties that file, after which isValid reports
 * false until writeSessionId stores a new id.
 */
#include "txn/Session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/Log.h"
#include "platform/UniqueFd.h"

namespace txn {

// Attribute keys that Transaction reads when it fills in a request and judges a response.
// kSessionProtocolVersion is the protocol_ver value under which session errors invalidate the
// stored session.
const char* const kAttrSubscriberId = "subscriber-id";
const char* const kAttrGzipEnabled = "gzip-enabled";
const char* const kAttrMsisdnReported = "is-msisdn-reported";
const char* const kAttrPhoneModelId = "phone-model-id";
const char* const kAttrPhoneSoftwareVersion = "phone-software-version";
const char* const kAttrProtocolVer = "protocol_ver";
const char* const kAttrFallbackCode = "fallback_code";
const char* const kSessionProtocolVersion = "18344";

// --- Session --------------------------------------------------------------

Session::~Session() = default;

// Base default offers no transaction id, so Transaction leaves the request's transaction id as it
// was.
std::optional<std::string> Session::nextTransactionId() { return std::nullopt; }

// Base default offers no session id, and Transaction then sets none on the request.
std::optional<std::string> Session::getCurrentSessionId() { return std::nullopt; }

// A missing name yields an empty string, so callers cannot tell an absent attribute from one set
// to "".
std::string Session::getAttribute(const std::string& name) const {
  auto it = mAttributes.find(name);
  if (it == mAttributes.end()) {
    QV_LOG(QV_LOG_DEBUG, "Unable to find session attribute named %s", name.c_str());
    return std::string();
  }
  QV_LOG(QV_LOG_DEBUG, "Returning session attribute, %s, with value, %s", name.c_str(), it->second.c_str());
  return it->second;
}

void Session::setAttribute(const std::string& name, const std::string& value) {
  QV_LOG(QV_LOG_DEBUG, "Setting session-attribute, %s, to the value, %s", name.c_str(), value.c_str());
  mAttributes[name] = value;
}

// The base store never reports a valid session, and setValid below ignores its argument.
bool Session::isValid() { return false; }

void Session::setValid(bool) {}

// --- FileSession ----------------------------------------------------------

namespace {

// An unset or empty variable falls back to kDefaultPath.
std::string sessionPathFromEnvironment() {
  const char* path = std::getenv("QUORVEL_SESSION_FILE");
  return path != nullptr && path[0] != '\0' ? std::string(path) : std::string(FileSession::kDefaultPath);
}

// Whether an opened session file may be used: a regular file of our own.
// Logs the reason when not.
bool usableSessionFile(int fd, const std::string& path) {
  struct stat st;
  // fstat on the open descriptor examines exactly the file that was opened, not whatever the path
  // names by now.
  if (::fstat(fd, &st) != 0) {
    QV_LOG(QV_LOG_ERROR, "[18344]Could not examine the session file %s: %s", path.c_str(), std::strerror(errno));
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    QV_LOG(QV_LOG_ERROR, "[18344]The session file %s is not a regular file. Treating it as no session.", path.c_str());
    return false;
  }
  // The owner is compared with the effective uid, so a file owned by another account is rejected
  // even if it is readable.
  if (st.st_uid != ::geteuid()) {
    QV_LOG(QV_LOG_ERROR, "[18344]The session file %s belongs to another user. Treating it as no session.",
           path.c_str());
    return false;
  }
  return true;
}

// Shared by the read and write paths when open fails with ELOOP, which O_NOFOLLOW produces for a
// symlink in the last path component.
void logSymlink(const std::string& path) {
  QV_LOG(QV_LOG_ERROR, "[18344]The session file %s is a symbolic link. Treating it as no session.", path.c_str());
}

}  // namespace

FileSession::FileSession() : mPath(sessionPathFromEnvironment()) {}

FileSession::FileSession(std::string path) : mPath(std::move(path)) {}

std::optional<std::string> FileSession::nextTransactionId() {
  // Hands out the counter's current value as decimal text and then advances it, so consecutive
  // calls give consecutive numbers.
  mLastTransactionId = std::make_unique<std::string>(std::to_string(mTransactionCounter));
  ++mTransactionCounter;
  return *mLastTransactionId;
}

std::optional<std::string> FileSession::getCurrentSessionId() {
  // The extra byte holds the terminator that readSessionFromFile writes after up to
  // kMaxSessionIdLength bytes.
  char buf[kMaxSessionIdLength + 1];
  int count = readSessionFromFile(buf, kMaxSessionIdLength);
  if (count <= 0) {
    QV_LOG(QV_LOG_ERROR, "[18344]No session id in file, so getCurrentSessionId returned zero string");
    // On failure this returns an engaged but empty string rather than nullopt, so Transaction
    // still sets an empty session id on the request.
    mLastSessionId = std::make_unique<std::string>();
  } else {
    // The string is built from the NUL-terminated buffer, so a NUL byte inside the file cuts the
    // id short.
    mLastSessionId = std::make_unique<std::string>(buf);
  }
  return *mLastSessionId;
}

bool FileSession::isValid() {
  char buf[kMaxSessionIdLength + 1];
  // The session is valid when the file opened, passed the checks and held at least one byte.
  return readSessionFromFile(buf, kMaxSessionIdLength) > 0;
}

void FileSession::setValid(bool valid) {
  // Only invalidation is supported; a true argument is logged and ignored.
  if (valid) {
    QV_LOG(QV_LOG_ERROR, "[18344]setValid is only used to set false now");
    return;
  }
  // Opening for writing truncates the file, and that is the whole effect. The descriptor closes
  // when fd leaves scope.
  qvfd::UniqueFd fd(openForWriting());
  (void)fd;
}

void FileSession::writeSessionId(const std::string& id) {
  qvfd::UniqueFd fd(openForWriting());
  if (fd.get() < 0) return;
  const char* data = id.data();
  std::size_t left = id.size();
  // write may store fewer bytes than asked, so the loop advances past what was written. On EINTR
  // it retries the same chunk.
  while (left > 0) {
    ssize_t written = ::write(fd.get(), data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      QV_LOG(QV_LOG_ERROR, "[18344]Could not write the session id to %s: %s", mPath.c_str(), std::strerror(errno));
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  // The id is a credential: its value is never logged.
  QV_LOG(QV_LOG_ERROR, "[18344]Write the session id (%zu bytes) in file %s", id.size(), mPath.c_str());
}

// Returns the number of bytes read into buf, at most capacity, or -1 when the file is missing,
// unusable, unreadable or empty. buf must hold capacity + 1 bytes for the terminator.
int FileSession::readSessionFromFile(char* buf, std::size_t capacity) {
  if (buf == nullptr) {
    QV_LOG(QV_LOG_ERROR, "[18344]Pass a NULL buf to readSessionFromFile");
    return -1;
  }
  // O_NONBLOCK keeps the open from blocking on a FIFO before usableSessionFile can reject it, and
  // O_NOFOLLOW refuses a symlink.
  qvfd::UniqueFd fd(::open(mPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ELOOP) {
      logSymlink(mPath);
    } else {
      QV_LOG(QV_LOG_ERROR, "[18344]Could not find the session file %s", mPath.c_str());
    }
    return -1;
  }
  if (!usableSessionFile(fd.get(), mPath)) return -1;
  std::size_t total = 0;
  // Reading stops at end of file or once capacity bytes are in. Any further content is left
  // unread.
  while (total < capacity) {
    ssize_t got = ::read(fd.get(), buf + total, capacity - total);
    if (got < 0) {
      if (errno == EINTR) continue;
      QV_LOG(QV_LOG_ERROR, "[18344]Could not read the session file %s: %s", mPath.c_str(), std::strerror(errno));
      return -1;
    }
    if (got == 0) break;
    total += static_cast<std::size_t>(got);
  }
  // An emptied file is how an invalidated session looks, so it counts as no session.
  if (total == 0) {
    QV_LOG(QV_LOG_ERROR, "[18344]No content in the session file %s", mPath.c_str());
    return -1;
  }
  buf[total] = '\0';
  return static_cast<int>(total);
}

// Returns an owned descriptor to an emptied 0600 session file, or -1 after logging why not.
int FileSession::openForWriting() {
  qvfd::UniqueFd fd(::open(mPath.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (fd.get() < 0) {
    if (errno == ELOOP) {
      logSymlink(mPath);
    } else {
      QV_LOG(QV_LOG_ERROR, "[18344]Could not open the session file %s for writing", mPath.c_str());
    }
    return -1;
  }
  // Truncate only once the file is known to be ours.
  if (!usableSessionFile(fd.get(), mPath)) return -1;
  // fchmod also resets an existing file to 0600, since the mode given to O_CREAT only applies when
  // the file is created.
  if (::ftruncate(fd.get(), 0) != 0 || ::fchmod(fd.get(), 0600) != 0) {
    QV_LOG(QV_LOG_ERROR, "[18344]Could not empty the session file %s: %s", mPath.c_str(), std::strerror(errno));
    return -1;
  }
  // release hands the descriptor to the caller so this UniqueFd does not close it. On the failure
  // returns above, fd closes it here.
  return fd.release();
}

}  // namespace txn
