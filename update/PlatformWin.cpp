/*
 * Implements the platform functions with Win32 and the 64-bit stream calls of the Microsoft
 * runtime, with a separate path for console text.
 */
#include "update/Platform.h"

#include <windows.h>
#include <mmsystem.h>

#include <vector>

namespace update::platform {

uint32_t now_ms() { return timeGetTime(); }

void sleep_ms(uint32_t ms) { Sleep(ms); }

bool close_handle(TsmHandle handle) { return CloseHandle(handle) != 0; }

bool file_size(std::FILE* file, uint64_t& size) {
  const __int64 here = _ftelli64(file);
  if (here < 0 || _fseeki64(file, 0, SEEK_END) != 0) return false;
  const __int64 end = _ftelli64(file);
  // Returns to the caller's position, so measuring does not disturb later reads.
  if (end < 0 || _fseeki64(file, here, SEEK_SET) != 0) return false;
  size = static_cast<uint64_t>(end);
  return true;
}

bool seek(std::FILE* file, uint64_t offset) {
  return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
}

void write_console(const char* text, std::size_t length) {
  // WriteConsoleW bypasses stdio, so earlier buffered output must go out first to keep the order.
  std::fflush(stdout);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  // GetConsoleMode fails for a file or pipe, which sends redirected output through as unchanged
  // bytes.
  if (out == nullptr || out == INVALID_HANDLE_VALUE || GetConsoleMode(out, &mode) == 0 || length == 0) {
    std::fwrite(text, 1, length, stdout);
    std::fflush(stdout);
    return;
  }
  // The first call only counts the UTF-16 units; the second converts.
  const int wide_length = MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0);
  std::vector<wchar_t> wide(static_cast<std::size_t>(wide_length > 0 ? wide_length : 1));
  MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(length), wide.data(), wide_length);
  DWORD written = 0;
  WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide_length), &written, nullptr);
}

}  // namespace update::platform
