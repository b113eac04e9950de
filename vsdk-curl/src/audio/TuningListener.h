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

class TuningListener {
 public:
  static constexpr uint32_t MAX_COMMAND_BUFFER_LEN = 4105;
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
  void resetPacket();

  dsp::CDspLib* m_runtime;
  std::function<void(const std::string&)> m_log;
  std::unique_ptr<dsp::TCPServer> m_server;
  uint16_t m_port = kDefaultPort;
  uint32_t m_packet[MAX_COMMAND_BUFFER_LEN] = {};
  uint32_t m_accumulated = 0;  // bytes
  uint32_t m_expected = 0;     // words, 0: no packet pending
};

}  // namespace velmora::vsdk::afe
