#include "dsp-runtime/CDspLib_impl.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include "common/Log.h"
#include "dsp-runtime/FlushSubnormals.h"
#include "dsp-runtime/Layouts.h"
#include "dsp-runtime/LayoutLoader.h"
#include "dsp-runtime/Objects.h"
#include "dsp-runtime/TuningInterpreter.h"
#include "dsp-runtime/ValueAccess.h"
#include "dsp-runtime/Wires.h"

namespace velmora::dsp {

namespace {

// One lock for the whole runtime: its process-wide state (current instance, packet buffer) is
// shared by every API object.
std::recursive_mutex& runtimeLock() {
  static std::recursive_mutex lock;
  return lock;
}

// "VOD_SEARCH_PATH=" and the path together are cut to this many characters.
constexpr size_t SEARCH_PATH_ENTRY_CHARS = 10239;

void zeroWords(int32_t* words, uint32_t count) {
  if (words) std::fill_n(words, count, 0);
}

// A sample rate word as an unsigned integer; a layout may carry any bits in it.
uint32_t rateToUnsigned(float rate) {
  if (!(rate > 0.0f)) return 0;  // also NaN
  if (rate >= 4294967296.0f) return UINT32_MAX;
  return uint32_t(rate);
}

struct PinFormat {
  uint32_t blockSize = 0;
  uint32_t channels = 0;
  uint32_t complex = 0;
  uint32_t wireId = 0;
  float sampleRate = 0.0f;
};

PinFormat pinFormat(const RuntimeInstance& instance, const Pin& pin) {
  const WireObject* wire = PinFirstWire(instance, pin);
  if (!wire) return {};
  // The block word sizes the buffers (the format word's block size is only declared): a host
  // sizes its own buffers from what is reported here.
  return {wire->blockSize(), wire->channels(), wire->isComplex() ? 1u : 0u, wire->header.id, wire->sampleRate};
}

// An id that fits a value address, as the address of its member 3; 0 (not set) otherwise.
uint32_t ioAddress(uint32_t id) { return id <= MAX_OBJECT_ID ? valueAddress(id, 3) : 0; }

// The sample buffer of the wire an I/O address names, checked to hold exactly count words.
int32_t pumpBuffer(const RuntimeInstance& instance, uint32_t address, uint32_t count, const WireObject*& wire) {
  ObjectRef object;
  if (int32_t lookup = FindObjectById(instance, address >> 12, object); lookup != DSP_OK) return lookup;
  wire = ResolveWire(instance, object.object);
  if (!wire) return DSP_NOT_A_WIRE;
  return wire->bufferWords() == count ? DSP_OK : DSP_OUT_OF_RANGE;
}

// count words of the wire's current buffer (member 3, which a tuning client may have moved).
uint32_t* samplesOf(const RuntimeInstance& instance, const WireObject& wire, uint32_t count) {
  return instance.heap.resolve(wire.buffer, count);
}

void put(uint32_t* out, uint32_t value) {
  if (out) *out = value;
}

}  // namespace

// Holds the runtime lock for one operation and makes this object's instance current. What was
// current before comes back afterwards, so an operation of another object, called from a
// callback, leaves the outer operation's state alone. A Destroy asked for from inside a callback
// happens when this object's outermost operation ends, never under a running operation.
class CDspLib_impl::InstanceScope {
 public:
  explicit InstanceScope(CDspLib_impl& api)
      : m_api(api), m_lock(runtimeLock()), m_previousApi(dspState().currentApi),
        m_previousInstance(dspState().currentInstance), m_previousDirectory(dspState().diagnosticsDirectory) {
    ++m_api.m_depth;
    dspState().currentApi = &api;
    dspState().diagnosticsDirectory = api.m_diagnosticsDirectory.c_str();
    dspState().currentInstance = api.m_instance;
  }
  ~InstanceScope() {
    if (--m_api.m_depth == 0 && m_api.m_destroyPending) m_api.destroyInstance();
    dspState().currentApi = m_previousApi;
    dspState().currentInstance = m_previousInstance;
    dspState().diagnosticsDirectory = m_previousDirectory;
  }
  InstanceScope(const InstanceScope&) = delete;
  InstanceScope& operator=(const InstanceScope&) = delete;

 private:
  CDspLib_impl& m_api;
  std::lock_guard<std::recursive_mutex> m_lock;
  CDspLib* m_previousApi;
  RuntimeInstance* m_previousInstance;
  const char* m_previousDirectory;
};

CDspLib* NewCDspLib(const CDspLibSettings& settings) { return new CDspLib_impl(settings); }

CDspLib_impl::CDspLib_impl(const CDspLibSettings& settings)
    : m_layoutKey(DeriveLayoutKey(settings.layoutPassPhrase)), m_diagnosticsDirectory(settings.diagnosticsDirectory) {}

CDspLib_impl::~CDspLib_impl() { Destroy(); }

double CDspLib_impl::GetAveragePumpTime() {
  const uint64_t count = m_pumpCount.load(std::memory_order_relaxed);
  if (count == 0) return 0.0;
  return m_accumulatedPumpTime.load(std::memory_order_relaxed) / 256.0 / double(count);
}

uint64_t CDspLib_impl::GetPumpCount() { return m_pumpCount.load(std::memory_order_relaxed); }

void CDspLib_impl::ResetPumpStatistics() {
  m_accumulatedPumpTime.store(0.0, std::memory_order_relaxed);
  m_pumpCount.store(0, std::memory_order_relaxed);
}

const char* CDspLib_impl::GetVersion() { return DSP_LIB_VERSION; }

void CDspLib_impl::SetIOAddresses(uint32_t inputId, uint32_t outputId, uint32_t layoutId) {
  m_inputAddress.store(ioAddress(inputId));
  m_outputAddress.store(ioAddress(outputId));
  m_layoutAddress.store(layoutId <= MAX_OBJECT_ID ? layoutId << 12 : 0);
}

int32_t CDspLib_impl::IsCreated() {
  std::lock_guard lock(runtimeLock());
  return m_instance ? 1 : 0;
}

int32_t CDspLib_impl::Create(const char* name, float processorClock, float profilingClock) {
  return CreateWithOptions(name, 0, 0, processorClock, profilingClock, 0, 0, 0);
}

int32_t CDspLib_impl::CreateWithOptions(const char* name, int32_t profiling, uint32_t blockSize,
                                        float processorClock, float profilingClock, uint32_t packetSize,
                                        uint32_t inputChannels, uint32_t outputChannels) {
  return CDspLib_impl::CreateWithHeapSizes(name, profiling, blockSize, processorClock, profilingClock, packetSize,
                                           inputChannels, outputChannels, DEFAULT_HEAP_WORDS, DEFAULT_HEAP_WORDS,
                                           DEFAULT_HEAP_WORDS);
}

int32_t CDspLib_impl::CreateWithHeapSizes(const char* name, int32_t profiling, uint32_t blockSize,
                                          float processorClock, float profilingClock, uint32_t packetSize,
                                          uint32_t inputChannels, uint32_t outputChannels, uint32_t heap1Words,
                                          uint32_t heap3Words, uint32_t heap2Words) {
  InstanceOptions options;
  options.name = name;
  options.profiling = profiling;
  options.blockSize = blockSize;
  options.processorClock = processorClock;
  options.profilingClock = profilingClock;
  options.packetSize = packetSize;
  options.inputChannels = inputChannels;
  options.outputChannels = outputChannels;
  options.heap1Words = heap1Words;
  options.heap2Words = heap2Words;
  options.heap3Words = heap3Words;
  return createInstance(name, options);
}

int32_t CDspLib_impl::createInstance(const char* name, const InstanceOptions& options) {
  InstanceScope scope(*this);
  if (!name || name[0] == '\t') return DSP_BAD_ARGUMENT;
  if (m_instance) return DSP_INSTANCE_EXISTS;
  // A failed heap allocation is not reported here: the first allocation tries again.
  m_instance = CreateRuntimeInstance(options, &m_inputPin, &m_outputPin);
  m_instance->startHook = OnLayoutStart;
  m_instance->stopHook = OnLayoutStop;
  dspState().currentInstance = m_instance;
  return DSP_OK;
}

int32_t CDspLib_impl::Destroy() {
  InstanceScope scope(*this);
  if (!m_instance) return DSP_NO_INSTANCE;
  if (m_depth > 1) {
    m_destroyPending = true;  // asked from a callback: the running operation still uses it
    return DSP_OK;
  }
  destroyInstance();
  return DSP_OK;
}

void CDspLib_impl::destroyInstance() {
  m_destroyPending = false;
  // Modules are told to give up outside resources (set with mask 0) before the heaps go; the
  // owner's stop callback is not called, the owner may be halfway through its own teardown.
  DestroyRuntimeInstance(m_instance);
  m_instance = nullptr;
  m_started.store(false);
}

int32_t CDspLib_impl::PumpAudio(const int32_t* input, int32_t* output, uint32_t inputCount, uint32_t outputCount) {
  const uint32_t inputAddress = m_inputAddress.load(std::memory_order_relaxed);
  const uint32_t outputAddress = m_outputAddress.load(std::memory_order_relaxed);
  if (inputAddress == 0 || outputAddress == 0) return DSP_IO_ADDRESS_NOT_SET;
  if ((!input && inputCount != 0) || (!output && outputCount != 0)) return DSP_BAD_ARGUMENT;
  InstanceScope scope(*this);
  if (!m_instance) return DSP_NO_INSTANCE;
  RuntimeInstance& instance = *m_instance;
  if (!m_started.load(std::memory_order_relaxed)) {
    zeroWords(output, outputCount);
    return DSP_NOT_STARTED;
  }
  if (!FirstLayout(instance)) {
    zeroWords(output, outputCount);
    return DSP_NO_LAYOUT;
  }
  // Exactly one block each way: counts that differ from the I/O wires' would copy past their
  // buffers, so nothing is written or run and the caller gets silence.
  const WireObject* inWire = nullptr;
  const WireObject* outWire = nullptr;
  int32_t status = pumpBuffer(instance, inputAddress, inputCount, inWire);
  if (status == DSP_OK) status = pumpBuffer(instance, outputAddress, outputCount, outWire);
  if (status != DSP_OK) {
    // A failed lookup leaves the output untouched.
    if (status == DSP_NOT_A_WIRE || status == DSP_OUT_OF_RANGE) zeroWords(output, outputCount);
    return status;
  }
  uint32_t* inSamples = samplesOf(instance, *inWire, inputCount);
  if (!inSamples || !samplesOf(instance, *outWire, outputCount)) {
    zeroWords(output, outputCount);
    return DSP_OUT_OF_RANGE;
  }
  std::copy_n(reinterpret_cast<const uint32_t*>(input), inputCount, inSamples);
  const FlushSubnormals flush;
  uint64_t layoutTime = 0;
  const uint32_t layoutAddress = m_layoutAddress.load(std::memory_order_relaxed);
  ObjectRef layout;
  if (layoutAddress != 0 && FindObjectById(instance, layoutAddress >> 12, layout) == DSP_OK &&
      layout.classId == CLASS_LAYOUT) {
    uint32_t time = 0;
    PumpLayout(instance, layout.object, &time, nullptr);  // the chosen layout runs on every pump
    layoutTime = time;
  } else {
    layoutTime = PumpLayoutsByDividers(instance);
  }
  RunDeferredSet(instance);
  m_accumulatedPumpTime.store(m_accumulatedPumpTime.load(std::memory_order_relaxed) + double(layoutTime),
                              std::memory_order_relaxed);
  m_pumpCount.fetch_add(1, std::memory_order_relaxed);
  if (const uint32_t* outSamples = samplesOf(instance, *outWire, outputCount)) {
    std::copy_n(outSamples, outputCount, reinterpret_cast<uint32_t*>(output));
    return DSP_OK;
  }
  zeroWords(output, outputCount);
  return DSP_OUT_OF_RANGE;
}

int32_t CDspLib_impl::PinProps(uint32_t* inBlockSize, uint32_t* inChannels, uint32_t* inComplex, uint32_t* inWireId,
                               uint32_t* outBlockSize, uint32_t* outChannels, uint32_t* outComplex,
                               uint32_t* outWireId) {
  return PinPropsEx(inBlockSize, inChannels, inComplex, inWireId, outBlockSize, outChannels, outComplex, outWireId,
                    nullptr);
}

int32_t CDspLib_impl::PinPropsEx(uint32_t* inBlockSize, uint32_t* inChannels, uint32_t* inComplex,
                                 uint32_t* inWireId, uint32_t* outBlockSize, uint32_t* outChannels,
                                 uint32_t* outComplex, uint32_t* outWireId, uint32_t* sampleRate) {
  InstanceScope scope(*this);
  if (!m_instance) return DSP_NO_INSTANCE;
  if (!FirstLayout(*m_instance)) return 0;  // no layout: nothing written
  const PinFormat in = pinFormat(*m_instance, m_inputPin);
  const PinFormat out = pinFormat(*m_instance, m_outputPin);
  put(inBlockSize, in.blockSize);
  put(inChannels, in.channels);
  put(inComplex, in.complex);
  put(inWireId, in.wireId);
  put(outBlockSize, out.blockSize);
  put(outChannels, out.channels);
  put(outComplex, out.complex);
  put(outWireId, out.wireId);
  put(sampleRate, rateToUnsigned(in.sampleRate));
  return 1;
}

uint32_t* CDspLib_impl::GetValuePointer(uint32_t address, int32_t* status) {
  int32_t ignored = DSP_OK;
  int32_t& result = status ? *status : ignored;
  InstanceScope scope(*this);
  if (!m_instance) {
    result = DSP_NO_INSTANCE;
    return nullptr;
  }
  return LocateValueAfterGet(*m_instance, address, MASK_API, 0, &result);
}

int32_t CDspLib_impl::SetValue(uint32_t address, uint32_t word) {
  InstanceScope scope(*this);
  if (!m_instance) return DSP_NO_INSTANCE;
  return SetValueMasked(*m_instance, address, word, MASK_API, 0);
}

int32_t CDspLib_impl::FetchValues(uint32_t address, uint32_t count, uint32_t* destination, uint32_t index) {
  if (!destination && count != 0) return DSP_BAD_ARGUMENT;
  InstanceScope scope(*this);
  if (!m_instance) return DSP_NO_INSTANCE;
  return FetchValuesMasked(*m_instance, address, index, MASK_API, count, destination);
}

int32_t CDspLib_impl::SetValues(uint32_t address, uint32_t count, const uint32_t* source, uint32_t index) {
  if (!source && count != 0) return DSP_BAD_ARGUMENT;
  InstanceScope scope(*this);
  if (!m_instance) return DSP_NO_INSTANCE;
  return SetValuesMasked(*m_instance, address, index, MASK_API, count, source);
}

int32_t CDspLib_impl::loadFile(const char* path, uint32_t* failingOffset, bool enciphered) {
  if (!path || path[0] == '\0') return DSP_BAD_ARGUMENT;
  InstanceScope scope(*this);
  if (!m_instance) return DSP_NO_INSTANCE;
  return BinaryLoadSingle(*m_instance, path, failingOffset, enciphered ? &m_layoutKey : nullptr);
}

int32_t CDspLib_impl::loadArray(const uint32_t* words, uint32_t count, uint32_t* failingOffset, bool enciphered) {
  if (!words || count == 0) return DSP_BAD_ARGUMENT;
  InstanceScope scope(*this);
  if (!m_instance) return DSP_NO_INSTANCE;
  return LoadLayoutArray(*m_instance, words, count, failingOffset, enciphered ? &m_layoutKey : nullptr);
}

int32_t CDspLib_impl::LoadDLBFile(const char* path, uint32_t* failingOffset) {
  return loadFile(path, failingOffset, true);
}
int32_t CDspLib_impl::LoadEncryptedDLBFile(const char* path, uint32_t* failingOffset) {
  return loadFile(path, failingOffset, true);
}
int32_t CDspLib_impl::LoadPlainDLBFile(const char* path, uint32_t* failingOffset) {
  return loadFile(path, failingOffset, false);
}
int32_t CDspLib_impl::LoadDLBArray(const uint32_t* words, uint32_t count, uint32_t* failingOffset) {
  return loadArray(words, count, failingOffset, true);
}
int32_t CDspLib_impl::LoadEncryptedDLBArray(const uint32_t* words, uint32_t count, uint32_t* failingOffset) {
  return loadArray(words, count, failingOffset, true);
}
int32_t CDspLib_impl::LoadPlainDLBArray(const uint32_t* words, uint32_t count, uint32_t* failingOffset) {
  return loadArray(words, count, failingOffset, false);
}

int32_t CDspLib_impl::SendCommand(uint32_t* packet, uint32_t bufferWords) {
  // Every reply but two needs a 3-word status reply, so a shorter buffer could not hold one.
  if (!packet || bufferWords < MIN_PACKET_BUFFER_WORDS || bufferWords < packetLength(packet[0])) {
    return DSP_BAD_ARGUMENT;
  }
  InstanceScope scope(*this);
  if (!m_instance) return DSP_NO_INSTANCE;
  // The caller's buffer is the packet buffer only for this call: a later load never runs in a
  // buffer its owner has released.
  ScopedPacketBuffer installed(packet, bufferWords);
  ExecuteTuningPacket(*m_instance);  // a refused packet is answered by its reply
  return DSP_OK;
}

uint32_t CDspLib_impl::GetTimestamp() { return clockTimestamp(CLOCK_REALTIME); }

int32_t CDspLib_impl::IsStarted() { return m_started.load() ? 1 : 0; }

void CDspLib_impl::SetCallbacks(void* userData, DspLayoutCallback onStart, DspLayoutCallback onStop) {
  std::lock_guard lock(runtimeLock());
  m_userData = userData;
  m_onStart = onStart;
  m_onStop = onStop;
}

void CDspLib_impl::SetSearchPath(const char* path) {
  if (!path) return;
  static const size_t maxPath = SEARCH_PATH_ENTRY_CHARS - std::strlen(DSP_SEARCH_PATH_VARIABLE) - 1;
  const std::string value(path, strnlen(path, maxPath));
  setenv(DSP_SEARCH_PATH_VARIABLE, value.c_str(), 1);
}

CDspLib_impl* CDspLib_impl::ownerOf(const RuntimeInstance& instance) {
  auto* api = static_cast<CDspLib_impl*>(dspState().currentApi);
  return api && api->m_instance == &instance ? api : nullptr;
}

void CDspLib_impl::runCallback(DspLayoutCallback callback, int32_t running, const char* which) {
  // The callback is the owner's code inside a runtime operation: nothing may unwind through it.
  try {
    callback(m_userData, running);
  } catch (const std::exception& e) {
    LOGE("DSP layout %s callback failed: %s", which, e.what());
  } catch (...) {
    LOGE("DSP layout %s callback failed", which);
  }
}

int32_t CDspLib_impl::OnLayoutStart(RuntimeInstance& instance) {
  CDspLib_impl* api = ownerOf(instance);
  if (!api) return DSP_OK;
  api->ResetPumpStatistics();
  if (!api->m_started.load() && api->m_onStart) {
    api->m_started.store(true);
    api->runCallback(api->m_onStart, 1, "start");
  }
  api->m_started.store(true);
  return DSP_OK;
}

int32_t CDspLib_impl::OnLayoutStop(RuntimeInstance& instance) {
  CDspLib_impl* api = ownerOf(instance);
  if (!api) return DSP_OK;
  api->ResetPumpStatistics();
  if (api->m_started.load() && api->m_onStop) {
    api->m_started.store(false);
    api->runCallback(api->m_onStop, 0, "stop");
  }
  api->m_started.store(false);
  return DSP_OK;
}

}  // namespace velmora::dsp
