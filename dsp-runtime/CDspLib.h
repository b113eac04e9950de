#pragma once
// The DSP runtime's API object: the only door into the runtime. Its owner makes it with
// NewCDspLib, creates the runtime instance, loads a layout, checks the pin properties, pumps one
// audio block per call and reads and writes module values; a tuning connection passes packets
// through SendCommand.
//
// Result codes are those of DspStatus (0 success, negative failure); PinProps and PinPropsEx
// answer 1 for success. The operations that touch the instance are serialised by the runtime's
// one recursive lock, so the DSP thread and a tuning thread may call in concurrently; the start
// and stop callbacks run inside the operation that started or stopped the layout, under that
// lock, and may call back into the object. The pump statistics, IsStarted and GetTimestamp may be
// read from any thread at any time.
//
// The virtual operations keep their slot order: tuning hosts and existing callers depend on it.

#include <cstdint>
#include <string>

namespace velmora::dsp {

// Called with (user data, 1) when a layout starts and (user data, 0) when it stops.
using DspLayoutCallback = void (*)(void* userData, int32_t running);

// What the owner hands the runtime when it makes the object.
struct CDspLibSettings {
  // Pass phrase of enciphered layouts (only its first 16 characters count). It comes from the
  // owner's configuration, whose default is DEFAULT_LAYOUT_PASS_PHRASE; the runtime keeps only
  // the key derived from it and never logs it.
  std::string layoutPassPhrase;
  // The only directory diagnostic modules (signal logger, capture file) write into. Empty, the
  // default: they write no files.
  std::string diagnosticsDirectory;
};

// Default of the configuration value that sets CDspLibSettings::layoutPassPhrase.
inline constexpr const char* DEFAULT_LAYOUT_PASS_PHRASE = "KettleGrumbleFox";

inline constexpr const char* DSP_LIB_VERSION = "VODLib V1.5 - Build 1152";
inline constexpr const char* DSP_SEARCH_PATH_VARIABLE = "VOD_SEARCH_PATH";

class CDspLib {
 public:
  virtual ~CDspLib() = default;

  // Mean layout time per pump in 100 ns units (0 before the first pump).
  virtual double GetAveragePumpTime() = 0;
  virtual uint64_t GetPumpCount() = 0;
  virtual void ResetPumpStatistics() = 0;
  virtual const char* GetVersion() = 0;
  // The pump writes member 3 of object inputId and reads member 3 of object outputId;
  // layoutId 0 pumps every layout by its clock divider, another id only that layout. An I/O id
  // above 0xFFFFF names no object (the pump answers -90); such a layout id pumps every layout.
  virtual void SetIOAddresses(uint32_t inputId, uint32_t outputId, uint32_t layoutId) = 0;
  virtual int32_t IsCreated() = 0;
  virtual int32_t Create(const char* name, float processorClock, float profilingClock) = 0;
  // Lets every module give up outside resources, frees the instance and clears the started
  // flag. The stop callback is not called.
  virtual int32_t Destroy() = 0;
  // Interleaved 32-bit samples, exactly one block each way: the counts must equal the I/O
  // wires' channels x block size. -90 without I/O addresses, -91 without instance, -93 before
  // the start and -26 without layout (both zero the output); the lookup status of the input or
  // output address (output untouched); -9 when it names no wire and -17 for counts that differ
  // from the wire's (both zero the output). Nothing is written or run when the pump fails.
  virtual int32_t PumpAudio(const int32_t* input, int32_t* output, uint32_t inputCount, uint32_t outputCount) = 0;
  // 1 with a layout; 0 (nothing written) without one; -91 without instance.
  virtual int32_t PinProps(uint32_t* inBlockSize, uint32_t* inChannels, uint32_t* inComplex, uint32_t* inWireId,
                           uint32_t* outBlockSize, uint32_t* outChannels, uint32_t* outComplex,
                           uint32_t* outWireId) = 0;
  // The word at the value address after the module's get ran; null with *status on failure.
  // The pointer stays valid until the layout is reset or the instance destroyed.
  virtual uint32_t* GetValuePointer(uint32_t address, int32_t* status) = 0;
  virtual int32_t SetValue(uint32_t address, uint32_t word) = 0;
  virtual int32_t FetchValues(uint32_t address, uint32_t count, uint32_t* destination, uint32_t index) = 0;
  virtual int32_t SetValues(uint32_t address, uint32_t count, const uint32_t* source, uint32_t index) = 0;
  // Enciphered layout file; failingOffset receives the stream offset of a failing packet.
  virtual int32_t LoadDLBFile(const char* path, uint32_t* failingOffset) = 0;
  virtual int32_t LoadDLBArray(const uint32_t* words, uint32_t count, uint32_t* failingOffset) = 0;
  // Runs one tuning packet in place; the reply replaces it. -67 for a null packet, a buffer
  // shorter than the packet or than a status reply; -91 without instance; otherwise 0, also
  // when the packet was refused (the reply says why).
  virtual int32_t SendCommand(uint32_t* packet, uint32_t bufferWords) = 0;
  // CLOCK_REALTIME in 100 ns units modulo 2^32 (wraps about every 429 s).
  virtual uint32_t GetTimestamp() = 0;
  virtual int32_t IsStarted() = 0;
  // PinProps plus the input wire's sample rate in Hz (0 without an input wire). Block sizes are
  // those the wires' buffers have: size buffers as block size x channels words.
  virtual int32_t PinPropsEx(uint32_t* inBlockSize, uint32_t* inChannels, uint32_t* inComplex, uint32_t* inWireId,
                             uint32_t* outBlockSize, uint32_t* outChannels, uint32_t* outComplex, uint32_t* outWireId,
                             uint32_t* sampleRate) = 0;
  // -67 for a null name or one starting with a tab; -92 when an instance exists. Zero sizes
  // select the defaults (block 32, packet 4105 words, 2 + 2 channels); heaps of 2048000 words.
  virtual int32_t CreateWithOptions(const char* name, int32_t profiling, uint32_t blockSize, float processorClock,
                                    float profilingClock, uint32_t packetSize, uint32_t inputChannels,
                                    uint32_t outputChannels) = 0;
  virtual void SetCallbacks(void* userData, DspLayoutCallback onStart, DspLayoutCallback onStop) = 0;
  // Sets VOD_SEARCH_PATH for the rest of the process; no loader reads it.
  virtual void SetSearchPath(const char* path) = 0;
  virtual int32_t LoadEncryptedDLBFile(const char* path, uint32_t* failingOffset) = 0;
  virtual int32_t LoadPlainDLBFile(const char* path, uint32_t* failingOffset) = 0;
  virtual int32_t LoadEncryptedDLBArray(const uint32_t* words, uint32_t count, uint32_t* failingOffset) = 0;
  virtual int32_t LoadPlainDLBArray(const uint32_t* words, uint32_t count, uint32_t* failingOffset) = 0;
  // As CreateWithOptions, with the heap sizes in words in the order heap 1, heap 3, heap 2.
  virtual int32_t CreateWithHeapSizes(const char* name, int32_t profiling, uint32_t blockSize, float processorClock,
                                      float profilingClock, uint32_t packetSize, uint32_t inputChannels,
                                      uint32_t outputChannels, uint32_t heap1Words, uint32_t heap3Words,
                                      uint32_t heap2Words) = 0;
};

// A new object without instance, owned by the caller (delete it). Never null.
CDspLib* NewCDspLib(const CDspLibSettings& settings);

}  // namespace velmora::dsp
