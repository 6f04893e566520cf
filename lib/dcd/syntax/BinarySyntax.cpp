/*
 * Turns a server answer that is one opaque body into a DataResponse holding a single data block,
 * tagged with this syntax's content id and the answer's content type. marshall checks its
 * arguments, looks up the content type, and copies the bytes into the block. unmarshall refuses on
 * every call.
 */
#include "syntax/BinarySyntax.h"

#include <strings.h>

#include <cstdint>

#include "platform/Log.h"

namespace dcd {

std::unique_ptr<txn::Primitive> BinarySyntax::marshall(const SyntaxHeaders& headers, const char* data, long length,
                                                       const std::string&) {
  // The uint32_t cap keeps the later cast from wrapping, so a length of 4294967296 is refused
  // rather than stored as 0. A null data with length 0 passes and yields an empty block.
  if (length < 0 || (data == nullptr && length > 0) || static_cast<unsigned long>(length) > UINT32_MAX) {
    QV_LOG(QV_LOG_ERROR, "Encountered invalid method arguments.");
    return nullptr;
  }
  std::unique_ptr<txn::DataResponse> response(new txn::DataResponse());

  // Header names are case-insensitive on the wire (and lower case over
  // HTTP/2), so any spelling counts once the exact one is missing.
  const std::string* contentType = nullptr;
  auto exact = headers.find("Content-Type");
  if (exact != headers.end()) {
    contentType = &exact->second;
  } else {
    for (const auto& header : headers) {
      if (strcasecmp(header.first.c_str(), "Content-Type") == 0) {
        contentType = &header.second;
        break;
      }
    }
  }
  std::string type;
  if (contentType != nullptr) {
    type = *contentType;
    QV_LOG(QV_LOG_DEBUG, "Set the content-type for the data with id %s, to %s", mContentId.c_str(), type.c_str());
  } else {
    QV_LOG(QV_LOG_ERROR, "Unable to determine the content-type of the data block. Setting to empty string.");
  }
  // An empty content id only logs; the block is still added under that empty id.
  if (mContentId.empty()) {
    QV_LOG(QV_LOG_ERROR,
           "Encountered an empty content-id while trying to convert a data block into a txn::DataResponse. "
           "Continuing anyway.");
  }
  // A missing content type reaches here as an empty string, so the block is added either way.
  response->addBlock(std::make_unique<txn::DataBlock>(data, static_cast<uint32_t>(length), mContentId, type));
  return response;
}

bool BinarySyntax::unmarshall(const txn::Primitive&, std::ostream&) {
  QV_LOG(QV_LOG_DEBUG, "Primitives can not be converted into a binary format. This syntax is not yet supported.");
  return false;
}

}  // namespace dcd
