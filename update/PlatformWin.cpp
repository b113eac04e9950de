#include "update/Platform.h"

#include <windows.h>
#include <mmsystem.h>

namespace update::platform {

uint32_t now_ms() { return timeGetTime(); }

void sleep_ms(uint32_t ms) { Sleep(ms); }

bool close_handle(TsmHandle handle) { return CloseHandle(handle) != 0; }

bool file_size(std::FILE* file, uint64_t& size) {
  const __int64 here = _ftelli64(file);
  if (here < 0 || _fseeki64(file, 0, SEEK_END) != 0) return false;
  const __int64 end = _ftelli64(file);
  if (end < 0 || _fseeki64(file, here, SEEK_SET) != 0) return false;
  size = static_cast<uint64_t>(end);
  return true;
}

bool seek(std::FILE* file, uint64_t offset) {
  return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET) == 0;
}

}  // namespace update::platform
