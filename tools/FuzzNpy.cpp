// libFuzzer entry: the .npy reader of the developer tools on hostile bytes. An array that
// parses must hold exactly its shape's data and write back to bytes that parse the same.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/NpyArray.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tools::NpyArray array;
  std::string error;
  if (!tools::ParseNpy(std::string(reinterpret_cast<const char*>(data), size), &array, &error)) return 0;
  if (array.data.size() != array.count() * array.itemSize()) std::abort();
  tools::NpyArray again;
  if (!tools::ParseNpy(tools::WriteNpy(array), &again, &error)) std::abort();
  if (again.shape != array.shape || again.data != array.data || again.descr != array.descr) std::abort();
  return 0;
}
