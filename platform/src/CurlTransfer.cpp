/*
 * Runs one HTTP/1.1 request at a time through libcurl's multi interface, so the caller can push
 * the body and pull the response in pieces. The calls go in order: Transfer::create makes the
 * multi handle; start builds a fresh easy handle and returns once the connection is ready; for a
 * POST, sendBody and then endBody feed the upload through onRead; waitForHeaders collects the
 * final header block through onHeader; read pulls the body that onWrite buffers. Every wait goes
 * through Impl::drive, which polls until a condition holds, the transfer ends, interrupt is called
 * or no data moved for the stall limit. The free functions check URLs, resolve references and
 * compute origins.
 */
#include "CurlTransfer.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "platform/Hivra.h"
#include "platform/Log.h"

namespace qvcurl {

namespace {

using Clock = std::chrono::steady_clock;

// These deleters let unique_ptr free each curl object with curl's own cleanup function.
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlStringDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// The longest single wait; a wake-up (interrupt) ends it earlier.
constexpr long kMaxPollMillis = 1000;

// curl_global_init runs only once per process, and its result is kept. A failed initialisation is
// never retried: every later caller gets the same error text.
std::once_flag gInitOnce;
CURLcode gInitResult = CURLE_FAILED_INIT;

bool globalInit(std::string& error) {
  std::call_once(gInitOnce, [] { gInitResult = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (gInitResult != CURLE_OK) {
    error = std::string("libcurl initialisation failed: ") + curl_easy_strerror(gInitResult);
    return false;
  }
  return true;
}

// HTTP field names are case-insensitive, so a caller's "accept" still counts as Accept.
bool sameName(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// Reaching the end of the file sets only eofbit and failbit, so success is judged by badbit alone.
bool readWholeFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

// Holds the state of one Transfer. The callbacks get a pointer to it as their user data.
// resetAttempt clears the per-request part, and the handles and interrupted survive it.
struct Transfer::Impl {
  std::unique_ptr<CURLM, MultiDeleter> multi;
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::unique_ptr<curl_slist, SlistDeleter> headerList;
  // This is true only while easy is added to multi. The handle must be removed before either
  // handle is freed.
  bool attached = false;
  // This flag is atomic because interrupt may be called from another thread. Nothing clears it, so
  // once it is set every later start and drive returns ERR_OPERATION_ABORTED.
  std::atomic<bool> interrupted{false};
  // curl writes its detailed message here through CURLOPT_ERRORBUFFER, and failure prefers it to
  // the generic text.
  char errorBuffer[CURL_ERROR_SIZE] = {};

  // State of the current attempt.
  bool prereq = false;
  // This is true between a status line and the blank line that closes its block.
  bool inHeaderBlock = false;
  // This is set once the final (non-1xx) header block is complete. Header callbacks after that are
  // trailers of a chunked body.
  bool headersDone = false;
  // This is set when onHeader returned 0 over a limit. curl then fails with CURLE_WRITE_ERROR,
  // which failure turns into ERR_INVALID_RESPONSE.
  bool headerFlood = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  // The status stays -1 until the final header block has been read.
  int status = -1;
  // These are the header lines of the current block, without the status line and the line endings.
  std::vector<std::string> lines;
  std::size_t headerBytes = 0;

  // rx holds the body bytes received and rxPos marks the first unread one, so rx.size() - rxPos
  // bytes wait for read.
  std::string rx;
  std::size_t rxPos = 0;
  bool recvPaused = false;

  // This is the caller's buffer, valid only during sendBody, which sets it back to null before
  // returning.
  const char* tx = nullptr;
  std::size_t txLength = 0;
  std::size_t txPos = 0;
  bool txEnded = false;
  bool sendPaused = false;

  // The callbacks update this whenever bytes move, and drive measures the stall time from it.
  Clock::time_point lastActivity;

  // The easy handle is removed from the multi handle before either one is cleaned up.
  ~Impl() {
    detach();
    easy.reset();
    multi.reset();
  }

  std::size_t available() const { return rx.size() - rxPos; }

  void detach() {
    if (attached) {
      curl_multi_remove_handle(multi.get(), easy.get());
      attached = false;
    }
  }

  // Clears everything that one request leaves behind, so a Transfer can carry requests one after
  // another.
  void resetAttempt() {
    prereq = inHeaderBlock = headersDone = headerFlood = done = false;
    result = CURLE_OK;
    status = -1;
    lines.clear();
    headerBytes = 0;
    rx.clear();
    rxPos = 0;
    recvPaused = false;
    tx = nullptr;
    txLength = txPos = 0;
    txEnded = false;
    sendPaused = false;
    errorBuffer[0] = '\0';
  }

  // curl_easy_pause takes the full mask of directions that stay paused. The mask is therefore
  // rebuilt from both flags, and clearing one flag first resumes that direction only.
  void applyPause() {
    int mask = (recvPaused ? CURLPAUSE_RECV : 0) | (sendPaused ? CURLPAUSE_SEND : 0);
    CURLcode rc = curl_easy_pause(easy.get(), mask);
    if (rc != CURLE_OK) QV_LOG(QV_LOG_ERROR, "Resuming the HTTP transfer failed: %s\n", curl_easy_strerror(rc));
  }

  Outcome failure(CURLcode rc) const;
  template <typename Pred>
  Outcome drive(Pred pred, long stallMs);
};

namespace {

using Impl = Transfer::Impl;

// curl calls this for each header line, including the status line and the blank line ending a
// block. The status line opens a block, and the blank line closes it. Example: "100 Continue",
// blank, "200 OK", two headers, blank: the first block ends with code 100 and is discarded, and
// the second leaves status 200 and two lines.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  Impl* t = static_cast<Impl*>(user);
  size_t n = size * count;
  t->lastActivity = Clock::now();
  // Trailers of a chunked body come here too; they are not response headers.
  if (t->headersDone) return n;
  t->headerBytes += n;
  // Returning a count other than n makes curl abort the transfer with CURLE_WRITE_ERROR.
  if (t->headerBytes > Transfer::kMaxHeaderBytes) {
    t->headerFlood = true;
    return 0;
  }
  std::string line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (!t->inHeaderBlock) {  // the status line of a response
    t->inHeaderBlock = true;
    t->lines.clear();
    return n;
  }
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(t->easy.get(), CURLINFO_RESPONSE_CODE, &code);
    t->inHeaderBlock = false;
    if (code >= 100 && code < 200) {
      t->lines.clear();  // an interim answer; the final one follows
    } else {
      t->status = static_cast<int>(code);
      t->headersDone = true;
    }
    return n;
  }
  if (t->lines.size() >= Transfer::kMaxHeaderLines) {
    t->headerFlood = true;
    return 0;
  }
  t->lines.push_back(std::move(line));
  return n;
}

// Buffers body bytes until read takes them. When kReceiveWindow bytes are already unread, it
// pauses instead. Before appending, it drops the consumed prefix, either all of rx when everything
// was read or the part before rxPos once that reaches the window. This keeps rx bounded while read
// copies out small pieces.
size_t onWrite(char* data, size_t size, size_t count, void* user) {
  Impl* t = static_cast<Impl*>(user);
  size_t n = size * count;
  if (t->available() >= Transfer::kReceiveWindow) {
    t->recvPaused = true;  // curl keeps this piece and offers it again on resume
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->rxPos == t->rx.size()) {
    t->rx.clear();
    t->rxPos = 0;
  } else if (t->rxPos >= Transfer::kReceiveWindow) {
    t->rx.erase(0, t->rxPos);
    t->rxPos = 0;
  }
  t->rx.append(data, n);
  t->lastActivity = Clock::now();
  return n;
}

// Hands curl bytes from the buffer given to sendBody. When that buffer is used up, it returns 0
// (the end of the upload) if endBody was called, and otherwise pauses sending until the next
// sendBody or endBody.
size_t onRead(char* buffer, size_t size, size_t count, void* user) {
  Impl* t = static_cast<Impl*>(user);
  size_t room = size * count;
  if (t->tx != nullptr && t->txPos < t->txLength) {
    size_t n = std::min(room, t->txLength - t->txPos);
    std::memcpy(buffer, t->tx + t->txPos, n);
    t->txPos += n;
    t->lastActivity = Clock::now();
    return n;
  }
  if (t->txEnded) return 0;
  t->sendPaused = true;  // the next piece has not been given yet
  return CURL_READFUNC_PAUSE;
}

// curl calls this after the connection is set up and before the request is sent. start waits for
// this flag, and failure uses it to tell connect-time errors from later ones.
int onPrereq(void* user, char*, char*, int, int) {
  static_cast<Impl*>(user)->prereq = true;
  return CURL_PREREQFUNC_OK;
}

}  // namespace

// Maps a curl code to a Hivra error, with curl's detailed message when it left one.
Outcome Transfer::Impl::failure(CURLcode rc) const {
  std::string detail = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(rc);
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
      // After connecting this is an answer in no HTTP/1.x form.
      return {prereq ? Hivra::ERR_INVALID_RESPONSE : Hivra::ERR_UNSUPPORTED_SCHEME, detail};
    case CURLE_URL_MALFORMAT:
      return {Hivra::ERR_INVALID_ARGUMENT, detail};
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      return {Hivra::ERR_HOST_NOT_FOUND, detail};
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
      return {Hivra::ERR_CONNECT, detail};
    case CURLE_OPERATION_TIMEDOUT:
      return {Hivra::ERR_TIMEOUT, detail};
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CRL_BADFILE:
      return {Hivra::ERR_CERTIFICATE, detail};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_USE_SSL_FAILED:
      return {Hivra::ERR_TLS, detail};
    case CURLE_SEND_ERROR:
    case CURLE_READ_ERROR:
      return {Hivra::ERR_SEND, detail};
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      return {Hivra::ERR_RECEIVE, detail};
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return {Hivra::ERR_INVALID_RESPONSE, detail};
    case CURLE_BAD_CONTENT_ENCODING:
      return {Hivra::ERR_CONTENT_DECODING, detail};
    case CURLE_WRITE_ERROR:
      // onHeader's limits are the one source of a write error that has a better text than curl's.
      if (headerFlood) {
        return {Hivra::ERR_INVALID_RESPONSE, "the response header block is over " +
                                                 std::to_string(kMaxHeaderBytes) + " bytes or " +
                                                 std::to_string(kMaxHeaderLines) + " lines"};
      }
      return {Hivra::ERR_INTERNAL, detail};
    case CURLE_OUT_OF_MEMORY:
    case CURLE_FAILED_INIT:
      return {Hivra::ERR_INTERNAL, detail};
    // Any other code is a connect error before the connection was made and a receive error after
    // it.
    default:
      return {prereq ? Hivra::ERR_RECEIVE : Hivra::ERR_CONNECT, detail};
  }
}

// Each round checks for an interrupt, lets curl work, and records the result when the transfer is
// done. It tests the condition before the end, so data or headers that arrive in the same round as
// the end still count as success. Otherwise it sleeps. A stallMs below 0 means no stall limit.
template <typename Pred>
Outcome Transfer::Impl::drive(Pred pred, long stallMs) {
  lastActivity = Clock::now();
  for (;;) {
    if (interrupted.load()) return {Hivra::ERR_OPERATION_ABORTED, "the transaction was aborted"};
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) return {Hivra::ERR_INTERNAL, curl_multi_strerror(mc)};
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE) {
        done = true;
        result = msg->data.result;
      }
    }
    if (pred()) return {};
    if (done) return result == CURLE_OK ? Outcome{} : failure(result);

    long wait = -1;
    curl_multi_timeout(multi.get(), &wait);
    // A value of -1 means curl set no time-out. Either way, a single wait lasts at most
    // kMaxPollMillis.
    if (wait < 0 || wait > kMaxPollMillis) wait = kMaxPollMillis;
    if (stallMs >= 0) {
      long idle = static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastActivity).count());
      if (idle >= stallMs) {
        return {Hivra::ERR_TIMEOUT, "no data moved for " + std::to_string(stallMs) + " ms"};
      }
      // Example: with stallMs 5000, idle 4200 and a curl time-out of 1000, the wait is min(1000,
      // 800) = 800 ms.
      wait = std::min(wait, stallMs - idle);
    }
    // No extra descriptors are polled. curl_multi_wakeup, called from interrupt, ends this wait
    // early.
    mc = curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait), nullptr);
    if (mc != CURLM_OK) return {Hivra::ERR_INTERNAL, curl_multi_strerror(mc)};
  }
}

Transfer::Transfer(std::unique_ptr<Impl> impl) : mImpl(std::move(impl)) {}

Transfer::~Transfer() = default;

std::unique_ptr<Transfer> Transfer::create(std::string& error) {
  if (!globalInit(error)) return nullptr;
  std::unique_ptr<Impl> impl(new Impl);
  impl->multi.reset(curl_multi_init());
  if (!impl->multi) {
    error = "libcurl could not create a multi handle";
    return nullptr;
  }
  return std::unique_ptr<Transfer>(new Transfer(std::move(impl)));
}

// Any earlier easy handle is detached and freed, and the state is reset, before a new one is
// built.
Outcome Transfer::start(const Request& request) {
  Impl& t = *mImpl;
  if (t.interrupted.load()) return {Hivra::ERR_OPERATION_ABORTED, "the transaction was aborted"};
  t.detach();
  t.easy.reset();
  t.headerList.reset();
  t.resetAttempt();
  t.easy.reset(curl_easy_init());
  if (!t.easy) return {Hivra::ERR_INTERNAL, "libcurl could not create a transfer"};
  CURL* e = t.easy.get();

  // The request carries the caller's headers and, from the stack, only Host
  // and body framing: curl's own Accept, Expect (which would stall a POST
  // for a second), form Content-Type, Accept-Encoding and Proxy-Connection
  // are removed unless the caller gives them.
  std::vector<std::string> lines;
  for (const auto& field : request.headers) {
    // For curl, "Name;" sends a header with an empty value, while "Name:" removes a header curl
    // would add.
    lines.push_back(field.second.empty() ? field.first + ";" : field.first + ": " + field.second);
  }
  // Each of these headers that the caller did not give is suppressed with an empty "Name:" line.
  for (const char* internal : {"Accept", "Expect", "Content-Type", "Accept-Encoding", "Proxy-Connection"}) {
    bool given = std::any_of(request.headers.begin(), request.headers.end(),
                             [internal](const auto& field) { return sameName(field.first, internal); });
    if (!given) lines.push_back(std::string(internal) + ":");
  }
  for (const std::string& line : lines) {
    // The list grows in place: the grown list takes the old one over.
    curl_slist* old = t.headerList.release();
    curl_slist* grown = curl_slist_append(old, line.c_str());
    if (grown == nullptr) {
      t.headerList.reset(old);
      return {Hivra::ERR_INTERNAL, "out of memory building the request headers"};
    }
    t.headerList.reset(grown);
  }

  CURLcode rc = CURLE_OK;
// Once an option fails, the later ones are skipped, and rc keeps the first error for the check
// after #undef.
#define QV_SETOPT(option, value) \
  if (rc == CURLE_OK) rc = curl_easy_setopt(e, option, value)
  QV_SETOPT(CURLOPT_ERRORBUFFER, t.errorBuffer);
  // NOSIGNAL keeps curl from using signals, which a threaded program needs.
  QV_SETOPT(CURLOPT_NOSIGNAL, 1L);
  QV_SETOPT(CURLOPT_URL, request.url.c_str());
  QV_SETOPT(CURLOPT_PROTOCOLS_STR, "http,https");
  QV_SETOPT(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are not followed, so the caller sees the 3xx answer itself.
  QV_SETOPT(CURLOPT_FOLLOWLOCATION, 0L);
  QV_SETOPT(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  QV_SETOPT(CURLOPT_HTTPHEADER, t.headerList.get());
  QV_SETOPT(CURLOPT_CONNECTTIMEOUT_MS, request.connectTimeoutMs);
  // At 64 KiB, this buffer size bounds the size of each piece onWrite receives.
  QV_SETOPT(CURLOPT_BUFFERSIZE, 64L * 1024);
  QV_SETOPT(CURLOPT_SSL_VERIFYPEER, 1L);
  QV_SETOPT(CURLOPT_SSL_VERIFYHOST, 2L);
  // An empty proxy switches off the proxy environment variables too; an
  // empty no-proxy list keeps NO_PROXY from bypassing a configured proxy.
  std::string proxy;
  if (!request.proxyHost.empty()) {
    bool bareV6 = request.proxyHost.find(':') != std::string::npos && request.proxyHost[0] != '[';
    proxy = "http://" + (bareV6 ? "[" + request.proxyHost + "]" : request.proxyHost) + ":" +
            std::to_string(request.proxyPort);
  }
  QV_SETOPT(CURLOPT_PROXY, proxy.c_str());
  QV_SETOPT(CURLOPT_NOPROXY, "");
  QV_SETOPT(CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
  QV_SETOPT(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // An empty string offers every encoding curl supports and decodes the body. Otherwise no
  // Accept-Encoding is sent and the body passes through raw.
  if (request.decodeContent) {
    QV_SETOPT(CURLOPT_ACCEPT_ENCODING, "");
  } else {
    QV_SETOPT(CURLOPT_ACCEPT_ENCODING, static_cast<const char*>(nullptr));
    QV_SETOPT(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
  if (!request.extraCaFile.empty()) {
    // The extra file adds to the system store, it does not replace it.
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    // When curl was built with a CA directory, the extra file goes in CAINFO and the directory
    // stays, so both are used. Otherwise the system bundle, if readable, is joined with the extra
    // file into a blob. CURL_BLOB_COPY makes curl copy it, so bundle may go out of scope.
    if (info->capath != nullptr) {
      QV_SETOPT(CURLOPT_CAINFO, request.extraCaFile.c_str());
      QV_SETOPT(CURLOPT_CAPATH, info->capath);
    } else {
      std::string system, extra;
      if (info->cainfo != nullptr && !readWholeFile(info->cainfo, system)) system.clear();
      if (!readWholeFile(request.extraCaFile, extra)) {
        return {Hivra::ERR_CERTIFICATE, "cannot read the CA file " + request.extraCaFile};
      }
      std::string bundle = system + "\n" + extra;
      curl_blob blob{&bundle[0], bundle.size(), CURL_BLOB_COPY};
      QV_SETOPT(CURLOPT_CAINFO_BLOB, &blob);
    }
  }
  QV_SETOPT(CURLOPT_HEADERFUNCTION, &onHeader);
  QV_SETOPT(CURLOPT_HEADERDATA, &t);
  QV_SETOPT(CURLOPT_WRITEFUNCTION, &onWrite);
  QV_SETOPT(CURLOPT_WRITEDATA, &t);
  QV_SETOPT(CURLOPT_PREREQFUNCTION, &onPrereq);
  QV_SETOPT(CURLOPT_PREREQDATA, &t);
  // POST reads its body through onRead. With no uploadSize (below 0), HTTP/1.1 sends it chunked.
  // Any method other than POST and HEAD is sent as GET.
  if (request.method == "POST") {
    QV_SETOPT(CURLOPT_POST, 1L);
    QV_SETOPT(CURLOPT_READFUNCTION, &onRead);
    QV_SETOPT(CURLOPT_READDATA, &t);
    if (request.uploadSize >= 0) {
      QV_SETOPT(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.uploadSize));
    }
  } else if (request.method == "HEAD") {
    QV_SETOPT(CURLOPT_NOBODY, 1L);
  } else {
    QV_SETOPT(CURLOPT_HTTPGET, 1L);
  }
#undef QV_SETOPT
  if (rc != CURLE_OK) return {Hivra::ERR_INTERNAL, curl_easy_strerror(rc)};

  CURLMcode mc = curl_multi_add_handle(t.multi.get(), e);
  if (mc != CURLM_OK) return {Hivra::ERR_INTERNAL, curl_multi_strerror(mc)};
  // attached is set only after a successful add, so detach never removes a handle that was never
  // added.
  t.attached = true;

  // The connection time-out is curl's; no stall limit while connecting.
  Outcome outcome = t.drive([&t] { return t.prereq; }, -1);
  // A transfer that finished without error but never connected is still reported as a connect
  // failure.
  if (outcome.ok() && !t.prereq) return {Hivra::ERR_CONNECT, "the transfer ended before it was connected"};
  return outcome;
}

// Drives until curl has taken every byte or the response headers have arrived. After the return,
// the buffer is forgotten and onRead pauses again.
Outcome Transfer::sendBody(const char* data, std::size_t length, long stallMs) {
  Impl& t = *mImpl;
  t.tx = data;
  t.txLength = length;
  t.txPos = 0;
  if (t.sendPaused) {
    t.sendPaused = false;
    t.applyPause();
  }
  // A server may answer before it has read the whole body.
  Outcome outcome = t.drive([&t] { return t.txPos >= t.txLength || t.headersDone; }, stallMs);
  t.tx = nullptr;
  t.txLength = t.txPos = 0;
  return outcome;
}

// This only unblocks onRead so it can return 0; the next waitForHeaders drives the ending.
void Transfer::endBody() {
  Impl& t = *mImpl;
  t.txEnded = true;
  if (t.sendPaused) {
    t.sendPaused = false;
    t.applyPause();
  }
}

Outcome Transfer::waitForHeaders(long stallMs) {
  Impl& t = *mImpl;
  if (t.headersDone) return {};
  Outcome outcome = t.drive([&t] { return t.headersDone; }, stallMs);
  if (!outcome.ok()) return outcome;
  // The condition failed while the outcome was fine, so the transfer ended before the final header
  // block.
  if (!t.headersDone) return {Hivra::ERR_RECEIVE, "the connection closed inside the response headers"};
  return {};
}

int Transfer::statusCode() const { return mImpl->status; }

const std::vector<std::string>& Transfer::headerLines() const { return mImpl->lines; }

// Returns -1 before start and when curl does not know the length.
long long Transfer::contentLength() const {
  curl_off_t length = -1;
  if (!mImpl->easy || curl_easy_getinfo(mImpl->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) {
    return -1;
  }
  return static_cast<long long>(length);
}

// Buffered bytes are returned without driving. The transfer is driven only when nothing is
// buffered and it is not done. A got of 0 with a successful outcome means the body has ended.
Outcome Transfer::read(char* buffer, std::size_t size, std::size_t& got, long stallMs) {
  Impl& t = *mImpl;
  got = 0;
  if (t.available() == 0 && !t.done) {
    if (t.recvPaused) {
      t.recvPaused = false;
      // A paused receive must be resumed first, or curl would never deliver more data.
      t.applyPause();  // may hand over the held piece at once
    }
    Outcome outcome = t.drive([&t] { return t.available() > 0; }, stallMs);
    if (!outcome.ok()) return outcome;
  }
  if (t.available() > 0) {
    got = std::min(size, t.available());
    std::memcpy(buffer, t.rx.data() + t.rxPos, got);
    t.rxPos += got;
    return {};
  }
  // The buffer is drained and the transfer ended, so its final result is reported.
  if (t.result != CURLE_OK) return t.failure(t.result);
  return {};
}

// May be called from another thread. The wakeup ends drive's current poll, and the flag stays set.
void Transfer::interrupt() {
  mImpl->interrupted.store(true);
  curl_multi_wakeup(mImpl->multi.get());
}

bool initialise(std::string& error) { return globalInit(error); }

int checkUrl(const std::string& url, std::string& reason) {
  if (!globalInit(reason)) return Hivra::ERR_INTERNAL;
  std::size_t colon = url.find(':');
  std::string scheme = colon == std::string::npos ? std::string() : url.substr(0, colon);
  bool wellFormed = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0]));
  for (char c : scheme) {
    wellFormed = wellFormed && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
  }
  if (!wellFormed) {
    reason = "the URL \"" + url + "\" has no scheme (http and https only)";
    return Hivra::ERR_UNSUPPORTED_SCHEME;
  }
  if (strcasecmp(scheme.c_str(), "http") != 0 && strcasecmp(scheme.c_str(), "https") != 0) {
    reason = "the scheme \"" + scheme + "\" is not allowed (http and https only)";
    return Hivra::ERR_UNSUPPORTED_SCHEME;
  }
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) {
    reason = "out of memory";
    return Hivra::ERR_INTERNAL;
  }
  CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    reason = "the URL \"" + url + "\" is malformed: " + curl_url_strerror(rc);
    return Hivra::ERR_INVALID_ARGUMENT;
  }
  char* host = nullptr;
  rc = curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0);
  std::unique_ptr<char, CurlStringDeleter> ownedHost(host);
  if (rc != CURLUE_OK || host == nullptr || host[0] == '\0') {
    reason = "the URL \"" + url + "\" names no host";
    return Hivra::ERR_INVALID_ARGUMENT;
  }
  return Hivra::ERR_NONE;
}

// Setting the reference on the handle that holds base makes curl resolve it relative to base.
// CURLU_NON_SUPPORT_SCHEME accepts any scheme here, so the result need not be http or https.
bool resolveReference(const std::string& base, const std::string& reference, std::string& result,
                      std::string& reason) {
  if (!globalInit(reason)) return false;
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed) {
    reason = "out of memory";
    return false;
  }
  CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OK) rc = curl_url_set(parsed.get(), CURLUPART_URL, reference.c_str(), CURLU_NON_SUPPORT_SCHEME);
  char* joined = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(parsed.get(), CURLUPART_URL, &joined, 0);
  std::unique_ptr<char, CurlStringDeleter> owned(joined);
  if (rc != CURLUE_OK || joined == nullptr) {
    reason = std::string("cannot resolve \"") + reference + "\" against \"" + base + "\": " + curl_url_strerror(rc);
    return false;
  }
  result = joined;
  return true;
}

bool originOf(const std::string& url, std::string& origin) {
  origin.clear();
  std::string reason;
  if (checkUrl(url, reason) != Hivra::ERR_NONE) return false;
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  std::string parts[3];
  const CURLUPart which[3] = {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT};
  for (int i = 0; i < 3; ++i) {
    char* text = nullptr;
    const CURLUcode rc = curl_url_get(parsed.get(), which[i], &text, i == 2 ? CURLU_DEFAULT_PORT : 0);
    std::unique_ptr<char, CurlStringDeleter> owned(text);
    if (rc != CURLUE_OK || text == nullptr) return false;
    parts[i] = text;
  }
  for (int i = 0; i < 2; ++i)
    for (char& c : parts[i]) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  origin = parts[0] + "://" + parts[1] + ":" + parts[2];
  return true;
}

}  // namespace qvcurl
