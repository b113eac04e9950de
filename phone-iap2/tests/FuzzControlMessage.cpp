// Any bytes as a received control message, with every parameter and sub-parameter read as a group.
#include <cstddef>
#include <cstdint>

#include "phone-iap2/iAP2Utilities.h"
#include "tests/fuzz/DiscardedLog.h"

using namespace velmora::quillwren;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::discardLogLines();  // every level: the verbose lines print parts of the message
  iAP2Message message;
  if (!iAP2Utilities::parseMessage(data, size, message)) return 0;
  for (iAP2Param& param : message.params) {
    iAP2Utilities::getControlMessageParam(param);
    for (iAP2Param& sub : param.subParams) {
      iAP2Utilities::getControlMessageParam(sub);
      iAP2Utilities::readString(sub.data);
      iAP2Utilities::readUInt64BE(sub.data, 0);
    }
  }
  return 0;
}
