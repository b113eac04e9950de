#pragma once
// The paired phones in the settings store: "paired_devices/<n>" holds a phone's MAC (the
// newest written record is the most preferred), "paired_devices/default" the full key of the
// default phone's record, and "device_info/<MAC>" a JSON object with the phone's "name" and
// "type". The object is shared with other writers: each keeps the members it does not own.
// Also the phones blocked for this run, and the device list the user interface shows.
// Event-loop thread only.

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/Event.h"
#include "storage/StorageClient.h"

namespace velmora::quillwren {

class BluetoothManagementLogging;
class IEventBroker;
namespace storage {
class Settings;
}

class BluetoothManagementSettings {
 public:
  enum UpdateSettingType : int {
    NO_UPDATE = 0,
    ADD_DEVICE = 1,
    SET_DEFAULT = 2,
    ADD_AND_SET_DEFAULT = 3,
    ADD_AND_SET_DEFAULT_QUIET = 4,
  };

  static constexpr const char* kPairedDevicesPrefix = "paired_devices/";
  static constexpr const char* kDefaultKey = "paired_devices/default";
  static constexpr const char* kDeviceInfoPrefix = "device_info/";

  BluetoothManagementSettings(std::shared_ptr<IEventBroker> broker, std::shared_ptr<storage::Settings> settings,
                              std::shared_ptr<BluetoothManagementLogging> logging);

  // The paired phone to try after current (cyclically, skipping blocked ones), else the
  // default phone when it is not blocked, else the empty text.
  std::string findMacToUse(const std::string& current) const;
  // The "paired_devices/" key holding the MAC.
  std::optional<std::string> findDeviceKey(const std::string& mac) const;
  // Writes the MAC under key, or under a new numbered key when there is none.
  void storeDevice(const std::string& mac, const std::optional<std::string>& key);
  void setDefault(const std::string& key);
  // Without a usable default, the newest record becomes the default.
  void chooseDefault();
  void removeMac(const std::string& mac);
  // Keeps the phone's name (when given) and its kind (from a service UUID, only the first
  // kind seen is kept); the phone type of a known UUID.
  std::optional<PhoneType> updateDeviceInfo(const std::string& mac, const std::string& name,
                                            const std::string& serviceUuid);
  std::string getDeviceName(const std::string& mac) const;
  // The stored default key ("paired_devices/<n>"), empty when there is none.
  std::string defaultKey() const;
  void removeDefault();

  void block(const std::string& mac);
  void unblock(const std::string& mac);
  bool isBlocked(const std::string& mac) const { return m_blocked.count(mac) != 0; }

  // Publishes BT_DEVICE_LIST; alsoRecord: also a "device_list" pitstop record.
  void logDeviceList(bool alsoRecord);

  // The records, newest first; with dropEmpty, without records whose value is no MAC.
  std::vector<storage::StorageRecord> orderedList(bool dropEmpty) const;

 private:
  void writeChecked(const std::string& key, const std::string& value);

  std::shared_ptr<IEventBroker> m_broker;
  std::shared_ptr<storage::Settings> m_settings;
  std::shared_ptr<BluetoothManagementLogging> m_logging;
  std::unordered_set<std::string> m_blocked;
};

}  // namespace velmora::quillwren
