#pragma once
// Runs one accessory link in virtual time against bytes that a test plays as the device.
// Everything the link sends is parsed back into packets; timers fire when the test advances
// the clock.

#include <cstdint>
#include <string>
#include <vector>

#include "iap2_link/iAP2Link/iAP2Link.h"

struct SentPacket {
  iAP2PacketKind kind = kiAP2PacketKindNormal;
  uint8_t control = 0, seq = 0, ack = 0, session = 0;
  std::vector<uint8_t> payload;
  std::vector<uint8_t> wire;
};

class LinkHarness {
 public:
  explicit LinkHarness(uint32_t startMs = 1000, unsigned seed = 1);
  ~LinkHarness();

  // Attaches and runs until the link waits (detect sent).
  void attach();
  void feed(const std::vector<uint8_t>& bytes);
  void runPending();
  // Moves the clock on in steps, firing timers as they fall due.
  void advance(uint32_t ms);

  // Device-side packets (checksums filled in).
  static std::vector<uint8_t> packet(uint8_t control, uint8_t seq, uint8_t ack, uint8_t session,
                                     const std::vector<uint8_t>& payload = {});
  static std::vector<uint8_t> synPayload(const iAP2SynParam_st& param);
  static iAP2SynParam_st deviceParams();  // the proposal's values, so one SYN+ACK connects
  // Detect, our SYN, the device's SYN+ACK, our ACK: leaves the link connected.
  void connect(const iAP2SynParam_st& device = deviceParams());

  std::vector<SentPacket> takeSent();
  iAP2Link_st* link() { return &m_runLoop->link; }
  iAP2LinkRunLoop_st* runLoop() { return m_runLoop; }
  uint32_t now() const { return m_now; }

  std::vector<SentPacket> sent;
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> delivered;  // session, bytes
  std::vector<bool> connectedReports;
  std::vector<bool> detects;  // bad flag of each detect sent
  int fsmErrors = 0;
  bool signalled = false;
  uint8_t deviceSeq = 0x40;  // next device sequence number
  uint32_t pendingDelay = 0;

  uint32_t m_now;
  bool m_timerArmed = false;
  uint32_t m_timerDue = 0;
  iAP2Timer_st* m_timerList = nullptr;

 private:
  std::vector<uint8_t> m_block;
  iAP2LinkRunLoop_st* m_runLoop = nullptr;
  iAP2PacketReceiver_st m_receiver{};
};
