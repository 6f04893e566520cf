/*
 * Sends one DCD request over the platform HTTP stack and collects the answer, or hands a 200 body
 * to a reader as it arrives. send maps mUrl through remembered permanent redirects, runs exchange,
 * and repeats it once at a redirect target. Each exchange builds a fresh connection profile and a
 * HivraSession, then runs sendRequest, receiveResponse and receiveBody or streamBody against that
 * session's transaction. mSession and mCancelRequested are shared with cancel under mSessionLock,
 * so a cancel aborts whichever transaction is current, or the next one when it arrives between
 * exchanges.
 */
#include "transport/DcdHttpTransport.h"

#include <strings.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "platform/CnxProfile.h"
#include "platform/Log.h"
#include "txn/Primitives.h"
#include "txn/Session.h"

namespace {

// Untrusted text (a server's Location) made safe for a log line.
std::string printable(const std::string& text) {
  // Keeps at most 200 bytes and turns each byte outside printable ASCII into '?', so "a\nb"
  // becomes "a?b" and a longer text ends with "...".
  std::string out;
  const std::size_t limit = 200;
  for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
  }
  if (text.size() > limit) out += "...";
  return out;
}

// A growing body buffer that reports a failed allocation instead of
// throwing; its bytes are always followed by a NUL.
class BodyBuffer {
 public:
  // Never shrinks; allocates one byte beyond capacity so the terminating NUL always fits, copies
  // the bytes held so far and leaves the old buffer untouched when allocation fails.
  bool reserve(std::size_t capacity) {
    if (capacity <= mCapacity) return true;
    std::unique_ptr<char[]> grown(new (std::nothrow) char[capacity + 1]);
    if (!grown) return false;
    if (mSize > 0) std::memcpy(grown.get(), mData.get(), mSize);
    grown[mSize] = '\0';
    mData = std::move(grown);
    mCapacity = capacity;
    return true;
  }
  bool append(const char* bytes, std::size_t length) {
    // Grows to 4096 bytes first, then doubles, or to exactly what is needed when that is more:
    // with capacity 4096 and 4000 bytes held, appending 200 reserves 8192.
    if (mSize + length > mCapacity) {
      std::size_t wanted = mCapacity < 4096 ? 4096 : mCapacity * 2;
      if (wanted < mSize + length) wanted = mSize + length;
      if (!reserve(wanted)) return false;
    }
    std::memcpy(mData.get() + mSize, bytes, length);
    mSize += length;
    mData[mSize] = '\0';
    return true;
  }
  std::size_t size() const { return mSize; }
  // Leaves the buffer empty; the released array stays NUL-terminated after its size bytes.
  std::unique_ptr<char[]> release() { return std::move(mData); }

 private:
  std::unique_ptr<char[]> mData;
  std::size_t mSize = 0;
  std::size_t mCapacity = 0;
};

}  // namespace

// The agent and the synchronized transaction of one exchange, each owned
// from the call that made it. The transaction goes before the agent.
class HivraSession {
 public:
  // The session stores its own copy of the profile and creates the agent from that copy. Either
  // failure is only logged, leaving mTransaction null so ok() reports false.
  HivraSession(const Hivra::ConnectionProfile& profile, const char* method, const std::string& url)
      : mProfile(profile) {
    Hivra::Error error;
    mAgent = Hivra::Agent::create(mProfile, Hivra::Headers(), error);
    if (!mAgent) {
      QV_LOG(QV_LOG_ERROR, "Unable to create a Hivra agent. Aborting. Got Hivra error: %s", error.toString());
      return;
    }
    mTransaction = mAgent->createSynchronizedTransaction(method, url, error);
    if (!mTransaction) {
      QV_LOG(QV_LOG_ERROR, "Unable to create a synchronized Transaction. Got Hivra error: %s", error.toString());
    }
  }
  ~HivraSession() {
    Hivra::Error error;
    // If destroying the transaction fails, it is aborted and destroyed once more; the agent is
    // destroyed only after that.
    if (mTransaction && !mAgent->destroyTransaction(mTransaction, error)) {
      mTransaction->abort();
      if (!mAgent->destroyTransaction(mTransaction, error)) {
        QV_LOG(QV_LOG_ERROR,
               "Unable to destroy the Hivra transaction, even after aborting it. Giving up after encountering "
               "error: %s",
               error.toString());
      }
    }
    if (mAgent) {
      Hivra::Agent::destroy(std::move(mAgent), error);
      if (error.isError())
        QV_LOG(QV_LOG_ERROR, "Unable to destroy the Hivra agent. Got Hivra error: %s", error.toString());
    }
  }
  HivraSession(const HivraSession&) = delete;
  HivraSession& operator=(const HivraSession&) = delete;

  // Usable only when both the agent and the transaction were created, because the transaction
  // cannot exist without the agent.
  bool ok() const { return mTransaction != nullptr; }
  Hivra::Transaction* transaction() const { return mTransaction.get(); }

 private:
  const Hivra::ConnectionProfile mProfile;
  Hivra::AgentPtr mAgent;
  Hivra::TransactionPtr mTransaction;
};

DcdHttpTransport::DcdHttpTransport() = default;

DcdHttpTransport::DcdHttpTransport(bool permanentRedirectEnabled, bool redirectEnabled)
    : mPermanentRedirectEnabled(permanentRedirectEnabled), mRedirectEnabled(redirectEnabled) {}

DcdHttpTransport::~DcdHttpTransport() = default;

// Fills headers from session attributes and the request. When the request has no device type, the
// method returns early, so the device-type, request-kind and session-id headers are all left out.
void DcdHttpTransport::setHeaders(HeaderMap& headers, const txn::Request& request, const txn::Session& session) {
  headers["Accept-Charset"] = "UTF-8";
  headers["X-FL-DCD-Version"] = txn::kDcdVersion;
  if (session.getAttribute(txn::kAttrGzipEnabled) == "true") {
    QV_LOG(QV_LOG_DEBUG, "Determined that gzip is enabled. Setting the accept-encoding header appropriately.");
    headers["Accept-Encoding"] = "gzip";
  }
  // For model "X1" and software "2.0" the value is "X1/2.0 QVP/" followed by kDcdVersion and "
  // WebKit/1.0".
  const std::string userAgent = session.getAttribute(txn::kAttrPhoneModelId) + "/" +
                                session.getAttribute(txn::kAttrPhoneSoftwareVersion) + " QVP/" + txn::kDcdVersion +
                                " WebKit/1.0";
  QV_LOG(QV_LOG_DEBUG, "Determined that the user-agent value is %s", userAgent.c_str());
  headers["User-Agent"] = userAgent;
  const std::string subscriber = session.getAttribute(txn::kAttrSubscriberId);
  // mSendCredentials gates both the MSISDN header and the session id below.
  if (mSendCredentials && session.getAttribute(txn::kAttrMsisdnReported) == "true" && !subscriber.empty()) {
    QV_LOG(QV_LOG_DEBUG, "Setting msisdn header to value, %s", subscriber.c_str());
    headers["X-FL-MSISDN"] = subscriber;
  }

  const std::string* deviceType = request.getDeviceType();
  if (deviceType == nullptr) {
    QV_LOG(QV_LOG_ERROR, "Unable to obtain device-type for this request.");
    return;
  }
  headers["X-FL-Device-Type"] = *deviceType;

  setRequestKindHeaders(headers, request);

  const std::string* sessionId = request.getSessionId();
  if (!mSendCredentials) {
    QV_LOG(QV_LOG_DEBUG, "[18344] The request leaves the server's origin: no session id in the header");
  } else if (sessionId != nullptr && !sessionId->empty()) {
    QV_LOG(QV_LOG_ERROR, "[18344]Session id is added to the header");
    headers["QVPv2-Session-ID"] = *sessionId;
  } else {
    QV_LOG(QV_LOG_DEBUG, "[18344] Session id is null or empty, no need add it to header");
  }
}

bool DcdHttpTransport::cancel() {
  // The flag and the abort are set under the same lock startSession takes to install a new
  // session. Either this call sees that session and aborts it, or startSession sees the flag and
  // aborts it.
  std::lock_guard<std::mutex> guard(mSessionLock);
  mCancelRequested = true;
  if (mSession && mSession->transaction() != nullptr) {
    mSession->transaction()->abort();
    QV_LOG(QV_LOG_DEBUG, "Attempted to abort the currently pending Hivra transaction.");
  }
  return true;
}

void DcdHttpTransport::clearCancel() {
  std::lock_guard<std::mutex> guard(mSessionLock);
  mCancelRequested = false;
}

Hivra::ConnectionProfile DcdHttpTransport::buildConnectionProfile() const {
  Hivra::ConnectionProfile profile;
  // A profile that cannot be read is skipped, so the result can have no entries when every read
  // fails.
  for (const std::string& name : mProfileNames) {
    CNX_ProfileRecord record;
    const int rc = CNX_ReadProfile(name.c_str(), &record, 0, 0);
    if (rc != 0) {
      QV_LOG(QV_LOG_ERROR, "CNX_ReadProfile failed with error :%d ", rc);
      QV_LOG(QV_LOG_ERROR, "Open profile failed:%s", name.c_str());
      continue;
    }
    struct Slot {
      bool counts;
      std::string host;
      int port;
    };
    // strnlen bounded by the array size keeps a host field with no terminating NUL from being read
    // past its end. A slot counts only when it is enabled and has a nonzero port.
    const Slot slots[] = {
        {record.proxy1Enabled != 0 && record.proxy1Port != 0,
         std::string(record.proxy1Host, strnlen(record.proxy1Host, sizeof record.proxy1Host)), record.proxy1Port},
        {record.proxy2Enabled != 0 && record.proxy2Port != 0,
         std::string(record.proxy2Host, strnlen(record.proxy2Host, sizeof record.proxy2Host)), record.proxy2Port},
    };
    bool anyProxy = false;
    for (const Slot& slot : slots) {
      if (!slot.counts) continue;
      anyProxy = true;
      QV_LOG(QV_LOG_ERROR, "Configuring this transport with proxy, %s:%d, name:%s", slot.host.c_str(), slot.port,
             name.c_str());
      // The stack logs an entry it refuses; the other entries still apply.
      (void)profile.addProfile(slot.host, slot.port, name);
    }
    // A profile with neither slot counting still gets one entry, with an empty host and port 0.
    if (!anyProxy) {
      QV_LOG(QV_LOG_ERROR, "Configuring this transport to use the CNX profile name, %s", name.c_str());
      (void)profile.addProfile("", 0, name);  // a direct entry is always valid
    }
  }
  // A value of zero or less leaves the stack's default time-outs in place.
  if (mTimeoutMinutes > 0) {
    QV_LOG(QV_LOG_DEBUG, "Setting the connection and response time-out to %d minutes", mTimeoutMinutes);
    // Multiplied in long long so the product cannot overflow int; for example 5 minutes gives
    // 30000, and anything beyond INT_MAX is clamped to it.
    const long long units = static_cast<long long>(mTimeoutMinutes) * 6000;
    const int bounded = units > INT_MAX ? INT_MAX : static_cast<int>(units);
    profile.setConnectionTimeout(bounded);
    profile.setResponseTimeout(bounded);
  }
  profile.setContentDecoding(mEnableGzip);
  return profile;
}

DcdHttpTransport::Redirect DcdHttpTransport::judgeRedirect(int status, const std::string& url,
                                                           const HeaderMap& headers, std::string& location) {
  // Other 3xx codes count as NONE and are read like any other answer.
  if (status != 301 && status != 307) return Redirect::NONE;
  const std::string* value = nullptr;
  // Takes the first Location header in the map's order, whatever its case.
  for (const auto& header : headers) {
    if (strcasecmp(header.first.c_str(), "Location") == 0) {
      value = &header.second;
      break;
    }
  }
  if (value == nullptr || value->empty()) {
    QV_LOG(QV_LOG_ERROR, "Status code indicates that request should be redirected, but no %s header specified.",
           "Location");
    return Redirect::REFUSED;
  }
  std::string resolved;
  Hivra::Error error;
  if (!Hivra::resolveRedirectLocation(url, *value, resolved, error)) {
    QV_LOG(QV_LOG_ERROR, "Refusing to follow the redirect of %s to %s: %s", url.c_str(), printable(*value).c_str(),
           error.toString());
    return Redirect::REFUSED;
  }
  QV_LOG(QV_LOG_DEBUG, "Status code indicates that request should be redirected to %s", resolved.c_str());
  // location is written only on FOLLOW and is left untouched otherwise.
  location = std::move(resolved);
  return Redirect::FOLLOW;
}

void DcdHttpTransport::copyResponseHeaders(const Hivra::Headers& fields, HeaderMap& map) {
  for (int i = 0; i < fields.count(); ++i) {
    const std::string& name = fields.name(i);
    const std::string& value = fields.value(i);
    if (name.empty() || value.empty()) {
      QV_LOG(QV_LOG_ERROR, "Unable to obtain header at index %d. Skipping.", i);
      continue;
    }
    QV_LOG(QV_LOG_DEBUG, "Encountered response header, %s, with value, %s", name.c_str(), value.c_str());
    // emplace does not replace an existing key, so the first value of a repeated header name is
    // the one kept.
    map.emplace(name, value);
  }
}

int DcdHttpTransport::send() {
  if (mPermanentRedirectEnabled) {
    // A single lookup is made, so with A mapped to B and B mapped to C, a request for A goes to B.
    auto known = mPermanentRedirects.find(mUrl);
    if (known != mPermanentRedirects.end()) {
      QV_LOG(QV_LOG_DEBUG,
             "Permanent redirect has been enabled, and have found a URL, %s, that matches the currently set URL, %s. "
             "Will be sending request to the former.",
             known->second.c_str(), mUrl.c_str());
      mUrl = known->second;
    }
  }

  std::string location;
  int result = exchange(location);
  if (result == SEND_SUCCESS) {
    QV_LOG(QV_LOG_DEBUG, "Successfully sent request to URI, %s", mUrl.c_str());
  } else if (result == SEND_CANCELLED) {
    QV_LOG(QV_LOG_ERROR, "This transport has been marked cancelled.");
  } else if ((!mRedirectEnabled && !mPermanentRedirectEnabled) || location.empty()) {
    QV_LOG(QV_LOG_ERROR, "Unable to send request to URI, %s", mUrl.c_str());
  } else {
    // mUrl keeps the redirect target after send returns, so later sends start from it.
    mUrl = location;
    QV_LOG(QV_LOG_ERROR, "Redirect has been enabled. Redirecting client to the new URI, %s.", mUrl.c_str());
    std::string ignored;  // at most one redirect per send
    result = exchange(ignored);
    if (result == SEND_SUCCESS) {
      QV_LOG(QV_LOG_DEBUG, "Successfully redirected request to the URI, %s", mUrl.c_str());
    } else {
      QV_LOG(QV_LOG_ERROR,
             "Redirect has been enabled. Redirected client to the new URI, %s. However, the request still failed. "
             "Giving up.",
             mUrl.c_str());
    }
  }

  // A cancel ends at most the exchanges of one send.
  std::lock_guard<std::mutex> guard(mSessionLock);
  // Cleared after the exchanges, so a cancel made during this send does not end the next one.
  mCancelRequested = false;
  return result;
}

int DcdHttpTransport::exchange(std::string& location) {
  // Clearing location and the previous response first keeps a failed exchange from leaving stale
  // results behind.
  location.clear();
  clearResponse();
  // The profile is rebuilt for each exchange, so changes to the profile names, time-out or gzip
  // setting apply to the very next one.
  if (!startSession(buildConnectionProfile())) return SEND_FAILURE;
  Hivra::Transaction& transaction = *mSession->transaction();
  const int sent = sendRequest(transaction);
  if (sent != SEND_SUCCESS) return sent;
  return receiveResponse(transaction, location);
}

bool DcdHttpTransport::startSession(const Hivra::ConnectionProfile& profile) {
  // Any method other than POST, including an unset one, is sent as GET.
  const char* method = "GET";
  if (mMethod == POST) {
    method = "POST";
  } else if (mMethod != GET) {
    QV_LOG(QV_LOG_ERROR, "No transport method specified. Defaulting to GET.");
  }
  std::unique_ptr<HivraSession> fresh(new (std::nothrow) HivraSession(profile, method, mUrl));
  if (!fresh) {
    QV_LOG(QV_LOG_ERROR, "Out of memory while starting an exchange with %s", mUrl.c_str());
    return false;
  }
  // Read before the move, because fresh is empty afterwards.
  const bool ok = fresh->ok();
  std::unique_ptr<HivraSession> previous;
  {
    std::lock_guard<std::mutex> guard(mSessionLock);
    previous = std::move(mSession);
    mSession = std::move(fresh);
    // A cancel that came before this exchange had a transaction to abort.
    if (mCancelRequested && mSession->transaction() != nullptr) mSession->transaction()->abort();
  }
  // cancel can no longer reach the previous session: destroy it unlocked.
  previous.reset();
  return ok;
}

int DcdHttpTransport::sendRequest(Hivra::Transaction& transaction) {
  Hivra::Headers headers;
  // A POST without a body (an asset request) says so with a length of 0,
  // rather than leaving the stack to send an empty chunked body.
  const bool withLength = mMethod == POST;
  if (withLength) {
    // A cleared body has length -1, which is sent as Content-Length 0.
    const int32_t length = mBodyLength > 0 ? mBodyLength : 0;
    QV_LOG(QV_LOG_DEBUG,
           "Since client is executing a HTTP POST with a message entity, client has set its HTTP Content-Length "
           "header to be, %d",
           length);
    (void)headers.add("Content-Length", std::to_string(length));  // a valid field by construction
  }
  if (mRequestHeaders.empty()) QV_LOG(QV_LOG_ERROR, "No headers specified. Continuing anyway.");
  for (const auto& header : mRequestHeaders) {
    // The body's own length is the only one that goes out.
    if (withLength && strcasecmp(header.first.c_str(), "Content-Length") == 0) continue;
    QV_LOG(QV_LOG_DEBUG, "Adding request header key, %s, with value, %s", header.first.c_str(), header.second.c_str());
    (void)headers.add(header.first, header.second);  // the stack logs a field it refuses
  }

  Hivra::Error error;
  // A failure other than an abort here is only logged, and sending the headers is still attempted.
  if (!transaction.setRequestHeaders(headers, error)) {
    if (error.isAborted()) {
      QV_LOG(QV_LOG_ERROR, "Hivra Transaction aborted while setting request headers.");
      return SEND_CANCELLED;
    }
    QV_LOG(QV_LOG_ERROR, "Unable to set request headers. Continuing anyway.");
  }
  if (!transaction.sendRequestHeaders(error)) {
    if (error.isAborted()) {
      QV_LOG(QV_LOG_ERROR, "Hivra Transaction aborted while sending request headers.");
      return SEND_CANCELLED;
    }
    if (error.code() == Hivra::ERR_CERTIFICATE) {
      // Accepting the certificate anyway would let anyone on the path pose
      // as the content server.
      QV_LOG(QV_LOG_ERROR,
             "The certificate of the server at %s failed verification (%s). The exchange ends here; an unverified "
             "server is never accepted.",
             mUrl.c_str(), error.toString());
      return SEND_FAILURE;
    }
    QV_LOG(QV_LOG_ERROR, "Unable to send request headers. Got Hivra error: %s. Aborting.", error.toString());
    return SEND_FAILURE;
  }

  // The body goes out as the data followed by a second call with nullptr and 0; a failure in
  // either call is handled the same way.
  if (mBodyLength > 0 && mBody) {
    if (mMethod != POST) {
      QV_LOG(QV_LOG_ERROR, "A GET request carries no body; the %d bytes set are not sent.", mBodyLength);
      return SEND_SUCCESS;
    }
    QV_LOG(QV_LOG_DEBUG, "Sending the request body of size %ld", static_cast<long>(mBodyLength));
    if (!transaction.sendRequestBody(mBody.get(), mBodyLength, error) ||
        !transaction.sendRequestBody(nullptr, 0, error)) {
      if (error.isAborted()) {
        QV_LOG(QV_LOG_ERROR, "Hivra Transaction aborted while sending request body.");
        return SEND_CANCELLED;
      }
      QV_LOG(QV_LOG_ERROR, "Unable to send the request body , due to the error %s.", error.toString());
      return SEND_FAILURE;
    }
  }
  return SEND_SUCCESS;
}

int DcdHttpTransport::receiveResponse(Hivra::Transaction& transaction, std::string& location) {
  QV_LOG(QV_LOG_DEBUG, "Waiting for server response.");
  Hivra::Error error;
  const int status = transaction.receiveStatus(error);
  if (error.isError()) {
    if (error.isAborted()) {
      QV_LOG(QV_LOG_ERROR, "Hivra Transaction aborted while receiving response status.");
      return SEND_CANCELLED;
    }
    QV_LOG(QV_LOG_ERROR, "Unable to get response status code. Got Hivra error: %s.", error.toString());
    return SEND_FAILURE;
  }
  QV_LOG(QV_LOG_DEBUG, "Received server response.");
  // The status is kept even when the exchange later fails, so a caller can still see the status of
  // a redirect answer.
  mStatusCode = status;
  QV_LOG(QV_LOG_ERROR, "Got response status code, %d", status);

  // A failure other than an abort leaves mResponseHeaders empty and goes on, which means a
  // redirect answer is then judged REFUSED.
  const Hivra::Headers* fields = transaction.receiveResponseHeaders(error);
  if (fields == nullptr) {
    if (error.isAborted()) {
      QV_LOG(QV_LOG_ERROR, "Hivra Transaction aborted while receiving response headers.");
      return SEND_CANCELLED;
    }
    QV_LOG(QV_LOG_ERROR, "Unable to obtain the response headers. Got Hivra error: %s. Continuing.", error.toString());
  } else {
    copyResponseHeaders(*fields, mResponseHeaders);
  }

  // The body of a redirect answer is never read. FOLLOW returns SEND_FAILURE with location set,
  // and send takes that as its signal to retry there.
  switch (judgeRedirect(status, mUrl, mResponseHeaders, location)) {
    case Redirect::FOLLOW:
      if (status == 301 && mPermanentRedirectEnabled) {
        QV_LOG(QV_LOG_DEBUG, "Saving the mapping of the original URL, %s, to the permanently redirected location, %s",
               mUrl.c_str(), location.c_str());
        mPermanentRedirects[mUrl] = location;
      }
      return SEND_FAILURE;
    case Redirect::REFUSED:
      // An empty location tells send there is nothing to retry.
      location.clear();
      return SEND_FAILURE;
    case Redirect::NONE:
      break;
  }
  return receiveBody(transaction);
}

namespace {

// The body of an answer as the stack delivers it, its first piece already
// read.
class StackBody : public dcd::BodySource {
 public:
  enum State { READING, ENDED, FAILED };
  // mTotal starts at the length of the first piece, so it counts every byte taken from the stack,
  // including bytes the reader never consumes.
  StackBody(Hivra::Transaction& transaction, const char* first, int firstLength)
      : mTransaction(transaction), mFirst(first), mFirstLength(firstLength), mTotal(firstLength) {}

  int read(char* buffer, int size) override {
    // The already-read first piece is served from the caller's buffer before the stack is asked
    // for more, split across calls when size is smaller.
    if (mFirstLength > 0) {
      const int n = mFirstLength < size ? mFirstLength : size;
      std::memcpy(buffer, mFirst, static_cast<std::size_t>(n));
      mFirst += n;
      mFirstLength -= n;
      return n;
    }
    // The end and failure states are sticky: later calls return 0 or -1 without calling the stack
    // again.
    if (mState != READING) return mState == ENDED ? 0 : -1;
    const int got = mTransaction.readBody(buffer, size, mError);
    if (got > 0) {
      mTotal += got;
      return got;
    }
    mState = mError.code() == Hivra::ERR_END_OF_BODY ? ENDED : FAILED;
    return mState == ENDED ? 0 : -1;
  }
  // Reads what the reader left, to the end of the body or its failure.
  void drain() {
    char scrap[DcdHttpTransport::kBodyPieceBytes];
    // Discards any part of the first piece the reader left, so only the stack is read from here
    // on.
    mFirstLength = 0;
    while (mState == READING) static_cast<void>(read(scrap, sizeof scrap));
  }
  State state() const { return mState; }
  const Hivra::Error& error() const { return mError; }
  long long total() const { return mTotal; }

 private:
  Hivra::Transaction& mTransaction;
  const char* mFirst;
  int mFirstLength;
  long long mTotal;
  State mState = READING;
  Hivra::Error mError;
};

}  // namespace

// Runs only for a 200 answer with a reader. Because drain reads to the end whatever the reader
// consumed, a failure is detected even in bytes the reader ignored.
int DcdHttpTransport::streamBody(Hivra::Transaction& transaction) {
  // The first piece tells an empty body (a failure, as when collected) from
  // one the reader gets.
  char piece[kBodyPieceBytes];
  Hivra::Error error;
  const int got = transaction.readBody(piece, sizeof piece, error);
  if (got <= 0) {
    if (error.code() == Hivra::ERR_END_OF_BODY) {
      QV_LOG(QV_LOG_DEBUG, "Did not receive any bytes from the server.");
      return SEND_FAILURE;
    }
    if (error.isAborted()) {
      QV_LOG(QV_LOG_ERROR, "Hivra Transaction aborted while receiving a chunk of the response body.");
      return SEND_CANCELLED;
    }
    QV_LOG(QV_LOG_ERROR, "Did not successfully receive the response body. Got error, %s", error.toString());
    return SEND_FAILURE;
  }
  // piece stays in scope for as long as body, which points into it.
  StackBody body(transaction, piece, got);
  // Set before the reader runs, so it stays true even when the body later fails.
  mBodyStreamed = true;
  mBodyReader->read(mResponseHeaders, body);
  body.drain();
  if (body.state() == StackBody::FAILED) {
    if (body.error().isAborted()) {
      QV_LOG(QV_LOG_ERROR, "Hivra Transaction aborted while receiving a chunk of the response body.");
      return SEND_CANCELLED;
    }
    QV_LOG(QV_LOG_ERROR, "Did not successfully receive the response body. Got error, %s", body.error().toString());
    return SEND_FAILURE;
  }
  // Counts drained bytes too: with a first piece of 2048 and one more read of 500 before the end,
  // the total is 2548. Larger totals are clamped to INT32_MAX.
  mResponseLength = body.total() < INT32_MAX ? static_cast<int32_t>(body.total()) : INT32_MAX;
  QV_LOG(QV_LOG_DEBUG, "Read a response body of %d bytes as it arrived.", mResponseLength);
  return SEND_SUCCESS;
}

int DcdHttpTransport::receiveBody(Hivra::Transaction& transaction) {
  // Any other status, and any answer without a reader, is collected whole into memory.
  if (mBodyReader != nullptr && mStatusCode == 200) return streamBody(transaction);
  BodyBuffer body;
  // A plain body of announced length is held without growing; the stack
  // bounds what really arrives.
  auto length = mResponseHeaders.end();
  bool encoded = false;
  for (auto it = mResponseHeaders.begin(); it != mResponseHeaders.end(); ++it) {
    if (strcasecmp(it->first.c_str(), "Content-Length") == 0) length = it;
    if (strcasecmp(it->first.c_str(), "Content-Encoding") == 0) encoded = true;
  }
  // Reserving is skipped for an encoded body, since gzip decoding makes the delivered size differ
  // from Content-Length. A failed reserve is harmless because append grows the buffer later.
  if (length != mResponseHeaders.end() && !encoded) {
    char* end = nullptr;
    const long long announced = std::strtoll(length->second.c_str(), &end, 10);
    // Only a value made entirely of digits counts: for "123abc" strtoll stops at 'a', so nothing
    // is reserved.
    if (end != nullptr && *end == '\0' && announced > 0 && announced <= Hivra::kDefaultMaxBodyBytes) {
      body.reserve(static_cast<std::size_t>(announced));
    }
  }

  char piece[kBodyPieceBytes];
  Hivra::Error error;
  for (;;) {
    const int got = transaction.readBody(piece, sizeof piece, error);
    if (got > 0) {
      // Keeping the size below INT32_MAX is what lets the int32_t conversion below hold every size
      // that gets through.
      if (body.size() + static_cast<std::size_t>(got) >= static_cast<std::size_t>(INT32_MAX) ||
          !body.append(piece, static_cast<std::size_t>(got))) {
        QV_LOG(QV_LOG_ERROR, "Unable to hold a response body of more than %zu bytes from %s. Aborting.", body.size(),
               mUrl.c_str());
        return SEND_FAILURE;
      }
      continue;
    }
    if (error.code() == Hivra::ERR_END_OF_BODY) break;
    if (error.isAborted()) {
      QV_LOG(QV_LOG_ERROR, "Hivra Transaction aborted while receiving a chunk of the response body.");
      return SEND_CANCELLED;
    }
    QV_LOG(QV_LOG_ERROR, "Did not successfully receive the response body. Got error, %s", error.toString());
    return SEND_FAILURE;
  }
  // An empty body counts as a failure even with a success status, just as in streamBody.
  if (body.size() == 0) {
    QV_LOG(QV_LOG_DEBUG, "Did not receive any bytes from the server.");
    return SEND_FAILURE;
  }
  const int32_t size = static_cast<int32_t>(body.size());
  QV_LOG(QV_LOG_DEBUG, "Attempting to copy %d bytes.", size);
  mResponseBody = body.release();  // NUL-terminated
  mResponseLength = size;
  QV_LOG(QV_LOG_DEBUG, "Received the following response:\n\n%s", mResponseBody.get());
  return SEND_SUCCESS;
}
