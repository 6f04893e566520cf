/*
 * Parses the XML inside a DCD ext-block with libxml2's streaming reader and hands it to a handler.
 * parseExtBlock checks the block's size, opens a reader that uses no network and sends its errors
 * to an ErrorSink, and walks to the first element after the "ext-block" element, where the
 * handler's parse takes over. PhoneModeChangeHandler reads the parm children of a
 * wap-provisioningdoc's APPLICATION characteristic into an optional phone mode.
 * SettingsUpdateHandler turns the property children of a settings element into
 * ProvisionedSettings. Each node either parser reads goes through advance, so the well-formedness,
 * document-type and depth limits hold for the whole text, and printableText makes any pushed text
 * fit for a log line.
 */
#include "ExtBlockHandlers.h"

#include <libxml/encoding.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include <climits>
#include <cstring>
#include <memory>

#include "platform/LibXml.h"
#include "platform/Log.h"
#include "platform/Types.h"

namespace flp2 {

namespace {

// The application id a phone-mode change must be meant for.
const char* const kNewsReaderAppId = "w901e";

using qvxml::ReaderPtr;
using qvxml::XmlText;

// The first error libxml2 reports while a block is read; it is logged once
// when the block fails, instead of going to standard error.
struct ErrorSink {
  std::string message;
  int line = 0;
};

// Keeps only the first message at error level or above: warnings are dropped, and once a message
// is held every later report is ignored. Trailing line breaks are stripped so that the message
// fits in one log line.
void collectError(void* userData, xmlErrorPtr error) {
  auto* sink = static_cast<ErrorSink*>(userData);
  if (sink == nullptr || error == nullptr || error->level < XML_ERR_ERROR || !sink->message.empty()) return;
  sink->message = error->message != nullptr ? error->message : "unknown error";
  while (!sink->message.empty() && (sink->message.back() == '\n' || sink->message.back() == '\r')) {
    sink->message.pop_back();
  }
  sink->line = error->line;
}

// Gives "" instead of null, so that strcmp and the %s of a log line always get a valid string.
const char* localName(xmlTextReaderPtr reader) {
  const xmlChar* name = xmlTextReaderConstLocalName(reader);
  return name != nullptr ? reinterpret_cast<const char*>(name) : "";
}

bool isElement(xmlTextReaderPtr reader) { return xmlTextReaderNodeType(reader) == XML_READER_TYPE_ELEMENT; }

// Compares the local name, so a prefixed element such as x:property matches as well.
bool isElementNamed(xmlTextReaderPtr reader, const char* name) {
  return isElement(reader) && std::strcmp(localName(reader), name) == 0;
}

// Null only when the attribute is absent; an attribute present with an empty value gives an empty
// string, so callers can tell the two apart.
std::unique_ptr<std::string> attribute(xmlTextReaderPtr reader, const char* name) {
  XmlText value(xmlTextReaderGetAttribute(reader, reinterpret_cast<const xmlChar*>(name)));
  if (!value) return nullptr;
  return std::unique_ptr<std::string>(new std::string(reinterpret_cast<const char*>(value.get())));
}

// The next node of a block: 1, 0 at the end of the document, -1 (logged)
// when the text is not well-formed, declares a document type or nests too
// deeply.
int advance(xmlTextReaderPtr reader) {
  const int ret = xmlTextReaderRead(reader);
  if (ret < 0) {
    QV_LOG(QV_LOG_ERROR, "The ext-block is not well-formed XML. Rejecting this XML.");
    return -1;
  }
  if (ret == 0) return 0;
  // The whole block is refused at the first document-type node, whatever it declares.
  if (xmlTextReaderNodeType(reader) == XML_READER_TYPE_DOCUMENT_TYPE) {
    QV_LOG(QV_LOG_ERROR, "The ext-block declares a document type. Rejecting this XML.");
    return -1;
  }
  // Depth counts from 0 at the root element and is checked on every node, attributes and text
  // included.
  if (xmlTextReaderDepth(reader) > kMaxExtBlockDepth) {
    QV_LOG(QV_LOG_ERROR, "The ext-block nests its elements more than %d levels deep. Rejecting this XML.",
           kMaxExtBlockDepth);
    return -1;
  }
  return 1;
}

// A value its type can hold: the numeric types need a decimal number in the
// 32-bit range at the start of the text (the settings store keeps both as
// 32-bit integers). Every text is a boolean (see parseBoolean); strings and
// the array types, which the settings refuse later, are not checked here.
bool valueFitsType(const std::string& value, SettingType type) {
  // Boolean, string and array types pass unchecked here.
  if (type != SettingType::INT && type != SettingType::LONG) return true;
  long number = 0;
  // A value such as 3000000000 that toInt does read still fails the range check, because it is
  // above 2147483647.
  return MString::toInt(value, number) && number >= INT32_MIN && number <= INT32_MAX;
}

// One property element; false (logged) when it cannot be taken.
bool readProperty(xmlTextReaderPtr reader, const std::string& op, ProvisionedSetting& out) {
  // Name, value and type are required. Language is optional except for localizedstring.
  std::unique_ptr<std::string> name = attribute(reader, "name");
  std::unique_ptr<std::string> value = attribute(reader, "value");
  std::unique_ptr<std::string> typeText = attribute(reader, "type");
  if (!name || !value || !typeText) {
    QV_LOG(QV_LOG_ERROR,
           "Unable to retrieve all required attributes for this setting property. Skipping this setting.");
    return false;
  }
  SettingType type = SettingType::STRING;
  if (!settingTypeFromString(*typeText, type)) {
    QV_LOG(QV_LOG_ERROR, "The setting %s names the unknown type %s. Skipping this setting.",
           printableText(*name).c_str(), printableText(*typeText).c_str());
    return false;
  }
  std::unique_ptr<std::string> language = attribute(reader, "language");
  if (type == SettingType::LOCALIZED_STRING && !language) {
    QV_LOG(QV_LOG_ERROR, "All settings of type localizedstring must have its language attribute set.");
    return false;
  }
  if (!valueFitsType(*value, type)) {
    QV_LOG(QV_LOG_ERROR, "The value of the setting %s is not a number of the type %s. Skipping this setting.",
           printableText(*name).c_str(), typeText->c_str());
    return false;
  }
  // The output is written only on success, so a refused property leaves the caller's setting as it
  // was. Every property gets the op of its settings element.
  out.name = *name;
  out.value = *value;
  out.type = type;
  out.language = language ? *language : std::string();
  out.op = op;
  return true;
}

}  // namespace

// Control bytes below 0x20 and DEL become '?', while bytes of 0x80 and above are kept as they are.
// Text longer than the limit is cut and marked: "a\nbcdef" with limit 4 gives "a?bc...".
std::string printableText(const std::string& text, std::size_t limit) {
  std::string out;
  for (std::size_t i = 0; i < text.size() && i < limit; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    out += c >= 0x20 && c != 0x7f ? static_cast<char>(c) : '?';
  }
  if (text.size() > limit) out += "...";
  return out;
}

// For name "a.b.c", an empty language, op "x" and value "5", the result is "[a.b.c] [, x] = 5".
std::string ProvisionedSetting::toString() const {
  return "[" + name + "] [" + language + ", " + op + "] = " + value;
}

// Expects the reader to stand on the block's first element, as parseExtBlock leaves it. The phone
// mode is cleared first, so a failed parse reports no mode.
bool PhoneModeChangeHandler::parse(_xmlTextReader* reader, const std::string& namespaceUri) {
  (void)namespaceUri;
  mPhoneMode.reset();
  if (std::strcmp(localName(reader), "wap-provisioningdoc") != 0) {
    QV_LOG(QV_LOG_ERROR, "Expected element 'wap-provisioningdoc' and instead got %s",
           printableText(localName(reader)).c_str());
    return false;
  }
  const int documentDepth = xmlTextReaderDepth(reader);

  int characteristicDepth = -1;
  bool inside = false;  // still within the characteristic element
  // Skips every node up to the first characteristic element anywhere in the text. That one alone
  // decides: if it is not a direct child, or its type is not APPLICATION, the block is refused,
  // with no search for a later characteristic.
  for (;;) {
    const int ret = advance(reader);
    if (ret < 0) return false;
    if (ret == 0) {
      QV_LOG(QV_LOG_ERROR, "The wap-provisioningdoc holds no characteristic element. Rejecting this XML.");
      return false;
    }
    if (!isElementNamed(reader, "characteristic")) continue;
    if (xmlTextReaderDepth(reader) != documentDepth + 1) {
      QV_LOG(QV_LOG_ERROR,
             "This characteristic element is not a direct child of the parent wap-provisioningdoc element. Rejecting "
             "this XML.");
      return false;
    }
    std::unique_ptr<std::string> type = attribute(reader, "type");
    if (!type) {
      QV_LOG(QV_LOG_ERROR, "Unable to get type attribute for this characteristic");
      return false;
    }
    if (*type != "APPLICATION") {
      QV_LOG(QV_LOG_ERROR, "Expected characteristic's type to be APPLICATION, not %s", printableText(*type).c_str());
      return false;
    }
    characteristicDepth = xmlTextReaderDepth(reader);
    // A self-closing characteristic has no children. No parm is then taken, and parse still
    // succeeds with no mode, which interpretExtBlock reports as nothing to change.
    inside = xmlTextReaderIsEmptyElement(reader) == 0;
    break;
  }

  // Reads on to the end of the text, so a later well-formedness or depth error still refuses the
  // block. The first node at or above the characteristic's depth (its end tag or a sibling) clears
  // inside for good, so only direct parm children of that one characteristic count.
  std::optional<PhoneMode> mode;
  for (;;) {
    const int ret = advance(reader);
    if (ret < 0) return false;
    if (ret == 0) break;
    if (xmlTextReaderDepth(reader) <= characteristicDepth) inside = false;
    if (!inside || xmlTextReaderDepth(reader) != characteristicDepth + 1 || !isElementNamed(reader, "parm")) continue;
    std::unique_ptr<std::string> name = attribute(reader, "name");
    std::unique_ptr<std::string> value = attribute(reader, "value");
    // A parm without a name or value is skipped silently, and parm names other than APPID and
    // APROTOCOL are ignored.
    if (!name || !value) continue;
    if (*name == "APPID") {
      if (*value != kNewsReaderAppId) {
        QV_LOG(QV_LOG_ERROR,
               "This phone-mode change is meant for the application %s, not for this one. Rejecting this XML.",
               printableText(*value).c_str());
        return false;
      }
    } else if (*name == "APROTOCOL") {
      // A later APROTOCOL parm overrides an earlier one. Any value other than ON, DISABLED and OFF
      // refuses the whole block.
      if (*value == "ON") {
        mode = ENABLED_NORMAL_MODE;
      } else if (*value == "DISABLED") {
        mode = DISABLED_NORMAL_MODE;
      } else if (*value == "OFF") {
        mode = HIDDEN_MODE;
      } else {
        QV_LOG(QV_LOG_ERROR, "Unrecognized APROTOCOL value %s. Rejecting this XML.", printableText(*value).c_str());
        return false;
      }
    }
  }
  // Set only after the whole text was read without error.
  mPhoneMode = mode;
  return true;
}

// The settings element must carry an operator attribute, which is copied into every setting taken.
bool SettingsUpdateHandler::parse(_xmlTextReader* reader, const std::string& namespaceUri) {
  (void)namespaceUri;
  mSettings.clear();
  if (std::strcmp(localName(reader), "settings") != 0) {
    QV_LOG(QV_LOG_ERROR, "Expected element 'settings' and instead got %s", printableText(localName(reader)).c_str());
    return false;
  }
  std::unique_ptr<std::string> op = attribute(reader, "operator");
  if (!op) {
    QV_LOG(QV_LOG_ERROR, "The settings element has no operator attribute. Rejecting this XML.");
    return false;
  }
  const int settingsDepth = xmlTextReaderDepth(reader);
  // A self-closing settings element leaves inside false from the start. Any property element then
  // met is refused as not being a direct child.
  bool inside = xmlTextReaderIsEmptyElement(reader) == 0;

  // Collected aside: a block that turns out broken further on provides
  // nothing.
  std::vector<ProvisionedSetting> taken;
  for (;;) {
    const int ret = advance(reader);
    if (ret < 0) return false;
    if (ret == 0) break;
    if (xmlTextReaderDepth(reader) <= settingsDepth) inside = false;
    // Unlike the phone-mode parse, a property anywhere other than directly under settings (deeper,
    // or after settings closed) refuses the whole block.
    if (!isElementNamed(reader, "property")) continue;
    if (!inside || xmlTextReaderDepth(reader) != settingsDepth + 1) {
      QV_LOG(QV_LOG_ERROR, "This property element is not a direct child of the settings element. Rejecting this XML.");
      return false;
    }
    ProvisionedSetting setting;
    // A property that readProperty refuses is only logged and skipped. With three properties, one
    // of them of an unknown type, two are taken and the block succeeds.
    if (readProperty(reader, *op, setting)) {
      QV_LOG(QV_LOG_DEBUG, "Adding setting, %s", setting.toString().c_str());
      taken.push_back(std::move(setting));
    } else {
      // The name is read again only for the log line, since readProperty gives nothing back on
      // failure.
      std::unique_ptr<std::string> name = attribute(reader, "name");
      const std::string element = "property " + (name ? printableText(*name) : std::string("without a name"));
      QV_LOG(QV_LOG_ERROR, "Unable to parse the element, %s, as a property element. Continuing to the next property.",
             element.c_str());
    }
  }
  if (taken.empty()) {
    QV_LOG(QV_LOG_ERROR, "The settings block provides no usable property. Rejecting this XML.");
    return false;
  }
  // The handler's list changes only when the whole text was read and at least one property was
  // taken.
  mSettings = std::move(taken);
  return true;
}

bool parseExtBlock(const txn::Primitive& parent, ExtBlockHandler& handler) {
  const txn::ExtBlock* block = parent.getExtBlock();
  // A missing block, an empty block and a block with empty text are all refused alike.
  if (block == nullptr || block->empty() || block->getText()->empty()) {
    QV_LOG(QV_LOG_ERROR,
           "There is no ext-block body in this parent primitive. Unable to intrepret this text as a FLP2 Extension.");
    return false;
  }
  const std::string& text = *block->getText();
  if (text.size() > kMaxExtBlockBytes) {
    QV_LOG(QV_LOG_ERROR, "The ext-block of %zu bytes is larger than the limit of %zu bytes. Rejecting it.", text.size(),
           kMaxExtBlockBytes);
    return false;
  }
  // Passing an explicit encoding makes libxml2 read the text as UTF-8, whatever its XML
  // declaration names.
  const char* encoding = xmlGetCharEncodingName(XML_CHAR_ENCODING_UTF8);
  if (encoding == nullptr) {
    QV_LOG(QV_LOG_ERROR,
           "Unable to obtain the canonical name for the UTF-8 encoding scheme. Reverting to default, UTF-8");
    encoding = "UTF-8";
  }
  // No network, and (by leaving out the options that ask for it) no DTD
  // loading and no entity substitution; a document type is refused while
  // reading.
  // CDATA sections arrive as the text they hold.
  ReaderPtr reader(xmlReaderForMemory(text.data(), static_cast<int>(text.size()), nullptr, encoding,
                                      XML_PARSE_NONET | XML_PARSE_NOCDATA));
  if (!reader) {
    QV_LOG(QV_LOG_ERROR, "Could not instantiate xml reader");
    return false;
  }
  ErrorSink sink;
  // The sink outlives the reader's use in this function; reader errors reach it instead of
  // standard error.
  xmlTextReaderSetStructuredErrorHandler(reader.get(), collectError, &sink);

  bool result = false;
  // Every element's qualified name resets seenExtBlock, so the handler gets the first element
  // after the ext-block start tag with only non-element nodes between. A prefixed x:ext-block does
  // not match.
  bool seenExtBlock = false;
  for (;;) {
    const int ret = advance(reader.get());
    // A negative result was already logged by advance; only the end of the text before any handler
    // ran is logged here.
    if (ret == 0) QV_LOG(QV_LOG_ERROR, "The ext-block ended before its block element.");
    if (ret <= 0) break;
    if (!isElement(reader.get())) continue;
    if (seenExtBlock) {
      const xmlChar* uri = xmlTextReaderConstNamespaceUri(reader.get());
      result = handler.parse(reader.get(), uri != nullptr ? reinterpret_cast<const char*>(uri) : "");
      break;
    }
    const xmlChar* name = xmlTextReaderConstName(reader.get());
    seenExtBlock = name != nullptr && std::strcmp(reinterpret_cast<const char*>(name), "ext-block") == 0;
  }
  // The reader's message is logged only when the parse failed; an error held behind a successful
  // handler result stays silent.
  if (!result && !sink.message.empty()) {
    QV_LOG(QV_LOG_ERROR, "The XML reader reported at line %d of the ext-block: %s", sink.line,
           printableText(sink.message).c_str());
  }
  return result;
}

}  // namespace flp2
