// The modfeature: a stored pipeline's key, its feature and spectrum outputs and their refusals,
// the frame budget of a call and the information it gives.

#include <gtest/gtest.h>

#include <string>

#include "wakeword/core/runtime_internal.h"
#include "wakeword/frontend/features/wwe_feature_builders.h"
#include "wakeword/frontend/tests/ElementTesting.h"
#include "wakeword/frontend/tests/SavedPipeline.h"
#include "wakeword/frontend/tests/StoredPipeline.h"
#include "wakeword/frontend/tests/TestSignals.h"
#include "wakeword/frontend/wwe_features.h"
#include "wakeword/frontend/wwe_modfeature.h"

namespace {

using namespace wwe::element::testing;
using wwe::features::testing::savedPipeline;
using wwe::features::testing::storedPipeline;
using wwe::features::testing::voiced;

// gtest builds a fresh fixture for each test and calls SetUp before the body, so installLayer()
// runs again for each test in one process and has to bear being repeated.
class Modfeature : public ::testing::Test {
 protected:
  void SetUp() override { installLayer(); }
};

// What create() hands back by value. The text is copied out because the holder it came from ends
// with create(). A non-null mf carries one reference that the caller must give back with
// rcRelease.
struct Created {
  int rc;
  ModfeatureOb* mf;
  std::string text;
};

// Stores the bytes under the key and loads them through modfeatureCreate. The container is owned
// locally, so it is let go on return while the modfeature lives on by the reference taken here.
Created create(const std::string& bytes, const std::string& key) {
  Owned<CntrObject> config(storedPipeline(bytes, key));
  wwe::detail::ResultHolder holder;
  ModfeatureOb* mf = nullptr;
  const int rc = modfeatureCreate(holder, config, &mf);
  if (mf != nullptr) rcRetain(mf);
  return {rc, mf, holder.text()};
}

TEST_F(Modfeature, TheKeyMustMatchExactly) {
  const std::string bytes = savedPipeline(true, 2);
  // Three near misses, a trailing space, a lost last letter and a capital first letter, so neither
  // a prefix comparison nor one that ignores case would pass.
  for (const char* key : {"modfeature::config ", "modfeature::confi", "Modfeature::config"}) {
    const Created c = create(bytes, key);
    EXPECT_EQ(c.rc, 4) << key;
    EXPECT_EQ(c.mf, nullptr);
    EXPECT_EQ(c.text, "config->key != \"modfeature::config\"\n");
  }
  wwe::detail::ResultHolder holder;
  ModfeatureOb* mf = nullptr;
  // A missing container gives the same code 4 as a wrong key, while a missing result pointer gives
  // 5.
  EXPECT_EQ(modfeatureCreate(holder, nullptr, &mf), 4);
  Owned<CntrObject> config(storedPipeline(bytes, "modfeature::config"));
  EXPECT_EQ(modfeatureCreate(holder, config, nullptr), 5);
  // Bytes that are no model fail to load.
  EXPECT_EQ(create("not a model", "modfeature::config").rc, 4);
}

// The 25 ms window and 10 ms step of savedPipeline() at 16000 Hz make 400 and 160 samples, which
// the information calls and the frame counts below rest on.
TEST_F(Modfeature, FeaturesComeWithinTheFrameBudgetAndRefuseSpectrumOutputs) {
  const Created c = create(savedPipeline(true, 2), "modfeature::config");
  ASSERT_EQ(c.rc, 0) << c.text;
  ModfeatureOb* mf = c.mf;
  EXPECT_EQ(modfeatureGetInfo(mf, 0), 1u);
  EXPECT_EQ(modfeatureGetInfo(mf, 1), 20u);
  EXPECT_EQ(modfeatureGetInfo(mf, 2), 160u);
  EXPECT_EQ(modfeatureGetInfo(mf, 3), 16000u);
  EXPECT_EQ(modfeatureGetInfo(mf, 4), 400u);
  EXPECT_EQ(modfeatureGetInfo(mf, 5), 2u);
  EXPECT_EQ(modfeatureGetInfo(mf, 9), 0u);  // no "sub" element
  // An index without a value answers with all bits set, because 0 is a real answer, as for index
  // 9.
  EXPECT_EQ(modfeatureGetInfo(mf, 10), 0xFFFFFFFFu);
  const std::string digest = modfeatureDigest(mf);
  // Items 6 and 7 are the first two groups of four hex digits of the digest: one starting
  // "12ab34cd" would give 0x12ab and 0x34cd.
  EXPECT_EQ(modfeatureGetInfo(mf, 6), std::stoul(digest.substr(0, 4), nullptr, 16));
  EXPECT_EQ(modfeatureGetInfo(mf, 7), std::stoul(digest.substr(4, 4), nullptr, 16));
  const std::vector<int16_t> x = voiced(16000);
  wwe::detail::ResultHolder holder;
  int frames = 0, elements = 0;
  int16_t** features = nullptr;
  int16_t* energy = nullptr;
  uint32_t** spectra = nullptr;
  // The refused call must not take in its samples: 16000 of them would leave 320 behind and turn
  // the 4 frames of the next call into 6.
  EXPECT_EQ(modfeatureGetFeats(holder, mf, 0, 16000, x.data(), &frames, &elements, nullptr, nullptr, &spectra), 1);
  EXPECT_EQ(holder.text(), std::string("Feature pipeline does not support PSD output."));
  // 1000 samples at a step of 160 with 2 extra: room for 8 frames, 4 of them made.
  ASSERT_EQ(modfeatureGetFeats(holder, mf, 0, 1000, x.data(), &frames, &elements, &features, &energy, nullptr), 0)
      << holder.text();
  // 1 + (1000 - 400) / 160, rounded down, is 4, so the room for 6 + 2 frames does not cut anything
  // off.
  EXPECT_EQ(frames, 4);
  EXPECT_EQ(elements, 20);
  // The rows share one block that starts at features[0], so that block goes first and the array of
  // row pointers after it.
  memFree(features[0]);
  memFree(features);
  memFree(energy);
  // The stream goes on over calls until a reset.
  ASSERT_EQ(modfeatureReset(holder, mf), 0);
  // 1 + (16000 - 400) / 160 gives 98. Without the reset the 360 samples left from the call before
  // would have made it 100.
  ASSERT_EQ(modfeatureGetFeats(holder, mf, 0, 16000, x.data(), &frames, &elements, &features, nullptr, nullptr), 0);
  EXPECT_EQ(frames, 98);
  memFree(features[0]);
  memFree(features);
  rcRelease(mf);
}

TEST_F(Modfeature, SpectrumPipelinesGiveSpectraOnly) {
  const Created c = create(savedPipeline(false, 0), "modfeature::config");
  ASSERT_EQ(c.rc, 0) << c.text;
  const std::vector<int16_t> x = voiced(4000);
  wwe::detail::ResultHolder holder;
  int frames = 0, elements = 0;
  int16_t** features = nullptr;
  int16_t* shifts = nullptr;
  uint32_t** spectra = nullptr;
  // The mirror of the feature pipeline's refusal. The 23 frames of the next call also show that
  // these 4000 samples were not kept, as no reset lies between the two.
  EXPECT_EQ(modfeatureGetFeats(holder, c.mf, 0, 4000, x.data(), &frames, &elements, &features, nullptr, nullptr), 1);
  EXPECT_EQ(holder.text(), std::string("Feature pipeline supports PSD output only."));
  ASSERT_EQ(modfeatureGetFeats(holder, c.mf, 0, 4000, x.data(), &frames, &elements, nullptr, &shifts, &spectra), 0)
      << holder.text();
  // 1 + (4000 - 400) / 160, rounded down, is 23, within the budget of 4000 / 160 = 25 frames with
  // no extra.
  EXPECT_EQ(frames, 23);
  EXPECT_EQ(elements, 256);
  memFree(spectra[0]);
  memFree(spectra);
  memFree(shifts);
  // Without a frames out only the count and the shifts come back; the frames are dropped.
  ASSERT_EQ(modfeatureReset(holder, c.mf), 0);
  ASSERT_EQ(modfeatureGetFeats(holder, c.mf, 0, 4000, x.data(), &frames, &elements, nullptr, &shifts, nullptr), 0)
      << holder.text();
  EXPECT_EQ(frames, 23);
  EXPECT_EQ(elements, 256);
  memFree(shifts);
  EXPECT_EQ(modfeatureGetInfo(c.mf, 8), 0xFFFFFFFFu);  // the silence run asks for feature frames
  rcRelease(c.mf);
}

}  // namespace
