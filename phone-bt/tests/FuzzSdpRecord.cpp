// libFuzzer entry: the bytes as one service record's attribute list, as a phone sends it in
// a search response. libbluetooth reads it; our class match, channel walk and record printer
// then run over what it made of it. None may crash or loop.

#include <bluetooth/bluetooth.h>
#include <bluetooth/sdp.h>
#include <bluetooth/sdp_lib.h>

#include <cstdint>
#include <cstdio>

#include "common/Log.h"
#include "phone-bt/SdpClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::quillwren;
  static FILE* quiet = [] {
    FILE* sink = std::fopen("/dev/null", "w");
    setLogSinkForTesting(sink);
    return sink;
  }();
  (void)quiet;
  int scanned = 0;
  sdp_record_t* record = sdp_extract_pdu(data, static_cast<int>(size), &scanned);
  if (!record) return 0;
  const char* const uuids[] = {kAndroidAppServiceUuid, kIap2ServiceUuid};
  sdpMatchServiceClass(record, uuids, 2);
  sdpRfcommChannel(record);
  sdp_print_record(record);
  sdp_record_free(record);
  return 0;
}
