#pragma once
// Wires (sample buffers between modules) and the two I/O pins they can be bound to.

#include <cstdint>

#include "dsp-runtime/DspTypes.h"
#include "dsp-runtime/RuntimeInstance.h"

namespace velmora::dsp {

// Creates a wire of blockInfo x channels x bytes-per-sample bytes of samples; answers its id,
// or 0 with *status set.
uint32_t CreateWire(RuntimeInstance& instance, int32_t* status, uint32_t sampleRateBits, uint32_t format,
                    uint32_t blockInfo, uint32_t extra);

struct WireInfoReport {
  uint32_t classId = 0;
  uint32_t sampleRateBits = 0;
  uint32_t format = 0;
  uint32_t blockInfo = 0;
  uint32_t extra = 0;
};
int32_t WireInfo(const RuntimeInstance& instance, uint32_t wireId, WireInfoReport& out);

int32_t BindWireToPin(RuntimeInstance& instance, uint32_t wireId, uint32_t pinCode);

// The pin a pin code names (2i + 1: input pin i; 2j + 2: output pin j), or null.
Pin* FindPin(const RuntimeInstance& instance, uint32_t pinCode);
// The first wire bound to the pin, or null.
WireObject* PinFirstWire(const RuntimeInstance& instance, const Pin& pin);

struct PinReport {
  uint32_t pinCode = 0;
  uint32_t classId = 0;
  uint32_t boundWireId = 0;   // PinInfo
  uint32_t bufferASet = 0;    // FirstPin / NextPin
  uint32_t sampleRateBits = 0;
  uint32_t format = 0;
  uint32_t blockSize = 0;
  uint32_t flags = 0;
  uint32_t name[2] = {};
};
int32_t PinInfo(const RuntimeInstance& instance, uint32_t pinCode, PinReport& out);
int32_t FirstPin(const RuntimeInstance& instance, PinReport& out);
int32_t NextPin(const RuntimeInstance& instance, uint32_t pinCode, PinReport& out);

// At start the first wire bound to each pin works on the pin's buffer B; the restore gives it
// its own buffer (the pin's buffer A) back.
void UsePinBuffersB(RuntimeInstance& instance);
void RestorePinBuffers(RuntimeInstance& instance);

// Declared formats, rates and names of both pin tables, chained into the pin list.
void SetupPins(RuntimeInstance& instance);
// Forgets every binding and buffer of every pin.
void ClearPinBindings(RuntimeInstance& instance);

}  // namespace velmora::dsp
