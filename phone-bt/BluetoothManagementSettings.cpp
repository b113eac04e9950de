/*
 * Keeps the paired phones, the default phone and each phone's device information in the settings
 * store, and picks the phone to try next. The list is read through orderedList, which sorts by
 * time, so writing a record again with storeDevice moves its phone to the front. The default is
 * stored as the key of a record, not as a MAC, so removeMac has to clear it and choose another
 * when that record goes. Removals and changed device information end in logDeviceList, which
 * publishes the new list; storeDevice, setDefault and block publish nothing themselves.
 */
#include "phone-bt/BluetoothManagementSettings.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "common/IEventBroker.h"
#include "common/Log.h"
#include "glib/GlibDbus.h"
#include "phone-bt/BluetoothManagementLogging.h"
#include "phone-bt/SdpClient.h"
#include "storage/Settings.h"

namespace velmora::quillwren {
namespace {

constexpr const char* kDefaultEntry = "default";
constexpr int kSortByTime = 2;
constexpr int kDescending = 1;

// A stored device information object; anything else (missing, not JSON, not an object)
// counts as none.
nlohmann::json readDeviceInfo(const storage::Settings& settings, const std::string& mac) {
  std::optional<nlohmann::json> stored = settings.getJson(BluetoothManagementSettings::kDeviceInfoPrefix + mac);
  if (stored && stored->is_object()) return *stored;
  // Nothing is written here: the stored value is replaced only if updateDeviceInfo later saves the
  // object it got from this call.
  if (stored) LOGW("Device info of %s is not an object, replacing it", mac.c_str());
  return nlohmann::json::object();
}

// A member of the wrong type reads as absent.
std::optional<std::string> textMember(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

BluetoothManagementSettings::BluetoothManagementSettings(std::shared_ptr<IEventBroker> broker,
                                                         std::shared_ptr<storage::Settings> settings,
                                                         std::shared_ptr<BluetoothManagementLogging> logging)
    : m_broker(std::move(broker)), m_settings(std::move(settings)), m_logging(std::move(logging)) {}

std::vector<storage::StorageRecord> BluetoothManagementSettings::orderedList(bool dropEmpty) const {
  // The default entry lies under the same prefix but holds a key instead of a MAC, so it is named
  // here to be kept out of the list.
  auto records = m_settings->sortEntries(m_settings->getAll(kPairedDevicesPrefix, true), kSortByTime, kDescending,
                                         {kDefaultEntry}, dropEmpty ? std::vector<std::string>{""}
                                                                    : std::vector<std::string>{});
  if (!dropEmpty) return records;
  // The user interface can write any setting: a value that is no MAC is passed over.
  std::erase_if(records, [](const storage::StorageRecord& record) {
    if (isMacAddressText(record.value)) return false;
    LOGW("Ignoring paired device %s%s: \"%s\" is not a MAC address", kPairedDevicesPrefix, record.key.c_str(),
         record.value.c_str());
    return true;
  });
  return records;
}

std::string BluetoothManagementSettings::findMacToUse(const std::string& current) const {
  auto list = orderedList(false);
  LOGD("findMacToUse, current \"%s\" list size %d", current.c_str(), static_cast<int>(list.size()));
  if (!current.empty() && !list.empty()) {
    size_t pos = 0;
    // There is no break on a match: if the MAC is stored twice, the last position counts.
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i].value == current) pos = i;
    // The search starts one past the current record and runs a full circle, so the current phone
    // comes last: with three records and the current one at index 1, the order is 2, 0, 1. It is
    // returned again when no other phone is usable and it is not blocked.
    for (size_t step = 1; step <= list.size(); ++step) {
      size_t next = (pos + step) % list.size();
      const std::string& mac = list[next].value;
      // An empty record or one that is no MAC names no phone to try.
      if (!isMacAddressText(mac)) continue;
      if (isBlocked(mac)) {
        LOGD("%s: blocked, ignoring", mac.c_str());
        continue;
      }
      LOGD("Current MAC is at pos %d in prio list, next is pos %d = %s", static_cast<int>(pos), static_cast<int>(next),
           mac.c_str());
      return mac;
    }
  }
  std::string key = defaultKey();
  if (!key.empty()) {
    // The default entry names a record, so the MAC takes a second read; a key without a record
    // gives an empty text and ends in the empty result.
    std::string mac = m_settings->getString(key).value_or("");
    if (isMacAddressText(mac) && !isBlocked(mac)) {
      LOGD("No next MAC found, reverting to default %s", mac.c_str());
      return mac;
    }
  }
  return "";
}

std::optional<std::string> BluetoothManagementSettings::findDeviceKey(const std::string& mac) const {
  if (mac.empty()) return std::nullopt;
  auto key = m_settings->FindKeyForValue(mac, kPairedDevicesPrefix);
  if (key && *key == kDefaultKey) return std::nullopt;  // a default key never equals a MAC, but be exact
  return key;
}

void BluetoothManagementSettings::writeChecked(const std::string& key, const std::string& value) {
  m_settings->setString(key, value, true, std::chrono::system_clock::now());
  // The read-back only logs a mismatch; nothing is retried and the caller is not told.
  std::optional<std::string> readBack = m_settings->getString(key);
  if (!readBack || *readBack != value)
    LOGE("ERROR! Wrote %s to setting %s, read back %s", value.c_str(), key.c_str(), readBack.value_or("").c_str());
}

// A given key is written even when it already holds this MAC, because the fresh time makes the
// phone the newest in orderedList.
void BluetoothManagementSettings::storeDevice(const std::string& mac, const std::optional<std::string>& key) {
  std::string target = key.value_or("");
  if (target.empty()) target = m_settings->nextListIndex(kPairedDevicesPrefix);
  if (target.empty()) {
    LOGE("Cannot create key index for device %s", mac.c_str());
    return;
  }
  writeChecked(target, mac);
}

void BluetoothManagementSettings::setDefault(const std::string& key) { writeChecked(kDefaultKey, key); }

std::string BluetoothManagementSettings::defaultKey() const { return m_settings->getString(kDefaultKey).value_or(""); }

void BluetoothManagementSettings::removeDefault() { m_settings->remove(kDefaultKey); }

void BluetoothManagementSettings::chooseDefault() {
  if (!defaultKey().empty()) return;
  auto list = orderedList(true);
  if (list.empty()) return;
  LOGD("default phone setting missing, setting to LRU %s", list.front().value.c_str());
  // The listed key lacks the prefix while the default entry holds a full key, so the prefix is put
  // back: record 3 is stored as paired_devices/3.
  setDefault(kPairedDevicesPrefix + list.front().key);
}

// Only the list record and, if needed, the default go; the stored device information and a block
// on the phone stay.
void BluetoothManagementSettings::removeMac(const std::string& mac) {
  if (mac.empty()) {
    LOGI("Cannot remove empty MAC");
    return;
  }
  std::optional<std::string> key = findDeviceKey(mac);
  // A MAC without a record ends here, with the default unchanged and nothing published.
  if (!key) return;
  LOGD("removeMac: removing setting for %s: %s", mac.c_str(), key->c_str());
  // The record has to go before chooseDefault reads the list, or the removed phone could become
  // the default again.
  m_settings->remove(*key);
  if (defaultKey() == *key) {
    LOGD("removeMac: %s was default, removing", key->c_str());
    removeDefault();
  }
  if (defaultKey().empty()) {
    LOGD("removeMac: %d paired devices left", static_cast<int>(orderedList(true).size()));
    chooseDefault();
  }
  logDeviceList(false);
}

std::string BluetoothManagementSettings::getDeviceName(const std::string& mac) const {
  if (mac.empty()) {
    LOGI("Cannot get devicename for empty MAC");
    return "";
  }
  if (!isMacAddressText(mac)) return "";
  return textMember(readDeviceInfo(*m_settings, mac), "name").value_or("");
}

std::optional<PhoneType> BluetoothManagementSettings::updateDeviceInfo(const std::string& mac,
                                                                       const std::string& name,
                                                                       const std::string& serviceUuid) {
  if (mac.empty()) {
    LOGI("Cannot update device info with empty MAC");
    return std::nullopt;
  }
  // The MAC names a settings file: only a real MAC may.
  if (!isMacAddressText(mac)) {
    LOGW("Not updating device info of \"%s\": not a MAC address", mac.c_str());
    return std::nullopt;
  }
  nlohmann::json info = readDeviceInfo(*m_settings, mac);
  std::optional<PhoneType> result;
  bool changed = false;
  // With a name given, the UUID is not looked at and the result stays empty.
  if (!name.empty()) {
    if (textMember(info, "name") != name) {
      info["name"] = name;
      changed = true;
    }
  } else if (!serviceUuid.empty()) {
    const char* type = nullptr;
    if (serviceUuid == kIap2ServiceUuid) {
      type = "iOS";
      result = PHONE_TYPE_IPHONE;
    } else if (serviceUuid == kAndroidAppServiceUuid) {
      type = "Android";
      result = PHONE_TYPE_ANDROID;
    }
    // The result follows the UUID even when another kind is already stored: with "iOS" kept, the
    // Android UUID returns PHONE_TYPE_ANDROID and changes nothing in the store.
    if (type && !textMember(info, "type")) {
      info["type"] = type;
      changed = true;
    }
  }
  // A repeated report of known data causes no write and no new list. A change writes back the
  // whole object that was read, which keeps the members of other writers.
  if (changed) {
    m_settings->setString(kDeviceInfoPrefix + mac, info.dump(), true, std::chrono::system_clock::now());
    logDeviceList(false);
  }
  return result;
}

void BluetoothManagementSettings::block(const std::string& mac) {
  if (!mac.empty()) m_blocked.insert(mac);
}

void BluetoothManagementSettings::unblock(const std::string& mac) {
  if (mac.empty()) {
    LOGI("Cannot unblock empty MAC");
    return;
  }
  m_blocked.erase(mac);
}

void BluetoothManagementSettings::logDeviceList(bool alsoRecord) {
  try {
    std::string defaultKeyText = defaultKey();
    nlohmann::json list = nlohmann::json::array();
    for (const auto& record : orderedList(true)) {
      std::optional<nlohmann::json> info = m_settings->getJson(kDeviceInfoPrefix + record.value);
      // A phone without stored information is still listed, with a JSON null as its "device_info".
      list.push_back({{"address", record.value},
                      {"default", kPairedDevicesPrefix + record.key == defaultKeyText},
                      {"blocked", isBlocked(record.value)},
                      {"device_info", info.value_or(nullptr)}});
    }
    m_broker->publishEvent(EventOf<EventId::BT_DEVICE_LIST>(ComponentId::BT_MANAGEMENT, list));
    if (!alsoRecord || !m_logging) return;
    // The event above carries the flag as "default"; the pitstop record needs it as "primary", so
    // the renaming has to come after the event is built.
    for (auto& element : list) {
      element["primary"] = element["default"];
      element.erase("default");
    }
    nlohmann::json record = BluetoothManagementLogging::makeBluetoothRecord("device_list", "", "", "", "");
    record["device_list"] = std::move(list);
    m_logging->addRecord(record);
  } catch (const nlohmann::json::exception& error) {
    LOGE("BluetoothManagementLogging::logDeviceList ERROR %s", error.what());
  }
}

}  // namespace velmora::quillwren
