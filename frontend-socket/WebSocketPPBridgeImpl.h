#pragma once
// The WebSocket server the user interface connects to, on the daemon's event loop.
//
// It listens on the loopback addresses only (127.0.0.1 and ::1): the page runs in a browser
// on the device itself, and whoever holds a connection controls the phone link, the settings
// and the device's power. Connections whose Origin is not what the device's page sends are
// refused (403).
//
// The WebSocket library stays behind this header (it must be compiled as C++17, the rest of
// the daemon is C++20).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "frontend-socket/IJavaScriptBridge.h"

namespace velmora::quillwren {

class WebSocketPPBridgeImpl final : public IJavaScriptBridge {
 public:
  using MessageCallback = std::function<void(const std::string&)>;
  using OpenCallback = std::function<void()>;

  static constexpr uint16_t kUiPort = 8890;
  static constexpr int kListenBacklog = 128;
  // A connection whose peer leaves more than this unread is closed rather than buffered
  // further; a single text larger than this is refused (no page could take it).
  static constexpr size_t kMaxUnsentBytes = 8u * 1024 * 1024;
  // Largest message accepted from the user interface (its messages are small JSON objects).
  static constexpr size_t kMaxReceivedMessageSize = 1024 * 1024;

  // Listens at once on 127.0.0.1 and ::1 (port 0: any free port, the same on both). Throws
  // std::runtime_error when it cannot listen, for example when another daemon holds the port;
  // a machine without IPv6 gets a warning and 127.0.0.1 only. The callbacks run on the loop
  // thread: onMessage with the payload of every text or binary message, onOpen for every
  // opened connection.
  WebSocketPPBridgeImpl(MessageCallback onMessage, OpenCallback onOpen, uint16_t port = kUiPort);
  // Loop thread: closes the connections and the listening sockets.
  ~WebSocketPPBridgeImpl() override;
  WebSocketPPBridgeImpl(const WebSocketPPBridgeImpl&) = delete;
  WebSocketPPBridgeImpl& operator=(const WebSocketPPBridgeImpl&) = delete;

  bool send(const std::string& text) override;

  // The port listened on.
  uint16_t port() const;
  // Open connections (loop thread).
  size_t connectionCount() const;

 private:
  struct Server;
  std::unique_ptr<Server> m_server;
};

// Origins a connection may come from: none (a native client on the device) and what the
// device's page, opened from the file system, sends: "null", or exactly "file://". A sandboxed
// frame or an opaque-origin page of any site sends "null" as well; nothing in the handshake
// tells it from the device's page (README.md, user interface).
bool isLocalOrigin(const std::string& origin);

}  // namespace velmora::quillwren
