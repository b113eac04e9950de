#pragma once
// Incremental MD5 (RFC 1321): content keys, cache keys and the integrity check of update
// packages. Not for anything that needs collision resistance against an attacker.

#include <cstdint>
#include <string>

#include "common/BlockHash.h"

namespace velmora::quillwren {

class Md5 : public detail::BlockHash<Md5> {
 public:
  using BlockHash::update;
  // 32 lowercase hex digits of everything added so far; more bytes may be added afterwards.
  std::string hexDigest() const;
  // One 64-byte block into the chaining state.
  void processBlock(const uint8_t* block);

 private:
  uint32_t m_state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
};

}  // namespace velmora::quillwren
