// libFuzzer entry: the bytes as the attribute lists of a search response, as a phone sends
// them. Our element check and libbluetooth read them; our class match, channel walk and
// record printer then run over every record. None may crash, loop or hoard memory.

#include <bluetooth/bluetooth.h>
#include <bluetooth/sdp.h>
#include <bluetooth/sdp_lib.h>

#include <cstdint>
#include <cstdio>

#include "phone-bt/SdpClient.h"
#include "tests/fuzz/DiscardedLog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::quillwren;
  fuzz::discardLogLines();
  sdp_list_t* records = nullptr;
  if (!sdpParseAttributeLists(data, size, &records)) return 0;
  const char* const uuids[] = {kAndroidAppServiceUuid, kIap2ServiceUuid};
  for (sdp_list_t* item = records; item; item = item->next) {
    auto* record = static_cast<sdp_record_t*>(item->data);
    sdpMatchServiceClass(record, uuids, 2);
    sdpRfcommChannel(record);
    sdp_print_record(record);
  }
  sdp_list_free(records, reinterpret_cast<sdp_free_func_t>(sdp_record_free));
  return 0;
}
