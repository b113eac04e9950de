/*
 * Plays the remote phone and the local adapter inside the test process by swapping the SDP socket
 * functions and the HCI table for its own. Opening a socket creates a connected pair, hands one
 * end to the client and starts a thread that serves the other, turning each request into one reply
 * built from the registered records. A mutex guards the records and scripted errors, which test
 * and responder threads share; flags and counters are atomic. The radio must exist before the code
 * under test touches SDP or HCI, and outlive that use.
 */
#include "phone-bt/tests/FakeRadio.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <stdexcept>

#include "phone-bt/BluetoothHci.h"
#include "phone-bt/SdpClient.h"

namespace velmora::quillwren::testing {
namespace {
// The table entries are plain functions without a context argument, so they find their radio here.
// The pointer holds one instance, so two radios must not overlap.
FakeRadio* g_radio = nullptr;

constexpr uint8_t kSearchAttributeResponse = 0x07;
constexpr size_t kHeaderSize = 5;

// Both registering and searching pass through here, so the case of a UUID's text does not matter.
// The cast is needed because tolower is undefined for negative char values.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string textOf(const uuid_t& uuid) {
  char text[40] = {};
  sdp_uuid2strn(&uuid, text, sizeof text);
  return text;
}

// SDP numbers are big-endian: 0x0123 is stored as 01 23. Both bytes must already exist in out.
void put16(std::vector<uint8_t>& out, size_t at, size_t value) {
  out[at] = static_cast<uint8_t>(value >> 8);
  out[at + 1] = static_cast<uint8_t>(value);
}

// The name is written even when the configured result reports a failure, so the caller has to go
// by the result.
int fakeReadRemoteName(const char*, char* name, size_t size) {
  std::snprintf(name, size, "%s", g_radio->remoteName.c_str());
  return g_radio->remoteNameResult;
}
int fakeReadRssi(const char*) { return g_radio->rssi; }
int fakeSetScan(bool) { return 0; }
int fakeGetLocalAddress(bdaddr_t* address) {
  str2ba("00:01:02:03:04:05", address);
  return 0;
}
int fakeReadLocalName(char* name, size_t size) {
  std::snprintf(name, size, "%s", g_radio->localName.c_str());
  return 0;
}
constexpr HciOps kFakeHci{fakeReadRemoteName, fakeReadRssi, fakeSetScan, fakeGetLocalAddress, fakeReadLocalName};
}  // namespace

// Dashes are skipped and each pair of digits gives one byte, so "0000110a-" yields 00 00 11 0a.
// Reading stops after 16 bytes; a shorter text leaves the remaining bytes zero.
uuid_t uuidFromText(const std::string& text) {
  uint128_t value{};
  size_t byte = 0;
  for (size_t i = 0; i + 1 < text.size() && byte < 16;) {
    if (text[i] == '-') {
      ++i;
      continue;
    }
    value.data[byte++] = static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16));
    i += 2;
  }
  uuid_t uuid;
  sdp_uuid128_create(&uuid, &value);
  return uuid;
}

sdp_record_t* serviceRecord(const uuid_t& classUuid, uint8_t channel, uint32_t handle) {
  sdp_record_t* record = sdp_record_alloc();
  sdp_attr_add_new(record, SDP_ATTR_RECORD_HANDLE, SDP_UINT32, &handle);
  uuid_t serviceClass = classUuid;
  sdp_list_t* classes = sdp_list_append(nullptr, &serviceClass);
  sdp_set_service_classes(record, classes);

  uuid_t l2cap, rfcomm;
  sdp_uuid16_create(&l2cap, L2CAP_UUID);
  sdp_uuid16_create(&rfcomm, RFCOMM_UUID);
  sdp_list_t* l2capList = sdp_list_append(nullptr, &l2cap);
  // The descriptors nest: the access list holds the protocol list, which holds one list per
  // protocol, each starting with the protocol's UUID. The RFCOMM list carries the channel as its
  // second element.
  sdp_list_t* protocols = sdp_list_append(nullptr, l2capList);
  sdp_data_t* channelData = nullptr;
  sdp_list_t* rfcommList = nullptr;
  if (channel > 0) {
    channelData = sdp_data_alloc(SDP_UINT8, &channel);
    rfcommList = sdp_list_append(nullptr, &rfcomm);
    sdp_list_append(rfcommList, channelData);
    sdp_list_append(protocols, rfcommList);
  }
  sdp_list_t* access = sdp_list_append(nullptr, protocols);
  sdp_set_access_protos(record, access);

  // Passing no free function releases only the list nodes. The elements are local variables or
  // lists freed on their own lines, and the record no longer needs any of them.
  sdp_list_free(access, nullptr);
  sdp_list_free(protocols, nullptr);
  sdp_list_free(l2capList, nullptr);
  sdp_list_free(rfcommList, nullptr);
  sdp_list_free(classes, nullptr);
  if (channelData) sdp_data_free(channelData);
  return record;
}

sdp_record_t* browseGroupRecord(const uuid_t& groupUuid, uint32_t handle) {
  sdp_record_t* record = sdp_record_alloc();
  sdp_attr_add_new(record, SDP_ATTR_RECORD_HANDLE, SDP_UINT32, &handle);
  uuid_t groupClass;
  sdp_uuid16_create(&groupClass, BROWSE_GRP_DESC_SVCLASS_ID);
  sdp_list_t* classes = sdp_list_append(nullptr, &groupClass);
  sdp_set_service_classes(record, classes);
  sdp_list_free(classes, nullptr);
  // The union is read as a 128-bit value, so groupUuid must be of that form, as uuidFromText
  // returns it.
  uint128_t group = groupUuid.value.uuid128;
  sdp_attr_add_new(record, SDP_ATTR_GROUP_ID, SDP_UUID128, &group);
  return record;
}

FakeRadio* FakeRadio::current() { return g_radio; }

FakeRadio::FakeRadio() {
  // Static because the installed pointer is used long after this constructor has returned.
  static constexpr SdpSocketOps kOps{openSocket, connectSocket};
  g_radio = this;
  setSdpSocketOpsForTesting(&kOps);
  setHciOpsForTesting(&kFakeHci);
}

FakeRadio::~FakeRadio() {
  // Order matters: closing the cached session ends its responder, and the stop flag ends those
  // whose client end is still open. Only after the joins may descriptors be closed and records
  // freed, since the threads use both.
  sdp_close_cached_session();
  m_stopping = true;
  for (auto& responder : m_responders) responder.join();
  for (int fd : m_responderEnds) ::close(fd);
  setSdpSocketOpsForTesting(nullptr);
  setHciOpsForTesting(nullptr);
  g_radio = nullptr;
  for (auto& [key, records] : m_records)
    for (auto* record : records) sdp_record_free(record);
}

void FakeRadio::answer(const std::string& uuidText, sdp_record_t* record) {
  std::lock_guard lock(m_mutex);
  m_records[lower(uuidText)].push_back(record);
}

void FakeRadio::failConnects(std::vector<int> errors) {
  std::lock_guard lock(m_mutex);
  m_connectErrors.assign(errors.begin(), errors.end());
}

void FakeRadio::failOpens(int error) {
  std::lock_guard lock(m_mutex);
  m_openError = error;
}

int FakeRadio::openSocket(bool nonBlocking, bool) {
  FakeRadio* radio = g_radio;
  std::lock_guard lock(radio->m_mutex);
  if (radio->m_openError) return -radio->m_openError;
  int ends[2];
  // SOCK_SEQPACKET keeps message boundaries, so one recv in serve returns one whole request.
  // Failures come back as negative errno values.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return -errno;
  if (nonBlocking) ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
  ++radio->m_opens;
  radio->m_responderEnds.push_back(ends[1]);
  // The descriptor is captured by value because the array is gone once this function returns.
  radio->m_responders.emplace_back([radio, fd = ends[1]] { radio->serve(fd); });
  return ends[0];
}

int FakeRadio::connectSocket(int, const bdaddr_t&) {
  FakeRadio* radio = g_radio;
  std::lock_guard lock(radio->m_mutex);
  // Failed attempts count too: with two scripted errors, the third call succeeds and the counter
  // stands at 3. Errors are returned here as positive errno values.
  ++radio->m_connects;
  if (radio->m_connectErrors.empty()) return 0;
  int error = radio->m_connectErrors.front();
  radio->m_connectErrors.pop_front();
  return error;
}

void FakeRadio::serve(int fd) {
  uint8_t request[1024];
  while (!m_stopping) {
    pollfd ready{fd, POLLIN, 0};
    // The 50 ms timeout bounds how long a stop request can go unnoticed on an idle socket.
    if (::poll(&ready, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, request, sizeof request, 0);
    if (n <= 0) return;  // the client closed its end
    // Counted before the reply is sent, so a client that has its answer also finds the request in
    // the counter.
    ++m_requests;
    std::vector<uint8_t> reply = response(request, static_cast<size_t>(n));
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  }
}

// A ServiceSearchAttributeResponse with the records of the first UUID in the request's
// search pattern, all in one PDU (no continuation).
std::vector<uint8_t> FakeRadio::response(const uint8_t* request, size_t size) {
  std::string searched;
  for (size_t i = kHeaderSize; i < size; ++i) {
    // The scan looks for the type byte of a 128-bit UUID with all 16 value bytes still inside the
    // request.
    if (request[i] == SDP_UUID128 && i + 17 <= size) {
      uint128_t value;
      std::memcpy(value.data, request + i + 1, 16);
      uuid_t uuid;
      sdp_uuid128_create(&uuid, &value);
      searched = textOf(uuid);
      break;
    }
  }
  std::vector<uint8_t> lists;
  {
    std::lock_guard lock(m_mutex);
    // An unregistered UUID has no records here, so the client gets a well-formed reply with an
    // empty list.
    for (sdp_record_t* record : m_records[lower(searched)]) {
      sdp_buf_t pdu{};
      if (sdp_gen_record_pdu(record, &pdu) < 0) throw std::runtime_error("sdp_gen_record_pdu failed");
      lists.insert(lists.end(), pdu.data, pdu.data + pdu.data_size);
      free(pdu.data);
    }
  }
  if (m_answer == Answer::kMalformed) {
    // These 14 bytes replace the records. Read as a sequence header, the first three claim 0x3636
    // = 13878 bytes of content, far more than follows.
    lists.assign(13, SDP_SEQ16);
    lists.push_back(0x3a);
  }
  const bool wrapped = m_answer != Answer::kMalformed;
  std::vector<uint8_t> reply(kHeaderSize + 2 + (wrapped ? 3 : 0));
  reply[0] = kSearchAttributeResponse;
  reply[1] = request[1];
  // The transaction id is echoed so the client can match the reply; for kWrongTransaction its low
  // byte is one too high.
  reply[2] = static_cast<uint8_t>(request[2] + (m_answer == Answer::kWrongTransaction ? 1 : 0));
  const size_t sequenceSize = (wrapped ? 3 : 0) + lists.size();
  // The parameter length covers the two-byte count, the sequence and the continuation byte. With
  // 20 bytes of records the sequence is 23, the parameters 26 and the whole reply 31.
  put16(reply, 3, 2 + sequenceSize + 1);
  put16(reply, 5, sequenceSize);
  if (wrapped) {
    reply[7] = SDP_SEQ16;
    put16(reply, 8, lists.size());
  }
  reply.insert(reply.end(), lists.begin(), lists.end());
  reply.push_back(0);  // no continuation
  return reply;
}

}  // namespace velmora::quillwren::testing
