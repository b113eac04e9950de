/*
 * Builds the daemon's object graph in dependency order: broker and settings first, then the remote
 * configuration, whose kill switch together with the start-up configuration decides which
 * components exist. Components left out stay as null pointers, and the later steps test for them
 * or pass them on empty. The broker holds back events during construction; once the observers are
 * subscribed in their fixed order it is resumed, and only then do the voice component and the
 * crash signal hook start. Creation order and registration order are separate and differ.
 */
#include "app/ComponentAssembly.h"

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "ambient-light/AmbientLightManager.h"
#include "background-activity/BackgroundActivityManager.h"
#include "common/Bootmark.h"
#include "common/Log.h"
#include "crash/CrashHandler.h"
#include "crash/CrashManager.h"
#include "event-broker/CrashSignalHook.h"
#include "event-broker/MainThreadNotifyEventBroker.h"
#include "event-broker/PerfDecorator.h"
#include "frontend/FrontEndManager.h"
#include "interapp/ImageCacheManager.h"
#include "interapp/RemoteConfig.h"
#include "interapp/RemoteControlManager.h"
#include "rcs/RemoteConfigManager.h"
#include "setup/SetupManager.h"
#include "interapp/WampAuthKey.h"
#include "log/LogManager.h"
#include "ota/OtaManager.h"
#include "phone-iap2/Iap2IphoneLink.h"
#include "phone-iap2/iAP2Manager.h"
#include "phone-bt/BluetoothManagement.h"
#include "storage/Settings.h"
#include "storage/StorageManager.h"
#include "vsdk/VsdkManager.h"

namespace velmora::quillwren {
namespace {
constexpr const char* kKillSwitchFlag = "sunset_kill_switch";
constexpr const char* kTemporaryBaseOverride = "QW_TMP_DIR";
constexpr const char* kTemporaryBase = "/tmp";
constexpr const char* kOomDirectory = "/oom";
constexpr const char* kLightSocket = "/light";
}  // namespace

Components::Components() = default;

Components::~Components() {
  // A reset gives up this struct's reference only, so an object that is still shared elsewhere
  // lives on until its last holder lets go. Resetting the slot of a component that was not created
  // does nothing.
  crashManager.reset();
  ambientLightManager.reset();
  remoteControlManager.reset();
  bluetoothManagement.reset();
  setupManager.reset();
  backgroundActivityManager.reset();
  storageManager.reset();
  otaManager.reset();
  vsdkManager.reset();
  logManager.reset();
  imageCacheManager.reset();
  frontEndManager.reset();
  remoteConfigManager.reset();
  settings.reset();
  broker.reset();
}

// The index is the delivery position, so moving an entry changes which component sees an event
// first. A new component needs a larger slot count as well as its own line here. Slots can be
// null: with the kill switch on and headless mode set, slots 0 to 4 are empty and 5 to 13 are
// filled.
std::array<std::shared_ptr<IEventObserver>, Components::kRegistrationSlots> Components::registrationOrder() const {
  std::array<std::shared_ptr<IEventObserver>, kRegistrationSlots> order;
  order[0] = remoteControlManager;
  order[1] = frontEndManager;
  order[2] = iap2Manager;
  order[3] = vsdkManager;
  order[4] = bluetoothManagement;
  order[5] = logManager;
  order[6] = storageManager;
  order[7] = otaManager;
  order[8] = backgroundActivityManager;
  order[9] = imageCacheManager;
  order[10] = crashManager;
  order[11] = setupManager;
  order[12] = remoteConfigManager;
  order[13] = ambientLightManager;
  return order;
}

bool readKillSwitch(const nlohmann::json& config) {
  // A configuration that is not an object is answered here, so the flag lookup below is given
  // objects only. A JSON null, for example, logs its type name "null" and leaves the phone-side
  // components enabled.
  if (!config.is_object()) {
    LOGW("Remote configuration is not an object (%s): no kill switch", config.type_name());
    return false;
  }
  return remoteConfigFlag(config, kKillSwitchFlag);
}

std::string temporaryBase() {
  const char* override = std::getenv(kTemporaryBaseOverride);
  // An empty variable counts as unset. With QW_TMP_DIR=/x the light socket becomes "/x/light";
  // without it, "/tmp/light". The environment is read again on each call.
  return override && *override ? override : kTemporaryBase;
}

// The order of the steps matters: each constructor receives pointers to components made above it,
// so moving a block up can hand over a null pointer without any compile error.
std::unique_ptr<Components> assembleComponents(const QuillwrenConfig& config) {
  // Owned from the start, so when a later constructor throws, the components already made are
  // released as the exception leaves this function.
  auto components = std::make_unique<Components>();
  // Events published while components are made wait until all of them are registered.
  components->broker = std::make_shared<PerfDecorator<MainThreadNotifyEventBroker>>(true);
  BOOTMARK("EventBroker created");

  // Comes before the remote configuration manager, which takes the settings store as an argument.
  components->settings = std::make_shared<storage::Settings>(config.dataPath);
  BOOTMARK("Settings loaded");

  // Built before the other components: its configuration decides which of them exist.
  components->remoteConfigManager = std::make_shared<RemoteConfigManager>(components->broker, components->settings);
  // Read once and kept in the struct; the branches below use this stored value, so a configuration
  // that changes later does not add or remove components.
  components->killSwitch = readKillSwitch(components->remoteConfigManager->currentConfig());
  if (components->killSwitch) BOOTMARK("Killswitch enabled!");

  // Starts the browser too, once the user-interface server listens.
  if (!config.headlessMode)
    components->frontEndManager = std::make_shared<FrontEndManager>(components->broker, config.browserCmd);

  components->imageCacheManager = ImageCacheManager::create(config.cachePath, config.imageCacheSize);
  log::LogManager::Seams logSeams;
  // Only the OOM report directory is set; the other seams keep their defaults.
  logSeams.paths.oomDirectory = temporaryBase() + kOomDirectory;
  // Publishes the device's identity, which names the device to the phone.
  components->logManager = std::make_shared<log::LogManager>(components->broker, components->settings,
                                                             config.serialNumberFile, config.dataPath, true,
                                                             std::move(logSeams));
  // Needs both the log manager and the remote configuration manager, so it cannot move above them.
  // Its Start is called only at the end of this function.
  if (!components->killSwitch) {
    components->vsdkManager = std::make_shared<VsdkManager>(components->broker, config, components->settings,
                                                            components->logManager, components->remoteConfigManager);
  }
  ota::OtaManager::Seams otaSeams;
  // Held weakly so that this callback does not keep the log manager alive. Once the log manager is
  // gone, the flush does nothing.
  otaSeams.flushTelemetry = [logManager = std::weak_ptr<log::LogManager>(components->logManager)] {
    if (auto manager = logManager.lock()) manager->FlushPitstopLogs();
  };
  otaSeams.updateSocketDirectory = temporaryBase();
  components->otaManager = std::make_shared<ota::OtaManager>(components->broker, components->logManager,
                                                             components->settings, config.otaPath,
                                                             config.abMetadataPath, std::move(otaSeams));
  components->storageManager = std::make_shared<storage::StorageManager>(components->broker, components->settings);
  components->backgroundActivityManager = std::make_shared<BackgroundActivityManager>(components->broker);
  // Publishes the stored setup state itself, once.
  components->setupManager = std::make_shared<SetupManager>(components->broker, components->settings);

  // Sessions sign their challenges with this key; set before the first session exists.
  wamp::setWampKeyFile(config.wampKeyFile);
  // A configured phone host means the phone is reached over TCP, so no Bluetooth management is
  // made. Without one, the last argument tells whether the active phone may change: true when
  // btHost is empty, false when an address is given.
  if (!components->killSwitch && config.phoneHost.empty()) {
    // A configured phone address fixes the phone: the active one never changes.
    components->bluetoothManagement = std::make_shared<BluetoothManagement>(
        components->broker, components->logManager, components->settings, config.btHost.empty());
  }
  if (!components->killSwitch) {
    // The iPhone accessory side; the coprocessor is the real "/dev/apple_mfi".
    components->iap2Manager = std::make_shared<iAP2Manager>(components->broker, components->settings,
                                                            components->logManager, components->remoteConfigManager);
    RemoteControlManager::Services services;
    services.broker = components->broker;
    // With a phone host configured, bluetoothManagement is null here, and both the link and the
    // services below receive the empty pointer. The iAP2 manager has to exist already, which is
    // why it is made first.
    services.iphoneLink = std::make_shared<Iap2IphoneLink>(components->iap2Manager, components->bluetoothManagement);
    services.imageCacheManager = components->imageCacheManager;
    services.bluetoothManagement = components->bluetoothManagement;
    services.logManager = components->logManager;
    services.settings = components->settings;
    services.remoteConfigManager = components->remoteConfigManager;
    // The first session names the device by its serial: no second session once the version is reported.
    services.serial = components->logManager->identity().serial;
    // The services are moved from here on, so they must be complete before this call and not be
    // read after it.
    components->remoteControlManager = std::make_shared<RemoteControlManager>(
        std::move(services), config.phoneHost, config.phonePort, config.btHost);
  }
  // Outside the kill switch branches: the light and crash managers exist in every configuration.
  components->ambientLightManager =
      std::make_shared<AmbientLightManager>(components->broker, temporaryBase() + kLightSocket);
  // The daemon's dumps lie below the crash handler's directory, one subdirectory per version.
  components->crashManager =
      std::make_shared<CrashManager>(components->broker, components->logManager, crash::dumpBaseDirectory(),
                                     CrashManager::browserDumpDirectory(), config.abMetadataPath);
  BOOTMARK("Event Broker Components created");

  // Empty slots are skipped, so the remaining components keep their relative order. Subscribing
  // before the resume lets the first held-back event reach all of them.
  for (const auto& observer : components->registrationOrder())
    if (observer) components->broker->subscribe(observer);
  // Must follow the loop above: an observer subscribed after this point could miss events
  // published during construction.
  components->broker->resume();
  BOOTMARK("Event Broker Components registered in Broker");
  // Voice callbacks publish from the start: the broker delivers by now.
  if (components->vsdkManager) components->vsdkManager->Start();

  // Reached only when the whole assembly succeeded, so the hook is never given the broker of an
  // assembly that threw.
  installCrashSignalHook(components->broker);
  return components;
}

}  // namespace velmora::quillwren
