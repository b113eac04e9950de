/*
 * Sends requests to a local Bluetooth adapter through libbluetooth and raw HCI sockets, each
 * request opening its own descriptor and closing it before it returns. The real functions fill one
 * constant table, and an atomic pointer says which table is in use. The hcitool wrappers load that
 * pointer on each call, so a replaced table takes effect at the next call, and they hand the
 * table's result code back unchanged.
 */
#include "phone-bt/BluetoothHci.h"

#include <bluetooth/hci.h>
#include <bluetooth/hci_lib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/Log.h"

namespace velmora::quillwren {
namespace {
constexpr int kHciTimeoutMs = 1000;
constexpr int kFirstAdapter = 0;
constexpr int kAclLink = 1;
// 248 name bytes plus the terminating NUL.
constexpr size_t kLocalNameBufferSize = 249;

// Before the request itself, -1 means a malformed address, -2 no usable adapter and -3 a failed
// open. These early returns leave name untouched, so the caller has to initialise it.
int realReadRemoteName(const char* address, char* name, size_t size) {
  bdaddr_t bdaddr;
  if (str2ba(address, &bdaddr) < 0) return -1;
  int adapter = hci_get_route(&bdaddr);
  if (adapter < 0) {
    LOGE("Device is not available");
    return -2;
  }
  int dd = hci_open_dev(adapter);
  if (dd < 0) {
    LOGE("HCI device open failed");
    return -3;
  }
  int result = hci_read_remote_name(dd, &bdaddr, static_cast<int>(size), name, kHciTimeoutMs);
  hci_close_dev(dd);
  // The last byte is always made a NUL, which may cut a name that fills the buffer. With size 0
  // the index would wrap, hence the test.
  if (size > 0) name[size - 1] = '\0';
  return result;
}

// Failure is INT_MIN, outside the int8_t range of -128 to 127, because a negative number such as
// -60 is a normal reading.
int realReadRssi(const char* mac) {
  bdaddr_t bdaddr;
  if (str2ba(mac, &bdaddr) < 0) return INT_MIN;
  int dd = hci_open_dev(kFirstAdapter);
  if (dd < 0) {
    LOGE("HCI device open failed");
    return INT_MIN;
  }
  int rssiValue = INT_MIN;
  // hci_conn_info_req ends in an array without storage of its own, so the block adds room for the
  // one hci_conn_info the ioctl fills in.
  auto* request = static_cast<hci_conn_info_req*>(std::calloc(1, sizeof(hci_conn_info_req) + sizeof(hci_conn_info)));
  if (!request) {
    LOGE("Can't allocate memory");
  } else {
    bacpy(&request->bdaddr, &bdaddr);
    request->type = kAclLink;
    int8_t rssi = 0;
    // The kernel first turns the address into a connection handle, then the controller is asked
    // for the RSSI of that handle. Without an ACL connection to the address the first step fails.
    if (ioctl(dd, HCIGETCONNINFO, request) < 0) {
      LOGE("Get connection info failed");
    } else if (hci_read_rssi(dd, htobs(request->conn_info->handle), &rssi, kHciTimeoutMs) < 0) {
      LOGE("Read RSSI failed");
    } else {
      rssiValue = rssi;
    }
    std::free(request);
  }
  hci_close_dev(dd);
  return rssiValue;
}

int openRawHciSocket() {
  int sk = socket(AF_BLUETOOTH, SOCK_RAW | SOCK_CLOEXEC, BTPROTO_HCI);
  if (sk < 0) LOGE("cannot open BT HCI socket: %d", errno);
  return sk;
}

int realSetScan(bool enable) {
  int sk = openRawHciSocket();
  if (sk < 0) return -1;
  hci_dev_req request{};
  request.dev_id = kFirstAdapter;
  // Inquiry scan lets other devices find the adapter, page scan lets them connect to it.
  request.dev_opt = enable ? (SCAN_INQUIRY | SCAN_PAGE) : SCAN_DISABLED;
  int result = 0;
  if (ioctl(sk, HCISETSCAN, reinterpret_cast<unsigned long>(&request)) < 0) {
    LOGE("ioctl failed: %d", errno);
    result = -2;
  }
  close(sk);
  return result;
}

// The address is written on success only.
int realGetLocalAddress(bdaddr_t* address) {
  int sk = openRawHciSocket();
  if (sk < 0) return -1;
  hci_dev_info info{};
  info.dev_id = kFirstAdapter;
  int result = 0;
  if (ioctl(sk, HCIGETDEVINFO, reinterpret_cast<void*>(&info)) < 0) {
    LOGE("ioctl failed: %d", errno);
    result = -2;
  } else {
    bacpy(address, &info.bdaddr);
  }
  close(sk);
  return result;
}

int realReadLocalName(char* name, size_t size) {
  int dd = hci_open_dev(kFirstAdapter);
  if (dd < 0) {
    LOGE("HCI device open failed");
    return -1;
  }
  int result = hci_read_local_name(dd, static_cast<int>(size), name, kHciTimeoutMs);
  if (result < 0) LOGE("HCI read local name failed: %d", errno);
  hci_close_dev(dd);
  if (size > 0) name[size - 1] = '\0';
  return result;
}

constexpr HciOps kRealHciOps{realReadRemoteName, realReadRssi, realSetScan, realGetLocalAddress, realReadLocalName};
std::atomic<const HciOps*> g_hciOps{&kRealHciOps};

const HciOps& ops() { return *g_hciOps.load(); }
}  // namespace

const HciOps& realHciOps() { return kRealHciOps; }

// Only the pointer is kept, so the table must outlive every call made through it.
void setHciOpsForTesting(const HciOps* table) { g_hciOps.store(table ? table : &kRealHciOps); }

int hcitool_read_remote_name(const char* address, char (&name)[kRemoteNameSize]) {
  // Emptied first, so that a failed request yields an empty string instead of uninitialised bytes.
  name[0] = '\0';
  int result = ops().readRemoteName(address, name, sizeof name);
  name[sizeof name - 1] = '\0';
  LOGD("HCI read remote name %s = %s (ret %d)", address, name, result);
  return result;
}

int hcitool_read_rssi(const char* mac) { return ops().readRssi(mac); }

int hcitool_set_scan(bool enable) { return ops().setScan(enable); }

int hcitool_get_local_address(bdaddr_t* address) { return ops().getLocalAddress(address); }

// On failure *name keeps its old value.
int hcitool_read_local_name(std::string* name) {
  char buffer[kLocalNameBufferSize] = {};
  int result = ops().readLocalName(buffer, sizeof buffer);
  if (result < 0) return result;
  std::string text(buffer, strnlen(buffer, sizeof buffer));
  // A table that fills all 249 bytes without a NUL gives a text of 249, cut to 248 here.
  if (text.size() > kLocalNameMaxLength) text.resize(kLocalNameMaxLength);
  // "A\tB" becomes "A.B"; bytes from 0x80 up stay, so UTF-8 letters survive.
  for (char& c : text) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte >= 0x01 && byte <= 0x1F) || byte == 0x7F) c = '.';
  }
  *name = std::move(text);
  return result;
}

}  // namespace velmora::quillwren
