#pragma once
// Checks of the DSP layout the voice front end runs: the pin properties it expects and the
// assertion report its checks raise.

#include <cstdint>
#include <exception>
#include <string>

#include "dsp-runtime/CDspLib.h"

namespace velmora::vsdk::afe {

// A failed check with its report: "<message>: Assertion '<expression>' failed in file '<file>'
// line <n>" ("Unreachable code assertion" for "false", "0" or "FALSE"). The report is also
// written to standard output when the exception is made.
class AssertionFailureException : public std::exception {
 public:
  AssertionFailureException(const char* expression, const char* file, int line, std::string message);
  const char* what() const noexcept override { return report.c_str(); }

  const char* expression;
  const char* file;
  int line;
  std::string message;
  std::string report;
};

struct LayoutProperties {
  uint32_t inputBlockSize = 0;
  uint32_t numInputChannels = 0;
  uint32_t outputBlockSize = 0;
  uint32_t numOutputChannels = 0;
  uint32_t isInputComplex = 0;
  uint32_t isOutputComplex = 0;
  uint32_t sampleRate = 0;

  bool operator==(const LayoutProperties&) const = default;
  std::string toString() const;
};

// The properties of the voice layout: 768 x 10 in, 768 x 6 out, real, 48 kHz.
inline constexpr LayoutProperties kVuiLayoutProperties{768, 10, 768, 6, 0, 0, 48000};

// Value address of the voice-request state (object 30006, member 8).
inline constexpr uint32_t VOD_VRState = (30006u << 12) | 8u;

// Checks the loaded layout's pins against `expected`, sets them as the pump's I/O addresses and
// reads the voice-request state once. Raises AssertionFailureException on a failure; `log`
// receives the progress lines.
void verifyLayoutProperties(dsp::CDspLib& runtime, const LayoutProperties& expected,
                            void (*log)(void* user, const char* line), void* user);

}  // namespace velmora::vsdk::afe
