#pragma once
// Runs an accessory link on the event loop over a Unix socket to the iPhone simulator, the
// way the manager will: a 1 ms QuietTimer reads what arrived, feeds the parser and turns the
// run loop; the link's timers are the default one-shot Timers on the real clock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "iap2_link/iAP2Link/iAP2Link.h"

namespace velmora::quillwren {
class QuietTimer;
}

class SimulatorDriver {
 public:
  explicit SimulatorDriver(const std::string& socketPath);
  ~SimulatorDriver();

  bool connected() const { return m_connected.load(); }
  int fsmErrors() const { return m_fsmErrors.load(); }
  void queueSend(uint8_t session, std::vector<uint8_t> bytes);
  size_t receivedSize(uint8_t session);
  std::string receivedSha256(uint8_t session);
  static std::string sha256Hex(const std::vector<uint8_t>& bytes);

  // Loop-thread side, reached from the link's callbacks.
  void writeAll(const uint8_t* data, size_t length);
  void onData(uint8_t session, const uint8_t* data, size_t length);
  void onConnected(bool connected) { m_connected = connected; }
  void onFsmError() { ++m_fsmErrors; }
  void onPacket(iAP2Packet_st* packet);
  bool signalled = false;

 private:
  void tick();
  void runOnLoop(const std::function<void()>& work);

  int m_fd = -1;
  std::vector<uint8_t> m_block;
  iAP2LinkRunLoop_st* m_runLoop = nullptr;
  iAP2PacketReceiver_st m_receiver{};
  std::unique_ptr<velmora::quillwren::QuietTimer> m_runTimer;
  std::atomic<bool> m_connected{false};
  std::atomic<int> m_fsmErrors{0};
  std::mutex m_mutex;
  std::map<uint8_t, std::vector<uint8_t>> m_received;
};
