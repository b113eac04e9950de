#pragma once
// Incremental SHA-256 (FIPS 180-4) and the HMAC-SHA256 (RFC 2104) built on it.

#include <cstddef>
#include <cstdint>

#include "common/BlockHash.h"

namespace velmora::quillwren {

class Sha256 : public detail::BlockHash<Sha256> {
 public:
  static constexpr size_t kDigestSize = 32;
  using BlockHash::update;
  // The binary digest of everything added so far; more bytes may be added afterwards.
  void digest(uint8_t out[kDigestSize]) const;
  // One 64-byte block into the chaining state.
  void processBlock(const uint8_t* block);

 private:
  uint32_t m_state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
};

// HMAC-SHA256 of message under key (any length; keys longer than a block are hashed first).
// The key material copied into the pads is wiped before returning.
void hmacSha256(const uint8_t* key, size_t keyLength, const uint8_t* message, size_t messageLength,
                uint8_t out[Sha256::kDigestSize]);

}  // namespace velmora::quillwren
