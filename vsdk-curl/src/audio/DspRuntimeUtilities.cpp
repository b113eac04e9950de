/*
 * Guards the start of the voice front end by comparing the pins of the loaded DSP layout with the
 * expected ones. A mismatch, a missing layout or a failed read ends in an exception whose
 * constructor builds the whole report and prints it at once. The pin ids found by the check are
 * handed back to the runtime as I/O addresses, so a layout must already be loaded when it runs.
 */
#include "vsdk-curl/src/audio/DspRuntimeUtilities.h"

#include <cstdio>
#include <cstring>
#include <iostream>

namespace velmora::vsdk::afe {

namespace {
// Reports name these paths with literal line numbers, so moving code here does not change their
// text.
constexpr const char* kUtilitiesFile = "../vendor/vsdk-curl/src/audio/DspRuntimeUtilities";
constexpr const char* kVodStreamFile = "../vendor/vsdk-curl/src/audio/alsa-vod-stream";
}  // namespace

// Keeps the expression and file pointers without copying the text, so they must outlive the
// exception; the callers shown pass constants.
AssertionFailureException::AssertionFailureException(const char* expression, const char* file, int line,
                                                     std::string message)
    : expression(expression), file(file), line(line), message(std::move(message)) {
  // The parameter has been moved from by now, so the text must be read through the member.
  if (!this->message.empty()) report = this->message + ": ";
  if (std::strcmp(expression, "false") == 0 || std::strcmp(expression, "0") == 0 ||
      std::strcmp(expression, "FALSE") == 0)
    report += "Unreachable code assertion";
  else
    report += std::string("Assertion '") + expression + "'";
  report += std::string(" failed in file '") + file + "' line " + std::to_string(line);
  std::cout << report << std::endl;
}

std::string LayoutProperties::toString() const {
  return "inputBlockSize = " + std::to_string(inputBlockSize) + ", numInputChannels = " +
         std::to_string(numInputChannels) + ", isInputComplex = " + std::to_string(isInputComplex) +
         ", outputBlockSize = " + std::to_string(outputBlockSize) + ", numOutputChannels = " +
         std::to_string(numOutputChannels) + ", isOutputComplex = " + std::to_string(isOutputComplex) +
         ", sampleRate = " + std::to_string(sampleRate);
}

void verifyLayoutProperties(dsp::CDspLib& runtime, const LayoutProperties& expected,
                            void (*log)(void* user, const char* line), void* user) {
  log(user, "Verifying VUI layout");
  LayoutProperties loaded;
  uint32_t inId = 0, outId = 0;
  const int32_t error = runtime.PinPropsEx(&loaded.inputBlockSize, &loaded.numInputChannels, &loaded.isInputComplex,
                                           &inId, &loaded.outputBlockSize, &loaded.numOutputChannels,
                                           &loaded.isOutputComplex, &outId, &loaded.sampleRate);
  // PinPropsEx signals success with 1, whereas FetchValues below does so with 0.
  if (error != 1) throw AssertionFailureException("error == 1", kUtilitiesFile, 51, "No layout was loaded");
  if (!(loaded == expected))
    throw AssertionFailureException("layoutProperties == expectedLayoutProperties", kUtilitiesFile, 53,
                                    "Loaded layout properties do not match expected layout properties\nExpected: " +
                                        expected.toString() + "\nLoaded: " + loaded.toString());
  // The ids are only meaningful after PinPropsEx succeeded, and they are set only once the layout
  // matched.
  runtime.SetIOAddresses(inId, outId, 0);
  log(user, "Pin properties verified");
  uint32_t state = 0;
  const int32_t fetched = runtime.FetchValues(VOD_VRState, 1, &state, 0);
  if (fetched != 0)
    throw AssertionFailureException("error == 0", kVodStreamFile, 341,
                                    "vuiProcessor->FetchValues(VOD_VRState) returned " + std::to_string(fetched));
  log(user, "Successfully verified VUI layout");
}

}  // namespace velmora::vsdk::afe
