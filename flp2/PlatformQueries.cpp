/*
 * Reads device facts from the platform's event-and-status facade and turns each into the text or
 * enumeration the engine works with. Every facade query takes the same path: a null facade or a
 * nonzero status code is logged once and gives a fixed default (empty text, "false" or
 * NETWORK_UNKNOWN). Otherwise the wide string is converted with toUtf8 from ProtocolSettings and
 * logged at debug level. The current time is formatted by toIso8601. The storage figure comes from
 * the content cache singleton instead of the facade, so that query takes no facade argument.
 */
#include "PlatformQueries.h"

#include <ctime>
#include <vector>

#include "ProtocolSettings.h"
#include "platform/ContentCache.h"
#include "platform/Facade.h"
#include "platform/Log.h"

namespace flp2 {

namespace {

// Shared by every facade query for the null-facade case; each caller then returns its own default
// value.
void logNoFacade() { QV_LOG(QV_LOG_ERROR, "Unable to obtain event and status facade. Returning default."); }

}  // namespace

std::string queryMsisdn(QV_EventAndStatusFacade* facade) {
  if (facade == nullptr) {
    logNoFacade();
    return "";
  }
  qvTypes::String value;
  if (facade->getMSISDN(value) != 0) {
    QV_LOG(QV_LOG_ERROR, "Unable to get MSISDN. Returning default.");
    return "";
  }
  std::string text = toUtf8(value);
  QV_LOG(QV_LOG_DEBUG, "Got MSISDN, %s", text.c_str());
  return text;
}

std::string querySoftwareVersion(QV_EventAndStatusFacade* facade) {
  if (facade == nullptr) {
    logNoFacade();
    return "";
  }
  qvTypes::String value;
  if (facade->getPhoneSoftwareVersion(value) != 0) {
    QV_LOG(QV_LOG_ERROR, "Unable to get phone software version. Returning default.");
    return "";
  }
  std::string text = toUtf8(value);
  QV_LOG(QV_LOG_DEBUG, "Got phone software version, %s", text.c_str());
  return text;
}

std::string queryModelId(QV_EventAndStatusFacade* facade) {
  if (facade == nullptr) {
    logNoFacade();
    return "";
  }
  qvTypes::String value;
  if (facade->getPhoneModelId(value) != 0) {
    QV_LOG(QV_LOG_ERROR, "Unable to get phone model id. Returning default.");
    return "";
  }
  std::string text = toUtf8(value);
  QV_LOG(QV_LOG_DEBUG, "Got phone model id, %s", text.c_str());
  return text;
}

std::string queryLanguageCode(QV_EventAndStatusFacade* facade) {
  if (facade == nullptr) {
    logNoFacade();
    return "";
  }
  qvTypes::String value;
  if (facade->getCurrentLanguageCode(value) != 0) {
    QV_LOG(QV_LOG_ERROR, "Unable to get current language code. Returning default.");
    return "";
  }
  std::string text = toUtf8(value);
  QV_LOG(QV_LOG_DEBUG, "Got language code, %s", text.c_str());
  return text;
}

std::string queryInstalledLanguages(QV_EventAndStatusFacade* facade) {
  if (facade == nullptr) {
    logNoFacade();
    return "";
  }
  std::vector<qvTypes::String> codes;
  if (facade->getInstalledLanguageCodes(codes) != 0) {
    QV_LOG(QV_LOG_ERROR, "Unable to get installed language codes. Returning default.");
    return "";
  }
  // Joins the codes with commas and no blanks: {"en", "fr"} gives "en,fr". An empty list gives the
  // empty text, the same value a failed query returns, so a caller cannot tell the two apart.
  std::string text;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (i > 0) text += ",";
    text += toUtf8(codes[i]);
  }
  return text;
}

std::string queryTimeReliable(QV_EventAndStatusFacade* facade) {
  if (facade == nullptr) {
    logNoFacade();
    // The default here is "false", not the empty text, so each return of this query is one of the
    // two words.
    return "false";
  }
  bool available = false;
  if (facade->isNetworkTimeAvailable(available) != 0) {
    QV_LOG(QV_LOG_ERROR, "Unable to query NITZ status. Returning default.");
    return "false";
  }
  QV_LOG(QV_LOG_DEBUG, "Is NITZ available or not? %d", available ? 1 : 0);
  return available ? "true" : "false";
}

std::string toIso8601(long seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  // gmtime_r breaks the seconds down as UTC, so the text does not depend on the process time zone;
  // 0 seconds gives text starting "1970-01-01T00:00:00", followed by the offset strftime writes
  // for %z.
  std::tm parts{};
  char buffer[128];
  // A failed breakdown and a formatted text that does not fit the 128-byte buffer (strftime
  // returns 0) both give the empty text.
  if (gmtime_r(&t, &parts) == nullptr || std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S%z", &parts) == 0) {
    QV_LOG(QV_LOG_ERROR, "Unable to convert timestamp, %ld, to a ISO8601 time.", seconds);
    return "";
  }
  QV_LOG(QV_LOG_DEBUG, "Converted timestamp, %ld, to the ISO 8601 time, %s", seconds, buffer);
  return buffer;
}

std::string queryCurrentTime(QV_EventAndStatusFacade* facade) {
  if (facade == nullptr) {
    logNoFacade();
    return "";
  }
  long seconds = 0;
  if (facade->getCurrentTime(seconds) != 0) {
    QV_LOG(QV_LOG_ERROR, "Unable to get current time. Returning default.");
    return "";
  }
  return toIso8601(seconds);
}

DataNetworkStatus queryDataNetworkStatus(QV_EventAndStatusFacade* facade) {
  if (facade == nullptr) {
    logNoFacade();
    return NETWORK_UNKNOWN;
  }
  int status = 0;
  if (facade->getDataNetworkStatus(status) != 0) {
    QV_LOG(QV_LOG_ERROR, "Unable to determine data network status. Returning default.");
    return NETWORK_UNKNOWN;
  }
  // Only 1 and 2 name a known network. Status 0 and any other code give NETWORK_UNKNOWN, and an
  // unexpected code is logged only at debug level.
  switch (status) {
    case 1:
      return NETWORK_OTHER;
    case 2:
      return NETWORK_3G;
    case 0:
      return NETWORK_UNKNOWN;
    default:
      QV_LOG(QV_LOG_DEBUG, "Encountered an unrecognized data network status. Returning default.");
      return NETWORK_UNKNOWN;
  }
}

std::string queryStorageAvailable() {
  NR_ContentCache* cache = NR_ContentCache::getInstance();
  if (cache == nullptr) {
    QV_LOG(QV_LOG_ERROR, "Unable to obtain content-cache for determining available storage capacity.");
    return "";
  }
  // The figure is taken as kilobytes and sent as plain decimal text, e.g. 2048 gives "2048".
  long kb = cache->cacheRemaining();
  QV_LOG(QV_LOG_DEBUG, "Determined that there are %ld kilobytes available in the storage-layer.", kb);
  return std::to_string(kb);
}

}  // namespace flp2
