// Reading a phone's service record: our class match and RFCOMM channel walk against
// libbluetooth's own readers (sdp_get_service_classes + sdp_get_access_protos +
// sdp_get_proto_port) on the same parsed record, in the same run.

#include <benchmark/benchmark.h>
#include <bluetooth/bluetooth.h>
#include <bluetooth/sdp.h>
#include <bluetooth/sdp_lib.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "phone-bt/SdpClient.h"

using namespace velmora::quillwren;

namespace {

// The app service on RFCOMM 5, as a phone sends it: the record's attribute list.
std::vector<uint8_t> appServicePdu();

// Writes the record out as bytes and parses it back, so the readers under test get a record built
// by the parser. The caller releases it with sdp_record_free.
sdp_record_t* appServiceRecord() {
  std::vector<uint8_t> pdu = appServicePdu();
  int scanned = 0;
  return sdp_extract_pdu(pdu.data(), static_cast<int>(pdu.size()), &scanned);
}

std::vector<uint8_t> appServicePdu() {
  uuid_t serviceClass, l2cap, rfcomm;
  sdpParseUuid128(kAndroidAppServiceUuid, &serviceClass);
  sdp_uuid16_create(&l2cap, L2CAP_UUID);
  sdp_uuid16_create(&rfcomm, RFCOMM_UUID);
  sdp_record_t* record = sdp_record_alloc();
  sdp_list_t* classes = sdp_list_append(nullptr, &serviceClass);
  sdp_set_service_classes(record, classes);
  uint8_t channel = 5;
  sdp_data_t* channelData = sdp_data_alloc(SDP_UINT8, &channel);
  // Access protocols nest three deep: access holds one protocol stack, the stack holds one list
  // per protocol, and the RFCOMM list holds its UUID followed by the channel number, here 5.
  sdp_list_t* l2capList = sdp_list_append(nullptr, &l2cap);
  sdp_list_t* rfcommList = sdp_list_append(sdp_list_append(nullptr, &rfcomm), channelData);
  sdp_list_t* protocols = sdp_list_append(sdp_list_append(nullptr, l2capList), rfcommList);
  sdp_list_t* access = sdp_list_append(nullptr, protocols);
  sdp_set_access_protos(record, access);
  sdp_buf_t pdu{};
  sdp_gen_record_pdu(record, &pdu);
  // The library allocates pdu.data on the heap, so the bytes are copied out before std::free.
  std::vector<uint8_t> bytes(pdu.data, pdu.data + pdu.data_size);
  std::free(pdu.data);
  // The null element function frees list nodes only: the elements are stack UUIDs, other lists or
  // channelData, so std::free here would hit stack memory or free nodes twice.
  sdp_list_free(access, nullptr);
  sdp_list_free(protocols, nullptr);
  sdp_list_free(l2capList, nullptr);
  sdp_list_free(rfcommList, nullptr);
  sdp_list_free(classes, nullptr);
  sdp_data_free(channelData);
  sdp_record_free(record);
  return bytes;
}

// Order sets the index: the anchor's loop stops at the first equal text, so this record's class
// gives 0, and with channel 5 the sum is 5.
const char* const kUuids[] = {kAndroidAppServiceUuid, kIap2ServiceUuid};

void BM_OurMatchAndChannel(benchmark::State& state) {
  sdp_record_t* record = appServiceRecord();
  for (auto _ : state) {
    int index = sdpMatchServiceClass(record, kUuids, 2);
    int channel = sdpRfcommChannel(record);
    benchmark::DoNotOptimize(index + channel);
  }
  sdp_record_free(record);
}
BENCHMARK(BM_OurMatchAndChannel);

// Anchor: libbluetooth's readers, the class compared as text the same way.
void BM_LibbluetoothMatchAndChannel(benchmark::State& state) {
  sdp_record_t* record = appServiceRecord();
  for (auto _ : state) {
    sdp_list_t* classes = nullptr;
    int index = -1;
    if (sdp_get_service_classes(record, &classes) == 0) {
      // A 128-bit UUID as text is 36 characters plus the terminating null, so 37 of the 40 bytes
      // are used.
      char text[40];
      sdp_uuid2strn(static_cast<uuid_t*>(classes->data), text, sizeof text);
      for (int i = 0; i < 2 && index < 0; ++i)
        if (strcasecmp(text, kUuids[i]) == 0) index = i;
      sdp_list_free(classes, std::free);
    }
    sdp_list_t* protocols = nullptr;
    int channel = 0;
    if (sdp_get_access_protos(record, &protocols) == 0) {
      channel = sdp_get_proto_port(protocols, RFCOMM_UUID);
      // The innermost elements belong to the record, so only nodes are freed: each inner list
      // first, then the outer list that leads to them. Freeing the elements too would break the
      // record for the next pass.
      for (sdp_list_t* item = protocols; item; item = item->next)
        sdp_list_free(static_cast<sdp_list_t*>(item->data), nullptr);
      sdp_list_free(protocols, nullptr);
    }
    benchmark::DoNotOptimize(index + channel);
  }
  sdp_record_free(record);
}
BENCHMARK(BM_LibbluetoothMatchAndChannel);

// A response's attribute lists (one record) read with our element check first, against
// libbluetooth's record reader alone on the same record.
void BM_CheckedAttributeLists(benchmark::State& state) {
  std::vector<uint8_t> record = appServicePdu();
  // The PDU is already a complete sequence, so wrapping it takes a type byte and a length byte.
  // SDP_SEQ8 limits the record to 255 bytes; a longer one would need SDP_SEQ16.
  std::vector<uint8_t> lists = {SDP_SEQ8, static_cast<uint8_t>(record.size())};
  lists.insert(lists.end(), record.begin(), record.end());
  for (auto _ : state) {
    sdp_list_t* records = nullptr;
    benchmark::DoNotOptimize(sdpParseAttributeLists(lists.data(), lists.size(), &records));
    // Each pass parses new records, so they are released with their list inside the timed loop, as
    // in the extract-only benchmark.
    sdp_list_free(records, reinterpret_cast<sdp_free_func_t>(sdp_record_free));
  }
}
BENCHMARK(BM_CheckedAttributeLists);

void BM_LibbluetoothExtractOnly(benchmark::State& state) {
  std::vector<uint8_t> record = appServicePdu();
  for (auto _ : state) {
    int scanned = 0;
    sdp_record_t* parsed = sdp_extract_pdu(record.data(), static_cast<int>(record.size()), &scanned);
    benchmark::DoNotOptimize(parsed);
    sdp_record_free(parsed);
  }
}
BENCHMARK(BM_LibbluetoothExtractOnly);

void BM_OurUuidParse(benchmark::State& state) {
  uuid_t uuid;
  for (auto _ : state) benchmark::DoNotOptimize(sdpParseUuid128(kIap2ServiceUuid, &uuid));
}
BENCHMARK(BM_OurUuidParse);

}  // namespace

BENCHMARK_MAIN();
