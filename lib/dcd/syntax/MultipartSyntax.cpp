/*
 * Reads a multipart MIME answer into a DataResponse with one data block per usable part. marshall
 * finds the content-type header by case-insensitive name and puts it as a header line in front of
 * the body, so the multipart library can parse the answer as one MIME entity. Each child part then
 * gives its Content-Id, its content type and its body, which is read in 1024-byte steps. A part
 * that lacks any of these, fails to read, is empty or is too large for uint32_t is skipped, and
 * the rest are still kept.
 */
#include "syntax/MultipartSyntax.h"

#include <strings.h>

#include <cstdint>
#include <cstdlib>

#include "platform/Log.h"
#include "platform/multipart.h"

namespace dcd {

namespace {

// getHeader and getContentType hand back strings that CString owns through this deleter, so every
// exit from the loop body, each continue included, frees them.
struct FreeDeleter {
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory): the C library hands the text over; this is its owner
  void operator()(char* text) const { std::free(text); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

constexpr std::size_t kReadStep = 1024;

}  // namespace

std::unique_ptr<txn::Primitive> MultipartSyntax::marshall(const SyntaxHeaders& headers, const char* data, long length,
                                                          const std::string&) {
  if (length < 0 || (data == nullptr && length > 0)) {
    QV_LOG(QV_LOG_ERROR, "Encountered invalid method arguments.");
    return nullptr;
  }
  const std::string* contentType = nullptr;
  // The map orders names by byte value, so when several spellings are present the first in that
  // order wins: "CONTENT-TYPE" comes before "Content-Type", which comes before "content-type".
  for (const auto& header : headers) {
    QV_LOG(QV_LOG_DEBUG, "Seeing if header, %s, is equal to 'content-type'", header.first.c_str());
    if (strcasecmp(header.first.c_str(), "content-type") == 0) {
      contentType = &header.second;
      break;
    }
  }
  if (contentType == nullptr) {
    QV_LOG(QV_LOG_ERROR,
           "Server response did not include a content-type header. Unable to parse this response as a multipart "
           "message.");
    return nullptr;
  }
  QV_LOG(QV_LOG_DEBUG, "Found a content-type header in the response with value, %s", contentType->c_str());

  // The answer as one MIME entity: its content type, then the body bytes.
  std::string text = "Content-Type:" + *contentType + "\r\n";
  // An empty body is allowed here. The entity then holds only the header line, and the parse or
  // the child count decides what follows.
  if (length > 0) text.append(data, static_cast<std::size_t>(length));

  // text stays alive until marshall returns, which covers every use of entity and of the parts
  // read from it.
  multipart::Entity entity(text.data(), text.size());
  int rc = entity.parse();
  if (rc != multipart::kOk) {
    QV_LOG(QV_LOG_ERROR, "Unable to parse the data block as a multipart MIME message. Got error %d", rc);
    return nullptr;
  }
  if (entity.getChildCount() < 1) {
    QV_LOG(QV_LOG_ERROR, "No parts were found in the multipart MIME message.");
    return nullptr;
  }
  QV_LOG(QV_LOG_DEBUG, "Successfully parsed the data-block as a multipart MIME message. Found %d parts.",
         entity.getChildCount());

  std::unique_ptr<txn::DataResponse> response(new txn::DataResponse());
  for (multipart::Entity* part = entity.getFirstChild(); part != nullptr; part = part->getNextSibling()) {
    CString contentId(part->getHeader("Content-Id"));
    if (!contentId || contentId.get()[0] == '\0') {
      QV_LOG(QV_LOG_ERROR, "Unable to find the content-id for this part. Skipping.");
      continue;
    }
    CString partType(part->getContentType());
    if (!partType || partType.get()[0] == '\0') {
      QV_LOG(QV_LOG_ERROR, "Unable to find the content-type for this part. Skipping.");
      continue;
    }
    std::string body;
    char buffer[kReadStep];
    std::size_t count = 0;
    int status;
    while ((status = part->readBodyStream(buffer, sizeof buffer, &count)) == multipart::kOk) body.append(buffer, count);
    if (status != multipart::kEndOfBody) {
      QV_LOG(QV_LOG_ERROR, "An error occurred while reading the data for this part.");
      continue;
    }
    QV_LOG(QV_LOG_DEBUG, "For part, obtained a data block of size %d.", static_cast<int>(body.size()));
    if (body.empty()) {
      QV_LOG(QV_LOG_ERROR, "The part with content-id %s has an empty body. Skipping.", contentId.get());
      continue;
    }
    // Checked before the uint32_t cast in the DataBlock constructor, which would otherwise wrap
    // the size.
    if (body.size() > UINT32_MAX) {
      QV_LOG(QV_LOG_ERROR, "The part with content-id %s is too large. Skipping.", contentId.get());
      continue;
    }
    response->addBlock(std::make_unique<txn::DataBlock>(body.data(), static_cast<uint32_t>(body.size()),
                                                        contentId.get(), partType.get()));
  }
  // If every part was skipped, the response holds no blocks but is still returned rather than
  // null.
  return response;
}

bool MultipartSyntax::unmarshall(const txn::Primitive&, std::ostream&) {
  QV_LOG(QV_LOG_DEBUG,
         "Primitives can not be converted into a multipart MIME format. This syntax is not yet supported.");
  return false;
}

}  // namespace dcd
