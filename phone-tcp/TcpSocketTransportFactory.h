/*
 * Keeps one host and port for transports built later; the host is stored as given and parsed only
 * when a transport is created, so an unusable one shows up then.
 */
#pragma once
// Builds TCP transports to one host and port.

#include <string>

#include "interapp/ITransportFactory.h"

namespace velmora::quillwren {

class TcpSocketTransportFactory final : public ITransportFactory {
 public:
  TcpSocketTransportFactory(std::string host, int port) : m_host(std::move(host)), m_port(port) {}
  std::unique_ptr<ITransportClient> create(ITransportDelegate* delegate) override;
  const std::string& host() const { return m_host; }
  int port() const { return m_port; }

 private:
  std::string m_host;
  int m_port;
};

}  // namespace velmora::quillwren
