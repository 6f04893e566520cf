/*
 * HTTP client layer over qvcurl transfers. An Agent creates GET, POST and HEAD Transactions and
 * owns them in a set guarded by a mutex; the TransactionPtr deleter sends destruction back through
 * the agent. A Transaction moves from CREATED through an optional SENDING_BODY to REQUEST_SENT,
 * then RESPONSE, then BODY_DONE. The steps are: send headers, send the body if any, wait for the
 * status and headers, then read the body against a size bound. Once abort() is called or a failure
 * is recorded, enter() makes each later call return that error. Headers accepts only token names
 * and values free of CR, LF and NUL.
 */
#include "platform/Hivra.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "CurlTransfer.h"
#include "platform/Log.h"
#include "platform/Settings.h"
#include "platform/Types.h"

namespace Hivra {

namespace {

// Unknown codes get the generic label "error".
const char* codeName(int code) {
  switch (code) {
    case ERR_NONE: return "no error";
    case ERR_INVALID_ARGUMENT: return "invalid argument";
    case ERR_INVALID_STATE: return "invalid state";
    case ERR_INTERNAL: return "internal error";
    case ERR_TRANSACTION_ABORTED: return "transaction aborted";
    case ERR_UNSUPPORTED_SCHEME: return "unsupported scheme";
    case ERR_HOST_NOT_FOUND: return "host not found";
    case ERR_CONNECT: return "connect";
    case ERR_TIMEOUT: return "time-out";
    case ERR_SEND: return "send";
    case ERR_RECEIVE: return "receive";
    case ERR_INVALID_RESPONSE: return "invalid response";
    case ERR_BODY_TOO_LARGE: return "body too large";
    case ERR_CONTENT_DECODING: return "content decoding";
    case ERR_TLS: return "TLS";
    case ERR_CERTIFICATE: return "certificate";
    case ERR_END_OF_BODY: return "end of body";
    case ERR_OPERATION_ABORTED: return "operation aborted";
    default: return "error";
  }
}

bool isTokenChar(unsigned char c) {
  return std::isalnum(c) != 0 || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// The explicit NUL test is needed because strchr matches the string's own terminator, so
// isTokenChar alone would accept a NUL byte.
bool validName(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c == '\0' || !isTokenChar(c)) return false;
  }
  return true;
}

bool validValue(const std::string& value) {
  // The set is built with length 3 so that the NUL is part of it. A plain literal would end at
  // that NUL.
  return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

std::string trimBlanks(const std::string& text) {
  std::size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return std::string();
  std::size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// A printable excerpt of untrusted bytes for a log line.
std::string excerpt(const std::string& text) {
  std::string out;
  for (unsigned char c : text.substr(0, 80)) out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
  if (text.size() > 80) out += "...";
  return out;
}

// Splits one header line (no line end) into a valid name and a trimmed value.
bool splitField(const std::string& line, std::string& name, std::string& value) {
  // Splits at the first colon, so the value may hold colons: "Host: a:80" gives the name "Host"
  // and the value "a:80". A blank before the colon fails validName.
  std::size_t colon = line.find(':');
  if (colon == std::string::npos) return false;
  name = line.substr(0, colon);
  value = trimBlanks(line.substr(colon + 1));
  return validName(name) && validValue(value);
}

// Strict decimal, no sign, no blanks.
bool parseLength(const std::string& text, long long& out) {
  // The 18-digit cap keeps the value below 10^18, well under the long long maximum, so the loop
  // cannot overflow.
  if (text.empty() || text.size() > 18) return false;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

// Produces text such as "through the proxy p:8080 (profile x)", or "directly" when the entry has
// no proxy.
std::string describe(const ConnectionProfile::Entry& entry) {
  std::string how = entry.proxyHost.empty()
                        ? std::string("directly")
                        : "through the proxy " + entry.proxyHost + ":" + std::to_string(entry.proxyPort);
  if (!entry.profileName.empty()) how += " (profile " + entry.profileName + ")";
  return how;
}

// Failures before anything was sent that another route may not have.
bool triesNextEntry(int code) {
  return code == ERR_HOST_NOT_FOUND || code == ERR_CONNECT || code == ERR_TIMEOUT || code == ERR_TLS ||
         code == ERR_SEND || code == ERR_RECEIVE;
}

}  // namespace

// ---- Error

Error::Error(int code, std::string detail) { set(code, std::move(detail)); }

bool Error::isAborted() const { return mCode == ERR_TRANSACTION_ABORTED || mCode == ERR_OPERATION_ABORTED; }

const char* Error::toString() const { return mText.c_str(); }

// Builds "label (code): detail", e.g. "time-out (N): x" for the time-out code N and the detail
// "x". ERR_NONE ignores any detail.
void Error::set(int code, std::string detail) {
  mCode = code;
  if (code == ERR_NONE) {
    mText = "no error";
    return;
  }
  mText = std::string(codeName(code)) + " (" + std::to_string(code) + ")";
  if (!detail.empty()) mText += ": " + detail;
}

void Error::clear() { set(ERR_NONE, std::string()); }

// ---- Headers

bool Headers::add(const std::string& name, const std::string& value) {
  if (!validName(name) || !validValue(value)) {
    QV_LOG(QV_LOG_ERROR, "Refusing the header field \"%s\": invalid name or value\n", excerpt(name).c_str());
    return false;
  }
  mFields.emplace_back(name, value);
  return true;
}

// Lines end in LF with an optional CR, and blank lines are skipped. A line that starts with a
// blank folds onto the previous value, joined by one space. Invalid lines are dropped, but the
// valid ones are still added and the result becomes false.
bool Headers::addHeaders(const std::string& text) {
  bool allValid = true;
  std::size_t pos = 0;
  // The <= lets a last line without a newline be parsed. The loop ends once pos passes the end, at
  // size + 1.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line[0] == ' ' || line[0] == '\t') {  // continuation of the previous value
      std::string more = trimBlanks(line);
      // A continuation line with no earlier field, or with forbidden characters, counts as
      // invalid.
      if (mFields.empty() || !validValue(more)) {
        allValid = false;
      } else if (!more.empty()) {
        std::string& value = mFields.back().second;
        value += value.empty() ? more : " " + more;
      }
      continue;
    }
    std::string name, value;
    if (splitField(line, name, value)) {
      mFields.emplace_back(std::move(name), std::move(value));
    } else {
      allValid = false;
    }
  }
  return allValid;
}

bool Headers::get(int index, std::string& name, std::string& value) const {
  if (index < 0 || index >= count()) {
    name.clear();
    value.clear();
    return false;
  }
  name = mFields[index].first;
  value = mFields[index].second;
  return true;
}

// An out-of-range index returns a static empty string, so the returned reference never dangles.
const std::string& Headers::name(int index) const {
  static const std::string kEmpty;
  return index >= 0 && index < count() ? mFields[index].first : kEmpty;
}

const std::string& Headers::value(int index) const {
  static const std::string kEmpty;
  return index >= 0 && index < count() ? mFields[index].second : kEmpty;
}

// Case-insensitive. When a name appears more than once, only the first field's value is returned.
const std::string* Headers::find(const std::string& name) const {
  for (const auto& field : mFields) {
    if (strcasecmp(field.first.c_str(), name.c_str()) == 0) return &field.second;
  }
  return nullptr;
}

// Writes each field as "Name: value\r\n" and adds no closing blank line.
std::string Headers::toText() const {
  std::string text;
  for (const auto& field : mFields) text += field.first + ": " + field.second + "\r\n";
  return text;
}

// ---- ConnectionProfile

bool ConnectionProfile::addProfile(const std::string& proxyHost, int proxyPort, const std::string& profileName) {
  if (proxyHost.empty()) {
    if (proxyPort != 0) {
      QV_LOG(QV_LOG_ERROR, "Connection profile entry %s: a port without a proxy host\n", excerpt(profileName).c_str());
      return false;
    }
    mEntries.push_back(Entry{std::string(), 0, profileName});
    return true;
  }
  bool hostOk = proxyHost.size() <= 255;
  for (unsigned char c : proxyHost) {
    // The NUL test is needed because strchr would match the terminator of its set.
    hostOk = hostOk && (std::isalnum(c) != 0 || std::strchr(".-_:[]", c) != nullptr) && c != '\0';
  }
  if (!hostOk || proxyPort < 1 || proxyPort > 65535) {
    QV_LOG(QV_LOG_ERROR, "Connection profile entry %s: unusable proxy %s:%d\n", excerpt(profileName).c_str(),
           excerpt(proxyHost).c_str(), proxyPort);
    return false;
  }
  mEntries.push_back(Entry{proxyHost, proxyPort, profileName});
  return true;
}

// A configured timeout of zero or less means the default is used.
int ConnectionProfile::connectionTimeout() const {
  return mConnectionTimeout > 0 ? mConnectionTimeout : kDefaultConnectionTimeout;
}

int ConnectionProfile::responseTimeout() const {
  return mResponseTimeout > 0 ? mResponseTimeout : kDefaultResponseTimeout;
}

// ---- Transaction

Transaction::Transaction(std::string method, std::string url, const ConnectionProfile& profile,
                         const Headers& agentHeaders, long long maxBodyBytes, std::string extraCaFile,
                         std::unique_ptr<qvcurl::Transfer> transfer)
    : mMethod(std::move(method)),
      mUrl(std::move(url)),
      mProfile(profile),
      mAgentHeaders(agentHeaders),
      mMaxBodyBytes(maxBodyBytes),
      mExtraCaFile(std::move(extraCaFile)),
      mTransfer(std::move(transfer)) {}

Transaction::~Transaction() = default;

// Gate for the public calls. An abort is reported first, then any recorded failure; otherwise
// error is cleared.
bool Transaction::enter(Error& error) const {
  if (mAborted.load()) {
    error.set(ERR_TRANSACTION_ABORTED, "the transaction was aborted");
    return false;
  }
  if (mFailure.isError()) {
    error = mFailure;
    return false;
  }
  error.clear();
  return true;
}

void Transaction::fail(Error& error, int code, const std::string& detail) {
  mFailure.set(code, detail);
  error = mFailure;
}

long Transaction::stallMillis() const { return static_cast<long>(mProfile.responseTimeout()) * kTimeUnitMillis; }

// Only stores the headers. Nothing is sent until sendRequestHeaders(Error&) runs.
bool Transaction::setRequestHeaders(const Headers& headers, Error& error) {
  if (!enter(error)) return false;
  if (mState != State::CREATED) {
    error.set(ERR_INVALID_STATE, "the request headers were already sent");
    return false;
  }
  mRequestHeaders = headers;
  return true;
}

bool Transaction::sendRequestHeaders(const Headers& headers, Error& error, long long bodyLength) {
  if (!enter(error)) return false;
  if (mState != State::CREATED) {
    error.set(ERR_INVALID_STATE, "the request headers were already sent");
    return false;
  }
  // -1 means the body length is not declared, and any other negative value is refused. Only POST
  // may declare a positive length.
  if (bodyLength < -1 || (bodyLength > 0 && mMethod != "POST")) {
    error.set(ERR_INVALID_ARGUMENT, "a body length of " + std::to_string(bodyLength) + " for " + mMethod);
    return false;
  }
  mRequestHeaders = headers;
  mDeclaredBody = bodyLength;
  return sendRequestHeaders(error);
}

bool Transaction::sendRequestHeaders(Error& error) {
  if (!enter(error)) return false;
  if (mState != State::CREATED) {
    error.set(ERR_INVALID_STATE, "the request headers were already sent");
    return false;
  }

  qvcurl::Request request;
  request.method = mMethod;
  request.url = mUrl;
  // Agent headers are added only when the request does not name the same field, compared
  // case-insensitively. The request's own fields follow them.
  for (int i = 0; i < mAgentHeaders.count(); ++i) {
    if (mRequestHeaders.find(mAgentHeaders.name(i)) == nullptr) {
      request.headers.emplace_back(mAgentHeaders.name(i), mAgentHeaders.value(i));
    }
  }
  for (int i = 0; i < mRequestHeaders.count(); ++i) {
    request.headers.emplace_back(mRequestHeaders.name(i), mRequestHeaders.value(i));
  }

  long long declared = mMethod == "POST" ? mDeclaredBody : 0;
  // Each Content-Length must be a strict decimal, 0 for methods other than POST, and equal to any
  // known declared length. With a declared length of -1, a header of "12" makes the length 12, and
  // any later Content-Length must then also be 12.
  for (const auto& field : request.headers) {
    if (strcasecmp(field.first.c_str(), "Content-Length") != 0) continue;
    long long given = 0;
    if (!parseLength(field.second, given)) {
      error.set(ERR_INVALID_ARGUMENT, "Content-Length \"" + excerpt(field.second) + "\" is not a length");
      return false;
    }
    if (mMethod != "POST" && given != 0) {
      error.set(ERR_INVALID_ARGUMENT, "a " + mMethod + " request has no body");
      return false;
    }
    if (declared >= 0 && declared != given) {
      error.set(ERR_INVALID_ARGUMENT, "Content-Length " + field.second + " differs from the body length " +
                                          std::to_string(declared));
      return false;
    }
    declared = given;
  }
  mDeclaredBody = declared;
  request.uploadSize = declared;
  request.connectTimeoutMs = static_cast<long>(mProfile.connectionTimeout()) * kTimeUnitMillis;
  request.decodeContent = mProfile.contentDecoding();
  request.extraCaFile = mExtraCaFile;

  std::vector<ConnectionProfile::Entry> entries = mProfile.entries();
  // With no entries configured, one empty entry is tried, which describe() reports as "directly".
  if (entries.empty()) entries.push_back(ConnectionProfile::Entry{});
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ConnectionProfile::Entry& entry = entries[i];
    request.proxyHost = entry.proxyHost;
    request.proxyPort = entry.proxyPort;
    qvcurl::Outcome outcome = mTransfer->start(request);
    if (outcome.ok()) {
      // A POST whose length is non-zero, including -1 (not declared), waits for body pieces. Every
      // other request is complete as sent.
      mState = mMethod == "POST" && declared != 0 ? State::SENDING_BODY : State::REQUEST_SENT;
      return true;
    }
    // A certificate failure is not in triesNextEntry, so it ends the exchange at once.
    if (outcome.code == ERR_CERTIFICATE) {
      QV_LOG(QV_LOG_ERROR,
             "The server certificate of %s failed verification: %s. The exchange ends; verification is never "
             "bypassed.\n",
             mUrl.c_str(), outcome.message.c_str());
    }
    // Failures from triesNextEntry move on to the next entry, except on the last entry. Any other
    // failure ends the attempt at once.
    if (i + 1 < entries.size() && triesNextEntry(outcome.code)) {
      QV_LOG(QV_LOG_ERROR, "Connecting to %s %s failed: %s (%d). Trying the next connection profile entry.\n",
             mUrl.c_str(), describe(entry).c_str(), outcome.message.c_str(), outcome.code);
      continue;
    }
    // An abort keeps its message as is, without naming the route.
    std::string detail = outcome.code == ERR_OPERATION_ABORTED ? outcome.message
                                                                : describe(entry) + ": " + outcome.message;
    fail(error, outcome.code, detail);
    return false;
  }
  return false;  // not reached: the last entry either succeeds or fails above
}

bool Transaction::sendRequestBody(const char* data, long long length, Error& error) {
  if (!enter(error)) return false;
  // A null piece of length 0 ends the body, like finishRequest.
  if (data == nullptr && length == 0) return endRequest(error);
  if (data == nullptr || length < 0) {
    error.set(ERR_INVALID_ARGUMENT, "a body piece needs data and a length of 0 or more");
    return false;
  }
  if (mState != State::SENDING_BODY) {
    error.set(ERR_INVALID_STATE, "no request body is being sent");
    return false;
  }
  // A piece that would pass the declared length is refused before sending, e.g. 8 of 10 bytes sent
  // plus a 3-byte piece makes 11. The refusal is not recorded as a failure.
  if (mDeclaredBody >= 0 && mBodySent + length > mDeclaredBody) {
    error.set(ERR_INVALID_ARGUMENT, "the body is longer than its declared " + std::to_string(mDeclaredBody) +
                                        " bytes");
    return false;
  }
  if (length == 0) return true;
  qvcurl::Outcome outcome = mTransfer->sendBody(data, static_cast<std::size_t>(length), stallMillis());
  if (!outcome.ok()) {
    fail(error, outcome.code, outcome.message);
    return false;
  }
  mBodySent += length;
  return true;
}

bool Transaction::finishRequest(Error& error) {
  if (!enter(error)) return false;
  return endRequest(error);
}

// Callers have already called enter(). Once the request is complete, further calls return true
// with no effect.
bool Transaction::endRequest(Error& error) {
  if (mState == State::CREATED) {
    error.set(ERR_INVALID_STATE, "the request headers were not sent");
    return false;
  }
  if (mState != State::SENDING_BODY) return true;
  // A body shorter than declared is recorded as a failure. With a length of -1, any amount is
  // accepted.
  if (mDeclaredBody >= 0 && mBodySent < mDeclaredBody) {
    // The server would wait for bytes that never come.
    fail(error, ERR_INVALID_ARGUMENT, "the body ended after " + std::to_string(mBodySent) + " of its declared " +
                                          std::to_string(mDeclaredBody) + " bytes");
    return false;
  }
  mTransfer->endBody();
  mState = State::REQUEST_SENT;
  return true;
}

// Returns the cached status after the first success. It ends any pending body first, so a caller
// may skip finishRequest. One malformed raw header line fails the whole transaction.
int Transaction::receiveStatus(Error& error) {
  if (!enter(error)) return -1;
  if (mState == State::RESPONSE || mState == State::BODY_DONE) return mStatus;
  if (!endRequest(error)) return -1;
  qvcurl::Outcome outcome = mTransfer->waitForHeaders(stallMillis());
  if (!outcome.ok()) {
    fail(error, outcome.code, outcome.message);
    return -1;
  }
  Headers received;
  for (const std::string& line : mTransfer->headerLines()) {
    if (!received.addHeaders(line)) {
      fail(error, ERR_INVALID_RESPONSE, "malformed response header line \"" + excerpt(line) + "\"");
      return -1;
    }
  }
  mResponseHeaders = received;
  mStatus = mTransfer->statusCode();
  mState = State::RESPONSE;
  return mStatus;
}

const Headers* Transaction::receiveResponseHeaders(Error& error) {
  if (receiveStatus(error) < 0) return nullptr;
  return &mResponseHeaders;
}

int Transaction::readBody(char* buffer, int size, Error& error) {
  if (!enter(error)) return 0;
  if (buffer == nullptr || size <= 0) {
    error.set(ERR_INVALID_ARGUMENT, "readBody needs a buffer");
    return 0;
  }
  if (mState != State::RESPONSE && mState != State::BODY_DONE && receiveStatus(error) < 0) return 0;
  if (mState == State::BODY_DONE) {
    error.set(ERR_END_OF_BODY, "the whole body has been read");
    return 0;
  }
  // Checked only once. The announced length is compared only when the body arrives undecoded and
  // the method is not HEAD, since a decoded size differs from the announced one.
  if (!mBodyChecked) {
    mBodyChecked = true;
    // Without content decoding the announced length is what would arrive.
    long long announced = mTransfer->contentLength();
    bool decoded = mProfile.contentDecoding() && mResponseHeaders.find("Content-Encoding") != nullptr;
    if (!decoded && announced > mMaxBodyBytes && mMethod != "HEAD") {
      QV_LOG(QV_LOG_ERROR,
             "The response body of %s announces %lld bytes, more than the bound of %lld bytes (setting "
             "QVCore.System.%s); the transfer is stopped.\n",
             mUrl.c_str(), announced, mMaxBodyBytes, kSettingMaxBodyBytes);
      fail(error, ERR_BODY_TOO_LARGE, "the body announces " + std::to_string(announced) + " bytes, the bound is " +
                                          std::to_string(mMaxBodyBytes));
      return 0;
    }
  }
  std::size_t got = 0;
  qvcurl::Outcome outcome = mTransfer->read(buffer, static_cast<std::size_t>(size), got, stallMillis());
  if (!outcome.ok()) {
    fail(error, outcome.code, outcome.message);
    return 0;
  }
  // Zero bytes means the body has ended. This and every later call report ERR_END_OF_BODY.
  if (got == 0) {
    mState = State::BODY_DONE;
    error.set(ERR_END_OF_BODY, "the whole body has been read");
    return 0;
  }
  // Checks the running total, e.g. with a bound of 100, 90 bytes delivered and 20 more read, it
  // fails. Those 20 bytes are neither counted nor returned.
  if (mDelivered + static_cast<long long>(got) > mMaxBodyBytes) {
    QV_LOG(QV_LOG_ERROR,
           "The response body of %s is larger than the bound of %lld bytes (setting QVCore.System.%s); the "
           "transfer is stopped.\n",
           mUrl.c_str(), mMaxBodyBytes, kSettingMaxBodyBytes);
    fail(error, ERR_BODY_TOO_LARGE, "the body is larger than " + std::to_string(mMaxBodyBytes) + " bytes");
    return 0;
  }
  mDelivered += static_cast<long long>(got);
  return static_cast<int>(got);
}

// Sets the atomic flag that enter() checks first, so every later call reports
// ERR_TRANSACTION_ABORTED, and then interrupts the transfer.
void Transaction::abort() {
  mAborted.store(true);
  mTransfer->interrupt();
}

// Every path returns false, and even an accept answer yields ERR_CERTIFICATE. The error is not
// recorded, so mFailure stays unchanged.
bool Transaction::resumeWithCertificate(const CertificateInfo& info, Error& error) {
  if (mAborted.load()) {
    error.set(ERR_TRANSACTION_ABORTED, "the transaction was aborted");
    return false;
  }
  if (mFailure.code() != ERR_CERTIFICATE) {
    error.set(ERR_INVALID_STATE, "there is no certificate problem to resume from");
    return false;
  }
  error.set(ERR_CERTIFICATE, info.responseCode() == CertificateInfo::RESPONSE_ACCEPT
                                 ? "certificate verification is never bypassed"
                                 : "the certificate was rejected");
  return false;
}

// ---- Agent

Agent::Agent(const ConnectionProfile& profile, const Headers& headers) : mProfile(profile), mHeaders(headers) {}

// The agent is the owner of its transactions (a TransactionPtr only asks it
// to destroy one), and the deleters' destroy calls are the agent's owner: the
// deletes below are that ownership.
Agent::~Agent() {
  for (Transaction* transaction : mTransactions) delete transaction;  // NOLINT(cppcoreguidelines-owning-memory)
}

// qvcurl must initialise before any agent exists. If it cannot, no agent is created.
AgentPtr Agent::create(const ConnectionProfile& profile, const Headers& headers, Error& error) {
  std::string reason;
  if (!qvcurl::initialise(reason)) {
    error.set(ERR_INTERNAL, reason);
    return nullptr;
  }
  error.clear();
  return AgentPtr(new Agent(profile, headers));
}

void Agent::destroy(AgentPtr agent, Error& error) { destroyRaw(agent.release(), error); }

// Counts the open transactions under the lock before deleting. Open ones are reported as
// ERR_INVALID_STATE, but the agent is destroyed either way.
void Agent::destroyRaw(Agent* agent, Error& error) {
  if (agent == nullptr) {
    error.set(ERR_INVALID_ARGUMENT, "no agent");
    return;
  }
  std::size_t open = 0;
  {
    std::lock_guard<std::mutex> guard(agent->mLock);
    open = agent->mTransactions.size();
  }
  delete agent;  // NOLINT(cppcoreguidelines-owning-memory): see ~Agent
  if (open != 0) {
    error.set(ERR_INVALID_STATE, std::to_string(open) + " transactions were still open and were destroyed");
  } else {
    error.clear();
  }
}

void AgentDeleter::operator()(Agent* agent) const {
  Error ignored;  // silent by contract: a caller that wants the outcome calls Agent::destroy
  Agent::destroyRaw(agent, ignored);
}

// The method must be exactly "GET", "POST" or "HEAD", in upper case. The body bound starts at the
// default, is replaced by a positive setting, and then by a positive profile value. For example, a
// setting of 1000 with a profile value of 0 gives 1000, while a profile value of 500 gives 500.
TransactionPtr Agent::createSynchronizedTransaction(const std::string& method, const std::string& url, Error& error) {
  if (method != "GET" && method != "POST" && method != "HEAD") {
    error.set(ERR_INVALID_ARGUMENT, "the method \"" + excerpt(method) + "\" is not GET, POST or HEAD");
    return nullptr;
  }
  std::string reason;
  int code = qvcurl::checkUrl(url, reason);
  if (code != ERR_NONE) {
    error.set(code, reason);
    return nullptr;
  }

  long long maxBody = kDefaultMaxBodyBytes;
  std::string extraCa;
  if (QuorvelSettingMgr* settings = QuorvelSettingMgr::getSettingMgrInstance()) {
    int bound = 0;
    if (settings->getInt(kSettingsCategory, kSettingMaxBodyBytes, bound) == 0 && bound > 0) maxBody = bound;
    qvTypes::String file;
    if (settings->getString(kSettingsCategory, kSettingExtraCaFile, file) == 0) extraCa = MString::fromWide(file);
  }
  if (mProfile.maxBodyBytes() > 0) maxBody = mProfile.maxBodyBytes();
  // An unreadable extra CA file is dropped with a log line rather than failing the transaction.
  if (!extraCa.empty() && ::access(extraCa.c_str(), R_OK) != 0) {
    // Fewer trusted roots, never more: the system store still applies.
    QV_LOG(QV_LOG_ERROR,
           "The extra CA file %s (setting QVCore.System.%s) cannot be read: %s; using the system CA store "
           "only.\n",
           extraCa.c_str(), kSettingExtraCaFile, std::strerror(errno));
    extraCa.clear();
  }

  std::unique_ptr<qvcurl::Transfer> transfer = qvcurl::Transfer::create(reason);
  if (!transfer) {
    error.set(ERR_INTERNAL, reason);
    return nullptr;
  }
  // The deleter carries this agent, so the pointer going out of scope ends in
  // destroyRawTransaction.
  TransactionPtr transaction(
      new Transaction(method, url, mProfile, mHeaders, maxBody, std::move(extraCa), std::move(transfer)),
      TransactionDeleter{this});
  std::lock_guard<std::mutex> guard(mLock);
  mTransactions.insert(transaction.get());
  error.clear();
  return transaction;
}

// A pointer from another agent is refused before the set is touched. An empty pointer reaches
// destroyRawTransaction, which reports it as an invalid argument.
bool Agent::destroyTransaction(TransactionPtr& transaction, Error& error) {
  if (transaction && transaction.get_deleter().agent != this) {
    error.set(ERR_INVALID_ARGUMENT, "not a transaction of this agent");
    return false;
  }
  if (!destroyRawTransaction(transaction.get(), error)) return false;
  (void)transaction.release();  // destroyed just above
  return true;
}

void TransactionDeleter::operator()(Transaction* transaction) const {
  Error ignored;  // silent by contract: a caller that wants the outcome calls Agent::destroyTransaction
  if (agent != nullptr) (void)agent->destroyRawTransaction(transaction, ignored);
}

// The pointer is erased under the lock and deleted outside it. A pointer not found in the set is
// neither deleted nor otherwise changed.
bool Agent::destroyRawTransaction(Transaction* transaction, Error& error) {
  {
    std::lock_guard<std::mutex> guard(mLock);
    if (transaction == nullptr || mTransactions.erase(transaction) == 0) {
      error.set(ERR_INVALID_ARGUMENT, "not a transaction of this agent");
      return false;
    }
  }
  delete transaction;  // NOLINT(cppcoreguidelines-owning-memory): see ~Agent
  error.clear();
  return true;
}

bool resolveRedirectLocation(const std::string& requestUrl, const std::string& location, std::string& result,
                             Error& error) {
  if (location.empty()) {
    error.set(ERR_INVALID_ARGUMENT, "an empty Location");
    return false;
  }
  std::string joined, reason;
  // A location with a scheme of its own is judged by that scheme first.
  std::size_t colon = location.find(':');
  std::size_t slash = location.find_first_of("/?#");
  if (colon != std::string::npos && (slash == std::string::npos || colon < slash) && colon > 0 &&
      std::isalpha(static_cast<unsigned char>(location[0])) != 0) {
    std::string scheme = location.substr(0, colon);
    if (strcasecmp(scheme.c_str(), "http") != 0 && strcasecmp(scheme.c_str(), "https") != 0) {
      error.set(ERR_UNSUPPORTED_SCHEME, "the scheme \"" + excerpt(scheme) + "\" is not allowed (http and https only)");
      return false;
    }
  }
  if (!qvcurl::resolveReference(requestUrl, location, joined, reason)) {
    error.set(ERR_INVALID_ARGUMENT, reason);
    return false;
  }
  // The joined URL passes the same check as a new transaction's URL.
  int code = qvcurl::checkUrl(joined, reason);
  if (code != ERR_NONE) {
    error.set(code, reason);
    return false;
  }
  result = joined;
  error.clear();
  return true;
}

// Returns false if either origin cannot be computed.
bool sameOrigin(const std::string& url, const std::string& other) {
  std::string a, b;
  return qvcurl::originOf(url, a) && qvcurl::originOf(other, b) && a == b;
}

}  // namespace Hivra
