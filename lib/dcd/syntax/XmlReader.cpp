/*
 * Gives the XML converters their shared helpers over a libxml2 text reader. They move to the next
 * node and log why a move failed, and they read attributes, integers, status codes and element
 * text. They also copy ext-block subtrees verbatim and keep the first parser error, so that
 * advance can report its message and line.
 */
#include "syntax/XmlReader.h"

#include <libxml/tree.h>

#include <climits>
#include <cstring>

#include "platform/Log.h"
#include "platform/Types.h"

namespace dcd {
namespace xml {

// Only the first message at XML_ERR_ERROR or above is kept; warnings and later errors are dropped,
// so advance reports the earliest cause. Trailing CR and LF characters are stripped before the
// message is logged.
void collectXmlError(void* userData, xmlErrorPtr error) {
  auto* reader = static_cast<Reader*>(userData);
  if (reader == nullptr || error == nullptr || error->level < XML_ERR_ERROR || !reader->error.empty()) return;
  reader->error = error->message != nullptr ? error->message : "unknown error";
  while (!reader->error.empty() && (reader->error.back() == '\n' || reader->error.back() == '\r')) {
    reader->error.pop_back();
  }
  reader->errorLine = error->line;
}

const char* nodeName(Reader& reader) {
  const xmlChar* name = xmlTextReaderConstName(reader.r);
  return name != nullptr ? reinterpret_cast<const char*>(name) : "";
}

bool isNamed(Reader& reader, const char* name) { return std::strcmp(nodeName(reader), name) == 0; }

// xmlTextReaderRead gives 1 for a node, 0 at end of input and -1 on error. Callers only advance
// while inside an element, so end of input means the document was cut short, and both cases return
// false.
bool advance(Reader& reader, const char* inside) {
  int ret = xmlTextReaderRead(reader.r);
  if (ret == 1) return true;
  if (ret < 0) {
    QV_LOG(QV_LOG_ERROR, "Unable to read the XML data block inside the element %s (line %d): %s", inside,
           reader.errorLine, reader.error.empty() ? "malformed document" : reader.error.c_str());
  } else {
    QV_LOG(QV_LOG_ERROR, "The XML data block ended inside the element %s.", inside);
  }
  return false;
}

// The converters ask for every attribute an element may have, and most are
// absent: the element's attribute list as parsed answers at once. A value
// of plain text (nearly all) is read from it in place, as the reader would
// copy it; anything else (entity references) is left to the reader. An
// attribute in a namespace never answers a plain name.
std::unique_ptr<std::string> attribute(Reader& reader, const char* name) {
  const xmlNode* node = xmlTextReaderCurrentNode(reader.r);
  if (node != nullptr && node->type == XML_ELEMENT_NODE) {
    const xmlAttr* found = nullptr;
    // The first attribute without a namespace and with this exact name is taken.
    for (const xmlAttr* a = node->properties; a != nullptr && found == nullptr; a = a->next) {
      if (a->ns == nullptr && xmlStrEqual(a->name, reinterpret_cast<const xmlChar*>(name))) found = a;
    }
    if (found == nullptr) return nullptr;
    const xmlNode* text = found->children;
    // An attribute with no child nodes has an empty value, which gives an empty string and not
    // null.
    if (text == nullptr) return std::make_unique<std::string>();
    // A single text or CDATA child is copied directly. Several children, as with entity
    // references, fall through to xmlTextReaderGetAttribute below.
    if (text->next == nullptr && (text->type == XML_TEXT_NODE || text->type == XML_CDATA_SECTION_NODE)) {
      return std::make_unique<std::string>(text->content != nullptr ? reinterpret_cast<const char*>(text->content)
                                                                    : "");
    }
  }
  // Also reached when the current node is not an element. The returned string is newly allocated
  // and owned by XmlText.
  qvxml::XmlText value(xmlTextReaderGetAttribute(reader.r, reinterpret_cast<const xmlChar*>(name)));
  if (!value) return nullptr;
  return std::make_unique<std::string>(reinterpret_cast<const char*>(value.get()));
}

std::unique_ptr<std::string> requiredAttribute(Reader& reader, const char* name) {
  std::unique_ptr<std::string> value = attribute(reader, name);
  if (!value) QV_LOG(QV_LOG_ERROR, "Missing required attribute, %s", name);
  return value;
}

// toInt reads into a long, so a value such as 3000000000, which fits a 64-bit long but not
// int32_t, is refused here instead of wrapping.
bool parseInt(const std::string& text, int32_t& out) {
  long value = 0;
  if (!MString::toInt(text, value) || value < INT32_MIN || value > INT32_MAX) return false;
  out = static_cast<int32_t>(value);
  return true;
}

const txn::StatusCode* codeAttribute(Reader& reader) {
  std::unique_ptr<std::string> value = attribute(reader, "code");
  int32_t number = 0;
  // A code that is absent and one that is not a number both log the same missing-attribute
  // message.
  if (!value || !parseInt(*value, number)) {
    QV_LOG(QV_LOG_ERROR, "Missing required attribute, code");
    return nullptr;
  }
  const txn::StatusCode* code = txn::StatusCode::fromCode(number);
  if (code == nullptr) QV_LOG(QV_LOG_ERROR, "Unable to convert integer %d to a status code", number);
  return code;
}

// Reads to this element's end node, keeping the last direct text child. The method returns false
// only when advance fails. An element without text returns true with an empty value, and each
// caller decides whether to refuse it or skip it.
bool elementText(Reader& reader, std::string& value) {
  value.clear();
  bool found = false;
  int depth = xmlTextReaderDepth(reader.r);
  if (xmlTextReaderIsEmptyElement(reader.r) != 1) {
    std::string name = nodeName(reader);
    for (;;) {
      if (!advance(reader, name.c_str())) return false;
      int d = xmlTextReaderDepth(reader.r);
      if (d == depth) break;
      if (d == depth + 1 && xmlTextReaderNodeType(reader.r) == XML_READER_TYPE_TEXT) {
        const xmlChar* text = xmlTextReaderConstValue(reader.r);
        value = text != nullptr ? reinterpret_cast<const char*>(text) : "";
        found = true;
      }
    }
  }
  if (!found) QV_LOG(QV_LOG_ERROR, "No value for this element");
  return true;
}

bool readExtBlock(txn::Primitive& p, Reader& reader) {
  // When the reader is not on an ext-block, nothing is stored and the read goes on.
  if (!isNamed(reader, "ext-block")) return true;
  xmlNodePtr node = xmlTextReaderExpand(reader.r);
  if (node == nullptr) {
    QV_LOG(QV_LOG_ERROR, "Unable to get ext-block node. Aborting.");
    return false;
  }
  qvxml::BufferPtr buffer(xmlBufferCreate());
  // The subtree is written with level 0 and formatting off, so its bytes stay as the parser kept
  // them, without added indentation.
  if (!buffer || xmlNodeDump(buffer.get(), node->doc, node, 0, 0) == -1) {
    QV_LOG(QV_LOG_ERROR, "Unable to read contents of ext-block node.");
    return false;
  }
  int length = xmlBufferLength(buffer.get());
  p.setExtBlock(std::make_unique<txn::ExtBlock>(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
                                                length > 0 ? static_cast<std::size_t>(length) : 0));
  QV_LOG(QV_LOG_DEBUG, "Copied an ext-block of size %d to this Primitive.", length);
  return true;
}

}  // namespace xml
}  // namespace dcd
