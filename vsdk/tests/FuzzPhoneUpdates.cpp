// Any bytes as the phone's session updates: each input is split at NUL bytes into updates that
// are queued and handled during one voice session, which is then cancelled.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/testing/RecordingBroker.h"
#include "common/Log.h"
#include "vsdk-curl/src/audio/testing/QuietCallbacks.h"
#include "vsdk/VsdkIapRequest.h"

using namespace velmora::quillwren;
namespace vsdk = velmora::vsdk;

namespace {

class DiscardingBroker : public testing::NonDeliveringBroker {
 public:
  void publish(std::unique_ptr<Event>) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  setLogThreshold(-1);
  VsdkIapRequest request(std::make_shared<DiscardingBroker>(), "");
  vsdk::afe::testing::QuietCallbacks callbacks;
  request.setVelmoraActive(size % 2 == 0);
  request.Start(vsdk::HEY_VELMORA, vsdk::kEncodingOggOpusVbr, &callbacks);
  std::string all(reinterpret_cast<const char*>(data), size);
  size_t begin = 0;
  while (begin <= all.size()) {
    size_t end = all.find('\0', begin);
    if (end == std::string::npos) end = all.size();
    request.queueUpdate(all.substr(begin, end - begin));
    request.ConsumeAudio(data, end - begin < 16 ? end - begin : 16, &callbacks);
    begin = end + 1;
  }
  vsdk::VsdkSessionInfo info;
  info.reasonEnd = vsdk::VsdkReasonEnd::CLIENT_TIMEOUT;
  request.Cancel(info, &callbacks);
  return 0;
}
