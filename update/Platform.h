// The few things update does differently on Windows and in the Linux test build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "update/UsbDlls.h"

namespace update::platform {

// Milliseconds of a monotonic clock (timeGetTime on Windows; wraps after 49 days there).
uint32_t now_ms();
void sleep_ms(uint32_t ms);
// Closes a device handle of the DLLs; false when the system refused (already closed, not ours).
bool close_handle(TsmHandle handle);
// 64-bit size and seek of an open stream, so that images above 4 GiB work on Windows too.
bool file_size(std::FILE* file, uint64_t& size);
bool seek(std::FILE* file, uint64_t offset);
// Writes UTF-8 text to standard output: as it stands when redirected, as UTF-16 on a Windows
// console (whatever its code page), so that the Chinese messages read right there too.
void write_console(const char* text, std::size_t length);

}  // namespace update::platform
