#pragma once
// The stored form of a layout, shared by the runtime's readers and the layout writer in tools/.
//
// A layout is a stream of tuning packets stored without their checksum word: header (opcode in
// bits 0-7, length L in bits 16-25 counting header and checksum), then L - 2 argument words. A
// zero header or the end of the data ends the stream.
//
// Enciphered layouts: word 0 is LAYOUT_SIGNATURE, then 64-word blocks each enciphered on its own
// with XXTEA (corrected block TEA) under a key that changes from block to block. The first block
// is the check block (word 0 LAYOUT_CHECK_VALUE, words 2 and 3 the key modifier), the following
// blocks carry the stream, the last one padded with zeros. The key starts as the 16 characters of
// the pass phrase (zero-padded, cut after 16) read as four little-endian words, each XORed with
// its mask; after every block k0 is incremented (no carry) and k3:k2:k1:k0 is rotated left by one
// bit; after the check block k0 ^= modifier word 2 and k1 ^= modifier word 3.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmora::dsp {

// First word of an enciphered layout and the instance's signature word. Bits 26-31 are set so
// that it can never read as a plain packet header (its 10-bit length would pass, the interpreter's
// 16-bit one cannot).
inline constexpr uint32_t LAYOUT_SIGNATURE = 0xFD5E1A7Bu;
// Word 0 of a correctly deciphered check block.
inline constexpr uint32_t LAYOUT_CHECK_VALUE = 0x6B1D03A5u;
// XORed into the four key words taken from the pass phrase.
inline constexpr uint32_t LAYOUT_KEY_MASKS[4] = {0x3A94C1E7u, 0x71D2B05Fu, 0xC6E8392Bu, 0x0B5F7ED4u};

inline constexpr uint32_t LAYOUT_BLOCK_WORDS = 64;
inline constexpr uint32_t LAYOUT_PASS_PHRASE_CHARS = 16;
// Check-block words holding the key modifier.
inline constexpr uint32_t CHECK_BLOCK_MODIFIER_0 = 2;
inline constexpr uint32_t CHECK_BLOCK_MODIFIER_1 = 3;

// Stored packets carry a 10-bit length.
inline constexpr uint32_t STREAM_LENGTH_MASK = 0x3FFu;
constexpr uint32_t storedPacketLength(uint32_t header) { return (header >> 16) & STREAM_LENGTH_MASK; }

// Packet buffer of the loaders: the largest stored packet they run.
inline constexpr uint32_t LOADER_PACKET_WORDS = 264;

// An enciphered layout holds the signature, the check block and whole blocks.
constexpr bool isEncipheredLayoutSize(uint64_t words) {
  return words >= 1 + LAYOUT_BLOCK_WORDS && (words - 1) % LAYOUT_BLOCK_WORDS == 0;
}

struct LayoutKey {
  uint32_t k[4] = {};
};

// The initial key of a pass phrase.
LayoutKey DeriveLayoutKey(std::string_view passPhrase);
// The key for the next block.
void AdvanceLayoutKey(LayoutKey& key);
// Mixes the check block's modifier into the key (after the check block's own advance).
void ApplyKeyModifier(LayoutKey& key, const uint32_t* checkBlock);

// XXTEA over n >= 2 words in place (6 + 52 / n rounds, delta 0x9E3779B9).
void XxteaEncipher(uint32_t* words, size_t n, const LayoutKey& key);
void XxteaDecipher(uint32_t* words, size_t n, const LayoutKey& key);

}  // namespace velmora::dsp
