// "spotenergy-add" and "spotenergy-epq" behind a filter bank ("fex", 10 ms frames): the SNR
// they write for a spot's phrase span wherever its frames are counted from, the spots the
// qualifier drops, and the settings both refuse.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "wakeword/core/dataflow_internal.h"
#include "wakeword/frontend/features/wwe_feature_builders.h"
#include "wakeword/search/tests/SpotterTesting.h"

namespace {

using namespace wwe::element::testing;
using wwsearch::testing::spotResult;

// Log energies of the filter bank: 1/1024 natural-log units.
int16_t energyOfDb(double db) { return static_cast<int16_t>(std::lround(db / 0.004241157)); }

// 100 frames of noise at 30 dB, 50 of speech at 50 dB (frames 100-149), 30 of noise. Over the
// speech the mean power is 1e5 above a noise of 1e3: 10 log10(99) dB.
std::vector<int16_t> speechInNoise() {
  std::vector<int16_t> frames;
  for (int t = 0; t < 180; ++t) frames.push_back(energyOfDb(t >= 100 && t < 150 ? 50 : 30));
  return frames;
}
const double kSpeechSnr = 10 * std::log10(99.0);

class SnrFilters : public ::testing::Test {
 protected:
  void SetUp() override { wwsearch::testing::installSearchLayer(); }
  void TearDown() override {
    for (DataFlowDecoderResult* r : made) rcRelease(r);
  }
  // The filter "f" of `type` with its log energies from the filter bank "fex", configured by
  // `settings` (texts for the object settings) and initialised.
  DataFlow* filter(const char* type, const std::vector<std::pair<const char*, std::string>>& settings) {
    wwe::testing::Graph g;
    g.input("in").input("spots").output("out");
    g.element("feature-fbank", "fex").element("test-sink", "s").element(type, "f");
    g.connect(0, 0, 1, 0).connect(1, 0, 2, 0).connect(1, 1, 3, 1).connect(0, 1, 3, 0).connect(3, 0, 0, 0);
    EXPECT_EQ(configure(task, g), 0) << task.text();
    wwe::features::FbankParams params;
    params.channels = 8;
    DataFlow* fex = task.find("fex");
    EXPECT_EQ(dfSetObject(fex, "config", wrap("fbank/iconstant2", wwe::features::buildFbank(params))), 0);
    EXPECT_EQ(dfSetInt(fex, "use-log-energy", 1), 0);
    EXPECT_EQ(dfSetInt(task.find("s"), "element-size", 16), 0);
    DataFlow* f = task.find("f");
    for (const auto& [key, value] : settings) EXPECT_EQ(set(f, key, value), 0) << key << task.text();
    EXPECT_EQ(dfInitialize(task), 0) << task.text();
    return f;
  }
  int set(DataFlow* f, const char* key, const std::string& value) {
    uint32_t type = 0;
    if (int rc = dfSettingInfo(f, key, nullptr, &type); rc != 0) return rc;
    if (type == DF_TYPE_OBJECT) return dfSetString(f, key, value.c_str());
    if (type == DF_TYPE_INT32) return dfSetInt(f, key, std::stoi(value));
    return dfSetDouble(f, key, std::stod(value));
  }
  // Pushes the energies one per push, then the spot with the last one; true when it passed.
  bool push(DataFlow* f, const std::vector<int16_t>& energies, DataFlowDecoderResult* r) {
    bool passed = false;
    for (size_t k = 0; k < energies.size() || (energies.empty() && k == 0); ++k) {
      const bool last = k + 1 >= energies.size();
      void* spot[1] = {r};
      void* slots[2] = {};
      int16_t energy = energies.empty() ? 0 : energies[k];
      DataFlowPort in[2] = {}, out[1] = {};
      if (last) {
        in[0].data = spot;
        in[0].available = 1;
      }
      if (!energies.empty()) {
        in[1].data = &energy;
        in[1].available = 1;
      }
      out[0].data = slots;
      out[0].available = 2;
      EXPECT_EQ(f->type->push(f, in, out), 0) << task.text();
      EXPECT_EQ(in[1].done, energies.empty() ? 0u : 1u);
      if (last) {
        EXPECT_EQ(in[0].done, 1u);
        passed = out[0].done == 1 && slots[0] == r;
      }
    }
    return passed;
  }
  // A spot whose phrase spans frames `begin` to `begin` + 50 (its end exclusive), counted from
  // `frameOffset`.
  DataFlowDecoderResult* spot(uint16_t begin, uint32_t frameOffset) {
    DataFlowDecoderResult* r = spotResult({"word"}, 0, begin, 51);
    r->frameOffset = frameOffset;
    made.push_back(static_cast<DataFlowDecoderResult*>(rcRetain(r)));
    return r;
  }

  Task task;
  std::vector<DataFlowDecoderResult*> made;
};

TEST_F(SnrFilters, AddMeasuresThePhraseSpanOnTheDecodersFrameCount) {
  struct Case {
    const char* startOffsetMs;
    uint32_t frameOffset;
    double snr;  // NAN: below 0 dB (the span lies in the noise)
    const char* why;
  } cases[] = {
      {"0", 0, kSpeechSnr, "both count from the stream's start"},
      {"500", 50, kSpeechSnr, "both count from 500 ms"},
      {"-300", 0, kSpeechSnr, "a negative start counts as the stream's start"},
      {"500", 0, NAN, "the spot's frames are taken 50 frames too early"},
  };
  for (const Case& c : cases) {
    DataFlow* f = filter("spotenergy-add", {{"feature-type", "fbank"}, {"method", "1"}});
    ASSERT_EQ(dfSetDouble(f, "start-offset-ms", std::stod(c.startOffsetMs)), 0);
    DataFlowDecoderResult* r = spot(100, c.frameOffset);
    EXPECT_TRUE(push(f, speechInNoise(), r)) << c.why;
    if (std::isnan(c.snr)) {
      EXPECT_LT(r->phrase->SNR, 0) << c.why;
    } else {
      EXPECT_NEAR(r->phrase->SNR, c.snr, 0.05) << c.why;
      EXPECT_NEAR(r->phrase->noiseEnergy, 30, 0.05) << c.why;  // energies are whole units
      EXPECT_NEAR(r->phrase->signalEnergy, 10 * std::log10(99e3), 0.05) << c.why;
    }
  }
}

// Before the span is in the history the estimator's default stands, "unknown-snr" when set.
TEST_F(SnrFilters, SpotBeforeItsFramesGetsTheDefault) {
  struct Case {
    std::vector<std::pair<const char*, std::string>> settings;
    float snr;
  } cases[] = {
      {{{"feature-type", "fbank"}, {"method", "0"}}, 1024.0f},
      {{{"feature-type", "mfcc"}, {"method", "1"}, {"unknown-snr", "-5"}}, -5.0f},
  };
  for (const Case& c : cases) {
    DataFlow* f = filter("spotenergy-add", c.settings);
    DataFlowDecoderResult* r = spot(100, 0);
    EXPECT_TRUE(push(f, {energyOfDb(30)}, r));
    EXPECT_EQ(r->phrase->SNR, c.snr);
  }
}

TEST_F(SnrFilters, QualifierPassesFromTheMinimumAndNeedsNoEnergyWhenDisabled) {
  DataFlow* f = filter("spotenergy-epq", {{"enable", "1"}, {"min-snr", "-100"}, {"feature-type", "fbank"}, {"method", "1"}});
  DataFlowDecoderResult* first = spot(100, 0);
  ASSERT_TRUE(push(f, speechInNoise(), first));
  const float measured = first->phrase->SNR;
  // The qualifier reads frames on its own count: the spot's offset plays no part.
  EXPECT_NEAR(measured, kSpeechSnr, 0.05);
  struct Case {
    float minSnr;
    bool passes;
  } cases[] = {{measured, true}, {std::nextafter(measured, 1e9f), false}, {measured - 1, true}};
  for (const Case& c : cases) {
    ASSERT_EQ(dfSetDouble(f, "min-snr", c.minSnr), 0);
    ASSERT_EQ(dfStateChange(f, DF_STATE_RESET), 0);
    EXPECT_EQ(push(f, speechInNoise(), spot(100, 7)), c.passes) << c.minSnr;
  }
  DataFlow* off = filter("spotenergy-epq", {{"enable", "0"}, {"min-snr", "100"}});
  DataFlowDecoderResult* r = spot(100, 0);
  r->phrase->SNR = -50;
  EXPECT_TRUE(push(off, {}, r));
  EXPECT_EQ(r->phrase->SNR, -50);
}

TEST_F(SnrFilters, RefusesSettingsWithTheEstimatorsTexts) {
  struct Case {
    const char* type;
    const char* key;
    const char* value;
    int rc;
    const char* text;
  } cases[] = {
      {"spotenergy-add", "feature-type", "mel", DF_RC_OUT_OF_RANGE, "unknown feature type \"mel\""},
      {"spotenergy-add", "feature-type", "", DF_RC_INVALID_ARGUMENT, "feature type is not set"},
      {"spotenergy-epq", "feature-type", "modfeature", DF_RC_OUT_OF_RANGE, "unknown feature type \"modfeature\""},
      {"spotenergy-add", "method", "2", DF_RC_OUT_OF_RANGE, "method should be [0, 1], not 2"},
      {"spotenergy-epq", "method", "-1", DF_RC_OUT_OF_RANGE, "method should be [0, 1], not -1"},
      {"spotenergy-add", "signal-decay", "6000", DF_RC_OUT_OF_RANGE, "Value 6000.000000 is above limit 5000.000000"},
      {"spotenergy-add", "noise-decay", "-1", DF_RC_OUT_OF_RANGE, "Value -1.000000 is below limit 0.000000"},
      {"spotenergy-add", "log-energy-offset", "5", DF_RC_INVALID_ARGUMENT,
       "Setting is not supported for this feature type."},
  };
  for (const Case& c : cases) {
    const bool add = std::string(c.type) == "spotenergy-add";
    DataFlow* f = add ? filter(c.type, {{"feature-type", "fbank"}, {"method", "0"}})
                      : filter(c.type, {{"enable", "1"}, {"min-snr", "0"}});
    EXPECT_EQ(set(f, c.key, c.value), c.rc) << c.key << " " << c.value;
    EXPECT_EQ(task.text(), std::string("task.f: ") + c.text) << c.key << " " << c.value;
    dfClearRC(task);
  }
  // Values set before the estimator exists are checked when init applies them.
  DataFlow* f = filter("spotenergy-add", {{"feature-type", "pmvdr"}, {"method", "1"}});
  ASSERT_EQ(dfSetString(f, "feature-type", "modfeature"), 0);
  ASSERT_EQ(dfSetDouble(f, "unknown-std-dev", 101), 0);
  EXPECT_EQ(dfInitialize(task), DF_RC_OUT_OF_RANGE);
  EXPECT_EQ(task.text(), "task.f: Value 101.000000 is above limit 100.000000");
}

// A spotting bin without its own start offset hands its "start-offset-ms" on to the filter.
TEST_F(SnrFilters, LoadedModelMapsTheBinsStartOffset) {
  DataFlow* f = filter("spotenergy-add", {{"feature-type", "fbank"}, {"method", "1"}});
  ASSERT_EQ(dfStateChange(f, DF_STATE_LOADED), 0) << task.text();
  ASSERT_EQ(dfSetDouble(task, "start-offset-ms", 500), 0) << task.text();
  DataFlowDecoderResult* r = spot(100, 50);
  EXPECT_TRUE(push(f, speechInNoise(), r));
  EXPECT_NEAR(r->phrase->SNR, kSpeechSnr, 0.05);
}

// The registry's setting lists, end entry included, as the engine's type table has them.
TEST_F(SnrFilters, TypesCarryTheirSettingLists) {
  EXPECT_EQ(filter("spotenergy-add", {{"feature-type", "fbank"}, {"method", "0"}})->type->settingCount, 13u);
  EXPECT_EQ(filter("spotenergy-epq", {{"enable", "0"}, {"min-snr", "0"}})->type->settingCount, 5u);
  EXPECT_STREQ(task.find("f")->type->code, "e53fi");
}

}  // namespace
