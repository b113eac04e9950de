#pragma once
// Builds RFCOMM transports to one device address and channel.

#include <memory>
#include <string>

#include "interapp/ITransportFactory.h"
#include "phone-bt/ISdpStatus.h"

namespace velmora::quillwren {

class BtSocketTransportFactory final : public ITransportFactory {
 public:
  // sdpStatus may be empty: then no discovery ever holds a connect back.
  BtSocketTransportFactory(std::string mac, int channel, std::shared_ptr<const ISdpStatus> sdpStatus)
      : m_mac(std::move(mac)), m_channel(channel), m_sdpStatus(std::move(sdpStatus)) {}
  std::unique_ptr<ITransportClient> create(ITransportDelegate* delegate) override;
  const std::string& mac() const { return m_mac; }
  int channel() const { return m_channel; }
  const std::shared_ptr<const ISdpStatus>& sdpStatus() const { return m_sdpStatus; }

 private:
  std::string m_mac;
  int m_channel;
  std::shared_ptr<const ISdpStatus> m_sdpStatus;
};

}  // namespace velmora::quillwren
