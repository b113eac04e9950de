/*
 * Builds the length-prefixed frame that frameLength reads back on the receiving side.
 */
#include "interapp/MessageFraming.h"

namespace velmora::quillwren {

std::vector<uint8_t> frameMessage(std::span<const uint8_t> payload) {
  const auto length = static_cast<uint32_t>(payload.size());
  std::vector<uint8_t> frame;
  frame.reserve(kFrameHeaderSize + payload.size());
  // Most significant byte first: a 300-byte payload gets the header 00 00 01 2C, and an empty one
  // four zero bytes.
  frame.push_back(static_cast<uint8_t>(length >> 24));
  frame.push_back(static_cast<uint8_t>(length >> 16));
  frame.push_back(static_cast<uint8_t>(length >> 8));
  frame.push_back(static_cast<uint8_t>(length));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

}  // namespace velmora::quillwren
