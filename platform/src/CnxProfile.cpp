/*
 * Reads a named connection profile's two proxy slots from the settings store into a
 * CNX_ProfileRecord. CNX_ReadProfile checks its arguments and the name, zeroes the record and
 * calls readSlot for slot 1 and then slot 2. Each slot reads the Host, Port and Enabled keys under
 * ConnProfile.<name>.Proxy<n>. A missing key takes its default, but a key stored with another
 * type, or a value that fails its check, fails the whole read. On failure the record is zeroed
 * again apart from its name.
 */
#include "platform/CnxProfile.h"

#include <cctype>
#include <cstring>
#include <sstream>
#include <string>

#include "platform/Log.h"
#include "platform/Settings.h"
#include "platform/Types.h"

namespace {

constexpr int kCategory = 8;  // "QVCore.System"

// True when key holds a value of any type (used to tell a missing key from
// one stored with the wrong type).
bool present(QuorvelSettingMgr& mgr, const std::string& key) {
  // A typed getter fails both for a missing key and for one of another type, so a key counts as
  // present when any one of the three getters succeeds.
  int i = 0;
  bool b = false;
  qvTypes::String s;
  return mgr.getInt(kCategory, key, i) == 0 || mgr.getBoolean(kCategory, key, b) == 0 ||
         mgr.getString(kCategory, key, s) == 0;
}

// Returns the error code so that a caller can log and return in a single statement.
int unusable(const char* profile, const std::string& key, const char* why) {
  QV_LOG(QV_LOG_ERROR, "Connection profile %s: the setting QVCore.System.%s is unusable: %s\n", profile, key.c_str(),
         why);
  return CNX_ERR_VALUE;
}

// Letters, digits and . - _ : [ ] are allowed, which covers host names, IPv4 addresses and
// bracketed IPv6 addresses. An empty host passes here; the slot then ends up disabled.
bool validHost(const std::string& host) {
  for (unsigned char c : host) {
    if (std::isalnum(c) == 0 && std::strchr(".-_:[]", c) == nullptr) return false;
  }
  return true;
}

int readSlot(QuorvelSettingMgr& mgr, const char* profile, int slot, char* host, uint16_t& port, uint8_t& enabled) {
  const std::string prefix = std::string("ConnProfile.") + profile + ".Proxy" + std::to_string(slot);

  const std::string hostKey = prefix + "Host";
  std::string hostText;
  qvTypes::String wide;
  if (mgr.getString(kCategory, hostKey, wide) == 0) {
    hostText = MString::fromWide(wide);
  } else if (present(mgr, hostKey)) {
    return unusable(profile, hostKey, "not a string");
  }
  // The length is checked before the copy below, which writes the host and a terminator into the
  // caller's buffer.
  if (hostText.size() > CNX_MAX_HOST_LENGTH) return unusable(profile, hostKey, "longer than 99 bytes");
  if (!validHost(hostText)) return unusable(profile, hostKey, "not a host name or address");

  const std::string portKey = prefix + "Port";
  int portValue = 0;
  if (mgr.getInt(kCategory, portKey, portValue) == 0) {
    if (portValue < 0 || portValue > 65535) return unusable(profile, portKey, "not a port (0..65535)");
  } else if (present(mgr, portKey)) {
    return unusable(profile, portKey, "not an int");
  }

  const std::string enabledKey = prefix + "Enabled";
  // Enabled defaults to true when the key is missing.
  bool allowed = true;
  if (mgr.getBoolean(kCategory, enabledKey, allowed) != 0) {
    if (present(mgr, enabledKey)) return unusable(profile, enabledKey, "not a boolean");
    allowed = true;
  }

  // The outputs are written only after all three keys have passed, so a slot that fails leaves its
  // record fields untouched.
  std::memcpy(host, hostText.data(), hostText.size());
  host[hostText.size()] = '\0';
  port = static_cast<uint16_t>(portValue);
  // A slot is enabled only when it is allowed, has a host and has a non-zero port. For example,
  // Enabled true, host "proxy" and no Port key gives 0.
  enabled = allowed && !hostText.empty() && portValue != 0 ? 1 : 0;
  return CNX_OK;
}

}  // namespace

int CNX_ReadProfile(const char* name, CNX_ProfileRecord* record, int flags, int reserved) {
  if (record == nullptr || name == nullptr || flags != 0 || reserved != 0) {
    QV_LOG(QV_LOG_ERROR, "CNX_ReadProfile called without a name or record, or with non-zero flags\n");
    return CNX_ERR_ARGUMENT;
  }
  std::size_t length = std::strlen(name);
  // The name must be 1 to CNX_MAX_NAME_LENGTH bytes, each at least 0x20 and not 0x7f; bytes of
  // 0x80 and above count as printable.
  bool printable = length > 0 && length <= CNX_MAX_NAME_LENGTH;
  for (std::size_t i = 0; printable && i < length; ++i) {
    printable = static_cast<unsigned char>(name[i]) >= 0x20 && name[i] != 0x7f;
  }
  if (!printable) {
    QV_LOG(QV_LOG_ERROR, "CNX_ReadProfile: a profile name must be 1 to %zu printable bytes\n", CNX_MAX_NAME_LENGTH);
    return CNX_ERR_ARGUMENT;
  }
  std::memset(record, 0, sizeof *record);
  std::memcpy(record->name, name, length);

  QuorvelSettingMgr* mgr = QuorvelSettingMgr::getSettingMgrInstance();
  if (mgr == nullptr) {
    QV_LOG(QV_LOG_ERROR, "CNX_ReadProfile %s: no settings store\n", name);
    return CNX_ERR_STORE;
  }
  int rc = readSlot(*mgr, name, 1, record->proxy1Host, record->proxy1Port, record->proxy1Enabled);
  // Slot 2 is read only when slot 1 succeeded.
  if (rc == CNX_OK) rc = readSlot(*mgr, name, 2, record->proxy2Host, record->proxy2Port, record->proxy2Enabled);
  if (rc != CNX_OK) {
    // A failed read returns no partial proxy data, only the name.
    std::memset(record, 0, sizeof *record);
    std::memcpy(record->name, name, length);
  }
  return rc;
}
