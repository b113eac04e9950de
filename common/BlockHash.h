#pragma once
// The 64-byte block framing that MD5 and SHA-256 share: buffering of partial blocks and the
// final padding (0x80, zeros, the message length in bits). The hash supplies processBlock
// and the byte order of the length.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velmora::quillwren::detail {

template <class Hash>
class BlockHash {
 public:
  static constexpr size_t kBlockSize = 64;

  void update(const void* data, size_t length) {
    if (length == 0) return;
    auto* bytes = static_cast<const uint8_t*>(data);
    if (m_fill > 0) {
      size_t take = length < kBlockSize - m_fill ? length : kBlockSize - m_fill;
      std::memcpy(m_block + m_fill, bytes, take);
      m_fill += static_cast<uint32_t>(take);
      bytes += take;
      length -= take;
      if (m_fill < kBlockSize) return;
      compress(m_block);
      m_fill = 0;
    }
    // Whole blocks (an HMAC pad block, a file chunk) are compressed straight from the input.
    for (; length >= kBlockSize; bytes += kBlockSize, length -= kBlockSize) compress(bytes);
    if (length > 0) {
      std::memcpy(m_block, bytes, length);
      m_fill = static_cast<uint32_t>(length);
    }
  }

 protected:
  // Pads and compresses the last block(s). Call it on a copy: it ends the message.
  void finish(bool bigEndianLength) {
    uint64_t bits = (m_total + m_fill) * 8;
    m_block[m_fill++] = 0x80;
    if (m_fill > kBlockSize - 8) {  // no room for the length: it goes into one more block
      std::memset(m_block + m_fill, 0, kBlockSize - m_fill);
      self().processBlock(m_block);
      m_fill = 0;
    }
    std::memset(m_block + m_fill, 0, kBlockSize - 8 - m_fill);
    for (int i = 0; i < 8; ++i) {
      int shift = bigEndianLength ? 56 - 8 * i : 8 * i;
      m_block[kBlockSize - 8 + i] = static_cast<uint8_t>(bits >> shift);
    }
    self().processBlock(m_block);
    m_fill = 0;
  }

 private:
  Hash& self() { return static_cast<Hash&>(*this); }
  void compress(const uint8_t* block) {
    self().processBlock(block);
    m_total += kBlockSize;
  }

  uint64_t m_total = 0;  // bytes already compressed, a multiple of 64
  uint32_t m_fill = 0;   // bytes waiting in m_block
  uint8_t m_block[kBlockSize] = {};
};

}  // namespace velmora::quillwren::detail
