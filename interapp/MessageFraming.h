#pragma once
// The frame that delimits messages on every phone link: a 4-byte big-endian payload
// length followed by the payload, back to back, nothing else.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velmora::quillwren {

inline constexpr size_t kFrameHeaderSize = 4;

// The largest payload length a receiver accepts. The largest real messages (images, OTA
// chunks) are a few hundred KB at most; a larger announced length means a broken or
// hostile stream, and is refused before anything of that size is allocated.
inline constexpr uint32_t kMaxReceivedPayloadSize = 16u * 1024 * 1024;

// The largest message the WAMP session hands a transport (a crash report at most): a CALL
// whose message would be larger fails before it is sent. The same bound as for received
// messages.
inline constexpr size_t kMaxSentPayloadSize = 16u * 1024 * 1024;

// What a transport keeps queued for a peer that does not take it, besides one frame of the
// largest message it sends. Far above what a reading peer leaves waiting; past it the peer is
// taken as gone and the link is given up, so that a phone that stops reading cannot grow the
// daemon without limit. The one frame is no stall by itself: a crash report of megabytes
// that the peer is still taking leaves room for the small messages behind it.
inline constexpr size_t kMaxQueuedSendBytes = 4u * 1024 * 1024;

// Header and payload in one buffer, so each frame leaves in a single write.
std::vector<uint8_t> frameMessage(std::span<const uint8_t> payload);

// The payload length announced by a header.
inline uint32_t frameLength(const uint8_t header[kFrameHeaderSize]) {
  return uint32_t{header[0]} << 24 | uint32_t{header[1]} << 16 | uint32_t{header[2]} << 8 | uint32_t{header[3]};
}

}  // namespace velmora::quillwren
