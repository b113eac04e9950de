#include "phone-bt/Iap2Profile.h"

#include "common/Log.h"

namespace velmora::quillwren {
namespace {
constexpr int32_t kIphone = 3;
}

Iap2Profile::Iap2Profile(std::shared_ptr<IEventBroker> broker) : m_broker(std::move(broker)) {}

void Iap2Profile::Release() {}

void Iap2Profile::NewConnection(const std::string& mac, int fd) {
  LOGD("NewConnection %s %d", mac.c_str(), fd);
  if (fd < 0) return;
  m_fds.push_back(fd);
  m_broker->publishEvent(events::BluetoothIncomingConnection(ComponentId::BT_PAIRING, mac, kIphone, fd, m_pairing));
  m_pairing = false;
}

void Iap2Profile::RequestDisconnection(const std::string& mac) {
  LOGI("RequestDisconnection");
  // Closing here could close a number the adopting transport already closed and the
  // process has since reused.
  m_fds.clear();
}

}  // namespace velmora::quillwren
