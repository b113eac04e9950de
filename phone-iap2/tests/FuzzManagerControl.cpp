// Records of [link session (8 bits), length (16 bits, big-endian), bytes] handed to a fresh,
// attached manager as the link hands over received data: session 1 is the control session
// (identification, authentication, accessory session start and stop), others session data.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/Log.h"
#include "common/MainEventLoop.h"
#include "iap2_link/iAP2Link/iAP2Time.h"
#include "phone-iap2/MFiWrapperLibrary.h"
#include "phone-iap2/iAP2Manager.h"
#include "phone-iap2/testing/FakeMfiDevice.h"

using namespace velmora::quillwren;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    setLogThreshold(LOG_ERROR);
    // The link's retransmission timers never fire here.
    static const iAP2TimePlatform_st still{[](void*) { return 0u; }, [](void*, iAP2Timer_st*, uint32_t) {},
                                           [](void*, iAP2Timer_st*) {}, nullptr};
    iAP2TimeSetPlatform(&still);
    return true;
  }();
  (void)once;
  static testing::FakeMfiDevice device;
  auto mfi = std::make_shared<MFiWrapperLibrary>(device.calls());
  iAP2Manager manager(nullptr, nullptr, nullptr, nullptr, iAP2Manager::Seams{mfi, nullptr});
  manager.setEAReceiveHandler([](const std::vector<uint8_t>&) {});
  manager.addEASessionListener([](bool, uint16_t) {});
  manager.attached(false);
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
