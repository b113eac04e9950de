// libFuzzer entry: the input is what the software-update daemon could send (a reply record,
// then progress records, zero-filled to their sizes) followed by nothing else; every field
// is read, the percentage and the result text are derived, and the A/B record reader gets
// the same bytes. None may crash or leave the documented ranges.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "ota/AbMetadata.h"
#include "ota/SwUpdateMessages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::quillwren::ota;
  std::array<uint8_t, kIpcMessageSize> reply{};
  std::memcpy(reply.data(), data, std::min(size, reply.size()));
  const IpcReply parsed = parseIpcReply(reply);
  if (parsed.reason.size() > kIpcBodySize) std::abort();
  (void)ipcMessageTypeName(parsed.type);

  for (size_t offset = 0; offset < size || offset == 0; offset += kProgressMessageSize) {
    std::array<uint8_t, kProgressMessageSize> record{};
    if (offset < size) std::memcpy(record.data(), data + offset, std::min(size - offset, record.size()));
    const ProgressMessage message = parseProgressMessage(record);
    if (message.info.size() > kProgressInfoSize || overallPercent(message) > 100) std::abort();
    (void)progressStatusName(message.status);
    const std::string text = resultText(message.info);
    if (text.size() > message.info.size()) std::abort();
  }
  (void)abMetadataToJson(std::span<const uint8_t>(data, size));
  return 0;
}
