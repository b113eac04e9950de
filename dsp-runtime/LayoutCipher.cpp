/*
 * Makes a key from a pass phrase, steps it from block to block, and runs XXTEA over a block of
 * words in place. The key functions change the caller's key and the cipher functions only read it,
 * so the caller sets the order. Reader and writer must step the key alike, or the blocks after a
 * missed step do not decipher.
 */
#include "dsp-runtime/LayoutFormat.h"

namespace velmora::dsp {

namespace {

constexpr uint32_t XXTEA_DELTA = 0x9E3779B9u;

// Whole division: a 64-word block gets 6 + 0 = 6 rounds, 2 words get 6 + 26 = 32.
uint32_t rounds(size_t n) { return uint32_t(6 + 52 / n); }

uint32_t mix(uint32_t y, uint32_t z, uint32_t sum, size_t p, uint32_t e, const LayoutKey& key) {
  return (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (key.k[(p & 3) ^ e] ^ z));
}

}  // namespace

LayoutKey DeriveLayoutKey(std::string_view passPhrase) {
  uint8_t bytes[LAYOUT_PASS_PHRASE_CHARS] = {};
  for (size_t i = 0; i < LAYOUT_PASS_PHRASE_CHARS && i < passPhrase.size(); ++i) bytes[i] = uint8_t(passPhrase[i]);
  LayoutKey key;
  for (size_t w = 0; w < 4; ++w) {
    const uint8_t* b = bytes + 4 * w;
    key.k[w] = (uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24) ^
               LAYOUT_KEY_MASKS[w];
  }
  return key;
}

void AdvanceLayoutKey(LayoutKey& key) {
  key.k[0] += 1;  // no carry into k1
  // The words shift from k3 down, so the bit taken from the word below is still its unshifted one;
  // k3's old top bit is saved for k0.
  const uint32_t top = key.k[3] >> 31;
  key.k[3] = (key.k[3] << 1) | (key.k[2] >> 31);
  key.k[2] = (key.k[2] << 1) | (key.k[1] >> 31);
  key.k[1] = (key.k[1] << 1) | (key.k[0] >> 31);
  key.k[0] = (key.k[0] << 1) | top;
}

void ApplyKeyModifier(LayoutKey& key, const uint32_t* checkBlock) {
  key.k[0] ^= checkBlock[CHECK_BLOCK_MODIFIER_0];
  key.k[1] ^= checkBlock[CHECK_BLOCK_MODIFIER_1];
}

void XxteaEncipher(uint32_t* v, size_t n, const LayoutKey& key) {
  if (n < 2) return;
  uint32_t sum = 0;
  uint32_t z = v[n - 1];
  for (uint32_t round = rounds(n); round > 0; --round) {
    sum += XXTEA_DELTA;
    const uint32_t e = (sum >> 2) & 3;
    size_t p = 0;
    for (; p < n - 1; ++p) z = v[p] += mix(v[p + 1], z, sum, p, e, key);
    z = v[n - 1] += mix(v[0], z, sum, p, e, key);
  }
}

void XxteaDecipher(uint32_t* v, size_t n, const LayoutKey& key) {
  if (n < 2) return;
  const uint32_t count = rounds(n);
  uint32_t sum = count * XXTEA_DELTA;
  uint32_t y = v[0];
  for (uint32_t round = count; round > 0; --round) {
    const uint32_t e = (sum >> 2) & 3;
    size_t p = n - 1;
    // Last word first, so v[p - 1] and y hold the same values XxteaEncipher mixed into v[p].
    for (; p > 0; --p) y = v[p] -= mix(y, v[p - 1], sum, p, e, key);
    y = v[0] -= mix(y, v[n - 1], sum, 0, e, key);
    sum -= XXTEA_DELTA;
  }
}

}  // namespace velmora::dsp
