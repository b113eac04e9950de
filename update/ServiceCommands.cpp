// Bootloader text commands, and the service commands around them: reset, the fixed burn call,
// the boot-stage test calls, the mass-storage update state and the serial-number tools.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "update/Platform.h"
#include "update/UpdateTool.h"

namespace update {
namespace {

constexpr int kSite = 7000;  // failure sites of this file: kSite + line
constexpr int kTplTries = 5;
constexpr int kEfuseTries = 50;
constexpr uint32_t kEfuseWaitMs = 100;
constexpr uint32_t kTestCallTimeoutMs = 5000;
constexpr unsigned char kStageBurning = 16;
// The serial-number tools hold 8 device paths of 256 bytes. The scan may also fill 16 slots of
// 128 bytes: 16 slots of 256 bytes take either layout, and the tools use the first 8.
constexpr int kSerialPaths = 8;
constexpr int kSerialTableSlots = 16;
constexpr std::size_t kSerialPathSize = 256;
constexpr std::size_t kUpdateStateSize = 128;
constexpr const char kEfuseVersion[] = "efuse write version";
constexpr const char kEfuseRead[] = "efuse read usid";
constexpr const char kEfuseWritePrefix[] = "efuse write usid ";

// Text commands take the last word of the command line; without one there is nothing to send.
const char* last_word(Invocation& call) { return call.argc >= 3 ? call.argv[call.argc - 1] : nullptr; }

int usage_failure(int site) {
  print_usage();
  return -site;
}

// One handle of the serial-number tools' own, closed on every way out.
struct OwnHandle {
  uint32_t returned = 0;
  UsbTransferBlock block{};
  explicit OwnHandle(const char* path) {
    block.handle = TsmGetDeviceHandle(TSM_CLASS_BURNING, path);
    block.returned_length = &returned;
  }
  ~OwnHandle() { close_device(block); }
  OwnHandle(const OwnHandle&) = delete;
  OwnHandle& operator=(const OwnHandle&) = delete;
};

// The device must be in the bootloader's burning mode: a chip in its ROM has no e-fuse commands.
bool in_burning_mode(UsbTransferBlock& block) {
  unsigned char identity[kIdentityMax] = {};
  return identify(block, 4, identity) == 0 && identity[3] == kStageBurning;
}

// Sends "efuse write version" (its answer does not matter), then the command; the reply is
// parsed into status and value. -1 when the device cannot be used, else 0.
int efuse_command(const char* path, const std::string& command, std::string& status, std::string& value,
                  bool print_reply) {
  OwnHandle device(path);
  if (device.block.handle == nullptr || !in_burning_mode(device.block)) return -1;
  char reply[TSM_REPLY_SIZE + 1] = {};
  tpl_command(device.block, kEfuseVersion, kEfuseTries, kEfuseWaitMs, reply);
  std::memset(reply, 0, sizeof reply);
  const int result = tpl_command(device.block, command, kEfuseTries, kEfuseWaitMs, reply);
  if (print_reply) print("%s \n", reply);
  if (result < 0) return -1;
  if (!parse_usid_reply(reply, TSM_REPLY_SIZE, status, value)) {
    status.clear();
    value.clear();
  }
  return 0;
}

struct PathTable {
  std::vector<char> storage = std::vector<char>(kSerialTableSlots * kSerialPathSize, '\0');
  char* slots[kSerialTableSlots];
  PathTable() {
    for (int i = 0; i < kSerialTableSlots; ++i) slots[i] = storage.data() + i * kSerialPathSize;
  }
  const char* path(int number) const { return slots[number]; }
};

int scan_devices(PathTable& table) {
  std::fill(table.storage.begin(), table.storage.end(), '\0');
  const int count = TsmScanUsbX3Devices(TSM_CLASS_BURNING, table.slots);
  for (char* slot : table.slots) slot[kSerialPathSize - 1] = '\0';
  print("--%i \n", count);
  print("发现 %d 个设备\n", count);
  return count;
}

}  // namespace

int tpl_command(UsbTransferBlock& block, const std::string& text, int tries, uint32_t wait_ms,
                char (&reply)[TSM_REPLY_SIZE + 1]) {
  if (send_text_command(block, TextChannel::Tpl, text, kSite + __LINE__) != 0) return -1;
  for (int attempt = 0; attempt < tries; ++attempt) {
    std::memset(reply, 0, sizeof reply);
    const int result = block_transfer(block, TsmUsbReadStatus, reply, TSM_REPLY_SIZE);
    reply[TSM_REPLY_SIZE] = '\0';
    if (result == 0) {
      print("reply %s \n", reply);
      return 0;
    }
    if (wait_ms != 0) platform::sleep_ms(wait_ms);
  }
  return -1;
}

bool parse_usid_reply(const char* reply, std::size_t size, std::string& status, std::string& value) {
  const char* end = static_cast<const char*>(std::memchr(reply, '\0', size));
  const std::string_view text(reply, end != nullptr ? static_cast<std::size_t>(end - reply) : size);
  const std::size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  if (colon + 1 >= text.size() || text[colon + 1] != '(') return false;
  const std::size_t close = text.find(')', colon + 2);
  if (close == std::string_view::npos || close == colon + 2) return false;
  status.assign(text.substr(0, colon));
  value.assign(text.substr(colon + 2, close - colon - 2));
  return true;
}

int read_usid(const char* path, std::string& value) {
  std::string status, found;
  if (efuse_command(path, kEfuseRead, status, found, true) < 0) return -1;
  if (status != "success") return 0;
  value = found;
  return static_cast<int>(found.size()) + 1;
}

int write_usid(const char* path, const std::string& serial) {
  std::string status, value;
  if (efuse_command(path, kEfuseWritePrefix + serial, status, value, false) < 0) return -1;
  print("tmp1=%s,tmp2=%s \n", status.c_str(), value.c_str());
  if (status != "success") return 0;
  return static_cast<int>(value.size()) + 1;
}

int cmd_tplcmd(Invocation& call) {
  const char* text = last_word(call);
  if (text == nullptr) return usage_failure(kSite + __LINE__);
  char reply[TSM_REPLY_SIZE + 1] = {};
  if (tpl_command(call.block, text, kTplTries, 0, reply) != 0) {
    if (std::strlen(text) <= TSM_TEXT_MAX_LENGTH) print("ERR: TsmUsbTplCmd failed!\n");
    return -(kSite + __LINE__);
  }
  return 0;
}

int cmd_bulkcmd(Invocation& call) {
  const char* text = last_word(call);
  if (text == nullptr) return usage_failure(kSite + __LINE__);
  if (send_text_command(call.block, TextChannel::Bulk, text, kSite + __LINE__) != 0) {
    if (std::strlen(text) <= TSM_TEXT_MAX_LENGTH) print("ERR: TsmUsbBulkCmd failed!\n");
    return -(kSite + __LINE__);
  }
  return 0;
}

int cmd_tplstat(Invocation& call) {
  char reply[TSM_REPLY_SIZE + 1] = {};
  if (block_transfer(call.block, TsmUsbReadStatus, reply, TSM_REPLY_SIZE) != 0) {
    print("ERR: TsmUsbReadStatus failed!\n");
    return -(kSite + __LINE__);
  }
  print("reply %s \n", reply);
  return 0;
}

int cmd_reset(Invocation& call) {
  if (TsmResetDev(&call.block) != 0) return fail(kSite + __LINE__, "ERR: get info from device failed\n");
  log_info("reset succesful\n");
  return 0;
}

int cmd_burn(Invocation& call) {
  if (TsmUsbburn(call.block.handle, "d:/u-boot.bin", 0x49000000, "nand", 0x12345678, 0, 8192, 0) < 0) {
    print("ERR: get info from device failed\n");
    return -(kSite + __LINE__);
  }
  return 0;
}

int cmd_bl2(Invocation& call) {
  if (std::strcmp(call.argv[1], "bl2_boot") == 0)
    return Tsm_Libusb_bl2_boot(call.block.handle, kTestCallTimeoutMs, call.nargs, call.args);
  return Tsm_Libusb_bl2_test(call.block.handle, kTestCallTimeoutMs, call.nargs, call.args);
}

// msdev, msget, msset [dev<d>] [text]: a mass-storage device's number and update state.
int cmd_mass_storage(Invocation& call) {
  const bool set = std::strcmp(call.argv[1], "msset") == 0;
  const int base = set ? 3 : 2;  // words without a device word
  const char* text = set ? call.argv[call.argc - 1] : nullptr;
  int number = 0;
  const bool device_word = call.argc == base + 1;
  if (device_word) {
    if (!take_device_word(call.argv[2], 9, number)) return -(kSite + __LINE__);
  } else if (call.argc != base) {
    return usage_failure(kSite + __LINE__);
  }
  if (set && !device_word && std::strncmp(text, "dev", 3) == 0) {
    // A text that looks like a device word may be one typed without its text: ask first.
    print("if you want input cmd \"%s\" (Y/N): ", text);
    const int answer = std::getchar();
    if (answer != 'y' && answer != 'Y') return -(kSite + __LINE__);
  }
  char ms_number[TSM_MS_NUMBER_SIZE] = {};
  int status = -1;
  if (open_device(nullptr, false, number, &status, ms_number) != 0) {
    print("can not find device\n");
    return -(kSite + __LINE__);
  }
  print(" %s\n", ms_number);
  if (std::strcmp(call.argv[1], "msget") == 0) {
    char state[kUpdateStateSize + 1] = {};
    uint32_t value = 0;
    if (TsmGetUpdateComplete(ms_number, state, &value) != 0) {
      print("TsmGetUpdateComplete error\n");
      return -(kSite + __LINE__);
    }
    state[kUpdateStateSize] = '\0';
    print("TsmGetUpdateComplete = %s  %lu\n", state, static_cast<unsigned long>(value));
  } else if (set) {
    if (TsmSetFileCopyCompleteEx(ms_number, text, static_cast<int>(std::strlen(text))) != 0) {
      print("TsmSetFileCopyCompleteEx error--%s\n", text);
      return -(kSite + __LINE__);
    }
    print("TsmSetFileCopyCompleteEx success--%s\n", text);
  }
  return 0;
}

// skscan, skgsn, skssn [dev<d>] [serial number]: the e-fuse serial numbers of the attached devices.
int cmd_serial_number(Invocation& call) {
  const char* word = call.argv[1];
  const bool scan_only = std::strcmp(word, "skscan") == 0;
  const bool set = std::strcmp(word, "skssn") == 0;
  const int base = set ? 3 : 2;
  std::string serial;
  if (set && call.argc >= 3) {
    serial = call.argv[call.argc - 1];
    // The text command holds 65 characters: refused before the device hears anything.
    const std::string command = kEfuseWritePrefix + serial;
    if (command.size() > TSM_TEXT_MAX_LENGTH)
      return fail(kSite + __LINE__, "serial number of %zu characters too long, at most %zu\n", serial.size(),
                  TSM_TEXT_MAX_LENGTH - (sizeof kEfuseWritePrefix - 1));
  }
  // These tools open each device themselves: the dispatcher's handle goes first.
  close_device(call.block);
  print("tsm_scan_usbdev");
  PathTable table;
  int number = 0;
  if (call.argc == base + 1) {
    if (!take_device_word(call.argv[2], kSerialPaths - 1, number)) return -(kSite + __LINE__);
  } else if (call.argc != base && !scan_only) {
    return usage_failure(kSite + __LINE__);
  }
  scan_devices(table);
  if (scan_only) return 0;
  if (!set) {
    std::string value;
    const int found = read_usid(table.path(number), value);
    if (found >= 1) {
      print("此设备的SN :%s\n", value.c_str());
      return 0;
    }
    if (found == 0) {
      print("此设备没有写过SN \n");
      return -(kSite + __LINE__);
    }
  } else {
    const int written = write_usid(table.path(number), serial);
    if (written >= 1) {
      print("写此设备的SN成功\n");
      return 0;
    }
    if (written == 0) {
      print("写此设备的SN失败!!!\n");
      return -(kSite + __LINE__);
    }
  }
  print("没有此设备[设备号%d]\n", number);
  return -(kSite + __LINE__);
}

}  // namespace update
