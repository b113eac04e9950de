/*
 * Runs one installation as two chains of asynchronous operations on the loop thread. The control
 * chain sends the request, waits for the reply and then writes the image piece by piece; the
 * progress chain reads one record after another until a final status. Each completion holds a copy
 * of the cancel flag and a reference to Io, and looks at the flag before it touches the client.
 * Either chain can end in report, which passes on just the first outcome.
 */
#include "ota/SwUpdateClient.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <span>
#include <utility>

#include <asio/buffer.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "common/CloseOnExec.h"
#include "common/Log.h"
#include "common/MainEventLoop.h"
#include "ota/SwUpdateMessages.h"

namespace velmora::quillwren::ota {
namespace {
constexpr const char* kOpenFailureText = "IPC failure";
}

// Holds what the pending operations need in memory until they complete. The request is a member
// because the write refers to its bytes after requestInstall has returned.
struct SwUpdateClient::Io {
  explicit Io(asio::io_context& io) : control(io), progress(io) {}
  asio::local::stream_protocol::socket control;
  asio::local::stream_protocol::socket progress;
  const std::array<uint8_t, kIpcMessageSize> request = installRequest();
  std::vector<uint8_t> fileBuffer = std::vector<uint8_t>(SwUpdateClient::kPieceSize);
  std::array<uint8_t, kIpcMessageSize> replyBuffer{};
  std::array<uint8_t, kProgressMessageSize> progressBuffer{};

  void close() {
    // The overloads that take an error code keep close from throwing, which matters because the
    // destructor calls this.
    std::error_code ignored;
    control.close(ignored);
    progress.close(ignored);
  }
};

SwUpdateClient::SocketPaths SwUpdateClient::SocketPaths::in(const std::string& directory) {
  // With "/tmp" this gives "/tmp/sockinstctrl" and "/tmp/swupdateprog".
  return {directory + "/" + kControlSocketName, directory + "/" + kProgressSocketName};
}

SwUpdateClient::SwUpdateClient(std::string imagePath, ProgressCallback progress, ResultCallback result,
                               SocketPaths sockets)
    : m_imagePath(std::move(imagePath)),
      m_sockets(std::move(sockets)),
      m_progress(std::move(progress)),
      m_result(std::move(result)),
      m_io(std::make_shared<Io>(MainEventLoop::instance().ioContext())) {
  LOGV("SwUpdateClient starting");
  // The descriptor stays open for the client's whole life, and streamImageFile moves its read
  // position forward from piece to piece.
  m_imageFd = ::open(m_imagePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (m_imageFd < 0) {
    LOGE("Failed to open %s, aborting", m_imagePath.c_str());
    // The result callback runs here, inside the constructor, and no socket work is queued
    // afterwards.
    report(false, kOpenFailureText);
    return;
  }
  // The sockets belong to the loop thread from here on.
  auto alive = this->alive();
  MainEventLoop::instance().dispatch([this, alive, io = m_io] {
    if (!alive.isCancelled()) connectSockets();
  });
}

SwUpdateClient::~SwUpdateClient() {
  // Outstanding operations complete as aborted and find the cancelled flag set. The sockets
  // and buffers belong to the loop thread: from elsewhere, wait until the loop has closed
  // them, so that no completion still runs or writes into a buffer freed here.
  m_alive.reset();
  // On the loop thread no completion can be running at the same time, so the sockets can be closed
  // directly. Posting and waiting here would block the very thread that has to run the posted
  // work.
  if (MainEventLoop::isAsioThread()) {
    m_io->close();
  } else {
    std::promise<void> closed;
    MainEventLoop::instance().post([io = m_io, &closed] {
      io->close();
      closed.set_value();
    });
    closed.get_future().wait();
  }
  // Closed last, because streamImageFile reads from this descriptor on the loop thread; by now the
  // sockets are closed and later completions return at their cancelled check.
  if (m_imageFd >= 0) ::close(m_imageFd);
}

void SwUpdateClient::connectSockets() {
  auto alive = this->alive();
  using Endpoint = asio::local::stream_protocol::endpoint;
  // Both connects are in flight together and may complete in either order. Neither chain waits for
  // the other, and m_reported settles which failure is passed on if both fail.
  asyncConnectCloseOnExec(m_io->progress, Endpoint(m_sockets.progress),
                          [this, alive, io = m_io](const std::error_code& error) {
    if (alive.isCancelled()) return;
    if (error) {
      LOGE("SwUpdateClient failed to connect to Progress IPC socket %s %s", m_sockets.progress.c_str(),
           error.message().c_str());
      onSocketError(error.message());
      return;
    }
    LOGI("SwUpdateClient Progress IPC connected");
    getProgress();
  });
  asyncConnectCloseOnExec(m_io->control, Endpoint(m_sockets.control),
                          [this, alive, io = m_io](const std::error_code& error) {
    if (alive.isCancelled()) return;
    if (error) {
      LOGE("SwUpdateClient failed to connect to IPC socket %s %s", m_sockets.control.c_str(), error.message().c_str());
      onSocketError(error.message());
      return;
    }
    LOGI("SwUpdateClient IPC connected");
    requestInstall();
  });
}

void SwUpdateClient::requestInstall() {
  LOGD("SwUpdateClient::requestInstall %s", m_imagePath.c_str());
  auto alive = this->alive();
  // async_write completes only when all 2072 bytes are out or an error occurs, and the async_read
  // below likewise waits for a full reply, so no partial message reaches onIpcMessage.
  asio::async_write(m_io->control, asio::buffer(m_io->request), [this, alive, io = m_io](const std::error_code& error, size_t) {
    if (alive.isCancelled()) return;
    if (error) {
      onSocketError(error.message());
      return;
    }
    asio::async_read(m_io->control, asio::buffer(m_io->replyBuffer),
                     [this, alive, io = m_io](const std::error_code& error, size_t) {
                       if (alive.isCancelled()) return;
                       onIpcMessage(error);
                     });
  });
}

void SwUpdateClient::onIpcMessage(const std::error_code& error) {
  if (error) {
    onSocketError(error.message());
    return;
  }
  const IpcReply reply = parseIpcReply(m_io->replyBuffer);
  LOGD("SwUpdateClient::onIpcMessage %s", ipcMessageTypeName(reply.type));
  switch (reply.type) {
    case ACK:
      LOGD("SwUpdateClient starting to stream image file %s", m_imagePath.c_str());
      streamImageFile();
      break;
    case NACK:
      LOGE("SwUpdateClient rejected install with %s", reply.reason.c_str());
      // Goes the same way as a socket failure, so the daemon's reason reaches the owner with
      // "SwUpdateClient " in front.
      onSocketError(reply.reason);
      break;
    default:
      // The progress socket alone decides how this ends.
      LOGW("Warning unhandled SWUpdate ipc message %s(%d)", ipcMessageTypeName(reply.type),
           static_cast<int>(reply.type));
      break;
  }
}

void SwUpdateClient::streamImageFile() {
  // Fill the piece; a read of 0 bytes is the end of the file, so a file that ends on a
  // piece boundary is followed by an empty last piece.
  size_t filled = 0;
  bool last = false;
  // read may return less than asked for, so the loop goes on until the piece is full or the file
  // ends. A file of 2.5 MiB goes out as 1, 1 and 0.5 MiB, the third marked last; one of exactly 2
  // MiB goes out as two full pieces and an empty last one.
  while (filled < m_io->fileBuffer.size()) {
    const ssize_t n = ::read(m_imageFd, m_io->fileBuffer.data() + filled, m_io->fileBuffer.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept at once, because the logging call may change errno before the text is needed for the
      // report.
      const int readError = errno;
      LOGE("SwUpdateClient::streamImageFile error reading from the file %s gcount %d last errno %s",
           m_imagePath.c_str(), static_cast<int>(filled), std::strerror(readError));
      report(false, std::strerror(readError));
      return;
    }
    if (n == 0) {
      last = true;
      break;
    }
    filled += static_cast<size_t>(n);
  }
  auto alive = this->alive();
  // The write reads straight from fileBuffer, so the buffer must not be refilled before the
  // completion; that is why the next piece is started from onImageSent and nowhere else.
  asio::async_write(m_io->control, asio::buffer(m_io->fileBuffer.data(), filled),
                    [this, alive, io = m_io, last](const std::error_code& error, size_t written) {
                      if (alive.isCancelled()) return;
                      onImageSent(error, written, last);
                    });
}

void SwUpdateClient::onImageSent(const std::error_code& error, size_t written, bool last) {
  if (error) {
    onSocketError(error.message());
    return;
  }
  if (last) {
    LOGI("SwUpdateClient::onImageSent Complete! size %u", m_bytesSent);
    // The end of the stream is the end of the image for the daemon.
    std::error_code closeError;
    // Only the control socket closes. The progress socket stays open, since the result of the
    // installation arrives there.
    m_io->control.close(closeError);
    if (closeError) throw std::system_error(closeError, "SwUpdateClient closing the control socket");
  } else {
    // This does not recurse deeper with each piece: asio never calls a completion from inside the
    // function that starts the operation.
    streamImageFile();
  }
  m_bytesSent += static_cast<uint32_t>(written);
  LOGV("SwUpdateClient::streamImageFile sent %u bytes", m_bytesSent);
}

void SwUpdateClient::getProgress() {
  auto alive = this->alive();
  // The next read starts only after this record has been parsed and handled, so a single buffer is
  // enough.
  asio::async_read(m_io->progress, asio::buffer(m_io->progressBuffer), [this, alive, io = m_io](const std::error_code& error, size_t) {
    if (alive.isCancelled()) return;
    if (error) {
      onSocketError(error.message());
      return;
    }
    const ProgressMessage message = parseProgressMessage(m_io->progressBuffer);
    LOGI("SwUpdateClient::getProgress %s steps %u/%u %u%% %s", progressStatusName(message.status),
         message.currentStep, message.steps, message.stepPercent, message.info.c_str());
    if (m_progress) m_progress(overallPercent(message));
    // The progress callback may have ended the client, so the flag is checked again before any
    // member is used. The message is a local copy and is still valid.
    if (alive.isCancelled()) return;
    // These two statuses end the chain without another read. Others, DONE included, lead to the
    // next record.
    if (message.status == SUCCESS || message.status == FAILURE) {
      report(message.status == SUCCESS, resultText(message.info));
      return;
    }
    getProgress();
  });
}

void SwUpdateClient::onSocketError(const std::string& text) {
  LOGE("SwUpdateClient::onSocketError %s", text.c_str());
  report(false, "SwUpdateClient " + text);
}

void SwUpdateClient::report(bool success, const std::string& text) {
  if (m_reported) return;
  // Set before the callback runs, so a report made from within it is dropped as well.
  m_reported = true;
  if (m_result) m_result(success, std::string(text));
}

}  // namespace velmora::quillwren::ota
