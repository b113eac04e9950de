#pragma once
// Helpers for the tests of the API object: the test layouts the layout writer built, and an API
// object that knows the test classes.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "dsp-runtime/CDspLib.h"
#include "dsp-runtime/ValueAccess.h"
#include "dsp-runtime/testing/TestClasses.h"

namespace velmora::dsp::testing {

// The voice-shaped test layout: 768 x 10 in, 768 x 6 out at 48 kHz, named control objects.
inline constexpr uint32_t VUI_FRAMES = 768;
inline constexpr uint32_t VUI_INPUT_CHANNELS = 10;
inline constexpr uint32_t VUI_OUTPUT_CHANNELS = 6;
inline constexpr uint32_t VUI_INPUT_WORDS = VUI_FRAMES * VUI_INPUT_CHANNELS;
inline constexpr uint32_t VUI_OUTPUT_WORDS = VUI_FRAMES * VUI_OUTPUT_CHANNELS;
inline constexpr uint32_t VUI_VR_STATE = valueAddress(30006, 8);
inline constexpr uint32_t VUI_VAD_THRESHOLD_A = valueAddress(30032, 9);
inline constexpr uint32_t VUI_WIND = valueAddress(30003, 9);
inline constexpr uint32_t VUI_MICS = valueAddress(30008, 8);

inline std::string fixturePath(const std::string& name) { return std::string(QW_DSP_FIXTURE_DIR) + "/" + name; }

inline std::vector<uint32_t> fixtureWords(const std::string& name) {
  std::ifstream in(fixturePath(name), std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<uint32_t> words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

inline std::unique_ptr<CDspLib> newTestLib(const std::string& passPhrase = DEFAULT_LAYOUT_PASS_PHRASE) {
  InstallTestClassTable();
  return std::unique_ptr<CDspLib>(NewCDspLib(CDspLibSettings{passPhrase}));
}

// An API object with the voice front end's instance, the vui-test layout loaded the way the
// voice front end loads it (enciphered array, plain as fallback) and its pins as I/O addresses.
inline std::unique_ptr<CDspLib> newVuiLib(const std::string& fixture = "vui-test.dlb") {
  auto lib = newTestLib();
  EXPECT_EQ(lib->CreateWithHeapSizes("vui", 1, 768, 1.0e9f, 1.0e7f, 0, 10, 6, 600000, 200000, 1200000), 0);
  const std::vector<uint32_t> words = fixtureWords(fixture);
  uint32_t offset = 0;
  if (lib->LoadEncryptedDLBArray(words.data(), uint32_t(words.size()), &offset) != 0) {
    EXPECT_EQ(lib->LoadPlainDLBArray(words.data(), uint32_t(words.size()), &offset), 0);
  }
  uint32_t in[4] = {}, out[4] = {};
  EXPECT_EQ(lib->PinProps(&in[0], &in[1], &in[2], &in[3], &out[0], &out[1], &out[2], &out[3]), 1);
  lib->SetIOAddresses(in[3], out[3], 0);
  return lib;
}

}  // namespace velmora::dsp::testing
