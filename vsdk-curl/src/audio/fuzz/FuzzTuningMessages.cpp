// Tuning messages as a peer could send them: the input is cut into messages (a length byte
// before each), reassembled and every complete packet run on a runtime with the voice-shaped
// test layout.
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <memory>
#include <vector>

#include "dsp-runtime/CDspLib.h"
#include "dsp-runtime/testing/TestClasses.h"
#include "vsdk-curl/src/audio/DspRuntimeUtilities.h"
#include "vsdk-curl/src/audio/TuningListener.h"

using namespace velmora;

namespace {

dsp::CDspLib& runtime() {
  static std::unique_ptr<dsp::CDspLib> lib = [] {
    dsp::testing::InstallTestClassTable();
    std::unique_ptr<dsp::CDspLib> made(dsp::NewCDspLib(dsp::CDspLibSettings{dsp::DEFAULT_LAYOUT_PASS_PHRASE, {}}));
    made->CreateWithHeapSizes("vui", 1, 768, 1.0e9f, 1.0e7f, 0, 10, 6, 60000, 20000, 120000);
    return made;
  }();
  return *lib;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A refused message's report is also printed on standard output: it is still made, but a
  // line per input would only fill the run's log.
  static const bool quiet = [] {
    std::cout.setstate(std::ios::badbit);
    return true;
  }();
  (void)quiet;
  vsdk::afe::TuningPacketAssembler assembler;
  size_t at = 0;
  while (at < size) {
    // Message lengths up to 4 x 255 bytes, so that packets span several messages.
    const size_t length = std::min<size_t>(size - at - 1, 4u * data[at]);
    const uint8_t* message = data + at + 1;
    at += 1 + length;
    try {
      if (assembler.add(message, static_cast<uint32_t>(length), 1))
        vsdk::afe::runTuningPacket(runtime(), assembler.packet());
    } catch (const vsdk::afe::AssertionFailureException&) {
    }
  }
  return 0;
}
