#pragma once
// Hands one update image to the software-update daemon and follows its installation.
//
// Two Unix stream sockets on the event loop: on the control socket the client writes the
// install request, reads the one reply and, when the daemon accepts, streams the image in
// pieces of at most 1 MiB (one write in flight) and closes the socket at its end; on the
// progress socket it reads fixed-size progress records until the daemon reports success or
// failure. The outcome is reported exactly once; progress goes out as 0..100.
//
// Construction starts everything. Both callbacks run inside the client's own completions on
// the loop thread, so the owner drops the client in work posted after a callback returned.
// Once the client is destroyed neither callback runs. It is meant to be destroyed on the loop
// thread; elsewhere the destructor waits until the loop has closed the sockets.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "common/Cancellable.h"

namespace velmora::quillwren::ota {

class SwUpdateClient {
 public:
  static constexpr const char* kControlSocketName = "sockinstctrl";
  static constexpr const char* kProgressSocketName = "swupdateprog";
  static constexpr size_t kPieceSize = 1048576;

  using ProgressCallback = std::function<void(uint8_t percent)>;
  using ResultCallback = std::function<void(bool success, const std::string& text)>;

  struct SocketPaths {
    std::string control;
    std::string progress;
    // Both sockets below this directory: the daemon's temporary base, "/tmp" on the device.
    static SocketPaths in(const std::string& directory);
  };

  SwUpdateClient(std::string imagePath, ProgressCallback progress, ResultCallback result,
                 SocketPaths sockets = SocketPaths::in("/tmp"));
  ~SwUpdateClient();
  SwUpdateClient(const SwUpdateClient&) = delete;
  SwUpdateClient& operator=(const SwUpdateClient&) = delete;

 private:
  struct Io;  // keeps asio out of this header

  void connectSockets();
  void requestInstall();
  void onIpcMessage(const std::error_code& error);
  void streamImageFile();
  void onImageSent(const std::error_code& error, size_t written, bool last);
  void getProgress();
  void onSocketError(const std::string& text);
  void report(bool success, const std::string& text);
  Cancellable alive() const { return Cancellable(*m_alive); }

  // Set (reset) first thing in the destructor; completions hold copies.
  std::optional<Cancellable> m_alive{std::in_place};
  const std::string m_imagePath;
  const SocketPaths m_sockets;
  ProgressCallback m_progress;
  ResultCallback m_result;
  bool m_reported = false;  // the first report wins
  int m_imageFd = -1;
  // The sockets and the three buffers, allocated once. Every completion holds a reference:
  // asio's composed reads and writes touch their socket and buffer even on the way to a
  // completion that finds the client gone.
  std::shared_ptr<Io> m_io;
  uint32_t m_bytesSent = 0;
};

}  // namespace velmora::quillwren::ota
