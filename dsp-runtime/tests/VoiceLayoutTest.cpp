// The voice layout (tools/fixtures/voice.json) through the API object, loaded and driven the way
// the voice front end does it: enciphered array first, plain as fallback, its pin properties,
// the words it writes at start and per block, and the detectors it reads.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "dsp-runtime/modules/ModuleLibrary.h"
#include "dsp-runtime/tests/DspApiTestSupport.h"
#include "dsp-runtime/tests/DspTestSupport.h"

namespace velmora::dsp::testing {
namespace {

constexpr float RATE = 48000.0f;
constexpr uint32_t VOICE_OUTPUT = 2;  // the voice thread's default channel

uint32_t f(float v) { return floatToWord(v); }

class VoiceLayoutTest : public DspTest {
 protected:
  // The front end's instance with the voice layout loaded from `fixture`.
  std::unique_ptr<CDspLib> load(const std::string& fixture) {
    modules::InstallModuleClassTable();
    auto lib = std::unique_ptr<CDspLib>(NewCDspLib(CDspLibSettings{DEFAULT_LAYOUT_PASS_PHRASE}));
    EXPECT_EQ(lib->CreateWithHeapSizes("vui", 1, 768, 1.0e9f, 1.0e7f, 0, 10, 6, 600000, 200000, 1200000), 0);
    const std::vector<uint32_t> words = fixtureWords(fixture);
    uint32_t offset = 0;
    if (lib->LoadEncryptedDLBArray(words.data(), uint32_t(words.size()), &offset) != DSP_OK) {
      EXPECT_EQ(lib->LoadPlainDLBArray(words.data(), uint32_t(words.size()), &offset), DSP_OK);
    }
    uint32_t p[8] = {};
    EXPECT_EQ(lib->PinProps(&p[0], &p[1], &p[2], &p[3], &p[4], &p[5], &p[6], &p[7]), 1);
    lib->SetIOAddresses(p[3], p[7], 0);
    return lib;
  }

  // One block of mono microphone samples (full scale 1.0) into microphones 0-3.
  void pump(CDspLib& lib, const std::vector<float>& mic) {
    for (uint32_t frame = 0; frame < VUI_FRAMES; ++frame) {
      const int32_t sample = int32_t(std::lround(double(mic[frame]) * 2147483647.0));
      for (uint32_t ch = 0; ch < VUI_INPUT_CHANNELS; ++ch) input[frame * VUI_INPUT_CHANNELS + ch] = ch < 4 ? sample : 0;
    }
    ASSERT_EQ(lib.PumpAudio(input.data(), output.data(), VUI_INPUT_WORDS, VUI_OUTPUT_WORDS), DSP_OK);
  }

  // Mean square of an output channel over the block.
  double level(uint32_t channel) const {
    double sum = 0.0;
    for (uint32_t frame = 0; frame < VUI_FRAMES; ++frame) {
      const double v = output[frame * VUI_OUTPUT_CHANNELS + channel] / 2147483648.0;
      sum += v * v;
    }
    return sum / VUI_FRAMES;
  }

  uint32_t fetch(CDspLib& lib, uint32_t address) {
    uint32_t value = 0xDEADBEEF;
    EXPECT_EQ(lib.FetchValues(address, 1, &value, 0), DSP_OK);
    return value;
  }

  std::vector<int32_t> input = std::vector<int32_t>(VUI_INPUT_WORDS);
  std::vector<int32_t> output = std::vector<int32_t>(VUI_OUTPUT_WORDS);
};

TEST_F(VoiceLayoutTest, LoadsPlainAndEncipheredWithTheFrontEndsPinProperties) {
  for (const char* fixture : {"voice.dlb", "voice-plain.dlb"}) {
    SCOPED_TRACE(fixture);
    auto lib = load(fixture);
    EXPECT_EQ(lib->IsStarted(), 1);
    uint32_t p[9] = {};
    ASSERT_EQ(lib->PinPropsEx(&p[0], &p[1], &p[2], &p[3], &p[4], &p[5], &p[6], &p[7], &p[8]), 1);
    EXPECT_EQ((std::vector<uint32_t>{p[0], p[1], p[2], p[4], p[5], p[6], p[8]}),
              (std::vector<uint32_t>{768, 10, 0, 768, 6, 0, 48000}));
  }
}

TEST_F(VoiceLayoutTest, AnswersEveryAddressTheFrontEndUses) {
  auto lib = load("voice.dlb");
  EXPECT_EQ(fetch(*lib, VUI_VR_STATE), 0u);
  // Start: VAD thresholds and the ambient readouts.
  EXPECT_EQ(lib->SetValue(valueAddress(30032, 9), f(100.0f)), DSP_OK);
  EXPECT_EQ(lib->SetValue(valueAddress(30034, 9), f(100.0f)), DSP_OK);
  for (auto [id, on] : {std::pair{30009u, 1u}, {30010u, 1u}, {30013u, 0u}, {30014u, 0u}}) {
    EXPECT_EQ(lib->SetValue(valueAddress(id, 8), on), DSP_OK) << id;
  }
  // Per block: high-pass, voice-request state, detectors.
  EXPECT_EQ(lib->SetValue(valueAddress(30017, 8), 1), DSP_OK);
  EXPECT_EQ(lib->SetValue(valueAddress(30016, 10), f(120.0f)), DSP_OK);
  const uint32_t state = 2;
  EXPECT_EQ(lib->SetValues(VUI_VR_STATE, 1, &state, 0), DSP_OK);
  std::vector<float> noise(VUI_FRAMES);
  std::mt19937 random(45);
  std::normal_distribution<float> gauss(0.0f, 0.01f);
  for (int block = 0; block < 80; ++block) {
    for (float& v : noise) v = gauss(random);
    pump(*lib, noise);
  }
  EXPECT_EQ(fetch(*lib, VUI_VR_STATE), 2u);
  uint32_t words[4] = {};
  EXPECT_EQ(lib->FetchValues(VUI_MICS, 4, words, 0), DSP_OK);
  EXPECT_EQ(std::vector<uint32_t>(words, words + 4), std::vector<uint32_t>(4, 1));
  EXPECT_EQ(wordToFloat(fetch(*lib, VUI_WIND)), 0.0f);
  // Ambient levels read out (enabled) around the noise's RMS; the voice output carries it.
  for (uint32_t id : {30009u, 30010u}) EXPECT_NEAR(wordToFloat(fetch(*lib, valueAddress(id, 9))), 0.01f, 0.003f) << id;
  EXPECT_GT(level(VOICE_OUTPUT), 0.0);
}

// A 50 Hz tone on output 0 with and without the high-pass at 200 Hz.
TEST_F(VoiceLayoutTest, HighPassSwitchTakesALowToneDown) {
  double levels[2] = {};
  for (uint32_t enable : {0u, 1u}) {
    auto lib = load("voice.dlb");
    ASSERT_EQ(lib->SetValue(valueAddress(30016, 10), f(200.0f)), DSP_OK);
    ASSERT_EQ(lib->SetValue(valueAddress(30017, 8), enable), DSP_OK);
    std::vector<float> tone(VUI_FRAMES);
    uint64_t n = 0;
    for (int block = 0; block < 60; ++block) {
      for (float& v : tone) v = 0.25f * float(std::sin(2.0 * std::numbers::pi * 50.0 * double(n++) / RATE));
      pump(*lib, tone);
    }
    levels[enable] = level(0);
  }
  ASSERT_GT(levels[0], 0.0);
  EXPECT_NEAR(10.0 * std::log10(levels[0] / (0.25 * 0.25 / 2.0)), 0.0, 1.0) << "without the high-pass the tone passes";
  EXPECT_GE(10.0 * std::log10(levels[0] / levels[1]), 20.0);
}

// Syllable-like bursts of noise read as voice, a low steady noise floor as none.
TEST_F(VoiceLayoutTest, VoiceActivityFollowsSpeechAndSilence) {
  auto lib = load("voice.dlb");
  std::mt19937 random(7);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  std::vector<float> block(VUI_FRAMES);
  uint64_t n = 0;
  auto run = [&](int blocks, bool speech) {
    int active = 0;
    for (int b = 0; b < blocks; ++b) {
      for (float& v : block) {
        // Four syllables a second over a -70 dBFS floor.
        const double envelope = speech ? std::pow(std::sin(std::numbers::pi * 4.0 * double(n) / RATE), 2.0) : 0.0;
        v = gauss(random) * float(3e-4 + 0.1 * envelope);
        ++n;
      }
      pump(*lib, block);
      active += fetch(*lib, valueAddress(30031, 8)) != 0 ? 1 : 0;
    }
    return active;
  };
  run(190, false);  // the floor tracker rises over seconds from its start at zero
  EXPECT_EQ(run(60, false), 0) << "a steady floor is no voice";
  EXPECT_GT(run(120, true), 60) << "most blocks of speech are voice";
  run(300, false);  // the peak tracker falls over 500 ms time constants from the speech level
  EXPECT_EQ(run(30, false), 0) << "the decision falls back once the speech has gone";
}

}  // namespace
}  // namespace velmora::dsp::testing
