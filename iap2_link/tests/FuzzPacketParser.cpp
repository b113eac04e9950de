// Any byte stream through the receive parser, in pieces whose sizes the input chooses.
#include <cstddef>
#include <cstdint>

#include "common/Log.h"
#include "iap2_link/iAP2Link/iAP2LinkAccessory.h"
#include "iap2_link/iAP2Link/iAP2Packet.h"

namespace {
void consume(void*, iAP2Packet_st* packet) {
  iAP2SynParam_st param{};
  if (iAP2LinkParseSynParam(packet->payload(), packet->payloadLen(), &param)) {
    iAP2LinkValidateSynParam(&param);
    iAP2LinkCorrectSynParam(&param);
  }
  iAP2PacketDelete(packet);
}
}  // namespace

// The link's log lines would only slow the run down.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setLogThreshold(LOG_ERROR);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  iAP2PacketReceiver_st receiver{};
  iAP2PacketReceiverInit(&receiver, static_cast<uint16_t>(data[0] << 4), consume, nullptr);
  size_t step = (data[0] & 0x0F) + 1;
  for (size_t offset = 1; offset < size; offset += step) {
    size_t length = size - offset < step ? size - offset : step;
    iAP2PacketReceiverFeed(&receiver, data + offset, length);
  }
  iAP2PacketReceiverFree(&receiver);
  return 0;
}
