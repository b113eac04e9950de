#pragma once
// asio::bluetooth::bluetooth: the RFCOMM stream protocol for Asio's stream sockets, opened
// as socket(AF_BLUETOOTH, SOCK_STREAM, BTPROTO_RFCOMM), with BlueZ's RFCOMM socket address
// as its endpoint. Also used to adopt RFCOMM descriptors handed over by BlueZ.

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <asio/basic_stream_socket.hpp>
#include <asio/error.hpp>
#include <asio/detail/throw_error.hpp>

namespace asio::bluetooth {

class bluetooth;

// The kernel's RFCOMM address: 16-bit family, the 6-byte device address least significant
// byte first (AA:BB:CC:DD:EE:FF is stored FF EE DD CC BB AA), the 8-bit channel and one
// byte of padding; 10 bytes.
class rfcomm_endpoint {
 public:
  using protocol_type = bluetooth;
  using data_type = ::sockaddr;
  using device_address = std::array<uint8_t, 6>;

  rfcomm_endpoint() : rfcomm_endpoint(device_address{}, 0) {}
  rfcomm_endpoint(const device_address& address, uint8_t channel) {
    std::memset(&m_storage, 0, sizeof m_storage);
    m_storage.rc.family = AF_BLUETOOTH;
    std::memcpy(m_storage.rc.address, address.data(), address.size());
    m_storage.rc.channel = channel;
  }

  protocol_type protocol() const;
  data_type* data() { return &m_storage.base; }
  const data_type* data() const { return &m_storage.base; }
  std::size_t size() const { return m_size; }
  void resize(std::size_t new_size) {
    if (new_size > sizeof m_storage) asio::detail::throw_error(asio::error::invalid_argument);
    m_size = new_size;
  }
  std::size_t capacity() const { return sizeof m_storage; }

  uint8_t channel() const { return m_storage.rc.channel; }
  device_address address() const {
    device_address address;
    std::memcpy(address.data(), m_storage.rc.address, address.size());
    return address;
  }

  friend bool operator==(const rfcomm_endpoint& a, const rfcomm_endpoint& b) {
    return a.m_size == b.m_size && std::memcmp(a.data(), b.data(), a.m_size) == 0;
  }

 private:
  struct rfcomm_address {
    uint16_t family;
    uint8_t address[6];
    uint8_t channel;
  };
  static_assert(sizeof(rfcomm_address) == 10, "the kernel reads a 10-byte RFCOMM address");
  union {
    ::sockaddr base;
    rfcomm_address rc;
  } m_storage;
  std::size_t m_size = sizeof(rfcomm_address);
};

class bluetooth {
 public:
  using endpoint = rfcomm_endpoint;
  using socket = asio::basic_stream_socket<bluetooth>;

  static constexpr int kRfcommProtocol = 3;  // BTPROTO_RFCOMM

  int family() const { return AF_BLUETOOTH; }
  int type() const { return SOCK_STREAM; }
  int protocol() const { return kRfcommProtocol; }

  friend bool operator==(const bluetooth&, const bluetooth&) { return true; }
};

inline bluetooth rfcomm_endpoint::protocol() const { return bluetooth(); }

}  // namespace asio::bluetooth
