/*
 * Answers requests from local files instead of a server. send routes on the request headers. A
 * data request with an X-FL-Request-Id list gets a multipart body built from the named files. A
 * data request without that header gets the file named by the last URL segment. Anything else is
 * parsed as a DCD XML request, and its type picks the file. Every file read goes through
 * readRegularFile, which bounds the size and refuses files that are not regular, and setResponse
 * stores the bytes, their length and status 200.
 */
#include "transport/DcdFileTransport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/Log.h"
#include "platform/Types.h"
#include "platform/UniqueFd.h"
#include "syntax/XmlSyntax.h"
#include "txn/Primitives.h"

namespace {

// MISSING when open fails; UNUSABLE when the file opened but was refused or could not be read.
enum class FileRead { OK, MISSING, UNUSABLE };

// The whole content of a regular file of at most maxBytes. A FIFO, a device
// or a directory is never read (opening does not block on a FIFO).
FileRead readRegularFile(const std::string& name, long maxBytes, std::string& bytes) {
  bytes.clear();
  // O_NONBLOCK keeps open from waiting on a FIFO, O_CLOEXEC keeps the descriptor out of child
  // processes, and O_NOCTTY stops a terminal from becoming the controlling one.
  qvfd::UniqueFd fd(::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return FileRead::MISSING;
  struct stat info;
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    QV_LOG(QV_LOG_ERROR, "The file %s is not a regular file; it is not served.", name.c_str());
    return FileRead::UNUSABLE;
  }
  // Checked before reading and again in the loop, because the file can grow between fstat and the
  // reads.
  if (info.st_size > maxBytes) {
    QV_LOG(QV_LOG_ERROR, "The file %s has %lld bytes, more than the %ld bytes served.", name.c_str(),
           static_cast<long long>(info.st_size), maxBytes);
    return FileRead::UNUSABLE;
  }
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    // A read interrupted by a signal is retried.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      QV_LOG(QV_LOG_ERROR, "Unable to read the file %s: %s", name.c_str(), std::strerror(errno));
      return FileRead::UNUSABLE;
    }
    if (got == 0) break;
    // With maxBytes 100, 90 bytes already read and got 20, the total of 110 fails the read.
    if (bytes.size() + static_cast<std::size_t>(got) > static_cast<std::size_t>(maxBytes)) {
      QV_LOG(QV_LOG_ERROR, "The file %s grew beyond the %ld bytes served.", name.c_str(), maxBytes);
      return FileRead::UNUSABLE;
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return FileRead::OK;
}

}  // namespace

// Extensions are matched exactly as written here, so "photo.JPG" gets the default type.
DcdFileTransport::DcdFileTransport()
    : mMimeTypes{{"jpg", "image/jpg"}, {"gif", "image/gif"},  {"svg", "image/svg+xml"},
                 {"txt", "text/plain"}, {"xml", "text/xml"},  {"css", "text/css"},
                 {"xhtml", "application/xhtml+xml"}} {}

void DcdFileTransport::setHeaders(HeaderMap& headers, const txn::Request& request, const txn::Session&) {
  setRequestKindHeaders(headers, request);
}

bool DcdFileTransport::cancel() { return true; }

int DcdFileTransport::send() {
  clearResponse();
  const auto type = mRequestHeaders.find("X-FL-RequestType");
  // Only the exact header value "data" takes the asset path; every other request is treated as DCD
  // XML.
  if (type != mRequestHeaders.end() && type->second == "data") {
    const auto ids = mRequestHeaders.find("X-FL-Request-Id");
    return ids != mRequestHeaders.end() ? sendMultipart(ids->second) : sendByUrl();
  }
  return sendDcd();
}

int DcdFileTransport::sendDcd() {
  const auto contentType = mRequestHeaders.find("Content-Type");
  if (contentType == mRequestHeaders.end()) {
    QV_LOG(QV_LOG_ERROR, "Not sending. No Content-Type header specified.");
    return SEND_FAILURE;
  }
  if (contentType->second != txn::kDcdMimeType) {
    QV_LOG(QV_LOG_ERROR, "Encountered an unsupported content-type.");
    return SEND_FAILURE;
  }
  if (!mBody || mBodyLength <= 0) {
    QV_LOG(QV_LOG_ERROR, "No request body. Ignoring.");
    return SEND_FAILURE;
  }
  dcd::XmlSyntax syntax;
  // The request body is parsed by the same reader used for server answers, with the encoding fixed
  // to UTF-8. A parse failure has already been logged.
  std::unique_ptr<txn::Primitive> request = syntax.marshall(dcd::SyntaxHeaders(), mBody.get(), mBodyLength, "UTF-8");
  if (!request) return SEND_FAILURE;
  const std::string type = request->getType();
  if (type == "ContentUpdateRequest") {
    return sendContentUpdate(static_cast<const txn::ContentUpdateRequest&>(*request));
  }
  if (type == "GetRequest") return respondWithFile("get-response.xml") ? SEND_SUCCESS : SEND_FAILURE;
  QV_LOG(QV_LOG_ERROR, "There is no file answer to a %s.", type.c_str());
  return SEND_FAILURE;
}

int DcdFileTransport::sendContentUpdate(const txn::ContentUpdateRequest& request) {
  const txn::Application* application = request.getApplication();
  const std::string* anchor = application != nullptr ? application->getSyncAnchor() : nullptr;
  if (anchor == nullptr) {
    QV_LOG(QV_LOG_ERROR, "Unable to obtain the sync-anchor for this content-update-request.");
    return SEND_FAILURE;
  }
  // The sync anchor is used as the file name as it stands, and an empty anchor selects
  // content-update-response.xml. The fallback default.xml is tried when the first file is missing,
  // unusable or empty.
  const std::string name = anchor->empty() ? "content-update-response.xml" : *anchor;
  QV_LOG(QV_LOG_DEBUG, "Attempting to send the file with name, %s", name.c_str());
  if (respondWithFile(name)) return SEND_SUCCESS;
  const char* fallback = "default.xml";
  QV_LOG(QV_LOG_ERROR, "Unable to send the file. Sending the file, %s, instead.", fallback);
  if (respondWithFile(fallback)) return SEND_SUCCESS;
  QV_LOG(QV_LOG_ERROR, "Unable to send the file, %s. Aborting. Unable to handle this error.", fallback);
  return SEND_FAILURE;
}

int DcdFileTransport::sendByUrl() {
  const std::size_t slash = mUrl.rfind('/');
  if (slash == std::string::npos) {
    QV_LOG(QV_LOG_ERROR, "Could not extract the filename from the url %s", mUrl.c_str());
    return SEND_FAILURE;
  }
  const std::string name = mUrl.substr(slash + 1);
  QV_LOG(QV_LOG_DEBUG, "From the url %s, extracted the filename %s", mUrl.c_str(), name.c_str());
  if (!respondWithFile(name)) return SEND_FAILURE;
  // The Content-Type header is set only after the file has been read.
  mResponseHeaders["Content-Type"] = mimeType(name);
  return SEND_SUCCESS;
}

int DcdFileTransport::sendMultipart(const std::string& idList) {
  std::vector<std::string> ids;
  // Empty entries are dropped, so "a.gif,,b.txt" gives two ids.
  for (const std::string& id : MString::splitAll(idList, ',')) {
    if (!id.empty()) ids.push_back(id);
  }
  if (ids.empty()) {
    QV_LOG(QV_LOG_ERROR, "Encountered a data request that did not specify any ids.");
    return SEND_FAILURE;
  }
  const std::string boundary = kBoundary;
  const std::string type = "multipart/mixed; boundary=\"" + boundary + "\"";
  std::string body = "Content-Type: " + type + "\r\n\r\n";
  // A missing or unusable asset is skipped rather than failing the answer. If every asset is
  // skipped, the answer holds only the closing boundary and is still a success.
  for (const std::string& id : ids) {
    std::string bytes;
    if (readRegularFile(id, kMaxFileBytes, bytes) != FileRead::OK) {
      QV_LOG(QV_LOG_ERROR, "Could not find data file named %s. Skipping this asset.", id.c_str());
      continue;
    }
    const std::string mime = mimeType(id);
    // Before an asset is appended, the body plus the file's bytes, its type and its id are
    // compared against kMaxFileBytes.
    if (body.size() + bytes.size() + mime.size() + id.size() > static_cast<std::size_t>(kMaxFileBytes)) {
      QV_LOG(QV_LOG_ERROR, "The multipart answer would exceed %ld bytes; leaving out the asset %s.", kMaxFileBytes,
             id.c_str());
      continue;
    }
    body += "--" + boundary + "\r\nContent-Type: " + mime + "\r\nContent-Id: " + id + "\r\n\r\n";
    body += bytes;
    body += "\r\n";
  }
  // The closing boundary carries the trailing "--".
  body += "--" + boundary + "--\r\n";
  QV_LOG(QV_LOG_DEBUG, "Sending this multipart: \n%s", qvlog::payload(body).c_str());
  setResponse(body);
  mResponseHeaders["Content-Type"] = type;
  return SEND_SUCCESS;
}

bool DcdFileTransport::respondWithFile(const std::string& name) {
  std::string bytes;
  const FileRead read = readRegularFile(name, kMaxFileBytes, bytes);
  if (read == FileRead::MISSING) {
    QV_LOG(QV_LOG_ERROR, "Unable to open the file named, %s", name.c_str());
    QV_LOG(QV_LOG_ERROR, "While responding to a request, was unable to find the file, %s", name.c_str());
    return false;
  }
  if (read != FileRead::OK) return false;
  QV_LOG(QV_LOG_DEBUG, "Responding to a request with the contents of the file with name, %s", name.c_str());
  // An empty file counts as no answer, so sendContentUpdate moves on to its fallback.
  if (bytes.empty()) {
    QV_LOG(QV_LOG_ERROR, "Obtained an empty file. Aborting.");
    return false;
  }
  setResponse(bytes);
  QV_LOG(QV_LOG_DEBUG, "Finished copying file.");
  return true;
}

void DcdFileTransport::setResponse(const std::string& bytes) {
  // One extra byte holds a terminating NUL, so the body can also be read as a C string.
  // mResponseLength does not count that byte.
  std::unique_ptr<char[]> copy(new char[bytes.size() + 1]);
  std::memcpy(copy.get(), bytes.data(), bytes.size());
  copy[bytes.size()] = '\0';
  mResponseBody = std::move(copy);
  mResponseLength = static_cast<int32_t>(bytes.size());
  mStatusCode = 200;
}

std::string DcdFileTransport::mimeType(const std::string& fileName) const {
  // The extension is the text after the last dot: "a.tar.gz" gives "gz", and a name with no dot
  // gets the default type.
  const std::size_t dot = fileName.rfind('.');
  if (dot == std::string::npos) {
    QV_LOG(QV_LOG_ERROR, "Unable to split the filename, %s. Returning the default content-type.", fileName.c_str());
    return kDefaultMimeType;
  }
  const std::string extension = fileName.substr(dot + 1);
  const auto known = mMimeTypes.find(extension);
  if (known == mMimeTypes.end()) {
    QV_LOG(QV_LOG_ERROR, "Unable to find a MIME type associated with the extension, %s. Returning default type.",
           extension.c_str());
    return kDefaultMimeType;
  }
  return known->second;
}
