/*
 * Turns TCP messages into DSP commands and sends the replies back on the same server. The server
 * calls back once per message; the bytes go into an assembler that holds a partial packet between
 * calls, and a complete packet is run on the runtime. One buffer serves as the packet under
 * assembly, the command and the reply, so each step must finish before the next message is added.
 * Failures travel as exceptions up to the callback, which logs them, and no reply is sent.
 */
#include "vsdk-curl/src/audio/TuningListener.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "vsdk-curl/src/audio/DspRuntimeUtilities.h"

namespace velmora::vsdk::afe {

namespace {
constexpr const char* kListenerFile = "../vendor/vsdk-curl/src/audio/TuningListener";
// 4104 words: a request must stay below the 4105-word buffer, while a reply may fill it.
constexpr uint32_t kMaxPacketWords = TuningPacketAssembler::MAX_COMMAND_BUFFER_LEN - 1;
}  // namespace

TuningListener::TuningListener(dsp::CDspLib* runtime, std::function<void(const std::string&)> log)
    : m_runtime(runtime), m_log(std::move(log)), m_server(std::make_unique<dsp::TCPServer>()) {}

void TuningListener::start(uint16_t port) {
  m_port = port;
  // The callback is registered before listening starts, so no message can arrive without a
  // handler.
  m_server->SetDataCallback(this, notifyCallback);
  const int error = m_server->StartBinaryListener(port, dsp::TCPServer::LOOPBACK_ADDRESS);
  if (error != 0)
    throw AssertionFailureException("error == 0", kListenerFile, 61,
                                    "Could not bind TuningListener to port " + std::to_string(port));
}

void TuningListener::notifyCallback(void* listener, int count) {
  auto* self = static_cast<TuningListener*>(listener);
  // Nothing may unwind into the server's thread: a refused message is logged and dropped.
  try {
    self->handleMessage(count);
  } catch (const AssertionFailureException& e) {
    if (self->m_log) self->m_log(e.what());
  }
}

void TuningPacketAssembler::reset() {
  m_accumulated = 0;
  m_expected = 0;
}

// Example: a first word of 0x00030000 announces 3 words, 12 bytes. A first message of 8 bytes is
// stored and gives false; a second of 8 bytes completes the packet with its first 4, and the other
// 4 are dropped.
bool TuningPacketAssembler::add(const uint8_t* message, uint32_t length, int count) {
  if (length == 0 || !message)
    throw AssertionFailureException("messageLength != 0", kListenerFile, 13, "notifyCallback: illegal zero length message");
  // A new packet must at least carry its header word, and announce a length.
  if (m_expected == 0 && length < 4) {
    reset();
    throw AssertionFailureException("messageLength >= 4", kListenerFile, 19,
                                    "notifyCallback: message of " + std::to_string(length) + " bytes carries no packet header");
  }
  uint32_t firstWord = 0;
  // A continuation message may be shorter than 4 bytes, so the copy is bounded by its length; its
  // first word is then not used as a header.
  std::memcpy(&firstWord, message, std::min<size_t>(4, length));
  const uint32_t expected = m_expected ? m_expected : firstWord >> 16;
  if (expected == 0) {
    reset();
    throw AssertionFailureException("expected != 0", kListenerFile, 21, "notifyCallback: packet announces 0 words");
  }
  // Checked before any copy, as this bound keeps both copies below inside m_packet.
  if (expected > kMaxPacketWords)
    throw AssertionFailureException(
        "len < MAX_COMMAND_BUFFER_LEN", kListenerFile, 23,
        "count = " + std::to_string(count) + ". messageLength = " + std::to_string(length) + "\n" +
            "notifyCallback: packet " + std::to_string(firstWord) + "len " + std::to_string(expected) +
            " too big (max " + std::to_string(MAX_COMMAND_BUFFER_LEN) + ")");

  auto* packetBytes = reinterpret_cast<uint8_t*>(m_packet);
  const uint32_t packetBytesWanted = expected * 4;
  if (m_accumulated + length < packetBytesWanted) {
    std::memcpy(packetBytes + m_accumulated, message, length);
    m_expected = expected;
    m_accumulated += length;
    return false;
  }
  std::memcpy(packetBytes + m_accumulated, message, packetBytesWanted - m_accumulated);
  // Clears only the counters; the packet words stay for the caller until the next add.
  reset();
  return true;
}

// The packet must point to a buffer of the full 4105 words, since the runtime is told it may use
// that much for its reply.
uint32_t runTuningPacket(dsp::CDspLib& runtime, uint32_t* packet) {
  const int32_t result = runtime.SendCommand(packet, TuningPacketAssembler::MAX_COMMAND_BUFFER_LEN);
  if (result != 0)
    throw AssertionFailureException("error == 0", kListenerFile, 40,
                                    "notifyCallback: SendCommand failed with " + std::to_string(result));
  // SendCommand has overwritten the request, so this header is the reply's; its length is checked
  // before it sets how many bytes are sent.
  const uint32_t replyWords = packet[0] >> 16;
  if (replyWords > TuningPacketAssembler::MAX_COMMAND_BUFFER_LEN)
    throw AssertionFailureException("len <= MAX_COMMAND_BUFFER_LEN", kListenerFile, 44,
                                    "notifyCallback: reply packet len " + std::to_string(replyWords) +
                                        " too big. Max packet length is " +
                                        std::to_string(TuningPacketAssembler::MAX_COMMAND_BUFFER_LEN));
  return replyWords;
}

void TuningListener::handleMessage(int count) {
  const std::vector<uint8_t>& message = m_server->PopBinaryMessage();
  if (!m_assembler.add(message.data(), static_cast<uint32_t>(message.size()), count)) return;
  uint32_t* packet = m_assembler.packet();
  const uint32_t replyWords = runTuningPacket(*m_runtime, packet);
  const int sent = m_server->SendBinaryMessage(packet, replyWords * 4);
  if (sent != 0)
    throw AssertionFailureException("error == 0", kListenerFile, 49,
                                    "notifyCallback: SendBinaryMessage failed with " + std::to_string(sent));
}

}  // namespace velmora::vsdk::afe
