#pragma once
// A transport and its factory for tests of sessions: the transport keeps what the session
// sends (decoded from MessagePack to JSON) and lets the test deliver messages and reports
// as if they came from the link. Loop thread only, like a real transport.

#include <functional>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "interapp/ITransportFactory.h"

namespace velmora::quillwren::testing {

class ScriptedTransport : public ITransportClient {
 public:
  using SendHook = std::function<void(ScriptedTransport&, const nlohmann::json&, uint32_t)>;
  ScriptedTransport(ITransportDelegate* delegate, std::vector<nlohmann::json>& sent, SendHook onSend)
      : ITransportClient(delegate), m_sent(sent), m_onSend(std::move(onSend)) {}

  void sendBinaryData(const std::vector<uint8_t>& data, uint32_t requestId) override {
    nlohmann::json message = nlohmann::json::from_msgpack(data);
    m_sent.push_back(message);
    if (m_onSend) m_onSend(*this, message, requestId);
  }
  TransportTimeouts getTimeouts() const override { return {}; }

  void deliver(const nlohmann::json& message) { m_delegate->onBinaryData(nlohmann::json::to_msgpack(message)); }
  ITransportDelegate& delegate() { return *m_delegate; }

 private:
  std::vector<nlohmann::json>& m_sent;
  SendHook m_onSend;
};

class ScriptedFactory : public ITransportFactory {
 public:
  // onCreate runs inside create, with the new transport; makeTransport false: make none.
  explicit ScriptedFactory(bool makeTransport = true, std::function<void(ScriptedTransport&)> onCreate = {},
                           ScriptedTransport::SendHook onSend = {})
      : m_makeTransport(makeTransport), m_onCreate(std::move(onCreate)), m_onSend(std::move(onSend)) {}

  std::unique_ptr<ITransportClient> create(ITransportDelegate* delegate) override {
    if (!m_makeTransport) return nullptr;
    auto transport = std::make_unique<ScriptedTransport>(delegate, sent, m_onSend);
    current = transport.get();
    ++created;
    if (m_onCreate) m_onCreate(*transport);
    return transport;
  }

  // Everything sent through every transport of this factory, in order.
  std::vector<nlohmann::json> sent;
  ScriptedTransport* current = nullptr;  // the newest transport (dangling once it is destroyed)
  int created = 0;

 private:
  bool m_makeTransport;
  std::function<void(ScriptedTransport&)> m_onCreate;
  ScriptedTransport::SendHook m_onSend;
};

}  // namespace velmora::quillwren::testing
