/*
 * Drives an accessory link over a Unix socket for the tests, with two threads involved. The link,
 * receiver and timer are created, used and destroyed on the event loop; calls from the test thread
 * get there through runOnLoop, which blocks until the work is done. Each tick moves socket bytes
 * through the receiver into onPacket and then turns the run loop, whose callbacks write to the
 * socket or store received data. Results reach the test thread through atomics and a map guarded
 * by m_mutex.
 */
#include "iap2_link/tests/SimulatorDriver.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <future>

#include "common/MainEventLoop.h"
#include "common/Sha256.h"
#include "common/Timer.h"
#include "iap2_link/iAP2Link/iAP2Log.h"

using velmora::quillwren::MainEventLoop;

namespace {

SimulatorDriver* driverOf(iAP2Link_st* link) { return static_cast<SimulatorDriver*>(link->context); }

void onSendPacket(iAP2Link_st* link, iAP2Packet_st* packet) {
  driverOf(link)->writeAll(packet->buffer(), packet->packetLen);
}
void onDataReady(iAP2Link_st* link, const uint8_t* data, uint32_t length, uint8_t session) {
  driverOf(link)->onData(session, data, length);
}
void onConnected(iAP2Link_st* link, bool connected) { driverOf(link)->onConnected(connected); }
// Only the good detect sequence goes out; a request for the bad one writes nothing.
void onSendDetect(iAP2Link_st* link, bool bad) {
  if (!bad) driverOf(link)->writeAll(kiAP2DetectBytes, sizeof kiAP2DetectBytes);
}
// Just raises a flag; tick does the work, so the run loop is not re-entered from its own callback.
void onSignal(iAP2Link_st* link) { driverOf(link)->signalled = true; }
void onFsmError(iAP2FSM_st*, void* argument) { static_cast<SimulatorDriver*>(argument)->onFsmError(); }
void onReceived(void* context, iAP2Packet_st* packet) { static_cast<SimulatorDriver*>(context)->onPacket(packet); }

}  // namespace

SimulatorDriver::SimulatorDriver(const std::string& socketPath) {
  m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  // After a failed connect no link or timer is created, so connected() stays false.
  if (connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(m_fd);
    m_fd = -1;
    return;
  }
  runOnLoop([this] {
    iAP2LinkGlobalsReset(7);
    iAP2LogEnable(kiAP2LogLog, true);
    // This callback is set for the state machines as a whole, not for one link, and it holds this;
    // the destructor therefore clears it.
    iAP2FSMSetErrorCallback(::onFsmError, this);
    iAP2SynParam_st proposal = iAP2LinkAccessoryProposal();
    iAP2PacketReceiverInit(&m_receiver, proposal.maxPacketSize, onReceived, this);
    // The run loop is built in this storage, so the vector must not be resized while the run loop
    // exists.
    m_block.resize(iAP2LinkRunLoopGetBufferSize() + 32);
    iAP2LinkCallbacks_st callbacks{onSendPacket, onDataReady, ::onConnected, onSendDetect, onSignal};
    m_runLoop = iAP2LinkRunLoopCreateAccessory(&proposal, this, &callbacks, m_block.data());
    iAP2LinkRunLoopSetEvent(m_runLoop, kiAP2LinkRunLoopAttach);
    signalled = true;
    // Created last, because tick uses the receiver and the run loop.
    m_runTimer = std::make_unique<velmora::quillwren::QuietTimer>(1, [this] { tick(); }, false);
  });
}

SimulatorDriver::~SimulatorDriver() {
  runOnLoop([this] {
    // The timer goes first, so that no tick can reach the run loop or receiver once they are
    // deleted.
    m_runTimer.reset();
    iAP2LinkRunLoopDelete(m_runLoop);
    iAP2PacketReceiverFree(&m_receiver);
    iAP2FSMSetErrorCallback(nullptr, nullptr);
  });
  if (m_fd >= 0) close(m_fd);
}

// Capturing by reference works because the caller waits until the work has finished. Do not call
// it on the loop thread, which would wait for work queued behind itself.
void SimulatorDriver::runOnLoop(const std::function<void()>& work) {
  std::promise<void> done;
  MainEventLoop::instance().post([&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

void SimulatorDriver::tick() {
  uint8_t buffer[65536];
  for (;;) {
    ssize_t got = recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
    // No data yet, end of stream and errors all end the reading the same way.
    if (got <= 0) break;
    iAP2PacketReceiverFeed(&m_receiver, buffer, static_cast<size_t>(got));
  }
  // At most 64 turns, so a link that keeps signalling cannot hold the event loop; a flag still set
  // is picked up by the next tick. Clearing it before the run keeps signals raised during the run.
  // A true result earns another turn only if the flag was set beforehand, so true without new
  // signals ends after the second turn.
  for (int turns = 0; turns < 64; ++turns) {
    bool wasSignalled = signalled;
    signalled = false;
    bool queued = iAP2LinkRunLoopRunOnce(m_runLoop, nullptr);
    if (!signalled && !(queued && wasSignalled)) break;
  }
}

// Runs inside the receiver's feed call, once for each parsed packet, before tick's own turns.
void SimulatorDriver::onPacket(iAP2Packet_st* packet) { iAP2LinkRunLoopRunOnce(m_runLoop, packet); }

// Loops over partial sends and holds the loop thread while the socket is full, polling up to 100
// ms at a time. Errors other than EAGAIN and EINTR abandon the rest. MSG_NOSIGNAL turns a closed
// peer into such an error instead of a SIGPIPE.
void SimulatorDriver::writeAll(const uint8_t* data, size_t length) {
  while (length > 0 && m_fd >= 0) {
    ssize_t sent = send(m_fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno != EAGAIN && errno != EINTR) return;
      pollfd waitFor{m_fd, POLLOUT, 0};
      poll(&waitFor, 1, 100);
      continue;
    }
    data += sent;
    length -= static_cast<size_t>(sent);
  }
}

void SimulatorDriver::onData(uint8_t session, const uint8_t* data, size_t length) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto& bytes = m_received[session];
  bytes.insert(bytes.end(), data, data + length);
}

void SimulatorDriver::queueSend(uint8_t session, std::vector<uint8_t> bytes) {
  runOnLoop([&] {
    iAP2LinkRunLoopQueueSendData(m_runLoop, bytes.data(), static_cast<uint32_t>(bytes.size()), session);
  });
}

// A session that has received nothing gets an empty entry here and reports 0.
size_t SimulatorDriver::receivedSize(uint8_t session) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_received[session].size();
}

std::string SimulatorDriver::receivedSha256(uint8_t session) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return sha256Hex(m_received[session]);
}

std::string SimulatorDriver::sha256Hex(const std::vector<uint8_t>& bytes) {
  velmora::quillwren::Sha256 hash;
  hash.update(bytes.data(), bytes.size());
  uint8_t digest[velmora::quillwren::Sha256::kDigestSize];
  hash.digest(digest);
  std::string hex;
  // Two hex digits and the terminator.
  char two[3];
  for (uint8_t byte : digest) {
    snprintf(two, sizeof two, "%02x", byte);
    hex += two;
  }
  return hex;
}
