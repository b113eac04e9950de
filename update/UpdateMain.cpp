// The dispatcher: device selector, command table and the closing of what a command left open.
#include <cstdio>
#include <cstring>

#include "update/UpdateTool.h"

namespace update {
namespace {

constexpr int kSite = 4000;  // failure sites of this file: kSite + line
constexpr int kMaxDeviceNumber = 16;
constexpr std::size_t kMaxDeviceWordLength = 5;  // "dev16"

using Handler = int (*)(Invocation&);

// How main treats a command's result.
enum class Status {
  Handler,     // the exit status is the handler's result
  AtOnce,      // the handler's result, returned at once (run, rreg close their handle themselves)
};

struct Command {
  const char* name;
  Handler handler;  // null: handled before the table (help, scan)
  Status status;
};

// In the order of the table the dispatcher searches; exact, case-sensitive names.
constexpr Command kCommands[] = {
    {"help", nullptr, Status::Handler},
    {"scan", nullptr, Status::Handler},
    {"run", cmd_run_rreg, Status::AtOnce},
    {"rreg", cmd_run_rreg, Status::AtOnce},
    {"password", cmd_password, Status::Handler},
    {"chipinfo", cmd_chipinfo, Status::Handler},
    {"chipid", cmd_chipid, Status::Handler},
    {"write", cmd_memory, Status::Handler},
    {"read", cmd_memory, Status::Handler},
    {"wreg", cmd_memory, Status::Handler},
    {"dump", cmd_memory, Status::Handler},
    {"boot", cmd_memory, Status::Handler},
    {"cwr", cmd_memory, Status::Handler},
    {"write2", cmd_memory, Status::Handler},
    {"msdev", cmd_mass_storage, Status::Handler},
    {"msget", cmd_mass_storage, Status::Handler},
    {"msset", cmd_mass_storage, Status::Handler},
    {"identify", cmd_identify, Status::Handler},
    {"reset", cmd_reset, Status::Handler},
    {"tplcmd", cmd_tplcmd, Status::Handler},
    {"burn", cmd_burn, Status::Handler},
    {"tplstat", cmd_tplstat, Status::Handler},
    {"skscan", cmd_serial_number, Status::Handler},
    {"skgsn", cmd_serial_number, Status::Handler},
    {"skssn", cmd_serial_number, Status::Handler},
    {"mwrite", cmd_mwrite, Status::Handler},
    {"partition", cmd_partition, Status::Handler},
    {"bulkcmd", cmd_bulkcmd, Status::Handler},
    {"down", cmd_down, Status::Handler},
    {"mread", cmd_mread, Status::Handler},
    {"bl2_test", cmd_bl2, Status::Handler},
    {"bl2_boot", cmd_bl2, Status::Handler},
};

const Command* find_command(const char* word) {
  for (const Command& command : kCommands) {
    if (std::strcmp(command.name, word) == 0) return &command;
  }
  return nullptr;
}

// Step 5 of main: what the word after the command selects. Returns false when the run must end.
struct Selection {
  int device = 0;
  int first_argument = 2;
};

bool select_device(int argc, char** argv, UsbTransferBlock& block, Selection& selection) {
  if (argc <= 2) return true;
  const char* word = argv[2];
  if (std::strncmp(word, "dev", 3) == 0) {
    // A negative number would index the scan table from below: refused like a malformed word.
    if (std::strlen(word) > kMaxDeviceWordLength || word[3] == '-' || word[3] == '+') {
      log_error(kSite + __LINE__, "devPara(%s) err\n", word);
      return false;
    }
    int number = 0;
    for (const char* digit = word + 3; *digit >= '0' && *digit <= '9'; ++digit) number = number * 10 + (*digit - '0');
    if (number > kMaxDeviceNumber) {
      log_error(kSite + __LINE__, "dev_no(%d) too large\n", number);
      return false;
    }
    selection.device = number;
    selection.first_argument = 3;
  } else if (std::strncmp(word, "path-", 5) == 0) {
    const char* path = word + 5;
    log_info("devPath is [%s]\n", path);
    block.handle = TsmGetDeviceHandle(TSM_CLASS_BURNING, path);
    selection.device = kNoDevice;
    selection.first_argument = 3;
  }
  return true;
}

// Where only the status's low byte is seen (a POSIX shell, wine's exit code), a failure value
// that is a multiple of 256 (the site -6144, say) would read as success: it keeps a low bit.
int visible_status(int result) { return result != 0 && (result & 0xFF) == 0 ? result | 1 : result; }

}  // namespace

int update_main(int argc, char** argv) {
  tsm_init();
  int result = kDefaultFailure;
  uint32_t returned_length = 0;
  UsbTransferBlock block{};
  block.returned_length = &returned_length;

  if (argc < 2 || std::strcmp(argv[1], "help") == 0) {
    print_usage();
    return 0;
  }
  if (std::strcmp(argv[1], "scan") == 0) return run_scan(argc, argv);

  Selection selection;
  if (select_device(argc, argv, block, selection)) {
    int status = -1;
    bool opened = block.handle != nullptr;
    if (!opened && open_device(&block.handle, false, selection.device, &status, nullptr) != 0) {
      log_error(kSite + __LINE__, "can not find device\n");
    } else if (block.handle == nullptr) {
      log_error(kSite + __LINE__, "can not open dev[%d] device, maybe it not exist!\n", selection.device);
    } else {
      const Command* command = find_command(argv[1]);
      if (command == nullptr) {
        print_usage();
      } else if (command->handler != nullptr) {
        Invocation call{block, argc, argv, argc - selection.first_argument, argv + selection.first_argument};
        result = command->handler(call);
        if (command->status == Status::AtOnce) return visible_status(result);
      }
    }
  }

  close_device(block);
  tsm_uninit();
  return visible_status(result);
}

}  // namespace update
