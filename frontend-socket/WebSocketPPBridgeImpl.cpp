// This translation unit is compiled as C++17: WebSocket++ 0.8.2 does not build as C++20 with
// GCC 12.

#include "frontend-socket/WebSocketPPBridgeImpl.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <websocketpp/config/asio_no_tls.hpp>
#include <websocketpp/server.hpp>
#include <websocketpp/utf8_validator.hpp>

#include "common/Cancellable.h"
#include "common/CloseOnExec.h"
#include "common/Log.h"
#include "common/MainEventLoop.h"

namespace velmora::quillwren {
namespace {

namespace wslog = websocketpp::log;

// WebSocket++'s own log lines, through the daemon's log function and so under its level.
// Error channels keep their severity; the access channels that are on (connections opened,
// closed and failed) are debug lines. Frame and message dumps are never switched on.
template <typename Concurrency, typename Names>
class DaemonLogger {
 public:
  explicit DaemonLogger(wslog::channel_type_hint::value hint = wslog::channel_type_hint::access)
      : DaemonLogger(0xffffffff, hint) {}
  DaemonLogger(wslog::level staticChannels, wslog::channel_type_hint::value hint)
      : m_staticChannels(staticChannels), m_errorChannels(hint == wslog::channel_type_hint::error) {}

  void set_channels(wslog::level channels) {
    if (channels == Names::none) {
      m_dynamicChannels = 0;
      return;
    }
    m_dynamicChannels |= channels & m_staticChannels;
  }
  void clear_channels(wslog::level channels) { m_dynamicChannels &= ~channels; }

  void write(wslog::level channel, const std::string& text) { write(channel, text.c_str()); }
  void write(wslog::level channel, const char* text) {
    if (!dynamic_test(channel)) return;
    // Cut: the lines quote the client's request (its User-Agent, its path).
    logMessage(__FILE_NAME__, __LINE__, levelOf(channel), "websocketpp %s: %.200s", Names::channel_name(channel),
               text);
  }

  constexpr bool static_test(wslog::level channel) const { return (channel & m_staticChannels) != 0; }
  bool dynamic_test(wslog::level channel) { return (channel & m_dynamicChannels) != 0; }

 private:
  int levelOf(wslog::level channel) const {
    if (!m_errorChannels) return LOG_DEBUG;
    if (channel & (wslog::elevel::rerror | wslog::elevel::fatal)) return LOG_ERROR;
    if (channel & wslog::elevel::warn) return LOG_WARNING;
    if (channel & wslog::elevel::info) return LOG_INFO;
    if (channel & wslog::elevel::library) return LOG_DEBUG;
    return LOG_VERBOSE;
  }

  const wslog::level m_staticChannels;
  std::atomic<wslog::level> m_dynamicChannels{0};
  const bool m_errorChannels;
};

constexpr long kDroppedCloseWaitMs = 1000;
constexpr int kPortPickAttempts = 8;

// Whether the error is the system's error `number`: Asio reports system errors in a category of
// its own, which the std::errc conditions do not match.
bool isSystemError(const std::error_code& error, int number) {
  return error.value() == number &&
         (error.category() == asio::error::get_system_category() || error.category() == std::system_category());
}

constexpr const char* kProtocolVersion = "13";

constexpr wslog::level kAccessChannels = wslog::alevel::connect | wslog::alevel::disconnect | wslog::alevel::fail;

struct UiServerConfig : websocketpp::config::asio {
  typedef UiServerConfig type;
  typedef websocketpp::config::asio base;

  typedef DaemonLogger<base::concurrency_type, wslog::elevel> elog_type;
  typedef DaemonLogger<base::concurrency_type, wslog::alevel> alog_type;

  struct transport_config : public base::transport_config {
    typedef type::elog_type elog_type;
    typedef type::alog_type alog_type;
  };
  typedef websocketpp::transport::asio::endpoint<transport_config> transport_type;

  static const wslog::level alog_level = kAccessChannels;
};

using UiServer = websocketpp::server<UiServerConfig>;
using ConnectionPtr = UiServer::connection_ptr;

ConnectionPtr connectionOf(const websocketpp::connection_hdl& handle) {
  return std::static_pointer_cast<UiServer::connection_type>(handle.lock());
}

// Exceptions of the callbacks must not unwind through the library's completion handlers.
template <typename Work>
void guarded(const char* what, Work&& work) {
  try {
    work();
  } catch (const std::exception& e) {
    LOGE("WebSocketPPBridgeImpl: %s failed: %s", what, e.what());
  }
}

}  // namespace

bool isLocalOrigin(const std::string& origin) {
  // A page opened from a file sends "null" in Chromium, "file://" in Chromium run with
  // --allow-file-access-from-files. Pages served over http or https, loopback hosts
  // included, are not the device's page.
  return origin.empty() || origin == "null" || origin == "file://";
}

struct WebSocketPPBridgeImpl::Server {
  MessageCallback onMessage;
  OpenCallback onOpen;
  // One endpoint per loopback address; the first is 127.0.0.1.
  std::vector<std::shared_ptr<UiServer>> endpoints;
  // The open connections, keyed by the connection's address.
  std::unordered_map<const void*, ConnectionPtr> connections;
  // Reset first on destruction: handlers still queued for closing connections then do nothing.
  std::unique_ptr<Cancellable> lifetime = std::make_unique<Cancellable>();

  void handleOpen(const websocketpp::connection_hdl& handle);
  void handleClose(const websocketpp::connection_hdl& handle);
  void handleMessage(const websocketpp::connection_hdl& handle, const UiServer::message_ptr& message);
  void handleFail(const websocketpp::connection_hdl& handle);
  bool validate(const websocketpp::connection_hdl& handle);

  std::shared_ptr<UiServer> makeEndpoint();
  // Closes the connection (it has been taken out of the set already); abort: at once, with a
  // reset, what it has not taken yet is dropped.
  void drop(const ConnectionPtr& connection, const char* reason, bool abort);
  void release();
};

void WebSocketPPBridgeImpl::Server::handleOpen(const websocketpp::connection_hdl& handle) {
  ConnectionPtr connection = connectionOf(handle);
  if (!connection) return;
  connections.emplace(connection.get(), connection);
  LOGD("WebSocketPPBridgeImpl::onOpen %p", static_cast<const void*>(connection.get()));
  guarded("open callback", [this] { onOpen(); });
}

void WebSocketPPBridgeImpl::Server::handleClose(const websocketpp::connection_hdl& handle) {
  ConnectionPtr connection = connectionOf(handle);
  if (!connection) return;
  LOGD("WebSocketPPBridgeImpl::onClose %p", static_cast<const void*>(connection.get()));
  connections.erase(connection.get());
}

void WebSocketPPBridgeImpl::Server::handleMessage(const websocketpp::connection_hdl&,
                                                  const UiServer::message_ptr& message) {
  LOGV("WebSocketPPBridgeImpl::onMessage");
  guarded("message callback", [&] { onMessage(message->get_payload()); });
}

void WebSocketPPBridgeImpl::Server::handleFail(const websocketpp::connection_hdl& handle) {
  ConnectionPtr connection = connectionOf(handle);
  if (!connection) return;
  std::error_code error = connection->get_ec();
  LOGE("WebSocketPPBridgeImpl::onFail %d %s", error.value(), error.message().c_str());
}

bool WebSocketPPBridgeImpl::Server::validate(const websocketpp::connection_hdl& handle) {
  ConnectionPtr connection = connectionOf(handle);
  if (!connection) return false;
  // The drafts before version 13 carry the page's origin elsewhere ("Sec-WebSocket-Origin")
  // or not at all, so the check below would let a foreign page through; every browser and
  // client of the device speaks 13.
  const std::string& version = connection->get_request_header("Sec-WebSocket-Version");
  if (version != kProtocolVersion) {
    LOGW("WebSocket connection refused: protocol version \"%.200s\", only %s", version.c_str(), kProtocolVersion);
    connection->set_status(websocketpp::http::status_code::upgrade_required);
    connection->replace_header("Sec-WebSocket-Version", kProtocolVersion);
    return false;
  }
  const std::string& origin = connection->get_request_header("Origin");
  if (isLocalOrigin(origin)) return true;
  LOGW("WebSocket connection refused: Origin %.200s is not the local user interface", origin.c_str());
  connection->set_status(websocketpp::http::status_code::forbidden);
  return false;
}

std::shared_ptr<UiServer> WebSocketPPBridgeImpl::Server::makeEndpoint() {
  auto endpoint = std::make_shared<UiServer>();
  endpoint->clear_access_channels(wslog::alevel::all);
  endpoint->set_access_channels(kAccessChannels);
  endpoint->set_error_channels(wslog::elevel::all);
  endpoint->init_asio(&MainEventLoop::instance().ioContext());
  endpoint->set_reuse_addr(true);
  endpoint->set_listen_backlog(kListenBacklog);
  endpoint->set_max_message_size(kMaxReceivedMessageSize);
  // Asio opens and accepts its sockets without close-on-exec. The daemon's commands close every
  // descriptor above 2 as they start (CommandRunner), so this mark is the second line, for any
  // other exec: a child still running after the daemon ends would keep the port listening (the
  // restarted daemon could not listen on it) and the pages' connections open. An accepted
  // socket is marked in the completion of its accept.
  endpoint->set_tcp_pre_bind_handler([](const auto& acceptor) {
    setCloseOnExec(acceptor->native_handle());
    return websocketpp::lib::error_code();
  });
  endpoint->set_tcp_pre_init_handler([](const websocketpp::connection_hdl& handle) {
    if (ConnectionPtr connection = connectionOf(handle)) setCloseOnExec(connection->get_raw_socket().native_handle());
  });

  // Every handler runs on the loop thread; after destruction of the bridge it returns at once.
  Cancellable alive(*lifetime);
  auto bind = [this, alive](auto member) {
    return [this, alive, member](auto&&... args) {
      if (alive.isCancelled()) return;
      (this->*member)(args...);
    };
  };
  endpoint->set_open_handler(bind(&Server::handleOpen));
  endpoint->set_close_handler(bind(&Server::handleClose));
  endpoint->set_message_handler(bind(&Server::handleMessage));
  endpoint->set_fail_handler(bind(&Server::handleFail));
  endpoint->set_validate_handler([this, alive](websocketpp::connection_hdl handle) {
    return !alive.isCancelled() && validate(handle);
  });
  return endpoint;
}

void WebSocketPPBridgeImpl::Server::drop(const ConnectionPtr& connection, const char* reason, bool abort) {
  std::error_code ignored;  // a connection that is closing already stays on its way out
  if (abort) {
    // A peer that stopped reading will not see the close frame behind its unread data either:
    // its socket goes after a short wait, and with a reset, so that the kernel does not keep
    // megabytes of unsent data for a peer that may never read them.
    // (Set on the descriptor itself: Asio clears a linger option it set when it destroys the
    // socket, and the library destroys, rather than closes, its sockets.)
    connection->set_close_handshake_timeout(kDroppedCloseWaitMs);
    const linger reset{1, 0};
    ::setsockopt(connection->get_raw_socket().native_handle(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  }
  connection->close(websocketpp::close::status::going_away, reason, ignored);
}

void WebSocketPPBridgeImpl::Server::release() {
  lifetime.reset();
  for (auto& [key, connection] : connections) drop(connection, "server shutting down", false);
  connections.clear();
  for (auto& endpoint : endpoints) {
    std::error_code ignored;
    endpoint->stop_listening(ignored);
  }
  // Closing the acceptors aborts their pending accepts; those completions run later on the
  // loop and reach their endpoint through a plain pointer. The endpoints therefore go only
  // after two more turns of the loop, behind those completions.
  if (endpoints.empty()) return;
  MainEventLoop::instance().post([endpoints = std::move(endpoints)]() mutable {
    MainEventLoop::instance().post([endpoints = std::move(endpoints)] {});
  });
}

WebSocketPPBridgeImpl::WebSocketPPBridgeImpl(MessageCallback onMessage, OpenCallback onOpen, uint16_t port)
    : m_server(std::make_unique<Server>()) {
  m_server->onMessage = std::move(onMessage);
  m_server->onOpen = std::move(onOpen);

  // Port 0: 127.0.0.1 picks a free port, and ::1 may already have that one in use (by a
  // connection's local end, say): then both try again with another. The refused ones stay held
  // until a pair listens, or the kernel could give the same port again.
  const bool anyPort = port == 0;
  std::vector<std::shared_ptr<UiServer>> refused;
  const char* addresses[] = {"127.0.0.1", "::1"};
  for (int attempt = 1;; ++attempt) {
    std::error_code error;
    const char* failed = nullptr;
    for (const char* address : addresses) {
      auto endpoint = m_server->makeEndpoint();
      endpoint->listen(asio::ip::tcp::endpoint(asio::ip::make_address(address), port), error);
      const bool ipv6 = address == addresses[1];
      if (error && ipv6 && (isSystemError(error, EAFNOSUPPORT) || isSystemError(error, EADDRNOTAVAIL))) {
        LOGW("WebSocket server: no IPv6 loopback (%s), listening on 127.0.0.1 only", error.message().c_str());
        error.clear();
        continue;
      }
      if (error) {
        failed = address;
        break;
      }
      if (port == 0) {
        // The first address picked the port; the other one listens on the same.
        asio::error_code ignored;
        port = endpoint->get_local_endpoint(ignored).port();
      }
      m_server->endpoints.push_back(std::move(endpoint));
    }
    if (!error) break;
    // Nothing accepts yet, so the endpoints can go as soon as the constructor ends.
    refused.insert(refused.end(), m_server->endpoints.begin(), m_server->endpoints.end());
    m_server->endpoints.clear();
    if (!anyPort || !isSystemError(error, EADDRINUSE) || attempt == kPortPickAttempts)
      throw std::runtime_error(
          fmt::format("WebSocket server cannot listen on {} port {}: {}", failed, port, error.message()));
    LOGI("WebSocket server: port %u is in use on %s, picking another", static_cast<unsigned>(port), failed);
    port = 0;
  }
  for (auto& endpoint : refused) {
    std::error_code ignored;
    endpoint->stop_listening(ignored);
  }
  // Accepting starts only once every address listens, so a failure above leaves no accept
  // behind that could outlive its endpoint.
  for (auto& endpoint : m_server->endpoints) {
    std::error_code error;
    endpoint->start_accept(error);
    if (error) {
      m_server->release();
      throw std::runtime_error("WebSocket server cannot accept connections: " + error.message());
    }
  }
  LOGI("WebSocket server listening on loopback port %u", static_cast<unsigned>(port));
}

WebSocketPPBridgeImpl::~WebSocketPPBridgeImpl() { m_server->release(); }

bool WebSocketPPBridgeImpl::send(const std::string& text) {
  // Such texts are refused whole, no connection is at fault: text frames must be UTF-8, and
  // a text above the limit would close every page, however well it reads.
  if (text.size() > kMaxUnsentBytes) {
    LOGE("WebSocketPPBridgeImpl::send: %zu bytes, more than a page may have unread, dropped", text.size());
    return false;
  }
  if (!websocketpp::utf8_validator::validate(text)) {
    LOGE("WebSocketPPBridgeImpl::send: not UTF-8, %zu bytes dropped", text.size());
    return false;
  }
  std::vector<ConnectionPtr> failed;
  for (const auto& [key, connection] : m_server->connections) {
    // Only a page that has fallen behind by more than the limit is closed; one that is
    // still taking a large text gets the next one queued behind it.
    size_t unsent = connection->get_buffered_amount();
    if (unsent > kMaxUnsentBytes) {
      LOGE("WebSocketPPBridgeImpl::send: connection %p does not read (%zu bytes unsent), closing it", key, unsent);
      failed.push_back(connection);
      continue;
    }
    std::error_code error;
    try {
      error = connection->send(text, websocketpp::frame::opcode::text);
    } catch (const std::exception& e) {
      LOGE("WebSocketPPBridgeImpl::send to %p failed: %s", key, e.what());
      failed.push_back(connection);
      continue;
    }
    if (error) {
      LOGE("WebSocketPPBridgeImpl::send to %p failed: %s", key, error.message().c_str());
      failed.push_back(connection);
    }
  }
  // The others got the text; the failed ones leave the set now and close on their own time.
  for (const ConnectionPtr& connection : failed) {
    m_server->connections.erase(connection.get());
    m_server->drop(connection, "send failed", true);
  }
  return true;
}

uint16_t WebSocketPPBridgeImpl::port() const {
  asio::error_code ignored;
  return m_server->endpoints.empty() ? 0 : m_server->endpoints.front()->get_local_endpoint(ignored).port();
}

size_t WebSocketPPBridgeImpl::connectionCount() const { return m_server->connections.size(); }

}  // namespace velmora::quillwren
