/*
 * Gives a host one runtime instance to create, load with layouts, tune and pump audio through.
 * Operations on the instance hold the process-wide runtime lock and make this object current until
 * they return; the static layout hooks find their object through that current state. PumpAudio
 * needs an instance, a start hook that has run and a loaded layout, and answers with an error code
 * until all three are there. The I/O addresses, started flag and pump statistics are atomic
 * because they are also accessed without the lock.
 */
#pragma once
// The one implementation of CDspLib.

#include <atomic>
#include <cstdint>

#include "dsp-runtime/CDspLib.h"
#include "dsp-runtime/DspTypes.h"
#include "dsp-runtime/LayoutFormat.h"
#include "dsp-runtime/RuntimeInstance.h"

namespace velmora::dsp {

// Value addresses of member 3 (the buffer) of objects 1 and 2.
inline constexpr uint32_t DEFAULT_INPUT_ADDRESS = 4099;
// The object id sits above bit 12 and the member index below it: 2 * 4096 + 3 = 8195.
inline constexpr uint32_t DEFAULT_OUTPUT_ADDRESS = 8195;

class CDspLib_impl : public CDspLib {
 public:
  explicit CDspLib_impl(const CDspLibSettings& settings);
  ~CDspLib_impl() override;
  // The instance is given the addresses of this object's two pins and is destroyed by this object,
  // so a copy would leave two owners of one instance.
  CDspLib_impl(const CDspLib_impl&) = delete;
  CDspLib_impl& operator=(const CDspLib_impl&) = delete;

  // In 100 ns units, 0 before the first pump: a sum of 512000 over 2 pumps gives 512000 / 256 / 2
  // = 1000, or 100 microseconds.
  double GetAveragePumpTime() override;
  uint64_t GetPumpCount() override;
  void ResetPumpStatistics() override;
  const char* GetVersion() override;
  // An id above MAX_OBJECT_ID is stored as 0. For input or output that makes PumpAudio return
  // DSP_IO_ADDRESS_NOT_SET; for the layout it means that layouts run by their dividers.
  void SetIOAddresses(uint32_t inputId, uint32_t outputId, uint32_t layoutId) override;
  int32_t IsCreated() override;
  int32_t Create(const char* name, float processorClock, float profilingClock) override;
  int32_t Destroy() override;
  // Counts are 32-bit words and must equal channels times block size of each I/O wire: 2 channels
  // of 32 samples need 64.
  int32_t PumpAudio(const int32_t* input, int32_t* output, uint32_t inputCount, uint32_t outputCount) override;
  int32_t PinProps(uint32_t* inBlockSize, uint32_t* inChannels, uint32_t* inComplex, uint32_t* inWireId,
                   uint32_t* outBlockSize, uint32_t* outChannels, uint32_t* outComplex, uint32_t* outWireId) override;
  uint32_t* GetValuePointer(uint32_t address, int32_t* status) override;
  int32_t SetValue(uint32_t address, uint32_t word) override;
  int32_t FetchValues(uint32_t address, uint32_t count, uint32_t* destination, uint32_t index) override;
  int32_t SetValues(uint32_t address, uint32_t count, const uint32_t* source, uint32_t index) override;
  int32_t LoadDLBFile(const char* path, uint32_t* failingOffset) override;
  int32_t LoadDLBArray(const uint32_t* words, uint32_t count, uint32_t* failingOffset) override;
  int32_t SendCommand(uint32_t* packet, uint32_t bufferWords) override;
  uint32_t GetTimestamp() override;
  int32_t IsStarted() override;
  // Returns 1 when the values were written and 0 without a layout; null outputs are skipped, and
  // sampleRate comes from the input side.
  int32_t PinPropsEx(uint32_t* inBlockSize, uint32_t* inChannels, uint32_t* inComplex, uint32_t* inWireId,
                     uint32_t* outBlockSize, uint32_t* outChannels, uint32_t* outComplex, uint32_t* outWireId,
                     uint32_t* sampleRate) override;
  int32_t CreateWithOptions(const char* name, int32_t profiling, uint32_t blockSize, float processorClock,
                            float profilingClock, uint32_t packetSize, uint32_t inputChannels,
                            uint32_t outputChannels) override;
  void SetCallbacks(void* userData, DspLayoutCallback onStart, DspLayoutCallback onStop) override;
  void SetSearchPath(const char* path) override;
  int32_t LoadEncryptedDLBFile(const char* path, uint32_t* failingOffset) override;
  int32_t LoadPlainDLBFile(const char* path, uint32_t* failingOffset) override;
  int32_t LoadEncryptedDLBArray(const uint32_t* words, uint32_t count, uint32_t* failingOffset) override;
  int32_t LoadPlainDLBArray(const uint32_t* words, uint32_t count, uint32_t* failingOffset) override;
  // Heap 3 comes before heap 2 here, and equal types let a swap compile unnoticed.
  int32_t CreateWithHeapSizes(const char* name, int32_t profiling, uint32_t blockSize, float processorClock,
                              float profilingClock, uint32_t packetSize, uint32_t inputChannels,
                              uint32_t outputChannels, uint32_t heap1Words, uint32_t heap3Words,
                              uint32_t heap2Words) override;

 private:
  class InstanceScope;

  // The hooks the interpreter's start, stop and reset opcodes run.
  static int32_t OnLayoutStart(RuntimeInstance& instance);
  // Clears m_started before the callback, so IsStarted already answers 0 inside it; a stop while
  // not started resets the statistics but calls nobody.
  static int32_t OnLayoutStop(RuntimeInstance& instance);
  static CDspLib_impl* ownerOf(const RuntimeInstance& instance);
  void runCallback(DspLayoutCallback callback, int32_t running, const char* which);

  int32_t createInstance(const char* name, const InstanceOptions& options);
  void destroyInstance();
  int32_t loadFile(const char* path, uint32_t* failingOffset, bool enciphered);
  int32_t loadArray(const uint32_t* words, uint32_t count, uint32_t* failingOffset, bool enciphered);

  // Statistics are written by the pumping thread and read without the lock.
  std::atomic<double> m_accumulatedPumpTime{0.0};  // sum of layout times, 256 x 100 ns units
  std::atomic<uint64_t> m_pumpCount{0};

  RuntimeInstance* m_instance = nullptr;
  std::atomic<uint32_t> m_inputAddress{DEFAULT_INPUT_ADDRESS};
  std::atomic<uint32_t> m_outputAddress{DEFAULT_OUTPUT_ADDRESS};
  std::atomic<uint32_t> m_layoutAddress{0};
  std::atomic<bool> m_started{false};
  Pin m_inputPin;
  Pin m_outputPin;

  // Under the runtime lock.
  void* m_userData = nullptr;
  DspLayoutCallback m_onStart = nullptr;
  DspLayoutCallback m_onStop = nullptr;
  // Operations of this object running on the lock's thread (callbacks re-enter), and a Destroy
  // asked for by one of the inner ones: it happens when the outermost operation returns.
  uint32_t m_depth = 0;
  bool m_destroyPending = false;

  LayoutKey m_layoutKey;
  // Running operations publish this string's c_str() in the shared state, so it must not change
  // while one is active.
  std::string m_diagnosticsDirectory;
};

}  // namespace velmora::dsp
