/*
 * Reads the phone's settings and facade data once into a wrapper and writes back what the engine
 * learns. getInstance builds the process-wide wrapper on its first call. The constructor runs
 * load, which needs a non-null facade and then fills the fields in order: profiles, phone data,
 * server and anchor settings, the network-dependent type-2 limit, compression and retry values.
 * Every setting access goes through the static helpers, which fetch the settings manager anew on
 * each call and map a category name to an id with categoryId. A write first reads the key and does
 * nothing when that read fails.
 */
#include "Flp1xPlatformWrapper.h"

#include <climits>
#include <memory>
#include <sstream>

#include "TimeValue.h"
#include "platform/Facade.h"
#include "platform/Log.h"
#include "platform/Settings.h"
#include "platform/Types.h"
#include "platform/ZMsg.h"

namespace flp1x {

using xmlparser::TimeValue;

namespace {

// Owns the process-wide wrapper; resetForTesting destroys it, and nothing locks it.
std::unique_ptr<Flp1xPlatformWrapper> gInstance;

constexpr const char* kDcd = "QVCore.DCD";
constexpr const char* kService = "QVCore.Service";
constexpr const char* kSystem = "QVCore.System";
constexpr const char* kReaderUi = "QVNewsReader.UI";

constexpr const char* kNormalMode = "ENABLED_NORMAL_MODE";
constexpr const char* kHiddenMode = "HIDDEN_MODE";

// A number held as text; 0 when the text does not start with one.
int textToInt(const std::string& text) {
  // Where long is wider than int, the value is clamped: "3000000000" gives INT_MAX rather than a
  // wrapped number.
  long v = 0;
  if (!MString::toInt(text, v)) return 0;
  if (v < INT_MIN) return INT_MIN;
  if (v > INT_MAX) return INT_MAX;
  return static_cast<int>(v);
}

// Minutes to seconds, saturating.
int minutesToSeconds(int minutes) {
  // The product is formed in long long so that 40000000 minutes (2400000000 seconds) saturates to
  // INT_MAX instead of overflowing; an unreadable setting (-1) becomes -60.
  long long seconds = static_cast<long long>(minutes) * 60;
  if (seconds > INT_MAX) return INT_MAX;
  if (seconds < INT_MIN) return INT_MIN;
  return static_cast<int>(seconds);
}

// The manager is looked up on every call; callers treat null as "nothing to read or write".
QuorvelSettingMgr* manager() {
  QuorvelSettingMgr* mgr = QuorvelSettingMgr::getSettingMgrInstance();
  if (mgr == nullptr) QV_LOG(QV_LOG_ERROR, "Can't get QuorvelSettingMgr instance!");
  return mgr;
}

}  // namespace

Flp1xPlatformWrapper* Flp1xPlatformWrapper::getInstance() {
  // The facade may be null here, and then every field keeps its default.
  if (!gInstance) gInstance.reset(new Flp1xPlatformWrapper(QV_EventAndStatusFacade::instance()));
  return gInstance.get();
}

void Flp1xPlatformWrapper::resetForTesting() { gInstance.reset(); }

Flp1xPlatformWrapper::Flp1xPlatformWrapper(QV_EventAndStatusFacade* facade) : mFacade(facade) { load(); }

void Flp1xPlatformWrapper::load() {
  QV_LOG(QV_LOG_ERROR, "Flp1xPlatformWrapper::load!");
  // With no facade, the strings stay empty, the numbers 0 and the flags false.
  if (mFacade == nullptr) {
    QV_LOG(QV_LOG_ERROR, "The QV_EventAndStatusFacade not ready!");
    return;
  }
  QV_LOG(QV_LOG_DEBUG, "Load Profiles!");
  loadProfiles();
  loadPhoneInfo();

  mBaseUrl = getStringSetting("flp1x.ServerURL", kDcd);
  QV_LOG(QV_LOG_ERROR, "Get baseurl:%s", mBaseUrl.c_str());
  mAppSyncAnchor = getStringSetting("RuntimeValues.AppSyncAnchor", kDcd);
  QV_LOG(QV_LOG_ERROR, "Get AppSyncAnchor:%s", mAppSyncAnchor.c_str());
  mDownloadOption = textToInt(getStringSetting("DownloadOption", kService));
  QV_LOG(QV_LOG_ERROR, "Get DownloadOption:%d", mDownloadOption);
  mFallbackCodes = getStringSetting("flp1x.FallbackHttpCode", kDcd);
  QV_LOG(QV_LOG_ERROR, "Get FallbackCodes:%s", mFallbackCodes.c_str());

  loadNetworkStatus();

  // Anything but exactly "0" (an unreadable setting too) means on.
  mCompression = getStringSetting("flp1x.CompressionType", kDcd) != "0";

  // Each of these is -1 when its setting cannot be read, so the two wait times become -60 seconds.
  mMaxRetries = getIntSetting("MaxRetries", kDcd);
  mMaxRetryWaitTime = minutesToSeconds(getIntSetting("MaxRetryWaitTime", kDcd));
  mRetryIncInterval = minutesToSeconds(getIntSetting("RetryIncInterval", kDcd));
  mRetryWaitAlgo = getIntSetting("RetryWaitAlgo", kDcd);
}

void Flp1xPlatformWrapper::loadProfiles() {
  // Set before parsing so that a missing or malformed ConnProfiles leaves the default profile
  // allowed; only "name:false" disallows it, while "name:true" keeps it allowed.
  mAllowDefaultProfile = true;
  mDefaultProfile = getStringSetting("DefaultConnProf", kDcd);
  QV_LOG(QV_LOG_DEBUG, "DefaultProfile:%s", mDefaultProfile.c_str());
  const std::string profiles = getStringSetting("ConnProfiles", kDcd);
  QV_LOG(QV_LOG_DEBUG, "ConnProfile:%s", profiles.c_str());
  std::string name;
  std::string flag;
  if (profiles.empty() || !MString::split(profiles, ':', name, flag)) {
    QV_LOG(QV_LOG_ERROR, "Get ConnProfiles Error:%s", profiles.c_str());
    return;
  }
  mConnProfile = name;
  if (flag == "false") mAllowDefaultProfile = false;
  QV_LOG(QV_LOG_ERROR, "Load Profles, def:%s, Conn:%s, Allow:%d", mDefaultProfile.c_str(), mConnProfile.c_str(),
         mAllowDefaultProfile ? 1 : 0);
}

void Flp1xPlatformWrapper::loadPhoneInfo() {
  qvTypes::String msisdn;
  // The facade answers 0 on success; on failure mMsisdn keeps its previous value, empty on a fresh
  // wrapper.
  if (mFacade->getMSISDN(msisdn) != 0) {
    QV_LOG(QV_LOG_ERROR, "Can't get MSISDN!");
  } else {
    mMsisdn = MString::fromWide(msisdn);
  }
  qvTypes::String model;
  if (mFacade->getPhoneModelId(model) != 0) {
    model = L"Z8";
    QV_LOG(QV_LOG_ERROR, "Unable to get phone model id. Returning default:Z8.");
  }
  qvTypes::String version;
  if (mFacade->getPhoneSoftwareVersion(version) != 0) {
    version = L"KQRB_N_03XXXX";
    QV_LOG(QV_LOG_ERROR, "Unable to get phone software version. Returning default:KQRB_N_03XXXX.");
  }
  // With both defaults this gives "Z8/KQRB_N_03XXXX FLP/1.6  WebKit/1.0", two spaces included.
  mUserAgent = MString::fromWide(model + L"/" + version + L" FLP/1.6  WebKit/1.0");
}

void Flp1xPlatformWrapper::loadNetworkStatus() {
  // GPRS (2) unless the facade reports 2, which is stored as 1 (3G) and selects the 3G type-2
  // limit instead.
  mNetworkStatus = 2;
  int status = 1;
  mFacade->getDataNetworkStatus(status);  // its result is not needed: status keeps 1
  if (status == 2) {
    mNetworkStatus = 1;
    mMaxAssetsType2 = textToInt(getStringSetting("flp1x.MaxAssets3GType2", kDcd));
  } else {
    mMaxAssetsType2 = textToInt(getStringSetting("flp1x.MaxAssetsType2", kDcd));
  }
  QV_LOG(QV_LOG_ERROR, "mNetworkStatus:%s, mMaxAssetsType2:%d", mNetworkStatus == 2 ? "GPRS" : "3G", mMaxAssetsType2);
}

bool Flp1xPlatformWrapper::isFallbackCode(const std::string& code) const {
  // With codes "404,503", the code "503" matches, and so does "40", since this is a substring
  // search.
  return !code.empty() && mFallbackCodes.find(code) != std::string::npos;
}

bool Flp1xPlatformWrapper::setAppSyncAnchor(const std::string& anchor) {
  // The in-memory anchor changes even when the store refuses the write.
  mAppSyncAnchor = anchor;
  return setStringSetting("RuntimeValues.AppSyncAnchor", anchor, kDcd);
}

void Flp1xPlatformWrapper::setServerUrl(const std::string& url) { setStringSetting("flp1x.ServerURL", url, kDcd); }

void Flp1xPlatformWrapper::setChannelUrls(const std::string& startPage) {
  setStringSetting("AddNewChannelURL", startPage + "?mc=ListRootcats", kReaderUi);
  setStringSetting("DefineChannelURL", startPage, kReaderUi);
  setStringSetting("ManageChannelURL", startPage + "?mc=MyChannels", kReaderUi);
}

void Flp1xPlatformWrapper::enterNormalMode() { switchMode(kNormalMode, true); }

void Flp1xPlatformWrapper::enterHiddenMode() { switchMode(kHiddenMode, false); }

void Flp1xPlatformWrapper::switchMode(const char* mode, bool sendPlatformMessage) {
  // An unreadable mode reads as "", so it never equals the target; the write below then skips
  // itself for the same reason, yet the message and the notification still go out.
  if (getStringSetting("EnabledMode", kSystem) == mode) return;
  setStringSetting("EnabledMode", mode, kSystem);
  if (sendPlatformMessage) {
    ZMsg message(QCString("QPX/HSFRAMEWORK"), QCString("activePlugIn()"), false);
    message << QString("Quorvel");
    (void)message.send();  // logs its own failure; the mode is switched either way
  }
  QuorvelSettingMgr* mgr = manager();
  if (mgr != nullptr) (void)mgr->notifySettingModeChange(mode);  // logs its own failure
}

bool Flp1xPlatformWrapper::saveDownloadStatistics(int bytes, int items) {
  // Each write is placed before "&& ok" so that it runs even after an earlier one failed; the
  // result is false if any failed.
  bool ok = setIntSetting("RuntimeValues.BytesDownloaded", bytes, kDcd);
  ok = setIntSetting("RuntimeValues.ItemsDownloaded", items, kDcd) && ok;
  long now = TimeValue().seconds();
  // The current time in seconds is clamped to INT_MAX to fit the int setting.
  ok = setIntSetting("RuntimeValues.LastUpdateTime", now > INT_MAX ? INT_MAX : static_cast<int>(now), kDcd) && ok;
  return ok;
}

// A linear name match; any name not listed, kDcd among them, maps to category 1.
int Flp1xPlatformWrapper::categoryId(const std::string& categoryName) {
  static const struct {
    const char* name;
    int id;
  } kCategories[] = {
      {"QVCore.Service", 6}, {"QVCore.Storage", 7}, {"QVCore.System", 8}, {"QVCore.UI", 9}, {"QVNewsReader.UI", 10},
  };
  for (const auto& c : kCategories) {
    if (categoryName == c.name) return c.id;
  }
  return 1;
}

std::string Flp1xPlatformWrapper::getStringSetting(const std::string& key, const std::string& categoryName) {
  QuorvelSettingMgr* mgr = manager();
  if (mgr == nullptr) return std::string();
  qvTypes::String value;
  // The manager answers 0 on success.
  if (mgr->getString(categoryId(categoryName), key, value) != 0) {
    QV_LOG(QV_LOG_ERROR, "Unable to retrieve setting: %s", key.c_str());
    return std::string();
  }
  return MString::fromWide(value);
}

int Flp1xPlatformWrapper::getIntSetting(const std::string& key, const std::string& categoryName) {
  QuorvelSettingMgr* mgr = manager();
  // A stored -1 cannot be told apart from a failed read.
  if (mgr == nullptr) return -1;
  int value = 0;
  if (mgr->getInt(categoryId(categoryName), key, value) != 0) {
    QV_LOG(QV_LOG_ERROR, "Unable to retrieve setting: %s", key.c_str());
    return -1;
  }
  return value;
}

bool Flp1xPlatformWrapper::setIntSetting(const std::string& key, int value, const std::string& categoryName) {
  QuorvelSettingMgr* mgr = manager();
  // Without a manager nothing is written, and the call still reports success.
  if (mgr == nullptr) return true;
  const int category = categoryId(categoryName);
  int current = 0;
  if (mgr->getInt(category, key, current) != 0) {
    // A key that cannot be read is never written.
    QV_LOG(QV_LOG_ERROR, "Unable to retrieve setting: %s", key.c_str());
    return true;
  }
  QV_LOG(QV_LOG_TRACE, "current val:%d, want to change to:%d", current, value);
  // An int equal to the stored one is not written again.
  if (current == value) return true;
  if (mgr->setInt(category, key, value) == 0) return true;
  QV_LOG(QV_LOG_ERROR, "Unable to set setting: %s", key.c_str());
  return false;
}

bool Flp1xPlatformWrapper::setStringSetting(const std::string& key, const std::string& value,
                                            const std::string& categoryName) {
  QuorvelSettingMgr* mgr = manager();
  if (mgr == nullptr) return true;
  const int category = categoryId(categoryName);
  const qvTypes::String wanted = MString::toWide(value);
  qvTypes::String current;
  if (mgr->getString(category, key, current) != 0) {
    QV_LOG(QV_LOG_ERROR, "Unable to retrieve setting: %s", key.c_str());
    return true;
  }
  QV_LOG(QV_LOG_TRACE, "current setting:%s, want to change to %s", MString::fromWide(current).c_str(), value.c_str());
  // Only an empty-to-empty write is skipped; a non-empty value equal to the stored one is written
  // again.
  if (current.empty() && wanted.empty()) return true;
  if (mgr->setString(category, key, wanted) == 0) return true;
  QV_LOG(QV_LOG_ERROR, "Unable to set setting: %s", key.c_str());
  return false;
}

}  // namespace flp1x
