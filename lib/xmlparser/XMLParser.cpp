#include "XMLParser.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>
#include <libxml/xmlversion.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/LibXml.h"
#include "platform/Log.h"

namespace xmlparser {

namespace {

using qvxml::ReaderPtr;
using qvxml::XmlText;

// The first error libxml2 reports; nothing goes to standard error.
struct ErrorSink {
  std::string message;
  int line = 0;
};

#if LIBXML_VERSION >= 21200
void onXmlError(void* arg, const xmlError* error) {
#else
void onXmlError(void* arg, xmlErrorPtr error) {
#endif
  ErrorSink* sink = static_cast<ErrorSink*>(arg);
  if (error == nullptr || error->level < XML_ERR_ERROR || !sink->message.empty()) return;
  sink->message = error->message != nullptr ? error->message : "unknown XML error";
  while (!sink->message.empty() && (sink->message.back() == '\n' || sink->message.back() == '\r')) {
    sink->message.pop_back();
  }
  sink->line = error->line;
}

const char* str(const xmlChar* text) { return text != nullptr ? reinterpret_cast<const char*>(text) : ""; }

class Marshaller {
 public:
  Marshaller(xmlTextReaderPtr reader, int maxDepth, long maxElements, const ErrorSink& sink, std::string& error,
             ChildTaker* taker)
      : mReader(reader), mMaxDepth(maxDepth), mMaxElements(maxElements), mSink(sink), mError(error), mTaker(taker) {}

  // Moves to the first element called name.
  bool findRoot(const char* name) {
    for (;;) {
      int r = xmlTextReaderRead(mReader);
      if (r != 1) {
        if (r < 0) logMalformed();
        return false;
      }
      if (xmlTextReaderNodeType(mReader) != XML_READER_TYPE_ELEMENT) continue;
      if (!withinBounds(str(xmlTextReaderConstName(mReader)))) return false;
      if (std::strcmp(str(xmlTextReaderConstName(mReader)), name) == 0) return true;
    }
  }

  bool marshal(Element& element) {
    const ElementShell& shell = element.shell();
    const std::string name = shell.name();
    const int depth = xmlTextReaderDepth(mReader);

    if (!element.beforeMarshal()) return failChildren(name);
    for (const AttributeDecl& attribute : shell.attributes()) {
      XmlText value(xmlTextReaderGetAttribute(mReader, reinterpret_cast<const xmlChar*>(attribute.name)));
      if (!value) {
        if (!attribute.required) continue;
        QV_LOG(QV_LOG_ERROR, "Attribute %s is required, but not presend.\n", attribute.name);
        return failAttribute(name, attribute.name);
      }
      if (!xmlvalue::assign(attribute.slot, element, str(value.get()))) return failAttribute(name, attribute.name);
    }

    const std::vector<ChildDecl>& declared = shell.children();
    std::vector<int> counts(declared.size(), 0);
    if (xmlTextReaderIsEmptyElement(mReader) != 1) {
      for (;;) {
        int r = xmlTextReaderRead(mReader);
        if (r != 1) {
          if (r < 0) {
            logMalformed();
          } else {
            QV_LOG(QV_LOG_ERROR, "XMLParser: the document ends inside element %s\n", name.c_str());
            append("The document ends inside element " + name + ".");
          }
          return failChildren(name);
        }
        const int type = xmlTextReaderNodeType(mReader);
        if (type == XML_READER_TYPE_END_ELEMENT && xmlTextReaderDepth(mReader) == depth) break;
        if (type == XML_READER_TYPE_TEXT) {
          const ValueSlot* slot = shell.value();
          if (slot != nullptr && !xmlvalue::assign(*slot, element, str(xmlTextReaderConstValue(mReader)))) {
            std::string text = "Unable to handle this element's value, " + name;
            QV_LOG(QV_LOG_ERROR, "%s", text.c_str());
            append(text);
            return failChildren(name);
          }
          continue;
        }
        if (type != XML_READER_TYPE_ELEMENT) continue;

        const std::string childName = str(xmlTextReaderConstName(mReader));
        if (!withinBounds(childName)) return failChildren(name);
        const ChildDecl* decl = shell.findChild(childName.c_str());
        if (decl == nullptr) {
          // Skipped: what lies inside it is met by this same loop.
          if (++mUnknown <= XMLParser::kMaxUnknownLogged) {
            QV_LOG(QV_LOG_ERROR, "ElementShell::handleChildElement: Not find the element:%s\n", childName.c_str());
          }
          continue;
        }
        const size_t index = static_cast<size_t>(decl - declared.data());
        // Past the maximum the element fails anyway; stop reading now.
        if (++counts[index] > decl->max) return failCount(name, *decl);
        std::unique_ptr<Element> child = decl->create();
        ++mLevel;
        const bool read = marshal(*child);
        --mLevel;
        if (!read) {
          if (decl->single) {
            QV_LOG(QV_LOG_ERROR, "Element::setValue: parser %s error!\n", childName.c_str());
          } else {
            QV_LOG(QV_LOG_ERROR, "Parse element %s error!\n", childName.c_str());
          }
          std::string text = "ElementShell " + name + " handleChildElement \"" + childName + "\" error!";
          QV_LOG(QV_LOG_ERROR, "%s", text.c_str());
          append(text);
          return failChildren(name);
        }
        if (mLevel == 0 && mTaker != nullptr && !mTaker->take(element, child)) return failChildren(name);
        if (child) decl->store(element, std::move(child));
      }
    }

    for (size_t i = 0; i < declared.size(); ++i) {
      if (counts[i] < declared[i].min || counts[i] > declared[i].max) return failCount(name, declared[i]);
    }
    if (!element.afterMarshal()) return failChildren(name);
    return true;
  }

  // The closing line for the unknown elements that were not logged one by one.
  // Reads past the root to the end of the document; false when the rest
  // is not well-formed.
  bool readToEnd() {
    int r;
    while ((r = xmlTextReaderRead(mReader)) == 1) {
    }
    if (r == 0) return true;
    logMalformed();
    return false;
  }

  void reportUnknown() const {
    if (mUnknown > XMLParser::kMaxUnknownLogged) {
      QV_LOG(QV_LOG_ERROR, "ElementShell::handleChildElement: %ld more unknown elements skipped\n",
             mUnknown - XMLParser::kMaxUnknownLogged);
    }
  }

 private:
  void append(const std::string& text) {
    if (!mError.empty()) mError += '\n';
    mError += text;
  }

  bool withinBounds(const std::string& elementName) {
    if (++mElements > mMaxElements) {
      QV_LOG(QV_LOG_ERROR, "XMLParser: the document has more than %ld elements\n", mMaxElements);
      append("The document has more than " + std::to_string(mMaxElements) + " elements.");
      return false;
    }
    const int depth = xmlTextReaderDepth(mReader);
    if (depth > mMaxDepth) {
      QV_LOG(QV_LOG_ERROR, "XMLParser: element %s is nested %d deep, more than %d\n", elementName.c_str(), depth,
             mMaxDepth);
      append("Element " + elementName + " is nested too deep.");
      return false;
    }
    return true;
  }

  void logMalformed() {
    const std::string reason = mSink.message.empty() ? "the XML reader failed" : mSink.message;
    QV_LOG(QV_LOG_ERROR, "XMLParser: the document is not well-formed XML (line %d): %s\n", mSink.line, reason.c_str());
    append("The document is not well-formed XML: " + reason);
  }

  bool failAttribute(const std::string& name, const char* attribute) {
    std::string text = "Element [" + name + "] handleattribute [" + attribute + "] error!";
    QV_LOG(QV_LOG_ERROR, "%s", text.c_str());
    append(text);
    append("Unable to handle this element's attributes, " + name + ". Marking this element as invalid and aborting.");
    return false;
  }

  bool failCount(const std::string& name, const ChildDecl& decl) {
    QV_LOG(QV_LOG_ERROR, "Element number error:%s\n", decl.name);
    std::string text = "ElementShell " + name + " handleChildElement error!";
    QV_LOG(QV_LOG_ERROR, "%s", text.c_str());
    return failChildren(name);
  }

  bool failChildren(const std::string& name) {
    std::string text = "Unable to handle this child element, " + name + ". Marking this element as invalid and aborting.";
    QV_LOG(QV_LOG_ERROR, "%s", text.c_str());
    append(text);
    return false;
  }

  xmlTextReaderPtr mReader;
  int mMaxDepth;
  long mMaxElements;
  const ErrorSink& mSink;
  std::string& mError;
  ChildTaker* mTaker;
  long mElements = 0;
  long mUnknown = 0;
  int mLevel = 0;  // 0 while marshalling the root itself
};

const char kEntity[] = "<!ENTITY";
constexpr std::size_t kEntityLength = sizeof kEntity - 1;
// The first piece is read before the reader is made, to tell an empty
// source from a document.
constexpr std::size_t kFirstPieceBytes = 4096;

// The reader's input over a ByteSource: hands on the first piece, then
// what the source gives, refusing an entity declaration as soon as it has
// arrived (also one split between two pieces).
struct SourceInput {
  explicit SourceInput(ByteSource& s) : source(s) {}

  int read(char* buffer, int size) {
    if (size <= 0) return 0;
    long got = 0;
    if (firstAt < first.size()) {
      got = static_cast<long>(std::min(first.size() - firstAt, static_cast<std::size_t>(size)));
      std::memcpy(buffer, first.data() + firstAt, static_cast<std::size_t>(got));
      firstAt += static_cast<std::size_t>(got);
    } else {
      got = source.read(buffer, static_cast<std::size_t>(size));
      if (got < 0 || got > size) return -1;
    }
    if (got == 0) return 0;
    if (declaresEntity(buffer, static_cast<std::size_t>(got))) {
      QV_LOG(QV_LOG_ERROR, "XMLParser::parse: the document declares entities, refused\n");
      refused = true;
      return -1;
    }
    return static_cast<int>(got);
  }

  bool declaresEntity(const char* data, std::size_t size) {
    // The last bytes of the pieces before and the first of this one.
    std::string seam = tail;
    seam.append(data, std::min(size, kEntityLength - 1));
    if (memmem(seam.data(), seam.size(), kEntity, kEntityLength) != nullptr) return true;
    if (memmem(data, size, kEntity, kEntityLength) != nullptr) return true;
    seam.append(data + std::min(size, kEntityLength - 1), size - std::min(size, kEntityLength - 1));
    tail = seam.size() >= kEntityLength ? seam.substr(seam.size() - (kEntityLength - 1)) : seam;
    return false;
  }

  ByteSource& source;
  std::string first;
  std::size_t firstAt = 0;
  std::string tail;  // at most the last kEntityLength - 1 bytes handed on
  bool refused = false;
};

int readSourceInput(void* context, char* buffer, int size) {
  return static_cast<SourceInput*>(context)->read(buffer, size);
}

}  // namespace

long StringSource::read(char* buffer, std::size_t size) {
  std::size_t n = std::min(size, mBytes.size() - mAt);
  if (mPieceBytes > 0) n = std::min(n, mPieceBytes);
  std::memcpy(buffer, mBytes.data() + mAt, n);
  mAt += n;
  return static_cast<long>(n);
}

bool XMLParser::parse(const std::string& bytes, Element& root, std::string& error) const {
  error.clear();
  ReaderPtr reader;
  std::string reason;
  if (bytes.empty()) {
    QV_LOG(QV_LOG_ERROR, "XMLParser::parse, The xmlbody is empty!\n");
    reason = "the document is empty";
  } else if (bytes.size() > static_cast<size_t>(INT_MAX)) {
    QV_LOG(QV_LOG_ERROR, "XMLParser::parse: a document of %zu bytes is too large\n", bytes.size());
    reason = "the document is too large";
  } else if (memmem(bytes.data(), bytes.size(), kEntity, kEntityLength) != nullptr) {
    // Entity declarations are what entity expansion attacks are made of;
    // none of the documents read here has a use for them.
    QV_LOG(QV_LOG_ERROR, "XMLParser::parse: the document declares entities, refused\n");
    reason = "the document declares entities";
  } else {
    // No options: no DTD loading, no entity substitution, no default
    // attributes; NONET in addition, so that nothing is ever fetched.
    // CDATA sections arrive as the text they hold.
    reader.reset(xmlReaderForMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, "UTF-8",
                                    XML_PARSE_NONET | XML_PARSE_NOCDATA));
    if (!reader) QV_LOG(QV_LOG_ERROR, "Could not instantiate xml reader");
    reason = "no XML reader";
  }
  if (!reader) {
    QV_LOG(QV_LOG_ERROR, "Create xml reader failed:%s", reason.c_str());
    error = "Create xml reader failed: " + reason;
    return false;
  }
  return run(reader.get(), root, error, nullptr);
}

bool XMLParser::parse(ByteSource& source, Element& root, std::string& error, ChildTaker* taker) const {
  error.clear();
  SourceInput input(source);
  // The start of the document, where a DOCTYPE with its entity declarations
  // stands, is judged before the reader is made, as a document in memory is.
  input.first.resize(kFirstPieceBytes);
  std::size_t have = 0;
  long got = 1;
  while (have < kFirstPieceBytes && got > 0) {
    got = source.read(&input.first[have], kFirstPieceBytes - have);
    if (got > 0) have += static_cast<std::size_t>(got);
  }
  input.first.resize(have);

  ReaderPtr reader;
  std::string reason;
  if (got < 0) {
    reason = "the document could not be read";
  } else if (have == 0) {
    QV_LOG(QV_LOG_ERROR, "XMLParser::parse, The xmlbody is empty!\n");
    reason = "the document is empty";
  } else if (memmem(input.first.data(), have, kEntity, kEntityLength) != nullptr) {
    QV_LOG(QV_LOG_ERROR, "XMLParser::parse: the document declares entities, refused\n");
    reason = "the document declares entities";
  } else {
    // The options of the parse in memory.
    reader.reset(
        xmlReaderForIO(&readSourceInput, nullptr, &input, nullptr, "UTF-8", XML_PARSE_NONET | XML_PARSE_NOCDATA));
    if (!reader) QV_LOG(QV_LOG_ERROR, "Could not instantiate xml reader");
    reason = "no XML reader";
  }
  if (!reader) {
    QV_LOG(QV_LOG_ERROR, "Create xml reader failed:%s", reason.c_str());
    error = "Create xml reader failed: " + reason;
    return false;
  }
  bool ok = run(reader.get(), root, error, taker);
  // What follows the root is still looked at, as in memory: a declaration
  // anywhere refuses the document.
  char rest[kFirstPieceBytes];
  while (ok && !input.refused && input.read(rest, sizeof rest) > 0) {
  }
  if (input.refused) {
    if (!error.empty()) error += '\n';
    error += "The document declares entities.";
  }
  return ok && !input.refused;
}

bool XMLParser::run(xmlTextReader* reader, Element& root, std::string& error, ChildTaker* taker) const {
  const char* rootName = root.name();
  ErrorSink sink;
  xmlTextReaderSetStructuredErrorHandler(reader, &onXmlError, &sink);
  Marshaller marshaller(reader, mMaxDepth, mMaxElements, sink, error, taker);
  if (!marshaller.findRoot(rootName)) {
    QV_LOG(QV_LOG_ERROR, "Unable to find start of element:%s , the element\n", rootName);
    if (!error.empty()) error += '\n';
    error += std::string("Unable to find start of element ") + rootName + ".";
    return false;
  }
  QV_LOG(QV_LOG_DEBUG, "Found the starting %s element. Attempting to marshall a %s object from the XML element.\n",
         rootName, rootName);
  bool ok = marshaller.marshal(root);
  // The rest of the document is read as well: where the reader stops
  // otherwise depends on how the bytes arrived, and a document that is not
  // well-formed after its root must be refused however it came.
  if (ok) ok = marshaller.readToEnd();
  marshaller.reportUnknown();
  if (ok) {
    QV_LOG(QV_LOG_ERROR, "Successfully marshalled the following %s object from XML: \n", rootName);
    if (qvlog::enabled(qvlog::kDebug)) QV_LOG(QV_LOG_DEBUG, "%s\n", root.toXml().c_str());
  } else {
    QV_LOG(QV_LOG_ERROR, "Unable to marshall %s object from the XML snippet.\n", rootName);
  }
  // The reader is freed by the caller. libxml2's global state is kept:
  // releasing it (xmlCleanupParser) is only safe when the process ends.
  return ok;
}

}  // namespace xmlparser
