/*
 * Implements the text conversions and the ProtocolSettings object. Name tables map enumeration
 * values to their stored text in both directions. load reads each key once from the settings
 * manager into an optional member, leaving it absent on a failed read or conversion. The runtime
 * setters update the held value and store it through storeInt or storeString. These either write
 * at once or, between deferWrites and writeDeferred, collect the values for one setValues call.
 * updateSetting writes one provisioned setting straight to the manager, using the category the
 * manager derives from the full name and a key cut from it.
 */
#include "ProtocolSettings.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/Log.h"
#include "platform/Settings.h"
#include "transport/DcdFileTransport.h"
#include "transport/DcdHttpTransport.h"

using framework::CANCELLED;
using framework::FAILED;
using framework::Result;
using framework::SUCCESS;
using framework::WRONG_VERSION;

namespace flp2 {

namespace {

// Full names whose successful update in updateSetting also clears the app sync anchor.
const char* const kServerUrlSettings[] = {"QVCore.DCD.flp1x.ServerURL", "QVCore.DCD.flp20.ServerURL"};

struct NamedValue {
  int value;
  const char* text;
};

// The text is what EnabledMode holds in the system category, read by load and written by
// setPhoneMode.
const NamedValue kPhoneModes[] = {
    {ENABLED_NORMAL_MODE, "ENABLED_NORMAL_MODE"},
    {DISABLED_NORMAL_MODE, "DISABLED_NORMAL_MODE"},
    {HIDDEN_MODE, "HIDDEN_MODE"},
};

const NamedValue kResults[] = {
    {SUCCESS, "SUCCESS"},
    {FAILED, "FAILED"},
    {CANCELLED, "CANCELLED"},
    {WRONG_VERSION, "WRONG_VERSION"},
};

// Matched exactly and case-sensitively, so "String" or "INT" is not a type.
const NamedValue kSettingTypes[] = {
    {static_cast<int>(SettingType::STRING), "string"},
    {static_cast<int>(SettingType::BOOLEAN), "boolean"},
    {static_cast<int>(SettingType::INT), "int"},
    {static_cast<int>(SettingType::LONG), "long"},
    {static_cast<int>(SettingType::LOCALIZED_STRING), "localizedstring"},
    {static_cast<int>(SettingType::INT_ARRAY), "intarray"},
    {static_cast<int>(SettingType::LONG_ARRAY), "longarray"},
    {static_cast<int>(SettingType::BOOLEAN_ARRAY), "booleanarray"},
};

// Linear search returning the first entry whose text equals the whole input, or null; tables are
// small enough that no index is kept.
template <std::size_t N>
const NamedValue* findText(const NamedValue (&table)[N], const std::string& text) {
  for (const NamedValue& v : table) {
    if (text == v.text) return &v;
  }
  return nullptr;
}

// The reverse lookup, value to text. It returns null for a value no entry holds.
template <std::size_t N>
const char* findValue(const NamedValue (&table)[N], int value) {
  for (const NamedValue& v : table) {
    if (value == v.value) return v.text;
  }
  return nullptr;
}

// A decimal number at the start of text (leading blanks skipped, reading
// stops at the first non-digit), clamped to the 32-bit range. False when the
// text does not begin with a number.
bool leadingInt(const std::string& text, long lowest, long highest, long& out) {
  const char* begin = text.c_str();
  char* end = nullptr;
  // strtol only reports overflow through errno, so errno is cleared first; the result is saturated
  // at the long range either way, and the clamps below then bring it into the caller's bounds.
  errno = 0;
  long v = std::strtol(begin, &end, 10);
  // No digit consumed ("", "abc", "-") leaves out untouched. load relies on this to repeat the
  // previous fallback code.
  if (end == begin) return false;
  // With 32-bit bounds, "  42abc" gives 42, "99999999999" gives 2147483647 and "-99999999999"
  // gives -2147483648.
  if (v < lowest) v = lowest;
  if (v > highest) v = highest;
  out = v;
  return true;
}

}  // namespace

// Both conversions follow the platform's UTF_8Util reader and writer rule
// for rule (an unencodable character, a malformed or truncated sequence
// become U+FFFD, reading resumes at the next byte), without a stream per
// call: they run for every text of every object stored.
std::string toUtf8(const qvTypes::String& text) { return MString::fromWide(text); }

qvTypes::String fromUtf8(const std::string& bytes) { return MString::toWide(bytes); }

// The exact words are checked first. Other text is false only when its first non-blank character
// is '0': " 0" and "01" give false, while "", "yes" and "False" all give true.
bool parseBoolean(const std::string& text) {
  if (text == "true") return true;
  if (text == "false") return false;
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  return !(i < text.size() && text[i] == '0');
}

// Two fixed names, matched whole and case-sensitively. Any other text, such as "http", is logged
// and leaves out unchanged.
bool transportBindingFromString(const std::string& text, TransportBinding& out) {
  if (text == "HTTP") {
    out = TransportBinding::HTTP;
    return true;
  }
  if (text == "FILE") {
    out = TransportBinding::FILE;
    return true;
  }
  QV_LOG(QV_LOG_ERROR, "Unable to convert the value %s, to a TransportBinding", text.c_str());
  return false;
}

bool phoneModeFromString(const std::string& text, PhoneMode& out) {
  const NamedValue* v = findText(kPhoneModes, text);
  if (v == nullptr) {
    QV_LOG(QV_LOG_ERROR, "Unable to convert the string %s, to a PhoneMode", text.c_str());
    return false;
  }
  out = static_cast<PhoneMode>(v->value);
  return true;
}

bool resultFromString(const std::string& text, Result& out) {
  const NamedValue* v = findText(kResults, text);
  if (v == nullptr) {
    QV_LOG(QV_LOG_ERROR, "Unable to convert the string %s, to a Result", text.c_str());
    return false;
  }
  out = static_cast<Result>(v->value);
  return true;
}

// Unlike the other parsers this one does not log a miss; the caller decides what an unknown type
// means.
bool settingTypeFromString(const std::string& text, SettingType& out) {
  const NamedValue* v = findText(kSettingTypes, text);
  if (v == nullptr) return false;
  out = static_cast<SettingType>(v->value);
  return true;
}

const char* phoneModeToString(int mode) { return findValue(kPhoneModes, mode); }

std::string resultToString(int result) {
  const char* text = findValue(kResults, result);
  // A value outside the table becomes the empty text, which setLastUpdateResult then stores as is.
  return text != nullptr ? text : "";
}

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> pieces;
  for (const std::string& piece : MString::splitAll(text, ',')) {
    if (!piece.empty()) pieces.push_back(piece);
  }
  return pieces;
}

// Delegates to the process-wide manager instance, so a default-built object reads the live
// settings at once.
ProtocolSettings::ProtocolSettings() : ProtocolSettings(QuorvelSettingMgr::getSettingMgrInstance()) {}

ProtocolSettings::ProtocolSettings(QuorvelSettingMgr* manager) : mSettingMgr(manager) {
  // With a null manager load is skipped and every held value stays absent; the read helpers
  // dereference the manager unchecked, so they are reached only through this guarded call.
  if (mSettingMgr != nullptr) load();
}

ProtocolSettings::~ProtocolSettings() = default;

std::optional<bool> ProtocolSettings::readBoolean(int category, const char* key) {
  bool value = false;
  // A nonzero status from the manager makes the value absent and logs an error. A key that is
  // simply not configured is logged the same way.
  if (mSettingMgr->getBoolean(category, key, value) != 0) {
    QV_LOG(QV_LOG_ERROR, "Unable to retrieve setting, %s", key);
    return std::nullopt;
  }
  QV_LOG(QV_LOG_DEBUG, "For setting, %s, found the value, %d", key, value ? 1 : 0);
  return value;
}

std::optional<int32_t> ProtocolSettings::readInt(int category, const char* key) {
  int value = 0;
  if (mSettingMgr->getInt(category, key, value) != 0) {
    QV_LOG(QV_LOG_ERROR, "Unable to retrieve setting, %s", key);
    return std::nullopt;
  }
  QV_LOG(QV_LOG_DEBUG, "For setting, %s, found the value, %d", key, value);
  return static_cast<int32_t>(value);
}

std::optional<std::string> ProtocolSettings::readString(int category, const char* key) {
  qvTypes::String value;
  if (mSettingMgr->getString(category, key, value) != 0) {
    QV_LOG(QV_LOG_ERROR, "Unable to retrieve setting, %s", key);
    return std::nullopt;
  }
  std::string bytes = toUtf8(value);
  QV_LOG(QV_LOG_DEBUG, "For setting, %s, found the value, %s", key, bytes.c_str());
  return bytes;
}

void ProtocolSettings::load() {
  mTimeout = readInt(kCategoryDcd, "Timeout");
  mEnableGzip = readBoolean(kCategoryDcd, "Transport.EnableGzip");
  mIsMsisdnReported = readBoolean(kCategoryDcd, "Transport.IsMsisdnReported");
  mEnable3GDownload = readBoolean(kCategoryDcd, "Enable3GDownload");
  mEnableServerReq = readBoolean(kCategoryDcd, "EnableServerReq");
  mEnableTtlRequest = readBoolean(kCategoryDcd, "EnableTtlRequest");
  mEnableType3Req = readBoolean(kCategoryDcd, "EnableType3Req");
  mIgnoreProv = readBoolean(kCategoryDcd, "IgnoreProv");
  mBetweenNetReq = readInt(kCategoryDcd, "BetweenNetReq");
  mDefaultConnProf = readString(kCategoryDcd, "DefaultConnProf");
  mSessionProfile = readString(kCategoryBypass, "Bypass.SessionProfile");
  mNoSessionProfile = readString(kCategoryBypass, "Bypass.NoSessionProfile");

  // Each piece is "name:flag", e.g. "wap:true,gprs:0" gives {wap: true, gprs: false}. A piece
  // split rejects is skipped, and a repeated name keeps the last flag.
  if (std::optional<std::string> text = readString(kCategoryDcd, "ConnProfiles")) {
    for (const std::string& piece : splitList(*text)) {
      std::string name;
      std::string flag;
      if (!MString::split(piece, ':', name, flag)) {
        QV_LOG(QV_LOG_ERROR, "Unable to parse token, %s. Skipping.", piece.c_str());
        continue;
      }
      bool useDefault = parseBoolean(flag);
      QV_LOG(QV_LOG_DEBUG, "Added profile, %s, and set use-default-on-failure to %d", name.c_str(), useDefault ? 1 : 0);
      mConnProfiles[name] = useDefault;
    }
  }
  if (std::optional<std::string> text = readString(kCategoryDcd, "ContainerNames")) {
    mContainerNames = splitList(*text);
  }
  if (std::optional<std::string> text = readString(kCategoryDcd, "flp20.FallbackHttpCode")) {
    // A piece that does not begin with a number repeats the number before
    // it (0 for the first).
    long number = 0;
    // "404,abc,500" inserts 404 for "abc" as well as for "404", then 500, giving {404, 500}.
    // "x,404" inserts 0 first, giving {0, 404}.
    for (const std::string& piece : splitList(*text)) {
      leadingInt(piece, INT32_MIN, INT32_MAX, number);
      mFallbackHttpCodes.insert(static_cast<int32_t>(number));
    }
  }
  mMaxAssetsType2 = readInt(kCategoryDcd, "flp20.MaxAssetsType2");
  mMaxAssets3GType2 = readInt(kCategoryDcd, "flp20.MaxAssets3GType2");
  mServerUrl = readString(kCategoryDcd, "flp20.ServerURL");
  if (std::optional<std::string> text = readString(kCategoryDcd, "Transport.DefaultTransport")) {
    TransportBinding binding;
    // Unknown text leaves the binding absent, which createTransport treats as HTTP.
    if (transportBindingFromString(*text, binding)) mTransportBinding = binding;
  }
  mNextUpdateTime = readInt(kCategoryDcd, "RuntimeValues.NextUpdateTime");
  if (std::optional<std::string> text = readString(kCategoryDcd, "RuntimeValues.LastUpdateResult")) {
    Result result;
    if (resultFromString(*text, result)) mLastUpdateResult = result;
  }
  mLastUpdateTime = readInt(kCategoryDcd, "RuntimeValues.LastUpdateTime");
  mItemsDownloaded = readInt(kCategoryDcd, "RuntimeValues.ItemsDownloaded");
  mBytesDownloaded = readInt(kCategoryDcd, "RuntimeValues.BytesDownloaded");
  mAppSyncAnchor = readString(kCategoryDcd, "RuntimeValues.AppSyncAnchor");
  // The phone mode is read from the system category, not the DCD one, matching where setPhoneMode
  // writes it.
  if (std::optional<std::string> text = readString(kCategorySystem, "EnabledMode")) {
    PhoneMode mode;
    if (phoneModeFromString(*text, mode)) mPhoneMode = mode;
  }
}

// The no-session profile, when present and non-empty, goes first and the default profile second.
// E.g. "ns" and "d" give {"ns", "d"}, only "d" gives {"d"}, and neither gives an empty list. Any
// list the transport held is replaced.
void ProtocolSettings::chooseSessionProfiles(DcdTransport& transport) const {
  std::vector<std::string> profiles;
  const bool haveDefault = mDefaultConnProf.has_value();
  if (haveDefault) {
    QV_LOG(QV_LOG_ERROR, "[18344]find the default profile, use it as backup");
  } else {
    QV_LOG(QV_LOG_ERROR, "[18344]Could not find the default profile, use empty");
  }
  if (mNoSessionProfile && !mNoSessionProfile->empty()) {
    QV_LOG(QV_LOG_ERROR, "[18344]find the NonSessionProfile, try to use it");
    profiles.push_back(*mNoSessionProfile);
  } else {
    QV_LOG(QV_LOG_ERROR, "[18344]Could not find the NonSessionProfile or it's empty, try to use default");
  }
  if (haveDefault) profiles.push_back(*mDefaultConnProf);
  transport.mProfileNames = profiles;
}

std::unique_ptr<DcdTransport> ProtocolSettings::createTransport() const {
  std::unique_ptr<DcdTransport> transport;
  if (!mTransportBinding) {
    QV_LOG(QV_LOG_ERROR, "Transport binding was not specified in settings. Defaulting to HTTP.");
    transport.reset(new DcdHttpTransport());
  } else if (*mTransportBinding == TransportBinding::FILE) {
    QV_LOG(QV_LOG_DEBUG, "Transport binding will be FILE.");
    transport.reset(new DcdFileTransport());
  } else {
    QV_LOG(QV_LOG_DEBUG, "Transport binding will be HTTP.");
    transport.reset(new DcdHttpTransport());
  }
  // An absent timeout leaves the transport's own default untouched, while an absent gzip flag is
  // forced to true below.
  if (mTimeout) transport->mTimeoutMinutes = *mTimeout;
  if (mEnableGzip) {
    QV_LOG(QV_LOG_DEBUG, "enableGzip setting set to %d", *mEnableGzip ? 1 : 0);
    transport->mEnableGzip = *mEnableGzip;
  } else {
    QV_LOG(QV_LOG_ERROR, "Enable-Gzip setting not set. Reverting to default: true");
    transport->mEnableGzip = true;
  }
  // Only logged here; connectionProfiles substitutes the empty text for the absent default.
  if (!mDefaultConnProf) QV_LOG(QV_LOG_ERROR, "Default connection profile not set. Defaulting to empty string.");
  transport->mProfileNames = connectionProfiles();
  return transport;
}

std::vector<std::string> ProtocolSettings::connectionProfiles() const {
  const std::string defaultProfile = mDefaultConnProf ? *mDefaultConnProf : std::string();
  // Only exactly one ConnProfiles entry is used. {wap: true} with default "d" gives {"wap", "d"},
  // and {wap: false} gives {"wap"}. No entries or two or more give {"d"}, or {""} when the default
  // is absent.
  if (mConnProfiles.size() == 1) {
    std::vector<std::string> list{mConnProfiles.begin()->first};
    if (mConnProfiles.begin()->second) list.push_back(defaultProfile);
    return list;
  }
  return {defaultProfile};
}

long ProtocolSettings::dataRequestPauseSeconds() const {
  long millis = 0;
  if (mBetweenNetReq) {
    // Negative milliseconds count as 0.
    millis = *mBetweenNetReq < 0 ? 0 : *mBetweenNetReq;
    QV_LOG(QV_LOG_DEBUG, "From settings, set pauseBetweenNetworkRequestsMillis to %ld", millis);
  }
  // Integer division truncates, then a floor of 10 applies: 25000 ms gives 25 s, 9999 ms gives 9
  // and so 10, and an absent value gives 10.
  long seconds = millis / 1000;
  return seconds < 10 ? 10 : seconds;
}

std::string ProtocolSettings::fallbackCodeText() const {
  std::string text;
  // The set iterates in ascending order and holds no duplicates; an empty set gives the empty
  // text.
  for (int32_t code : mFallbackHttpCodes) text += std::to_string(code) + " ";
  return text;
}

// There is no nesting count: a second call changes nothing, and the first writeDeferred ends the
// deferral.
void ProtocolSettings::deferWrites() { mDeferring = true; }

void ProtocolSettings::defer(int category, const char* key, bool isInt, const std::string& value) {
  // Linear search by category and key. A repeated store replaces the value in place, so the entry
  // keeps the position of its first store.
  for (DeferredValue& d : mDeferred) {
    if (d.category == category && d.key == key) {
      d.isInt = isInt;
      d.value = value;
      return;
    }
  }
  mDeferred.push_back(DeferredValue{category, key, isInt, value});
}

void ProtocolSettings::writeDeferred() {
  // The flag is cleared and the list swapped out before writing. The object is back to direct
  // writes with an empty list whatever setValues returns.
  mDeferring = false;
  std::vector<DeferredValue> deferred;
  deferred.swap(mDeferred);
  if (deferred.empty()) return;
  std::vector<QuorvelSettingMgr::Entry> values;
  for (const DeferredValue& d : deferred) {
    values.push_back(QuorvelSettingMgr::Entry{
        d.category, d.key, d.isInt ? QuorvelSettingMgr::Type::INT : QuorvelSettingMgr::Type::STRING, d.value});
  }
  // All values go in one setValues call, so the outcome is shared: each key is logged as set or as
  // failed by that single result. A null manager counts as a failure, and failed values are not
  // kept for another attempt.
  const bool stored = mSettingMgr != nullptr && mSettingMgr->setValues(values) == 0;
  for (const DeferredValue& d : deferred) {
    if (stored) {
      QV_LOG(QV_LOG_DEBUG, "For setting, %s, set the value, %s", d.key.c_str(), d.value.c_str());
    } else {
      QV_LOG(QV_LOG_ERROR, "Unable to set setting, %s", d.key.c_str());
    }
  }
}

void ProtocolSettings::storeInt(const char* key, int value) {
  if (mDeferring) {
    // storeInt always targets the DCD category; only string stores take a category.
    defer(kCategoryDcd, key, true, std::to_string(value));
    return;
  }
  if (mSettingMgr == nullptr || mSettingMgr->setInt(kCategoryDcd, key, value) != 0) {
    QV_LOG(QV_LOG_ERROR, "Unable to set setting, %s", key);
    return;
  }
  QV_LOG(QV_LOG_DEBUG, "For setting, %s, set the value, %d", key, value);
}

void ProtocolSettings::storeString(int category, const char* key, const std::string& value) {
  if (mDeferring) {
    // Stored as the wide round trip of setString leaves it.
    defer(category, key, false, toUtf8(fromUtf8(value)));
    return;
  }
  // The manager takes wide text, so the UTF-8 value is converted here; a null manager is logged
  // like a failed write.
  if (mSettingMgr == nullptr || mSettingMgr->setString(category, key, fromUtf8(value)) != 0) {
    QV_LOG(QV_LOG_ERROR, "Unable to set setting, %s", key);
    return;
  }
  QV_LOG(QV_LOG_DEBUG, "For setting, %s, set the value, %s", key, value.c_str());
}

void ProtocolSettings::setBytesDownloaded(int bytes) {
  mBytesDownloaded = bytes;
  storeInt("RuntimeValues.BytesDownloaded", bytes);
}

void ProtocolSettings::setItemsDownloaded(int items) {
  mItemsDownloaded = items;
  storeInt("RuntimeValues.ItemsDownloaded", items);
}

void ProtocolSettings::setLastUpdateTime(int seconds) {
  mLastUpdateTime = seconds;
  storeInt("RuntimeValues.LastUpdateTime", seconds);
}

void ProtocolSettings::setNextUpdateTime(int seconds) {
  mNextUpdateTime = seconds;
  storeInt("RuntimeValues.NextUpdateTime", seconds);
}

void ProtocolSettings::setLastUpdateResult(int result) {
  // A value outside the four results clears the held result and stores the empty text. E.g.
  // WRONG_VERSION is held and stored as "WRONG_VERSION".
  const std::string text = resultToString(result);
  if (text.empty()) {
    mLastUpdateResult.reset();
  } else {
    mLastUpdateResult = static_cast<Result>(result);
  }
  storeString(kCategoryDcd, "RuntimeValues.LastUpdateResult", text);
}

void ProtocolSettings::setAppSyncAnchor(const std::string& anchor) {
  mAppSyncAnchor = anchor;
  storeString(kCategoryDcd, "RuntimeValues.AppSyncAnchor", anchor);
}

void ProtocolSettings::setPhoneMode(int mode) {
  QV_LOG(QV_LOG_DEBUG, "Current phone mode is %d", mPhoneMode ? static_cast<int>(*mPhoneMode) : -1);
  const char* text = phoneModeToString(mode);
  // An unknown mode changes nothing: no store, no held value and no notification.
  if (text == nullptr) {
    QV_LOG(QV_LOG_ERROR, "Encountered an unrecognized phone mode. Not setting mode to any value.");
    return;
  }
  QV_LOG(QV_LOG_DEBUG, "Setting the phone mode to the value, %s.", text);
  storeString(kCategorySystem, "EnabledMode", text);
  mPhoneMode = static_cast<PhoneMode>(mode);
  // The notification is sent at once, also while writes are deferred, and its result is not used
  // here.
  if (mSettingMgr != nullptr) (void)mSettingMgr->notifySettingModeChange(text);  // logs its own failure
}

bool ProtocolSettings::updateSetting(const std::string& name, const std::string& value, const std::string& op,
                                     const std::string& language, SettingType type) {
  if (mSettingMgr == nullptr) {
    QV_LOG(QV_LOG_ERROR, "Unable to update setting %s since setting-manager is not available.", name.c_str());
    return false;
  }
  // The manager derives the category from the full wide name; a name it does not know is refused
  // before anything is written.
  const int category = mSettingMgr->getCategory(fromUtf8(name));
  if (category == QuorvelSettingMgr::kNoCategory) {
    QV_LOG(QV_LOG_ERROR, "Unable to obtain a category for the setting named, %s. Will not update this setting.",
           name.c_str());
    return false;
  }
  // The key is the full name without its first two dot-separated words.
  std::string key = name;
  // Drops up to two leading words: "QVCore.DCD.flp20.ServerURL" gives "flp20.ServerURL". "a.b"
  // gives "b" after the first pass, and a name with no dot stays whole.
  for (int word = 0; word < 2; ++word) {
    std::string::size_type dot = key.find('.');
    if (dot != std::string::npos) key = key.substr(dot + 1);
  }
  long number = 0;
  int written = 0;
  // These writes go straight to the manager, bypassing any deferral, and the held members are not
  // updated; op and language are only logged.
  switch (type) {
    case SettingType::STRING:
    case SettingType::LOCALIZED_STRING: written = mSettingMgr->setString(category, key, fromUtf8(value)); break;
    case SettingType::BOOLEAN: written = mSettingMgr->setBoolean(category, key, parseBoolean(value)); break;
    case SettingType::INT:
    case SettingType::LONG:
      // Text that does not start with a number becomes 0, and the rest is clamped. E.g. "abc"
      // gives 0 and "5000000000" gives 2147483647.
      if (!leadingInt(value, INT32_MIN, INT32_MAX, number)) number = 0;
      written = mSettingMgr->setInt(category, key, static_cast<int>(number));
      break;
    case SettingType::INT_ARRAY:
    case SettingType::LONG_ARRAY:
    case SettingType::BOOLEAN_ARRAY:
    default:
      QV_LOG(QV_LOG_ERROR, "For setting %s, this client does not support settings that are array types.", name.c_str());
      return false;
  }
  // The store has logged why; the caller counts the setting as not updated.
  if (written != 0) return false;
  QV_LOG(QV_LOG_DEBUG, "Updating setting, %s, to the value, %s. Operator is %s, language is %s, and type is %d",
         name.c_str(), value.c_str(), op.c_str(), language.c_str(), static_cast<int>(type));
  // The anchor is cleared only after the URL setting was written. This goes through
  // setAppSyncAnchor, so it is deferred like any runtime store while deferral is on.
  if (category == kCategoryDcd && (name == kServerUrlSettings[0] || name == kServerUrlSettings[1])) {
    QV_LOG(QV_LOG_TRACE,
           "Since the setting, %s, is being modified, concluded that the flp1x or flp2.0 Server URL is being "
           "changed. Setting the application's sync-anchor to the empty string.",
           name.c_str());
    setAppSyncAnchor("");
  }
  return true;
}

}  // namespace flp2
