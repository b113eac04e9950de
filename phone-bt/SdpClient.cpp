/*
 * Searches a phone's service records over L2CAP and picks out the RFCOMM channel of a wanted
 * service. A search takes the cached session or connects it, sends its own request, joins the
 * partial responses, checks their structure and only then lets libbluetooth parse them. The
 * records are walked for a matching service class, following browse groups to a limited depth. The
 * cache is global and has no lock, so searches and the closing call must come from one thread. The
 * connect does not block: a pending one stays in the cache and is picked up by the next search.
 */
#include "phone-bt/SdpClient.h"

#include <bluetooth/l2cap.h>
#include <bluetooth/sdp_lib.h>
#include <strings.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/Log.h"

namespace velmora::quillwren {
namespace {
constexpr uint16_t kSdpPsm = 1;
constexpr int kLingerSeconds = 1;
constexpr size_t kUuidTextLength = 36;
// Nesting of data elements and of browse groups we follow; a phone could send loops.
constexpr int kMaxDataDepth = 8;
constexpr int kMaxBrowseDepth = 3;
constexpr int kMaxPrintedText = 256;

// Only kConnected lets a search skip the connect step; the other two both lead to a new connect
// call on the cached session.
enum ConnectState { kConnected = 0, kConnecting = -1, kConnectFailed = -2 };

// The cached session of the scanner thread.
struct SdpCache {
  // Compared as text with the address passed in, so a different spelling of the same address opens
  // a new session.
  std::string address;
  sdp_session_t* session = nullptr;
  int state = kConnecting;
};
SdpCache g_cache;

// Gives the descriptor, or a negated errno. The error is saved before close, which may overwrite
// errno.
int realOpenSocket(bool nonBlocking, bool lingerOnClose) {
  int fd = socket(AF_BLUETOOTH, SOCK_SEQPACKET | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), BTPROTO_L2CAP);
  if (fd < 0) return -errno;
  sockaddr_l2 local{};
  local.l2_family = AF_BLUETOOTH;
  bdaddr_t any{};
  bacpy(&local.l2_bdaddr, &any);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    int error = errno;
    close(fd);
    return -error;
  }
  if (lingerOnClose) {
    // With linger on, close may block for up to one second while the link shuts down.
    linger option{1, kLingerSeconds};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
  }
  bt_security security{};
  security.level = BT_SECURITY_HIGH;
  if (setsockopt(fd, SOL_BLUETOOTH, BT_SECURITY, &security, sizeof security) < 0) {
    // Never search at a lower level than asked for.
    int error = errno;
    close(fd);
    return -error;
  }
  return fd;
}

// Returns a positive errno, unlike realOpenSocket, whose errors are negative because its positive
// values are descriptors.
int realConnectSocket(int fd, const bdaddr_t& address) {
  sockaddr_l2 remote{};
  remote.l2_family = AF_BLUETOOTH;
  remote.l2_psm = htobs(kSdpPsm);
  bacpy(&remote.l2_bdaddr, &address);
  return connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 ? 0 : errno;
}

constexpr SdpSocketOps kRealSocketOps{realOpenSocket, realConnectSocket};
std::atomic<const SdpSocketOps*> g_socketOps{&kRealSocketOps};

bool parseAddress(const char* address, bdaddr_t* bdaddr) {
  if (std::strcmp(address, "local") == 0) {
    // Bluetooth addresses are stored lowest byte first, so these bytes are FF:FF:FF:00:00:00.
    const bdaddr_t local = {{0, 0, 0, 0xff, 0xff, 0xff}};
    bacpy(bdaddr, &local);
    return true;
  }
  return str2ba(address, bdaddr) == 0;
}

std::string uuidText(const uuid_t* uuid) {
  char text[kUuidTextLength + 1] = {};
  sdp_uuid2strn(uuid, text, sizeof text);
  return text;
}

// Printable ASCII of a text from the phone; anything else becomes '.'.
std::string printable(const char* text, size_t length) {
  std::string clean(text, std::min<size_t>(strnlen(text, length), kMaxPrintedText));
  // The test holds whether char is signed or not: byte 0xC3 is either negative, so below 0x20, or
  // 195, so above 0x7e.
  for (char& c : clean)
    if (c < 0x20 || c > 0x7e) c = '.';
  return clean;
}

// Alternatives count as sequences because libbluetooth keeps the children of both in val.dataseq.
bool isSequence(uint8_t dtd) {
  return dtd == SDP_SEQ8 || dtd == SDP_SEQ16 || dtd == SDP_SEQ32 || dtd == SDP_ALT8 || dtd == SDP_ALT16 ||
         dtd == SDP_ALT32;
}
bool isUuid(uint8_t dtd) { return dtd == SDP_UUID16 || dtd == SDP_UUID32 || dtd == SDP_UUID128; }

// Walks the elements in order: a UUID sets the current protocol, an unsigned 8-bit value
// right after the RFCOMM protocol is the channel.
void walkProtocols(const sdp_data_t* data, int depth, int* protocol, int* channel) {
  // For ((L2CAP), (RFCOMM, uint8 5)) the second UUID sets the protocol to RFCOMM and the 5 becomes
  // the channel. Both pointers are shared through the recursion, so a channel found deep inside
  // also stops the outer loops.
  for (; data && *channel == 0; data = data->next) {
    if (isSequence(data->dtd)) {
      if (depth < kMaxDataDepth) walkProtocols(data->val.dataseq, depth + 1, protocol, channel);
    } else if (isUuid(data->dtd)) {
      *protocol = sdp_uuid_to_proto(const_cast<uuid_t*>(&data->val.uuid));
    } else if (data->dtd == SDP_UINT8 && *protocol == RFCOMM_UUID) {
      *channel = data->val.uint8;
    }
  }
}

// The message is used as a format string and must contain exactly one %p.
void closeSession(sdp_session_t* session, const char* message) {
  LOGV(message, static_cast<void*>(session));
  sdp_close(session);
}

// The address stays in the cache; the missing session alone makes the next search create a new
// one.
void forgetCachedSession() {
  if (!g_cache.session) return;
  sdp_close(g_cache.session);
  g_cache.session = nullptr;
  g_cache.state = kConnecting;
}

enum class ConnectOutcome { kConnected, kPending, kFailed };

ConnectOutcome connectSession(const char* address, const bdaddr_t& remote) {
  LOGV("SDP connect to %s", address);
  // The caller must have created the session already; it is used without a null check.
  sdp_session_t* session = g_cache.session;
  const bool nonBlocking = (session->flags & SDP_NON_BLOCKING) != 0;
  const SdpSocketOps& ops = *g_socketOps.load();
  // The socket stays on the session between passes, so a later call continues the same connection
  // attempt instead of starting another.
  if (session->sock < 0) {
    int fd = ops.openSocket(nonBlocking, (session->flags & SDP_WAIT_ON_CLOSE) != 0);
    if (fd < 0) {
      g_cache.state = kConnecting;
      LOGV("Failed to connect to SDP server on %s: %s", address, std::strerror(-fd));
      return ConnectOutcome::kFailed;
    }
    session->sock = fd;
    LOGD("Creating new L2CAP socket %d", fd);
  }
  int error = ops.connectSocket(session->sock, remote);
  // EISCONN is what a repeated connect reports when the attempt from an earlier pass has completed
  // meanwhile.
  if (error == 0 || error == EISCONN) {
    if (error == 0)
      LOGD("L2CAP socket %d connected", session->sock);
    else
      LOGD("L2CAP socket %d already connected", session->sock);
    g_cache.state = kConnected;
    return ConnectOutcome::kConnected;
  }
  // The session itself survives; with sock back at -1 the next call opens a fresh socket. This
  // call still counts as failed.
  if (error == EBADFD) {
    LOGD("L2CAP socket %d in bad state, closing", session->sock);
    close(session->sock);
    session->sock = -1;
  }
  ConnectOutcome outcome = ConnectOutcome::kFailed;
  // Paging a phone takes longer than a pass: a connect still under way (or met again while
  // it is) is a search without answer, not a refusal.
  if (nonBlocking && (error == EAGAIN || error == EINPROGRESS || error == EALREADY)) {
    g_cache.state = kConnecting;
    outcome = ConnectOutcome::kPending;
  } else {
    g_cache.state = kConnectFailed;
  }
  LOGV("Failed to connect to SDP server on %s: %s", address, std::strerror(error));
  return outcome;
}

// One ServiceSearchAttribute exchange is ours, not libbluetooth's: its record reader loops
// without bound on some malformed attribute lists a phone can send, so every response is
// checked element by element before libbluetooth reads a record of it.
constexpr uint8_t kErrorResponse = 0x01;
constexpr uint8_t kSearchAttributeRequest = 0x06;
constexpr uint8_t kSearchAttributeResponse = 0x07;
// One byte of PDU type, two of transaction id and two of parameter length.
constexpr size_t kPduHeaderSize = 5;
constexpr size_t kMaxPduSize = 65535;
constexpr size_t kMaxContinuationState = 16;
constexpr size_t kMaxAttributeListsSize = 1 << 20;
// Together with the size cap above, this bounds a phone that keeps announcing more data.
constexpr int kMaxExchanges = 64;
constexpr int kResponseTimeoutMs = 20000;

void put16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}
// SDP numbers are big-endian: bytes 01 02 read as 258.
uint32_t read16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 8 | p[1]; }

std::vector<uint8_t> searchAttributeRequest(uint16_t transaction, const uuid_t& uuid, const uint8_t* continuation,
                                            size_t continuationSize) {
  // The wanted UUID as a data element, a type byte and then the value: 16-bit UUID 0x1101 becomes
  // 19 11 01.
  std::vector<uint8_t> pattern;
  if (uuid.type == SDP_UUID16) {
    pattern = {SDP_UUID16};
    put16(pattern, uuid.value.uuid16);
  } else if (uuid.type == SDP_UUID32) {
    pattern = {SDP_UUID32};
    put16(pattern, static_cast<uint16_t>(uuid.value.uuid32 >> 16));
    put16(pattern, static_cast<uint16_t>(uuid.value.uuid32));
  } else {
    pattern = {SDP_UUID128};
    pattern.insert(pattern.end(), uuid.value.uuid128.data, uuid.value.uuid128.data + 16);
  }
  std::vector<uint8_t> request = {kSearchAttributeRequest};
  put16(request, transaction);
  put16(request, 0);  // parameter length, below
  request.push_back(SDP_SEQ8);
  // One length byte is enough, as the longest pattern is 17 bytes.
  request.push_back(static_cast<uint8_t>(pattern.size()));
  request.insert(request.end(), pattern.begin(), pattern.end());
  put16(request, 0xffff);  // most attribute bytes per response
  // The range is a single 32-bit value with the first attribute id in the high half and the last
  // in the low half, here 0x0000 to 0xffff.
  request.insert(request.end(), {SDP_SEQ8, 5, SDP_UINT32, 0x00, 0x00, 0xff, 0xff});  // all attributes
  // Zero in the first request; later ones return the state bytes of the previous response so that
  // the phone carries on from there.
  request.push_back(static_cast<uint8_t>(continuationSize));
  request.insert(request.end(), continuation, continuation + continuationSize);
  // The length excludes the header. A first request for a 128-bit UUID has 19 + 2 + 7 + 1 = 29
  // parameter bytes, so these two bytes become 00 1d.
  const size_t parameters = request.size() - kPduHeaderSize;
  request[3] = static_cast<uint8_t>(parameters >> 8);
  request[4] = static_cast<uint8_t>(parameters);
  return request;
}

// The size of the data element at p (header included) when it lies within size bytes and
// every element inside it does too; 0 otherwise.
size_t checkedElementSize(const uint8_t* p, size_t size, int depth) {
  // The depth limit also bounds this function's own recursion, whatever nesting the phone sends.
  if (size < 1 || depth > kMaxDataDepth) return 0;
  // The top five bits give the type and the low three the size index. For 35 03 19 01 00 that is
  // type 6 with index 5: one length byte, three bytes of content holding a 16-bit UUID, and a
  // result of 5.
  const uint8_t type = p[0] >> 3;
  const uint8_t sizeIndex = p[0] & 7;
  static constexpr size_t kFixed[] = {1, 2, 4, 8, 16};
  size_t header = 1;
  size_t length = 0;
  switch (type) {
    // SIZE_MAX marks a size index that this type does not allow and is turned into 0 after the
    // switch.
    case 0: length = sizeIndex == 0 ? 0 : SIZE_MAX; break;                     // nil
    case 1: case 2: length = sizeIndex <= 4 ? kFixed[sizeIndex] : SIZE_MAX; break;  // integers
    case 3: length = sizeIndex == 1 || sizeIndex == 2 || sizeIndex == 4 ? kFixed[sizeIndex] : SIZE_MAX; break;
    case 5: length = sizeIndex == 0 ? 1 : SIZE_MAX; break;  // boolean
    case 4: case 6: case 7: case 8: {                       // text, sequence, alternative, URL
      if (sizeIndex < 5) return 0;
      // Index 5, 6 or 7 means that 1, 2 or 4 length bytes follow.
      const size_t lengthBytes = size_t{1} << (sizeIndex - 5);
      if (size < 1 + lengthBytes) return 0;
      for (size_t i = 0; i < lengthBytes; ++i) length = length << 8 | p[1 + i];
      header += lengthBytes;
      break;
    }
    default: return 0;
  }
  // Comparing with size - header, which cannot go below zero here, avoids the overflow that header
  // + length could have with a huge length.
  if (length == SIZE_MAX || length > size - header) return 0;
  if (type == 6 || type == 7) {
    for (size_t at = header; at < header + length;) {
      // A child is measured against what is left of its parent, not of the whole buffer, so it
      // cannot reach past the parent's end. Each accepted child is at least one byte long, so the
      // loop advances.
      size_t child = checkedElementSize(p + at, header + length - at, depth + 1);
      if (child == 0) return 0;
      at += child;
    }
  }
  return header + length;
}

// The header size of a sequence element (its length already checked).
size_t sequenceHeader(uint8_t dtd) { return dtd == SDP_SEQ8 ? 2 : dtd == SDP_SEQ16 ? 3 : dtd == SDP_SEQ32 ? 5 : 0; }

}  // namespace

bool sdpParseAttributeLists(const uint8_t* data, size_t size, sdp_list_t** records) {
  *records = nullptr;
  // The data must be exactly one element with nothing after it. Empty input needs its own test:
  // the element size would be 0 too, compare equal, and data[0] would be read.
  if (size == 0 || checkedElementSize(data, size, 0) != size) return false;
  const size_t outer = sequenceHeader(data[0]);
  if (outer == 0) return false;
  // Every record is checked before libbluetooth reads any of them.
  std::vector<std::pair<const uint8_t*, size_t>> found;
  for (size_t at = outer; at < size;) {
    const uint8_t* record = data + at;
    // This cannot be 0, since the check of the outer element has already covered its children. An
    // outer sequence without children, 35 00, skips the loop and gives success with no records.
    const size_t recordSize = checkedElementSize(record, size - at, 0);
    const size_t inner = sequenceHeader(record[0]);
    if (inner == 0) return false;
    size_t index = 0;
    for (size_t item = inner; item < recordSize; ++index) {
      // Items alternate between id and value, so those at even positions must be 16-bit attribute
      // ids.
      if (index % 2 == 0 && record[item] != SDP_UINT16) return false;
      item += checkedElementSize(record + item, recordSize - item, 1);
    }
    if (index % 2 != 0) return false;  // an attribute id without its value
    found.emplace_back(record, recordSize);
    at += recordSize;
  }
  for (const auto& [record, recordSize] : found) {
    int scanned = 0;
    // A record libbluetooth cannot parse is left out. The caller owns the list and must free it
    // together with its records.
    if (sdp_record_t* parsed = sdp_extract_pdu(record, static_cast<int>(recordSize), &scanned))
      *records = sdp_list_append(*records, parsed);
  }
  return true;
}

namespace {

// All attributes of the records that contain uuid; -1 with errno on failure.
int searchAllAttributes(sdp_session_t* session, uuid_t* uuid, sdp_list_t** records) {
  *records = nullptr;
  std::vector<uint8_t> lists;
  std::vector<uint8_t> response(kMaxPduSize);
  uint8_t continuation[kMaxContinuationState];
  size_t continuationSize = 0;
  for (int exchange = 0;; ++exchange) {
    if (exchange == kMaxExchanges) return errno = EPROTO, -1;
    // Each exchange gets a new id, and the response must echo it, so a late answer to an earlier
    // request is not taken for this one.
    const uint16_t transaction = session->tid++;
    std::vector<uint8_t> request = searchAttributeRequest(transaction, *uuid, continuation, continuationSize);
    if (send(session->sock, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return -1;
    pollfd ready{session->sock, POLLIN, 0};
    // The socket is non-blocking, so the wait happens here, for up to 20 seconds per exchange.
    int polled = poll(&ready, 1, kResponseTimeoutMs);
    if (polled <= 0) return errno = polled == 0 ? ETIMEDOUT : errno, -1;
    ssize_t n = recv(session->sock, response.data(), response.size(), 0);
    if (n < 0) return -1;
    // The phone closed the link; sdp_search_service reacts to ENOTCONN by dropping the cached
    // session.
    if (n == 0) return errno = ENOTCONN, -1;
    const uint8_t* pdu = response.data();
    const size_t size = static_cast<size_t>(n);
    // The size test comes first because the two reads after it need a complete header.
    if (size < kPduHeaderSize || read16(pdu + 1) != transaction || read16(pdu + 3) != size - kPduHeaderSize)
      return errno = EPROTO, -1;
    if (pdu[0] == kErrorResponse) return errno = EIO, -1;
    // The least a valid response carries is the two-byte count and the continuation length byte.
    if (pdu[0] != kSearchAttributeResponse || size < kPduHeaderSize + 3) return errno = EPROTO, -1;
    const size_t count = read16(pdu + kPduHeaderSize);
    // Index of the continuation length byte. With a count of 10 it is 17, so a final response is
    // exactly 18 bytes long.
    const size_t continuationAt = kPduHeaderSize + 2 + count;
    if (continuationAt >= size) return errno = EPROTO, -1;
    continuationSize = pdu[continuationAt];
    // The first test guards the copy into the 16-byte array below; the second refuses missing or
    // surplus bytes.
    if (continuationSize > kMaxContinuationState || continuationAt + 1 + continuationSize != size ||
        lists.size() + count > kMaxAttributeListsSize)
      return errno = EPROTO, -1;
    // Parts are joined unchecked because an element may be split across two responses; the
    // structure is checked once the list is complete.
    lists.insert(lists.end(), pdu + kPduHeaderSize + 2, pdu + continuationAt);
    std::memcpy(continuation, pdu + continuationAt + 1, continuationSize);
    if (continuationSize == 0) break;
  }
  if (!sdpParseAttributeLists(lists.data(), lists.size(), records)) return errno = EPROTO, -1;
  return 0;
}

bool isBrowseGroup(const sdp_record_t* record) {
  sdp_list_t* classes = nullptr;
  if (sdp_get_service_classes(record, &classes) < 0) return false;
  bool group = false;
  for (sdp_list_t* item = classes; item; item = item->next) {
    auto* uuid = static_cast<uuid_t*>(item->data);
    group = group || (uuid->type == SDP_UUID16 && uuid->value.uuid16 == BROWSE_GRP_DESC_SVCLASS_ID);
  }
  // libbluetooth hands out copies of the UUIDs, so both the list and its items are freed.
  sdp_list_free(classes, std::free);
  return group;
}

void walkRecords(sdp_session_t* session, sdp_list_t* records, SdpSearchContext* context, int browseDepth,
                 std::vector<std::string>* visitedGroups) {
  // The walk ends as soon as any record, at any depth, has given a channel.
  for (sdp_list_t* item = records; item && context->channel <= 0; item = item->next) {
    auto* record = static_cast<sdp_record_t*>(item->data);
    sdp_print_record(record);
    int index = sdpMatchServiceClass(record, context->uuidTexts, context->count);
    if (index >= 0) {
      int channel = sdpRfcommChannel(record);
      LOGD("get_service_attr uuid %s rfcomm %d", context->uuidTexts[index], channel);
      // The first match is kept until a record with a channel replaces it. If index 1 matches
      // without a channel and index 0 later matches with channel 7, the result is index 0 and
      // channel 7, both from one record.
      if (context->matchIndex < 0 || channel > 0) context->matchIndex = index;
      if (channel > 0) context->channel = channel;
      continue;
    }
    if (!isBrowseGroup(record) || browseDepth >= kMaxBrowseDepth) continue;
    const sdp_data_t* group = sdp_data_get(record, SDP_ATTR_GROUP_ID);
    if (!group || !isUuid(group->dtd)) continue;
    uuid_t groupUuid = group->val.uuid;
    std::string key = uuidText(&groupUuid);
    bool seen = false;
    for (const auto& visited : *visitedGroups) seen = seen || visited == key;
    if (seen) continue;
    // Noted before the search, and shared by all depths, so groups that list themselves or each
    // other are queried once.
    visitedGroups->push_back(key);
    sdp_list_t* members = nullptr;
    if (searchAllAttributes(session, &groupUuid, &members) < 0) {
      LOGD("Service Search failed: %s", std::strerror(errno));
      // A group that cannot be searched is skipped and its siblings are still visited.
      continue;
    }
    walkRecords(session, members, context, browseDepth + 1, visitedGroups);
    sdp_list_free(members, reinterpret_cast<sdp_free_func_t>(sdp_record_free));
  }
}

// The empty string is padded to the given width, so indent 2 prints four spaces.
void printIndented(int indent, const std::string& text) { LOGD("%*s%s", indent * 2, "", text.c_str()); }

}  // namespace

const SdpSocketOps& realSdpSocketOps() { return kRealSocketOps; }

// Null restores the real functions. The table is not copied, so it must outlive its use.
void setSdpSocketOpsForTesting(const SdpSocketOps* ops) { g_socketOps.store(ops ? ops : &kRealSocketOps); }

bool sdpParseUuid128(const char* text, uuid_t* uuid) {
  // Length, dashes and digits are checked first because sscanf alone would also take shorter
  // fields, signs and blanks.
  if (std::strlen(text) != kUuidTextLength) return false;
  for (size_t i = 0; i < kUuidTextLength; ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  uint32_t data0 = 0, data4 = 0;
  unsigned short data1 = 0, data2 = 0, data3 = 0, data5 = 0;
  // The last group of twelve digits is read as eight plus four. In
  // 00001101-0000-1000-8000-00805f9b34fb, data0 is 0x1101, data4 is 0x00805f9b and data5 is
  // 0x34fb.
  if (std::sscanf(text, "%08x-%04hx-%04hx-%04hx-%08x%04hx", &data0, &data1, &data2, &data3, &data4, &data5) != 6)
    return false;
  uint128_t value;
  auto put32 = [&](int at, uint32_t v) {
    // Written highest byte first, the order SDP uses, regardless of the machine's byte order.
    for (int i = 0; i < 4; ++i) value.data[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  };
  auto put16 = [&](int at, uint16_t v) {
    value.data[at] = static_cast<uint8_t>(v >> 8);
    value.data[at + 1] = static_cast<uint8_t>(v);
  };
  put32(0, data0);
  put16(4, data1);
  put16(6, data2);
  put16(8, data3);
  put32(10, data4);
  put16(14, data5);
  sdp_uuid128_create(uuid, &value);
  return true;
}

// Gives an index into uuidTexts, or -1. The record's class order decides when several texts match,
// and letter case is ignored.
int sdpMatchServiceClass(const sdp_record_t* record, const char* const* uuidTexts, int count) {
  sdp_list_t* classes = nullptr;
  if (sdp_get_service_classes(record, &classes) < 0) return -1;
  int found = -1;
  for (sdp_list_t* item = classes; item && found < 0; item = item->next) {
    std::string text = uuidText(static_cast<uuid_t*>(item->data));
    for (int i = 0; i < count && found < 0; ++i)
      if (strcasecmp(text.c_str(), uuidTexts[i]) == 0) found = i;
  }
  sdp_list_free(classes, std::free);
  return found;
}

// Zero means that the record has no RFCOMM channel.
int sdpRfcommChannel(const sdp_record_t* record) {
  const sdp_data_t* protocols = sdp_data_get(record, SDP_ATTR_PROTO_DESC_LIST);
  if (!protocols) return 0;
  int protocol = 0;
  int channel = 0;
  walkProtocols(protocols, 0, &protocol, &channel);
  return channel;
}

// Returns 0 when a search was completed, even without a match; -1 when the address is bad or no
// connection was made; -2 when the connect is pending or the search failed. A context that already
// has a channel returns at once.
int sdp_search_service(const char* address, SdpSearchContext* context) {
  if (context->channel > 0) return 0;
  bdaddr_t remote;
  if (!parseAddress(address, &remote)) return -1;
  bool connected = false;
  // Another address replaces the session. The same address with an unfinished connect keeps it and
  // goes on to connectSession.
  if (g_cache.address != address || !g_cache.session) {
    if (g_cache.session) closeSession(g_cache.session, "Closing old SDP session ptr %p");
    g_cache.session = sdp_create(-1, SDP_WAIT_ON_CLOSE | SDP_NON_BLOCKING);
    g_cache.state = kConnecting;
    g_cache.address = address;
    if (!g_cache.session) return -1;
    LOGV("Caching new SDP session %p", static_cast<void*>(g_cache.session));
  } else if (g_cache.state == kConnected) {
    LOGV("Reusing SDP session ptr %p", static_cast<void*>(g_cache.session));
    connected = true;
  }
  if (!connected) {
    ConnectOutcome outcome = connectSession(address, remote);
    if (outcome == ConnectOutcome::kFailed) return -1;
    if (outcome == ConnectOutcome::kPending) return -2;
  }
  sdp_list_t* records = nullptr;
  if (searchAllAttributes(g_cache.session, &context->uuid, &records) < 0) {
    int error = errno;
    LOGD("Service Search failed: %s", std::strerror(error));
    // These errors mean that the link is gone or the exchange is out of step, so the next search
    // starts on a new session. Others, such as a timeout, keep the connection.
    if (error == EPROTO || error == ENOTCONN) forgetCachedSession();
    return -2;
  }
  std::vector<std::string> visitedGroups;
  walkRecords(g_cache.session, records, context, 0, &visitedGroups);
  // The context holds just an index and a channel number, so nothing in it points into the freed
  // records.
  sdp_list_free(records, reinterpret_cast<sdp_free_func_t>(sdp_record_free));
  return 0;
}

// Returns -1 for a bad address, -2 when no connection could be made and 0 otherwise. The outputs
// are written only on a find, so callers must check them even after 0.
int sdp_search_uuids(const char* address, const char* const* uuids, int count, std::string* foundUuid,
                     int* channel) {
  bdaddr_t remote;
  if (!parseAddress(address, &remote)) return -1;
  SdpSearchContext context;
  context.uuidTexts = uuids;
  context.count = count;
  for (int i = 0; i < count; ++i) {
    if (!sdpParseUuid128(uuids[i], &context.uuid)) {
      LOGW("SDP search skips UUID text %s", uuids[i]);
      continue;
    }
    // Note the change of code: -1 from the inner search leaves here as -2. An inner -2 is not an
    // error at this level, and the loop goes on with the next UUID.
    if (sdp_search_service(address, &context) == -1) return -2;
    // The match may be another entry than uuids[i], since every record is compared with all the
    // texts.
    if (context.matchIndex >= 0 && context.channel > 0) {
      *foundUuid = uuids[context.matchIndex];
      *channel = context.channel;
      return 0;
    }
  }
  return 0;
}

void sdp_close_cached_session() {
  if (g_cache.session) closeSession(g_cache.session, "Closing SDP session ptr %p");
  g_cache.session = nullptr;
  g_cache.state = kConnecting;
  g_cache.address.clear();
}

void sdp_print_data(const sdp_data_t* data, int indent) {
  for (; data; data = data->next) {
    char text[64] = {};
    switch (data->dtd) {
      case SDP_DATA_NIL: printIndented(indent, "NIL"); break;
      case SDP_BOOL:
      case SDP_UINT8: std::snprintf(text, sizeof text, "Integer : 0x%x", data->val.uint8); printIndented(indent, text); break;
      case SDP_UINT16: std::snprintf(text, sizeof text, "Integer : 0x%x", data->val.uint16); printIndented(indent, text); break;
      case SDP_UINT32: std::snprintf(text, sizeof text, "Integer : 0x%x", data->val.uint32); printIndented(indent, text); break;
      case SDP_UINT64: std::snprintf(text, sizeof text, "Integer : 0x%jx", static_cast<uintmax_t>(data->val.uint64)); printIndented(indent, text); break;
      case SDP_INT8: std::snprintf(text, sizeof text, "Integer : %d", data->val.int8); printIndented(indent, text); break;
      case SDP_INT16: std::snprintf(text, sizeof text, "Integer : %d", data->val.int16); printIndented(indent, text); break;
      case SDP_INT32: std::snprintf(text, sizeof text, "Integer : %d", data->val.int32); printIndented(indent, text); break;
      case SDP_INT64: std::snprintf(text, sizeof text, "Integer : %jd", static_cast<intmax_t>(data->val.int64)); printIndented(indent, text); break;
      case SDP_UINT128:
      case SDP_INT128: printIndented(indent, "Integer : 128-bit"); break;
      case SDP_UUID16:
      case SDP_UUID32:
      case SDP_UUID128: {
        char name[64] = {};
        sdp_svclass_uuid2strn(&data->val.uuid, name, sizeof name);
        printIndented(indent, "UUID : \"" + printable(name, sizeof name) + "\" (" + uuidText(&data->val.uuid) + ")");
        break;
      }
      case SDP_TEXT_STR8:
      case SDP_TEXT_STR16:
      case SDP_TEXT_STR32:
        printIndented(indent, "Data : \"" + printable(data->val.str, data->unitSize) + "\"");
        break;
      case SDP_URL_STR8:
      case SDP_URL_STR16:
      case SDP_URL_STR32:
        printIndented(indent, "URL : " + printable(data->val.str, data->unitSize));
        break;
      case SDP_SEQ8:
      case SDP_SEQ16:
      case SDP_SEQ32:
      case SDP_ALT8:
      case SDP_ALT16:
      case SDP_ALT32:
        // The alternative type codes are numerically above the sequence ones, so one comparison
        // tells them apart.
        printIndented(indent, data->dtd >= SDP_ALT8 ? "Alternate" : "Sequence");
        // Deeper levels are left out of the log, which bounds the recursion.
        if (indent < kMaxDataDepth) sdp_print_data(data->val.dataseq, indent + 1);
        break;
      default:
        std::snprintf(text, sizeof text, "Unknown type 0x%02x", data->dtd);
        printIndented(indent, text);
    }
  }
}

void sdp_print_record(const sdp_record_t* record) {
  // Skips the whole walk when its output would be discarded.
  if (!logEnabled(LOG_DEBUG)) return;
  LOGD("Service RecHandle: 0x%x", record->handle);
  struct Section {
    uint16_t attribute;
    const char* title;
  };
  static constexpr Section kSections[] = {{SDP_ATTR_SVCLASS_ID_LIST, "Service Class ID List:"},
                                          {SDP_ATTR_PROTO_DESC_LIST, "Protocol Descriptor List:"},
                                          {SDP_ATTR_LANG_BASE_ATTR_ID_LIST, "Language Base Attr List:"},
                                          {SDP_ATTR_PFILE_DESC_LIST, "Profile Descriptor List:"}};
  for (const auto& section : kSections) {
    const sdp_data_t* data = sdp_data_get(record, section.attribute);
    if (!data) continue;
    LOGD("%s", section.title);
    sdp_print_data(data, 1);
  }
  for (sdp_list_t* item = record->attrlist; item; item = item->next) {
    auto* data = static_cast<sdp_data_t*>(item->data);
    bool shown = false;
    // Attributes printed under a title above, and the handle from the first line, are not
    // repeated.
    for (const auto& section : kSections) shown = shown || section.attribute == data->attrId;
    if (shown || data->attrId == SDP_ATTR_RECORD_HANDLE) continue;
    LOGD("Attribute Identifier : 0x%x", data->attrId);
    // Only the element itself: its siblings in the attribute list are listed in turn.
    sdp_data_t single = *data;
    // The copy is shallow: its children still belong to the record and must not be freed here.
    single.next = nullptr;
    sdp_print_data(&single, 1);
  }
}

}  // namespace velmora::quillwren
