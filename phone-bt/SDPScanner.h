#pragma once
// Finds, on a thread of its own ("sdp"), the RFCOMM channel on which the active phone offers
// the phone app's service (Android) or iAP2 (iPhone), and then any extra services asked for.
// A found service becomes BT_SERVICE_INFO; a phone that keeps refusing or not answering
// becomes TRANSPORT_CONNECTION_ERROR, so that the connection policy moves on.

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/IEventBroker.h"
#include "phone-bt/ISdpStatus.h"

namespace velmora::quillwren {

class SDPScanner : public ISdpStatus {
 public:
  explicit SDPScanner(std::shared_ptr<IEventBroker> broker);
  // Joins the thread; a search under way finishes first (up to libbluetooth's time-out).
  ~SDPScanner() override;
  SDPScanner(const SDPScanner&) = delete;
  SDPScanner& operator=(const SDPScanner&) = delete;

  // A new run for the phone; targetUuid empty for a full discovery, else only that
  // service is searched again.
  void start(const std::string& mac, int phoneType, const std::string& targetUuid);
  // Ends the run without a lock; a search under way finishes its pass.
  void stop();
  void setPhoneType(int phoneType);
  // An extra service to look for on phones of that type (does not wake the thread).
  void addRequest(const std::string& serviceUuid, int phoneType);

  bool requestInProgress() const override { return m_requestInProgress.load(); }

  // Flags shared with the Bluetooth management and the RFCOMM transport factory.
  std::atomic<bool> m_running{true};
  std::atomic<bool> m_active{false};
  std::atomic<bool> m_requestInProgress{false};
  std::atomic<bool> m_reset{false};
  std::atomic<bool> m_interappConnected{false};
  std::atomic<bool> m_pairingInProgress{false};
  std::atomic<bool> m_deviceConnecting{false};
  std::atomic<bool> m_incomingConnection{false};
  // Successful app-service searches since creation.
  std::atomic<int> m_servicesFound{0};
  std::atomic<int> m_connectFailures{0};
  std::atomic<int> m_noResponseCount{0};
  std::atomic<int> m_tries{0};

 private:
  // Per run, on the thread: service key -> found, and service UUID -> phone type.
  using FoundMap = std::map<std::string, bool>;
  using TypeMap = std::map<std::string, int>;

  void run();
  void discoveryPass(FoundMap& found, TypeMap& types);
  void searchAppService(const std::string& mac, int phoneType, FoundMap& found);
  void searchExtraService(const std::string& mac, int phoneType, FoundMap& found, const TypeMap& types);
  void finishIfSettled(int phoneType, FoundMap& found, const TypeMap& types);
  void publishServiceInfo(const std::string& mac, const std::string& uuid, int channel);
  void publishConnectionError(int error);
  // Waits on the condition variable until the predicate holds or the scanner ends.
  template <typename Predicate>
  void waitFor(std::chrono::milliseconds timeout, Predicate predicate);

  std::shared_ptr<IEventBroker> m_broker;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::string m_mac;
  int m_phoneType = 1;
  std::vector<std::pair<std::string, int>> m_requests;
  std::string m_targetUuid;
  std::thread m_thread;  // last: starts once everything above exists
};

}  // namespace velmora::quillwren
