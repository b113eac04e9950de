#pragma once
// Creates the broker, the settings store and the components, registers them and starts
// delivery.

#include <array>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "app/QuillwrenConfig.h"

namespace velmora::quillwren {

class BluetoothManagement;
class FrontEndManager;
class IEventBroker;
class IEventObserver;
class RemoteConfigManager;
class ImageCacheManager;
class RemoteControlManager;
class SetupManager;
class iAP2Manager;
class BackgroundActivityManager;
class AmbientLightManager;
class CrashManager;
class VsdkManager;
namespace log {
class LogManager;
}
namespace ota {
class OtaManager;
}
namespace storage {
class Settings;
class StorageManager;
}

// Everything the assembly creates, in creation order; released in reverse order when
// main's wait ends. Components of parts of the daemon that are not built yet have no
// member; where the phone link needs one of their services it gets a stand-in that does
// nothing and says so in the log.
struct Components {
  Components();
  ~Components();
  Components(const Components&) = delete;
  Components& operator=(const Components&) = delete;

  static constexpr size_t kRegistrationSlots = 14;
  // The broker offers every event to the components in this order (empty slots are
  // components not created or not built yet):
  //   0 remote control, 1 front end, 2 iAP2, 3 voice, 4 Bluetooth management, 5 log,
  //   6 storage, 7 OTA, 8 background activity, 9 image cache, 10 crash, 11 setup,
  //   12 remote configuration, 13 ambient light.
  std::array<std::shared_ptr<IEventObserver>, kRegistrationSlots> registrationOrder() const;

  std::shared_ptr<IEventBroker> broker;
  std::shared_ptr<storage::Settings> settings;
  std::shared_ptr<RemoteConfigManager> remoteConfigManager;
  bool killSwitch = false;                      // "sunset_kill_switch": no phone-side components
  std::shared_ptr<FrontEndManager> frontEndManager;  // none in headless mode
  std::shared_ptr<ImageCacheManager> imageCacheManager;
  std::shared_ptr<log::LogManager> logManager;
  std::shared_ptr<VsdkManager> vsdkManager;  // without the kill switch; its thread starts after resume
  std::shared_ptr<ota::OtaManager> otaManager;
  std::shared_ptr<storage::StorageManager> storageManager;
  std::shared_ptr<BackgroundActivityManager> backgroundActivityManager;
  std::shared_ptr<SetupManager> setupManager;
  // Only without the kill switch and without a phone TCP host.
  std::shared_ptr<BluetoothManagement> bluetoothManagement;
  std::shared_ptr<iAP2Manager> iap2Manager;  // without the kill switch
  std::shared_ptr<RemoteControlManager> remoteControlManager;
  std::shared_ptr<AmbientLightManager> ambientLightManager;
  std::shared_ptr<CrashManager> crashManager;
};

// The remote configuration's "sunset_kill_switch", read once at start-up: false when the
// configuration is not an object or has no such member; false with a warning when the
// configuration is not an object or the member is not a boolean.
bool readKillSwitch(const nlohmann::json& config);

// The base of the daemon's fixed temporary paths other than the crash directory (the OOM
// reports, the sockets of system services): "/tmp", or QW_TMP_DIR when it is set (tests).
std::string temporaryBase();

// Throws std::runtime_error when the user-interface server cannot listen (another daemon
// holds its port); main then ends the process with an error.
std::unique_ptr<Components> assembleComponents(const QuillwrenConfig& config);

}  // namespace velmora::quillwren
