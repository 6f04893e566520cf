/*
 * Turns DCD XML bytes into primitives, and primitives back into XML text. marshall parses a buffer
 * already in memory, after checking its length against kMaxDocumentBytes and its charset name.
 * marshallStream pulls bytes from a BodySource through a libxml2 read callback that counts them
 * against the caller's bound. Both create the libxml2 reader with the same options, wrap it in an
 * xml::Reader and pass it to readDocument, which moves to the first element after the dcd element
 * and has xml::readPrimitive convert it. unmarshall looks up the writer for the primitive's type
 * and writes through a string buffer.
 */
#include "syntax/XmlSyntax.h"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <mutex>
#include <sstream>

#include "platform/Log.h"
#include "syntax/XmlConverters.h"
#include "syntax/XmlReader.h"
#include "syntax/XmlWriter.h"

namespace dcd {

namespace {

// Sets up libxml2's global parser state once per process, before any reader is created; call_once
// makes concurrent first callers wait until that one call has finished.
void initParserOnce() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

}  // namespace

namespace {

// Reads the primitive of the document the reader is over: the first
// element after the dcd element. The content sets of a content-update
// response go to sink when it is set.
std::unique_ptr<txn::Primitive> readDocument(xml::Reader& reader, ContentSetSink* sink) {
  // Registered before the first read, so that collectXmlError can store the first error and its
  // line in reader for the failure log below.
  xmlTextReaderSetStructuredErrorHandler(reader.r, xml::collectXmlError, &reader);
  // Becomes true once the dcd element has been seen; the next element node after it ends the loop.
  // For <dcd><get-request/></dcd> the loop stops on get-request.
  bool previousWasDcd = false;
  for (;;) {
    int ret = xmlTextReaderRead(reader.r);
    // xmlTextReaderRead returns 1 for a node, 0 at the end of the document and -1 on an error, so
    // 0 means the document ended with no element after dcd.
    if (ret != 1) {
      if (ret < 0) {
        QV_LOG(QV_LOG_ERROR, "Unable to read the XML data block (line %d): %s", reader.errorLine,
               reader.error.empty() ? "malformed document" : reader.error.c_str());
      } else {
        QV_LOG(QV_LOG_ERROR, "Unable to find start of first DCD XML element after the dcd root element.");
      }
      return nullptr;
    }
    int type = xmlTextReaderNodeType(reader.r);
    // Any DOCTYPE fails the read, whatever it declares.
    if (type == XML_READER_TYPE_DOCUMENT_TYPE) {
      QV_LOG(QV_LOG_ERROR, "The XML data block declares a document type. Refusing it.");
      return nullptr;
    }
    // Text, comments and end tags between elements do not count as the element after dcd.
    if (type != XML_READER_TYPE_ELEMENT) continue;
    if (previousWasDcd) break;
    previousWasDcd = xml::isNamed(reader, "dcd");
  }
  if (xml::isNamed(reader, "content-update-response")) reader.sink = sink;
  return xml::readPrimitive(reader);
}

// The read callback of a streamed document: counts the bytes against the
// bound.
struct StreamInput {
  BodySource* source;
  long maxBytes;
  // Bytes accepted so far; marshallStream reports this value as bytesRead.
  long total = 0;
};

// Read callback for xmlReaderForIO. It returns the byte count, 0 at the end of input and -1 to
// fail the parse, so a negative count from the source becomes -1. With maxBytes 100, total 90 and
// got 20, 110 exceeds the bound, the read fails and total stays 90.
int readStreamInput(void* context, char* buffer, int length) {
  auto* input = static_cast<StreamInput*>(context);
  const int got = input->source->read(buffer, length);
  if (got <= 0) return got < 0 ? -1 : 0;
  if (input->total + got > input->maxBytes) {
    QV_LOG(QV_LOG_ERROR,
           "The XML data block of more than %ld bytes is larger than the limit of %ld bytes. Refusing it.",
           input->total + got, input->maxBytes);
    return -1;
  }
  input->total += got;
  return got;
}

// The source belongs to the caller, so closing has nothing to release.
int closeStreamInput(void*) { return 0; }

}  // namespace

std::unique_ptr<txn::Primitive> XmlSyntax::marshall(const SyntaxHeaders&, const char* data, long length,
                                                    const std::string& charset) {
  if (data == nullptr || length <= 0) {
    QV_LOG(QV_LOG_ERROR, "Encountered invalid method arguments.");
    return nullptr;
  }
  // Because of this check, the static_cast<int> of length below cannot exceed kMaxDocumentBytes.
  if (length > kMaxDocumentBytes) {
    QV_LOG(QV_LOG_ERROR, "The XML data block of %ld bytes is larger than the limit of %ld bytes. Refusing it.", length,
           kMaxDocumentBytes);
    return nullptr;
  }
  // An encoding name libxml2 does not know is refused before any reader is created.
  if (xmlParseCharEncoding(charset.c_str()) == XML_CHAR_ENCODING_ERROR) {
    QV_LOG(QV_LOG_ERROR, "Unable to find a character encoding that matches the name %s. Aborting.", charset.c_str());
    return nullptr;
  }
  initParserOnce();
  // No network access, no external DTD, no entity substitution (the
  // defaults), and documents with a document type are refused below.
  // CDATA sections arrive as the text they hold.
  xml::ReaderPtr owner(
      xmlReaderForMemory(data, static_cast<int>(length), nullptr, charset.c_str(), XML_PARSE_NONET | XML_PARSE_NOCDATA));
  if (!owner) {
    QV_LOG(QV_LOG_ERROR, "Unable to instantiate a XML reader.");
    return nullptr;
  }
  xml::Reader reader;
  reader.r = owner.get();
  return readDocument(reader, nullptr);
}

std::unique_ptr<txn::Primitive> XmlSyntax::marshallStream(BodySource& source, long maxBytes, const std::string& charset,
                                                          ContentSetSink* sink, long& bytesRead) {
  bytesRead = 0;
  if (xmlParseCharEncoding(charset.c_str()) == XML_CHAR_ENCODING_ERROR) {
    QV_LOG(QV_LOG_ERROR, "Unable to find a character encoding that matches the name %s. Aborting.", charset.c_str());
    return nullptr;
  }
  initParserOnce();
  // The reader's callbacks point at input on this frame; owner is declared after it, so it is
  // destroyed first.
  StreamInput input{&source, maxBytes};
  // The same reader options as marshall's.
  xml::ReaderPtr owner(xmlReaderForIO(readStreamInput, closeStreamInput, &input, nullptr, charset.c_str(),
                                      XML_PARSE_NONET | XML_PARSE_NOCDATA));
  if (!owner) {
    QV_LOG(QV_LOG_ERROR, "Unable to instantiate a XML reader.");
    return nullptr;
  }
  xml::Reader reader;
  reader.r = owner.get();
  std::unique_ptr<txn::Primitive> primitive = readDocument(reader, sink);
  // Set whether or not the read succeeded, so the caller learns how much of source was consumed.
  bytesRead = input.total;
  // A source that gave no bytes at all is logged as a bad call as well as a failed read.
  if (input.total == 0 && !primitive) QV_LOG(QV_LOG_ERROR, "Encountered invalid method arguments.");
  return primitive;
}

bool XmlSyntax::unmarshall(const txn::Primitive& primitive, std::ostream& out) {
  std::string type = primitive.getType();
  xml::Writer writer = xml::writerForType(type);
  if (writer == nullptr) {
    QV_LOG(QV_LOG_ERROR, "Encountered a primitive that is not supported by this syntax.");
    return false;
  }
  QV_LOG(QV_LOG_DEBUG, "Attempting to unmarshall the primitive, %s", type.c_str());
  // Written aside first, so that a failure leaves out untouched.
  std::ostringstream text;
  if (!writer(primitive, text)) return false;
  out << text.str();
  // False when out was already in a failed state or failed while taking the text.
  return static_cast<bool>(out);
}

}  // namespace dcd
