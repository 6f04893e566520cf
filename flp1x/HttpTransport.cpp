#include "HttpTransport.h"

#include <strings.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "Flp1xPlatformWrapper.h"
#include "Url.h"
#include "XMLParser.h"
#include "framework/Protocol.h"
#include "platform/CnxProfile.h"
#include "platform/Hivra.h"
#include "platform/Log.h"
#include "platform/Settings.h"

namespace flp1x {

using framework::ProtocolRequest;

namespace {

// Connection and response time-out of every profile, in the stack's unit.
constexpr int kTimeout = 120000;
constexpr int kBodyPieceBytes = 1024;
constexpr int kContentRequestReceived = 2;  // request state: the body has arrived

// Destroys agent, saying so when transactions were still open.
void destroyAgent(Hivra::AgentPtr agent) {
  Hivra::Error error;
  Hivra::Agent::destroy(std::move(agent), error);
  if (error.isError()) QV_LOG(QV_LOG_ERROR, "Unable to destroy the Hivra agent: %s", error.toString());
}

// The process-wide agent, destroyed (and reported) at exit.
struct ProcessAgent {
  Hivra::AgentPtr agent;
  ~ProcessAgent() {
    if (agent) destroyAgent(std::move(agent));
  }
};

// Made by the first init, on the engine's thread; the lock only keeps a
// test that resets it honest.
std::mutex gAgentLock;
ProcessAgent gAgent;

// The body bound the stack applies to a transaction of this agent.
long long bodyBoundOf(const Hivra::Agent& agent) {
  long long bound = Hivra::kDefaultMaxBodyBytes;
  if (QuorvelSettingMgr* settings = QuorvelSettingMgr::getSettingMgrInstance()) {
    int value = 0;
    if (settings->getInt(Hivra::kSettingsCategory, Hivra::kSettingMaxBodyBytes, value) == 0 && value > 0) {
      bound = value;
    }
  }
  if (agent.profile().maxBodyBytes() > 0) bound = agent.profile().maxBodyBytes();
  return bound;
}

// The body of an open transaction as it arrives, inflated when gzip, for
// a consumer that reads it in pieces. It fails, with the log lines of the
// collected body's receive and unzip failures, when the stack reports an
// error, when the gzip stream breaks or ends early, and when it inflates
// past the body bound; once failed it stays failed.
class TransactionBody : public xmlparser::ByteSource {
 public:
  // Output below this size is reported like the collected body's first
  // unzip attempt, larger output like its second.
  static constexpr std::size_t kFirstAttemptBytes = 16384;

  TransactionBody(Hivra::Transaction& transaction, bool gzip, long long bound)
      : mTransaction(transaction), mGzip(gzip), mBound(bound > 0 ? static_cast<std::size_t>(bound) : SIZE_MAX) {
    if (mGzip && inflateInit2(&mStream, 31) != Z_OK) {
      QV_LOG(QV_LOG_ERROR, "[UNZIP]Uncompress got error in the first time and it's not buffer error(%d).", Z_MEM_ERROR);
      mState = FAILED;
      return;
    }
    mInflating = mGzip;
  }
  ~TransactionBody() override {
    if (mInflating) inflateEnd(&mStream);
  }
  TransactionBody(const TransactionBody&) = delete;
  TransactionBody& operator=(const TransactionBody&) = delete;

  long read(char* buffer, std::size_t size) override {
    if (mState == FAILED) return -1;
    if (size == 0 || mState == DONE) return 0;
    const std::size_t got = mGzip ? inflateInto(buffer, size) : copyInto(buffer, size);
    if (mState == FAILED) return -1;
    keepHead(buffer, got);
    mBytes += got;
    return static_cast<long>(got);
  }

  // Reads what the consumer left: the rest of the body must arrive whole.
  void drain() {
    char sink[kBodyPieceBytes * 4];
    while (read(sink, sizeof sink) > 0) {
    }
    // The gzip stream ended: what follows it is received and dropped.
    while (mState != FAILED && fill()) mRawAt = mRawLength;
  }

  bool failed() const { return mState == FAILED; }
  std::size_t rawBytes() const { return mRawBytes; }
  std::size_t bytes() const { return mBytes; }
  // The first bytes handed on (at most kFirstAttemptBytes).
  const std::string& head() const { return mHead; }

 private:
  enum State { READING, DONE, FAILED };

  // The next piece from the stack; false at the end of the body (or on a
  // failure, which it logs).
  bool fill() {
    if (mRawEnd) return false;
    const int got = mTransaction.readBody(mRaw, kBodyPieceBytes, mError);
    if (got > 0) {
      mRawAt = 0;
      mRawLength = static_cast<std::size_t>(got);
      mRawBytes += mRawLength;
      return true;
    }
    mRawEnd = true;
    if (mError.code() != Hivra::ERR_END_OF_BODY) {
      QV_LOG(QV_LOG_ERROR, "Receive response error, %s\n", mError.toString());
      mState = FAILED;
    }
    return false;
  }

  std::size_t copyInto(char* buffer, std::size_t size) {
    if (mRawAt == mRawLength && !fill()) {
      if (mState != FAILED) mState = DONE;
      return 0;
    }
    const std::size_t n = std::min(size, mRawLength - mRawAt);
    std::memcpy(buffer, mRaw + mRawAt, n);
    mRawAt += n;
    return n;
  }

  std::size_t inflateInto(char* buffer, std::size_t size) {
    mStream.next_out = reinterpret_cast<Bytef*>(buffer);
    mStream.avail_out = static_cast<uInt>(std::min<std::size_t>(size, UINT_MAX));
    const uInt room = mStream.avail_out;
    while (mStream.avail_out == room) {
      if (mRawAt == mRawLength) {
        if (!fill()) {
          // A stream the body ends inside of.
          if (mState != FAILED) failInflate(Z_DATA_ERROR);
          return 0;
        }
      }
      mStream.next_in = reinterpret_cast<Bytef*>(mRaw + mRawAt);
      mStream.avail_in = static_cast<uInt>(mRawLength - mRawAt);
      const int rc = inflate(&mStream, Z_NO_FLUSH);
      mRawAt = mRawLength - mStream.avail_in;
      if (rc == Z_STREAM_END) {
        mState = DONE;
        break;
      }
      if (rc == Z_NEED_DICT) {
        failInflate(Z_DATA_ERROR);
        return 0;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        failInflate(rc);
        return 0;
      }
    }
    const std::size_t got = room - mStream.avail_out;
    if (mBytes + got > mBound) {
      // Over the bound: the collected body's unzip reports it like this.
      QV_LOG(QV_LOG_ERROR, "[UNZIP]Uncompress got error in the second time.");
      mState = FAILED;
      return 0;
    }
    if (mState == DONE) {
      const std::size_t total = mBytes + got;
      if (total <= kFirstAttemptBytes) {
        QV_LOG(QV_LOG_DEBUG, "[UNZIP]Uncompress succeed in the first time, result is %ld bytes \n%s",
               static_cast<long>(total), (mHead + std::string(buffer, got)).c_str());
      } else {
        QV_LOG(QV_LOG_DEBUG, "[UNZIP]Uncompress succeed in the second time, result is %ld bytes",
               static_cast<long>(total));
      }
    }
    return got;
  }

  void failInflate(int code) {
    if (mBytes <= kFirstAttemptBytes) {
      QV_LOG(QV_LOG_ERROR, "[UNZIP]Uncompress got error in the first time and it's not buffer error(%d).", code);
    } else {
      QV_LOG(QV_LOG_ERROR, "[UNZIP]Uncompress got error in the second time.");
    }
    mState = FAILED;
  }

  void keepHead(const char* data, std::size_t size) {
    if (mHead.size() < kFirstAttemptBytes) mHead.append(data, std::min(size, kFirstAttemptBytes - mHead.size()));
  }

  Hivra::Transaction& mTransaction;
  Hivra::Error mError;
  const bool mGzip;
  const std::size_t mBound;  // of the inflated body
  State mState = READING;
  z_stream mStream{};
  bool mInflating = false;  // mStream is initialised
  char mRaw[kBodyPieceBytes];
  std::size_t mRawAt = 0;
  std::size_t mRawLength = 0;
  bool mRawEnd = false;
  std::size_t mRawBytes = 0;
  std::size_t mBytes = 0;
  std::string mHead;
};

// The payload text of a body of which only head (its first bytes) is kept:
// what qvlog::payload gives for the whole body.
std::string payloadOfHead(const std::string& head, std::size_t total) {
  if (total <= head.size()) return qvlog::payload(head);
  const std::size_t shown = std::min(head.size(), qvlog::kPayloadShownBytes);
  std::string out = qvlog::payload(head.data(), shown);
  if (shown < total) out += "... [" + std::to_string(total) + " bytes in all]";
  return out;
}

}  // namespace

// ---- Transport

Transport::~Transport() { QV_LOG(QV_LOG_DEBUG, "Transport was destroied!"); }

bool Transport::cancel() {
  mResult.store(TRANSPORT_CANCELLED);
  return true;
}

void Transport::failUnlessCancelled() {
  int expected = TRANSPORT_OK;
  mResult.compare_exchange_strong(expected, TRANSPORT_FAILED);
}

// ---- HttpTransport

HttpTransport* createHttpTransport() { return new HttpTransport(); }

HttpTransport::~HttpTransport() { destroyTransaction(); }

void HttpTransport::resetAgentForTesting() {
  std::lock_guard<std::mutex> guard(gAgentLock);
  if (gAgent.agent) destroyAgent(std::move(gAgent.agent));
}

bool HttpTransport::cancel() {
  std::lock_guard<std::mutex> guard(mTransactionLock);
  mResult.store(TRANSPORT_CANCELLED);
  if (mTransaction) mTransaction->abort();
  return true;
}

PtrRef<HttpResponse> HttpTransport::update() {
  mResponse.reset(new HttpResponse());
  mResult.store(TRANSPORT_OK);
  if (!mRequest) {
    QV_LOG(QV_LOG_ERROR, "HttpTransport::update: there is no request to send!\n");
    failUnlessCancelled();
    return mResponse;
  }

  std::string rest, scheme;
  splitScheme(mRequest->mUrl, rest, scheme);
  if (!init(scheme, rest)) {
    destroyTransaction();
    failUnlessCancelled();
    QV_LOG(QV_LOG_ERROR, "Init Hivra::Transaction error!\n");
    return mResponse;
  }
  if (!sendRequest()) {
    destroyTransaction();
    return mResponse;
  }
  if (streamsBody()) {
    streamBody();
  } else {
    BodyReader reader;
    if (receiveBody(reader)) {
      decodeBody(reader);
      QV_LOG(QV_LOG_ERROR, "HttpTransport update complate!\n");
    }
  }
  destroyTransaction();
  return mResponse;
}

bool HttpTransport::streamsBody() const {
  return mBodyConsumer && mResponse->mStatusCode == 200 && mResult.load() == TRANSPORT_OK &&
         mResponse->mEntity.mHeaders.get("Content-Type").find("boundary=") == std::string::npos;
}

void HttpTransport::streamBody() {
  QV_LOG(QV_LOG_ERROR, "Begin reveive body!");
  const bool gzip = mResponse->mEntity.mHeaders.get("Content-Type").find("gzip") != std::string::npos;
  if (gzip) QV_LOG(QV_LOG_ERROR, "Meet gzip body, unzip it!");
  TransactionBody body(*mTransaction, gzip, mBodyBound);
  mBodyConsumer(body);
  body.drain();
  mResponse->mBodyStreamed = true;
  mResponse->mStreamedBytes = body.bytes();
  if (body.failed()) {
    failUnlessCancelled();
    return;
  }
  QV_LOG(QV_LOG_ERROR, "Receive response body successed with length: %d",
         static_cast<int>(std::min<std::size_t>(body.rawBytes(), INT_MAX)));
  if (mRequest->mType == HttpRequest::TYPE_CONTENT && mProtocolRequest != nullptr) {
    mProtocolRequest->setState(kContentRequestReceived);
  }
  QV_LOG(QV_LOG_ERROR, "Receive Response Body: \n%s", payloadOfHead(body.head(), body.bytes()).c_str());
  QV_LOG(QV_LOG_ERROR, "Parse body successed.");
  QV_LOG(QV_LOG_ERROR, "HttpTransport update complate!\n");
}

bool HttpTransport::transactionUrl(const std::string& scheme, const std::string& rest, std::string& url,
                                   std::string& reason) {
  const std::string host = hostOf(rest);
  int port = portOf(rest);
  if (!hasExplicitPort(rest)) port = strcasecmp(scheme.c_str(), "https://") == 0 ? 443 : 80;
  url = scheme + host + ":" + std::to_string(port) + pathOf(rest);
  if (host.empty()) {
    reason = "the URL names no host";
    return false;
  }
  if (port < 1 || port > 65535) {
    reason = "the port " + std::to_string(port) + " is not between 1 and 65535";
    return false;
  }
  return true;
}

bool HttpTransport::init(const std::string& scheme, const std::string& rest) {
  Hivra::ConnectionProfile profile;
  profile.setConnectionTimeout(kTimeout);
  profile.setResponseTimeout(kTimeout);

  Flp1xPlatformWrapper* wrapper = Flp1xPlatformWrapper::getInstance();
  QV_LOG(QV_LOG_ERROR, "Add gatewary:%s", wrapper->getConnProfile().c_str());
  configureProfile(profile, wrapper->getConnProfile());
  if (wrapper->isDefaultProfileAllowed()) {
    QV_LOG(QV_LOG_ERROR, "Add gatewary:%s", wrapper->getDefaultProfile().c_str());
    configureProfile(profile, wrapper->getDefaultProfile());
  }
  profile.disableContentDecoding();
  Hivra::Headers headers;

  Hivra::Agent* agent = nullptr;
  {
    std::lock_guard<std::mutex> guard(gAgentLock);
    if (!gAgent.agent) {
      QV_LOG(QV_LOG_DEBUG, "Create agent");
      Hivra::Error error;
      gAgent.agent = Hivra::Agent::create(profile, headers, error);
      if (!gAgent.agent) {
        QV_LOG(QV_LOG_ERROR, "HttpTransport::init: create Hivra::Hivra::Agent error: %s\n", error.toString());
        return false;
      }
    }
    agent = gAgent.agent.get();
  }

  std::string url, reason;
  const bool usable = transactionUrl(scheme, rest, url, reason);
  QV_LOG(QV_LOG_ERROR, "Create Transaction for:%s", url.c_str());
  if (!usable) {
    QV_LOG(QV_LOG_ERROR, "HttpTransport::init: create Hivra::Transport error: %s\n", reason.c_str());
    return false;
  }
  Hivra::Error error;
  Hivra::TransactionPtr transaction = agent->createSynchronizedTransaction("GET", url, error);
  if (!transaction || error.isError()) {
    QV_LOG(QV_LOG_ERROR, "HttpTransport::init: create Hivra::Transport error: %s\n", error.toString());
    return false;
  }
  mBodyBound = bodyBoundOf(*agent);
  {
    std::lock_guard<std::mutex> guard(mTransactionLock);
    mTransaction = std::move(transaction);
    // A cancel that came while the transaction was being made had nothing
    // to abort yet.
    if (mResult.load() == TRANSPORT_CANCELLED) mTransaction->abort();
  }
  QV_LOG(QV_LOG_DEBUG, "HttpTransport::init: Successed!\n");
  return true;
}

void HttpTransport::configureProfile(Hivra::ConnectionProfile& profile, const std::string& name) {
  CNX_ProfileRecord record;
  const int rc = CNX_ReadProfile(name.c_str(), &record, 0, 0);
  if (rc != 0) {
    QV_LOG(QV_LOG_ERROR, "CNX_ReadProfile failed with error :%d ", rc);
    QV_LOG(QV_LOG_ERROR, "Open profile failed:%s", name.c_str());
    return;
  }
  struct Proxy {
    std::string host;
    int port;
    bool enabled;
  };
  const Proxy proxies[] = {
      {std::string(record.proxy1Host, strnlen(record.proxy1Host, sizeof record.proxy1Host)), record.proxy1Port,
       record.proxy1Enabled != 0},
      {std::string(record.proxy2Host, strnlen(record.proxy2Host, sizeof record.proxy2Host)), record.proxy2Port,
       record.proxy2Enabled != 0},
  };
  bool any = false;
  for (const Proxy& proxy : proxies) {
    // A slot the platform marks disabled is not used, whatever it holds.
    if (!proxy.enabled || proxy.host.empty() || proxy.port == 0) continue;
    any = true;
    QV_LOG(QV_LOG_ERROR, "Configuring this transport with proxy, %s:%d, name:%s", proxy.host.c_str(), proxy.port,
           name.c_str());
    // The stack logs an entry it refuses; the other entries still apply.
    (void)profile.addProfile(proxy.host, proxy.port, name);
  }
  if (!any) {
    QV_LOG(QV_LOG_ERROR, "Configuring this transport to use the CNX profile name, %s", name.c_str());
    (void)profile.addProfile("", 0, name);  // a direct entry is always valid
  }
}

bool HttpTransport::sendRequest() {
  Hivra::Transaction& transaction = *mTransaction;
  const HeaderList& fields = mRequest->mEntity.mHeaders;
  const std::string text = fields.toText();
  Hivra::Headers headers;
  // Field by field, so that each one the stack refuses (a name that is not
  // a token, a value with a control character) is logged and left out.
  for (const HeaderList::Field& field : fields.fields()) (void)headers.add(field.first, field.second);

  Hivra::Error error;
  const bool sent = transaction.sendRequestHeaders(headers, error, 0) && transaction.finishRequest(error);
  QV_LOG(QV_LOG_ERROR, "Send request headers: \n%s", qvlog::payload(text).c_str());
  if (!sent) {
    QV_LOG(QV_LOG_ERROR, "Send request headers error: %s", error.toString());
    failUnlessCancelled();
    return false;
  }
  const bool content = mRequest->mType == HttpRequest::TYPE_CONTENT && mProtocolRequest != nullptr;
  if (content) mProtocolRequest->setStatus(ProtocolRequest::DOWNLOADING);

  const int status = transaction.receiveStatus(error);
  if (status < 0 || error.isError()) {
    QV_LOG(QV_LOG_ERROR, "Receive status error:%s", error.toString());
    failUnlessCancelled();
    return false;
  }
  mResponse->mStatusCode = status;
  if (status != 200) {
    QV_LOG(QV_LOG_ERROR, "Network status error:%d", status);
    mResult.store(TRANSPORT_FAILED);
  }

  const Hivra::Headers* received = transaction.receiveResponseHeaders(error);
  if (received == nullptr) {
    QV_LOG(QV_LOG_ERROR, "Receive response headers error!");
    failUnlessCancelled();
    QV_LOG(QV_LOG_ERROR, "Receive headers failed!");
    return false;
  }
  QV_LOG(QV_LOG_DEBUG, "Receive headers succesed!");
  mResponse->mEntity.mHeaders.parseHeaders(received->toText());
  QV_LOG(QV_LOG_ERROR, "Receive headers: \n%s", qvlog::payload(mResponse->mEntity.mHeaders.toText()).c_str());
  return true;
}

bool HttpTransport::receiveBody(BodyReader& reader) {
  QV_LOG(QV_LOG_ERROR, "Begin reveive body!");
  Hivra::Transaction& transaction = *mTransaction;
  char piece[kBodyPieceBytes];
  Hivra::Error error;
  // The stack ends the body with ERR_END_OF_BODY and stops a body over its
  // bound with ERR_BODY_TOO_LARGE, so what is held here stays bounded.
  for (;;) {
    const int got = transaction.readBody(piece, kBodyPieceBytes, error);
    if (got <= 0) break;
    if (!reader.append(piece, static_cast<std::size_t>(got))) {
      QV_LOG(QV_LOG_ERROR, "Receive response error, out of memory after %zu bytes\n", reader.bytes().size());
      failUnlessCancelled();
      return false;
    }
  }
  if (error.code() != Hivra::ERR_END_OF_BODY) {
    QV_LOG(QV_LOG_ERROR, "Receive response error, %s\n", error.toString());
    failUnlessCancelled();
    return false;
  }
  QV_LOG(QV_LOG_ERROR, "Receive response body successed with length: %d", static_cast<int>(reader.bytes().size()));
  if (mRequest->mType == HttpRequest::TYPE_CONTENT && mProtocolRequest != nullptr) {
    mProtocolRequest->setState(kContentRequestReceived);
  }
  return true;
}

void HttpTransport::decodeBody(BodyReader& reader) {
  if (mResponse->mEntity.mHeaders.get("Content-Type").find("gzip") != std::string::npos) {
    QV_LOG(QV_LOG_ERROR, "Meet gzip body, unzip it!");
    std::string inflated;
    if (!unzip(reader.bytes(), inflated, static_cast<std::size_t>(mBodyBound))) {
      // Half a body is no body: nothing of it is handed on.
      failUnlessCancelled();
      return;
    }
    reader.reset(std::move(inflated));
  }
  QV_LOG(QV_LOG_ERROR, "Receive Response Body: \n%s", qvlog::payload(reader.bytes()).c_str());
  if (mResponse->parseBody(reader)) {
    QV_LOG(QV_LOG_ERROR, "Parse body successed.");
  } else {
    QV_LOG(QV_LOG_ERROR, "Parse response body error!\n");
    failUnlessCancelled();
  }
}

void HttpTransport::destroyTransaction() {
  Hivra::TransactionPtr closing;
  {
    std::lock_guard<std::mutex> guard(mTransactionLock);
    closing = std::move(mTransaction);
  }
  // cancel can no longer reach it: destroyed outside the lock.
  if (!closing) return;
  Hivra::Error error;
  std::lock_guard<std::mutex> guard(gAgentLock);
  if (gAgent.agent) {
    (void)gAgent.agent->destroyTransaction(closing, error);  // the outcome is the debug line below
  } else {
    (void)closing.release();  // a reset agent took its transactions with it
  }
  QV_LOG(QV_LOG_DEBUG, "Destroy Transaction:%s", error.toString());
}

}  // namespace flp1x
