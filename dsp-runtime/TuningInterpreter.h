#pragma once
// The tuning-packet interpreter: runs one packet from the packet buffer on a runtime instance and
// writes the reply over it.

#include <cstdint>

#include "dsp-runtime/RuntimeInstance.h"
#include "dsp-runtime/TuningPacket.h"

namespace velmora::dsp {

// The process-wide packet buffer (words and size in words). A buffer must hold at least the
// 3 words of a status reply.
void SetPacketBuffer(uint32_t* words, uint32_t sizeWords);
uint32_t* GetPacketBuffer(uint32_t* sizeWords = nullptr);

inline constexpr uint32_t MIN_PACKET_BUFFER_WORDS = 3;

// Installs a packet buffer for its lifetime and puts the previous one back afterwards, so that no
// buffer stays installed once its owner has returned.
class ScopedPacketBuffer {
 public:
  ScopedPacketBuffer(uint32_t* words, uint32_t sizeWords);
  ~ScopedPacketBuffer();
  ScopedPacketBuffer(const ScopedPacketBuffer&) = delete;
  ScopedPacketBuffer& operator=(const ScopedPacketBuffer&) = delete;

 private:
  uint32_t* m_previous;
  uint32_t m_previousWords;
};

// Runs the packet in the packet buffer. Answers 0 when the opcode ran (its outcome is in the
// reply) or the code of a refused packet: DSP_PACKET_TOO_LONG, DSP_BAD_CHECKSUM or
// DSP_UNKNOWN_OPCODE, also answered in a 3-word reply. A packet of length 0 is run without the
// checksum test. Arguments are read only within the packet's length and the reply never passes
// the buffer: a packet short of the words its opcode needs answers DSP_WRONG_WORD_COUNT, a reply
// that would not fit DSP_OUT_OF_RANGE. Answers DSP_OUT_OF_RANGE without touching anything when no
// buffer of at least MIN_PACKET_BUFFER_WORDS is installed.
int32_t ExecuteTuningPacket(RuntimeInstance& instance);

}  // namespace velmora::dsp
