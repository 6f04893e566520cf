/*
 * Implements the primitives' validity checks, type names and log printouts. Each print adds one
 * space to its own copy of indent, checks validity, writes a bracketed heading, and then writes
 * its fields. Shared fields go through the base-class helpers (printAbstractPart,
 * printRequestPart, printResponsePart), and children go through the local helpers, which skip
 * absent values. Because each child's print adds its own space, a child sits one level deeper. An
 * invalid primitive logs an error and writes nothing, so an invalid child simply disappears from
 * its parent's printout. The ExtBlock and DataBlock constructors copy the caller's bytes.
 */
#include "txn/Primitives.h"

#include <cstring>
#include <sstream>

#include "platform/Log.h"

namespace txn {

// Definitions of the header's extern constants; the whole library shares these single copies.
const char* const kApplicationUrn = "x-oma-kestrova:quorvel.ua";
const char* const kApplicationName = "NewsReader";
const char* const kDcdVersion = "0.8";
const char* const kDcdName = "DCD";
const char* const kDcdMimeType = "application/vnd.kestrova.quorvel+xml";

namespace {

// One field line: indent, label, value, line feed; nothing when absent.
void line(std::ostream& out, const std::string& indent, const char* label, const std::string* value) {
  // An absent field writes no line at all, not an empty label, so a printout lists only the fields
  // that are set.
  if (value != nullptr) out << indent << label << *value << "\n";
}

void line(std::ostream& out, const std::string& indent, const char* label, const int32_t* value) {
  if (value != nullptr) out << indent << label << *value << "\n";
}

template <class E>
void enumLine(std::ostream& out, const std::string& indent, const char* label, const E* value) {
  // Writes the static value's name(), such as "remove" for an absent mode.
  if (value != nullptr) out << indent << label << value->name() << "\n";
}

template <class T>
void child(std::ostream& out, const std::string& indent, const T* value) {
  // The child's print adds the next space itself, so the same indent is passed on.
  if (value != nullptr) value->print(out, indent);
}

template <class T>
void children(std::ostream& out, const std::string& indent, const std::vector<std::unique_ptr<T>>& values) {
  // Lists never hold null, because the add methods drop null, and they print in document order.
  for (const auto& value : values) value->print(out, indent);
}

}  // namespace

// --- ExtBlock, DataBlock, Primitive ---------------------------------------

ExtBlock::ExtBlock(const char* bytes, std::size_t length) {
  // Copies only when there is data; otherwise the holder stays empty, and setExtBlock then
  // discards it.
  if (bytes != nullptr && length > 0) {
    mText = std::make_unique<std::string>(bytes, length);
    QV_LOG(QV_LOG_DEBUG, "Encountered the ext-block:\n%s", mText->c_str());
  } else {
    QV_LOG(QV_LOG_ERROR, "For this extension-block, did not copy any bytes from the source data.");
  }
}

DataBlock::DataBlock(const void* bytes, uint32_t length, std::string contentId, std::string contentType)
    : mLength(bytes != nullptr ? length : 0), mContentId(std::move(contentId)), mContentType(std::move(contentType)) {
  if (mLength > 0) {
    // No zero-size allocation happens: an empty block keeps mBytes null, which getBytes then
    // returns.
    mBytes = std::make_unique<uint8_t[]>(mLength);
    std::memcpy(mBytes.get(), bytes, mLength);
  }
}

Primitive::~Primitive() = default;

std::string Primitive::getType() const { return "Primitive"; }

std::string Primitive::toString() const {
  std::ostringstream out;
  // With an empty indent, the top-level heading starts with one space.
  print(out, "");
  return out.str();
}

void Primitive::setExtBlock(std::unique_ptr<ExtBlock> block) {
  // Dropping an empty holder keeps the rule that a non-null getExtBlock always has text. Passing
  // null also removes an earlier block.
  if (block && block->empty()) block.reset();
  mExtBlock = std::move(block);
}

// --- Parts ----------------------------------------------------------------

bool ClientId::isValid() const { return getSubscriberId() != nullptr && getDeviceId() != nullptr; }
std::string ClientId::getType() const { return "ClientId"; }
void ClientId::print(std::ostream& out, std::string indent) const {
  // indent is a by-value copy, so this += leaves the caller's indent unchanged for its following
  // lines.
  indent += " ";
  // Validity is checked before the heading, so an invalid ClientId leaves only the log line.
  if (!isValid()) {
    QV_LOG(QV_LOG_ERROR, "Invalid client-id primitive. Can not convert to string.");
    return;
  }
  out << indent << "[ClientId]\n";
  line(out, indent, "subscriber-id : ", getSubscriberId());
  line(out, indent, "device-id : ", getDeviceId());
}

std::string PropertySet::getType() const { return "PropertySet"; }
const std::string* PropertySet::getProperty(const std::string& key) const {
  auto it = mProperties.find(key);
  return it == mProperties.end() ? nullptr : &it->second;
}
void PropertySet::print(std::ostream& out, std::string indent) const {
  indent += " ";
  out << indent << "[PropertySet]\n";
  // Properties come out in the map's byte order of keys: keys "b" and "a" print as a, then b.
  // Nested sets follow, one level deeper.
  for (const auto& property : mProperties) out << indent << property.first << " : " << property.second << "\n";
  children(out, indent, getPropertySets());
}

std::string UpdateSchedule::getType() const { return "UpdateSchedule"; }
void UpdateSchedule::print(std::ostream& out, std::string indent) const {
  indent += " ";
  out << indent << "[UpdateSchedule]\n";
  // Times print in insertion order, duplicates included.
  for (const auto& time : mTimes) out << indent << "time : " << time << "\n";
}

bool Lifespan::isValid() const {
  // A lifetime rules out both dates. Lifetime 60 with an expiration is invalid, activation alone
  // is valid, and nothing at all is invalid.
  if (getLifetime() != nullptr) return getActivation() == nullptr && getExpiration() == nullptr;
  return getActivation() != nullptr || getExpiration() != nullptr;
}
std::string Lifespan::getType() const { return "Lifespan"; }
void Lifespan::print(std::ostream& out, std::string indent) const {
  indent += " ";
  if (!isValid()) {
    QV_LOG(QV_LOG_ERROR, "Invalid lifespan primitive. Can not convert to string.");
    return;
  }
  out << indent << "[Lifespans]\n";
  line(out, indent, "activation : ", getActivation());
  line(out, indent, "expiration : ", getExpiration());
  line(out, indent, "lifetime : ", getLifetime());
}

std::string AbstractContent::getType() const { return "AbstractContent"; }
void AbstractContent::printAbstractPart(std::ostream& out, const std::string& indent) const {
  // These lines use the caller's indent unchanged, so they line up under the caller's heading.
  line(out, indent, "[incomplete printout] id : ", getId());
  line(out, indent, "name : ", getName());
  line(out, indent, "syncAnchor : ", getSyncAnchor());
  child(out, indent, getLifespan());
}

std::string Content::getType() const { return "Content"; }
void Content::print(std::ostream& out, std::string indent) const {
  indent += " ";
  out << indent << "[Content]\n";
  printAbstractPart(out, indent);
  line(out, indent, "contentId : ", getContentId());
  line(out, indent, "contentType : ", getContentType());
  line(out, indent, "contentValue : ", getContentValue());
}

std::string ContentSet::getType() const { return "ContentSet"; }
void ContentSet::print(std::ostream& out, std::string indent) const {
  indent += " ";
  out << indent << "[ContentSet]\n";
  printAbstractPart(out, indent);
  line(out, indent, "bundleId : ", getBundleId());
  enumLine(out, indent, "absentMode : ", getAbsentMode());
  line(out, indent, "order : ", getOrder());
  line(out, indent, "updateTtl : ", getUpdateTtl());
  child(out, indent, getUpdateSchedule());
  // Contents always print before content sets, whatever order they had in the document.
  children(out, indent, getContents());
  children(out, indent, getContentSets());
}

std::string Application::getType() const { return "Application"; }
void Application::print(std::ostream& out, std::string indent) const {
  indent += " ";
  out << indent << "[Application]\n";
  line(out, indent, "id : ", getId());
  line(out, indent, "name : ", getName());
  line(out, indent, "syncAnchor : ", getSyncAnchor());
  enumLine(out, indent, "absentMode : ", getAbsentMode());
  line(out, indent, "updateTtl : ", getUpdateTtl());
  child(out, indent, getMetaData());
  children(out, indent, getContents());
  children(out, indent, getContentSets());
}

bool Detail::isValid() const { return getCode() != nullptr; }
std::string Detail::getType() const { return "Detail"; }
void Detail::print(std::ostream& out, std::string indent) const {
  indent += " ";
  if (!isValid()) {
    QV_LOG(QV_LOG_ERROR, "Invalid detail primitive. Can not convert to string.");
    return;
  }
  out << indent << "[Detail]\n";
  // Dereferencing getCode() is safe here only because isValid has already required it.
  out << indent << "code : " << getCode()->code() << "\n";
  line(out, indent, "id : ", getId());
  line(out, indent, "description : ", getDescription());
  child(out, indent, getPropertySet());
}

std::string Details::getType() const { return "Details"; }
void Details::print(std::ostream& out, std::string indent) const {
  indent += " ";
  out << indent << "[Details]\n";
  children(out, indent, getDetails());
}

bool Notify::isValid() const { return getAction() != nullptr; }
std::string Notify::getType() const { return "Notify"; }
void Notify::print(std::ostream& out, std::string indent) const {
  indent += " ";
  if (!isValid()) {
    QV_LOG(QV_LOG_ERROR, "Invalid Notify primitive. Can not convert to string.");
    return;
  }
  out << indent << "[Notify]\n";
  line(out, indent, "clientToken : ", getClientToken());
  line(out, indent, "href : ", getHref());
  line(out, indent, "connectionProfile : ", getConnectionProfile());
  enumLine(out, indent, "action : ", getAction());
  child(out, indent, getDetails());
  children(out, indent, getContents());
  children(out, indent, getContentSets());
}

// A Result without a code is invalid, so a Status holding one fails to print it.
bool Result::isValid() const { return getCode() != nullptr; }
std::string Result::getType() const { return "Result"; }
void Result::print(std::ostream& out, std::string indent) const {
  indent += " ";
  if (!isValid()) {
    QV_LOG(QV_LOG_ERROR, "Invalid Result primitive. Can not convert to string.");
    return;
  }
  out << indent << "[Result]\n";
  out << indent << "code : " << getCode()->code() << "\n";
  line(out, indent, "description : ", getDescription());
  child(out, indent, getDetails());
}

// --- Requests -------------------------------------------------------------

std::string Request::getType() const { return "Request"; }
void Request::printRequestPart(std::ostream& out, const std::string& indent) const {
  line(out, indent, "transactionId : ", getTransactionId());
  line(out, indent, "sessionId : ", getSessionId());
  line(out, indent, "subscriberId : ", getSubscriberId());
  line(out, indent, "deviceType : ", getDeviceType());
}
// The bare Request prints no heading, only its fields.
void Request::print(std::ostream& out, std::string indent) const {
  indent += " ";
  printRequestPart(out, indent);
}

std::string GetRequest::getType() const { return "GetRequest"; }
void GetRequest::print(std::ostream& out, std::string indent) const {
  indent += " ";
  out << indent << "[GetRequest]\n";
  printRequestPart(out, indent);
}

// Both enumerations must be set; the application child is optional.
bool ContentUpdateRequest::isValid() const { return getTrigger() != nullptr && getExpected() != nullptr; }
std::string ContentUpdateRequest::getType() const { return "ContentUpdateRequest"; }
void ContentUpdateRequest::print(std::ostream& out, std::string indent) const {
  indent += " ";
  if (!isValid()) {
    QV_LOG(QV_LOG_ERROR, "Invalid ContentUpdateRequest primitive. Can not convert to string.");
    return;
  }
  out << indent << "[ContentUpdateRequest]\n";
  printRequestPart(out, indent);
  enumLine(out, indent, "trigger : ", getTrigger());
  enumLine(out, indent, "expected : ", getExpected());
  child(out, indent, getApplication());
}

std::string DataRequest::getType() const { return "DataRequest"; }

std::string DataRequestByIds::getType() const { return "DataRequestByIds"; }
void DataRequestByIds::print(std::ostream& out, std::string indent) const {
  indent += " ";
  out << indent << "[DataRequestByIds]\n";
  printRequestPart(out, indent);
  // The ids are a std::set, so they come out sorted and unique, joined by commas. For example, ids
  // {"b","a"} print as "ids : a,b", and an empty set prints "ids : " alone.
  out << indent << "ids : ";
  const char* separator = "";
  for (const auto& id : mIds) {
    out << separator << id;
    separator = ",";
  }
  out << "\n";
}

std::string DataRequestByUrl::getType() const { return "DataRequestByUrl"; }
void DataRequestByUrl::print(std::ostream& out, std::string indent) const {
  indent += " ";
  out << indent << "[DataRequestByUrl]\n";
  printRequestPart(out, indent);
  // The id and url are plain strings, so their lines are written even when empty.
  out << indent << "id : " << mId << "\n";
  out << indent << "url : " << mUrl << "\n";
}

bool ServiceRegistrationRequest::isValid() const {
  auto state = [](bool set) { return set ? "not NULL" : "NULL"; };
  // Logs which of the four required fields are present each time validity is checked, including
  // every print.
  QV_LOG(QV_LOG_DEBUG, "[18344]Msisdn is %s, Application id is %s, Encrypt is %s, Client id is %s",
         state(getClientMsisdn() != nullptr), state(getApplicationId() != nullptr),
         state(getIsContentEncrypted() != nullptr), state(getClientId() != nullptr));
  return getClientMsisdn() != nullptr && getApplicationId() != nullptr && getIsContentEncrypted() != nullptr &&
         getClientId() != nullptr;
}
std::string ServiceRegistrationRequest::getType() const { return "ServiceRegistrationRequest"; }
void ServiceRegistrationRequest::print(std::ostream& out, std::string indent) const {
  indent += " ";
  if (!isValid()) {
    QV_LOG(QV_LOG_ERROR, "Invalid ServiceRegistrationRequest primitive. Can not convert to string.");
    return;
  }
  out << indent << "[ServiceRegistrationRequest]\n";
  printRequestPart(out, indent);
  child(out, indent, getClientId());
  line(out, indent, "client-msisdn : ", getClientMsisdn());
  line(out, indent, "application-id : ", getApplicationId());
  if (getIsContentEncrypted() != nullptr) {
    // The flag prints as 1 or 0, not true or false.
    out << indent << "is-content-encrypted : " << (*getIsContentEncrypted() ? "1" : "0") << "\n";
  }
  line(out, indent, "client-token : ", getClientToken());
  out << indent << "supported-authentication-methods : \n";
  out << indent << "\t";
  // Methods come sorted from the set, each followed by ", ", the last one included. An empty set
  // leaves a tab-only line.
  for (const auto& method : mMethods) out << method << ", ";
  out << "\n";
}

// --- Responses ------------------------------------------------------------

std::string Response::getType() const { return "Response"; }
void Response::printResponsePart(std::ostream& out, const std::string& indent) const {
  line(out, indent, "transaction-id : ", getTransactionId());
  line(out, indent, "session-id : ", getSessionId());
}
// Like Request, the bare Response prints no heading.
void Response::print(std::ostream& out, std::string indent) const {
  indent += " ";
  printResponsePart(out, indent);
}

bool Status::isValid() const { return getResult() != nullptr; }
std::string Status::getType() const { return "Status"; }
void Status::print(std::ostream& out, std::string indent) const {
  indent += " ";
  if (!isValid()) {
    QV_LOG(QV_LOG_ERROR, "Invalid Status primitive. Can not convert to string.");
    return;
  }
  out << indent << "[Status]\n";
  printResponsePart(out, indent);
  child(out, indent, getResult());
}

std::string ContentUpdateResponse::getType() const { return "ContentUpdateResponse"; }
// This response has no validity rule, so a missing result or application is just left out of the
// printout.
void ContentUpdateResponse::print(std::ostream& out, std::string indent) const {
  indent += " ";
  out << indent << "[ContentUpdateResponse]\n";
  printResponsePart(out, indent);
  child(out, indent, getResult());
  child(out, indent, getApplication());
}

std::string GetResponse::getType() const { return "GetResponse"; }
void GetResponse::print(std::ostream& out, std::string indent) const {
  indent += " ";
  out << indent << "[GetResponse]\n";
  printResponsePart(out, indent);
  child(out, indent, getResult());
  child(out, indent, getSystemMessages());
}

// Requires only the result; the key and the session TTL may both be absent.
bool ServiceRegistrationResponse::isValid() const { return getResult() != nullptr; }
std::string ServiceRegistrationResponse::getType() const { return "ServiceRegistrationResponse"; }
void ServiceRegistrationResponse::print(std::ostream& out, std::string indent) const {
  indent += " ";
  if (!isValid()) {
    QV_LOG(QV_LOG_ERROR, "Invalid ServiceRegistrationResponse primitive. Can not convert to string.");
    return;
  }
  out << indent << "[ServiceRegistrationResponse]\n";
  printResponsePart(out, indent);
  child(out, indent, getResult());
  line(out, indent, "encrypted-user-key : ", getEncryptedUserKey());
  line(out, indent, "session-ttl-seconds : ", getSessionTtl());
}

std::string DataResponse::getType() const { return "DataResponse"; }
void DataResponse::print(std::ostream& out, std::string indent) const {
  indent += " ";
  // Only the transaction and session lines are printed; the data blocks never appear in the
  // printout.
  printResponsePart(out, indent);
}

}  // namespace txn
