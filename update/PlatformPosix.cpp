/*
 * Implements the platform functions with POSIX calls, keeping streams and handles in the forms the
 * shared code expects.
 */
#include "update/Platform.h"

#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

namespace update::platform {

uint32_t now_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

void sleep_ms(uint32_t ms) {
  // Split into seconds and nanoseconds because tv_nsec must stay below one billion: 1500 ms
  // becomes 1 s and 500000000 ns.
  timespec pause{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  nanosleep(&pause, nullptr);
}

// The Linux stand-ins hand out file descriptors as handles.
bool close_handle(TsmHandle handle) {
  return close(static_cast<int>(reinterpret_cast<intptr_t>(handle))) == 0;
}

// Measures by seeking to the end, then restores the caller's position; size is set only on
// success.
bool file_size(std::FILE* file, uint64_t& size) {
  const off_t here = ftello(file);
  if (here < 0 || fseeko(file, 0, SEEK_END) != 0) return false;
  const off_t end = ftello(file);
  if (end < 0 || fseeko(file, here, SEEK_SET) != 0) return false;
  size = static_cast<uint64_t>(end);
  return true;
}

bool seek(std::FILE* file, uint64_t offset) { return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0; }

void write_console(const char* text, std::size_t length) {
  std::fwrite(text, 1, length, stdout);
  std::fflush(stdout);
}

}  // namespace update::platform
