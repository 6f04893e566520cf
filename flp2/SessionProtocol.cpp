/*
 * Runs content updates of the plain FLP 2.0 engine only once the session store holds a valid
 * session, and registers a new session when it does not. handleRequest calls ensureSession, which
 * calls registerSession: that builds a POST transport from the settings, executes a
 * service-registration transaction, and passes the reply to judgeRegistration, which writes an
 * accepted id to the file session. cancel may run on another thread. It sets mCancelled and
 * cancels the in-flight transaction under mRegistrationLock, and registerSession checks that flag
 * before and after executing.
 */
#include "SessionProtocol.h"

#include <optional>
#include <vector>

#include "Constants.h"
#include "PlatformQueries.h"
#include "platform/Facade.h"
#include "platform/Log.h"
#include "platform/NR_Constants.h"
#include "platform/NR_EngineUtils.h"
#include "transport/DcdTransport.h"

using framework::CANCELLED;
using framework::FAILED;
using framework::ProtocolRequest;
using framework::ProtocolResponse;

namespace flp2 {

namespace {

// The response carries only the code; its string list stays empty.
ProtocolResponse responseWith(int code) {
  ProtocolResponse response;
  response.mCode = code;
  return response;
}

}  // namespace

SessionProtocol::SessionProtocol(int runState) : Flp2Protocol(runState) {
  QV_LOG(QV_LOG_DEBUG, "[18344]Protocol constructed");
  std::unique_ptr<txn::FileSession> store(new txn::FileSession());
  fillSessionAttributes(*store, "[18344]");
  store->setAttribute(txn::kAttrProtocolVer, txn::kSessionProtocolVersion);
  // Taken before the move, because store is empty afterwards. The pointer stays valid because
  // mSessionAttributes owns the same object.
  mFileSession = store.get();
  mSessionAttributes = std::move(store);
}

SessionProtocol::~SessionProtocol() { QV_LOG(QV_LOG_DEBUG, "[18344]Destroying the flp2::SessionProtocol instance."); }

// Accepts 1 to kMaxSessionIdLength bytes, each from 0x21 to 0x7e.
bool SessionProtocol::isUsableSessionId(const std::string& id) {
  if (id.empty() || id.size() > txn::FileSession::kMaxSessionIdLength) return false;
  for (unsigned char c : id) {
    // Reading bytes as unsigned char makes every byte at or above 0x80 fail here as well, so "ab
    // cd" fails at its blank and any non-ASCII byte fails too.
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

// Read under the lock because cancel writes mCancelled from the event thread.
bool SessionProtocol::isCancelled() {
  std::lock_guard<std::mutex> guard(mRegistrationLock);
  return mCancelled;
}

ProtocolResponse SessionProtocol::handleRequest(ProtocolRequest* request) {
  if (request == nullptr) {
    QV_LOG(QV_LOG_ERROR, "[18344]No request to handle.");
    return responseWith(FAILED);
  }
  // Overwritten by ensureSession, which leaves FAILED or CANCELLED.
  int code = FAILED;
  if (!mSessionAttributes->isValid()) {
    QV_LOG(QV_LOG_ERROR, "[18344]The current session is NOT valid,  wait for session registration finished!");
    if (!ensureSession(*request, code)) {
      QV_LOG(QV_LOG_ERROR, "Unable to establish a session. Aborting this content update attempt.");
      return responseWith(code);
    }
  }
  ProtocolResponse first = Flp2Protocol::handleRequest(request);
  // Every code other than SESSION_ERROR, success included, is handed back unchanged.
  if (first.mCode != SESSION_ERROR) return first;

  QV_LOG(QV_LOG_ERROR,
         "Encountered a session-related error when executing a content update. Attempting to re-establish the "
         "session.");
  if (!ensureSession(*request, code)) {
    QV_LOG(QV_LOG_ERROR, "Unable to re-establish the session. Aborting this content update attempt.");
    return responseWith(code);
  }
  QV_LOG(QV_LOG_ERROR, "Successfully re-established a session and re-sending the original content update request.");
  // A second session error is returned as it is.
  return Flp2Protocol::handleRequest(request);
}

// A MANUAL trigger forces registration even when network access is not allowed. While mRegistering
// is set, this fails with FAILED without starting a second exchange.
bool SessionProtocol::ensureSession(ProtocolRequest& request, int& code) {
  code = FAILED;
  const bool forced = request.getTrigger() == ProtocolRequest::MANUAL;
  if (mRegistering) {
    QV_LOG(QV_LOG_ERROR, "[18344]Session is registering, return failed to service ");
    return false;
  }
  QV_LOG(QV_LOG_ERROR, "[18344] Session is not valid and not in registering, register now");
  if (registerSession(forced)) {
    QV_LOG(QV_LOG_DEBUG, "[18344]Session register successful, handle request now");
    // A cancel that came during the registration ends the request here.
    if (!isCancelled()) return true;
  }
  // Reached both when registration succeeded but a cancel arrived, and when registerSession
  // stopped because of a cancel. In both cases the request is marked cancelled and the code is
  // CANCELLED.
  if (isCancelled()) {
    QV_LOG(QV_LOG_ERROR, "[18344]The request was cancelled while the session was being established.");
    request.cancelRequest();
    code = CANCELLED;
    return false;
  }
  QV_LOG(QV_LOG_ERROR, "[18344]Registering session failed, return to service ");
  return false;
}

// Returns null when the settings give no transport or no non-empty server URL. Otherwise it
// returns a POST transport whose profile list holds the session profile (when non-empty) first and
// the default profile second. For example, session "A" and default "B" give {"A","B"}, while no
// session profile and default "B" give {"B"}.
std::unique_ptr<DcdTransport> SessionProtocol::makeRegistrationTransport() {
  std::unique_ptr<DcdTransport> transport = mSettings->createTransport();
  if (!transport) {
    QV_LOG(QV_LOG_ERROR, "[18344]Unable to create a transport for the registration.");
    return nullptr;
  }
  if (!mSettings->mServerUrl || mSettings->mServerUrl->empty()) {
    QV_LOG(QV_LOG_ERROR, "[18344]No server URL is set. Unable to register a session.");
    return nullptr;
  }
  std::string url = *mSettings->mServerUrl;
  QV_LOG(QV_LOG_ERROR, "[18344]For registeration-request, Setting server url to %s", url.c_str());
  // The URL is logged before its patterns are replaced, so the log shows the configured form.
  NR_EngineUtils::replacePatternsInURL(url);
  transport->mUrl = url;
  transport->mMethod = DcdTransport::POST;

  std::vector<std::string> profiles;
  const bool haveDefault = mSettings->mDefaultConnProf.has_value();
  if (haveDefault) {
    QV_LOG(QV_LOG_DEBUG, "[18344]find the default profile, use it as backup");
  } else {
    QV_LOG(QV_LOG_DEBUG, "[18344]Could not find the default profile, use empty");
  }
  if (mSettings->mSessionProfile && !mSettings->mSessionProfile->empty()) {
    QV_LOG(QV_LOG_DEBUG, "[18344]find the SessionProfile, try to use it");
    profiles.push_back(*mSettings->mSessionProfile);
  } else {
    QV_LOG(QV_LOG_DEBUG, "[18344]Could not find the SessionProfile or it's empty, try to use default");
  }
  if (haveDefault) profiles.push_back(*mSettings->mDefaultConnProf);
  transport->mProfileNames = profiles;
  return transport;
}

// Without network access and without forcing, it publishes a network-error event and returns
// false, leaving the stored session untouched.
bool SessionProtocol::registerSession(bool forced) {
  QV_LOG(QV_LOG_DEBUG, "[18344]Protocol registerSession");
  if (!NR_EngineUtils::isNetworkAccessAllowed()) {
    if (!forced) {
      QV_LOG(QV_LOG_ERROR,
             "[18344]Network access is, at this instant in time, not allowed. Publishing appropriate event.");
      if (QV_EventAndStatusFacade* facade = QV_EventAndStatusFacade::instance()) {
        facade->publishEvent(QV_Event(NR_Constants::EVENT_NOTIFY_NETWORK_ERROR, 0), nullptr);
      }
      return false;
    }
    QV_LOG(QV_LOG_DEBUG,
           "[18344]As forceRegister is true, we will continue to register even Network access is not allowed now");
  }
  // The old session is dropped whatever the outcome.
  mSessionAttributes->setValid(false);

  std::unique_ptr<DcdTransport> transport = makeRegistrationTransport();
  if (!transport) return false;

  txn::ServiceRegistrationRequest request;
  request.setApplicationId(kApplicationUrn);
  std::unique_ptr<txn::ClientId> client(new txn::ClientId());
  client->setSubscriberId("");
  client->setDeviceId("");
  request.setClientId(std::move(client));
  request.setClientMsisdn(queryMsisdn(QV_EventAndStatusFacade::instance()));
  request.setIsContentEncrypted(false);

  std::unique_ptr<txn::Response> response;
  {
    // The transaction borrows the request, the transport and the session store. Its scope ends
    // before judgeRegistration runs.
    txn::Transaction transaction(&request, transport.get(), mSessionAttributes.get());
    {
      std::lock_guard<std::mutex> guard(mRegistrationLock);
      // A cancel that came before the hand-over stops the exchange before anything is sent. Any
      // later cancel reaches the transaction through mRegistration.
      if (mCancelled) return false;
      mRegistration = &transaction;
    }
    mRegistering = true;
    response = transaction.execute();
    mRegistering = false;
    std::lock_guard<std::mutex> guard(mRegistrationLock);
    // Cleared under the lock before the transaction goes out of scope, so cancel never calls a
    // destroyed transaction.
    mRegistration = nullptr;
    if (mCancelled) return false;
  }
  // The transport outlives the transaction, so the HTTP status it recorded can still be read here.
  return judgeRegistration(response.get(), transport->mStatusCode);
}

// Rejects, in order: a missing response, an HTTP status listed in mFallbackHttpCodes (-1 is never
// checked), a reply that is not a service-registration response, an error result, a missing or
// empty id, an unusable id, and an id that does not read back from the file. Only a reply that
// passes all of these returns true.
bool SessionProtocol::judgeRegistration(const txn::Response* response, int httpStatus) {
  if (response == nullptr) {
    QV_LOG(QV_LOG_DEBUG, "[18344]Executing transaction return NULL");
    return false;
  }
  if (httpStatus != -1 && mSettings->mFallbackHttpCodes.count(httpStatus) != 0) {
    QV_LOG(QV_LOG_ERROR,
           "[18344]Determined that the transport-level response's STATUS code indicates that the currently contact "
           "server does not support a DCD client. Reporting a WRONG_VERSION error.");
    QV_LOG(QV_LOG_ERROR, "[18344] Fallback detected");
    return false;
  }
  const txn::Result* result = response->getResult();
  if (response->kind() != txn::PrimitiveKind::SERVICE_REGISTRATION_RESPONSE) {
    QV_LOG(QV_LOG_ERROR,
           "[18344]Unable to obtain a ServiceRegistrationResponse response after sending a request. Instead, got "
           "the type, %s. Will attempt to see if a status primitive was returned by the server.",
           response->getType().c_str());
    QV_LOG(QV_LOG_ERROR, "[18344]Wrong ServiceRegistrationResponse response %s. ", response->getType().c_str());
    if (response->kind() == txn::PrimitiveKind::STATUS && result != nullptr && result->getCode() != nullptr) {
      QV_LOG(QV_LOG_ERROR, "[18344]Encountered a status primitive with the status-code %d", result->getCode()->code());
      QV_LOG(QV_LOG_ERROR, "[18344]Encountered a status primitive with the status-code %d", result->getCode()->code());
    }
    return false;
  }
  if (result != nullptr && result->getCode() != nullptr && result->getCode()->isError()) {
    QV_LOG(QV_LOG_ERROR, "[18344]The registration was answered with the error %d. No session was granted.",
           result->getCode()->code());
    return false;
  }
  const std::string* id = response->getSessionId();
  if (id == nullptr || id->empty()) {
    QV_LOG(QV_LOG_ERROR, "[18344]The registration response carries no session id. No session was granted.");
    return false;
  }
  if (!isUsableSessionId(*id)) {
    QV_LOG(QV_LOG_ERROR,
           "[18344]The server granted a session id of %zu bytes that is not 1 to %zu bytes of printable ASCII. Not "
           "storing it.",
           id->size(), txn::FileSession::kMaxSessionIdLength);
    return false;
  }
  mFileSession->writeSessionId(*id);
  std::optional<std::string> stored = mFileSession->getCurrentSessionId();
  // Reading the file back confirms that the write took effect. On a mismatch the session is marked
  // invalid, so the next request registers again.
  if (!stored || *stored != *id) {
    QV_LOG(QV_LOG_ERROR, "[18344]The granted session id could not be stored in %s.", mFileSession->getPath().c_str());
    mFileSession->setValid(false);
    return false;
  }
  // The id is a credential: only the fact that one arrived is logged.
  QV_LOG(QV_LOG_ERROR, "[18344] Got a session id from the server and stored it.");
  return true;
}

bool SessionProtocol::cancel() {
  QV_LOG(QV_LOG_DEBUG, "[18344]SessionProtocol cancel request");
  // Stays true when no registration is running, so only the base engine's answer then counts.
  bool registrationCancelled = true;
  {
    std::lock_guard<std::mutex> guard(mRegistrationLock);
    mCancelled = true;
    if (mRegistration != nullptr) registrationCancelled = mRegistration->cancel();
  }
  // Called outside the lock, after the flag is set, and always attempted; the result is true only
  // when both cancellations report true.
  const bool updateCancelled = Flp2Protocol::cancel();
  return registrationCancelled && updateCancelled;
}

}  // namespace flp2
