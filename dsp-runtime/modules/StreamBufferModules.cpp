// Streamed sample buffers: a tuning client writes blocks of sample words into a stream buffer's
// mailbox (payload words, then the header word last); the buffer moves each block into its ring
// and publishes its id, and players paired with it by that id play the ring as a stream (counting
// underruns) or as a one-shot 16-bit sample at a variable rate.
//
// Sizes come from the allocations, never from the words a client can rewrite: a header whose
// length exceeds the mailbox is discarded (cleared and counted in word 10), the ring indices are
// taken modulo the ring, and a player reads only inside the ring of a buffer of a stream-buffer
// class. A block that does not fit waits or is left for the client to resend; nothing unread in
// the ring is overwritten.

#include <algorithm>
#include <bit>
#include <cmath>

#include "dsp-runtime/kernels/CircularKernels.h"
#include "dsp-runtime/modules/GainSignals.h"
#include "dsp-runtime/modules/ModuleFamilies.h"
#include "dsp-runtime/modules/SampleOps.h"

namespace velmora::dsp::modules {

namespace stream_buffer_modules {
namespace {

constexpr uint32_t COMMAND_BUFFER = 0xBEEF0FDB, BLOCK_BUFFER = 0xBEEF0FE4;

// Stream buffer words.
enum : uint32_t { MAILBOX_WORDS = 0, RING_WORDS = 1, PREFILL = 2, FILL = 4, PLAYING = 5, PREFILLING = 6,
                  REQUEST = 7, STATE = 8, ACCEPTED = 9, DISCARDED = 10, WRITE = 11, READ = 12 };
enum : uint32_t { MAILBOX = 0, RING = 1 };
enum : uint32_t { IDLE = 4, PAUSED = 5, STREAMING = 7, DRAINING = 8 };
enum : uint32_t { REQUEST_RESET = 4, REQUEST_PAUSE = 5, REQUEST_STOP = 6 };
enum : uint32_t { START = 1, CONTINUE = 2, END = 3 };

// A stream buffer's mailbox and ring as allocated, with its indices brought inside the ring.
struct Stream {
  uint32_t* mailbox = nullptr;  // M payload words, then the header
  uint32_t* ring = nullptr;
  int32_t m = 0, r = 0;
  int32_t write = 0, read = 0;

  uint32_t& header() const { return mailbox[m]; }
  int32_t fill() const { return write >= read ? write - read : write - read + r; }
  bool fits(int64_t n) const { return n <= int64_t(r) - fill() - 1; }
  void put(const uint32_t* src, int32_t n) {
    if (n > 0) CircWrite(ring, r, &write, 1, src, 1, n);
  }
};

bool openStream(const ModuleCall& call, Stream& s) {
  const uint64_t mailbox = call.allocated(MAILBOX), ring = call.allocated(RING);
  if (mailbox < 2 || ring < 2) return false;
  s.m = int32_t(mailbox - 1);
  s.r = int32_t(ring - 1);
  s.mailbox = call.array<uint32_t>(MAILBOX, mailbox);
  s.ring = call.array<uint32_t>(RING, ring);
  s.write = int32_t(call.word(WRITE) % uint32_t(s.r));
  s.read = int32_t(call.word(READ) % uint32_t(s.r));
  return s.mailbox && s.ring;
}

void storeIndices(const ModuleCall& call, const Stream& s) {
  call.word(WRITE) = uint32_t(s.write);
  call.word(READ) = uint32_t(s.read);
  call.word(FILL) = uint32_t(s.fill());
}

int32_t prepareStreamBuffer(const ModuleCall& call) {
  const int32_t m = call.intWord(MAILBOX_WORDS), r = call.intWord(RING_WORDS);
  if (call.outputs() < 1 || call.out(0).words() < 1 || m < 1 || m > (1 << 20) || r < 2 || r > (1 << 24)) {
    return DSP_OUT_OF_RANGE;
  }
  if (int32_t status = AllocatePrivateArray(call, MAILBOX, uint64_t(m) + 1, PREFER_HEAP_2); status != DSP_OK) {
    return status;
  }
  return AllocatePrivateArray(call, RING, uint64_t(r) + 1, PREFER_HEAP_2);
}

// The size words stay those the memory was made for.
int32_t setStreamBuffer(const ModuleCall& call, uint32_t) {
  const int32_t mailbox = HoldWord(call, MAILBOX_WORDS, uint32_t(call.allocated(MAILBOX) - 1));
  const int32_t ring = HoldWord(call, RING_WORDS, uint32_t(call.allocated(RING) - 1));
  return mailbox != DSP_OK ? mailbox : ring;
}

bool publishOwnId(const ModuleCall& call) {
  SetFirstWord(call.out(0), call.module().header.id);
  return true;
}

// ---- 0xBEEF0FDB: stream buffer with commands ----------------------------------------------------

bool commandStreamBuffer(const ModuleCall& call) {
  publishOwnId(call);
  Stream s;
  if (!openStream(call, s)) return false;
  uint32_t header = s.header();
  int64_t n = ((int64_t(header & 0xFFFFFF)) + 3) >> 2;
  if (n > s.m) {
    // A length beyond the mailbox would copy words that are not the client's.
    s.header() = header = 0;
    n = 0;
    ++call.word(DISCARDED);
  }
  const uint32_t command = header >> 24;
  call.word(ACCEPTED) = 0;
  call.word(FILL) = uint32_t(s.fill());
  const uint32_t state = call.word(STATE), request = call.word(REQUEST);
  auto reset = [&] {
    s.write = s.read = 0;
    call.word(PLAYING) = 0;
    call.word(PREFILLING) = 1;
    return uint32_t(IDLE);
  };
  const bool stop = request == REQUEST_RESET || request == REQUEST_STOP;
  uint32_t next = state;
  bool accept = false;
  switch (state) {
    case IDLE:
      if (command == START) {
        call.word(ACCEPTED) = 1;
        next = STREAMING, accept = true;
      } else {
        s.header() = 0;
      }
      break;
    case PAUSED:
    case STREAMING:
      if (stop) {
        next = reset();
      } else if (request == REQUEST_PAUSE) {
        next = PAUSED, accept = state == STREAMING;
      } else if (command == CONTINUE) {
        next = STREAMING, accept = true;
      } else if (command == END) {
        next = DRAINING, accept = true;
        if (call.word(PREFILLING)) call.word(PREFILLING) = 0, call.word(PLAYING) = 1;  // a short stream plays at once
      } else if (command == START) {
        s.write = s.read = 0;
        call.word(ACCEPTED) = 1, call.word(PREFILLING) = 1, call.word(PLAYING) = 0;
        next = STREAMING, accept = true;
      }
      break;
    case DRAINING:
      if (stop) {
        next = reset();
      } else if (request == REQUEST_PAUSE) {
        next = PAUSED;
      } else if (s.fill() < 1) {
        next = reset();
      }
      break;
    default:
      next = 0;
      break;
  }
  if (accept) {
    if (!s.fits(n)) {
      call.word(FILL) = uint32_t(s.fill());
      if (next != PAUSED) call.word(REQUEST) = 0;
      storeIndices(call, s);
      return true;
    }
    s.put(s.mailbox, int32_t(n));
    s.header() = 0;
    if (call.word(PREFILLING) && uint32_t(s.fill()) >= call.word(PREFILL)) {
      call.word(PREFILLING) = 0, call.word(PLAYING) = 1;  // prefill reached
    }
  }
  call.word(STATE) = next;
  storeIndices(call, s);
  call.word(REQUEST) = 0;
  return true;
}

// ---- 0xBEEF0FE4: stream buffer of fixed blocks of M words ----------------------------------------

bool blockStreamBuffer(const ModuleCall& call) {
  publishOwnId(call);
  Stream s;
  if (!openStream(call, s)) return false;
  bool ready = true;
  if (call.word(PREFILLING) != 0) {
    ready = false;
    if (s.header() != 0 && s.fits(s.m)) {
      s.put(s.mailbox, s.m);
      s.header() = 0;
      if (uint32_t(s.fill()) >= call.word(PREFILL)) call.word(PREFILLING) = 0, ready = true;
    }
  }
  if (ready && s.header() != 0 && s.fits(s.m)) {
    s.put(s.mailbox, s.m);
    call.word(STATE) = s.header();
    s.header() = 0;
  }
  storeIndices(call, s);
  return true;
}

// ---- Players ----------------------------------------------------------------------------------------

// The stream buffer a player names by id, and its ring, when it is not silent.
bool openPlayingBuffer(uint32_t id, ModuleCall& buffer, Stream& s) {
  if (!OpenPeerById(id, {COMMAND_BUFFER, BLOCK_BUFFER}, buffer) || !openStream(buffer, s)) return false;
  const uint32_t state = buffer.word(STATE);
  return buffer.word(PREFILLING) == 0 && state != IDLE && state != PAUSED;
}

void notePeer(const ModuleCall& call, const ModuleCall* peer) {
  call.privateWord(0) = peer ? currentHeap().refOf(&peer->module()) : 0;
}

// 0xBEEF0FF2: words 0 underrun counter, 1 cached id.
bool streamPlayer(const ModuleCall& call) {
  const WireBuffer& out = call.out(0);
  const uint32_t id = FirstWord(call.in(0));
  call.word(1) = id;
  ModuleCall buffer;
  Stream s;
  const bool found = OpenPeerById(id, {COMMAND_BUFFER, BLOCK_BUFFER}, buffer);
  notePeer(call, found ? &buffer : nullptr);
  if (!found || !openPlayingBuffer(id, buffer, s)) {
    ZeroWire(out);
    return true;
  }
  const int32_t wanted = int32_t(out.words()), held = std::min(s.fill(), wanted);
  if (held > 0) CircRead(s.ring, s.r, &s.read, 1, out.data, 1, held);
  ZeroTail(out, uint64_t(std::max(held, 0)));
  if (held < wanted) ++call.word(0);
  storeIndices(buffer, s);
  return true;
}

// ---- 0xBEEF0D49: one-shot 16-bit sample player at a variable rate ---------------------------------

namespace oneShot {
enum : uint32_t { TIME = 0, LENGTH = 1, RATE = 3, COEFF = 4, POSITION = 5, BUFFER_ID = 6 };
constexpr uint32_t TRIGGER_INPUT = 1, RATE_INPUT = 2;
constexpr uint32_t MASK_TIME = 1u << ModuleInstance::PUBLIC_BASE;
constexpr uint32_t ONE_SAMPLE = 16384;  // Q14
}  // namespace oneShot

bool oneShotPlayer(const ModuleCall& call) {
  using namespace oneShot;
  const WireBuffer& out = call.out(0);
  ModuleCall buffer;
  Stream s;
  const bool found = OpenPeerById(call.word(BUFFER_ID), {COMMAND_BUFFER, BLOCK_BUFFER}, buffer);
  notePeer(call, found ? &buffer : nullptr);
  const uint32_t trigger = FirstWord(call.in(TRIGGER_INPUT));
  uint64_t p = call.word(POSITION);
  ZeroWire(out);
  if (!found || !openPlayingBuffer(call.word(BUFFER_ID), buffer, s) || (trigger == 0 && p == 0)) return true;
  const float coeff = call.floatWord(COEFF);
  const float rate = std::fma(coeff, std::bit_cast<float>(FirstWord(call.in(RATE_INPUT))), (1.0f - coeff) * call.floatWord(RATE));
  call.setFloatWord(RATE, rate);
  const float scaled = rate * float(ONE_SAMPLE);
  const uint64_t step = scaled > 0.0f ? uint64_t(std::min(scaled, 0x1p31f)) : 0;
  if (trigger != 0) p = 0;
  // The playable samples: the ring's 16-bit samples, the last one only as an interpolation partner.
  const auto* samples = reinterpret_cast<const int16_t*>(s.ring);
  const uint64_t length = std::min<uint64_t>(call.word(LENGTH), 2ull * (uint64_t(s.r) + 1) - 1);
  const uint32_t frames = std::min(out.blockSize, out.words());
  for (uint32_t t = 0; t < frames; ++t, p += step) {
    const uint64_t k = p / ONE_SAMPLE;
    if (k >= length) break;
    const int64_t f = int64_t((p * 4) & 0xFFFF);
    out.fracts()[t] = int32_t(f * samples[k + 1] + (65536 - f) * samples[k]);
  }
  call.word(POSITION) = p < length * ONE_SAMPLE ? uint32_t(p) : 0;
  return true;
}

int32_t setOneShotPlayer(const ModuleCall& call, uint32_t mask) {
  using namespace oneShot;
  if (mask & MASK_TIME) WriteTimeCoefficient(call, COEFF, int32_t(call.out(0).blockSize), call.floatWord(TIME), call.out(0));
  return DSP_OK;
}

template <uint32_t Inputs>
int32_t preparePlayer(const ModuleCall& call) {
  return call.inputs() < Inputs || call.outputs() < 1 ? DSP_OUT_OF_RANGE : DSP_OK;
}

constexpr ModuleClass ROWS[] = {
    {COMMAND_BUFFER, 13, 2, Guarded<commandStreamBuffer>, Guarded<publishOwnId>, GuardedSet<setStreamBuffer>,
     prepareStreamBuffer},
    {BLOCK_BUFFER, 13, 2, Guarded<blockStreamBuffer>, Guarded<publishOwnId>, GuardedSet<setStreamBuffer>,
     prepareStreamBuffer},
    {0xBEEF0FF2, 2, 1, Guarded<streamPlayer>, GUARDED_GENERIC_BYPASS, nullptr, preparePlayer<1>},
    {0xBEEF0D49, 7, 1, Guarded<oneShotPlayer>, GUARDED_GENERIC_BYPASS, GuardedSet<setOneShotPlayer>, preparePlayer<3>,
     0x9},
};
constexpr auto RECORDS = RecordsOf<ROWS, std::size(ROWS)>();

}  // namespace
}  // namespace stream_buffer_modules

std::span<const ClassRecord> StreamBufferClasses() { return stream_buffer_modules::RECORDS; }

}  // namespace velmora::dsp::modules
