/*
 * Runs one request/response exchange: execute fills in the request from the Session, serializes it
 * with a syntax chosen by request type, sends it over a DcdTransport, and turns the answer into a
 * Response. The listener hears STARTED first, SENDING once sending begins, and at most one of
 * FAILED, DCD_ERROR or SUCCEEDED. Content-update answers bound for a sink are parsed as a stream,
 * either while they arrive (through StreamReader) or afterwards from memory (through
 * MemorySource). cancel may run on another thread; mCancelLock guards the flag that send reads
 * before it hands control to the transport.
 */
#include "txn/Transaction.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <sstream>
#include <utility>

#include "platform/Hivra.h"
#include "platform/Log.h"
#include "platform/Settings.h"
#include "syntax/BinarySyntax.h"
#include "syntax/MultipartSyntax.h"
#include "syntax/XmlSyntax.h"
#include "transport/DcdTransport.h"

namespace txn {

namespace {

// Headers as key, " : ", value, ", " per header, for log lines. The session
// id is a credential: its header shows only that it is there.
std::string formatHeaders(const DcdTransport::HeaderMap& headers) {
  // Entries follow the map's iteration order, and each one ends with ", ", including the last.
  std::string text;
  for (const auto& header : headers) {
    // The name is compared case-insensitively, so any spelling of the header name is hidden.
    const bool secret = strcasecmp(header.first.c_str(), "QVPv2-Session-ID") == 0;
    text += header.first + " : " + (secret ? std::string("(hidden)") : header.second) + ", ";
  }
  return text;
}

// An answer held in memory, read as a stream.
class MemorySource : public dcd::BodySource {
 public:
  MemorySource(const char* data, long length) : mData(data), mLeft(length) {}
  // Copies min(remaining, size) bytes and returns that count, and returns 0 once the data is
  // drained. For example, 10 bytes left with size 4 yields 4, 4, 2, then 0.
  int read(char* buffer, int size) override {
    const long n = std::min<long>(mLeft, size);
    std::memcpy(buffer, mData, static_cast<std::size_t>(n));
    mData += n;
    mLeft -= n;
    return static_cast<int>(n);
  }

 private:
  const char* mData;
  long mLeft;
};

// The HTTP body bound in force (the stack refuses longer bodies).
long bodyBound() {
  // A missing settings manager, a failed lookup, or a bound of zero or less all fall back to
  // Hivra::kDefaultMaxBodyBytes.
  int bound = 0;
  QuorvelSettingMgr* settings = QuorvelSettingMgr::getSettingMgrInstance();
  if (settings != nullptr && settings->getInt(Hivra::kSettingsCategory, Hivra::kSettingMaxBodyBytes, bound) == 0 &&
      bound > 0) {
    return bound;
  }
  return static_cast<long>(Hivra::kDefaultMaxBodyBytes);
}

}  // namespace

// Installed as the transport's body reader for sink-bound content updates. The transport calls
// read with the body as it arrives, and readResponse later takes mPrimitive.
class Transaction::StreamReader : public DcdTransport::BodyReader {
 public:
  explicit StreamReader(Transaction& owner) : mOwner(owner) {}
  void read(const std::map<std::string, std::string>&, dcd::BodySource& body) override {
    // Headers are logged here because the streamed path in readResponse returns before its own
    // logResponseHeaders call.
    mOwner.logResponseHeaders();
    long bytes = 0;
    mPrimitive = dcd::XmlSyntax().marshallStream(body, bodyBound(), "UTF-8", mOwner.mSink, bytes);
  }
  // Stays null until read runs, and also when parsing fails. readResponse moves it out.
  std::unique_ptr<Primitive> mPrimitive;

 private:
  Transaction& mOwner;
};

Transaction::Transaction(Request* request, DcdTransport* transport, Session* session, TransactionListener* listener)
    : mRequest(request), mTransport(transport), mSession(session), mListener(listener) {}

// Without a listener, notify does nothing.
Transaction::Transaction(Request* request, DcdTransport* transport, Session* session)
    : Transaction(request, transport, session, nullptr) {}

Transaction::~Transaction() = default;

void Transaction::notify(int code) {
  if (mListener != nullptr) mListener->notify(code);
}

std::unique_ptr<Response> Transaction::execute() {
  notify(TransactionListener::STARTED);
  if (mRequest == nullptr || mTransport == nullptr || mSession == nullptr) {
    QV_LOG(QV_LOG_ERROR, "A transaction needs a request, a transport and a session store. Aborting.");
    notify(TransactionListener::FAILED);
    return nullptr;
  }
  const int sent = send();

  // The fallback test runs before the plain status test, so a status listed in the fallback code
  // ends the exchange without FAILED and leaves the caller to act on the transport's status.
  const std::string fallbackCode = mSession->getAttribute(kAttrFallbackCode);
  const int status = mTransport->mStatusCode;
  if (isFallbackCode(status, fallbackCode)) {
    // The engine reads the status itself and falls back.
    QV_LOG(QV_LOG_DEBUG, "Find transport error %d in fallback code %s", status, fallbackCode.c_str());
    return nullptr;
  }
  // A transport failure or any non-200 status counts as failure, and any body is logged for
  // diagnosis.
  if (sent == DcdTransport::SEND_FAILURE || status != 200) {
    QV_LOG(QV_LOG_ERROR, "A transport-level error occurred.");
    if (mTransport->mResponseBody) {
      const std::size_t length = mTransport->mResponseLength > 0 ? static_cast<std::size_t>(mTransport->mResponseLength) : 0;
      QV_LOG(QV_LOG_ERROR, "The body of response since there is an error. (%s)",
             qvlog::payload(mTransport->mResponseBody.get(), length).c_str());
    }
    notify(TransactionListener::FAILED);
    return nullptr;
  }
  // Reached only with status 200. A send that was unprepared or cancelled returns null here
  // without a final notification.
  if (sent != DcdTransport::SEND_SUCCESS) return nullptr;  // not prepared, or cancelled after a 200

  std::unique_ptr<Response> response = readResponse();
  if (!response) {
    notify(TransactionListener::FAILED);
    return nullptr;
  }
  // A DCD-level error drops the response. Session errors 600 and 602 are not counted as such; see
  // hasDcdError.
  if (hasDcdError(*response)) {
    notify(TransactionListener::DCD_ERROR);
    return nullptr;
  }
  notify(TransactionListener::SUCCEEDED);
  return response;
}

void Transaction::completeRequest() {
  if (std::optional<std::string> id = mSession->nextTransactionId()) mRequest->setTransactionId(*id);
  if (std::optional<std::string> id = mSession->getCurrentSessionId()) mRequest->setSessionId(*id);
  // For example, model "A1" and version "2.0" give "A1/2.0 " followed by kDcdName, "/" and
  // kDcdVersion, and " FLP" is appended below. Missing attributes leave only the separators.
  const std::string deviceType = mSession->getAttribute(kAttrPhoneModelId) + "/" +
                                 mSession->getAttribute(kAttrPhoneSoftwareVersion) + " " + kDcdName + "/" +
                                 kDcdVersion;
  QV_LOG(QV_LOG_DEBUG, "Determined that device-type is %s", deviceType.c_str());
  mRequest->setDeviceType(deviceType + " FLP");
  const std::string subscriber = mSession->getAttribute(kAttrSubscriberId);
  QV_LOG(QV_LOG_DEBUG, "Determined that subscriber-id is %s", subscriber.c_str());
  mRequest->setSubscriberId(subscriber);
}

std::unique_ptr<dcd::Syntax> Transaction::makeSyntax() const {
  const std::string type = mRequest->getType();
  dcd::Syntax* syntax = nullptr;
  if (type == "DataRequestByUrl") {
    // The cast relies on getType reporting "DataRequestByUrl" only for DataRequestByUrl objects.
    syntax = new (std::nothrow) dcd::BinarySyntax(static_cast<const DataRequestByUrl&>(*mRequest).getId());
  } else if (type == "DataRequestByIds") {
    syntax = new (std::nothrow) dcd::MultipartSyntax();
  } else {
    syntax = new (std::nothrow) dcd::XmlSyntax();
  }
  // nothrow new gives null on allocation failure, which callers treat as no usable syntax.
  return std::unique_ptr<dcd::Syntax>(syntax);
}

int Transaction::send() {
  notify(TransactionListener::SENDING);
  // An answer of an earlier exchange on this transport must not count.
  mTransport->clearResponse();
  // Runs before isValid because the validity check sees the ids, device type and subscriber filled
  // in here.
  completeRequest();
  if (!mRequest->isValid()) {
    QV_LOG(QV_LOG_ERROR, "Encountered an invalid request. Aborting.");
    return SEND_NOT_PREPARED;
  }

  DcdTransport::HeaderMap headers;
  mTransport->setHeaders(headers, *mRequest, *mSession);
  mTransport->mRequestHeaders = std::move(headers);
  const std::string headerText = qvlog::payload(formatHeaders(mTransport->mRequestHeaders));
  QV_LOG(QV_LOG_ERROR, "Set the following headers for this request: %s", headerText.c_str());

  std::unique_ptr<dcd::Syntax> syntax = makeSyntax();
  if (!syntax) {
    QV_LOG(QV_LOG_ERROR, "Unable to determine which syntax to use when converting the request to a data block.");
    return SEND_NOT_PREPARED;
  }
  std::ostringstream block;
  if (syntax->unmarshall(*mRequest, block)) {
    const std::string text = block.str();
    // setRequestBody takes an int32_t length, so larger blocks would not fit.
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) {
      QV_LOG(QV_LOG_ERROR, "The request data-block of %zu bytes is too large to send. Aborting.", text.size());
      return SEND_NOT_PREPARED;
    }
    QV_LOG(QV_LOG_DEBUG, "Sending the request as the following data-block over the air: \n\n%s",
           qvlog::payload(text).c_str());
    mTransport->setRequestBody(text.data(), static_cast<int32_t>(text.size()));
  } else {
    QV_LOG(QV_LOG_ERROR,
           "Can't unmarshall request to a data-block, using the specified syntax. Will not be setting the request "
           "body.");
    // The request then goes out with no body rather than a stale one.
    mTransport->clearRequestBody();
  }
  syntax.reset();

  // A cancel that came before the transport had anything to abort must
  // still end this exchange; one meant for an earlier exchange must not.
  bool cancelled = false;
  {
    // Reading the flag and clearing the transport's cancel state under the lock that cancel holds
    // means a cancel lands either before this point, which skips the send, or after it, where it
    // reaches the transport.
    std::lock_guard<std::mutex> guard(mCancelLock);
    cancelled = mCancelled;
    if (!cancelled) mTransport->clearCancel();
  }

  // A content-update answer whose channels go to a sink is read as it
  // arrives, by a transport that can.
  if (mSink != nullptr && mRequest->kind() == PrimitiveKind::CONTENT_UPDATE_REQUEST) {
    // Kept in mStreamReader past send so that readResponse can collect the parsed primitive.
    mStreamReader = std::make_unique<StreamReader>(*this);
    mTransport->mBodyReader = mStreamReader.get();
  }
  const int result = cancelled ? DcdTransport::SEND_CANCELLED : mTransport->send();
  // Cleared so the transport holds no pointer to a reader that this transaction may destroy.
  mTransport->mBodyReader = nullptr;
  if (result == DcdTransport::SEND_CANCELLED) {
    QV_LOG(QV_LOG_ERROR, "This transport has been marked cancelled while the request was being sent.");
  }
  return result;
}

void Transaction::logResponseHeaders() {
  const std::string headerText = formatHeaders(mTransport->mResponseHeaders);
  const std::string shown = qvlog::payload(headerText);
  QV_LOG(QV_LOG_ERROR, "Received the following headers in the server response: %s", shown.c_str());
}

std::unique_ptr<Response> Transaction::readResponse() {
  // With a streamed body, this length is only recorded as the data size and is not used for
  // reading.
  const int32_t length = mTransport->mResponseLength;
  QV_LOG(QV_LOG_DEBUG, "Response received from the network, got status code %d and %ld bytes of data returned.",
         mTransport->mStatusCode, static_cast<long>(length));
  std::unique_ptr<Primitive> primitive;
  if (mTransport->mBodyStreamed) {
    // Read while it arrived.
    if (mStreamReader) primitive = std::move(mStreamReader->mPrimitive);
    mStreamReader.reset();
    return asResponse(std::move(primitive), length);
  }
  if (!mTransport->mResponseBody || length <= 0) {
    QV_LOG(QV_LOG_ERROR, "Did not obtain a response body.");
    return nullptr;
  }
  std::unique_ptr<dcd::Syntax> syntax = makeSyntax();
  if (!syntax) {
    QV_LOG(QV_LOG_ERROR, "Unable to determine which syntax to use when converting the request to a data block.");
    return nullptr;
  }
  logResponseHeaders();

  if (mSink != nullptr && mRequest->kind() == PrimitiveKind::CONTENT_UPDATE_REQUEST) {
    // Only the channel being stored is held, so the answer may be as
    // large as the body bound.
    MemorySource source(mTransport->mResponseBody.get(), length);
    long read = 0;
    // The cast assumes makeSyntax chose XmlSyntax for content-update requests.
    primitive = static_cast<dcd::XmlSyntax&>(*syntax).marshallStream(source, bodyBound(), "UTF-8", mSink, read);
  } else {
    primitive = syntax->marshall(dcd::SyntaxHeaders(mTransport->mResponseHeaders), mTransport->mResponseBody.get(),
                                 length, "UTF-8");
  }
  return asResponse(std::move(primitive), length);
}

std::unique_ptr<Response> Transaction::asResponse(std::unique_ptr<Primitive> primitive, int32_t length) {
  if (!primitive) return nullptr;
  // Only kinds accepted by isResponseKind are treated as responses. Anything else is destroyed
  // along with primitive.
  Response* response = isResponseKind(primitive->kind()) ? static_cast<Response*>(primitive.get()) : nullptr;
  if (response == nullptr) {
    QV_LOG(QV_LOG_ERROR, "The server answered with a %s, which is not a response. Ignoring it.",
           primitive->getType().c_str());
    return nullptr;
  }
  response->setDataSize(length);
  // The same object, owned from here on as the response.
  return std::unique_ptr<Response>(static_cast<Response*>(primitive.release()));
}

bool Transaction::hasDcdError(const Response& response) {
  const std::string protocolVersion = mSession->getAttribute(kAttrProtocolVer);
  const std::string fallbackCode = mSession->getAttribute(kAttrFallbackCode);
  const Result* result = response.getResult();
  if (result == nullptr || result->getCode() == nullptr) return false;
  const int code = result->getCode()->code();
  // For example, code 600 with protocol_ver equal to kSessionProtocolVersion empties the session
  // file, so the next isValid is false. The response is still delivered.
  if (code == 600 || code == 602) {
    // Session errors are delivered; the engine registers again.
    if (protocolVersion == kSessionProtocolVersion) {
      mSession->setValid(false);
    } else {
      QV_LOG(QV_LOG_ERROR, "[18344]Wired! Got wrong session response but protocol does not support session");
    }
    return false;
  }
  // For example, 404 or 950 is an error unless it matches the fallback code, while 200, 300 or 800
  // never is.
  if (!isFallbackCode(code, fallbackCode) && ((code >= 400 && code <= 699) || (code >= 900 && code <= 999))) {
    QV_LOG(QV_LOG_ERROR, "Encountered a DCD response that has reported a DCD-level error, %d. Retrying", code);
    return true;
  }
  return false;
}

bool Transaction::isFallbackCode(int status, const std::string& fallbackCode) {
  if (fallbackCode.empty()) {
    QV_LOG(QV_LOG_DEBUG, "The length of Fallback code is ZERO");
    return false;
  }
  // Matching is by substring of the decimal status. With "503,504", 503 matches, and so do 50 and
  // 3.
  if (fallbackCode.find(std::to_string(status)) == std::string::npos) {
    QV_LOG(QV_LOG_DEBUG, "The result of find is %d", -1);
    return false;
  }
  return true;
}

bool Transaction::cancel() {
  std::lock_guard<std::mutex> guard(mCancelLock);
  // The flag stays set even when the transport refuses, so a send that has not yet reached the
  // transport will skip it.
  mCancelled = true;
  // A transaction without a transport reports false.
  const bool accepted = mTransport != nullptr && mTransport->cancel();
  if (accepted) {
    QV_LOG(QV_LOG_DEBUG, "This transaction has been marked cancelled.");
  } else {
    QV_LOG(QV_LOG_ERROR, "Unable to cancel the currently pending transport activity.");
  }
  return accepted;
}

bool Transaction::isCancelled() {
  std::lock_guard<std::mutex> guard(mCancelLock);
  return mCancelled;
}

}  // namespace txn
