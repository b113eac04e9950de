#pragma once
// The tuning connection of the voice layout: reassembles tuning packets from the TCP messages a
// PC tool sends, runs each on the DSP runtime and sends the reply back. It binds the loopback
// address only (the port gives read and write access to the running DSP); a PC reaches it
// through a port forward.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dsp-runtime/CDspLib.h"
#include "dsp-runtime/TCPServer.h"

namespace velmora::vsdk::afe {

// Reassembles tuning packets from the messages of one connection (outside input). A packet's
// first word carries its length in words in its upper 16 bits; the messages of one packet follow
// each other, bytes beyond the packet are discarded. A refused message raises
// AssertionFailureException with its report and stores nothing.
class TuningPacketAssembler {
 public:
  static constexpr uint32_t MAX_COMMAND_BUFFER_LEN = 4105;

  // True when the packet is complete in packet() (the state is reset for the next one).
  bool add(const uint8_t* message, uint32_t length, int count);
  uint32_t* packet() { return m_packet; }

 private:
  void reset();

  uint32_t m_packet[MAX_COMMAND_BUFFER_LEN] = {};
  uint32_t m_accumulated = 0;  // bytes
  uint32_t m_expected = 0;     // words, 0: no packet pending
};

class TuningListener {
 public:
  static constexpr uint32_t MAX_COMMAND_BUFFER_LEN = TuningPacketAssembler::MAX_COMMAND_BUFFER_LEN;
  static constexpr uint16_t kDefaultPort = 15002;

  // `log` receives the report of every refused message (called on the server's thread).
  TuningListener(dsp::CDspLib* runtime, std::function<void(const std::string&)> log);
  TuningListener(const TuningListener&) = delete;
  TuningListener& operator=(const TuningListener&) = delete;

  // Starts the server on 127.0.0.1:port; raises AssertionFailureException when it cannot bind.
  void start(uint16_t port);
  uint16_t port() const { return m_port; }

  // Server thread, once per received message.
  static void notifyCallback(void* listener, int count);

 private:
  void handleMessage(int count);

  dsp::CDspLib* m_runtime;
  std::function<void(const std::string&)> m_log;
  std::unique_ptr<dsp::TCPServer> m_server;
  uint16_t m_port = kDefaultPort;
  TuningPacketAssembler m_assembler;
};

// Runs one complete packet on the runtime; the reply replaces it. Raises
// AssertionFailureException when the runtime refuses the buffer or the reply is too long.
// Returns the reply's length in words.
uint32_t runTuningPacket(dsp::CDspLib& runtime, uint32_t* packet);

}  // namespace velmora::vsdk::afe
