#pragma once
// The daemon's SDP client: one cached libbluetooth session per phone address, a non-blocking
// L2CAP connect to PSM 1 that is simply retried on the next pass, a search over all
// attributes and a walk of the returned records for the RFCOMM channel of a service.
//
// The cached session is process-wide state of the scanner thread: call these functions from
// one thread at a time.

#include <bluetooth/bluetooth.h>
#include <bluetooth/sdp.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora::quillwren {

// Service UUIDs the daemon looks for on a phone.
inline constexpr const char* kAndroidAppServiceUuid = "E3CCCCCD-33B7-457D-A03C-AA1C54BF617F";
inline constexpr const char* kIap2ServiceUuid = "16884791-BBDB-DFAC-EFED-EBBEFADCEFCC";

// The step that makes the L2CAP socket and connects it. The real one uses Bluetooth sockets;
// tests hand out ends of Unix SOCK_SEQPACKET socketpairs, which keep message boundaries as
// L2CAP does, so libbluetooth's request code runs unchanged over them.
struct SdpSocketOps {
  // A new L2CAP sequenced-packet socket bound to the local adapter, close-on-exec, with
  // linger (on, 1 s) when lingerOnClose and security level high: the descriptor or -errno.
  int (*openSocket)(bool nonBlocking, bool lingerOnClose);
  // Connects (or goes on connecting) the socket to PSM 1 of address: 0 or the errno.
  int (*connectSocket)(int fd, const bdaddr_t& address);
};
const SdpSocketOps& realSdpSocketOps();
// Replaces the step for the whole process; nullptr restores the real one. Tests only.
void setSdpSocketOpsForTesting(const SdpSocketOps* ops);

// One search for one UUID; the result may match any of the requested texts.
struct SdpSearchContext {
  uuid_t uuid{};
  const char* const* uuidTexts = nullptr;
  int count = 0;
  int matchIndex = -1;  // index into uuidTexts of the service found
  int channel = 0;      // its RFCOMM channel
};

// Searches the phone for each UUID text in turn: 0 (searched; a found UUID with a channel
// above 0 is a success), -1 (the address does not parse), -2 (the connect failed).
// "local" searches the local SDP server.
int sdp_search_uuids(const char* address, const char* const* uuids, int count, std::string* foundUuid,
                     int* channel);
// 0 (searched), -1 (connect failure), -2 (connect still in progress, or the search failed).
int sdp_search_service(const char* address, SdpSearchContext* context);
// Closes and forgets the cached session (the scanner calls it when its thread ends).
void sdp_close_cached_session();

// Logs a record at debug level, in the textual form of the usual SDP browsing tools.
void sdp_print_record(const sdp_record_t* record);
void sdp_print_data(const sdp_data_t* data, int indent);

// Parts of the search, shared with tests and the fuzz target.
// The 128-bit UUID of a 36-character text "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (either case).
bool sdpParseUuid128(const char* text, uuid_t* uuid);
// Index of the first requested text (case-insensitive) that is one of the record's service
// classes, or -1.
int sdpMatchServiceClass(const sdp_record_t* record, const char* const* uuidTexts, int count);
// The RFCOMM channel in the record's protocol descriptor list, or 0.
int sdpRfcommChannel(const sdp_record_t* record);
// The records of the attribute lists of a search response (one sequence of records, each a
// sequence of attribute id and value pairs). Every element is checked to lie within its
// parent before libbluetooth reads a record; false (and no records) when any is malformed.
bool sdpParseAttributeLists(const uint8_t* data, size_t size, sdp_list_t** records);

}  // namespace velmora::quillwren
