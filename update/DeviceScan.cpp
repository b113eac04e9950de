// Finding the attached devices of one class and opening one of them by its scan position.
#include <cstring>
#include <vector>

#include "update/UpdateTool.h"

namespace update {
namespace {

constexpr int kSite = 2000;  // failure sites of this file: kSite + line

}  // namespace

// A non-null ms_number_out does two jobs: it selects the mass storage class and receives the
// number. With kNoDevice the call only scans, and lists if asked, so handle_out may then be null.
// *status stays -1 on every early return and becomes 0 once the scan and any device selection are
// done.
int open_device(TsmHandle* handle_out, bool list, int number, int* status, char* ms_number_out) {
  *status = -1;
  const bool mass_storage = ms_number_out != nullptr;
  const char* class_name = mass_storage ? TSM_CLASS_MASS_STORAGE : TSM_CLASS_BURNING;

  std::vector<char> table(TSM_SCAN_SLOTS * TSM_SCAN_SLOT_SIZE, '\0');
  char* slots[TSM_SCAN_SLOTS];
  // The slots point into table, which must therefore keep its size for as long as they are used.
  for (int i = 0; i < TSM_SCAN_SLOTS; ++i) slots[i] = table.data() + i * TSM_SCAN_SLOT_SIZE;
  int count = TsmScanUsbX3Devices(class_name, slots);
  // Paths are the DLL's text: never trust their termination.
  for (char* slot : slots) slot[TSM_SCAN_SLOT_SIZE - 1] = '\0';
  if (count <= 0) {
    log_info("No [%s] device after scan\n", class_name);
    return -(kSite + __LINE__);
  }
  // The scan can report more devices than there are slots, so the count is cut before it bounds
  // any index.
  if (count > TSM_SCAN_SLOTS) {
    log_info("%d [%s] devices found, only the first %d are used\n", count, class_name, TSM_SCAN_SLOTS);
    count = TSM_SCAN_SLOTS;
  }

  if (number != kNoDevice) {
    // Positions start at 0: with two devices, 0 and 1 are accepted and 2 is refused.
    if (number < 0 || number + 1 > count) {
      return fail(kSite + __LINE__, "dev_no(%d) too only, only [%d] (%s)devices Connected\n", number, count,
                  class_name);
    }
    const char* path = slots[number];
    if (mass_storage) {
      print("%d.%s ==> ", number, path);
      std::memset(ms_number_out, 0, TSM_MS_NUMBER_SIZE);
      TsmGetMsNumber(path, 1, ms_number_out);
      ms_number_out[TSM_MS_NUMBER_SIZE - 1] = '\0';
    } else if (handle_out == nullptr) {
      return fail(kSite + __LINE__, "handle for (%s) NULL is invalid\n", class_name);
    } else {
      *handle_out = TsmGetDeviceHandle(class_name, path);
    }
  }
  *status = 0;

  if (list) {
    print("\t-------%sdevices list -------\n", mass_storage ? "Mass Storage " : "Kelvor ");
    for (int i = 0; i < count; ++i) print("Brimvale[%02d].%s\n", i, slots[i]);
  }
  return 0;
}

// ms_number only selects the mass storage class here; with kNoDevice nothing is written to it.
// Other arguments scan nothing, and the result is 0 in every case.
int run_scan(int argc, char** argv) {
  int status = -1;
  char ms_number[TSM_MS_NUMBER_SIZE];
  if (argc == 2 || (argc == 3 && std::strcmp(argv[2], "kelvor") == 0)) {
    open_device(nullptr, true, kNoDevice, &status, nullptr);
  } else if (argc == 3 && std::strcmp(argv[2], "msdev") == 0) {
    if (open_device(nullptr, true, kNoDevice, &status, ms_number) != 0) print("can not find device\n");
  }
  return 0;
}

}  // namespace update
