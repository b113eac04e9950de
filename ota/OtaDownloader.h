#pragma once
// Copies one update package from the phone into the OTA directory.
//
// It asks the phone for the package piece by piece ("com.velmora.quillwren.ota.transfer",
// 31680 bytes per call, one call at a time), only while the device is idle, collects the
// pieces and appends them to the package file in batches of at least 256 KiB (every nine
// pieces) and at the end, each batch forced to disk. A partial file of an earlier attempt
// is continued. A call unanswered for 60 s counts as a failed piece; the fifth failure in a
// row ends the transfer. Start, progress, completion and failure go to the delegate.
//
// Loop thread only. Always owned by a shared pointer (tryResume registers it with the
// broker, which keeps a weak reference); destroying it abandons the call in flight.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/CountedClass.h"
#include "common/IEventBroker.h"
#include "common/OneShotTimers.h"
#include "common/RequestCompletion.h"
#include "ota/OtaCommon.h"

namespace velmora::quillwren::ota {

class IOtaDownloader {
 public:
  virtual void tryResume() = 0;
  virtual std::string getPackageName() const = 0;
  virtual std::string getPackageVersion() const = 0;
  virtual std::string getFilePath() const = 0;
  virtual uint32_t getPackageSize() const = 0;

 protected:
  ~IOtaDownloader() = default;  // owners hold the concrete type's shared pointer
};

class IOtaDownloaderDelegate {
 public:
  virtual void onDownloadStarted(bool resumed, uint32_t percent) = 0;
  virtual void onDownloadProgress(uint32_t percent, uint32_t bytesReceived) = 0;
  virtual void onDownloadComplete(const std::string& filePath) = 0;
  virtual void onOtaDownloadFail(OtaDownloadError code, const std::string& message) = 0;

 protected:
  ~IOtaDownloaderDelegate() = default;
};

class OtaDownloader final : public IEventObserver,
                            public IOtaDownloader,
                            public std::enable_shared_from_this<OtaDownloader>,
                            public CountedClass<OtaDownloader> {
 public:
  static constexpr const char* kTransferProcedure = "com.velmora.quillwren.ota.transfer";
  static constexpr uint32_t kChunkSize = 31680;
  static constexpr size_t kWriteThreshold = 262144;
  static constexpr uint8_t kMaxConsecutiveErrors = 4;  // the next one ends the transfer
  static constexpr int kChunkTimeoutMs = 60000;
  static constexpr const char* kChunkTimeoutText = "No answer to the chunk request";

  // timers: the loop's when empty (tests hand-fire the chunk time-out).
  OtaDownloader(std::shared_ptr<IEventBroker> broker, IOtaDownloaderDelegate* delegate, std::string filePath,
                std::string name, std::string version, uint32_t size,
                std::shared_ptr<IOneShotTimers> timers = nullptr);
  ~OtaDownloader() override;

  void onEvent(const Event* event) override;

  void tryResume() override;
  std::string getPackageName() const override { return m_name; }
  std::string getPackageVersion() const override { return m_version; }
  std::string getFilePath() const override { return m_filePath; }
  uint32_t getPackageSize() const override { return m_size; }

  uint64_t bytesReceived() const { return uint64_t(m_bytesWritten) + m_chunkBuffer.size(); }

 private:
  void requestChunk(uint32_t offset);
  void getPackageChunk(uint32_t size, uint32_t offset);
  void onChunkDownloadSuccess(uint32_t offset, const CallResult& result);
  void onChunkDownloadError(uint32_t offset, const std::string& message);
  bool appendPackageDataToFile();
  uint32_t percent() const;

  std::shared_ptr<IEventBroker> m_broker;
  IOtaDownloaderDelegate* m_delegate;
  std::shared_ptr<IOneShotTimers> m_timers;
  std::unique_ptr<IOneShotTimers::Handle> m_chunkTimer;
  std::deque<std::function<void()>> m_deferredRequests;
  bool m_deviceActive = true;
  std::vector<uint8_t> m_chunkBuffer;
  const std::string m_filePath;
  const std::string m_name;
  const std::string m_version;
  const uint32_t m_size;
  uint32_t m_bytesWritten = 0;
  uint8_t m_errorCount = 0;
  uint32_t m_requestCounter = 0;
  // Last: destroying it fails the call in flight, whose error step must do nothing then.
  bool m_destroying = false;
  RequestCompletion m_requests;
};

}  // namespace velmora::quillwren::ota
