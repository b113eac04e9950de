// Records of [link session (8 bits), length (16 bits, big-endian), bytes] handed to a fresh,
// attached manager as the link hands over received data: session 1 is the control session
// (identification, authentication, accessory session start and stop, now playing, calls,
// signal strength), session 2 file transfers (artwork), others session data.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "common/Log.h"
#include "common/MainEventLoop.h"
#include "common/testing/RecordingBroker.h"
#include "interapp/RemoteConfig.h"
#include "iap2_link/iAP2Link/iAP2Time.h"
#include "phone-iap2/MFiWrapperLibrary.h"
#include "phone-iap2/iAP2Manager.h"
#include "phone-iap2/testing/FakeMfiDevice.h"
#include "storage/Settings.h"
#include "tests/fuzz/DiscardedLog.h"

using namespace velmora::quillwren;

namespace {

// Takes every event and keeps none.
struct DroppingBroker : testing::NonDeliveringBroker {
  void publish(std::unique_ptr<Event>) override {}
};

// Every feature on: other apps' media and call handling.
struct EverythingOn : IRemoteConfig {
  nlohmann::json getConfig(const std::string&) override {
    static const nlohmann::json config = {{"non_velmora_playback_ios", true}, {"handle_incoming_phone_calls", true}};
    return config;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    setLogThreshold(LOG_ERROR);
    fuzz::discardLogLines();
    // The link's retransmission timers never fire here.
    static const iAP2TimePlatform_st still{[](void*) { return 0u; }, [](void*, iAP2Timer_st*, uint32_t) {},
                                           [](void*, iAP2Timer_st*) {}, nullptr};
    iAP2TimeSetPlatform(&still);
    return true;
  }();
  (void)once;
  static testing::FakeMfiDevice device;
  static auto broker = std::make_shared<DroppingBroker>();
  static auto settings = [] {
    char base[] = "/tmp/qw-fuzz-iap2-XXXXXX";
    return std::make_shared<storage::Settings>(std::string(mkdtemp(base)));
  }();
  static auto config = std::make_shared<EverythingOn>();
  auto mfi = std::make_shared<MFiWrapperLibrary>(device.calls());
  iAP2Manager manager(broker, settings, nullptr, config, iAP2Manager::Seams{mfi, nullptr, nullptr});
  events::BluetoothServiceInfo info(ComponentId::BT_SCANNING, "F0:99:B6:00:00:01", iAP2Manager::kIphoneServiceUuid,
                                    1, -40, 0);
  manager.onEvent(&info);
  manager.setEAReceiveHandler([](const std::vector<uint8_t>&) {});
  manager.addEASessionListener([](bool, uint16_t) {});
  manager.attached(false);
  manager.startNowPlayingUpdates();  // now-playing updates are taken once identified and authenticated
  iAP2Link_st link{};
  link.context = &manager;
  size_t offset = 0;
  while (size - offset >= 3) {
    uint8_t session = data[offset];
    size_t length = static_cast<size_t>(data[offset + 1] << 8 | data[offset + 2]);
    offset += 3;
    if (length > size - offset) length = size - offset;
    iAP2Manager::dataReadyCB(&link, data + offset, static_cast<uint32_t>(length), session);
    offset += length;
  }
  manager.sendEAData(std::vector<uint8_t>(size), iAP2Manager::kWampProtocolId);
  manager.detached();
  // The manager's timers post to the loop; run what is ready so nothing piles up.
  MainEventLoop::instance().ioContext().restart();
  MainEventLoop::instance().ioContext().poll();
  return 0;
}
