// SHA-1 (FIPS 180-1) on 64-byte blocks.

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "wakeword/core/wwe_runtime.h"

// Computes SHA-1 digests over data that arrives in pieces. sha1New allocates a context, sha1Update
// feeds it as often as needed, and either sha1Final or sha1Hex ends it and frees it, so the
// context must not be used afterwards. Whole blocks go through compress straight from the caller's
// bytes when nothing is buffered; an incomplete tail waits in block until later input or the
// padding from finish fills it. The bit count serves twice: as the length that closes the message
// and as the fill level of block.
struct Sha1Context {
  uint32_t state[5];
  uint32_t bitsLow;   // message length in bits, low word
  uint32_t bitsHigh;  // high word
  uint8_t block[64];
};

namespace {

// n must stay within 1..31: for 0 the right shift would be by 32, which is undefined for a 32-bit
// value.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t loadBigEndian(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline void storeBigEndian(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// One round on a, b, c, d, e with the message word w; the caller rotates the roles.
#define SHA1_ROUND(f, k, a, b, c, d, e, w)        \
  do {                                            \
    (e) += rotl((a), 5) + (f) + (k) + (w);        \
    (b) = rotl((b), 30);                          \
  } while (0)

// Shifts the names instead of the values: the first round leaves its sum in e, so the second
// passes e in role a. Each word argument is evaluated once and in order, which matters because
// expand changes w.
#define SHA1_FIVE(f, k, w0, w1, w2, w3, w4)           \
  do {                                                \
    SHA1_ROUND(f(b, c, d), (k), a, b, c, d, e, (w0)); \
    SHA1_ROUND(f(a, b, c), (k), e, a, b, c, d, (w1)); \
    SHA1_ROUND(f(e, a, b), (k), d, e, a, b, c, (w2)); \
    SHA1_ROUND(f(d, e, a), (k), c, d, e, a, b, (w3)); \
    SHA1_ROUND(f(c, d, e), (k), b, c, d, e, a, (w4)); \
  } while (0)

#define SHA1_FIVE_EXPANDED(f, k, t)                                                      \
  SHA1_FIVE(f, k, expand(w, (t)), expand(w, (t) + 1), expand(w, (t) + 2), expand(w, (t) + 3), \
            expand(w, (t) + 4))

// Takes the bit of c where b is 1 and the bit of d where b is 0.
inline uint32_t choose(uint32_t b, uint32_t c, uint32_t d) { return d ^ (b & (c ^ d)); }
inline uint32_t parity(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }
inline uint32_t majority(uint32_t b, uint32_t c, uint32_t d) { return (b & c) | (d & (b | c)); }

// The message schedule is kept in a ring of 16 words.
inline uint32_t expand(uint32_t* w, int t) {
  // The offsets 13, 8, 2 and 0 are t-3, t-8, t-14 and t-16 modulo 16. For t = 16 this reads w[13],
  // w[8], w[2] and w[0], then overwrites w[0], the oldest word. So t has to rise by one from call
  // to call.
  uint32_t x = w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15];
  w[t & 15] = rotl(x, 1);
  return w[t & 15];
}

void compress(uint32_t state[5], const uint8_t* data, size_t blocks) {
  for (; blocks > 0; --blocks, data += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = loadBigEndian(data + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    // Five rounds per step so that the variable roles rotate back to their start. Words 0-15
    // are the block's own, later ones are expanded in place.
    SHA1_FIVE(choose, 0x5A827999u, w[0], w[1], w[2], w[3], w[4]);
    SHA1_FIVE(choose, 0x5A827999u, w[5], w[6], w[7], w[8], w[9]);
    SHA1_FIVE(choose, 0x5A827999u, w[10], w[11], w[12], w[13], w[14]);
    SHA1_FIVE(choose, 0x5A827999u, w[15], expand(w, 16), expand(w, 17), expand(w, 18),
              expand(w, 19));
    for (int t = 20; t < 40; t += 5) SHA1_FIVE_EXPANDED(parity, 0x6ED9EBA1u, t);
    for (int t = 40; t < 60; t += 5) SHA1_FIVE_EXPANDED(majority, 0x8F1BBCDCu, t);
    for (int t = 60; t < 80; t += 5) SHA1_FIVE_EXPANDED(parity, 0xCA62C1D6u, t);
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
  }
}

#undef SHA1_FIVE_EXPANDED
#undef SHA1_FIVE
#undef SHA1_ROUND

// After 70 bytes bitsLow is 560, and 560 >> 3 & 63 gives 6. The low word is enough because 2^32
// bits is a whole number of blocks.
size_t bufferedBytes(const Sha1Context* context) { return (context->bitsLow >> 3) & 63; }

void addLength(Sha1Context* context, size_t bytes) {
  uint64_t bits = (uint64_t{context->bitsHigh} << 32 | context->bitsLow) + uint64_t{bytes} * 8;
  context->bitsLow = static_cast<uint32_t>(bits);
  context->bitsHigh = static_cast<uint32_t>(bits >> 32);
}

void finish(Sha1Context* context, uint8_t digest[20]) {
  // The length is saved before padding, because the sha1Update calls below add their own bytes to
  // the counters.
  uint8_t length[8];
  storeBigEndian(length, context->bitsHigh);
  storeBigEndian(length + 4, context->bitsLow);
  static const uint8_t kPadding[64] = {0x80};
  size_t used = bufferedBytes(context);
  // Fills up to byte 56 of a block, leaving 8 for the length. With 10 bytes used it adds 46; with
  // 60 used it adds 60, running into a second block. The most is 64, at 56 used, which is the size
  // of kPadding.
  sha1Update(context, kPadding, used < 56 ? 56 - used : 120 - used);
  sha1Update(context, length, 8);
  for (int i = 0; i < 5; ++i) storeBigEndian(digest + 4 * i, context->state[i]);
}

}  // namespace

extern "C" {

Sha1Context* sha1New(Sha1Context** out) {
  auto* context = static_cast<Sha1Context*>(memAlloc(sizeof(Sha1Context)));
  static const uint32_t kInitial[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u,
                                       0xC3D2E1F0u};
  std::memcpy(context->state, kInitial, sizeof kInitial);
  context->bitsLow = 0;
  context->bitsHigh = 0;
  if (out != nullptr) *out = context;
  return context;
}

void sha1Update(Sha1Context* context, const void* bytes, size_t count) {
  if (count == 0) return;  // an empty stored stream may come without any bytes at all
  const auto* data = static_cast<const uint8_t*>(bytes);
  // Has to be read before addLength, which moves the count that it is derived from.
  size_t used = bufferedBytes(context);
  addLength(context, count);
  if (used != 0) {
    size_t take = count < 64 - used ? count : 64 - used;
    std::memcpy(context->block + used, data, take);
    data += take;
    count -= take;
    if (used + take < 64) return;
    compress(context->state, context->block, 1);
  }
  compress(context->state, data, count / 64);
  data += count / 64 * 64;
  std::memcpy(context->block, data, count % 64);
}

// A null digest drops the result but still frees the context.
void sha1Final(Sha1Context* context, uint8_t* digest) {
  uint8_t local[20];
  finish(context, local);
  if (digest != nullptr) std::memcpy(digest, local, sizeof local);
  memFree(context);
}

// hex needs room for 41 characters: 40 uppercase digits and the terminator.
void sha1Hex(Sha1Context* context, char* hex) {
  uint8_t digest[20];
  finish(context, digest);
  memFree(context);
  static const char kDigits[] = "0123456789ABCDEF";
  for (int i = 0; i < 20; ++i) {
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 15];
  }
  hex[40] = '\0';
}

}  // extern "C"
