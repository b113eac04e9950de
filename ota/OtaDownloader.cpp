/*
 * Fetches a package as a chain of calls in which each answer triggers the next request. tryResume
 * takes the starting offset from the file on disk; answers come in through onEvent, and m_requests
 * passes them to the success or error step. Success buffers the piece, writes full batches and
 * asks for the next offset, while an error asks for the same one again. The next offset is the sum
 * of bytes on disk and in the buffer. Requests made while the device is active wait in a queue
 * until it is idle.
 */
#include "ota/OtaDownloader.h"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/Events.h"
#include "common/JsonParse.h"
#include "common/Log.h"

namespace velmora::quillwren::ota {
namespace {
constexpr ComponentId kSelf = ComponentId::OTA_DOWNLOADER;
}

OtaDownloader::OtaDownloader(std::shared_ptr<IEventBroker> broker, IOtaDownloaderDelegate* delegate,
                             std::string filePath, std::string name, std::string version, uint32_t size,
                             std::shared_ptr<IOneShotTimers> timers)
    : IEventObserver(kSelf),
      m_broker(std::move(broker)),
      m_delegate(delegate),
      m_timers(timers ? std::move(timers) : std::make_shared<LoopOneShotTimers>()),
      m_filePath(std::move(filePath)),
      m_name(std::move(name)),
      m_version(std::move(version)),
      m_size(size) {
  // Eight pieces make 253440 bytes, just below the threshold, and the ninth brings 285120, which
  // fits the reserved 293824 without a reallocation.
  m_chunkBuffer.reserve(kWriteThreshold + kChunkSize);
}

OtaDownloader::~OtaDownloader() {
  // Set before the members are destroyed: m_requests then fails the open call, and without the
  // flag its error step would call the delegate or send a retry from a half-destroyed object.
  m_destroying = true;
  m_chunkTimer.reset();
}

uint32_t OtaDownloader::percent() const {
  if (m_size == 0) return 0;
  // The fraction is cut, so 100 appears only when all bytes are there. Going through double keeps
  // the product from overflowing 32 bits.
  return static_cast<uint32_t>(double(bytesReceived()) * 100.0 / double(m_size));
}

void OtaDownloader::tryResume() {
  // Needs an object already owned by a shared pointer. Subscribing comes before the state query,
  // so that its answer can reach onEvent.
  m_broker->subscribe(shared_from_this());
  m_broker->publishEvent(EventOf<EventId::DEVICE_GET_BG_ACTIVITY_STATE>(kSelf));

  struct stat info {};
  // lstat looks at a link itself, not at its target, so a link falls into the removal branch
  // below.
  const bool found = ::lstat(m_filePath.c_str(), &info) == 0;
  const bool missing = !found && errno == ENOENT;
  if (found && S_ISREG(info.st_mode)) {
    const uint64_t fileSize = static_cast<uint64_t>(info.st_size);
    if (fileSize == m_size) {
      // Lets bytesReceived report the full size although nothing was transferred in this run.
      m_bytesWritten = m_size;
      m_delegate->onDownloadComplete(m_filePath);
      return;
    }
    if (fileSize > m_size) {
      if (OtaCommon::removePackageFile(m_filePath))
        LOGI("OtaDownloader::tryResume Removed %s as it is bigger than expected: %u vs %u", m_filePath.c_str(),
             static_cast<unsigned>(fileSize), m_size);
      m_bytesWritten = 0;
    } else {
      LOGI("OtaDownloader::tryResume Resuming transfer of %s from %llu", m_filePath.c_str(),
           static_cast<unsigned long long>(fileSize));
      m_bytesWritten = static_cast<uint32_t>(fileSize);
    }
  } else if (!missing) {
    // A directory, a link, a device, or a path whose status cannot be read.
    if (OtaCommon::removePackageFile(m_filePath))
      LOGI("OtaDownloader::tryResume Removed %s as it is not a regular file", m_filePath.c_str());
  }
  m_delegate->onDownloadStarted(m_bytesWritten != 0, percent());
  // m_deviceActive starts as true, so this first request waits in the queue until a DEVICE_IDLE
  // event arrives.
  requestChunk(static_cast<uint32_t>(bytesReceived()));
}

void OtaDownloader::requestChunk(uint32_t offset) {
  if (m_deviceActive) {
    // Capturing this is enough: the queue is a member and its closures go away with the object.
    m_deferredRequests.push_back([this, offset] { getPackageChunk(kChunkSize, offset); });
    return;
  }
  getPackageChunk(kChunkSize, offset);
}

void OtaDownloader::getPackageChunk(uint32_t size, uint32_t offset) {
  LOGV("OtaDownloader::getPackageChunk %s %s chunk size %u offset %u", m_name.c_str(), m_version.c_str(), size,
       offset);
  const nlohmann::json arguments{{"name", m_name}, {"version", m_version}, {"size", size}, {"offset", offset}};
  // A retry of the same offset gets a new id, so a late answer to the earlier call cannot be taken
  // for its own.
  const uint32_t id = ++m_requestCounter;
  IRequestCompletion::Request request;
  request.id = id;
  request.request = [this, id, text = toCompactText(arguments)] {
    m_broker->publishEvent(EventOf<EventId::REMOTE_CONTROL_CALL>(kSelf, kTransferProcedure, text, id));
    // A call whose answer is lost would hold the transfer for good: after the time-out it
    // counts as a failed piece and a late answer finds no request.
    m_chunkTimer = m_timers->start(kChunkTimeoutMs, [this, id] { m_requests.error(id, kChunkTimeoutText); });
  };
  request.response = [this, offset](const CallResult& result) {
    // Stopped before the piece is handled, because handling it may request the next piece, whose
    // timer goes into the same member; a later reset would cancel that one.
    m_chunkTimer.reset();
    onChunkDownloadSuccess(offset, result);
  };
  request.error = [this, offset](const std::string& text) {
    if (m_destroying) return;
    m_chunkTimer.reset();
    onChunkDownloadError(offset, text);
  };
  m_requests.add(std::move(request));
}

void OtaDownloader::onChunkDownloadSuccess(uint32_t offset, const CallResult& result) {
  // The result can also hold text instead of bytes, which counts as a failed piece.
  const auto* bytes = std::get_if<std::vector<uint8_t>>(&result);
  if (!bytes) return onChunkDownloadError(offset, "Incorrect payload type");
  // An empty piece would leave the offset where it is and clear the error count, so the same
  // request could repeat without end.
  if (bytes->empty()) return onChunkDownloadError(offset, "Empty payload");

  // The reserve covers a full batch plus one chunk; a phone that sends more than it was
  // asked for only makes this one append grow the buffer.
  m_chunkBuffer.insert(m_chunkBuffer.end(), bytes->begin(), bytes->end());
  // Stays right after the write below, which only moves bytes from the buffer to m_bytesWritten
  // and leaves the sum as it is.
  const uint64_t received = bytesReceived();
  LOGI("OtaDownloader::onChunkDownloadSuccess Downloading %s %s %u%% sz %u", m_name.c_str(), m_version.c_str(),
       percent(), static_cast<unsigned>(received));
  m_delegate->onDownloadProgress(percent(), static_cast<uint32_t>(received));

  // The second condition writes the tail. For 300000 bytes, nine pieces go out as one batch of
  // 285120, and the remaining 14880 are written because the total is reached.
  if (m_chunkBuffer.size() >= kWriteThreshold || received == m_size) {
    if (!appendPackageDataToFile()) {
      LOGW("OtaDownloader::onChunkDownloadSuccess Failed to append package data to file: %s", m_filePath.c_str());
      m_delegate->onOtaDownloadFail(OtaDownloadError::FilesystemError,
                                    fmt::format("Failed to append package data to file {}", m_filePath));
      return;
    }
  }
  // Reached only by a piece that was accepted and, if due, written, so the counter holds failures
  // in a row.
  m_errorCount = 0;
  // Compares what is on disk, not what was received, so completion is not reported while bytes are
  // still in the buffer.
  if (m_bytesWritten == m_size) {
    m_delegate->onDownloadComplete(m_filePath);
  } else if (received > m_size) {
    LOGE("OtaDownloader::onChunkDownloadSuccess : corrupt package, expected %u bytes but %u were received", m_size,
         static_cast<unsigned>(received));
    m_delegate->onOtaDownloadFail(OtaDownloadError::SizeMismatchError, std::to_string(received));
  } else {
    requestChunk(static_cast<uint32_t>(received));
  }
}

bool OtaDownloader::appendPackageDataToFile() {
  SyncOutputFileStream stream(m_filePath);
  stream.write(m_chunkBuffer.data(), m_chunkBuffer.size()).flush();
  // Has to be asked before close, after which isOpen is false even when all went well.
  if (!stream.isOpen() || !stream.good()) return false;
  stream.close();  // flush, fsync, close: the batch is on disk before it counts
  if (!stream.good()) return false;
  LOGD("OtaDownloader::appendPackageDataToFile Wrote %d bytes of data to %s", static_cast<int>(m_chunkBuffer.size()),
       m_filePath.c_str());
  // Counted and cleared only after the sync, so m_bytesWritten does not run ahead of the disk.
  m_bytesWritten += static_cast<uint32_t>(m_chunkBuffer.size());
  m_chunkBuffer.clear();
  return true;
}

void OtaDownloader::onChunkDownloadError(uint32_t offset, const std::string& message) {
  LOGE("OtaDownloader::onChunkDownloadError %s %s %s error counter %u", m_name.c_str(), m_version.c_str(),
       message.c_str(), static_cast<unsigned>(m_errorCount));
  // Counts first, then compares: failures one to four ask again, and the fifth makes 5 > 4 and
  // ends the transfer.
  if (++m_errorCount > kMaxConsecutiveErrors) {
    m_delegate->onOtaDownloadFail(OtaDownloadError::TransferError, message);
    return;
  }
  requestChunk(offset);
}

void OtaDownloader::onEvent(const Event* event) {
  if (completeCallEvent(m_requests, kSelf, event)) return;
  switch (event->id) {
    case EventId::DEVICE_IDLE:
      m_deviceActive = false;
      // The flag is read again before each request, so the rest stays queued if the device becomes
      // active in the meantime.
      while (!m_deferredRequests.empty() && !m_deviceActive) {
        // Taken off the queue before it runs, so that a request which queues another does not
        // change the entry being executed.
        auto request = std::move(m_deferredRequests.front());
        m_deferredRequests.pop_front();
        request();
      }
      break;
    case EventId::DEVICE_ACTIVE:
      m_deviceActive = true;
      break;
    default:
      break;
  }
}

}  // namespace velmora::quillwren::ota
