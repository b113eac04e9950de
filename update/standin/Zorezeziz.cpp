// Stand-in of the maker's debug-log DLL: tsm_printf appends to tsm.log of the simulated device.
#include <cstdarg>
#include <cstdio>

#include "update/standin/SimDevice.h"

namespace {

std::FILE* g_log = nullptr;

// Opens the log on first need and keeps the handle. While dir() is empty or fopen fails the
// pointer stays null, so the next call tries again.
std::FILE* log_file() {
  if (g_log == nullptr && !update::sim::dir().empty()) g_log = std::fopen(update::sim::path_of("tsm.log").c_str(), "ab");
  return g_log;
}

}  // namespace

extern "C" {

int TSM_CALL tsm_init(void) {
  return update::sim::Trace("Zorezeziz", "tsm_init").result(log_file() != nullptr ? 0 : -1);
}

int TSM_CALL tsm_uninit(void) {
  if (g_log != nullptr) std::fclose(g_log);
  // Without this a later tsm_printf would write to a closed stream; null makes log_file() reopen
  // it.
  g_log = nullptr;
  return update::sim::Trace("Zorezeziz", "tsm_uninit").result(0);
}

int TSM_CALL tsm_printf(const char* format, ...) {
  std::FILE* file = log_file();
  if (file == nullptr) return 0;
  va_list args;
  va_start(args, format);
  const int written = std::vfprintf(file, format, args);
  va_end(args);
  // Puts the message in the file even if tsm_uninit never runs.
  std::fflush(file);
  return written;
}

}  // extern "C"
