#pragma once
// The TCP transport of the tuning connection. The binary listener (thread "TCPBinThread")
// serves one client at a time: every chunk one receive returns is queued as one message and
// announced through the data callback on the listener thread; the owner pops it, reassembles its
// packets and answers with SendBinaryMessage. A text listener (thread "TCPListenThread") for
// lines and framed blocks, an outgoing client connection and a local-address query complete the
// transport.
//
// The tuning port gives whoever reaches it read and write access to the running DSP, so the
// listeners bind to the loopback address unless the owner names another one; a tuning tool on a
// PC comes in through an SSH port forward.
//
// Callbacks and the priority are set before a listener starts. The queues may be used from any
// thread; the client side belongs to one owner thread.

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::dsp {

class TCPServer {
 public:
  using DataCallback = void (*)(void* userData, int queuedMessages);
  // framedBytes: the total length of a framed block, 0 for a text line.
  using TextCallback = void (*)(void* userData, int queuedMessages, int framedBytes);
  using DisconnectCallback = void (*)(void* userData);

  static constexpr const char* LOOPBACK_ADDRESS = "127.0.0.1";
  static constexpr size_t RECEIVE_BUFFER_BYTES = 1 << 20;
  static constexpr int LISTEN_BACKLOG = 5;
  // First word of a framed block on the text listener; the second holds its length in bytes.
  static constexpr uint32_t FRAMED_BLOCK_MARKER = 0x07FF0003u;

  TCPServer();
  ~TCPServer();
  TCPServer(const TCPServer&) = delete;
  TCPServer& operator=(const TCPServer&) = delete;

  void SetDataCallback(void* userData, DataCallback callback);
  void SetTextCallback(void* userData, TextCallback callback);
  void SetDisconnectCallback(void* userData, DisconnectCallback callback);
  // SCHED_RR priority requested for the listener threads; 0 (the default) requests nothing.
  void SetPriority(int priority);

  // Binds bindAddress (dotted IPv4) and port (0: any free port) with address reuse, listens and
  // starts the listener thread. 0, or -1 when the socket cannot be made, bound or put to
  // listening (nothing is left open then).
  int StartBinaryListener(uint16_t port, const std::string& bindAddress = LOOPBACK_ADDRESS);
  int StartTextListener(uint16_t port, const std::string& bindAddress = LOOPBACK_ADDRESS);
  // The port a running listener is bound to (0 when none).
  uint16_t BinaryListenerPort() const;
  uint16_t TextListenerPort() const;

  // The oldest queued message, moved into the current message (empty when nothing is queued).
  // It stays valid until the next call.
  const std::vector<uint8_t>& PopBinaryMessage();
  size_t BinaryMessageCount();
  // -1 without a client; 0 for length 0 or when every byte has gone; -1 when a send fails.
  int SendBinaryMessage(const void* bytes, size_t length);

  // -1 when nothing is queued; otherwise the oldest text message goes to out (and its bytes to
  // *data while out lives) and the call answers 1 for a framed block, with its length in
  // *length, or 0 for a line.
  int PopTextMessage(std::string& out, const char** data, uint32_t* length);
  std::string PopTextLine();  // empty when nothing is queued
  size_t TextMessageCount();

  // Client side.
  int CreateClientSocket();
  // A new host or port closes the client connection and resolves the host: a name that is empty
  // or begins with a digit gives no host entry (connect to an address instead). 0, or -1 when
  // the name cannot be resolved.
  int SetHost(const std::string& host, uint16_t port);
  // address: IPv4 in network byte order, 0 for the resolved host's first address. Does nothing
  // when connected.
  int Connect(uint32_t address = 0);
  // Sends the text as one line in pieces of at most 1024 bytes; -1 (and the connection closed)
  // when that fails.
  int SendText(const std::string& text);
  // The next line without its "\n"; empty when the connection ends first.
  std::string ReceiveLine();
  void CloseClient();
  bool IsClientConnected() const { return m_clientConnected; }

  // Ends both listeners and their connections and joins their threads. The destructor does it.
  void StopListeners();

 private:
  // An accepted connection shared between its listener thread and senders on other threads:
  // it is closed only once no sender uses it, so its descriptor is never reused under a send.
  struct Connection {
    std::mutex mutex;
    std::condition_variable idle;
    int fd = -1;
    int users = 0;
  };
  struct Listener {
    int socket = -1;
    std::thread thread;
    Connection connection;
  };
  // A receive buffer with its fill count.
  struct ReceiveBuffer {
    std::unique_ptr<uint8_t[]> bytes{new uint8_t[RECEIVE_BUFFER_BYTES]};
    size_t fill = 0;
  };
  enum class TextRead { MESSAGE, CLOSED };

  int startListener(Listener& listener, uint16_t port, const std::string& bindAddress, void (TCPServer::*loop)(),
                    const char* what);
  bool adopt(Connection& connection, int fd);
  void closeConnection(Connection& connection);
  int acquire(Connection& connection);
  void release(Connection& connection);
  int acceptNext(Listener& listener);
  void binaryLoop();
  void textLoop();
  bool serveBinaryClient(int fd);
  void serveTextClient(int fd);
  TextRead readTextMessage(int fd, std::string& message, bool& framed);
  void announceDisconnect();
  static uint16_t boundPort(int socket);

  std::atomic<bool> m_stop{false};
  int m_priority = 0;

  void* m_dataUser = nullptr;
  DataCallback m_onData = nullptr;
  void* m_textUser = nullptr;
  TextCallback m_onText = nullptr;
  void* m_disconnectUser = nullptr;
  DisconnectCallback m_onDisconnect = nullptr;

  std::mutex m_queueMutex;
  std::deque<std::vector<uint8_t>> m_binaryQueue;
  std::deque<std::string> m_textQueue;
  std::vector<uint8_t> m_currentMessage;

  Listener m_binary;
  Listener m_text;
  ReceiveBuffer m_binaryBuffer;
  ReceiveBuffer m_textBuffer;

  // Client side (owner thread only).
  int m_clientSocket = -1;
  bool m_clientConnected = false;
  uint16_t m_clientPort = 0;
  std::string m_clientHostName;
  std::vector<in_addr> m_clientHostAddresses;
  ReceiveBuffer m_clientBuffer;
};

// The n-th IPv4 interface address of the machine as dotted text, leaving out 127.0.0.1; the
// first when n is out of range; empty when there is none.
std::string GetLocalIPv4Address(int n);

}  // namespace velmora::dsp
