/*
 * Handles DCD server notifications. handleNotification checks the push's media type, parses its
 * body as a Notify primitive and acts on its action. A system action has fetchSystemMessage post a
 * get-request and pass the one system message's ext-block to interpretExtBlock, which tries a
 * phone-mode change before a settings update. A content-update action leaves a ProtocolRequest in
 * the context for the caller to run. Provisioned settings are applied one at a time, each after a
 * check against the type already stored.
 */
#include "NotificationHandler.h"

#include <string>

#include "framework/MediaType.h"
#include "platform/Hivra.h"
#include "platform/Log.h"
#include "platform/NR_EngineUtils.h"
#include "platform/Settings.h"
#include "syntax/XmlSyntax.h"
#include "transport/DcdTransport.h"
#include "txn/Transaction.h"

using framework::MediaType;
using framework::ProtocolRequest;
using framework::PushMessage;
using framework::readMediaType;

namespace flp2 {

namespace {

// Pushed bodies and printouts are cut to this much in log lines.
constexpr std::size_t kLoggedBodyBytes = 1024;

// The content-update request a notification asks for.
std::unique_ptr<ProtocolRequest> buildContentUpdateRequest(const txn::Notify& notify) {
  // A notify naming no content set asks for every channel.
  if (notify.getContentSets().empty()) {
    QV_LOG(QV_LOG_DEBUG,
           "Initialized a protocol request that was triggered by a server notification and will retrieve all "
           "channels.");
    return std::unique_ptr<ProtocolRequest>(new ProtocolRequest(ProtocolRequest::SERVER));
  }
  ProtocolRequest::Parameters channels;
  // A set lacking an id or sync anchor is skipped. A notify whose sets all lack them therefore
  // gives a request with an empty channel list, not one for all channels.
  for (const std::unique_ptr<txn::ContentSet>& set : notify.getContentSets()) {
    if (set->getId() == nullptr) {
      QV_LOG(QV_LOG_ERROR,
             "Notify primitive is malformed. It did not specify a id for one of its content-set primitives. "
             "Skipping.");
      continue;
    }
    if (set->getSyncAnchor() == nullptr) {
      QV_LOG(QV_LOG_ERROR,
             "Notify primitive is malformed. It did not specify a sync-anchor for one of its content-set "
             "primitives. Skipping.");
      continue;
    }
    channels.emplace_back(*set->getId(), *set->getSyncAnchor());
  }
  QV_LOG(QV_LOG_DEBUG,
         "Initialized a protocol request that was triggered by a server notification and will retrieve %d specific "
         "channels.",
         static_cast<int>(channels.size()));
  return std::unique_ptr<ProtocolRequest>(new ProtocolRequest(ProtocolRequest::SERVER, channels));
}

bool handleGetResponse(const txn::Response* response, ProtocolSettings& settings) {
  if (response == nullptr) {
    QV_LOG(QV_LOG_ERROR, "Unable to retrieve any notification-related response from the server.");
    return false;
  }
  // A status answer is refused, with its result code logged when it has one.
  if (response->kind() == txn::PrimitiveKind::STATUS) {
    QV_LOG(QV_LOG_ERROR,
           "In response to a get-request, received a status primitive from the server. Unable to further process "
           "this server notification.");
    const txn::Result* result = response->getResult();
    if (result != nullptr && result->getCode() != nullptr) {
      QV_LOG(QV_LOG_ERROR, "Received a status primitive from the server with code %d. Is this code an error code? %d",
             result->getCode()->code(), result->getCode()->isError() ? 1 : 0);
    }
    return false;
  }
  if (response->kind() != txn::PrimitiveKind::GET_RESPONSE) {
    QV_LOG(QV_LOG_ERROR,
           "In response to a get-request, client did NOT receive a get-response as expected, but instead received "
           "the response %s",
           response->getType().c_str());
    return false;
  }
  QV_LOG(QV_LOG_DEBUG, "Received a get-response from the server.");
  // The cast relies on the kind check just above.
  const txn::Details* messages = static_cast<const txn::GetResponse*>(response)->getSystemMessages();
  // Exactly one system message is accepted; none or several refuse the notification.
  if (messages == nullptr || messages->getDetails().size() != 1) {
    QV_LOG(QV_LOG_ERROR,
           "Expected only a single system message with either a settings-update extension block or a "
           "phone-mode-change extension block.");
    return false;
  }
  const txn::Detail& detail = *messages->getDetails().front();
  if (detail.getExtBlock() == nullptr || detail.getExtBlock()->empty()) {
    QV_LOG(QV_LOG_ERROR,
           "Expected an extension block within the detail element. This extension block will either represent a "
           "settings-update extension block or a phone-mode-change extension block.");
    return false;
  }
  return interpretExtBlock(detail, settings);
}

bool fetchSystemMessage(const txn::Notify& notify, txn::Session& session, ProtocolSettings& settings) {
  const std::string protocolVer = session.getAttribute(txn::kAttrProtocolVer);
  std::unique_ptr<DcdTransport> transport = settings.createTransport();
  if (!transport) {
    QV_LOG(QV_LOG_ERROR, "Unable to create a transport for the notification's get-request.");
    return false;
  }
  std::string url;
  // A non-empty href in the notify takes priority over the configured server URL.
  const bool fromHref = notify.getHref() != nullptr && !notify.getHref()->empty();
  if (fromHref) {
    url = *notify.getHref();
  } else if (settings.mServerUrl && !settings.mServerUrl->empty()) {
    url = *settings.mServerUrl;
    QV_LOG(QV_LOG_DEBUG, "For nofify request, Setting server url to %s", url.c_str());
  }
  if (url.empty()) {
    QV_LOG(QV_LOG_ERROR,
           "Unable to determine the URL to fetch the system message from. Ignoring this server notification.");
    return false;
  }
  // Patterns are replaced in both URLs before the origin check, so the two are compared as they
  // will be fetched.
  NR_EngineUtils::replacePatternsInURL(url);
  // The request carries the session id and the subscriber's number, and its
  // answer may rewrite the settings: a pushed href is only followed to the
  // configured server's own origin.
  if (fromHref) {
    std::string server = settings.mServerUrl ? *settings.mServerUrl : std::string();
    NR_EngineUtils::replacePatternsInURL(server);
    if (!Hivra::sameOrigin(url, server)) {
      QV_LOG(QV_LOG_ERROR, "Refusing to fetch the system message from %s: it is not on the configured server's origin.",
             printableText(url, kLoggedBodyBytes).c_str());
      return false;
    }
  }
  transport->mUrl = url;
  transport->mMethod = DcdTransport::POST;
  // A profile named by the notify wins. Otherwise, under the session protocol version, the
  // settings choose the profiles, and under any other version the transport keeps those it was
  // created with.
  if (notify.getConnectionProfile() != nullptr && !notify.getConnectionProfile()->empty()) {
    transport->mProfileNames = {*notify.getConnectionProfile()};
  } else if (protocolVer == txn::kSessionProtocolVersion) {
    settings.chooseSessionProfiles(*transport);
  }

  txn::GetRequest request;
  std::unique_ptr<txn::Response> response;
  {
    // The transaction is scoped to the call, while the response it returns outlives it for
    // handleGetResponse.
    txn::Transaction transaction(&request, transport.get(), &session);
    response = transaction.execute();
  }
  return handleGetResponse(response.get(), settings);
}

// The manager key of a full setting name: the name without its first two
// dot-separated words (where a dot is missing, the text stays whole).
std::string keyOf(const std::string& fullName) {
  // "a.b.c.d" gives "c.d"; "a.b" gives "b" (the second search finds no dot); "abc" stays "abc".
  std::string key = fullName;
  for (int word = 0; word < 2; ++word) {
    const std::string::size_type dot = key.find('.');
    if (dot != std::string::npos) key = key.substr(dot + 1);
  }
  return key;
}

// True when the store holds the setting's key with a type other than the
// provisioned one.
bool storedWithOtherType(const ProvisionedSetting& setting) {
  // The getters give 0 on success. Without a manager or a category the check passes, leaving
  // updateSetting to decide.
  QuorvelSettingMgr* manager = QuorvelSettingMgr::getSettingMgrInstance();
  if (manager == nullptr) return false;
  const int category = manager->getCategory(fromUtf8(setting.name));
  if (category == QuorvelSettingMgr::kNoCategory) return false;  // refused by updateSetting
  const std::string key = keyOf(setting.name);
  int number = 0;
  bool flag = false;
  qvTypes::String text;
  const bool isInt = manager->getInt(category, key, number) == 0;
  const bool isBoolean = manager->getBoolean(category, key, flag) == 0;
  const bool isString = manager->getString(category, key, text) == 0;
  // A key readable as none of the three types is new, so any provisioned type is allowed.
  if (!isInt && !isBoolean && !isString) return false;  // a new key
  switch (setting.type) {
    case SettingType::STRING:
    case SettingType::LOCALIZED_STRING:
      return !isString;
    case SettingType::BOOLEAN:
      return !isBoolean;
    case SettingType::INT:
    case SettingType::LONG:
      return !isInt;
    default:
      return false;  // the array types are refused by updateSetting
  }
}

}  // namespace

// Each setting is tried on its own, and a failure does not stop the rest. The result is true only
// when all succeed: with three provisioned and two updated, two values change but false is
// returned.
bool applyProvisionedSettings(const std::vector<ProvisionedSetting>& provisioned, ProtocolSettings& settings) {
  if (provisioned.empty()) {
    QV_LOG(QV_LOG_ERROR, "No settings provided by the server notification message.");
    return false;
  }
  int updated = 0;
  for (const ProvisionedSetting& setting : provisioned) {
    QV_LOG(QV_LOG_DEBUG, "Updating setting %s", setting.toString().c_str());
    bool ok = false;
    // A key stored as a boolean and provisioned as an int keeps its stored value and counts as a
    // failure.
    if (storedWithOtherType(setting)) {
      QV_LOG(QV_LOG_ERROR,
             "The setting %s is stored with another type than the one provisioned. Keeping the stored value.",
             printableText(setting.name).c_str());
    } else {
      ok = settings.updateSetting(setting.name, setting.value, setting.op, setting.language, setting.type);
    }
    if (ok) {
      ++updated;
    } else {
      QV_LOG(QV_LOG_ERROR, "Unable to update setting %s", printableText(setting.name).c_str());
    }
  }
  QV_LOG(QV_LOG_ERROR, "Updated %d out of %d new setting's values provisioned by the server.", updated,
         static_cast<int>(provisioned.size()));
  return updated == static_cast<int>(provisioned.size());
}

// Any failure of the phone-mode parse, such as a settings block refused at its root name, falls
// through to a second parse of the same block as a settings update. A phone-mode block with no
// APROTOCOL parm returns false without that second try.
bool interpretExtBlock(const txn::Primitive& detail, ProtocolSettings& settings) {
  QV_LOG(QV_LOG_DEBUG, "Attempting to interpret ext-block as a phone-mode-change command.");
  PhoneModeChangeHandler phoneMode;
  if (parseExtBlock(detail, phoneMode)) {
    if (!phoneMode.getPhoneMode()) {
      QV_LOG(QV_LOG_ERROR, "The phone-mode-change block names no phone mode. Nothing to change.");
      return false;
    }
    const int mode = *phoneMode.getPhoneMode();
    if (settings.mPhoneMode) {
      QV_LOG(QV_LOG_ERROR, "Changing the phone mode from %d to %d", static_cast<int>(*settings.mPhoneMode), mode);
    } else {
      QV_LOG(QV_LOG_ERROR, "Changing the phone mode to %d", mode);
    }
    settings.setPhoneMode(mode);
    return true;
  }
  SettingsUpdateHandler settingsUpdate;
  if (!parseExtBlock(detail, settingsUpdate)) return false;
  return applyProvisionedSettings(settingsUpdate.getSettings(), settings);
}

// The context's needsContentUpdate and request are set only on the content-update path.
bool handleNotification(NotificationContext& context) {
  if (context.message == nullptr || context.session == nullptr || context.settings == nullptr) {
    QV_LOG(QV_LOG_ERROR, "A server notification needs a message, a session store and the settings. Ignoring it.");
    return false;
  }
  const PushMessage& message = *context.message;
  const MediaType media = readMediaType(message.getContentType());
  // Any security parameter on the content type refuses the push, before its body is read.
  if (!media.securityParameter.empty()) {
    QV_LOG(QV_LOG_ERROR,
           "The server notification asks for a %s check of its sender, which this client cannot make. Ignoring it.",
           printableText(media.securityParameter).c_str());
    return false;
  }
  if (media.essence != txn::kDcdMimeType) {
    QV_LOG(QV_LOG_ERROR,
           "Received a server notification with an unexpected content type %s. Expecting the %s content-type "
           "instead.",
           printableText(message.getContentType()).c_str(), txn::kDcdMimeType);
    return false;
  }
  const std::string& body = message.getBody();
  dcd::XmlSyntax syntax;
  std::unique_ptr<txn::Primitive> primitive =
      syntax.marshall({}, body.data(), static_cast<long>(body.size()), message.getCharset());
  if (!primitive) {
    QV_LOG(QV_LOG_ERROR,
           "Unable to marshal a Notify primitive using the XML syntax.  Message was encoded in %s and had the body %s",
           printableText(message.getCharset()).c_str(), printableText(body, kLoggedBodyBytes).c_str());
    return false;
  }
  if (primitive->kind() != txn::PrimitiveKind::NOTIFY) {
    QV_LOG(QV_LOG_ERROR, "Expecting a Notify response from the server, but got, instead, the response:\n %s",
           printableText(primitive->getType() + ": " + primitive->toString(), kLoggedBodyBytes).c_str());
    return false;
  }
  // The cast relies on the kind check just above.
  const auto& notify = static_cast<const txn::Notify&>(*primitive);
  const txn::NotifyAction* action = notify.getAction();
  ProtocolSettings& settings = *context.settings;

  // Actions are compared by address against the library's static instances.
  if (action == &txn::NotifyAction::SYSTEM) {
    // With mIgnoreProv unset, provisioning is allowed.
    if (settings.mIgnoreProv && *settings.mIgnoreProv) {
      QV_LOG(QV_LOG_ERROR,
             "Phone is configured to ignore provisioning by the server. Ignoring this system notification.");
      return false;
    }
    return fetchSystemMessage(notify, *context.session, settings);
  }
  if (action == &txn::NotifyAction::CONTENT_UPDATE) {
    // With mEnableServerReq unset, content updates are allowed; only an explicit false refuses
    // them.
    if (settings.mEnableServerReq && !*settings.mEnableServerReq) {
      QV_LOG(QV_LOG_ERROR,
             "Phone is configured NOT to handle any server notifications that would result in a content-update.");
      return false;
    }
    // Returns true before anything is fetched: Flp2Protocol::handleMessage runs the request
    // afterwards and reports its result.
    context.needsContentUpdate = true;
    context.request = buildContentUpdateRequest(notify);
    return true;
  }
  if (action == &txn::NotifyAction::USAGE_TRACKING_REPORT) {
    QV_LOG(QV_LOG_ERROR, "Usage-tracking reports are not supported. Ignoring this server notification.");
  } else {
    QV_LOG(QV_LOG_ERROR, "The server notification names no action this client knows. Ignoring it.");
  }
  return false;
}

}  // namespace flp2
