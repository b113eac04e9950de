/*
 * Runs one runtime instance behind a C interface, so that a test in another language can load a
 * layout and drive its modules. Opening compiles the JSON description to a stream and loads it,
 * keeping the name-to-id map through which the caller finds wires and modules. Sample transfers go
 * straight to the instance's heap, while word, state and pump calls first make the instance the
 * current one. A pump runs the layouts, then counts the heap guard words found broken.
 */
#include "dsp-runtime/modules/harness/ModuleHarness.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "dsp-runtime/Layouts.h"
#include "dsp-runtime/LayoutLoader.h"
#include "dsp-runtime/Objects.h"
#include "dsp-runtime/ValueAccess.h"
#include "dsp-runtime/modules/ModuleLibrary.h"
#include "tools/LayoutCompiler.h"

using namespace velmora::dsp;

struct QwModuleHarness {
  Pin input;
  Pin output;
  RuntimeInstance* instance = nullptr;
  std::map<std::string, uint32_t> ids;
  uint32_t brokenGuards = 0;
};

namespace {

// The guard handler is a plain function pointer and its lambda captures nothing, so it reaches the
// counter through this global.
QwModuleHarness* g_checking = nullptr;  // the harness whose guards are being checked

// Cuts the text to fit: with errorSize 4, "load failed" arrives as "loa" and a terminator. A null
// or empty buffer is left alone.
void setError(char* error, uint32_t errorSize, const std::string& text) {
  if (!error || errorSize == 0) return;
  const size_t n = std::min<size_t>(text.size(), errorSize - 1);
  std::memcpy(error, text.data(), n);
  error[n] = '\0';
}

// Points into the instance's heap, so writes through it change the wire itself. Null for an
// unknown id, an object that is no wire, or a count above the buffer; a count equal to the buffer
// size passes.
uint32_t* wireSamples(QwModuleHarness* h, uint32_t wireId, uint32_t count) {
  ObjectRef object;
  if (FindObjectById(*h->instance, wireId, object) != DSP_OK) return nullptr;
  WireObject* wire = ResolveWire(*h->instance, object.object);
  if (!wire || count > wire->bufferWords()) return nullptr;
  return heapArray<uint32_t>(h->instance->heap, wire->buffer, wire->bufferWords());
}

void enter(QwModuleHarness* h) { dspState().currentInstance = h->instance; }

}  // namespace

extern "C" {

// A description that fails to parse or compile throws before there is an instance, which is why
// the close call on the failure paths must accept a half-built harness.
QwModuleHarness* qw_harness_open(const char* jsonDescription, uint32_t heapWords, char* error, uint32_t errorSize) {
  auto* h = new QwModuleHarness();
  try {
    const tools::CompiledLayout layout = tools::CompileLayout(nlohmann::json::parse(jsonDescription), &modules::ModuleClassTable());
    modules::InstallModuleClassTable();
    InstanceOptions options;
    options.heap1Words = options.heap2Words = options.heap3Words = heapWords;
    h->instance = CreateRuntimeInstance(options, &h->input, &h->output);
    // Set before the load, so it is already on while the loader builds the layout's objects.
    h->instance->trackGuards = true;
    h->ids = layout.ids;
    enter(h);
    uint32_t failingOffset = 0;
    const int32_t status = LoadLayoutArray(*h->instance, layout.stream.data(), uint32_t(layout.stream.size()),
                                           &failingOffset, nullptr);
    if (status != DSP_OK) {
      setError(error, errorSize, "load failed: " + std::to_string(status) + " at offset " + std::to_string(failingOffset));
      qw_harness_close(h);
      return nullptr;
    }
  } catch (const std::exception& e) {
    // Exceptions end here as a message and a null handle, because a C caller could not catch them.
    setError(error, errorSize, e.what());
    qw_harness_close(h);
    return nullptr;
  }
  return h;
}

void qw_harness_close(QwModuleHarness* harness) {
  if (!harness) return;
  if (harness->instance) DestroyRuntimeInstance(harness->instance);
  // The current-instance pointer must not outlive the instance it names; another harness's
  // instance stays current.
  if (dspState().currentInstance == harness->instance) dspState().currentInstance = nullptr;
  delete harness;
}

uint32_t qw_harness_id(QwModuleHarness* harness, const char* name) {
  auto found = harness->ids.find(name);
  return found == harness->ids.end() ? 0 : found->second;
}

int32_t qw_harness_write_wire(QwModuleHarness* harness, uint32_t wireId, const uint32_t* words, uint32_t count) {
  uint32_t* samples = wireSamples(harness, wireId, count);
  if (!samples) return DSP_OUT_OF_RANGE;
  std::memcpy(samples, words, size_t(count) * 4);
  return DSP_OK;
}

int32_t qw_harness_read_wire(QwModuleHarness* harness, uint32_t wireId, uint32_t* words, uint32_t count) {
  const uint32_t* samples = wireSamples(harness, wireId, count);
  if (!samples) return DSP_OUT_OF_RANGE;
  std::memcpy(words, samples, size_t(count) * 4);
  return DSP_OK;
}

// Through a pointer member, one call writes the whole run. Otherwise the words go in singly, so
// index 2 with count 3 writes offsets 2, 3 and 4; a failure part way keeps the words already
// written and skips the closing call.
int32_t qw_harness_set_words(QwModuleHarness* harness, uint32_t address, uint32_t index, const uint32_t* words,
                             uint32_t count) {
  enter(harness);
  if (address & VALUE_ADDRESS_POINTER) return SetValuesMasked(*harness->instance, address, index, MASK_API, count, words);
  for (uint32_t k = 0; k < count; ++k) {
    if (int32_t status = WriteWord(*harness->instance, address, words[k], index + k); status != DSP_OK) return status;
  }
  // A count of 0 writes nothing more: it runs the set function once, after all the words are in
  // place.
  return SetValuesMasked(*harness->instance, address, 0, MASK_API, 0, nullptr);
}

int32_t qw_harness_get_words(QwModuleHarness* harness, uint32_t address, uint32_t index, uint32_t* words,
                             uint32_t count) {
  enter(harness);
  // The module's get function runs first, as it does for the API object's value reads.
  for (uint32_t k = 0; k < count; ++k) {
    if (int32_t status = GetValueMasked(*harness->instance, address, MASK_API, index + k, &words[k]); status != DSP_OK) {
      return status;
    }
  }
  return DSP_OK;
}

int32_t qw_harness_set_state(QwModuleHarness* harness, uint32_t moduleId, int32_t state) {
  ObjectRef object;
  if (int32_t status = FindObjectById(*harness->instance, moduleId, object); status != DSP_OK) return status;
  enter(harness);
  return SetModuleState(*harness->instance, object.object, state);
}

int32_t qw_harness_pump(QwModuleHarness* harness) {
  enter(harness);
  PumpLayoutsByDividers(*harness->instance);
  RunDeferredSet(*harness->instance);
  // The count covers this pump's check alone, not a total over earlier pumps.
  harness->brokenGuards = 0;
  g_checking = harness;
  // The handler is shared state, so the counting one is installed just for the check and the
  // previous one put back.
  const GuardFailureFn previous = dspState().guardFailure;
  dspState().guardFailure = [](const RuntimeInstance&, HeapRef) { ++g_checking->brokenGuards; };
  CheckHeapGuards(*harness->instance);
  dspState().guardFailure = previous;
  return int32_t(harness->brokenGuards);
}

}  // extern "C"
