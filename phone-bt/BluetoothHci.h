#pragma once
// HCI requests to the first adapter (hci0): a remote name, the RSSI of a connection, the scan
// mode and the local adapter's address and name.
//
// The five raw requests sit behind one table so that tests can stand in for the radio; the
// hcitool_* functions below always go through the current table and add the parts that are
// ours (default results, clean-up of the local name).

#include <bluetooth/bluetooth.h>

#include <cstddef>
#include <string>

namespace velmora::quillwren {

struct HciOps {
  // Name of the remote device into name (size bytes, NUL-terminated); 0 or a negative code.
  int (*readRemoteName)(const char* address, char* name, size_t size);
  // RSSI in dBm of the ACL connection to mac, or INT_MIN.
  int (*readRssi)(const char* mac);
  // Inquiry and page scan on (true) or off; 0, -1 (no HCI socket) or -2 (ioctl failed).
  int (*setScan)(bool enable);
  // The adapter's address; 0 or negative.
  int (*getLocalAddress)(bdaddr_t* address);
  // The adapter's name as the controller reports it (NUL-terminated); 0 or negative.
  int (*readLocalName)(char* name, size_t size);
};

// The table that talks to the kernel (libbluetooth and raw HCI sockets).
const HciOps& realHciOps();
// Replaces the table for the whole process; nullptr restores the real one. Tests only.
void setHciOpsForTesting(const HciOps* ops);

constexpr size_t kRemoteNameSize = 100;
constexpr size_t kLocalNameMaxLength = 248;

int hcitool_read_remote_name(const char* address, char (&name)[kRemoteNameSize]);
int hcitool_read_rssi(const char* mac);
int hcitool_set_scan(bool enable);
int hcitool_get_local_address(bdaddr_t* address);
// The local name with control bytes (0x01-0x1F, 0x7F) shown as '.', at most 248 characters.
int hcitool_read_local_name(std::string* name);

}  // namespace velmora::quillwren
