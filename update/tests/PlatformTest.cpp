// The Windows build's platform layer and C runtime, run under wine: 64-bit sizes and seeks past
// 4 GiB, mingw's C99 formats, and the shared routines as the Linux build has them.
#include <windows.h>
#include <winioctl.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "update/Platform.h"
#include "update/UpdateTool.h"

namespace {

int failures = 0;

// Counts a failure and goes on, so that one run shows every failed check; main turns the count
// into the exit status.
void expect(bool ok, const char* what) {
  if (!ok) {
    std::printf("FAILED: %s\n", what);
    ++failures;
  }
}

// A sparse file of 5 GiB with one marked byte past 4 GiB.
void check_large_file() {
  const char* path = "platform-test-5g.bin";
  HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  expect(file != INVALID_HANDLE_VALUE, "create the large file");
  DWORD ignored = 0;
  // Marked sparse before any write, so the gap of 4 GiB need not take up disk space.
  DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
  LARGE_INTEGER at;
  // This is 4 GiB + 16. An offset cut to 32 bits would land on byte 16, inside the gap, and the
  // later read would not find the Q.
  at.QuadPart = 0x100000010ll;
  SetFilePointerEx(file, at, nullptr, FILE_BEGIN);
  DWORD written = 0;
  WriteFile(file, "Q", 1, &written, nullptr);
  // SetEndOfFile puts the end at the file pointer, so the pointer moves to 5 GiB first. Cut to 32
  // bits, that size would read as 1 GiB.
  at.QuadPart = 0x140000000ll;
  SetFilePointerEx(file, at, nullptr, FILE_BEGIN);
  expect(SetEndOfFile(file) != 0, "size the large file");
  // The handle was opened with share mode 0, so fopen could not open the file while it is held.
  CloseHandle(file);

  std::FILE* stream = std::fopen(path, "rb");
  expect(stream != nullptr, "open the large file");
  if (stream != nullptr) {
    uint64_t size = 0;
    expect(update::platform::file_size(stream, size) && size == 0x140000000ull, "64-bit size of 5 GiB");
    expect(update::platform::seek(stream, 0x100000010ull), "64-bit seek");
    expect(std::fgetc(stream) == 'Q', "byte past 4 GiB");
    std::fclose(stream);
  }
  DeleteFileA(path);
}

void check_formats() {
  char text[128];
  std::snprintf(text, sizeof text, "%lli %llX %zu %llx", -5ll, 0x140000000ull, static_cast<std::size_t>(7), 0xa00000ull);
  expect(std::strcmp(text, "-5 140000000 7 a00000") == 0, "C99 formats");
}

void check_shared_routines() {
  const char* end = nullptr;
  expect(update::parse_number("0x1F", &end, 0) == 31 && *end == '\0', "parse 0x1F");
  expect(update::parse_number("017", nullptr, 0) == 15, "parse 017");
  // With no hex digit after the x, only the 0 counts as a number and the end stays on the x.
  expect(update::parse_number("0xg", &end, 0) == 0 && std::strcmp(end, "xg") == 0, "parse 0xg");
  expect(update::parse_number("0x140000000", nullptr, 0) == 0x140000000ull, "parse past 32 bits");
  expect(update::to_lower_copy("0X1F") == "0x1f", "lower copy");
}

}  // namespace

int main() {
  check_large_file();
  check_formats();
  check_shared_routines();
  std::printf("%s\n", failures == 0 ? "platform checks passed" : "platform checks failed");
  return failures == 0 ? 0 : 1;
}
