/*
 * Provides the transport behaviour shared by all bindings: empty defaults for setHeaders and
 * clearCancel, the headers that depend on the request kind, an owned copy of the request body, and
 * the reset of response state. A length of -1 marks both an absent request body and an absent
 * response.
 */
#include "transport/DcdTransport.h"

#include <cstring>

#include "platform/Log.h"
#include "txn/Primitives.h"

DcdTransport::~DcdTransport() = default;

void DcdTransport::setHeaders(HeaderMap&, const txn::Request&, const txn::Session&) {}

void DcdTransport::setRequestKindHeaders(HeaderMap& headers, const txn::Request& request) {
  // The static_cast below relies on getType naming the request's actual class.
  const std::string type = request.getType();
  const bool byIds = type == "DataRequestByIds";
  if (byIds) {
    const auto& ids = static_cast<const txn::DataRequestByIds&>(request).getIds();
    if (ids.empty()) {
      QV_LOG(QV_LOG_ERROR, "Data request has not specified any ids. Unable to produce headers for this request.");
    } else {
      std::string joined;
      // Joins the ids with commas, so {"a","b"} becomes "a,b".
      for (const std::string& id : ids) joined += (joined.empty() ? "" : ",") + id;
      QV_LOG(QV_LOG_DEBUG, "Setting headers for a data request that is requesting ids: %s", joined.c_str());
      headers["X-FL-Request-Id"] = joined;
    }
  }
  // Both data-request kinds get the data request type, even when no ids are given; every other
  // kind gets the DCD MIME Content-Type instead.
  if (byIds || type == "DataRequestByUrl") {
    headers["X-FL-RequestType"] = "data";
  } else {
    headers["Content-Type"] = txn::kDcdMimeType;
  }
}

void DcdTransport::clearCancel() {}

void DcdTransport::setRequestBody(const char* data, int32_t length) {
  // Cleared first, so refused input leaves no body (length -1) rather than the previous one.
  clearRequestBody();
  if (length < 0 || (data == nullptr && length > 0)) {
    QV_LOG(QV_LOG_ERROR, "Refusing a request body of %d bytes at %p.", length, static_cast<const void*>(data));
    return;
  }
  // One extra byte keeps the body printable as text in log lines.
  std::unique_ptr<char[]> copy(new char[static_cast<std::size_t>(length) + 1]());
  if (length > 0) std::strncpy(copy.get(), data, static_cast<std::size_t>(length));
  mBody = std::move(copy);
  mBodyLength = length;
}

void DcdTransport::clearRequestBody() {
  mBody.reset();
  mBodyLength = -1;
}

void DcdTransport::clearResponse() {
  mStatusCode = -1;
  mResponseBody.reset();
  mResponseLength = -1;
  mResponseHeaders.clear();
  mBodyStreamed = false;
}
