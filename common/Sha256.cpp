/*
 * Computes SHA-256 digests and builds HMAC-SHA-256 on them. processBlock folds one block into the
 * chaining state, so blocks must arrive in message order, and digest reads the result from a
 * finished copy. hmacSha256 runs two hashes, the second over the first one's digest.
 */
#include "common/Sha256.h"

#include <string.h>

namespace velmora::quillwren {
namespace {
constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be 1 to 31, since a shift by 32 is undefined; the callers here use 2 to 25.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
// Reading byte by byte works at any alignment and host byte order: 01 02 03 04 gives 0x01020304.
// The casts come before the shifts because a promoted int could overflow at << 24.
inline uint32_t loadBig(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint32_t bigSigma0(uint32_t x) { return rotr(x, 2) ^ rotr(x, 13) ^ rotr(x, 22); }
inline uint32_t bigSigma1(uint32_t x) { return rotr(x, 6) ^ rotr(x, 11) ^ rotr(x, 25); }
inline uint32_t smallSigma0(uint32_t x) { return rotr(x, 7) ^ rotr(x, 18) ^ (x >> 3); }
inline uint32_t smallSigma1(uint32_t x) { return rotr(x, 17) ^ rotr(x, 19) ^ (x >> 10); }
// Takes y's bit where x is 1 and z's bit where x is 0.
inline uint32_t choose(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t majority(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (z & (x | y)); }
}  // namespace

void Sha256::processBlock(const uint8_t* block) {
  uint32_t w[64];
  for (int i = 0; i < 16; ++i) w[i] = loadBig(block + 4 * i);
  // Each word needs only earlier ones: w[16] is made from w[14], w[9], w[1] and w[0].
  for (int i = 16; i < 64; ++i) w[i] = smallSigma1(w[i - 2]) + w[i - 7] + smallSigma0(w[i - 15]) + w[i - 16];

  uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];
  uint32_t e = m_state[4], f = m_state[5], g = m_state[6], h = m_state[7];
  // Eight rounds per iteration with the variables renamed instead of shifted.
  auto round = [&w](uint32_t a, uint32_t b, uint32_t c, uint32_t& d, uint32_t e, uint32_t f, uint32_t g,
                    uint32_t& h, int i) {
    uint32_t t1 = h + bigSigma1(e) + choose(e, f, g) + kRound[i] + w[i];
    uint32_t t2 = bigSigma0(a) + majority(a, b, c);
    // d and h are references, so these two writes are the whole round; t1 has already taken in the
    // old h.
    d += t1;
    h = t1 + t2;
  };
  for (int i = 0; i < 64; i += 8) {
    round(a, b, c, d, e, f, g, h, i);
    // The last round left the new a in h and the new e in d, so the arguments move one place.
    // After eight rounds each name is back in its own role.
    round(h, a, b, c, d, e, f, g, i + 1);
    round(g, h, a, b, c, d, e, f, i + 2);
    round(f, g, h, a, b, c, d, e, i + 3);
    round(e, f, g, h, a, b, c, d, i + 4);
    round(d, e, f, g, h, a, b, c, i + 5);
    round(c, d, e, f, g, h, a, b, i + 6);
    round(b, c, d, e, f, g, h, a, i + 7);
  }
  m_state[0] += a;
  m_state[1] += b;
  m_state[2] += c;
  m_state[3] += d;
  m_state[4] += e;
  m_state[5] += f;
  m_state[6] += g;
  m_state[7] += h;
}

void Sha256::digest(uint8_t out[kDigestSize]) const {
  // Finishing changes the state, so it is done on a copy and this object can still take more
  // bytes.
  Sha256 last = *this;
  last.finish(true);
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<uint8_t>(last.m_state[i] >> (24 - 8 * j));
}

void hmacSha256(const uint8_t* key, size_t keyLength, const uint8_t* message, size_t messageLength,
                uint8_t out[Sha256::kDigestSize]) {
  uint8_t pad[Sha256::kBlockSize] = {};
  // A key longer than a block is replaced by its digest; one of exactly a block is used as it is.
  // The rest of pad stays zero.
  if (keyLength > sizeof pad) {
    Sha256 keyHash;
    keyHash.update(key, keyLength);
    keyHash.digest(pad);
    explicit_bzero(static_cast<void*>(&keyHash), sizeof keyHash);
  } else if (keyLength > 0) {
    memcpy(pad, key, keyLength);
  }

  for (uint8_t& byte : pad) byte ^= 0x36;
  Sha256 inner;
  inner.update(pad, sizeof pad);
  inner.update(message, messageLength);
  uint8_t innerDigest[Sha256::kDigestSize];
  inner.digest(innerDigest);

  // One pass removes the inner pad and applies the outer: key byte 0x01 became 0x37 above and
  // becomes 0x5d here, which is 0x01 ^ 0x5c.
  for (uint8_t& byte : pad) byte ^= 0x36 ^ 0x5c;
  Sha256 outer;
  outer.update(pad, sizeof pad);
  outer.update(innerDigest, sizeof innerDigest);
  outer.digest(out);

  // The pads are the key in thin disguise, and a hash state that has absorbed a pad is as
  // good as the key for signing: wipe them all.
  explicit_bzero(pad, sizeof pad);
  explicit_bzero(innerDigest, sizeof innerDigest);
  explicit_bzero(static_cast<void*>(&inner), sizeof inner);
  explicit_bzero(static_cast<void*>(&outer), sizeof outer);
}

}  // namespace velmora::quillwren
