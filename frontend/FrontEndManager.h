#pragma once
// The daemon's link to the user interface, a page in the device's browser. It owns the
// WebSocket server and starts the browser. Broker events become JSON messages for the page
// (FrontEndMessages.h); the last message of each state type is kept and replayed to every
// page that connects, before UI_CONNECTED is published. Messages from the page become calls
// to the phone (a numeric "msgId"), answered later with "call_result" or "call_error" under
// the same "msgId", or FRONTEND_ACTION for the components that act on user actions.
//
// Loop thread only: the broker delivers there and the server runs there.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/IEventBroker.h"
#include "frontend-socket/IJavaScriptBridge.h"

namespace velmora::quillwren {

class FrontEndManager final : public IEventObserver {
 public:
  using MessageCallback = std::function<void(const std::string&)>;
  using OpenCallback = std::function<void()>;
  using BridgeFactory = std::function<std::unique_ptr<IJavaScriptBridge>(MessageCallback, OpenCallback)>;

  static constexpr const char* kRestrictedModeRefusal = "discarded_in_restricted_mode";

  // Listens on the user-interface port (throws std::runtime_error when it cannot, for
  // example when another daemon holds it), then starts the browser command (--browser-cmd)
  // on a thread of its own.
  FrontEndManager(std::shared_ptr<IEventBroker> broker, const std::string& browserCmd);
  // The same with the bridge the factory makes (tests).
  FrontEndManager(std::shared_ptr<IEventBroker> broker, const std::string& browserCmd,
                  const BridgeFactory& makeBridge);
  ~FrontEndManager() override;

  void onEvent(const Event* event) override;

  // A message from the page.
  void onFrontendEvent(const std::string& text);
  // A page connected: the cached states in type order, then UI_CONNECTED.
  void onUiConnected();
  // Keeps the message under its "type" (replacing the older one) and sends it.
  void cacheStateUpdate(const nlohmann::json& message);

  // For tests and diagnostics.
  const std::map<std::string, std::string>& stateUpdateCache() const { return m_stateUpdateCache; }
  bool restrictedMode() const { return m_restrictedMode; }
  bool relaunchPending() const { return m_relaunchPending; }

 private:
  void handleEvent(const Event& event);
  void onConnectionStatus(const Event& event);
  void sendPausedPlayerState();
  void onCall(const nlohmann::json& call);
  void send(const nlohmann::json& message);

  std::shared_ptr<IEventBroker> m_broker;
  std::unique_ptr<IJavaScriptBridge> m_bridge;
  // Message type -> compact text of its last message; byte-wise key order is replay order.
  std::map<std::string, std::string> m_stateUpdateCache;
  bool m_restrictedMode = false;
  bool m_relaunchPending = false;
};

}  // namespace velmora::quillwren
